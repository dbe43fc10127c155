#include "core/app_log.h"
#include "host/auto_start.h"
#include "core/config.h"
#include "core/identity_store.h"
#include "core/profile_lock.h"
#include "app/startup.h"
#include "core/async.h"
#include "core/version.h"
#include "headless/control.h"
#include "headless/headless_host.h"
#include "host/host_controller.h"
#include "maintenance/webrtc_guard.h"
#include "media/media_check.h"
#include "platform/platform.h"
#include "ui/connect_page.h"
#include "ui/mirohost_app.h"
#include "ui/screenshots.h"
#include "ui/theme.h"
#include "ui/update_dialogs.h"
#include "ui/window_shell.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>

namespace {

void setWindowTitle(WindowShell& shell) {
    // Without holding up start-up.
    QTimer::singleShot(0, &shell, [&shell] {
        const QString error = shell.setTitle(QString::fromLatin1(kWindowTitle));
        if (error.isEmpty())
            AppLog::i(QStringLiteral("app"), QStringLiteral("窗口标题已设置: ") + QLatin1String(kWindowTitle));
        else
            AppLog::w(QStringLiteral("app"), QStringLiteral("设置窗口标题失败（忽略）"), error);
    });
}

// A second host on the profile says why it ends: on the terminal, in the log and, on a screen, in a message.
int refuseSecondHost(const QString& refusal) {
    const QByteArray line = (QStringLiteral("cannot start: ") + refusal + QLatin1Char('\n')).toUtf8();
    std::fputs(line.constData(), stderr);
    AppLog::e(QStringLiteral("app"), QStringLiteral("本机此用户的电脑端已在运行，本次启动退出"), refusal);
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal"))
        QMessageBox::information(nullptr, QStringLiteral("Corvina - 电脑端"),
                                 QStringLiteral("Corvina 电脑端已在运行，同一用户只能运行一个。\n"
                                                "请使用已打开的窗口（可能在托盘中）；无窗口运行时，用 mirohost ctl 管理它。"));
    AppLog::instance().flushBlocking(3000);
    return 1;
}

void afterFirstFrame(UpdateService& updates) {
    updates.start();
    detach(WebRtcGuard::instance().checkStaleMarker());
}

} // namespace

int main(int argc, char** argv) {
    // The toolkit comes first in both modes. The child never shows a window, so it needs no
    // display: a core application is enough.
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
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

    // The views rendered for the documentation come from a demo host in a profile of their own.
    const QString screenshotDir = Screenshots::requestedDir(arguments);
    if (!screenshotDir.isEmpty() && Screenshots::useTemporaryProfile().isEmpty()) return 1;
    // Rendering needs no display: without a platform chosen, the pictures are drawn offscreen, so the
    // documentation can be rendered on a machine without one.
    if (!screenshotDir.isEmpty() && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("mirohost"));
    app.setApplicationVersion(QString::fromLatin1(kAppVersion));
    if (!screenshotDir.isEmpty()) return Screenshots::render(screenshotDir);
    Theme::apply(app);
    app.setQuitOnLastWindowClosed(false);
    Platform::onTerminationRequest(&app, [] {
        AppLog::i(QStringLiteral("app"), QStringLiteral("收到系统的结束请求，正在退出"));
        // Not quit(): that closes the windows first, and closing the window may ask the user
        // what closing means. Nobody may be there to answer.
        QCoreApplication::exit(0);
    });

    AppLog::instance().init();
    QString refusal;
    const std::unique_ptr<ProfileLock> profile = ProfileLock::take(refusal);
    if (!profile) return refuseSecondHost(refusal);
    MediaCheck::initVideoPlayer();

    const AppConfig& config = AppConfig::current();
    WindowShell shell([] { return IdentityStore::closeAction(); });
    setWindowTitle(shell);
    AppLog::i(QStringLiteral("app"), QStringLiteral("电脑端启动 v") + QLatin1String(kAppVersion));
    detach(AutoStartService::ensureAutoStart(), [](const QString& error) {
        AppLog::w(QStringLiteral("autostart"), QStringLiteral("开机自启处理异常"), error);
    });

    MirohostApp root(shell, config.serverUrl);
    const std::unique_ptr<UpdateService> updates = makeUpdateService(root.controller(), &shell, config.serverUrl);
    shell.afterFirstFrame([&updates] { afterFirstFrame(*updates); });
    shell.show();

    // A host that was online when it last ran goes online again by itself, also when the server
    // cannot be reached yet (a restart ordered from the phone, a network still coming up).
    const bool wasOnline = IdentityStore::autoConnect();
    if (wasOnline) AppLog::i(QStringLiteral("app"), QStringLiteral("上次运行时在线，自动连接信令服务器"));
    if (wasOnline || Startup::connectAtStart(arguments)) detach(root.connectPage()->startConnect(wasOnline));

    const int code = app.exec();
    AppLog::instance().flushBlocking(3000);
    return code;
}
