#include "app/composition.h"
#include "app/startup.h"
#include "headless/control.h"
#include "maintenance/webrtc_guard.h"
#include "platform/platform.h"
#include "ui/screenshots.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    // The connection self-test's child never shows a window, so it needs no display: a core application is enough.
    if (Startup::isSelfTestChild(arguments)) {
        Platform::endWithParent();
        QCoreApplication core(argc, argv);
        const int code = WebRtcGuard::runSelfTestChild();
        std::fflush(stdout);
        return code;
    }
    // The local control command of a running host without a window: a client only, no display.
    if (arguments.value(1) == QLatin1String("ctl")) {
        QCoreApplication core(argc, argv);
        return Control::runClient(arguments);
    }
    // A machine without a screen (a home server): the host with no window at all.
    if (arguments.contains(QStringLiteral("--headless"))) return runHeadless(argc, argv);
    const QString screenshotDir = Screenshots::requestedDir(arguments);
    if (!screenshotDir.isEmpty()) return runScreenshots(argc, argv, screenshotDir);
    return runWindow(argc, argv, arguments);
}
