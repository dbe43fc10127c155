#pragma once

#include "platform/tool_process.h"

#include <QString>
#include <QStringList>

#include <optional>

#include <QCoroTask>

// The system switches the host changes or asks about: start at logon, automatic logon,
// elevation, shutting down and restarting. Windows does it with its standard tools ("reg",
// "net", "powershell.exe", "shutdown"); Linux with an XDG autostart entry, the display
// manager's own autologin setting, root rights and systemd. Every operation is asynchronous,
// never throws and never blocks the event loop; what it logs is left to the caller.
namespace Platform {

// A question to the system: `error` is set when it could not be asked at all.
struct SystemCheck {
    bool yes = false;
    std::optional<QString> error;
};

// A change of the system: `refusal` tells why a tool or file refused it; `error` is set when
// the change could not even be attempted (a tool that would not start).
struct SystemChange {
    bool ok = false;
    QString refusal;
    std::optional<QString> error;
};

// ---- Start at logon (the Run value CorvinaHost; an XDG autostart entry) ----
// Whether the entry exists and starts `exePath` (this executable) and nothing else.
QCoro::Task<SystemCheck> autoStartIsEnabled(QString exePath);
QCoro::Task<SystemChange> autoStartEnable(QString exePath);
QCoro::Task<SystemChange> autoStartDisable();

// ---- Elevation (an administrator's rights; root) ----
QCoro::Task<SystemCheck> isElevated();

// ---- Automatic logon of the current user ----
QCoro::Task<SystemCheck> autoLoginIsEnabled();
// Why automatic logon cannot be switched on on this computer (in the words phones show), or none.
QCoro::Task<std::optional<QString>> autoLoginUnavailable();
// Switches automatic logon on (with the user's password) or off (no password). `elevate` goes
// through the system's elevation prompt (UAC; pkexec) and waits for it. `resultFile` is where
// the Windows step reports its outcome; Linux needs none.
QCoro::Task<SystemChange> autoLoginApply(std::optional<QString> password, QString resultFile, bool elevate);

// ---- Shutting down and restarting ----
enum class PowerAction { shutdown, reboot };
struct ToolCommand {
    QString program;
    QStringList arguments;
};
// How a shutdown or restart `delaySeconds` from now is carried out: the command, and how long
// the host itself waits before running it (0 where the command keeps the delay itself).
struct PowerPlan {
    qint64 hostWaitMs = 0;
    ToolCommand command;
};
PowerPlan powerPlan(PowerAction action, int delaySeconds);
// The command that calls off a pending shutdown; none where stopping the host's own wait is all
// there is to it.
std::optional<ToolCommand> powerCancelCommand();

} // namespace Platform
