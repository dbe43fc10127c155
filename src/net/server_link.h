#pragma once

#include "net/phone_join.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include <QCoroTask>

class Clock;
class ClockTimer;
class QNetworkAccessManager;
class SocketIoClient;

// What the server link reports. The host controller implements it; every report has a
// do-nothing default so that a test listens only to what it checks.
class ServerLinkListener {
public:
    virtual ~ServerLinkListener() = default;
    virtual void onRegistered(const QString& /*pairCode*/, bool /*reset*/) {}
    virtual void onPairCodeChanged(const QString& /*pairCode*/) {}
    virtual void onClientJoined(const PhoneJoin& /*join*/) {}
    virtual void onCodeUsed(const QString& /*code*/) {}
    virtual void onResetRequested() {}
    virtual void onUpgradeNotify() {}
    virtual void onMaintenanceNotify(bool /*enabled*/, const QString& /*message*/) {}
    virtual void onUpgradeConfirmed(const QString& /*latest*/) {}
    // The server refused the host: its version, or maintenance. No reconnect follows.
    virtual void onVersionBlocked(const QString& /*minVersion*/) {}
    virtual void onMaintenance(const QString& /*message*/) {}
    // Any other "host:error", or the server unreachable.
    virtual void onError(const QString& /*message*/) {}
    // A phone's signalling, for its peer session.
    virtual void onSignal(const QString& /*from*/, const QJsonObject& /*signal*/) {}
    virtual void onPeerDisconnected(const QString& /*clientId*/, const QString& /*deviceId*/) {}
    virtual void onKicked(const QString& /*reason*/) {}
    // The TURN credentials new sessions are built from (the latest join's), and their renewal.
    virtual std::optional<QJsonObject> currentTurn() const { return std::nullopt; }
    virtual void onTurnRenewed(const QJsonObject& /*turn*/) {}
};

// The host's one connection to the service server: registers the host on every connection,
// turns the server's events into reports, reconnects with a back-off, carries the host's own
// messages (signalling, kicks, codes, acknowledgements) and its HTTP calls (TURN credentials
// and their 10-minute renewal, share sync).
class ServerLink : public QObject {
    Q_OBJECT
public:
    ServerLink(Clock& clock, ServerLinkListener& listener, QObject* parent = nullptr);
    ~ServerLink() override;

    static constexpr qint64 kTurnRefreshMs = 600'000;
    static constexpr qint64 kTurnFetchTimeoutMs = 8'000;
    static constexpr qint64 kShareSyncTimeoutMs = 10'000;

    ServerLinkListener& listener() const { return m_listener; }

    // ---- Connection ----
    // (Re)connects: closes what there was, then opens and registers.
    virtual QCoro::Task<> connect(QString baseUrl);
    // Stops the socket, the reconnect and the TURN renewal.
    virtual QCoro::Task<> dispose();
    // Tells the server the host leaves, then stops.
    QCoro::Task<> goOffline();
    void sendOffline();
    bool socketConnected() const;
    bool hasSocket() const { return m_socket != nullptr; }
    bool disposed() const { return m_disposed; }
    // The server refused the host (version, maintenance): no automatic reconnect until `connect`.
    bool blocked() const { return m_blocked; }
    // For the next connection: a first connection that fails is retried with the back-off of
    // a dropped one until the host first gets through (a host that connects by itself at start,
    // perhaps before the network is up). Otherwise it is reported and waits for the user.
    void setRetryUntilConnected(bool on) { m_retryUntilConnected = on; }
    bool retryUntilConnected() const { return m_retryUntilConnected; }
    // The delay of the pending reconnect, for status and tests; none when nothing is pending.
    std::optional<qint64> pendingReconnectDelay() const;

    // ---- Registration ----
    QString baseUrl() const { return m_baseUrl; }
    // Where HTTP calls go without a socket being opened.
    void setBaseUrl(const QString& baseUrl) { m_baseUrl = baseUrl; }
    QString hostToken() const { return m_hostToken; }
    QString deviceName() const { return m_deviceName; }
    // Takes effect with the next registration.
    void setDeviceName(const QString& name) { m_deviceName = name; }
    // The codes sent with every registration: the last list given to `syncActCodes`.
    QJsonArray activationCodes() const { return m_activationCodes; }
    QJsonObject registrationPayload() const;
    static QString _desktopPath();

    // ---- Messages to the server ----
    void ackReset();
    void reportUpgradeResult(const QString& error);
    void _sendSignal(const QString& clientId, const QJsonObject& signal);
    void kickClient(const QString& clientId, bool permanent = false);
    void syncActCodes(const QJsonArray& codes);

    // ---- HTTP ----
    QCoro::Task<QJsonObject> syncSharesToServer(QJsonArray shares);
    // The server's TURN credentials, not stored anywhere.
    QCoro::Task<std::optional<QJsonObject>> fetchTurnConfig();
    // Renews the listener's TURN credentials when they expire within the next tick.
    QCoro::Task<> _refreshTurnIfExpiring();

protected:
    // One server event, as the socket delivers it.
    void _onEvent(const QString& name, const QJsonArray& args);

    Clock& m_clock;
    ServerLinkListener& m_listener;

private:
    struct Payload {
        QJsonObject object;  // empty when the payload is not an object
        bool isObject = false;
    };
    using Handler = void (ServerLink::*)(const Payload&);
    static const QHash<QString, Handler>& _eventTable();

    void _onRegistered(const Payload& p);
    void _onPairCodeChanged(const Payload& p);
    void _onClientJoined(const Payload& p);
    void _onCodeUsed(const Payload& p);
    void _onResetRequested(const Payload& p);
    void _onUpgradeNotify(const Payload& p);
    void _onMaintenanceNotify(const Payload& p);
    void _onUpgradeConfirmed(const Payload& p);
    void _onHostError(const Payload& p);
    void _onSignal(const Payload& p);
    void _onPeerDisconnected(const Payload& p);
    void _onPeerKicked(const Payload& p);

    struct HttpResult {
        int status = 0;
        QByteArray body;
        QString error;  // set when the request itself failed (time-out, refused, ...)
    };
    QCoro::Task<HttpResult> _http(QString verb, QString path, QByteArray body, qint64 openTimeoutMs, qint64 replyTimeoutMs);
    // GET "/api/turn": the credentials of an `ok` reply, or none; a failed request is returned as its error.
    struct TurnReply {
        std::optional<QJsonObject> turn;
        QString error;
    };
    QCoro::Task<TurnReply> _getTurn();

    void _scheduleReconnect();
    void _startTurnRefresh();

    QString m_baseUrl;
    QString m_hostToken;
    QString m_deviceName = QStringLiteral("电脑-桌面");
    QJsonArray m_activationCodes;
    int m_reconnectAttempt = 0;
    bool m_disposed = false;
    bool m_blocked = false;
    bool m_retryUntilConnected = false;
    std::unique_ptr<SocketIoClient> m_socket;
    std::unique_ptr<ClockTimer> m_reconnectTimer;
    std::unique_ptr<ClockTimer> m_turnRefreshTimer;
    QNetworkAccessManager* m_http = nullptr;
};
