/*
 * Windows system control is done through command-line tools run by runTool: reg for the current
 * user's Run value and the Winlogon values, net session to test elevation, PowerShell for
 * automatic logon, and shutdown for power. WinTools builds each argument list. Every task awaits a
 * ToolRun and keeps a tool that could not start apart from one that exited with a nonzero code.
 */
#include "platform/system_control.h"
#include "platform/words.h"
#include "platform/platform.h"
#include "platform/win/win_tool_text.h"

#include <QDir>
#include <QFile>

namespace Platform {

namespace {
const QString kReg = QStringLiteral("reg");

QString native(const QString& path) { return QDir::toNativeSeparators(path); }
} // namespace

// ---------------------------------------------------------------------------------------
// Start at logon: the Run value CorvinaHost of the current user

QCoro::Task<SystemCheck> autoStartIsEnabled(QString exePath) {
    // Auto-start counts as enabled only when the query succeeds and its text output contains the
    // exe path with backslashes. This is a plain substring test.
    auto query = runTool(kReg, WinTools::runQueryArguments());
    const ToolRun run = co_await std::move(query);
    if (!run.ran()) co_return SystemCheck{false, run.startError};
    co_return SystemCheck{run.exitCode == 0 && run.outText().contains(native(exePath)), {}};
}

QCoro::Task<SystemChange> autoStartEnable(QString exePath) {
    auto add = runTool(kReg, WinTools::runAddArguments(native(exePath)));
    const ToolRun run = co_await std::move(add);
    if (!run.ran()) co_return SystemChange{false, {}, run.startError};
    // A failure to start goes into the third field. A nonzero exit puts the tool's error text into
    // the second.
    if (run.exitCode != 0) co_return SystemChange{false, run.errText(), {}};
    co_return SystemChange{true, {}, {}};
}

QCoro::Task<SystemChange> autoStartDisable() {
    auto remove = runTool(kReg, WinTools::runDeleteArguments());
    const ToolRun run = co_await std::move(remove);
    if (!run.ran()) co_return SystemChange{false, {}, run.startError};
    if (run.exitCode != 0) co_return SystemChange{false, run.errText(), {}};
    co_return SystemChange{true, {}, {}};
}

// ---------------------------------------------------------------------------------------
// Elevation and automatic logon

QCoro::Task<SystemCheck> isElevated() {
    // "net session" needs an administrator's rights.
    auto net = runTool(QStringLiteral("net"), WinTools::netSessionArguments());
    // Exit code 0 means elevated. A tool that cannot start counts as "not elevated", with the
    // start error attached.
    const ToolRun run = co_await std::move(net);
    if (!run.ran()) co_return SystemCheck{false, run.startError};
    co_return SystemCheck{run.exitCode == 0, {}};
}

QCoro::Task<SystemCheck> autoLoginIsEnabled() {
    // AutoAdminLogon must read as on before DefaultUserName is queried at all.
    auto logon = runTool(kReg, WinTools::winlogonQueryArguments(QStringLiteral("AutoAdminLogon")));
    const ToolRun on = co_await std::move(logon);
    if (!on.ran()) co_return SystemCheck{false, on.startError};
    if (on.exitCode != 0 || !WinTools::autoAdminLogonOn(on.outText())) co_return SystemCheck{false, {}};
    auto name = runTool(kReg, WinTools::winlogonQueryArguments(QStringLiteral("DefaultUserName")));
    const ToolRun user = co_await std::move(name);
    if (!user.ran()) co_return SystemCheck{false, user.startError};
    if (user.exitCode != 0) co_return SystemCheck{false, {}};
    // A substring test: output containing "DefaultUserName REG_SZ user1" matches USERNAME "user1".
    co_return SystemCheck{user.outText().contains(qEnvironmentVariable("USERNAME")), {}};
}

// Automatic logon is always offered on Windows.
QCoro::Task<std::optional<QString>> autoLoginUnavailable() { co_return std::nullopt; }

// Deleting the result file first means a leftover "ok" from an earlier run cannot be mistaken for
// success. With a password the enable script runs, without one the disable script runs. The script
// goes to PowerShell as an encoded command, elevated when asked.
QCoro::Task<SystemChange> autoLoginApply(std::optional<QString> password, QString resultFile, bool elevate) {
    const QString file = native(resultFile);
    QFile::remove(file);
    const QString step = password ? WinTools::enableScript(*password, file) : WinTools::disableScript(file);
    auto powershell = runTool(QStringLiteral("powershell.exe"), WinTools::powerShellArguments(WinTools::encodedCommand(step), elevate));
    const ToolRun run = co_await std::move(powershell);
    if (!run.ran()) co_return SystemChange{false, {}, run.startError};
    QString result;
    QFile f(file);
    // Success depends only on the file starting with "ok". The exit code matters only for the
    // failure text.
    if (f.open(QIODevice::ReadOnly)) result = QString::fromLatin1(f.readAll()).trimmed();
    if (result.startsWith(QLatin1String("ok"))) co_return SystemChange{true, {}, {}};
    // A refused elevation prompt leaves no result at all.
    co_return SystemChange{false, QStringLiteral("exit=%1 stderr=%2 %3").arg(run.exitCode).arg(run.errText(), result), {}};
}

// ---------------------------------------------------------------------------------------
// Power: "shutdown" keeps the delay itself

PowerPlan powerPlan(PowerAction action, int delaySeconds) {
    // Zero delay here, because shutdown waits the given seconds itself.
    return {0, {QStringLiteral("shutdown"), WinTools::shutdownArguments(action == PowerAction::reboot, delaySeconds)}};
}

// Unlike Linux, a pending shutdown can be cancelled with the tool's own cancel arguments.
std::optional<ToolCommand> powerCancelCommand() { return ToolCommand{QStringLiteral("shutdown"), WinTools::shutdownCancelArguments()}; }

const PlatformWords& words() { return windowsWords(); }

} // namespace Platform
