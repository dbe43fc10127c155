#pragma once

#include <QString>
#include <functional>

#include <QCoroTask>

// The one rule every coroutine in this code base follows: never co_await a temporary
// expression. g++ 12 destroys temporaries that live inside a co_await expression twice
// (lambdas with captures, QtConcurrent::run(...), QJsonObject or QJsonArray literals), so
// every awaited task is a named local first:
//     auto task = area.load();
//     co_await std::move(task);
// Likewise `co_return member;` moves from the member: return a copy.

// Runs a coroutine without waiting for it ("started and not awaited"). Anything it throws
// is caught and handed to `onError`, so a failing background step never ends the program.
void detach(QCoro::Task<> task, std::function<void(const QString&)> onError = {});
