/*
 * Tests SerialQueue, which runs posted jobs one at a time, in order, on a worker thread and
 * delivers each job's report back on the thread that owns the queue. Each post carries a byte
 * weight. bytesInFlight adds up the weights of the jobs not yet finished, room(limit) suspends a
 * producer until that sum falls to the limit, and call queues a job whose result is awaited. Gate
 * holds the worker inside a job so a test can fix what is still in flight. On destruction the
 * queue runs every posted job but cancels coroutines still waiting on it.
 */
#include "core/async.h"
#include "core/serial_queue.h"
#include "support/test_env.h"

#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace {

// Holds the worker inside a job until the test lets it go.
struct Gate {
    // A shared_future lets any number of jobs wait on one set_value.
    std::promise<void> opened;
    std::shared_future<void> open = opened.get_future().share();
    std::function<void()> job() const {
        // The job captures a copy of the future, not the Gate, so it stays valid even if the
        // worker runs it after the Gate's scope.
        return [f = open] { f.wait(); };
    }
};

} // namespace

TEST(SerialQueue, JobsRunInOrderOnTheWorkerAndReportOnTheOwnersThread) {
    SerialQueue queue;
    QThread* const owner = QThread::currentThread();
    std::vector<int> ran;  // touched by the worker only until drained() reports
    std::atomic<bool> workedOnOwner{false};
    QList<int> reported;
    bool reportedElsewhere = false;
    // Two hundred zero-weight jobs, each with a report to run back on the owner's thread.
    for (int i = 0; i < 200; ++i)
        queue.post(
            [&, i] {
                ran.push_back(i);
                if (QThread::currentThread() == owner) workedOnOwner = true;
            },
            0,
            [&, i] {
                reported << i;
                if (QThread::currentThread() != owner) reportedElsewhere = true;
            });
    int answer = 0;
    auto ask = [&]() -> QCoro::Task<> {
        // The call is queued behind all 200 jobs, so when it runs it counts every one of them.
        auto t = queue.call<int>([&] { return int(ran.size()); });
        answer = co_await std::move(t);
    };
    ASSERT_TRUE(runTask(ask()));
    EXPECT_EQ(answer, 200);  // a call sees every job posted before it
    // drained waits until the reports have run too, so reported is complete and ran is no longer
    // touched by the worker.
    ASSERT_TRUE(runTask(queue.drained()));
    std::vector<int> expected(200);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(reported, QList<int>(expected.begin(), expected.end()));
    EXPECT_FALSE(workedOnOwner);
    EXPECT_FALSE(reportedElsewhere);
}

TEST(SerialQueue, ProducersWaitForRoomWhileTheEventLoopRuns) {
    SerialQueue queue;
    Gate gate;
    // The gated 600-byte job holds the worker, so it and the queued 500-byte job keep 1100 bytes
    // in flight.
    queue.post(gate.job(), 600);
    queue.post([] {}, 500);
    EXPECT_EQ(queue.bytesInFlight(), 1100);

    // Two producers with different budgets; neither blocks the loop.
    QStringList resumed;
    auto waitFor = [&](qint64 limit, QString name) -> QCoro::Task<> {
        auto t = queue.room(limit);
        co_await std::move(t);
        resumed << name;
    };
    // 1100 is over the 1000 budget, so this producer suspends; 2000 leaves room, so the next
    // producer resumes inside detach.
    detach(waitFor(1000, "small budget"));
    detach(waitFor(2000, "large budget"));
    EXPECT_EQ(resumed, QStringList{"large budget"});  // already room: goes on at once

    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(1);
    // spinUntil runs the event loop, so the timer ticks while the small-budget producer stays
    // suspended.
    EXPECT_TRUE(spinUntil([&] { return ticks >= 5; }, 2000));  // timers keep running meanwhile
    EXPECT_EQ(resumed, QStringList{"large budget"});
    EXPECT_EQ(queue.bytesInFlight(), 1100);

    // Opening the gate lets both jobs finish; in-flight bytes fall to 0, under 1000, so the
    // small-budget producer resumes.
    gate.opened.set_value();
    EXPECT_TRUE(spinUntil([&] { return resumed.size() == 2; }));
    EXPECT_EQ(resumed.last(), "small budget");
    ASSERT_TRUE(runTask(queue.drained()));
    EXPECT_EQ(queue.bytesInFlight(), 0);
}

TEST(SerialQueue, DestructionRunsWhatWasPostedAndCancelsItsWaiters) {
    std::atomic<int> ran{0};
    bool resumed = false;
    bool unwound = false;
    struct Unwinds {
        bool* flag;
        ~Unwinds() { *flag = true; }
    };
    {
        SerialQueue queue;
        Gate gate;
        queue.post(gate.job());
        // Ten 10-byte jobs queued behind the gate, each with a report that would set resumed.
        for (int i = 0; i < 10; ++i) queue.post([&] { ++ran; }, 10, [&] { resumed = true; });
        auto waiter = [&]() -> QCoro::Task<> {
            const Unwinds marker{&unwound};
            auto t = queue.call<int>([&] { return ++ran; });
            co_await std::move(t);
            resumed = true;
        };
        detach(waiter());
        gate.opened.set_value();
        // From another thread, as a process does on its way out.
        auto idle = std::async(std::launch::async, [&] { return queue.waitIdle(5000); });
        EXPECT_TRUE(idle.get());
        EXPECT_EQ(ran, 11);
        ran = 0;
        // Posted once the queue is idle, this job still runs during destruction, which is why ran
        // ends at 1.
        queue.post([&] { ++ran; });
        EXPECT_FALSE(unwound);
    }
    EXPECT_EQ(ran, 1);
    // The waiter's frame unwound inside the destruction, without running on past its wait.
    EXPECT_TRUE(unwound);
    // Spinning the loop briefly gives any late report or resumption a chance to run, so resumed
    // staying false is meaningful.
    spinUntil([] { return false; }, 50);
    EXPECT_FALSE(resumed);
}
