/*
 * Builds the bytes of the upgrade scripts as text only, without touching files or processes.
 * windowsPs1 and windowsVbs make the Windows pair: values are quoted with
 * WinTools::powerShellLiteral and lines are ended through crlfLines. posixScript makes the shell
 * script, quoting each value with shellQuote. Callers write these bytes out and run them, so any
 * change here alters both what runs and what the byte-for-byte tests expect.
 */
#include "platform/upgrade_script_text.h"

#include "platform/win/win_tool_text.h"

#include <QStringList>

namespace UpgradeScriptText {

namespace {
// Every line, the last one included, ends in CR LF: {"a","b"} gives "a\r\nb\r\n".
QByteArray crlfLines(const QStringList& lines) {
    QByteArray out;
    for (const QString& line : lines) out += line.toUtf8() + "\r\n";
    return out;
}
} // namespace

QByteArray windowsPs1(const QString& programDir, const QString& updaterDir, const QStringList& arguments) {
    QStringList literals;
    // Start-Process joins the list with spaces: an argument with a space keeps its double quotes.
    for (const QString& a : arguments)
        literals << WinTools::powerShellLiteral(a.contains(QLatin1Char(' ')) ? QLatin1Char('"') + a + QLatin1Char('"') : a);
    // Example: {"--hidden", "C:\A B"} gives " -ArgumentList @('--hidden','"C:\A B"')". An empty
    // list leaves this part out entirely, so the new version starts with no arguments.
    const QString argumentList = literals.isEmpty() ? QString() : QStringLiteral(" -ArgumentList @(") + literals.join(QLatin1Char(',')) + QLatin1Char(')');
    // Exactly 27 lines, as the header states, so adding or dropping one breaks that count. The
    // script looks for the mirohost process by name up to ten times, a second apart, then forces
    // it to end. A robocopy exit code of 8 or more ends the script with 1 before anything is
    // started or removed.
    const QStringList lines = {
        QStringLiteral("# ===== Corvina静默升级 ====="),
        QStringLiteral("$ErrorActionPreference = \"SilentlyContinue\""),
        QStringLiteral("$appDir = ") + WinTools::powerShellLiteral(programDir),
        QStringLiteral("$newDir = ") + WinTools::powerShellLiteral(updaterDir + QStringLiteral("\\new")),
        QStringLiteral("$zipFile = ") + WinTools::powerShellLiteral(updaterDir + QStringLiteral("\\mirohost.zip")),
        QStringLiteral("# 等待旧进程完全退出（解除 exe 文件锁），最长 10 秒"),
        QStringLiteral("$n = 0"),
        QStringLiteral("while ($true) {"),
        QStringLiteral("  if (-not (Get-Process -Name mirohost -ErrorAction SilentlyContinue)) { break }"),
        QStringLiteral("  $n++"),
        QStringLiteral("  if ($n -ge 10) {"),
        QStringLiteral("    Stop-Process -Name mirohost -Force -ErrorAction SilentlyContinue"),
        QStringLiteral("    Start-Sleep -Seconds 1"),
        QStringLiteral("    break"),
        QStringLiteral("  }"),
        QStringLiteral("  Start-Sleep -Seconds 1"),
        QStringLiteral("}"),
        QStringLiteral("# 覆盖程序目录（robocopy 退出码 0-7 均为成功，8+ 为失败）"),
        QStringLiteral("robocopy \"$newDir\" \"$appDir\" /e /is /it /r:3 /w:1 | Out-Null"),
        QStringLiteral("if ($LASTEXITCODE -ge 8) { exit 1 }"),
        QStringLiteral("# 启动新版本"),
        QStringLiteral("Start-Process -FilePath \"$appDir\\mirohost.exe\"") + argumentList,
        QStringLiteral("# 清理临时文件"),
        QStringLiteral("Remove-Item -Recurse -Force \"$newDir\" -ErrorAction SilentlyContinue"),
        QStringLiteral("Remove-Item -Force \"$zipFile\" -ErrorAction SilentlyContinue"),
        QStringLiteral("Remove-Item -Force \"$PSScriptRoot\\run_update.vbs\" -ErrorAction SilentlyContinue"),
        QStringLiteral("Remove-Item -Force $PSCommandPath -ErrorAction SilentlyContinue"),
    };
    // The byte-order mark precedes only the first line, never the others.
    return QByteArray("\xEF\xBB\xBF") + crlfLines(lines);
}

// Chr(34) puts double quotes around the path, so a folder with spaces stays one argument. The 0
// hides the window, and False makes Run return without waiting for PowerShell.
QByteArray windowsVbs(const QString& ps1Path) {
    return crlfLines({
        QStringLiteral("Set sh = CreateObject(\"WScript.Shell\")"),
        QStringLiteral("sh.Run \"powershell.exe -NoProfile -ExecutionPolicy Bypass -WindowStyle Hidden -File \" & Chr(34) & \"") +
            ps1Path + QStringLiteral("\" & Chr(34), 0, False"),
    });
}

// Inside single quotes the shell takes every character literally, but a ' cannot appear there. So
// each ' closes the word, adds \' and reopens it: it's becomes 'it'\''s', and an empty text
// becomes ''.
QString shellQuote(const QString& text) {
    QString out = QStringLiteral("'");
    for (const QChar c : text) {
        if (c == QLatin1Char('\'')) out += QStringLiteral("'\\''");
        else out += c;
    }
    return out + QLatin1Char('\'');
}

QByteArray posixScript(const QString& programDir, const QString& updaterDir, const QString& exeName, qint64 pid,
                       const QStringList& arguments) {
    QStringList words;
    for (const QString& a : arguments) words << shellQuote(a);
    // The first arg fills %1 to %5 in one pass; then %6 takes the pid and %7 the quoted arguments.
    // "set -- %7" makes those words the script's positional parameters, so "$@" later hands them
    // to the new version word for word, and no arguments clears them.
    const QString head = QStringLiteral(
                             "#!/bin/sh\n"
                             "# Corvina silent upgrade: replaces the program once the old process has ended.\n"
                             "app_dir=%1\n"
                             "new_dir=%2\n"
                             "zip_file=%3\n"
                             "script=%4\n"
                             "exe=%5\n"
                             "pid=%6\n"
                             "# The arguments the program ran with, for the new version.\n"
                             "set -- %7\n")
                             .arg(shellQuote(programDir), shellQuote(updaterDir + QStringLiteral("/new")),
                                  shellQuote(updaterDir + QStringLiteral("/mirohost.zip")),
                                  shellQuote(updaterDir + QStringLiteral("/run_update.sh")), shellQuote(exeName))
                             .arg(pid)
                             .arg(words.join(QLatin1Char(' ')));
    // The stage folder lies inside the program folder, so every mv is a rename within one file
    // system. alive takes the state letter after the last ") " of /proc/pid/stat, so a command
    // name with spaces does not shift it. A missing file, Z or X counts as ended.
    const char* const body = R"SH(stage="$app_dir/.mirohost-upgrade"
# A process that has ended but was not yet reaped by its parent counts as gone.
alive() {
  s=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null) || return 1
  case "$s" in Z*|X*|'') return 1 ;; esac
  return 0
}
# Wait up to 10 seconds for the old process, then end it.
n=0
while alive; do
  n=$((n + 1))
  if [ "$n" -ge 10 ]; then
    kill -9 "$pid" 2>/dev/null
    sleep 1
    break
  fi
  sleep 1
done
# Copy beside the program first: a failed copy leaves the old program as it was, and nothing starts.
rm -rf "$stage"
if ! cp -R -p "$new_dir/." "$stage"; then
  rm -rf "$stage"
  exit 1
fi
# Then rename every file into place (a rename replaces a file atomically, even a busy executable).
if ! (cd "$stage" && find . ! -type d -exec sh -c 'd=$1; shift; for f; do mkdir -p "$d/${f%/*}" && mv -f "$f" "$d/$f" || exit 1; done' sh "$app_dir" {} +); then
  rm -rf "$stage"
  exit 1
fi
rm -rf "$stage"
# Start the new version in a session of its own.
cd "$app_dir" || exit 1
if command -v setsid >/dev/null 2>&1; then
  setsid "$app_dir/$exe" "$@" </dev/null >/dev/null 2>&1 &
else
  "$app_dir/$exe" "$@" </dev/null >/dev/null 2>&1 &
fi
# Remove the temporary files; the empty updater folder stays.
rm -rf "$new_dir"
rm -f "$zip_file" "$script"
exit 0
)SH";
    return head.toUtf8() + QByteArray(body);
}

} // namespace UpgradeScriptText
