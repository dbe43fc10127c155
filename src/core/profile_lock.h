#pragma once

#include <QLockFile>
#include <QString>

#include <memory>

// One host per profile, with or without a window: two hosts on one settings folder would register the same
// machine twice and overwrite each other's files. The lock lives in the settings folder and is held while the
// host runs; the system drops it with the process, and one left by a crashed host is taken over (its process is
// gone), never trusted.
class ProfileLock {
public:
    // The lock of the profile in use, or null with `refusal` saying who holds it.
    static std::unique_ptr<ProfileLock> take(QString& refusal);
    // The same for the profile whose settings folder is `settingsDir` (tests).
    static std::unique_ptr<ProfileLock> take(const QString& settingsDir, QString& refusal);

    explicit ProfileLock(const QString& file) : m_file(file) {}

private:
    QLockFile m_file;
};
