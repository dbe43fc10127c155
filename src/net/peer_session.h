#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

#include "core/clock.h"
#include "net/rtc/rtc_peer_connection.h"
#include "net/send_rate_limiter.h"

#include <QPointer>

// The path a session's data travels: not yet probed, peer to peer, or through the TURN server.
enum class PathType { unknown, direct, relay };
// "unknown", "direct" or "relay", as logs, records and the transfer history write it.
inline QString pathTypeText(PathType type) {
    switch (type) {
    case PathType::direct: return QStringLiteral("direct");
    case PathType::relay: return QStringLiteral("relay");
    default: return QStringLiteral("unknown");
    }
}

// One phone's connection. The session manager builds it and drives its timers; the
// controller and the signalling client rely on what is declared here.
class PeerSession : public QObject {
    Q_OBJECT
public:
    static constexpr double kInitialRate = 512'000;

    explicit PeerSession(QString clientId, Clock& clock = Clock::system(), QObject* parent = nullptr);
    ~PeerSession() override;

    const QString clientId;

    // ---- Who the phone is ----
    // A token of none keeps the one held: a rebuild for the same phone may not repeat it.
    void setIdentity(QString deviceId, QString name, std::optional<QString> shareToken);
    const QString& deviceId() const { return m_deviceId; }
    const QString& name() const { return m_name; }
    const std::optional<QString>& shareToken() const { return m_shareToken; }
    // The relay-upgrade history key: the device id, or the name when there is none.
    QString relayUpgradeKey() const { return m_deviceId.isEmpty() ? m_name : m_deviceId; }

    // ---- Connection ----
    // A new attempt, through the TURN server or not: it has not connected yet.
    void startAttempt(bool turnForced);
    bool turnForced() const { return m_turnForced; }
    // The session takes the connection over; the one it replaces goes with it.
    RtcPeerConnection* attach(std::unique_ptr<RtcPeerConnection> pc);
    // Opens the data channel on the attached connection.
    RtcDataChannel* openChannel(const QString& label);
    RtcPeerConnection* connection() const { return m_pc.get(); }
    RtcDataChannel* channel() const { return m_dc; }

    // Bytes queued on the data channel and not yet handed to the transport; 0 without one.
    virtual qint64 bufferedAmount() const { return m_dc ? m_dc->bufferedAmount() : 0; }
    virtual bool channelOpen() const { return m_dc ? m_dc->isOpen() : m_channelOpen; }
    void setChannelOpen(bool open) { m_channelOpen = open; }
    // The largest message the phone accepts; the SCTP default without a connection.
    qint64 maxMessageSize() const { return m_pc ? m_pc->remoteMaxMessageSize() : 65536; }

    // The offer is out: `onTimeout` runs unless an answer comes within `ms`.
    void awaitAnswer(qint64 ms, std::function<void()> onTimeout);
    // The phone answered: no timeout, and the retry count starts over.
    void answerReceived();
    int answerRetries() const { return m_answerRetries; }
    void setAnswerRetries(int retries) { m_answerRetries = retries; }

    // A direct attempt gets `ms` to connect before `onExpiry` falls back to the TURN server.
    void openDirectWindow(qint64 ms, std::function<void()> onExpiry);
    void closeDirectWindow() { m_directWindowTimer.reset(); }

    // ICE connected: any grace and direct window end, and the session counts as having
    // connected once.
    void markConnected();
    bool connectedOnce() const { return m_connectedOnce; }
    // Probes the path every `intervalMs` while connected.
    void startPathProbe(qint64 intervalMs, std::function<void()> probe);
    // ICE broke off: `onExpiry` runs after `ms` unless it recovers. A grace already running is kept.
    void startGrace(qint64 ms, std::function<void()> onExpiry);
    bool inGrace() const { return m_graceTimer && m_graceTimer->isActive(); }
    // The grace ran out: the connection counts as lost and is no longer probed.
    void markLost();

    // Unknown until the first probe, then direct or relay.
    PathType pathType() const { return m_pathType; }
    void setPathType(PathType type) { m_pathType = type; }
    void scheduleRelayUpgrade(qint64 ms, std::function<void()> attempt);
    bool relayUpgradePending() const { return m_relayUpgradeTimer && m_relayUpgradeTimer->isActive(); }
    void clearRelayUpgrade() { m_relayUpgradeTimer.reset(); }

    // ---- Pacing ----
    // The server's relay rate from the join's TURN configuration, when it gave one.
    void setRelayRate(std::optional<double> rate) { m_relayRate = rate; }
    // Chooses the pace for the path type; called whenever the path type changes.
    void setRelayMode(bool relay);
    // The phone's report of what it has consumed in total and what it still buffers.
    virtual void onConsumeStats(qint64 written, qint64 buffered);
    QCoro::Task<> waitSendPermit(qint64 bytes);
    const SendRateLimiter& limiter() const { return *m_limiter; }
    // Smoothed bytes per second the phone reports consuming; 0 before two reports.
    double consumeRate() const { return m_consumeRate; }
    // Whether consumption reports steer the pace (direct paths only).
    bool adaptive() const { return m_adaptive; }

    // Stops every timer, then closes the channel and the connection (errors ignored). No
    // callback of either is delivered afterwards.
    virtual void closeTransport();

protected:
    Clock& m_clock;

private:
    // A new limiter of `rate` that keeps the ramp of the one it replaces.
    void installLimiter(double rate);

    QString m_deviceId;
    QString m_name;
    std::optional<QString> m_shareToken;

    std::unique_ptr<RtcPeerConnection> m_pc;
    QPointer<RtcDataChannel> m_dc;
    bool m_channelOpen = false;
    std::unique_ptr<ClockTimer> m_graceTimer;
    std::unique_ptr<ClockTimer> m_connProbeTimer;
    std::unique_ptr<ClockTimer> m_answerTimer;
    int m_answerRetries = 0;
    std::unique_ptr<ClockTimer> m_directWindowTimer;
    bool m_connectedOnce = false;
    bool m_turnForced = false;
    std::unique_ptr<ClockTimer> m_relayUpgradeTimer;
    PathType m_pathType = PathType::unknown;

    std::shared_ptr<SendRateLimiter> m_limiter;
    qint64 m_lastWritten = 0;
    qint64 m_lastStatsAt = 0;
    double m_consumeRate = 0;
    bool m_adaptive = false;
    std::optional<double> m_relayRate;
};
