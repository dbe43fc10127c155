#pragma once

// Helpers shared by the self-test guard's tests.

#include "core/app_log.h"
#include "core/file_table.h"
#include "maintenance/webrtc_guard.h"
#include "support/dev_server.h"
#include "support/test_env.h"

#include <QJsonArray>

#include <memory>
#include <ostream>
#include <optional>

using Outcome = std::optional<SelfTestFailure>;
// The outcome of a passed run, as awaitOutcome returns it.
inline const std::optional<Outcome> kPassed{Outcome()};

// Readable failures in test messages.
inline void PrintTo(const SelfTestFailure& f, std::ostream* os) {
    *os << selfTestFailureKindName(f.kind).toStdString() << " code=" << f.exitCodeHex().toStdString()
        << " phase=" << f.phase.toStdString() << " detail=" << f.detail.value_or("<none>").toStdString();
}

// A self-test outcome awaited on the event loop; none when it did not come within `timeoutMs`.
inline std::optional<Outcome> awaitOutcome(QCoro::Task<Outcome> task, int timeoutMs) {
    auto result = std::make_shared<std::optional<Outcome>>();
    auto collect = [](QCoro::Task<Outcome> t, std::shared_ptr<std::optional<Outcome>> out) -> QCoro::Task<> {
        *out = co_await std::move(t);
    };
    runTask(collect(std::move(task), result), timeoutMs);
    return *result;
}

// The logs the development service server received, oldest first.
inline QJsonArray uploadedLogs(DevServer& server) { return server.state().value("logs").toArray(); }

// Waits until the server holds `count` logs; returns the last one (or an empty object).
inline QJsonObject waitForUpload(DevServer& server, qsizetype count, int timeoutMs = 10000) {
    QJsonArray logs;
    spinUntil([&] {
        logs = uploadedLogs(server);
        return logs.size() >= count;
    }, timeoutMs);
    return logs.size() >= count ? logs.at(count - 1).toObject() : QJsonObject();
}

// Sends this process's log into the temporary profile, where the child also writes.
inline void logIntoTempHome() {
    AppLog::instance().init(FileTable::logDir());
    AppLog::instance().flushBlocking(5000);
}
