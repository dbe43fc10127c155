/*
 * Drives the host's connection state in the shared model from service callbacks and the online
 * switch, and calls back into the controller through LifecycleHost for work outside this area. A
 * registration sets the pair code and state; with the reset flag it first wipes the identity from
 * memory and from disk. Maintenance drops every peer, goes idle and retries a reconnect on a timer
 * until a registration clears it. The auto-connect file follows `rememberOnline`, written and
 * removed through the file queue. Each change ends with a notify naming what changed.
 */
#include "host/lifecycle.h"

#include "core/app_log.h"
#include "core/async.h"
#include "core/cancelled.h"
#include "core/clock.h"
#include "core/file_queue.h"
#include "core/file_table.h"
#include "core/identity_store.h"

#include <QFileInfo>

namespace {
const QString kHost = QStringLiteral("host");

// A timer may be the one whose tick is running right now: it is stopped at once and freed
// once that tick has returned.
void discardTimer(std::unique_ptr<ClockTimer>& timer) {
    if (!timer) return;
    timer->stop();
    // release() hands the timer to Qt's deferred deletion, so the unique_ptr is null at once and a
    // second discard returns early.
    timer.release()->deleteLater();
}
} // namespace

HostLifecycle::HostLifecycle(HostContext& context, LifecycleHost& host, QObject* parent)
    : QObject(parent), m_ctx(context), m_host(host) {}

HostLifecycle::~HostLifecycle() = default;

// Only registered and peerConnected count as online; idle, offline and every other state do not.
bool HostLifecycle::_online() const { return m().state == HostState::registered || m().state == HostState::peerConnected; }

// ---------------------------------------------------------------------------------------
// Registration and reset

void HostLifecycle::onRegistered(const QString& pairCode, bool reset) {
    // A registration is what ends maintenance: the message is cleared and the retry timer
    // discarded before the new state is set.
    if (m().maintenanceMessage) {
        AppLog::i(kHost, QStringLiteral("维护结束，重连成功，退出维护态"));
        m().maintenanceMessage.reset();
        _stopMaintenanceRetry();
    }
    m().pairCode = pairCode;
    if (reset) {
        AppLog::i(kHost, QStringLiteral("注册响应携带重置标记，清理本地身份（全新状态）"));
        _clearIdentityMemory();
        // The server gave this code to the fresh host in the same answer: it stays valid,
        // and without it nobody could pair until the server happened to send another.
        m().pairCode = pairCode;
        // File deletion runs in the background; the state below is set without waiting for it.
        detach(_deleteIdentityFiles());
        m_host.serviceAckReset();
        rememberOnline(true);
        m().state = HostState::registered;
        m_ctx.notify(HostChange::state);
        return;
    }
    m().state = HostState::registered;
    rememberOnline(true);
    AppLog::i(kHost, QStringLiteral("注册成功: 配对码=") + m().pairCode);
    m_ctx.notify(HostChange::state);
    // Sharing, the wall library and the self-test start only after a normal registration, not
    // after a reset one.
    m_host.syncShares();
    m_host.initWallLibrary();
    // A failure of the self-test task is only logged; it does not affect the registration.
    detach(_selfTestAfterRegistration(), [](const QString& error) { AppLog::w(kHost, QStringLiteral("自检启动失败"), error); });
}

QCoro::Task<> HostLifecycle::_selfTestAfterRegistration() {
    // A TURN configuration the service already holds is used first. The server is asked only when
    // none is held, and the self-test runs even if that fetch yields none.
    std::optional<QJsonObject> turn = m_host.serviceTurn();
    if (!turn) {
        auto fetch = m_host.fetchTurnConfig();
        turn = co_await std::move(fetch);
    }
    auto check = m_host.runSelfTest(turn);
    co_await std::move(check);
}

void HostLifecycle::onResetRequested() {
    AppLog::i(kHost, QStringLiteral("后台重置本机，清理本地身份并断开信令"));
    _clearIdentityMemory();
    detach(_deleteIdentityFiles());
    m_host.serviceAckReset();
    // A reset host waits on the start page for its user, also after a restart.
    rememberOnline(false);
    // The model goes idle only after the service is disposed, in the detached task below.
    detach(_afterReset());
}

QCoro::Task<> HostLifecycle::_afterReset() {
    auto dispose = m_host.serviceDispose();
    co_await std::move(dispose);
    // returnToStart and the failure text go out together with a notify of every change.
    m().state = HostState::idle;
    m().failureReason = QStringLiteral("本电脑已被后台重置（重新交付），请重新连接进入全新状态");
    m().returnToStart = true;
    m_ctx.notify(HostChange::all);
}

