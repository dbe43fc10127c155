#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// What the host hands to the standard Windows tools ("shutdown", "reg", "net",
// "powershell.exe"): their arguments, the PowerShell steps of automatic logon and their
// encodings, and the quoting of a Windows command line. Pure text, built on every system, so
// it is checked by the tests wherever they run.
namespace WinTools {

inline constexpr const char* kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kRunValue = "CorvinaHost";
inline constexpr const char* kWinlogonKey = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
// The LSA private data Windows reads the automatic-logon password from.
inline constexpr const char* kLsaSecretName = "DefaultPassword";

// ---- reg ----
QStringList runQueryArguments();
// The value is the executable's full (native) path in double quotes.
QStringList runAddArguments(const QString& nativeExePath);
QStringList runDeleteArguments();
QStringList winlogonQueryArguments(const QString& valueName);
// Whether "reg query … /v AutoAdminLogon" printed the value as "1": some line names
// AutoAdminLogon and, trailing white space removed, ends with "1".
bool autoAdminLogonOn(const QString& regOutput);

// ---- net ----
QStringList netSessionArguments();

// ---- shutdown ----
// "/s" (shut down) or "/r" (restart), then "/t" and the delay, which Windows waits itself.
QStringList shutdownArguments(bool reboot, int delaySeconds);
QStringList shutdownCancelArguments();

// ---- PowerShell ----
// `text` as a single-quoted PowerShell string: every quote PowerShell reads as a single quote
// (' and the typographic ‘ ’ ‚ ‛) doubled.
QString powerShellLiteral(const QString& text);
// The steps that switch automatic logon on or off for the user running them; each stops at its
// first error and writes one ASCII line to `resultFile`: "ok", or "error: " and the message.
// The password enters the step as the Base64 of its UTF-8 bytes and is stored only as the LSA
// private data.
QString enableScript(const QString& password, const QString& resultFile);
QString disableScript(const QString& resultFile);
// The step's text as UTF-16LE (each code unit low byte first), then Base64: what
// -EncodedCommand takes.
QByteArray encodedCommand(const QString& script);
// powershell.exe's arguments for an encoded step; `elevate` runs it through the elevation
// prompt (Start-Process -Verb RunAs) and waits for it.
QStringList powerShellArguments(const QByteArray& encoded, bool elevate);

// ---- Command lines ----
// One argument as the Microsoft C runtime (and CommandLineToArgvW) reads it back: unchanged
// unless it is empty or holds a blank, tab or double quote; otherwise in double quotes, with
// every quote escaped by a backslash and the backslashes before a quote (or the closing
// quote) doubled.
QString quoteArgument(const QString& argument);
// The arguments, each quoted as above, joined by single blanks.
QString commandLine(const QStringList& arguments);

} // namespace WinTools
