#include "host/host_controller.h"

#include "core/app_log.h"
#include "core/async.h"
#include "core/clock.h"
#include "host/peer_limits.h"
#include "host/users.h"
#include "platform/platform.h"

#include <QThreadPool>

// Phones coming and going: who is admitted, who makes room for whom, and what a phone that
// leaves takes with it.

namespace {
const QString kHost = QStringLiteral("host");
// Long enough that a burst of leaves (a phone's app restarting, many phones at once) ends first.
constexpr qint64 kReleaseMemoryDelayMs = 5000;
} // namespace

void HostController::_onClientJoined(const PhoneJoin& join) {
    m_peers->acceptJoinOffer(join);
    const QString& clientId = join.clientId;
    const QString& deviceId = join.deviceId;
    const QString& name = join.name;
    const std::optional<QString>& code = join.activationCode;
    const std::optional<QString>& shareToken = join.shareToken;
    AppLog::i(kHost, QStringLiteral("手机端加入: %1 (deviceId=%2 激活码=%3 share=%4)")
                         .arg(name, deviceId, code && !code->isEmpty() ? QStringLiteral("有") : QStringLiteral("无"),
                              shareToken ? *shareToken : QStringLiteral("null")));
    // Without a client id there is nobody to admit, answer or kick.
    if (clientId.isEmpty()) return;
    // Refusals for room are not the phone's fault: it may come back later, so no lasting kick.
    if (!_makeRoomForSession(clientId)) {
        AppLog::w(kHost, QStringLiteral("连接数已达上限(%1)，拒绝加入: %2 (%3)").arg(PeerLimits::kMaxSessions).arg(name, deviceId));
        kickClient(clientId, false);
        return;
    }
    if (!m_users->_makeRoomForDevice(deviceId)) {
        kickClient(clientId, false);
        return;
    }

    const bool admitted = m_users->_ensureUser(code, clientId, deviceId, name, shareToken);
    notify(HostChange::users | HostChange::state);
    if (!admitted) {
        kickClient(clientId, true);
        return;
    }
    detach(_createPeer(clientId, name, deviceId, shareToken),
           [clientId](const QString& error) { AppLog::e(kHost, QStringLiteral("创建 PeerConnection 失败 [%1]").arg(clientId), error); });
}

bool HostController::_makeRoomForSession(const QString& clientId) {
    const auto& sessions = m_peers->sessions();
    if (static_cast<int>(sessions.size()) < PeerLimits::kMaxSessions || m_peers->session(clientId)) return true;
    // Sessions are kept oldest first; one that never got its channel open is a phone that went
    // away or a script that never answers, and it would otherwise hold its place for minutes.
    for (const auto& s : sessions) {
        if (s->channelOpen() || s->connectedOnce()) continue;
        const QString stale = s->clientId;
        AppLog::w(kHost, QStringLiteral("连接数已达上限，关闭最早未建立的连接 [%1]").arg(stale));
        _dropPeer(stale);
        kickClient(stale, false);
        return true;
    }
    return false;
}

QCoro::Task<> HostController::_createPeer(QString clientId, QString name, QString deviceId, std::optional<QString> shareToken) {
    return m_peers->createPeerConnectionAndOffer(clientId, name, deviceId, shareToken);
}

void HostController::_dropPeer(const QString& clientId) {
    // A new session of the phone proves its password again.
    m_model.verifiedClients.remove(clientId);
    m_lockedRefusalsLogged.removeIf([&](const QString& key) { return key.startsWith(clientId + QLatin1Char('\n')); });
    m_throttle.forget(clientId);
    m_uploads->_cleanupBrokenTransfers(clientId);
    m_uploads->forgetPeer(clientId);
    m_downloads->dropPeer(clientId);
    m_streams->onPeerDropped(clientId);
    for (HostUser& u : m_model.users) {
        if (u.clientId == clientId) {
            u.clientId.clear();
            AppLog::i(kHost, QStringLiteral("用户离线: %1 (%2)").arg(u.name, u.deviceId));
        }
    }
    m_peers->removeSession(clientId);
    if (!m_releaseMemory || !m_releaseMemory->isActive())
        m_releaseMemory = m_clock.once(kReleaseMemoryDelayMs, this, [] { QThreadPool::globalInstance()->start([] { Platform::releaseFreeMemory(); }); });
}