void HostLifecycle::_clearIdentityMemory() {
    // Every identity field is cleared; the connection fields (state, failure reason, maintenance,
    // server URL) are left to the caller.
    HostModel& s = m();
    s.pairCode.clear();
    s.users.clear();
    s.grantedDevices.clear();
    s.actCodes.clear();
    s.shares.clear();
    s.removedDevices.clear();
    s.adminDeviceId.reset();
    s.adminPhone.reset();
    s.pendingAdminRequest.reset();
    s.bootAdminCode.reset();
    s.codeUsedReportedAt.clear();
    s.verifiedClients.clear();
    s.failedVerifies.clear();
    s.verifyBlockedUntil.clear();
}

QCoro::Task<> HostLifecycle::_deleteIdentityFiles() {
    int deleted = 0;
    // Through the file queue: a save requested before the reset cannot bring a file back.
    for (const QString& path : FileTable::identityFilesForReset()) {
        auto removal = m_ctx.fileQueue().remove(path);
        const FileQueue::RemoveResult result = co_await std::move(removal);
        // The first removal that fails stops the loop: the remaining files are left in place and
        // the count is not logged.
        if (result.error) {
            AppLog::w(kHost, QStringLiteral("重置：删除本地身份文件失败"), QFileInfo(path).fileName() + QStringLiteral(": ") + *result.error);
            co_return;
        }
        // A file that was already absent is no error, but it does not count as deleted.
        if (result.existed) ++deleted;
    }
    AppLog::i(kHost, QStringLiteral("重置：本地身份文件已删除 %1 个（全新状态）").arg(deleted));
}

// ---------------------------------------------------------------------------------------
// Online switch

QCoro::Task<> HostLifecycle::setOnline(bool online) {
    // Nothing happens when the host is already in the requested state. Since online means
    // registered or peerConnected, a request to go online from idle or from maintenance goes on to
    // reconnect.
    if (online == _online()) co_return;
    if (!online) {
        AppLog::i(kHost, QStringLiteral("切换为离线，停止接受手机端连接"));
        rememberOnline(false);
        auto offline = m_host.serviceGoOffline();
        co_await std::move(offline);
        // The state and pair code change only after the service has gone offline.
        m().state = HostState::offline;
        m().pairCode.clear();
        m_host.clearTransfersInFlight();
        m_ctx.notify(HostChange::state | HostChange::transfers);
        co_return;
    }
    // Without a server URL, a request to go online does nothing.
    if (m().serverUrl.isEmpty()) co_return;
    AppLog::i(kHost, QStringLiteral("切换为在线，重新注册"));
    auto connect = m_host.reconnect();
    co_await std::move(connect);
}

void HostLifecycle::rememberOnline(bool online) {
    // The file is touched only when the remembered value changes; the first call of a run always
    // writes or removes, because the value starts unknown.
    if (m_rememberedOnline == online) return;
    m_rememberedOnline = online;
    const QString path = FileTable::autoConnectFile();
    if (online) {
        // A failure is only logged, and m_rememberedOnline already holds the new value, so a
        // repeated call with the same value does not try again.
        m_ctx.fileQueue().write(path, QByteArray(IdentityStore::kAutoConnectOn), [](const std::optional<QString>& error) {
            if (error) AppLog::w(kHost, QStringLiteral("保存自动连接设置失败"), *error);
        });
        return;
    }
    // The removal runs as a detached coroutine that takes the queue and the path as arguments
    // rather than captures, so nothing it needs is stored in the lambda.
    detach([](FileQueue& files, QString file) -> QCoro::Task<> {
        auto removal = files.remove(file);
        const FileQueue::RemoveResult result = co_await std::move(removal);
        if (result.error) AppLog::w(kHost, QStringLiteral("清除自动连接设置失败"), *result.error);
    }(m_ctx.fileQueue(), path));
}

// ---------------------------------------------------------------------------------------
// Maintenance

void HostLifecycle::onMaintenance(const QString& message) {
    AppLog::i(kHost, QStringLiteral("服务器维护中: ") + message);
    _enterMaintenance(message);
}

void HostLifecycle::onMaintenanceNotify(bool enabled, const QString& message) {
    AppLog::i(kHost, QStringLiteral("服务器维护状态广播: ") + (enabled ? QStringLiteral("开启") : QStringLiteral("关闭")));
    // "Maintenance is over" ends nothing by itself: the next retry's registration does.
    if (enabled) _enterMaintenance(message);
}

