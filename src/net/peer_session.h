#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>

#include "core/clock.h"
#include "net/send_rate_limiter.h"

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
    QString shareToken;
    // "unknown" until the first probe, then "direct" or "relay".
    QString connType = QStringLiteral("unknown");
    // Set by the phone's "recv-error": a running download send stops.
    bool recvAborted = false;

    virtual bool channelOpen() const { return m_channelOpen; }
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

    // Signalling from the phone (answer, candidates).
    virtual void handleSignal(const QJsonObject& /*signal*/) {}
    virtual void restartIce() { ++iceRestarts; }
    int iceRestarts = 0;
    // Closes the connection and its channel; no callback of it is delivered afterwards.
    virtual QCoro::Task<> close() {
        m_channelOpen = false;
        co_return;
    }

protected:
    Clock& m_clock;

private:
    bool m_channelOpen = false;
};
