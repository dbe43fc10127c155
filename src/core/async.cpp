#include "core/async.h"

#include "core/cancelled.h"

#include <exception>

namespace {
QCoro::Task<> guarded(QCoro::Task<> task, std::function<void(const QString&)> onError) {
    try {
        co_await std::move(task);
    } catch (const Cancelled&) {
        // Its owner went away: the end it was meant to have, not a failure.
    } catch (const std::exception& e) {
        if (onError) onError(QString::fromUtf8(e.what()));
    } catch (...) {
        if (onError) onError(QStringLiteral("unknown error"));
    }
}
} // namespace

void detach(QCoro::Task<> task, std::function<void(const QString&)> onError) {
    // The wrapper coroutine starts at once and owns `task`; QCoro keeps its frame alive
    // until it finishes even though nobody awaits it.
    guarded(std::move(task), std::move(onError));
}
