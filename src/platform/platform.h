#pragma once

#include <QString>
#include <optional>

// Operating-system facts the rest of the program needs. Nothing outside src/platform
// asks which system it runs on.
namespace Platform {

// The user's profile folder: USERPROFILE on Windows, HOME elsewhere; "." when unset.
// Empty `orEmpty` variant for callers that must not fall back (the wall folder).
QString profileDir();
QString profileDirOrEmpty();

// The base under which the settings folder "mirohost" lives: APPDATA, then HOME on
// Windows; XDG_CONFIG_HOME, then HOME/.config elsewhere; the temporary folder last.
QString settingsBaseDir();

// The system's temporary folder.
QString tempDir();

// Full path of the running executable ("" when it cannot be told).
QString executablePath();

// The machine's own stable id as the system keeps it: the registry MachineGuid on
// Windows, /etc/machine-id on Linux. None when unavailable or empty.
std::optional<QString> machineGuid();

// The computer's host name.
QString hostName();

// Per-user start at logon. `error` receives the system's message on failure.
struct AutoStartResult {
    bool ok = false;
    QString error;
};
// Whether the auto-start entry exists and starts `exePath`.
AutoStartResult autoStartIsEnabled(const QString& exePath);
AutoStartResult autoStartEnable(const QString& exePath);
AutoStartResult autoStartDisable();

} // namespace Platform

namespace Platform {
// Whether the video player's libraries can be loaded: beside the executable on Windows,
// through the loader path elsewhere. On failure names the first missing file and where it
// was looked for.
struct PlayerLibraryCheck {
    bool ok = false;
    QString missingFile;
    QString folder;
};
PlayerLibraryCheck checkPlayerLibrary();
} // namespace Platform

namespace Platform {
// The user's desktop folder with "/" separators, or "" (no profile, no such folder, any error).
QString desktopPath();
} // namespace Platform
