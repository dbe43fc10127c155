/*
 * Builds a SelfTestHooks whose five functions all forward to one WebRtcGuard, reshaping its check
 * and gate into the coroutine types the hooks declare.
 */
#include "host/self_test_hooks.h"

#include "maintenance/webrtc_guard.h"

namespace {

// Awaits the guard's check, so the hook's Task<> ends only when the check does.
QCoro::Task<> guardRunCheck(WebRtcGuard& guard, std::optional<QJsonObject> turn) {
    auto check = guard.runCheck(std::move(turn));
    co_await std::move(check);
}

// No failure means phones may connect; a failure becomes its describe() text.
QCoro::Task<std::optional<QString>> guardGate(WebRtcGuard& guard) {
    auto gate = guard.gate();
    const std::optional<SelfTestFailure> failure = co_await std::move(gate);
    if (!failure) co_return std::nullopt;
    co_return failure->describe();
}

} // namespace

// Each lambda holds a raw pointer, so the guard must outlive the hooks.
SelfTestHooks SelfTestHooks::of(WebRtcGuard& guard) {
    WebRtcGuard* g = &guard;
    SelfTestHooks hooks;
    hooks.setBaseUrl = [g](const QString& baseUrl) { g->baseUrl = baseUrl; };
    hooks.runCheck = [g](std::optional<QJsonObject> turn) { return guardRunCheck(*g, std::move(turn)); };
    hooks.gate = [g] { return guardGate(*g); };
    hooks.markPcStart = [g](const QString& clientId) { g->markPcStart(clientId); };
    hooks.clearPcMarker = [g] { g->clearPcMarker(); };
    return hooks;
}
