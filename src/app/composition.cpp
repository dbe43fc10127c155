#include "app/composition.h"

#include "app/startup.h"
#include "core/app_log.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/identity_store.h"
#include "core/profile_lock.h"
#include "core/version.h"
#include "headless/control.h"
#include "headless/headless_host.h"
#include "host/auto_start.h"
#include "host/host_controller.h"
#include "host/host_updates.h"
#include "host/self_test_hooks.h"
#include "maintenance/update_service.h"
#include "maintenance/webrtc_guard.h"
#include "platform/platform.h"
#include "ui/connect_page.h"
#include "ui/mirohost_app.h"
#include "ui/screenshots.h"
#include "ui/theme.h"
#include "ui/ui_env.h"
#include "ui/update_dialogs.h"
#include "ui/window_shell.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>

namespace {

const QString kTag = QStringLiteral("app");
// A stop that does not finish (a server that does not answer) still ends the program.
constexpr int kStopLimitMs = 8000;

void printOut(const QString& text) {
    const QByteArray bytes = (text.endsWith(QLatin1Char('\n')) ? text : text + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// A second host on the profile says why it ends: on the terminal, in the log and, on a screen, in a message.
int refuseSecondHost(const QString& refusal, bool onScreen) {
    const QByteArray line = (QStringLiteral("cannot start: ") + refusal + QLatin1Char('\n')).toUtf8();
    std::fputs(line.constData(), stderr);
    AppLog::e(kTag, QStringLiteral("本机此用户的电脑端已在运行，本次启动退出"), refusal);
    const QString platform = QGuiApplication::platformName();
    if (onScreen && platform != QLatin1String("offscreen") && platform != QLatin1String("minimal"))
        QMessageBox::information(nullptr, QStringLiteral("Corvina - 电脑端"),
                                 QStringLiteral("Corvina 电脑端已在运行，同一用户只能运行一个。\n"
                                                "请使用已打开的窗口（可能在托盘中）；无窗口运行时，用 mirohost ctl 管理它。"));
    AppLog::instance().flushBlocking(3000);
    return 1;
}

void setWindowTitle(WindowShell& shell) {
    // Without holding up start-up.
    QTimer::singleShot(0, &shell, [&shell] {
        const QString error = shell.setTitle(QString::fromLatin1(kWindowTitle));
        if (error.isEmpty())
            AppLog::i(kTag, QStringLiteral("窗口标题已设置: ") + QLatin1String(kWindowTitle));
        else
            AppLog::w(kTag, QStringLiteral("设置窗口标题失败（忽略）"), error);
    });
}

QCoro::Task<> stopAndQuit(HostController& controller) {
    auto down = controller.shutDown();
    co_await std::move(down);
    QCoreApplication::exit(0);
}

} // namespace

// ---- Composition ----

Composition::Composition(Clock& clock, WebRtcGuard& guard) : m_clock(clock), m_guard(guard) {
    m_host = std::make_unique<HostController>(m_clock);
    m_host->setSelfTestHooks(SelfTestHooks::of(m_guard));
}

Composition::Composition(Clock& clock, WebRtcGuard& guard, const QString& serverUrl, WindowShell& shell, Window)
    : Composition(clock, guard) {
    m_selfTestView = std::make_unique<GuardSelfTestView>(m_guard);
    m_window = std::make_unique<MirohostApp>(shell, *m_host, UiEnv::system(serverUrl, m_selfTestView.get()));
    m_updates = makeUpdateService(*m_host, &shell, serverUrl);
}

Composition::Composition(Clock& clock, WebRtcGuard& guard, const QString& serverUrl, Headless headless)
    : Composition(clock, guard) {
    m_updates = makeHostUpdates(*m_host, serverUrl);
    m_terminal = std::make_unique<HeadlessView>(*m_host, std::move(headless.out));
    m_control = std::make_unique<ControlServer>(*m_host, ControlServer::Hooks{[this] { return m_terminal->codesText(); }});
}

// The window and the terminal's view go before the host they show.
Composition::~Composition() {
    m_control.reset();
    m_terminal.reset();
    m_window.reset();
    m_updates.reset();
}

void Composition::afterStart() {
    m_updates->start();
    detach(m_guard.checkStaleMarker());
}

// ---- The modes ----

int runWindow(int& argc, char** argv, const QStringList& arguments) {
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("mirohost"));
    app.setApplicationVersion(QString::fromLatin1(kAppVersion));
    Theme::apply(app);
    app.setQuitOnLastWindowClosed(false);
    Platform::onTerminationRequest(&app, [] {
        AppLog::i(kTag, QStringLiteral("收到系统的结束请求，正在退出"));
        // Not quit(): that closes the windows first, and closing the window may ask the user
        // what closing means. Nobody may be there to answer.
        QCoreApplication::exit(0);
    });

    AppLog::instance().init();
    QString refusal;
    const std::unique_ptr<ProfileLock> profile = ProfileLock::take(refusal);
    if (!profile) return refuseSecondHost(refusal, true);
    // The video player library is checked and loaded the first time a page asks whether videos can play
    // (MediaCheck::playerAvailable): with what it loads it holds some 20 MiB that a window never showing
    // the wall does without.

    const AppConfig& config = AppConfig::current();
    WindowShell shell([] { return IdentityStore::closeAction(); });
    setWindowTitle(shell);
    AppLog::i(kTag, QStringLiteral("电脑端启动 v") + QLatin1String(kAppVersion));
    detach(AutoStartService::ensureAutoStart(), [](const QString& error) {
        AppLog::w(QStringLiteral("autostart"), QStringLiteral("开机自启处理异常"), error);
    });

    Composition program(Clock::system(), WebRtcGuard::instance(), config.serverUrl, shell, Composition::Window{});
    shell.afterFirstFrame([&program] { program.afterStart(); });
    shell.show();

    // A host that was online when it last ran goes online again by itself, also when the server
    // cannot be reached yet (a restart ordered from the phone, a network still coming up).
    const bool wasOnline = IdentityStore::autoConnect();
    if (wasOnline) AppLog::i(kTag, QStringLiteral("上次运行时在线，自动连接信令服务器"));
    if (wasOnline || Startup::connectAtStart(arguments)) detach(program.window()->connectPage()->startConnect(wasOnline));

    const int code = app.exec();
    AppLog::instance().flushBlocking(3000);
    return code;
}

int runHeadless(int& argc, char** argv) {
    // Posters and thumbnails draw pictures and text: a GUI application, drawing offscreen, with no display needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("mirohost"));
    app.setApplicationVersion(QString::fromLatin1(kAppVersion));
    AppLog::instance().init();
    AppLog::i(kTag, QStringLiteral("电脑端启动（无窗口） v") + QLatin1String(kAppVersion));
    QString refusal;
    const std::unique_ptr<ProfileLock> profile = ProfileLock::take(refusal);
    if (!profile) return refuseSecondHost(refusal, false);
    printOut(QStringLiteral("mirohost %1 without a window; `mirohost ctl` steers it (mirohost ctl help)").arg(QLatin1String(kAppVersion)));

    const AppConfig& config = AppConfig::current();
    Composition program(Clock::system(), WebRtcGuard::instance(), config.serverUrl, Composition::Headless{printOut});
    if (const auto error = program.control()->listen()) {
        AppLog::e(kTag, QStringLiteral("本地控制命令无法启动"), *error);
        printOut(QStringLiteral("cannot start: ") + *error);
        AppLog::instance().flushBlocking(3000);
        return 1;
    }

    bool stopping = false;
    HostController& host = program.host();
    Platform::onTerminationRequest(&app, [&] {
        if (stopping) return;
        stopping = true;
        AppLog::i(kTag, QStringLiteral("收到系统的结束请求，正在退出"));
        printOut(QStringLiteral("stopping"));
        QTimer::singleShot(kStopLimitMs, &app, [] { QCoreApplication::exit(0); });
        detach(stopAndQuit(host), [](const QString& error) {
            AppLog::w(kTag, QStringLiteral("停止时出错"), error);
            QCoreApplication::exit(0);
        });
    });

    // A host without a window is a service: it goes online at once and keeps trying until the server answers.
    detach(host.connect(config.serverUrl, true));
    QTimer::singleShot(0, &app, [&program] { program.afterStart(); });
    const int code = app.exec();
    printOut(QStringLiteral("stopped"));
    AppLog::instance().flushBlocking(3000);
    return code;
}

int runScreenshots(int& argc, char** argv, const QString& dir) {
    // The views rendered for the documentation come from a demo host in a profile of their own.
    if (Screenshots::useTemporaryProfile().isEmpty()) return 1;
    // Rendering needs no display: without a platform chosen, the pictures are drawn offscreen, so the
    // documentation can be rendered on a machine without one.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("mirohost"));
    app.setApplicationVersion(QString::fromLatin1(kAppVersion));
    return Screenshots::render(dir);
}
