#include "host/self_test_hooks.h"

#include "maintenance/webrtc_guard.h"

namespace {

QCoro::Task<> guardRunCheck(std::optional<QJsonObject> turn) {
    auto check = WebRtcGuard::instance().runCheck(std::move(turn));
    co_await std::move(check);
}

QCoro::Task<std::optional<QString>> guardGate() {
    auto gate = WebRtcGuard::instance().gate();
    const std::optional<SelfTestFailure> failure = co_await std::move(gate);
    if (!failure) co_return std::nullopt;
    co_return failure->describe();
}

} // namespace

SelfTestHooks SelfTestHooks::webRtcGuard() {
    SelfTestHooks hooks;
    hooks.setBaseUrl = [](const QString& baseUrl) { WebRtcGuard::instance().baseUrl = baseUrl; };
    hooks.runCheck = [](std::optional<QJsonObject> turn) { return guardRunCheck(std::move(turn)); };
    hooks.gate = [] { return guardGate(); };
    hooks.markPcStart = [](const QString& clientId) { WebRtcGuard::instance().markPcStart(clientId); };
    hooks.clearPcMarker = [] { WebRtcGuard::instance().clearPcMarker(); };
    return hooks;
}
