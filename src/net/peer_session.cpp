#include "net/peer_session.h"

#include "core/app_log.h"

#include <algorithm>

namespace {
const QString kConn = QStringLiteral("conn");
}

PeerSession::PeerSession(QString id, Clock& clock, QObject* parent) : QObject(parent), clientId(std::move(id)), m_clock(clock) {
    limiter = std::make_shared<SendRateLimiter>(m_clock, kInitialRate);
}

PeerSession::~PeerSession() { closeTransport(); }

void PeerSession::closeTransport() {
    graceTimer.reset();
    connProbeTimer.reset();
    answerTimer.reset();
    directWindowTimer.reset();
    relayUpgradeTimer.reset();
    m_channelOpen = false;
    try {
        if (dc) dc->close();
    } catch (...) {
    }
    try {
        if (pc) pc->close();
    } catch (...) {
    }
}

void PeerSession::_installLimiter(double rate) {
    auto fresh = std::make_shared<SendRateLimiter>(m_clock, rate);
    if (limiter) fresh->inheritRamp(*limiter);
    limiter = std::move(fresh);
}

void PeerSession::setRelayMode(bool relay) {
    if (!relay) {
        adaptive = true;
        _installLimiter(16'777'216);
        AppLog::i(kConn, QStringLiteral("[%1] P2P 直连：发送限速 16MB/s 已启用（起手缓升+自适应流控待反馈）").arg(name));
        return;
    }
    adaptive = false;
    if (!relayRate) {
        _installLimiter(512'000);
        AppLog::i(kConn, QStringLiteral("[%1] 服务器中转：发送限速 500KB/s（服务器未下发，按兜底值）").arg(name));
    } else if (*relayRate > 0) {
        _installLimiter(*relayRate);
        AppLog::i(kConn, QStringLiteral("[%1] 服务器中转：发送限速 %2MB/s（服务器下发）").arg(name).arg(*relayRate / 1024 / 1024, 0, 'f', 2));
    } else {
        // 0 means "no limit" to the server; an unbounded relay would swamp the TURN server.
        _installLimiter(1'048'576);
        AppLog::i(kConn, QStringLiteral("[%1] 服务器中转：发送限速 1MB/s（服务器 0=不限速，按客户端安全兜底）").arg(name));
    }
}

void PeerSession::onConsumeStats(qint64 written, qint64 buffered) {
    const qint64 now = m_clock.nowMs();
    if (lastStatsAt > 0 && lastStatsAt < now) {
        const double dt = static_cast<double>(now - lastStatsAt) / 1000.0;
        const qint64 diff = written - lastWritten;
        if (dt > 0 && diff > 0) {
            const double sample = static_cast<double>(diff) / dt;
            consumeRate = consumeRate == 0 ? sample : 0.7 * consumeRate + 0.3 * sample;
            if (adaptive) {
                double target = consumeRate;
                if (buffered > 2'097'152) {
                    target = consumeRate * 0.8;
                } else if (buffered <= 524'288) {
                    // A phone that keeps up can only ever report what it was sent: measured
                    // consumption alone would pin the pace to the start-up ramp (1 MiB/s) for
                    // the whole transfer. While its buffer stays low, probe upwards from the
                    // pace in force instead; a phone that falls behind fills its buffer and
                    // brings the pace down again.
                    target = std::max(consumeRate, limiter->rate()) * 1.05;
                }
                target = std::clamp(target, 512'000.0, 134'217'728.0);
                limiter->setRate(target);
                AppLog::i(kConn, QStringLiteral("[%1] 自适应限速: 消费=%2KB/s 缓冲=%3KB → 发送限速=%4KB/s")
                                     .arg(name)
                                     .arg(consumeRate / 1024, 0, 'f', 0)
                                     .arg(static_cast<double>(buffered) / 1024, 0, 'f', 0)
                                     .arg(target / 1024, 0, 'f', 0));
            }
        }
    }
    lastWritten = written;
    lastStatsAt = now;
}

QCoro::Task<> PeerSession::waitSendPermit(qint64 bytes) {
    // The limiter may be replaced (path change) while this request waits: keep ours alive.
    std::shared_ptr<SendRateLimiter> current = limiter;
    auto permit = current->acquire(bytes);
    co_await std::move(permit);
}
