/*
 * Supplies the timers for FakeClock. Each timer stores an absolute due time on the clock's
 * timeline. advance repeatedly fires the earliest active timer that is due by the target, setting
 * the clock to that timer's due time before it emits timeout. Timers are held through QPointer, so
 * those the caller destroyed are dropped.
 */
#include "support/fake_clock.h"

#include <QCoreApplication>

#include <limits>

class FakeTimer final : public ClockTimer {
public:
    explicit FakeTimer(FakeClock& clock) : m_clock(clock) {}
    void start(qint64 ms) override {
        m_interval = ms;
        // A negative interval counts as zero, so the timer is due at the current time.
        m_due = m_clock.m_now + std::max<qint64>(ms, 0);
        m_active = true;
    }
    void stop() override { m_active = false; }
    bool isActive() const override { return m_active; }
    qint64 due() const { return m_due; }
    void fire() {
        if (m_singleShot) m_active = false;
        else m_due += std::max<qint64>(m_interval, 1);
        Q_EMIT timeout();
    }

private:
    FakeClock& m_clock;
    qint64 m_due = 0;
    bool m_active = false;
};

std::unique_ptr<ClockTimer> FakeClock::createTimer() {
    auto timer = std::make_unique<FakeTimer>(*this);
    m_timers.emplace_back(timer.get());
    return timer;
}

void FakeClock::advance(qint64 ms) {
    const qint64 target = m_now + ms;
    // The guard caps one advance at a million firings.
    for (int guard = 0; guard < 1'000'000; ++guard) {
        FakeTimer* next = nullptr;
        std::erase_if(m_timers, [](const QPointer<ClockTimer>& t) { return t.isNull(); });
        for (const auto& t : m_timers) {
            auto* ft = static_cast<FakeTimer*>(t.data());
            // The strict comparison means that among timers with equal due times, the one earliest
            // in m_timers (created first) fires first.
            if (ft->isActive() && ft->due() <= target && (!next || ft->due() < next->due())) next = ft;
        }
        if (!next) break;
        // max keeps time from ever moving backwards.
        m_now = std::max(m_now, next->due());
        next->fire();
        // Coroutines waiting on a timer resume through a queued call: let them run now, so
        // a timer they start falls due within this same advance.
        QCoreApplication::sendPostedEvents();
    }
    // Time ends exactly at the target even when no timer fell due.
    m_now = target;
    QCoreApplication::sendPostedEvents();
}

int FakeClock::activeTimers() const {
    int n = 0;
    for (const auto& t : m_timers)
        if (t && t->isActive()) ++n;
    return n;
}
