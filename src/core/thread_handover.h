#pragma once

// Hand-overs between threads that ThreadSanitizer cannot see by itself. The locks and wait
// conditions behind a queued call, a QThreadPool task or a QFuture's result are inside
// Debian's Qt, which is not built with ThreadSanitizer: it sees what one thread wrote and
// another thread read with nothing ordering the two, and reports a race that is not one.
// Our code says where it hands over through Qt instead, so that the checked build keeps
// every real race visible without suppressing Qt's frames. Outside that build the marks
// compile to nothing; the helpers that carry them (postQueued, start, onPool, parallelFor)
// work the same in every build.

#if defined(__SANITIZE_THREAD__)
#define MIROHOST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MIROHOST_TSAN 1
#endif
#endif

#include <QFuture>
#include <QMetaObject>
#include <QObject>
#include <QPromise>
#include <QRunnable>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <concepts>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <QCoroFuture>
#include <QCoroTask>

#ifdef MIROHOST_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace Handover {

#ifdef MIROHOST_TSAN
// Everything this thread did so far happens before whatever follows an acquire() of `at`.
inline void release(const void* at) { __tsan_release(const_cast<void*>(at)); }
inline void acquire(const void* at) { __tsan_acquire(const_cast<void*>(at)); }

// A callable that carries the order with it to whichever thread runs it. Qt moves or copies
// it into its own queue on the sending thread and then calls it on the receiving one: every
// move or copy first takes the order of the object it reads from and then publishes its own,
// and a call takes it first and publishes again when it returns. So what the sender did
// before handing it over is seen by the call, and nothing the sender does afterwards is.
// Destroying it takes the order first: the last reference to a queued call may be dropped on
// either thread (Qt counts them with atomics of its own), after the call or without one.
template <class F>
class Carried {
public:
    explicit Carried(F f) : m_f(std::move(f)) { release(this); }
    Carried(Carried&& other) : m_f((acquire(&other), std::move(other.m_f))) { release(this); }
    Carried(const Carried& other)
        requires std::copy_constructible<F>
        : m_f((acquire(&other), other.m_f)) {
        release(this);
    }
    Carried& operator=(const Carried&) = delete;
    Carried& operator=(Carried&&) = delete;
    ~Carried() { acquire(this); }

    decltype(auto) operator()() {
        acquire(this);
        const Published published{this};
        return m_f();
    }

private:
    struct Published {
        const Carried* carried;
        ~Published() { release(carried); }
    };

    F m_f;
};

template <class F>
Carried<F> carried(F f) {
    return Carried<F>(std::move(f));
}
#else
inline void release(const void*) {}
inline void acquire(const void*) {}
template <class F>
F carried(F f) {
    return f;
}
#endif

// Runs `f` on `context`'s thread from its event loop (queued, never inline), ordered after
// everything the calling thread did before this call. Dropped, like any queued call, when
// `context` is destroyed first.
template <class F>
void postQueued(QObject* context, F f) {
    QMetaObject::invokeMethod(context, carried(std::move(f)), Qt::QueuedConnection);
}

// What a job run on a pool thread came to: its value or what it threw. The job keeps it and
// then releases; take() acquires, so it belongs after the job is known to have finished.
template <class T>
class Result {
public:
    template <class F>
    void keep(F& work) noexcept {
        try {
            if constexpr (std::is_void_v<T>) work();
            else m_value.emplace(work());
        } catch (...) {
            m_error = std::current_exception();
        }
        release(this);
    }

    T take() {
        acquire(this);
        if (m_error) std::rethrow_exception(m_error);
        if constexpr (!std::is_void_v<T>) return std::move(*m_value);
    }

private:
    std::conditional_t<std::is_void_v<T>, std::optional<char>, std::optional<T>> m_value;
    std::exception_ptr m_error;
};

template <class T>
struct Started {
    QFuture<void> finished;  // finishes once `result` holds the outcome
    std::shared_ptr<Result<T>> result;
};

