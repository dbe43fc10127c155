#pragma once

#include <QString>

#include <optional>

#include <QCoroTask>

// Automatic logon of the current user after a restart, and whether the host runs with an
// administrator's rights. Every question asks the system again; nothing is kept. The password
// given to `enable` is handed to the system's own secret store (Windows) or not needed at all
// (the Linux display managers); it is never logged and never written to a file. All operations
// are asynchronous and never throw: failures give false.
namespace AutoLoginService {
QCoro::Task<bool> isElevated();
QCoro::Task<bool> isEnabled();
// Without an administrator's rights the change goes through the system's elevation prompt.
QCoro::Task<bool> enable(QString password);
QCoro::Task<bool> disable();
// Why automatic logon cannot be switched on on this computer (in the words phones show), or none.
QCoro::Task<std::optional<QString>> unavailable();
// Where the elevated step reports its outcome.
QString _resultFile();
} // namespace AutoLoginService
