#include "core/async.h"
#include "core/task_scope.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>

namespace {

// Records how a coroutine ended: ran on past its wait, failed, or unwound.
struct Ending {
    bool resumed = false;
    bool failed = false;
    bool unwound = false;
};

struct MarksUnwinding {
    Ending* ending;
    ~MarksUnwinding() { ending->unwound = true; }
};

// An owner as the host's areas are: its scope is its last member.
struct Owner {
    FakeClock* clock = nullptr;
    int touched = 0;
    TaskScope tasks;

    QCoro::Task<> pauseThenTouch(Ending* ending) {
        const MarksUnwinding marker{ending};
        try {
            auto pause = tasks.sleep(*clock, 1000);
            co_await std::move(pause);
            ++touched;
            ending->resumed = true;
        } catch (const std::exception&) {
            // A failure handler must not take a cancellation for a failure.
            ending->failed = true;
        }
    }
};

} // namespace

TEST(TaskScope, AnOwnerThatGoesEndsItsPausesAndTheirFramesUnwind) {
    FakeClock clock;
    Ending ending;
    {
        Owner owner;
        owner.clock = &clock;
        detach(owner.pauseThenTouch(&ending), [&](const QString&) { ending.failed = true; });
        EXPECT_EQ(clock.activeTimers(), 1);
        EXPECT_FALSE(ending.unwound);
    }
    // Unwound as the owner went: the timer went with the frame, nothing resumes later.
    EXPECT_TRUE(ending.unwound);
    EXPECT_FALSE(ending.failed);
    EXPECT_EQ(clock.activeTimers(), 0);
    clock.advance(5000);
    EXPECT_FALSE(ending.resumed);
}

TEST(TaskScope, APauseOfALivingOwnerEndsOnItsClock) {
    FakeClock clock;
    Owner owner;
    owner.clock = &clock;
    Ending ending;
    detach(owner.pauseThenTouch(&ending));
    clock.advance(999);
    EXPECT_FALSE(ending.resumed);
    clock.advance(1);
    EXPECT_TRUE(ending.resumed);
    EXPECT_EQ(owner.touched, 1);
}

TEST(TaskScope, WorkOnAWorkerComesBackOnlyToALivingOwner) {
    // Delivered on the owner's thread while the owner lives.
    {
        TaskScope tasks;
        std::optional<int> got;
        QThread* ranOn = nullptr;
        auto use = [&]() -> QCoro::Task<> {
            auto work = tasks.onWorker([&ranOn] {
                ranOn = QThread::currentThread();
                return 42;
            });
            got = co_await std::move(work);
        };
        detach(use());
        ASSERT_TRUE(spinUntil([&] { return got.has_value(); }, 5000));
        EXPECT_EQ(*got, 42);
        EXPECT_NE(ranOn, QThread::currentThread());
    }
    // The owner goes while the work runs: the waiter unwinds at once, the work still ends, and
    // its result reaches nobody.
    Ending ending;
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    {
        TaskScope tasks;
        // Parameters, not captures: the frame outlives this block's closures.
        auto use = [](TaskScope* tasks, Ending* ending, std::shared_ptr<std::atomic<bool>> release,
                      std::shared_ptr<std::atomic<bool>> finished) -> QCoro::Task<> {
            const MarksUnwinding marker{ending};
            auto work = tasks->onWorker([release, finished] {
                for (int i = 0; i < 500 && !*release; ++i) QThread::msleep(10);
                *finished = true;
                return 1;
            });
            co_await std::move(work);
            ending->resumed = true;
        };
        detach(use(&tasks, &ending, release, finished));
    }
    EXPECT_TRUE(ending.unwound);
    *release = true;
    ASSERT_TRUE(spinUntil([&] { return finished->load(); }, 5000));
    spinUntil([] { return false; }, 50);
    EXPECT_FALSE(ending.resumed);
}

TEST(TaskScope, AGuardedStepOfAnotherObjectComesBackOnlyToALivingOwner) {
    const Wakeup other;  // a step of an object that outlives the owner
    auto stepOfOther = [](Wakeup done) -> QCoro::Task<int> {
        co_await done;
        co_return 7;
    };
    Ending ending;
    {
        TaskScope tasks;
        auto use = [](TaskScope* tasks, Ending* ending, QCoro::Task<int> stepOfOther) -> QCoro::Task<> {
            const MarksUnwinding marker{ending};
            auto step = tasks->guard(std::move(stepOfOther));
            co_await std::move(step);
            ending->resumed = true;
        };
        detach(use(&tasks, &ending, stepOfOther(other)), [&ending](const QString&) { ending.failed = true; });
    }
    EXPECT_FALSE(ending.unwound);  // still waiting on the other object
    other.fire();
    EXPECT_TRUE(ending.unwound);
    EXPECT_FALSE(ending.resumed);
    EXPECT_FALSE(ending.failed);
}

TEST(TaskScope, CancellationPassesCatchAllBlocksThatLetItThrough) {
    Ending ending;
    bool handled = false;
    {
        TaskScope tasks;
        auto use = [](TaskScope* tasks, Ending* ending, bool* handled) -> QCoro::Task<> {
            const MarksUnwinding marker{ending};
            try {
                const Wakeup w = tasks->wakeup();
                co_await w;
            } catch (...) {
                rethrowCancellation();
                *handled = true;
            }
            ending->resumed = true;
        };
        detach(use(&tasks, &ending, &handled));
    }
    EXPECT_TRUE(ending.unwound);
    EXPECT_FALSE(handled);
    EXPECT_FALSE(ending.resumed);
    // A real failure is still handled by the same block.
    bool failureHandled = false;
    try {
        throw std::runtime_error("disk full");
    } catch (...) {
        rethrowCancellation();
        failureHandled = true;
    }
    EXPECT_TRUE(failureHandled);
}
