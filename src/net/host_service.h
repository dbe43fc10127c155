#pragma once

#include "net/peer_session.h"
#include "net/rtc/rtc_types.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoroTask>

class Clock;
class ClockTimer;
class QNetworkAccessManager;
class QNetworkRequest;
class SocketIoClient;

// The host's one connection to the service server: registers the host on every connection,
// turns the server's events into callbacks, carries signalling between phones and sessions,
// reconnects with a back-off, watches the network and keeps TURN credentials fresh.
class HostService : public QObject {
    Q_OBJECT
public:
    explicit HostService(Clock& clock, QObject* parent = nullptr);
    ~HostService() override;

    // ---- Callbacks towards the host controller, in declaration order; each optional ----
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

    // ---- State ----
    QString baseUrl;
    QString hostToken;
    int reconnectAttempt = 0;
    bool disposed = false;
    bool blocked = false;
    QHash<QString, QList<qint64>> relayUpgradeHistory;
    QString deviceName = QStringLiteral("电脑-桌面");
    QJsonArray activationCodes;
    std::optional<QJsonObject> turn;
    std::optional<double> directRate;

    static constexpr qint64 kTurnRefreshMs = 600'000;
    static constexpr qint64 kTurnFetchTimeoutMs = 8'000;
    static constexpr qint64 kShareSyncTimeoutMs = 10'000;

    // ---- Operations ----
    virtual QCoro::Task<> connect(QString baseUrl);
    virtual QCoro::Task<> dispose();
    QCoro::Task<> goOffline();
    QCoro::Task<> closeAllSessions();
    void ackReset();
    void reportUpgradeResult(const QString& error);
    QCoro::Task<std::optional<QJsonObject>> fetchTurnConfig();
    void _sendSignal(const QString& clientId, const QJsonObject& signal);
    void kickClient(const QString& clientId, bool permanent = false);
    void syncActCodes(const QJsonArray& codes);
    QCoro::Task<QJsonObject> syncSharesToServer(QJsonArray shares);

    // The registration's payload, as sent on every connection.
    QJsonObject registrationPayload() const;
    static QString _desktopPath();

    // ---- Peer sessions ----
    static constexpr qint64 kDirectWindowMs = 6'000;
    static constexpr qint64 kAnswerTimeoutMs = 45'000;
    static constexpr qint64 kIceGraceMs = 45'000;
    static constexpr qint64 kConnProbeMs = 15'000;
    static constexpr qint64 kProbeSettleMs = 2'500;
    static constexpr qint64 kRelayUpgradeDelayMs = 30'000;
    static constexpr qint64 kRelayUpgradeWindowMs = 1'800'000;

    // Consulted before every peer connection: a failure's description refuses the phone.
    std::function<QCoro::Task<std::optional<QString>>()> selfTestGate;
    // Around each peer-connection creation, so a crash inside it can be told at next start.
    std::function<void(const QString& clientId)> markPcStart;
    std::function<void()> clearPcMarker;

    QCoro::Task<> createPeerConnectionAndOffer(QString clientId, QString name, QString deviceId,
                                               std::optional<QString> shareToken, bool forceTurn = false);
    // The configuration's ICE servers: five STUN entries, then one per TURN URL when `useTurn`.
    QList<RtcIceServer> iceServers(bool useTurn) const;
    QCoro::Task<> detectConnectionType(QString clientId);
    QCoro::Task<> _restartIce(QPointer<PeerSession> session);
    void _scheduleRelayUpgrade(const QString& clientId);

    // Sends to one phone; a phone without a session or open channel is skipped silently.
    virtual void sendJsonTo(const QString& clientId, const QJsonObject& message);
    virtual void sendBinaryTo(const QString& clientId, const QByteArray& bytes);
    // A control message whose compact JSON text is already built (large listings).
    virtual void sendJsonTextTo(const QString& clientId, const QByteArray& json);
    QCoro::Task<> waitSendPermit(QString clientId, qint64 bytes);

    // Sessions in insertion order.
    PeerSession* session(const QString& clientId) const;
    const std::vector<std::unique_ptr<PeerSession>>& sessions() const { return m_sessions; }
    PeerSession* addSession(std::unique_ptr<PeerSession> session);
    virtual void removeSession(const QString& clientId);
    QCoro::Task<> _closeSession(QString clientId);

    bool socketConnected() const;
    bool hasSocket() const { return m_socket != nullptr; }
    // The delay of the pending reconnect, for status and tests; none when nothing is pending.
    std::optional<qint64> pendingReconnectDelay() const;

    // Checks the TURN credentials now (what the 10-minute timer runs).
    QCoro::Task<> _refreshTurnIfExpiring();
    // Reacts to a change of the PC's network (what the network watch calls).
    void _onNetworkChanged(const QStringList& kinds);

protected:
    Clock& m_clock;
    std::vector<std::unique_ptr<PeerSession>> m_sessions;

private:
    struct HttpResult {
        int status = 0;
        QByteArray body;
        QString error;  // set when the request itself failed (time-out, refused, ...)
    };
    QCoro::Task<HttpResult> _http(QString verb, QString path, QByteArray body, qint64 openTimeoutMs, qint64 replyTimeoutMs);

    void _onEvent(const QString& name, const QJsonArray& args);
    void _onHostError(const QJsonObject& payload);
    void _scheduleReconnect();
    void _startTurnRefresh();
    void _startNetworkWatch();
    void _stopNetworkWatch();
public:
    void _handleSignal(const QString& from, const QJsonObject& signal);

private:
    QCoro::Task<> _answerRenegotiation(QPointer<PeerSession> session, QString sdp);
    void _setupChannel(PeerSession* session);
    void _onPeerState(PeerSession* session, RtcPeerState state);
    void _startGrace(PeerSession* session, bool failed);
    void _onAnswerTimeout(QPointer<PeerSession> session);
    void _onDirectWindow(QPointer<PeerSession> session);
    QCoro::Task<> _rebuild(QString clientId, QString name, QString deviceId, std::optional<QString> shareToken,
                           bool forceTurn, int answerRetries);
    void _sendDescription(const QString& clientId, const RtcDescription& description);

    std::unique_ptr<SocketIoClient> m_socket;
    std::unique_ptr<ClockTimer> m_reconnectTimer;
    std::unique_ptr<ClockTimer> m_turnRefreshTimer;
    QNetworkAccessManager* m_http = nullptr;
    QList<QMetaObject::Connection> m_networkWatch;
};
