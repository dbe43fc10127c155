#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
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

// Start at logon, automatic logon, elevation and power: platform/system_control.h.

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
// Loads the player library found by checkPlayerLibrary, creates and initialises one player
// and disposes of it again. The failure's text, or none when the player works.
std::optional<QString> initPlayerLibrary();
// A function of the player library by its exported name, the library loaded on first use from
// where checkPlayerLibrary looks and kept loaded; none when the library or the name is missing.
void* playerLibrarySymbol(const char* name);
} // namespace Platform

namespace Platform {
// The user's desktop folder with "/" separators, or "" (no profile, no such folder, any error).
QString desktopPath();

// Hands the memory the allocator keeps after a burst of work back to the system. Safe on any
// thread; takes a few milliseconds.
void releaseFreeMemory();
} // namespace Platform

#include <QList>
#include <QPair>
#include <QStringList>
#include <vector>

namespace Platform {
// File-system facts of the browsing and backup areas.

// Whether paths name drives by letter ("C:\") rather than hanging below one root ("/").
bool usesDriveLetters();

// The roots a phone can browse, in a stable order: on Windows the drive roots A: to Z: that
// exist (letter and colon); on Linux "/" and then the mount points of real disks.
QStringList driveRoots();

// The volume label of a drive root ("C:\" on Windows, a mount point on Linux); "" when it
// has none or on any failure.
QString volumeLabel(const QString& root);

// The user's known folders as the system names them, keyed "desktop", "documents",
// "downloads", "pictures", "videos", "music" in that order; only those the system resolves
// (Windows: SHGetKnownFolderPath; Linux: the XDG user-dirs file). Paths are native.
QList<QPair<QString, QString>> knownFolders();

// The default photo-backup folder: "相册" beside the executable; on Linux that only when it
// is writable there, else the user's pictures folder.
QString defaultBackupDir();

// One child of a folder, links followed (a link shows as what it points to).
struct DirChild {
    QString name;
    bool isDir = false;
    qint64 size = 0;      // files only
    bool isLink = false;  // reached through a symbolic link (or junction)
};
struct DirListing {
    std::optional<QString> error;  // the folder could not be read as a whole
    std::vector<DirChild> children;
};
// The direct children of `dir` that are folders or regular files; children that cannot be
// measured (broken links) are left out. With `dirsOnly` files are not even measured.
// Safe to call from any thread.
DirListing listDirectory(const QString& dir, bool dirsOnly);
} // namespace Platform

namespace Platform {
// One folder as the video wall's scan sees it. `children` keeps the system's listing order
// and holds the subfolders and the regular files whose name `wantFile` accepts (links
// followed both times; files measured, other children left out, so a folder full of other
// files costs no more than its listing). `identity` names the folder's real location
// (device and index), the same for every path that leads to it, "" when unknown: a walk
// tells by it that a link brought it somewhere it has already been. `error` says why the
// folder could not be read (the children read before a failure stay). Any thread.
struct ScanChild {
    QString name;
    bool isDir = false;
    qint64 size = 0;     // files only
    qint64 mtimeMs = 0;  // files only; ms since the epoch
};
struct ScanFolder {
    std::optional<QString> error;
    QByteArray identity;
    std::vector<ScanChild> children;
};
ScanFolder scanFolder(const QString& dir, const std::function<bool(const QString& name)>& wantFile);
// The separator a scan puts between a folder and a child's name.
QChar scanSeparator();
} // namespace Platform

#include <QObject>

namespace Platform {
// The system asks the program to end (Linux: SIGTERM, SIGINT, SIGHUP, as at logout or from a
// service manager): `handler` runs on the thread of `context`, so the program can end the way
// it ends from its own window, saving what is pending, instead of dying half-way through a
// write. Windows asks through the window system, which Qt already turns into events.
void onTerminationRequest(QObject* context, std::function<void()> handler);
// A child process that must not outlive its parent (the connection self-test): it ends when
// the parent does, however the parent ended. No effect where the system offers no such link.
void endWithParent();
} // namespace Platform
