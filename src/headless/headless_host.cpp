#include "headless/headless_host.h"

#include "core/app_log.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/profile_lock.h"
#include "core/version.h"
#include "files/transfer_item.h"
#include "headless/control.h"
#include "headless/terminal_qr.h"
#include "host/host_controller.h"
#include "host/host_updates.h"
#include "maintenance/update_service.h"
#include "maintenance/webrtc_guard.h"
#include "platform/platform.h"

#include <QGuiApplication>
#include <QTimer>

#include <cstdio>

namespace {

const QString kTag = QStringLiteral("headless");
// A stop that does not finish (a server that does not answer) still ends the program.
constexpr int kStopLimitMs = 8000;

QString adminName(HostModel& m) {
    const HostUser* user = m.adminDeviceId ? m.userOfDevice(*m.adminDeviceId) : nullptr;
    return user ? user->displayName() : m.adminDeviceId.value_or(QString());
}

void printOut(const QString& text) {
    const QByteArray bytes = (text.endsWith(QLatin1Char('\n')) ? text : text + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

QCoro::Task<> stopAndQuit(HostController& controller) {
    auto down = controller.shutDown();
    co_await std::move(down);
    QCoreApplication::exit(0);
}

} // namespace

HeadlessView::HeadlessView(HostController& controller, Output out, QObject* parent)
    : QObject(parent), m_controller(controller), m_out(std::move(out)) {
    m_controller.watch(this, HostChange::state | HostChange::users | HostChange::codes | HostChange::transfers, [this] { onChanged(); });
}

void HeadlessView::say(const QString& line) {
    m_out(line);
    AppLog::i(kTag, line);
}

QString HeadlessView::codesText() const {
    HostModel& m = m_controller.model();
    if (!Control::isOnline(m.state) || m.pairCode.isEmpty()) return QStringLiteral("not online: no codes yet (mirohost ctl online)\n");
    QString out = QStringLiteral("pairing code: ") + m.pairCode + QLatin1Char('\n');
    if (m.hasAdmin()) {
        out += QStringLiteral("administrator: ") + adminName(m) +
               QStringLiteral("\nnew phones join with a share's link or QR code, made by the administrator\n");
        return out;
    }
    const QString code = m.bootAdminCode.value_or(QString());
    if (code.isEmpty()) return out;
    out += QStringLiteral("boot code: ") + code + QStringLiteral("  (the first phone that joins with it becomes the administrator)\n");
    out += QStringLiteral("\nscan with the phone app (扫码激活):\n") + terminalQr(HostCodes::actCodePayload(code));
    const QString link = m_controller.codes().browserJoinLink(code);
    if (!link.isEmpty())
        out += QStringLiteral("\nor open the phone page with the phone's camera (浏览器扫码): ") + link + QLatin1Char('\n') + terminalQr(link);
    return out;
}

void HeadlessView::onChanged() {
    HostModel& m = m_controller.model();
    const bool online = Control::isOnline(m.state);
    // While there is no administrator, a boot code is always on offer, as on the window's start page.
    if (online && !m.hasAdmin() && !m.pairCode.isEmpty()) m_controller.codes().ensureBootAdminCode();
    const QString boot = online && !m.hasAdmin() ? m.bootAdminCode.value_or(QString()) : QString();
    if (online && !m.pairCode.isEmpty() && (m.pairCode != m_shownPair || boot != m_shownBoot)) {
        m_shownPair = m.pairCode;
        m_shownBoot = boot;
        AppLog::i(kTag, QStringLiteral("终端显示配对码=") + m.pairCode + (boot.isEmpty() ? QString() : QStringLiteral(" 激活码=") + boot));
        m_out(codesText());
    } else if (!online && !m_shownPair.isEmpty()) {
        m_shownPair.clear();
        m_shownBoot.clear();
        say(QStringLiteral("offline: phones cannot reach this computer") +
            (m.failureReason ? QStringLiteral(" (") + *m.failureReason + QLatin1Char(')') : QString()));
    }
    const QString admin = m.hasAdmin() ? *m.adminDeviceId : QString();
    if (admin != m_shownAdmin) {
        m_shownAdmin = admin;
        if (!admin.isEmpty()) say(QStringLiteral("administrator: ") + adminName(m) + QStringLiteral(" (") + admin + QLatin1Char(')'));
    }

    QSet<QString> online_;
    for (const HostUser& u : m.users) {
        if (u.clientId.isEmpty()) continue;
        online_.insert(u.clientId);
        if (!m_online.contains(u.clientId))
            say(QStringLiteral("phone connected: %1 (%2)%3").arg(u.displayName(), u.deviceId, u.isAdmin ? QStringLiteral(", administrator") : QString()));
    }
    for (const QString& gone : m_online)
        if (!online_.contains(gone)) say(QStringLiteral("phone left (%1)").arg(gone));
    m_online = online_;

    const QString request = m.pendingAdminRequest ? m.pendingAdminRequest->value(QLatin1String("deviceId")).toString() : QString();
    if (request != m_shownRequest) {
        m_shownRequest = request;
        if (!request.isEmpty())
            say(QStringLiteral("administrator request from %1 (%2): answer with `mirohost ctl approve` or `mirohost ctl reject`")
                    .arg(m.pendingAdminRequest->value(QLatin1String("name")).toString(), request));
    }

    QHash<QString, QString> statuses;
    for (const auto& t : m_controller.transferLog().transfers()) {
        statuses.insert(t->id, t->status);
        const QString before = m_transferStatus.value(t->id);
        if (before == t->status) continue;
        const QString what = QStringLiteral("%1 %2 (%3, %4)").arg(t->direction == QLatin1String("upload") ? QStringLiteral("↑") : QStringLiteral("↓"),
                                                                 t->fileName, Control::sizeText(t->total), t->clientName);
        // Only what happens while this host runs: records loaded from an earlier run are history.
        if (before.isEmpty() && t->status == QLatin1String("transferring")) say(QStringLiteral("transfer started: ") + what);
        else if (before == QLatin1String("transferring") && t->status == QLatin1String("done")) say(QStringLiteral("transfer done: ") + what);
        else if (before == QLatin1String("transferring")) say(QStringLiteral("transfer failed: ") + what);
    }
    m_transferStatus = statuses;
}

int runHeadless(int& argc, char** argv) {
    // Posters and thumbnails draw pictures and text: a GUI application, drawing offscreen, with no display needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("mirohost"));
    app.setApplicationVersion(QString::fromLatin1(kAppVersion));
    AppLog::instance().init();
    AppLog::i(QStringLiteral("app"), QStringLiteral("电脑端启动（无窗口） v") + QLatin1String(kAppVersion));
    QString refusal;
    const std::unique_ptr<ProfileLock> profile = ProfileLock::take(refusal);
    if (!profile) {
        AppLog::e(kTag, QStringLiteral("本机此用户的电脑端已在运行，本次启动退出"), refusal);
        const QByteArray line = (QStringLiteral("cannot start: ") + refusal + QLatin1Char('\n')).toUtf8();
        std::fputs(line.constData(), stderr);
        AppLog::instance().flushBlocking(3000);
        return 1;
    }
    printOut(QStringLiteral("mirohost %1 without a window; `mirohost ctl` steers it (mirohost ctl help)").arg(QLatin1String(kAppVersion)));

    const AppConfig& config = AppConfig::current();
    HostController controller(Clock::system());
    const std::unique_ptr<UpdateService> updates = makeHostUpdates(controller, config.serverUrl);
    HeadlessView view(controller, printOut);
    ControlServer control(controller, {[&view] { return view.codesText(); }});
    if (const auto error = control.listen()) {
        AppLog::e(kTag, QStringLiteral("本地控制命令无法启动"), *error);
        printOut(QStringLiteral("cannot start: ") + *error);
        AppLog::instance().flushBlocking(3000);
        return 1;
    }

    bool stopping = false;
    Platform::onTerminationRequest(&app, [&] {
        if (stopping) return;
        stopping = true;
        AppLog::i(QStringLiteral("app"), QStringLiteral("收到系统的结束请求，正在退出"));
        printOut(QStringLiteral("stopping"));
        QTimer::singleShot(kStopLimitMs, &app, [] { QCoreApplication::exit(0); });
        detach(stopAndQuit(controller), [](const QString& error) {
            AppLog::w(kTag, QStringLiteral("停止时出错"), error);
            QCoreApplication::exit(0);
        });
    });

    // A host without a window is a service: it goes online at once and keeps trying until the server answers.
    detach(controller.connect(config.serverUrl, true));
    QTimer::singleShot(0, &app, [&updates] {
        updates->start();
        detach(WebRtcGuard::instance().checkStaleMarker());
    });
    const int code = app.exec();
    printOut(QStringLiteral("stopped"));
    AppLog::instance().flushBlocking(3000);
    return code;
}
