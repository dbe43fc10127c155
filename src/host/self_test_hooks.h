#pragma once

#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>

#include <QCoroTask>

class WebRtcGuard;

// The controller's link to the connection self-test guard, in one place: the guard's server
// base, the check after a registration, the gate before every peer connection and the
// marker around its creation. The program hands in the guard it built; tests put in their own.
struct SelfTestHooks {
    std::function<void(const QString& baseUrl)> setBaseUrl;
    std::function<QCoro::Task<>(std::optional<QJsonObject> turn)> runCheck;
    // None when phones may connect, else the failure's text.
    std::function<QCoro::Task<std::optional<QString>>()> gate;
    std::function<void(const QString& clientId)> markPcStart;
    std::function<void()> clearPcMarker;

    static SelfTestHooks of(WebRtcGuard& guard);
};
