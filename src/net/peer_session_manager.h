#pragma once

#include "core/outbox.h"
#include "core/task_scope.h"
#include "net/peer_session.h"
#include "net/phone_join.h"
#include "net/rtc/rtc_types.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <optional>
#include <vector>

#include <QCoroTask>

class MessageRouter;

class Clock;

// What the session manager needs and reports. The host controller implements it; the
// reports and the self-test gate have do-nothing defaults so that a test listens only to
// what it checks.
class PeerSessionListener {
public:
    virtual ~PeerSessionListener() = default;

    // ---- The way to the phones through the service server ----
    virtual void sendSignal(const QString& clientId, const QJsonObject& signal) = 0;
    virtual void kickClient(const QString& clientId, bool permanent) = 0;
    // The service server's base URL ("" before any connection): its host also answers STUN.
    virtual QString serverBaseUrl() const = 0;

    // ---- Reports ----
    // Text messages arrive as QString, binary ones as QByteArray.
    virtual void onData(const QString& /*clientId*/, const QVariant& /*data*/) {}
    virtual void onConnectionChanged(const QString& /*clientId*/, bool /*connected*/) {}
    virtual void onConnType(const QString& /*clientId*/, PathType /*type*/) {}
    virtual void onPeerDisconnected(const QString& /*clientId*/, const QString& /*deviceId*/) {}
    virtual void onError(const QString& /*message*/) {}
    // True while an upload or download with the phone runs: a path change would disturb it.
    virtual bool isTransferActive(const QString& /*clientId*/) { return false; }

    // ---- The connection self-test guard ----
    // Consulted before every peer connection: a failure's description refuses the phone.
    virtual QCoro::Task<std::optional<QString>> selfTestGate();
    // Around each peer-connection creation, so a crash inside it can be told at next start.
    virtual void markPcStart(const QString& /*clientId*/) {}
    virtual void clearPcMarker() {}
};

// One peer session per admitted phone: builds the connection and offers it, answers the
// phone's signalling, rebuilds when no answer comes or the direct attempt fails, keeps ICE
// alive through short breaks, learns the path and tries to move relayed phones back to a
// direct one, and carries what the host sends to the phones.
class PeerSessionManager : public QObject, public Outbox {
    Q_OBJECT
public:
    PeerSessionManager(Clock& clock, PeerSessionListener& listener, QObject* parent = nullptr);
    ~PeerSessionManager() override;

    static constexpr qint64 kDirectWindowMs = 6'000;
    static constexpr qint64 kAnswerTimeoutMs = 45'000;
    static constexpr qint64 kIceGraceMs = 45'000;
    static constexpr qint64 kConnProbeMs = 15'000;
    static constexpr qint64 kProbeSettleMs = 2'500;
    static constexpr qint64 kRelayUpgradeDelayMs = 30'000;
    static constexpr qint64 kRelayUpgradeWindowMs = 1'800'000;

    PeerSessionListener& listener() const { return m_listener; }
    // "recv-stats": what the phone has written and still holds, for the pacing of its session.
    void registerHandlers(MessageRouter& router);

    // ---- Life ----
    // Closes what is left from before, accepts sessions again and watches the PC's network.
    QCoro::Task<> reopen();
    // Closes every session and stops the timers that would rebuild one.
    virtual QCoro::Task<> dispose();
    // Closes every session, one after the other; new ones may follow.
    QCoro::Task<> closeAllSessions();

    // ---- The server's TURN offer ----
    // Every later session is built from the latest join's TURN offer and direct rate.
    void acceptJoinOffer(const PhoneJoin& join);
    // Fresh credentials for the same offer (new sessions use them; open ones keep theirs).
    void renewTurn(const QJsonObject& turn);
    std::optional<QJsonObject> turn() const { return m_turn; }
    std::optional<double> directRate() const { return m_directRate; }

