#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The texts of the upgrade scripts. Pure text, built on every system, so the tests check the
// bytes of each wherever they run.
namespace UpgradeScriptText {

// run_update.ps1: the byte-order mark, then 27 lines each ended by CR LF. The paths are native
// Windows paths; each stands in a single-quoted PowerShell string. The new version starts with
// `arguments` (the running program's).
QByteArray windowsPs1(const QString& programDir, const QString& updaterDir, const QStringList& arguments = {});
// run_update.vbs: two lines ended by CR LF, no byte-order mark; starts the .ps1 hidden, unwaited.
QByteArray windowsVbs(const QString& ps1Path);

// `text` as one single-quoted POSIX shell word: every ' written as '\''.
QString shellQuote(const QString& text);
// run_update.sh: waits up to 10 s for process `pid` to end (then kills it), copies the unpacked
// program under temporary names beside the program folder's files and renames them into place
// only once every copy succeeded, starts the new executable detached and removes the temporary
// files. A failed copy ends the script before anything is renamed or started. The new version
// starts with `arguments` (the running program's), each one shell word.
QByteArray posixScript(const QString& programDir, const QString& updaterDir, const QString& exeName, qint64 pid,
                       const QStringList& arguments = {});

} // namespace UpgradeScriptText
