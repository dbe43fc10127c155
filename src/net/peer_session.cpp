/*
 * Holds one phone's connection state. This covers who the phone is, the owned peer connection and
 * its data channel, and five one-shot or repeating ClockTimers (answer wait, direct window, grace,
 * path probe, relay upgrade) that the session manager starts and that are dropped to stop them. It
 * also holds a send-rate limiter whose pace is chosen per path type and, on direct paths only,
 * retuned from the phone's consumption reports. closeTransport stops every timer before closing
 * the channel and connection, and the destructor runs it. waitSendPermit holds its own share of
 * the limiter, so a wait survives setRelayMode swapping the limiter mid-transfer.
 */
#include "net/peer_session.h"

#include "core/app_log.h"

#include <algorithm>

namespace {
const QString kConn = QStringLiteral("conn");
}

PeerSession::PeerSession(QString id, Clock& clock, QObject* parent) : QObject(parent), clientId(std::move(id)), m_clock(clock) {
    // Until the first path probe chooses a pace, sends are held to kInitialRate (512,000 bytes/s).
    m_limiter = std::make_shared<SendRateLimiter>(m_clock, kInitialRate);
}

PeerSession::~PeerSession() { closeTransport(); }

void PeerSession::setIdentity(QString deviceId, QString name, std::optional<QString> shareToken) {
    m_deviceId = std::move(deviceId);
    m_name = std::move(name);
    if (shareToken) m_shareToken = std::move(shareToken);
}

void PeerSession::startAttempt(bool turnForced) {
    m_turnForced = turnForced;
    // Clearing connectedOnce here is what lets a fresh direct attempt be judged by its own direct
    // window rather than an earlier success.
    m_connectedOnce = false;
}

RtcPeerConnection* PeerSession::attach(std::unique_ptr<RtcPeerConnection> pc) {
    m_pc = std::move(pc);
    return m_pc.get();
}

RtcDataChannel* PeerSession::openChannel(const QString& label) {
    // m_pc is dereferenced unchecked, so attach must have been called first.
    m_dc = m_pc->createDataChannel(label);
    return m_dc;
}

// Assigning a new timer drops any previous one, so only the latest offer's timeout can fire.
void PeerSession::awaitAnswer(qint64 ms, std::function<void()> onTimeout) { m_answerTimer = m_clock.once(ms, this, std::move(onTimeout)); }

void PeerSession::answerReceived() {
    m_answerTimer.reset();
    m_answerRetries = 0;
}

void PeerSession::openDirectWindow(qint64 ms, std::function<void()> onExpiry) {
    m_directWindowTimer = m_clock.once(ms, this, std::move(onExpiry));
}

void PeerSession::markConnected() {
    m_graceTimer.reset();
    m_connectedOnce = true;
    m_directWindowTimer.reset();
}

void PeerSession::startPathProbe(qint64 intervalMs, std::function<void()> probe) {
    m_connProbeTimer = m_clock.every(intervalMs, this, std::move(probe));
}

void PeerSession::startGrace(qint64 ms, std::function<void()> onExpiry) {
    // A second disconnect or failure report while grace runs keeps the first deadline instead of
    // pushing it back 45 seconds.
    if (inGrace()) return;
    m_graceTimer = m_clock.once(ms, this, std::move(onExpiry));
}

void PeerSession::markLost() {
    m_graceTimer.reset();
    m_connProbeTimer.reset();
}

void PeerSession::scheduleRelayUpgrade(qint64 ms, std::function<void()> attempt) {
    m_relayUpgradeTimer = m_clock.once(ms, this, std::move(attempt));
}

// Timers are stopped first so none of their callbacks can run against a transport that is closing
// or closed.
void PeerSession::closeTransport() {
    m_graceTimer.reset();
    m_connProbeTimer.reset();
    m_answerTimer.reset();
    m_directWindowTimer.reset();
    m_relayUpgradeTimer.reset();
    m_channelOpen = false;
    // Each close is guarded on its own so a throwing channel close still lets the connection
    // close.
    try {
        if (m_dc) m_dc->close();
    } catch (...) {
    }
    try {
        if (m_pc) m_pc->close();
    } catch (...) {
    }
}

// The limiter is replaced, not retuned, and the old one's ramp carries over so a path change does
// not restart the slow start.
void PeerSession::installLimiter(double rate) {
    auto fresh = std::make_shared<SendRateLimiter>(m_clock, rate);
    if (m_limiter) fresh->inheritRamp(*m_limiter);
    m_limiter = std::move(fresh);
}

