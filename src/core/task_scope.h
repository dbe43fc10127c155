#pragma once

#include "core/thread_handover.h"
#include "core/wakeup.h"

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QThreadPool>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include <QCoroTask>

class Clock;

// What an owner's coroutines wait on, held by the owner and declared as its last member so
// that it ends first, while everything else of the owner still exists. Ending it resumes
// every coroutine still waiting through it with `Cancelled`: their frames unwind and are
// freed, and none of them ever resumes into the owner's freed members.
//
// Belongs to the owner's thread: every operation is called there and every waiter resumes
// there.
class TaskScope {
public:
    TaskScope() = default;
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;
    ~TaskScope() { cancelAll(); }

    // An event whose waiters are cancelled when this scope ends before it fires.
    Wakeup wakeup();

    // Completes after `ms` of `clock`'s time.
    QCoro::Task<> sleep(Clock& clock, qint64 ms);

    // Runs `work` on a worker thread and completes with its result on the owner's thread,
    // only while this scope lives; when it ends first, the waiter is cancelled and the result
    // dropped. `work` must not touch the owner: give it copies.
    template <class F, class T = std::invoke_result_t<F&>>
    QCoro::Task<T> onWorker(F work) {
        return onWorker(QThreadPool::globalInstance(), std::move(work));
    }
    template <class F, class T = std::invoke_result_t<F&>>
    QCoro::Task<T> onWorker(QThreadPool* pool, F work);

    // Awaits `task` (a step of some other object) and comes back only if this scope still
    // lives; otherwise the waiter is cancelled.
    template <class T>
    QCoro::Task<T> guard(QCoro::Task<T> task);

    bool alive() const { return !m_ending; }
    // Cancels every waiter now; the scope stays usable for new ones.
    void cancelAll();

private:
    std::vector<Wakeup> m_wakeups;
    std::size_t m_pruneAt = 16;
    bool m_ending = false;
    std::shared_ptr<char> m_life = std::make_shared<char>();
};

template <class F, class T>
QCoro::Task<T> TaskScope::onWorker(QThreadPool* pool, F work) {
    QFutureWatcher<void> watcher;
    const Wakeup finished = wakeup();
    // Resumed from a later turn of the event loop, not inside the watcher's own signal: the
    // frame that owns the watcher may end as soon as it resumes.
    QObject::connect(&watcher, &QFutureWatcherBase::finished, [finished] { QTimer::singleShot(0, [finished] { finished.fire(); }); });
    // Not QtConcurrent::run: its hand-over to the pool thread is invisible to ThreadSanitizer.
    const Handover::Started<T> started = Handover::start(pool, std::move(work));
    watcher.setFuture(started.finished);
    // Cancelled: the watcher goes with this frame and the result is never delivered.
    co_await finished;
    // A void take() ends a Task<void>: co_return of a void expression is return_void().
    co_return started.result->take();
}

template <class T>
QCoro::Task<T> TaskScope::guard(QCoro::Task<T> task) {
    const std::weak_ptr<char> life = m_life;
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        if (life.expired()) throw Cancelled{};
    } else {
        T value = co_await std::move(task);
        if (life.expired()) throw Cancelled{};
        co_return value;
    }
}
