#pragma once

#ifndef Q_MOC_RUN  // moc cannot parse the standard coroutine header
#include <coroutine>
#endif
#include <memory>
#include <utility>
#include <vector>

// A one-time event that coroutines can wait for: `co_await wakeup` suspends until fire() is
// called (or goes on at once when it already was). Copies share the event. Waiters are
// resumed inside fire(), on the thread that calls it. A wakeup that is never fired never
// resumes its waiters: that is how an owner that goes away abandons them instead of
// resuming them into freed objects.
class Wakeup {
    struct State {
        bool fired = false;
        std::vector<std::coroutine_handle<>> waiters;
    };

public:
    Wakeup() : m_state(std::make_shared<State>()) {}

    void fire() const {
        if (m_state->fired) return;
        m_state->fired = true;
        // The state may lose its last other owner while a waiter runs.
        const std::shared_ptr<State> keep = m_state;
        const std::vector<std::coroutine_handle<>> waiters = std::exchange(keep->waiters, {});
        for (std::coroutine_handle<> h : waiters) h.resume();
    }
    bool fired() const { return m_state->fired; }

    struct Awaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->fired; }
        void await_suspend(std::coroutine_handle<> h) const { state->waiters.push_back(h); }
        void await_resume() const noexcept {}
    };
    Awaiter operator co_await() const { return Awaiter{m_state}; }

private:
    std::shared_ptr<State> m_state;
};
