#pragma once

#include <QFlags>

// What a change touched, so each view redraws only for what it shows. Changes are gathered and
// announced once per turn of the event loop. The connection self-test is not among them: its
// state is the guard's, and its banner follows the guard.
enum class HostChange : unsigned {
    state = 1U << 0,      // online/offline, pairing code, failure text, maintenance, connection type
    users = 1U << 1,      // devices, who is online, the administrator and its pending request
    shares = 1U << 2,
    codes = 1U << 3,      // activation, boot and transfer codes
    transfers = 1U << 4,  // the transfer history: records added, removed, moving on or ending
    wall = 1U << 5,
    files = 1U << 6,      // the PC's own folder panel, the visible scope and the backup settings
    all = (1U << 7) - 1,
};
Q_DECLARE_FLAGS(HostChanges, HostChange)
Q_DECLARE_OPERATORS_FOR_FLAGS(HostChanges)
