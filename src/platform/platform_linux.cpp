#include "platform/platform.h"
#include "platform/linux/linux_api.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace Platform {

namespace {
QString env(const char* name) { return qEnvironmentVariable(name); }
} // namespace

QString profileDirOrEmpty() { return env("HOME"); }

QString settingsBaseDir() {
    const QString xdg = env("XDG_CONFIG_HOME");
    if (!xdg.isEmpty()) return xdg;
    const QString home = env("HOME");
    if (!home.isEmpty()) return home + QStringLiteral("/.config");
    return tempDir();
}

QString executablePath() {
    const QString p = QString::fromStdString(linuxapi::selfExecutable());
    if (!p.isEmpty()) return p;
    return QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
}

std::optional<QString> machineGuid() {
    const auto id = linuxapi::readMachineId();
    if (!id) return std::nullopt;
    return QString::fromStdString(*id);
}

QString hostName() { return QString::fromStdString(linuxapi::hostName()); }

} // namespace Platform

namespace Platform {
namespace {
// The Debian packages' sonames, newest first.
const std::vector<std::string> kMpvLibraries = {"libmpv.so.2", "libmpv.so.1"};
} // namespace

PlayerLibraryCheck checkPlayerLibrary() {
    // The player is libmpv from the system; loading it proves it is present and intact.
    const linuxapi::MpvProbe probe = linuxapi::probeMpv(kMpvLibraries, false);
    if (probe.loaded.empty()) return {false, QString::fromStdString(kMpvLibraries.front()), QStringLiteral("loader path")};
    return {true, {}, {}};
}

std::optional<QString> initPlayerLibrary() {
    const linuxapi::MpvProbe probe = linuxapi::probeMpv(kMpvLibraries, true);
    if (probe.error) return QString::fromStdString(*probe.error);
    return std::nullopt;
}

void* playerLibrarySymbol(const char* name) { return linuxapi::mpvSymbol(kMpvLibraries, name); }
} // namespace Platform

namespace Platform {
QString desktopPath() {
    const QString home = profileDirOrEmpty();
    if (home.isEmpty()) return {};
    if (QFileInfo(home + QStringLiteral("/Desktop")).isDir()) return home + QStringLiteral("/Desktop");
    // A localised desktop folder is named in the XDG user-dirs file.
    QFile dirs(settingsBaseDir() + QStringLiteral("/user-dirs.dirs"));
    if (dirs.open(QIODevice::ReadOnly)) {
        for (const QByteArray& raw : dirs.readAll().split('\n')) {
            const QString line = QString::fromUtf8(raw).trimmed();
            if (!line.startsWith(QLatin1String("XDG_DESKTOP_DIR="))) continue;
            QString value = line.mid(16).trimmed();
            if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"'))) value = value.mid(1, value.size() - 2);
            value.replace(QStringLiteral("$HOME"), home);
            if (!value.isEmpty() && QFileInfo(value).isDir()) return value;
        }
    }
    return {};
}

void releaseFreeMemory() {
#if defined(__GLIBC__)
    // glibc keeps freed memory in its arenas for reuse; without this a host that once served
    // many phones would keep that peak as long as it runs.
    malloc_trim(0);
#endif
}
} // namespace Platform
