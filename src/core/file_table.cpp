/*
 * Central table of file and folder paths: settings files under the platform settings base's
 * "mirohost" folder, data files and the log under the profile's Documents/mirohost_logs, wall and
 * thumbnail data in other Documents folders, and temporary files under the platform temp folder.
 * Every path is built by string concatenation with '/', and nothing is created or checked on disk.
 * The wall and thumbnail paths are "" when the profile folder is unknown, so callers must test for
 * it.
 */
#include "core/file_table.h"

#include "platform/platform.h"

namespace FileTable {

namespace {
// Always joins with '/', whatever the platform: join("C:/x", "a") gives "C:/x/a".
QString join(const QString& dir, const char* name) { return dir + QLatin1Char('/') + QLatin1String(name); }
QString documents(const QString& profile, const char* folder) {
    return profile + QStringLiteral("/Documents/") + QLatin1String(folder);
}
} // namespace

QString settingsDir() { return join(Platform::settingsBaseDir(), "mirohost"); }
QString hostTokenFile() { return join(settingsDir(), "host_token"); }
QString deviceNameFile() { return join(settingsDir(), "device_name"); }
QString closeActionFile() { return join(settingsDir(), "close_action"); }
QString machineIdFile() { return join(settingsDir(), "machine_id"); }
QString settingsIniFile() { return join(settingsDir(), "settings.ini"); }
QString autoConnectFile() { return join(settingsDir(), "auto_connect"); }

QString logDir() { return documents(Platform::profileDir(), "mirohost_logs"); }
QString logFile() { return join(logDir(), "app.log"); }
// The same name AppLog rotates an oversized log to: app.log becomes app.log.1.
QString rotatedLogFile() { return logFile() + QStringLiteral(".1"); }
QString usersFile() { return join(logDir(), "users.json"); }
QString adminFile() { return join(logDir(), "admin.json"); }
QString actCodesFile() { return join(logDir(), "act-codes.json"); }
QString removedDevicesFile() { return join(logDir(), "removed-devices.json"); }
QString sharesFile() { return join(logDir(), "shares.json"); }
QString transfersFile() { return join(logDir(), "transfers.json"); }
QString transfersBackupFile() { return transfersFile() + QStringLiteral(".bak"); }
QString selftestTurnFile() { return join(logDir(), "selftest_turn.json"); }
QString peerCreateMarkerFile() { return join(logDir(), "pc_create.pending"); }

QString wallDir() {
    const QString profile = Platform::profileDirOrEmpty();
    // An unknown profile yields "", never a relative "/Documents/..." path.
    return profile.isEmpty() ? QString() : documents(profile, "mirohost_wall");
}
namespace {
QString inWall(const char* name) {
    const QString dir = wallDir();
    // Passes the empty result on, so a missing profile never turns "posters" into a path.
    return dir.isEmpty() ? QString() : join(dir, name);
}
} // namespace
QString wallConfigFile() { return inWall("wall_config.json"); }
QString wallCacheFile() { return inWall("wall_cache.json"); }
QString postersDir() { return inWall("posters"); }
QString backupConfigFile() { return inWall("backup_config.json"); }

QString thumbsDir() {
    const QString profile = Platform::profileDirOrEmpty();
    return profile.isEmpty() ? QString() : documents(profile, "mirohost_thumbs");
}

// "/d/movie.mkv" gives "/d/movie.mkv.p2p.part", next to the target.
QString partialUploadFile(const QString& targetPath) { return targetPath + QStringLiteral(".p2p.part"); }

QString updaterTempDir() { return join(Platform::tempDir(), "p2p_updater"); }
QString autoLoginResultFile(qint64 processId) {
    // The process id makes each process's file distinct: id 1234 gives
    // "<temp>/p2p_autologin_1234.out".
    return Platform::tempDir() + QStringLiteral("/p2p_autologin_%1.out").arg(processId);
}

QStringList identityFilesForReset() {
    // The five identity files in the log folder; the files in the settings folder, such as
    // host_token, are not in the list.
    return {adminFile(), usersFile(), sharesFile(), actCodesFile(), removedDevicesFile()};
}

} // namespace FileTable
