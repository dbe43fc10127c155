#pragma once

#include "core/task_scope.h"

#include <QObject>
#include <QtGlobal>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <QCoroTask>

// Background work that must keep its order. Jobs run one at a time, in the order they were
// posted, on a worker thread of the queue's own. What a job reports back (its `done` step,
// the result of call()) is delivered on the thread that owns the queue, in the same order,
// and never after the queue is gone.
//
// Each job may carry a byte count: the data it holds until it has run. bytesInFlight() is
// the sum over the jobs not yet finished; a producer that must keep its memory bounded
// awaits room(limit) before posting more, so it is suspended instead of blocked.
//
// post() and waitIdle() may be called from any thread; the awaitable operations belong to
// the owner's thread. Destroying the queue runs every job already posted first (work handed
// over is never lost); their results are then no longer delivered, and whoever still
// awaits one of them (call, room, drained) is cancelled.
class SerialQueue : public QObject {
    Q_OBJECT
public:
    explicit SerialQueue(QObject* parent = nullptr);
    ~SerialQueue() override;

    void post(std::function<void()> work, qint64 bytes = 0, std::function<void()> done = {});

    // Runs `work` on the worker; completes on the owner's thread with its result.
    template <class T>
    QCoro::Task<T> call(std::function<T()> work, qint64 bytes = 0);

    qint64 bytesInFlight() const;
    // Completes once at most `limit` bytes are in flight (at once when that holds already).
    QCoro::Task<> room(qint64 limit);
    // Completes once every job posted so far has run and reported.
    QCoro::Task<> drained();
    // Blocks until nothing is queued or running, or `timeoutMs` passed. For the end of a
    // process, where there is no event loop left to wait on.
    bool waitIdle(int timeoutMs);

private:
    struct Job {
        std::function<void()> work;
        qint64 bytes = 0;
        std::function<void()> done;
    };
    struct RoomWaiter {
        qint64 limit = 0;
        Wakeup wakeup;
    };
    void _loop();
    void _reported(std::function<void()> done);

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<Job> m_jobs;
    qint64 m_bytes = 0;
    bool m_running = false;
    bool m_stop = false;
    std::vector<RoomWaiter> m_roomWaiters;  // owner's thread only
    std::thread m_thread;
    TaskScope m_tasks;  // last: ends first, once the worker has finished
};

template <class T>
QCoro::Task<T> SerialQueue::call(std::function<T()> work, qint64 bytes) {
    auto result = std::make_shared<std::optional<T>>();
    const Wakeup finished = m_tasks.wakeup();
    post([result, work = std::move(work)] { result->emplace(work()); }, bytes, [finished] { finished.fire(); });
    co_await finished;
    T value = std::move(**result);
    co_return value;
}
