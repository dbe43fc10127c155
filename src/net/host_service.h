#pragma once

#include "net/peer_session.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <vector>

#include <QCoroTask>

class Clock;

// The host's one connection to the service server and the owner of the phones' sessions.
class HostService : public QObject {
    Q_OBJECT
public:
    explicit HostService(Clock& clock, QObject* parent = nullptr);
    ~HostService() override;

    // Callbacks raised towards the host controller, in declaration order. Each is optional.
    std::function<void(const QString& pairCode, bool reset)> onRegistered;
    std::function<void(const QJsonObject& join)> onClientJoined;
    std::function<void(const QString& clientId, const QString& deviceId)> onPeerDisconnected;
    std::function<void(const QString& message)> onError;
    // Text messages arrive as QString, binary ones as QByteArray.
    std::function<void(const QString& clientId, const QVariant& data)> onData;
    std::function<void(const QString& clientId, bool connected)> onConnectionChanged;
    std::function<void(const QString& pairCode)> onPairCodeChanged;
    std::function<void(const QString& clientId, const QString& type)> onConnType;
    std::function<void(const QString& reason)> onKicked;
    std::function<void(const QString& code)> onCodeUsed;
    std::function<void()> onUpgradeNotify;
    std::function<void(const QString& minVersion)> onVersionBlocked;
    std::function<void(const QString& message)> onMaintenance;
    std::function<void(bool enabled, const QString& message)> onMaintenanceNotify;
    std::function<void(const QString& latest)> onUpgradeConfirmed;
    std::function<void()> onResetRequested;
    std::function<bool(const QString& clientId)> isTransferActive;

    QString baseUrl;
    QString hostToken;
    QString deviceName = QStringLiteral("电脑-桌面");
    bool disposed = false;
    bool blocked = false;

    virtual QCoro::Task<> connect(QString baseUrl);
    virtual QCoro::Task<> dispose();

    // Sends to one phone; a phone without a session or open channel is skipped silently.
    virtual void sendJsonTo(const QString& clientId, const QJsonObject& message);
    virtual void sendBinaryTo(const QString& clientId, const QByteArray& bytes);

    // Sessions in insertion order.
    PeerSession* session(const QString& clientId) const;
    const std::vector<std::unique_ptr<PeerSession>>& sessions() const { return m_sessions; }
    PeerSession* addSession(std::unique_ptr<PeerSession> session);
    virtual void removeSession(const QString& clientId);

protected:
    Clock& m_clock;
    std::vector<std::unique_ptr<PeerSession>> m_sessions;
};
