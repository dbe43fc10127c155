#pragma once

#include "core/task_scope.h"
#include <QtGlobal>

#include <QCoroTask>

class Clock;

// A token bucket with a start-up ramp: the effective rate is capped at 1 MiB/s for the first
// 2 s of activity and doubles every 2 s, and at most one second's worth (≤ 512 KiB) can be
// saved up. Waiting uses timers for exactly the missing bytes.
class SendRateLimiter {
public:
    static constexpr qint64 kMaxBurst = 524'288;
    static constexpr qint64 kIdleRestartMs = 5'000;

    SendRateLimiter(Clock& clock, double rate);

    // Completes when `bytes` have been granted. A request above the bucket's capacity is
    // granted in capacity-sized slices, so it takes as long as the rate demands and no longer.
    QCoro::Task<> acquire(qint64 bytes);
    void setRate(double rate);
    void inheritRamp(const SendRateLimiter& other);

    double rate() const { return m_rate; }
    double tokens() const { return m_tokens; }
    qint64 rampStart() const { return m_rampStart; }
    qint64 lastAcquire() const { return m_lastAcquire; }

    double rampCap(qint64 now) const;
    double effectiveRate(qint64 now) const;
    double capacity(qint64 now) const;

private:
    Clock& m_clock;
    double m_rate;
    double m_tokens = 0;
    qint64 m_lastRefill;
    qint64 m_rampStart;
    qint64 m_lastAcquire = 0;
    TaskScope m_tasks;  // last: a limiter that goes away ends the waits for its tokens
};
