/*
 * Supplies the real-time Clock: SystemClock reads wall-clock milliseconds and creates SystemTimer
 * objects, each wrapping a precise QTimer whose timeout is re-emitted as the ClockTimer signal.
 * Clock::every and Clock::once build their timers through the virtual createTimer, so any other
 * Clock gets the same helpers with its own timers.
 */
#include "core/clock.h"

#include <QDateTime>
#include <QTimer>

#include <algorithm>
#include <limits>


namespace {

class SystemTimer final : public ClockTimer {
public:
    SystemTimer() {
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { Q_EMIT timeout(); });
    }
    void start(qint64 ms) override {
        m_interval = ms;
        // The single-shot flag is read at each start, so changing it affects only the next start.
        m_timer.setSingleShot(m_singleShot);
        // QTimer takes an int, so the interval is clamped: a negative value fires at once and
        // anything above the int range waits the int maximum.
        m_timer.start(static_cast<int>(std::clamp<qint64>(ms, 0, std::numeric_limits<int>::max())));
    }
    void stop() override { m_timer.stop(); }
    bool isActive() const override { return m_timer.isActive(); }

private:
    QTimer m_timer;
};

class SystemClock final : public Clock {
public:
    qint64 nowMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
    std::unique_ptr<ClockTimer> createTimer() override { return std::make_unique<SystemTimer>(); }
};

} // namespace

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

std::unique_ptr<ClockTimer> Clock::every(qint64 ms, QObject* context, std::function<void()> fn) {
    auto timer = createTimer();
    // Connected with `context`, so `fn` runs in the context's thread and stops being called once
    // the context is destroyed.
    QObject::connect(timer.get(), &ClockTimer::timeout, context, std::move(fn));
    timer->start(ms);
    return timer;
}

std::unique_ptr<ClockTimer> Clock::once(qint64 ms, QObject* context, std::function<void()> fn) {
    auto timer = createTimer();
    // Set before start, because start reads the flag.
    timer->setSingleShot(true);
    QObject::connect(timer.get(), &ClockTimer::timeout, context, std::move(fn));
    timer->start(ms);
    return timer;
}
