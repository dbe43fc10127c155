#pragma once

#include <QObject>
#include <QtGlobal>
#include <functional>
#include <memory>


// A timer driven by a Clock. Code that reasons about time creates its timers through
// the clock it was given, so tests can move time forward instead of sleeping.
class ClockTimer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~ClockTimer() override = default;

    void setSingleShot(bool singleShot) { m_singleShot = singleShot; }
    bool isSingleShot() const { return m_singleShot; }
    qint64 interval() const { return m_interval; }

    // (Re)starts the timer; a running timer is restarted with the new interval.
    virtual void start(qint64 ms) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;

Q_SIGNALS:
    void timeout();

protected:
    bool m_singleShot = false;
    qint64 m_interval = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time in milliseconds since the Unix epoch.
    virtual qint64 nowMs() const = 0;
    virtual std::unique_ptr<ClockTimer> createTimer() = 0;

    // (Pauses in coroutines go through their owner's TaskScope::sleep, so that an owner that
    // goes away ends them.)

    // Convenience: a started timer that calls `fn` on every tick.
    std::unique_ptr<ClockTimer> every(qint64 ms, QObject* context, std::function<void()> fn);
    std::unique_ptr<ClockTimer> once(qint64 ms, QObject* context, std::function<void()> fn);

    // The process-wide real clock.
    static Clock& system();
};
