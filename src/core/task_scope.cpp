#include "core/task_scope.h"

#include "core/clock.h"

#include <algorithm>

Wakeup TaskScope::wakeup() {
    Wakeup w;
    if (m_ending) {
        // Asked while the scope ends (by a waiter that unwinds): nothing will fire it.
        w.cancel();
        return w;
    }
    if (m_wakeups.size() >= m_pruneAt) {
        std::erase_if(m_wakeups, [](const Wakeup& x) { return x.settled(); });
        m_pruneAt = std::max<std::size_t>(16, m_wakeups.size() * 2);
    }
    m_wakeups.push_back(w);
    return w;
}

QCoro::Task<> TaskScope::sleep(Clock& clock, qint64 ms) {
    const Wakeup due = wakeup();
    // The timer belongs to this frame: cancelled, it goes with it and never fires.
    auto timer = clock.createTimer();
    timer->setSingleShot(true);
    QObject::connect(timer.get(), &ClockTimer::timeout, [due] { due.fire(); });
    timer->start(ms);
    co_await due;
}

void TaskScope::cancelAll() {
    m_ending = true;
    m_life = std::make_shared<char>();  // tasks guarded so far see the old life expire
    // Waiters unwind inside cancel() and may end further waiters of this scope on the way.
    while (!m_wakeups.empty()) {
        const std::vector<Wakeup> now = std::exchange(m_wakeups, {});
        for (const Wakeup& w : now) w.cancel();
    }
    m_ending = false;
}
