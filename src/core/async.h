#pragma once

#include <QString>
#include <functional>

#include <QCoroTask>

// Runs a coroutine without waiting for it ("started and not awaited"). Anything it throws
// is caught and handed to `onError`, so a failing background step never ends the program.
void detach(QCoro::Task<> task, std::function<void(const QString&)> onError = {});
