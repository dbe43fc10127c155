/*
 * Takes an exclusive lock file, host.lock, in a settings folder, creating the folder first, and
 * returns it owned by a ProfileLock, so the lock is held for as long as that object lives. On
 * failure it returns null and fills `refusal` with the reason, naming the holder's process when
 * another one holds the lock.
 */
#include "core/profile_lock.h"

#include "core/file_table.h"

#include <QDir>

std::unique_ptr<ProfileLock> ProfileLock::take(QString& refusal) { return take(FileTable::settingsDir(), refusal); }

std::unique_ptr<ProfileLock> ProfileLock::take(const QString& settingsDir, QString& refusal) {
    if (!QDir().mkpath(settingsDir)) {
        refusal = QStringLiteral("cannot create the settings folder ") + settingsDir;
        return nullptr;
    }
    const QString path = QDir(settingsDir).filePath(QStringLiteral("host.lock"));
    auto lock = std::make_unique<ProfileLock>(path);
    // A host runs for weeks: only a holder that is gone makes the lock stale, never its age.
    lock->m_file.setStaleLockTime(0);
    // A timeout of 0 tries once and never waits for the holder to let go.
    if (lock->m_file.tryLock(0)) return lock;
    if (lock->m_file.error() == QLockFile::LockFailedError) {
        qint64 pid = 0;
        QString host, app;
        // If the holder's details cannot be read, pid stays 0 and the message shows process 0.
        lock->m_file.getLockInfo(&pid, &host, &app);
        refusal = QStringLiteral("another host already runs on this profile (process %1, settings folder %2): one host per profile")
                      .arg(pid)
                      .arg(QDir::toNativeSeparators(settingsDir));
    } else {
        // Any other error, such as a folder that cannot be written, gets this message naming the
        // lock file.
        refusal = QStringLiteral("cannot lock the profile (%1)").arg(QDir::toNativeSeparators(path));
    }
    return nullptr;
}
