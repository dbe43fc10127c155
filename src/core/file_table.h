#pragma once

#include <QString>
#include <QStringList>

// Every file and folder the program keeps, in one place: owners ask here for their path,
// so no path is spelled twice. Paths are computed from the environment on each call,
// which lets tests point HOME (or USERPROFILE/APPDATA) at a temporary folder.
namespace FileTable {

// Settings folder: "{settings base}/mirohost".
QString settingsDir();
QString hostTokenFile();
QString deviceNameFile();
QString closeActionFile();
QString machineIdFile();
QString settingsIniFile();
// Present (holding "1") while the host should connect by itself when it starts: written when a
// registration succeeds, removed when the user takes the host offline.
QString autoConnectFile();

// Log folder: "{profile}/Documents/mirohost_logs".
QString logDir();
QString logFile();
QString rotatedLogFile();
QString usersFile();
QString adminFile();
QString actCodesFile();
QString removedDevicesFile();
QString sharesFile();
QString transfersFile();
QString transfersBackupFile();
QString selftestTurnFile();
QString peerCreateMarkerFile();

// Wall folder: "{profile}/Documents/mirohost_wall"; "" when the profile variable is unset.
QString wallDir();
QString wallConfigFile();
QString wallCacheFile();
QString postersDir();
QString backupConfigFile();

// Thumbnail cache folder: "{profile}/Documents/mirohost_thumbs"; "" when the profile variable is unset.
QString thumbsDir();

// The partial file kept beside an upload's target for resuming.
QString partialUploadFile(const QString& targetPath);

// Temporary places.
QString updaterTempDir();
QString autoLoginResultFile(qint64 processId);

// What a server-ordered reset deletes; everything else survives it.
QStringList identityFilesForReset();

} // namespace FileTable
