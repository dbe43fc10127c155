#pragma once

#include <QCoroTask>

// The per-user entry that starts the host at logon. All operations are asynchronous and
// never throw; the system work runs off the event loop.
namespace AutoStartService {
QCoro::Task<bool> isEnabled();
QCoro::Task<bool> enable();
QCoro::Task<bool> disable();
// At every normal start: logs the state and switches a missing entry back on.
QCoro::Task<> ensureAutoStart();
} // namespace AutoStartService
