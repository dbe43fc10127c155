#pragma once

#include <QString>

// Hands a folder or a web address to the desktop: the file manager (explorer.exe on Windows)
// or the default browser. False when the desktop refused or nothing could be started.
namespace DesktopOpen {
bool openFolder(const QString& nativePath);
bool openUrl(const QString& url);
} // namespace DesktopOpen
