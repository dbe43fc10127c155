/*
 * Platform functions shared by every system: the profile folder with a "." fallback, and Qt's
 * temporary folder.
 */
#include "platform/platform.h"

#include <QDir>

namespace Platform {

QString profileDir() {
    const QString dir = profileDirOrEmpty();
    return dir.isEmpty() ? QStringLiteral(".") : dir;
}

QString tempDir() { return QDir::tempPath(); }

} // namespace Platform
