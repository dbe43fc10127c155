#pragma once

#include <exception>

// Thrown into a suspended coroutine whose owner went away, so that its frame unwinds and is
// freed instead of waiting for ever or resuming into freed members. It is deliberately not a
// std::exception: handlers for failures (`catch (const std::exception&)`) let it pass. A
// `catch (...)` must let it pass too; rethrowCancellation() is the first line of such a block.
struct Cancelled final {};

// Inside a catch block: throws again when the exception being handled is a cancellation.
inline void rethrowCancellation() {
    try {
        throw;
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
    }
}