    // ---- Sessions ----
    QCoro::Task<> createPeerConnectionAndOffer(QString clientId, QString name, QString deviceId,
                                               std::optional<QString> shareToken, bool forceTurn = false);
    // The configuration's ICE servers: five STUN entries, then one per TURN URL when `useTurn`.
    QList<RtcIceServer> iceServers(bool useTurn) const;
    // A phone's signalling, relayed by the server.
    void _handleSignal(const QString& from, const QJsonObject& signal);
    QCoro::Task<> detectConnectionType(QString clientId);
    void _scheduleRelayUpgrade(const QString& clientId);
    QCoro::Task<> _restartIce(QPointer<PeerSession> session);
    // The PC's network changed: relayed sessions look for a better path.
    void _onNetworkChanged(const QStringList& kinds);
    // Relay-to-direct attempts (ms since the epoch) per phone, within the last 30 minutes.
    QList<qint64> relayUpgradeHistory(const QString& key) const { return m_relayUpgradeHistory.value(key); }

    // Sessions in insertion order.
    PeerSession* session(const QString& clientId) const;
    const std::vector<std::unique_ptr<PeerSession>>& sessions() const { return m_sessions; }
    PeerSession* addSession(std::unique_ptr<PeerSession> session);
    virtual void removeSession(const QString& clientId);
    QCoro::Task<> _closeSession(QString clientId);

    // ---- Sending to one phone; a phone without a session or open channel is skipped ----
    virtual void sendJsonTo(const QString& clientId, const QJsonObject& message);
    virtual void sendBinaryTo(const QString& clientId, const QByteArray& bytes);
    // A control message whose compact JSON text is already built (large listings).
    virtual void sendJsonTextTo(const QString& clientId, const QByteArray& json);
    // The host's one outbox.
    void send(const QString& clientId, const QJsonObject& message) override { sendJsonTo(clientId, message); }
    void sendText(const QString& clientId, const QByteArray& json) override { sendJsonTextTo(clientId, json); }
    using Outbox::send;
    QCoro::Task<> waitSendPermit(QString clientId, qint64 bytes);
    // Returns at once when the phone has no open channel or it holds at most `threshold`
    // bytes; else once it drains to that, changes state, or the session ends, and at the
    // latest after kBufferRecheckMs. The caller looks again.
    QCoro::Task<> waitBufferedLow(QString clientId, qint64 threshold);
    // The largest message the phone accepts; 65536 without a session or connection.
    qint64 maxMessageSize(const QString& clientId) const;
    static constexpr qint64 kBufferRecheckMs = 250;

protected:
    Clock& m_clock;
    PeerSessionListener& m_listener;
    std::vector<std::unique_ptr<PeerSession>> m_sessions;

private:
    // A session as a timer or a waiting step last saw it: the object under its client id, and
    // the peer connection it had then.
    struct SessionRef {
        QString clientId;
        QPointer<PeerSession> session;
        const RtcPeerConnection* pc = nullptr;
    };
    SessionRef _ref(PeerSession* session) const;
    // The same session, still registered under its id and on the same connection; else none:
    // it was closed, replaced or rebuilt meanwhile, and what was about to happen is dropped.
    PeerSession* _live(const SessionRef& ref) const;

    QCoro::Task<> _answerRenegotiation(SessionRef ref, QString sdp);
    QCoro::Task<> _applyAnswer(SessionRef ref, QString sdp);
    void _setupChannel(PeerSession* session);
    void _onPeerState(PeerSession* session, RtcPeerState state);
    void _startGrace(PeerSession* session, bool failed);
    void _onAnswerTimeout(const SessionRef& ref);
    void _onDirectWindow(const SessionRef& ref);
    QCoro::Task<> _rebuild(QString clientId, QString name, QString deviceId, std::optional<QString> shareToken,
                           bool forceTurn, int answerRetries);
    void _sendDescription(const QString& clientId, const RtcDescription& description);
    void _startNetworkWatch();
    void _stopNetworkWatch();

    bool m_disposed = false;
    std::optional<QJsonObject> m_turn;
    std::optional<double> m_directRate;
    QHash<QString, QList<qint64>> m_relayUpgradeHistory;
    QList<QMetaObject::Connection> m_networkWatch;
    TaskScope m_tasks;  // last
};
