#include "core/thread_handover.h"
#include "support/test_env.h"

#include <QObject>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Under ThreadSanitizer (the threads. suite) these also show that what one side wrote before a
// hand-over is seen by the other side without a report: the plain fields below are the test.

TEST(Handover, AQueuedCallRunsOnTheContextsThreadAndSeesWhatCameBefore) {
    QObject context;
    int written = 0;  // plain: ordered only by the hand-over
    QThread* ranOn = nullptr;
    std::thread worker([&] {
        written = 42;
        Handover::postQueued(&context, [&] {
            ranOn = QThread::currentThread();
            EXPECT_EQ(written, 42);
        });
    });
    worker.join();
    ASSERT_TRUE(spinUntil([&] { return ranOn != nullptr; }, 5000));
    EXPECT_EQ(ranOn, QThread::currentThread());
}

TEST(Handover, WorkOnThePoolComesBackWithItsValueOrWhatItThrew) {
    std::vector<int> filled;  // plain: written on the pool, read back here
    int got = 0;
    auto use = [&]() -> QCoro::Task<> {
        auto work = Handover::onPool([&filled] {
            filled.assign(1000, 7);
            return int(filled.size());
        });
        got = co_await std::move(work);
    };
    ASSERT_TRUE(runTask(use()));
    EXPECT_EQ(got, 1000);
    EXPECT_EQ(filled.back(), 7);

    bool caught = false;
    auto failing = [&]() -> QCoro::Task<> {
        auto work = Handover::onPool([]() -> int { throw std::runtime_error("disk gone"); });
        try {
            co_await std::move(work);
        } catch (const std::runtime_error& e) {
            caught = std::string(e.what()) == "disk gone";
        }
    };
    ASSERT_TRUE(runTask(failing()));
    EXPECT_TRUE(caught);
}

TEST(Handover, ParallelForCallsEveryIndexOnceAndReturnsAfterAll) {
    std::vector<int> calls(5000, 0);  // plain: each slot written by one call, read here after
    Handover::parallelFor(static_cast<qsizetype>(calls.size()), [&](qsizetype i) { ++calls[static_cast<size_t>(i)]; });
    EXPECT_EQ(std::count(calls.begin(), calls.end(), 1), qsizetype(calls.size()));

    Handover::parallelFor(0, [](qsizetype) { ADD_FAILURE() << "no index to call"; });

    // A failing call: the others under way still end before the exception comes out here.
    std::atomic<int> running{0};
    EXPECT_THROW(Handover::parallelFor(1000,
                                       [&](qsizetype i) {
                                           ++running;
                                           if (i == 10) {
                                               --running;
                                               throw std::runtime_error("bad name");
                                           }
                                           std::this_thread::sleep_for(std::chrono::microseconds(200));
                                           --running;
                                       }),
                 std::runtime_error);
    EXPECT_EQ(running.load(), 0);
}
