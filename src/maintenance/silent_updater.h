#pragma once

#include "core/task_scope.h"
#include "maintenance/update_check.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include <QCoroTask>

class Clock;

// The silent upgrade: download the package into the updater folder, verify its MD5 (fetching
// a fresh one when it does not match), unpack it, write the system's replacement script and
// start it. The caller then ends the process; the script does the rest.

enum class UpdatePhase { downloading, verifying, extracting, launching };

// A phase, its progress (0 … 1, none when unknown) and the line shown under the bar.
using UpdatePhaseCallback = std::function<void(UpdatePhase phase, std::optional<double> fraction, const QString& text)>;
using UpdateRefetch = std::function<QCoro::Task<std::optional<UpdateInfo>>()>;

// Downloads `baseUrl` + `url` into `file` (created or truncated), block by block: the body is
// never held in memory as a whole, and the disk is written on a worker. `onProgress` gets the
// bytes received so far and the announced length (−1 when none). 10 s to reach the server,
// 600 s for the whole download. The error's text, or none.
struct DownloadLimits {
    qint64 connectMs = 10'000;
    qint64 totalMs = 600'000;
};
QCoro::Task<std::optional<QString>> downloadUpgradeZip(QString baseUrl, QString url, QString file, Clock& clock,
                                                       std::function<void(qint64 received, qint64 total)> onProgress,
                                                       DownloadLimits limits = {});

// The MD5 of a file's bytes in lower-case hex, or none when it cannot be read. Blocking: worker.
std::optional<QString> md5OfFile(const QString& path);

// An entry name (with "\" already turned into "/") that could write outside the folder it is
// unpacked into: an absolute path ("/…", "C:…"), or one that climbs with "..".
bool isSuspiciousEntryName(const QString& name);

// Unpacks every file entry of the ZIP at `zipPath` under `destDir`, entry by entry and block by
// block. Entries with a suspicious name are skipped and logged. Unix permission bits stored in
// the archive are kept. Blocking: worker. The error's text, or none.
std::optional<QString> unpackUpgradeZip(const QString& zipPath, const QString& destDir);

// When `exeName` is not directly in `dir` but `dir` holds exactly one folder that holds it, the
// files below that folder are copied up into `dir`, and the folder's name is returned.
// Blocking: worker.
std::optional<QString> liftOuterFolder(const QString& dir, const QString& exeName);

struct SilentUpgradeSetup {
    QString baseUrl;
    Clock* clock = nullptr;
    // The owner's scope: when it ends, the pause between download attempts ends the upgrade.
    TaskScope* scope = nullptr;
    QString updaterDir;  // FileTable::updaterTempDir() in the program
    QString programDir;  // the running executable's folder
    QString exeName;     // its file name
    qint64 processId = 0;
    QStringList arguments;  // the running program's, without the program itself
    qint64 retryWaitMs = 5'000;
    DownloadLimits limits;
    // Whether the program may replace itself where it is installed (skipped by tests).
    bool checkInstallation = true;
    // Starts the replacement script; Platform::startDetachedProgram unless set (tests).
    std::function<std::optional<QString>(const QString& program, const QStringList& arguments)> start;

    // The program's own: the running executable, the updater folder, the server given.
    static SilentUpgradeSetup forThisProgram(const QString& baseUrl, Clock& clock);
};

// True when the replacement script has been started and the process must end now. On every
// failure the updater folder is removed, the program folder is untouched, and false comes back.
QCoro::Task<bool> runSilentUpgrade(SilentUpgradeSetup setup, QString url, std::optional<QString> md5,
                                   UpdatePhaseCallback onPhase, UpdateRefetch refetch);
