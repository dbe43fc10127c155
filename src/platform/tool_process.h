#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include <QCoroTask>

namespace Platform {

// One run of a system tool as a child process, its output collected.
struct ToolRun {
    // Set when the tool could not be started at all (not found, not executable).
    std::optional<QString> startError;
    // The tool's exit code; -1 when it did not end normally (killed, crashed) or never ran.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;

    bool ran() const { return !startError.has_value(); }
    // The error output as text, trimmed.
    QString errText() const;
    QString outText() const;
};

// Starts `program` (found on PATH unless it is a path) with `arguments`, writes `input` to its
// standard input and closes it, and completes when the tool has ended. `onStarted` runs once
// the tool is running, before it has ended. Never blocks the event loop and never throws.
// On Windows the command line is built by WinTools::commandLine, so what runs is exactly what
// the text tests check.
QCoro::Task<ToolRun> runTool(QString program, QStringList arguments, QByteArray input = {},
                             std::function<void()> onStarted = {});

} // namespace Platform