namespace detail {
template <class F, class T>
class PoolJob final : public QRunnable {
public:
    PoolJob(F work, std::shared_ptr<Result<T>> result) : m_work(std::move(work)), m_result(std::move(result)) {
        m_promise.start();
    }
    QFuture<void> future() const { return m_promise.future(); }
    void run() override {
        acquire(this);
        m_result->keep(m_work);
        m_promise.finish();
    }

private:
    F m_work;
    std::shared_ptr<Result<T>> m_result;
    QPromise<void> m_promise;
};
} // namespace detail

// Runs `work` on `pool`, like QtConcurrent::run, with both hand-overs marked: `work` runs
// ordered after everything the calling thread did before, and taking the result once
// `finished` has finished is ordered after everything `work` did. (QtConcurrent's own task
// cannot carry the first: the pool thread reads the task the caller built before any code
// of ours runs there.)
template <class F, class T = std::invoke_result_t<F&>>
Started<T> start(QThreadPool* pool, F work) {
    auto result = std::make_shared<Result<T>>();
    auto* job = new detail::PoolJob<F, T>(std::move(work), result);
    Started<T> started{job->future(), std::move(result)};
    release(job);
    pool->start(job);  // deletes the job once it has run
    return started;
}

// Runs `work` on `pool` (the global pool by default) and completes with its result, or
// throws what it threw, on the calling thread.
template <class F, class T = std::invoke_result_t<F&>>
QCoro::Task<T> onPool(QThreadPool* pool, F work) {
    const Started<T> started = start(pool, std::move(work));
    QFuture<void> finished = started.finished;
    co_await finished;
    // A void take() ends a Task<void>: co_return of a void expression is return_void().
    co_return started.result->take();
}
template <class F, class T = std::invoke_result_t<F&>>
QCoro::Task<T> onPool(F work) {
    return onPool(QThreadPool::globalInstance(), std::move(work));
}

namespace detail {
// The threads of one parallelFor() that have not finished yet, and what the first failing
// call threw.
struct Helpers {
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;
    std::exception_ptr failure;
};

template <class Loop>
class HelperJob final : public QRunnable {
public:
    HelperJob(Loop& loop, Helpers& helpers) : m_loop(loop), m_helpers(helpers) {}
    void run() override {
        acquire(this);
        m_loop();
        // Notified under the lock: the caller's frame, which holds both, ends once it sees 0.
        std::lock_guard lock(m_helpers.mutex);
        if (--m_helpers.running == 0) m_helpers.done.notify_all();
    }

private:
    Loop& m_loop;
    Helpers& m_helpers;
};
} // namespace detail

// Calls body(i) for every i in [0, count), spread over this thread and the threads of the
// global pool that are free right now, and returns once every call has returned; ordered
// like start() both ways. Like QtConcurrent::blockingMap it never waits for a busy pool
// (whatever no free thread takes, this thread does), but unlike it the hand-overs are
// visible to ThreadSanitizer. `body` must be safe to call from several threads at once. When
// a call throws, no further call starts and the first exception is rethrown here once the
// calls under way have returned.
template <class F>
void parallelFor(qsizetype count, F body) {
    std::atomic<qsizetype> next{0};
    detail::Helpers helpers;
    auto loop = [&] {
        try {
            for (qsizetype i = next++; i < count; i = next++) body(i);
        } catch (...) {
            next = count;
            std::lock_guard lock(helpers.mutex);
            if (!helpers.failure) helpers.failure = std::current_exception();
        }
    };
    QThreadPool* pool = QThreadPool::globalInstance();
    const qsizetype wanted = std::min<qsizetype>(count - 1, pool->maxThreadCount());
    for (qsizetype h = 0; h < wanted; ++h) {
        auto* job = new detail::HelperJob<decltype(loop)>(loop, helpers);
        {
            std::lock_guard lock(helpers.mutex);
            ++helpers.running;
        }
        release(job);
        if (pool->tryStart(job)) continue;
        // No free thread now (the pool keeps no job it did not start).
        delete job;
        std::lock_guard lock(helpers.mutex);
        --helpers.running;
        break;
    }
    loop();
    std::unique_lock lock(helpers.mutex);
    helpers.done.wait(lock, [&] { return helpers.running == 0; });
    if (helpers.failure) std::rethrow_exception(helpers.failure);
}

} // namespace Handover
