#pragma once

#include <QString>
#include <QStringList>

// The XDG autostart entry that starts the host at logon, as text: what is written, and whether
// an entry found on disk starts this very executable. Pure text, tested as tables.
namespace DesktopEntry {

// `path` as one quoted argument of an Exec key, written as it stands in the file: in double
// quotes with " ` $ \ escaped for the Exec quoting, then every backslash doubled for the
// file's string escaping (so a literal backslash is written as four).
QString execArgument(const QString& path);

// The whole entry for `exePath`.
QString autostartEntry(const QString& exePath);

// The fields of an Exec value as read back from the file (string escapes and quoting undone).
QStringList execFields(const QString& rawValue);

// Whether the entry starts `exePath`: a [Desktop Entry] group that is neither hidden nor
// switched off (X-GNOME-Autostart-enabled=false) and whose Exec program is exactly `exePath`.
bool startsExecutable(const QString& entryText, const QString& exePath);

} // namespace DesktopEntry
