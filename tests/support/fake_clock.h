#pragma once

#include "core/clock.h"

#include <QPointer>
#include <vector>

// A clock whose time moves only when the test says so. Due timers fire in time order.
class FakeClock final : public Clock {
public:
    explicit FakeClock(qint64 startMs = 1'700'000'000'000) : m_now(startMs) {}
    qint64 nowMs() const override { return m_now; }
    std::unique_ptr<ClockTimer> createTimer() override;

    // Moves time forward by `ms`, firing every timer that falls due on the way.
    void advance(qint64 ms);
    int activeTimers() const;

private:
    friend class FakeTimer;
    qint64 m_now;
    std::vector<QPointer<ClockTimer>> m_timers;
};