void HostLifecycle::_enterMaintenance(const QString& message) {
    // Entering is idempotent: a second notice while in maintenance changes nothing, not even the
    // stored message.
    if (m().maintenanceMessage) return;
    AppLog::w(kHost, QStringLiteral("进入维护态: ") + message);
    m().maintenanceMessage = message;
    m().state = HostState::idle;
    m().failureReason.reset();
    // Client ids are collected before any peer is dropped, so dropPeer never runs while `users` is
    // being iterated.
    QStringList online;
    for (const HostUser& u : m().users)
        if (!u.clientId.isEmpty()) online << u.clientId;
    for (const QString& clientId : online) m_ctx.dropPeer(clientId);
    // The socket stays: the server tells us when it accepts registrations again.
    detach(m_host.serviceCloseAllSessions());
    m_ctx.notify(HostChange::state | HostChange::users);
    _startMaintenanceRetry();
}

void HostLifecycle::_startMaintenanceRetry() {
    // At most one retry timer exists; a later call keeps the one already running.
    if (m().maintenanceRetryTimer) return;
    m().maintenanceRetryTimer = m_ctx.clock().every(kMaintenanceRetryMs, this, [this] { _onMaintenanceTick(); });
}

void HostLifecycle::_onMaintenanceTick() {
    // A tick that finds maintenance over stops its own timer, which discardTimer allows by
    // deferring the deletion.
    if (!m().maintenanceMessage) {
        _stopMaintenanceRetry();
        return;
    }
    // One attempt at a time: a slow connect simply lets ticks pass.
    if (m().maintenanceRetrying) return;
    detach(_maintenanceAttempt());
}

QCoro::Task<> HostLifecycle::_maintenanceAttempt() {
    // Errors are logged and swallowed so that a later tick can try again; the flag is cleared
    // after either outcome.
    m().maintenanceRetrying = true;
    AppLog::i(kHost, QStringLiteral("维护模式自动重连尝试（每 30 秒）"));
    try {
        auto connect = m_host.reconnect();
        co_await std::move(connect);
    } catch (const std::exception& e) {
        AppLog::w(kHost, QStringLiteral("维护模式重连失败"), QString::fromUtf8(e.what()));
    } catch (...) {
        rethrowCancellation();
        AppLog::w(kHost, QStringLiteral("维护模式重连失败"));
    }
    m().maintenanceRetrying = false;
}

void HostLifecycle::_stopMaintenanceRetry() {
    discardTimer(m().maintenanceRetryTimer);
    m().maintenanceRetrying = false;
}

// ---------------------------------------------------------------------------------------
// Other callbacks

void HostLifecycle::onVersionBlocked(const QString& minVersion) {
    // The log says only what happens: a build without the update service checks nothing.
    if (!m_host.canCheckUpdate()) {
        AppLog::i(kHost, QStringLiteral("版本已不再支持（最低 v%1），本版本暂不支持自动升级检查").arg(minVersion));
        return;
    }
    AppLog::i(kHost, QStringLiteral("版本已不再支持（最低 v%1），触发强制升级检查").arg(minVersion));
    m_host.checkUpdate();
}

void HostLifecycle::onError(const QString& message) {
    AppLog::e(kHost, QStringLiteral("服务错误: ") + message);
    m().failureReason = message;
    // The reason is stored either way, but only a host that is not online is moved to idle.
    if (!_online()) m().state = HostState::idle;
    m_ctx.notify(HostChange::state);
}

void HostLifecycle::onKicked(const QString& reason) {
    AppLog::e(kHost, QStringLiteral("被服务器移出: ") + reason);
    // A kick is always logged but recorded only while the host is online.
    if (!_online()) return;
    m().failureReason = reason;
    m_ctx.notify(HostChange::state);
}

void HostLifecycle::onConnectionChanged(const QString&, bool connected) {
    // Like a phone's disconnect, only an online host moves between these two states: a late
    // notice from a session being closed (offline switch, maintenance, dispose) must not
    // pull an offline, idle or maintenance host back to "registered".
    if (_online()) {
        // Any connection makes the host peerConnected; a disconnect returns it to registered only
        // when no session is open and no user is online. The notify below goes out in every case.
        if (connected) m().state = HostState::peerConnected;
        else if (!m_host.anySessionOpen() && m().onlineCount() == 0) m().state = HostState::registered;
    }
    m_ctx.notify(HostChange::state | HostChange::users);
}

void HostLifecycle::onPeerDisconnected(const QString& clientId, const QString& deviceId) {
    AppLog::i(kHost, QStringLiteral("手机端断开: clientId=%1 deviceId=%2 (state=%3)").arg(clientId, deviceId, hostStateText(m().state)));
    if (!_online()) return;
    m_ctx.dropPeer(clientId);
    // The state is derived after the peer is dropped: registered when nobody is online any more,
    // else peerConnected.
    m().state = m().onlineCount() == 0 ? HostState::registered : HostState::peerConnected;
    m().failureReason.reset();
    m_ctx.notify(HostChange::state | HostChange::users);
}

void HostLifecycle::onPairCodeChanged(const QString& pairCode) {
    m().pairCode = pairCode;
    m_ctx.notify(HostChange::state);
}
