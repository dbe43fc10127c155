#include "core/serial_queue.h"

#include "core/thread_handover.h"

#include <QPointer>

SerialQueue::SerialQueue(QObject* parent) : QObject(parent) { m_thread = std::thread([this] { _loop(); }); }

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();  // every job still queued runs first
}

void SerialQueue::post(std::function<void()> work, qint64 bytes, std::function<void()> done) {
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back({std::move(work), bytes, std::move(done)});
        m_bytes += bytes;
    }
    m_wake.notify_one();
}

qint64 SerialQueue::bytesInFlight() const {
    std::lock_guard lock(m_mutex);
    return m_bytes;
}

QCoro::Task<> SerialQueue::room(qint64 limit) {
    if (bytesInFlight() <= limit) co_return;
    RoomWaiter waiter{limit, m_tasks.wakeup()};
    m_roomWaiters.push_back(waiter);
    co_await waiter.wakeup;
}

QCoro::Task<> SerialQueue::drained() {
    const Wakeup reported = m_tasks.wakeup();
    post([] {}, 0, [reported] { reported.fire(); });
    co_await reported;
}

bool SerialQueue::waitIdle(int timeoutMs) {
    std::unique_lock lock(m_mutex);
    return m_idle.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_jobs.empty() && !m_running; });
}

void SerialQueue::_loop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
        if (m_jobs.empty()) break;  // stopping, and nothing is left to run
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_running = true;
        lock.unlock();
        try {
            job.work();
        } catch (...) {
            // A job reports its own failures as values; nothing may end the worker. (No
            // coroutine runs here, so there is no cancellation to let through.)
        }
        lock.lock();
        m_running = false;
        m_bytes -= job.bytes;
        const bool report = !m_stop && (job.done || job.bytes > 0);
        if (m_jobs.empty()) m_idle.notify_all();
        if (!report) continue;
        lock.unlock();
        // Queued to this object: dropped by Qt if the queue is destroyed before it runs. The
        // report is ordered after the job, whose results `done` hands on.
        Handover::postQueued(this, [this, done = std::move(job.done)]() mutable { _reported(std::move(done)); });
        lock.lock();
    }
    m_idle.notify_all();
}

void SerialQueue::_reported(std::function<void()> done) {
    const QPointer<SerialQueue> self(this);
    if (done) done();
    // What `done` resumed may have ended the queue's owner, and the queue with it.
    if (!self || m_roomWaiters.empty()) return;
    const qint64 bytes = bytesInFlight();
    std::vector<Wakeup> ready;
    std::erase_if(m_roomWaiters, [&](const RoomWaiter& w) {
        if (w.limit < bytes) return false;
        ready.push_back(w.wakeup);
        return true;
    });
    for (const Wakeup& w : ready) w.fire();
}
