/*
 * Implements the ramped token bucket. Each pass of acquire refills tokens for the clock time
 * elapsed at the ramp-limited rate, then takes them if there are enough. Otherwise it sleeps on a
 * timer for just the shortfall and tries again. The ramp restarts on the first acquire or after
 * more than kIdleRestartMs without one. inheritRamp lets a replacement limiter carry on another's
 * ramp.
 */
#include "net/send_rate_limiter.h"

#include "core/clock.h"

#include <algorithm>
#include <cmath>

SendRateLimiter::SendRateLimiter(Clock& clock, double rate)
    : m_clock(clock), m_rate(rate), m_lastRefill(clock.nowMs()), m_rampStart(m_lastRefill) {}

double SendRateLimiter::rampCap(qint64 now) const {
    // k is the number of whole 2 s steps since the ramp started, limited to 0..12, and the cap is
    // 2^k MiB/s. For example, 5 s in gives k=2 and 4 MiB/s; from 24 s on the cap stays at 4096
    // MiB/s.
    const qint64 k = std::clamp<qint64>((now - m_rampStart) / 2000, 0, 12);
    return static_cast<double>(1LL << k) * 1'048'576.0;
}

double SendRateLimiter::effectiveRate(qint64 now) const { return std::min(m_rate, rampCap(now)); }

double SendRateLimiter::capacity(qint64 now) const { return std::min(effectiveRate(now), static_cast<double>(kMaxBurst)); }

QCoro::Task<> SendRateLimiter::acquire(qint64 bytes) {
    // A zero or negative request becomes 0, which is granted at once because tokens never drop
    // below zero.
    double remaining = static_cast<double>(std::max<qint64>(bytes, 0));
    for (;;) {
        const qint64 now = m_clock.nowMs();
        if (m_lastAcquire == 0 || now - m_lastAcquire > kIdleRestartMs) m_rampStart = now;
        m_lastAcquire = now;
        const qint64 elapsed = now - m_lastRefill;
        m_lastRefill = now;
        const double rate = effectiveRate(now);
        const double cap = capacity(now);
        // Clamping to the current capacity keeps an idle stretch from banking more than one
        // second's worth, or more than kMaxBurst.
        m_tokens = std::clamp(m_tokens + static_cast<double>(elapsed) * rate / 1000.0, 0.0, cap);
        if (remaining <= m_tokens) {
            m_tokens -= remaining;
            co_return;
        }
        // Slices are taken only from a full bucket, so a large request drains the bucket in
        // capacity-sized pieces and then waits for the next refill.
        if (remaining > cap && m_tokens >= cap) {
            // The bucket can never hold the whole request: take a full bucket as a slice.
            remaining -= m_tokens;
            m_tokens = 0;
        }
        const double deficit = std::min(remaining, cap) - m_tokens;
        // For example, a 300000-byte deficit at 1 MiB/s waits ceil(300000 / 1048576 * 1000) = 287
        // ms. A non-positive rate retries once a second.
        const qint64 wait = rate > 0 ? static_cast<qint64>(std::ceil(deficit / rate * 1000.0)) : 1000;
        // At least 1 ms, so a deficit rounding to zero cannot loop without yielding. The sleep
        // belongs to m_tasks, so it ends with the limiter.
        auto pause = m_tasks.sleep(m_clock, std::max<qint64>(wait, 1));
        co_await std::move(pause);
    }
}

void SendRateLimiter::setRate(double rate) {
    m_rate = rate;
    // Lowering the rate also shrinks any saved tokens to the new capacity, so no burst larger than
    // it remains.
    m_tokens = std::min(m_tokens, capacity(m_clock.nowMs()));
}

// Tokens are not copied. Because m_lastAcquire is then non-zero, the next acquire keeps this ramp
// start, unless the other limiter had been idle for more than kIdleRestartMs.
void SendRateLimiter::inheritRamp(const SendRateLimiter& other) {
    m_rampStart = other.m_rampStart;
    m_lastAcquire = other.m_lastAcquire;
}
