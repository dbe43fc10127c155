#pragma once

#include "core/cancelled.h"

#ifndef Q_MOC_RUN  // moc cannot parse the standard coroutine header
#include <coroutine>
#endif
#include <memory>
#include <utility>
#include <vector>

// A one-time event that coroutines can wait for: `co_await wakeup` suspends until fire() is
// called (or goes on at once when it already was). Copies share the event. Waiters are
// resumed inside fire(), on the thread that calls it. cancel() resumes them instead with a
// thrown `Cancelled`, which unwinds their frames: that is how an owner that goes away ends
// what waits on it (see TaskScope) instead of leaving it suspended for ever.
class Wakeup {
    struct State {
        bool fired = false;
        bool cancelled = false;
        std::vector<std::coroutine_handle<>> waiters;
    };

public:
    Wakeup() : m_state(std::make_shared<State>()) {}

    void fire() const { _settle(false); }
    void cancel() const { _settle(true); }
    bool fired() const { return m_state->fired; }
    bool settled() const { return m_state->fired || m_state->cancelled; }

    struct Awaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->fired || state->cancelled; }
        void await_suspend(std::coroutine_handle<> h) const { state->waiters.push_back(h); }
        void await_resume() const {
            if (state->cancelled) throw Cancelled{};
        }
    };
    Awaiter operator co_await() const { return Awaiter{m_state}; }

private:
    void _settle(bool cancelled) const {
        if (m_state->fired || m_state->cancelled) return;
        (cancelled ? m_state->cancelled : m_state->fired) = true;
        // The state may lose its last other owner while a waiter runs.
        const std::shared_ptr<State> keep = m_state;
        const std::vector<std::coroutine_handle<>> waiters = std::exchange(keep->waiters, {});
        for (std::coroutine_handle<> h : waiters) h.resume();
    }

    std::shared_ptr<State> m_state;
};