void PeerSession::setRelayMode(bool relay) {
    if (!relay) {
        m_adaptive = true;
        // 16,777,216 bytes/s is only the starting ceiling; with m_adaptive set, onConsumeStats
        // retunes it from the phone's reports.
        installLimiter(16'777'216);
        AppLog::i(kConn, QStringLiteral("[%1] P2P 直连：发送限速 16MB/s 已启用（起手缓升+自适应流控待反馈）").arg(m_name));
        return;
    }
    m_adaptive = false;
    // No relay rate from the server means 512,000 bytes/s; a positive rate is used as given, and
    // zero falls to 1,048,576.
    if (!m_relayRate) {
        installLimiter(512'000);
        AppLog::i(kConn, QStringLiteral("[%1] 服务器中转：发送限速 500KB/s（服务器未下发，按兜底值）").arg(m_name));
    } else if (*m_relayRate > 0) {
        installLimiter(*m_relayRate);
        AppLog::i(kConn, QStringLiteral("[%1] 服务器中转：发送限速 %2MB/s（服务器下发）").arg(m_name).arg(*m_relayRate / 1024 / 1024, 0, 'f', 2));
    } else {
        // 0 means "no limit" to the server; an unbounded relay would swamp the TURN server.
        installLimiter(1'048'576);
        AppLog::i(kConn, QStringLiteral("[%1] 服务器中转：发送限速 1MB/s（服务器 0=不限速，按客户端安全兜底）").arg(m_name));
    }
}

// Example: previous report written=1,000,000 at 10,000 ms, now written=1,600,000 at 10,500 ms
// gives dt=0.5 s, sample 1,200,000 B/s; with a prior rate of 1,000,000 the smoothed rate is
// 0.7·1,000,000+0.3·1,200,000=1,060,000; buffered above 2 MiB then sets the target to 848,000.
void PeerSession::onConsumeStats(qint64 written, qint64 buffered) {
    const qint64 now = m_clock.nowMs();
    // The first report only records a baseline, and a report in the same millisecond as the last
    // yields no sample.
    if (m_lastStatsAt > 0 && m_lastStatsAt < now) {
        const double dt = static_cast<double>(now - m_lastStatsAt) / 1000.0;
        const qint64 diff = written - m_lastWritten;
        // A written count that did not grow (nothing consumed, or a counter that went back) gives
        // no sample but still becomes the new baseline below.
        if (dt > 0 && diff > 0) {
            const double sample = static_cast<double>(diff) / dt;
            m_consumeRate = m_consumeRate == 0 ? sample : 0.7 * m_consumeRate + 0.3 * sample;
            if (m_adaptive) {
                double target = m_consumeRate;
                if (buffered > 2'097'152) {
                    target = m_consumeRate * 0.8;
                } else if (buffered <= 524'288) {
                    // A phone that keeps up can only ever report what it was sent: measured
                    // consumption alone would pin the pace to the start-up ramp (1 MiB/s) for
                    // the whole transfer. While its buffer stays low, probe upwards from the
                    // pace in force instead; a phone that falls behind fills its buffer and
                    // brings the pace down again.
                    target = std::max(m_consumeRate, m_limiter->rate()) * 1.05;
                }
                // The pace stays between 500 KiB/s and 128 MiB/s whatever the reports say.
                target = std::clamp(target, 512'000.0, 134'217'728.0);
                m_limiter->setRate(target);
                AppLog::i(kConn, QStringLiteral("[%1] 自适应限速: 消费=%2KB/s 缓冲=%3KB → 发送限速=%4KB/s")
                                     .arg(m_name)
                                     .arg(m_consumeRate / 1024, 0, 'f', 0)
                                     .arg(static_cast<double>(buffered) / 1024, 0, 'f', 0)
                                     .arg(target / 1024, 0, 'f', 0));
            }
        }
    }
    m_lastWritten = written;
    m_lastStatsAt = now;
}

QCoro::Task<> PeerSession::waitSendPermit(qint64 bytes) {
    // The limiter may be replaced (path change) while this request waits: keep ours alive.
    std::shared_ptr<SendRateLimiter> current = m_limiter;
    auto permit = current->acquire(bytes);
    co_await std::move(permit);
}
