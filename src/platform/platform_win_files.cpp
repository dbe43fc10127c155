/*
 * Windows file-system answers for the platform layer. Roots are drive letters from win32api, and
 * labels and known folders come from the same wrapper. listDirectory and scanFolder walk folders
 * with QDirIterator, including hidden and system entries, and report a missing folder with the
 * system's fixed English message text. A scanned folder's identity is its canonical path in lower
 * case.
 */
#include "platform/platform.h"
#include "platform/win/win32_api.h"

#include <QDir>
#include <QDateTime>
#include <QDirIterator>
#include <QFileInfo>

namespace Platform {

bool usesDriveLetters() { return true; }

QStringList driveRoots() {
    QStringList roots;
    // Letter 'C' gives "C:", with no trailing separator.
    for (const wchar_t letter : win32api::existingDriveLetters()) roots << QString(QChar(letter)) + u':';
    return roots;
}

QString volumeLabel(const QString& root) { return QString::fromStdWString(win32api::volumeLabel(root.toStdWString())); }

QList<QPair<QString, QString>> knownFolders() {
    QList<QPair<QString, QString>> out;
    // The keys match the Linux table. A folder that win32api cannot resolve is left out of the
    // list.
    for (const char* key : {"desktop", "documents", "downloads", "pictures", "videos", "music"}) {
        const std::wstring path = win32api::knownFolder(key);
        if (!path.empty()) out.append({QLatin1String(key), QString::fromStdWString(path)});
    }
    return out;
}

// Always the folder beside the executable, with backslashes, for example "C:\Apps\x" + "\" + the
// folder name. No writability check is made.
QString defaultBackupDir() {
    return QDir::toNativeSeparators(QFileInfo(executablePath()).absolutePath()) + QStringLiteral("\\相册");
}

DirListing listDirectory(const QString& dir, bool dirsOnly) {
    DirListing out;
    const QDir folder(dir);
    // Only existence is checked here. A folder that cannot be read simply yields no children.
    if (!folder.exists()) {
        out.error = QStringLiteral("The system cannot find the path specified.");
        return out;
    }
    // Hidden and System are set so that hidden or system entries are listed as well.
    const QDir::Filters filters = (dirsOnly ? QDir::Dirs : QDir::Dirs | QDir::Files) | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;
    QDirIterator it(dir, filters);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        // Junctions count as links, just like symbolic links.
        const bool isLink = info.isSymLink() || info.isJunction();
        if (info.isDir()) out.children.push_back({info.fileName(), true, 0, isLink});
        else if (info.isFile() && !dirsOnly) out.children.push_back({info.fileName(), false, info.size(), isLink});
    }
    return out;
}

QChar scanSeparator() { return u'\\'; }

// Works like listDirectory, but records the folder identity and each wanted file's size and
// modification time. wantFile is asked once per file, and folders are always kept.
ScanFolder scanFolder(const QString& dir, const std::function<bool(const QString& name)>& wantFile) {
    ScanFolder out;
    const QFileInfo self(dir);
    if (!self.isDir()) {
        out.error = QStringLiteral("The system cannot find the path specified.");
        return out;
    }
    if (!self.isReadable()) {
        out.error = QStringLiteral("Access is denied.");
        return out;
    }
    // The real location of the folder, whatever junction or link led here.
    out.identity = self.canonicalFilePath().toLower().toUtf8();
    QDirIterator it(dir, QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isDir()) {
            out.children.push_back({info.fileName(), true, 0, 0});
        } else if (info.isFile() && wantFile(info.fileName())) {
            // The modification time is milliseconds since the epoch, the same unit the Linux
            // version produces.
            out.children.push_back({info.fileName(), false, info.size(), info.lastModified().toMSecsSinceEpoch()});
        }
    }
    return out;
}

} // namespace Platform
