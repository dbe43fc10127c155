#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <QCoroTask>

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

// One phone's connection. The WebRTC side, offer/answer and pacing arrive with the peer
// layer; the controller and the signalling client rely on what is declared here.
class PeerSession : public QObject {
    Q_OBJECT
public:
    static constexpr double kInitialRate = 512'000;

    explicit PeerSession(QString clientId, Clock& clock = Clock::system(), QObject* parent = nullptr);
    ~PeerSession() override;

    const QString clientId;
    QString deviceId;
    QString name;
    std::optional<QString> shareToken;

    // ---- Connection ----
    std::unique_ptr<RtcPeerConnection> pc;
    QPointer<RtcDataChannel> dc;
    std::unique_ptr<ClockTimer> graceTimer;
    std::unique_ptr<ClockTimer> connProbeTimer;
    std::unique_ptr<ClockTimer> answerTimer;
    int answerRetries = 0;
    std::unique_ptr<ClockTimer> directWindowTimer;
    bool connectedOnce = false;
    bool turnForced = false;
    std::unique_ptr<ClockTimer> relayUpgradeTimer;

    // Bytes queued on the data channel and not yet handed to the transport; 0 without one.
    virtual qint64 bufferedAmount() const { return dc ? dc->bufferedAmount() : 0; }
    // The relay-upgrade history key: the device id, or the name when there is none.
    QString relayUpgradeKey() const { return deviceId.isEmpty() ? name : deviceId; }
    // Unknown until the first probe, then direct or relay.
    PathType connType = PathType::unknown;

    virtual bool channelOpen() const { return dc ? dc->isOpen() : m_channelOpen; }
    void setChannelOpen(bool open) { m_channelOpen = open; }

    // ---- Pacing ----
    std::shared_ptr<SendRateLimiter> limiter;
    qint64 lastWritten = 0;
    qint64 lastStatsAt = 0;
    double consumeRate = 0;
    bool adaptive = false;
    // The server's relay rate from the join's TURN configuration, when it gave one.
    std::optional<double> relayRate;

    // A new limiter of `rate` that keeps the ramp of the one it replaces.
    void _installLimiter(double rate);
    // Chooses the pace for the path type; called whenever the path type changes.
    void setRelayMode(bool relay);
    // The phone's report of what it has consumed in total and what it still buffers.
    virtual void onConsumeStats(qint64 written, qint64 buffered);
    QCoro::Task<> waitSendPermit(qint64 bytes);

    // Stops every timer, then closes the channel and the connection (errors ignored). No
    // callback of either is delivered afterwards.
    virtual void closeTransport();

protected:
    Clock& m_clock;

private:
    bool m_channelOpen = false;
};
