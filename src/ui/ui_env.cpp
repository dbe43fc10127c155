/*
 * Connects the pages' system hooks to the real services. GuardSelfTestView forwards the banner's
 * three needs to a WebRtcGuard and passes its warningChanged on as changed. UiEnv::system fills
 * the hooks with platform, service and network calls, and openDownloadUrl uses the openUrl hook
 * with logging.
 */
#include "ui/ui_env.h"

#include "host/auto_login.h"
#include "host/auto_start.h"
#include "host/system_switches.h"
#include "core/app_log.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/machine_id.h"
#include "maintenance/webrtc_guard.h"
#include "media/media_check.h"
#include "platform/desktop_open.h"

#include <QFileDialog>
#include <QNetworkAccessManager>
#include <QPointer>

GuardSelfTestView::GuardSelfTestView(WebRtcGuard& guard, QObject* parent) : SelfTestView(parent), m_guard(guard) {
    // This relay is the only way the banner learns of new warnings.
    connect(&m_guard, &WebRtcGuard::warningChanged, this, &SelfTestView::changed);
}

std::optional<QString> GuardSelfTestView::warning() const { return m_guard.warning(); }

QCoro::Task<> GuardSelfTestView::rerun() {
    auto run = m_guard.rerun();
    co_await std::move(run);
}

QCoro::Task<bool> GuardSelfTestView::uploadLog(QString reason) {
    auto up = m_guard.uploadLog(std::move(reason));
    const bool ok = co_await std::move(up);
    co_return ok;
}

namespace {
// The manager and the task scope are locals of the coroutine, so they live until the post finishes
// and are destroyed with it.
QCoro::Task<UiEnv::Reply> postTextOverHttp(QString url, QByteArray body) {
    // One client per upload, closed with it; it also gives up on a transfer that stalls.
    QNetworkAccessManager manager;
    // Set to 10,000 ms: a transfer that makes no progress for ten seconds is aborted.
    manager.setTransferTimeout(10'000);
    TaskScope scope;
    auto posting = LogUpload::post(manager, Clock::system(), scope, std::move(url), std::move(body));
    UiEnv::Reply result = co_await std::move(posting);
    co_return result;
}
} // namespace

UiEnv UiEnv::system(const QString& serverUrl, SelfTestView* selfTest) {
    UiEnv env;
    env.serverUrl = serverUrl;
    env.saveServerUrl = [](const QString& url) { return AppConfig::saveServerUrl(url); };
    // probeServer stays unset, which makes the start page ask the network itself. words stays
    // null, so the running system's texts are used.
    env.probeServerAtStart = true;
    env.selfTest = selfTest;
    env.pickFolder = [](QWidget* parent, const QString& title) { return QFileDialog::getExistingDirectory(parent, title); };
    env.openFolder = [](const QString& path) { return DesktopOpen::openFolder(path); };
    env.openUrl = [](const QString& url) { return DesktopOpen::openUrl(url); };
    env.autoStartEnabled = [] { return AutoStartService::isEnabled(); };
    env.autoStartEnable = [] { return AutoStartService::enable(); };
    env.autoStartDisable = [] { return AutoStartService::disable(); };
    env.autoLogonEnabled = [] { return AutoLoginService::isEnabled(); };
    env.autoLogonElevated = [] { return AutoLoginService::isElevated(); };
    env.autoLogonDisable = [] { return AutoLoginService::disable(); };
    env.autoLogonEnable = [](QString password) { return AutoLoginService::enable(std::move(password)); };
    env.watchSwitches = [](QObject* context, std::function<void()> onChange) {
        // The connection is tied to context and ends when that object is destroyed.
        QObject::connect(&SystemSwitches::instance(), &SystemSwitches::changed, context, std::move(onChange));
    };
    env.postText = [](QString url, QByteArray body) { return postTextOverHttp(std::move(url), std::move(body)); };
    env.machineId = [] { return MachineId::get(); };
    env.playerAvailable = [] { return MediaCheck::playerAvailable(); };
    return env;
}

void openDownloadUrl(const UiEnv& env, const QString& serverUrl, const QString& path) {
    // The path is appended without any separator added, so the result is serverUrl followed
    // directly by, for example, "/#download".
    const QString url = serverUrl + path;
    AppLog::i(QStringLiteral("update"), QStringLiteral("打开下载地址: ") + url);
    // An unset hook and a failed open log the same error, and the caller gets no result either
    // way.
    if (!env.openUrl || !env.openUrl(url)) AppLog::e(QStringLiteral("update"), QStringLiteral("打开下载地址失败"));
}
