/*
 * Windows answers for the profile folder, the settings base, the executable path, the machine id
 * and the host name, each taken from a win32api wrapper and converted from a wide string. It also
 * checks and loads the player DLLs that sit beside the executable, finds the desktop folder, and
 * asks for the heap to be compacted. Paths meant for joining with "/" are converted to forward
 * slashes.
 */
#include "platform/platform.h"
#include "platform/win/win32_api.h"

#include <QDir>

namespace Platform {

namespace {
QString fromW(const std::wstring& s) { return QString::fromStdWString(s); }
}

// desktopPath treats an empty result as "no profile".
QString profileDirOrEmpty() { return fromW(win32api::envVar(L"USERPROFILE")); }

// The fallback order is APPDATA, then HOME, then the temporary folder, so a settings base is found
// even when both variables are unset.
QString settingsBaseDir() {
    QString base = fromW(win32api::envVar(L"APPDATA"));
    if (base.isEmpty()) base = fromW(win32api::envVar(L"HOME"));
    if (base.isEmpty()) base = tempDir();
    return base;
}

// Forward slashes let callers append "/name" and use QFileInfo directly.
QString executablePath() { return QDir::fromNativeSeparators(fromW(win32api::selfExecutable())); }

std::optional<QString> machineGuid() {
    const auto guid = win32api::machineGuid();
    // When win32api gives no value, the machine id is reported as missing.
    if (!guid) return std::nullopt;
    return fromW(*guid);
}

QString hostName() { return fromW(win32api::computerName()); }

} // namespace Platform

#include <QFileInfo>

namespace Platform {
// Checks the plug-in first, then the mpv library. The first file that is missing or empty is
// reported together with the folder searched. When both are present, the name and folder are
// empty.
PlayerLibraryCheck checkPlayerLibrary() {
    const QString folder = QFileInfo(executablePath()).absolutePath();
    // The player plug-in first, then libmpv itself; each must exist and not be empty.
    for (const char* name : {"mirohost_player_plugin.dll", "libmpv-2.dll"}) {
        const QFileInfo f(folder + QLatin1Char('/') + QLatin1String(name));
        if (!f.exists() || f.size() == 0) return {false, QLatin1String(name), folder};
    }
    return {true, {}, {}};
}

std::optional<QString> initPlayerLibrary() {
    // The DLL path is converted back to backslashes for the Win32 loader.
    const QString dll = QDir::toNativeSeparators(QFileInfo(executablePath()).absolutePath() + QStringLiteral("/libmpv-2.dll"));
    const std::optional<std::wstring> error = win32api::initMpv(dll.toStdWString());
    if (error) return fromW(*error);
    return std::nullopt;
}

void* playerLibrarySymbol(const char* name) {
    // Computed once, on the first symbol lookup. Every later lookup reuses that path.
    static const std::wstring dll = QDir::toNativeSeparators(QFileInfo(executablePath()).absolutePath() + QStringLiteral("/libmpv-2.dll")).toStdWString();
    return win32api::mpvSymbol(dll, name);
}
} // namespace Platform

namespace Platform {
// Tries the profile's Desktop first, then the Desktop under the OneDrive folder for a redirected
// desktop. It returns an empty string when neither exists as a folder.
QString desktopPath() {
    const QString profile = profileDirOrEmpty();
    if (profile.isEmpty()) return {};
    const QString local = QDir::fromNativeSeparators(profile) + QStringLiteral("/Desktop");
    if (QFileInfo(local).isDir()) return local;
    const QString oneDrive = fromW(win32api::envVar(L"OneDrive"));
    if (!oneDrive.isEmpty()) {
        const QString synced = QDir::fromNativeSeparators(oneDrive) + QStringLiteral("/Desktop");
        if (QFileInfo(synced).isDir()) return synced;
    }
    return {};
}

void releaseFreeMemory() {
    win32api::compactHeap();
}
} // namespace Platform
