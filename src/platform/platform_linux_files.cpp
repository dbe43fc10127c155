/*
 * Linux file-system answers for the platform layer. Drive roots and volume labels come from the
 * text of /proc/self/mounts, with the label found by matching the mount's device against the links
 * in /dev/disk/by-label. Known folders come from the user-dirs file under settingsBaseDir().
 * listDirectory and scanFolder share one loop: open the folder with O_DIRECTORY, read it with
 * readdir, skip "." and "..", and call fstatat on the open descriptor only when d_type does not
 * already settle the entry. A readdir failure sets the error text, and the children gathered
 * before it are kept.
 */
#include "platform/linux/linux_api.h"
#include "platform/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

// When the file cannot be opened, nothing is streamed and the result is an empty string.
std::string readMounts() {
    std::ifstream in("/proc/self/mounts");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Supplies the error text for every failure of the directory readers below, in the locale's 8-bit
// encoding.
QString errnoText(int error) {
    char buffer[256] = {};
    // GNU strerror_r: returns the message, which may or may not live in `buffer`.
    return QString::fromLocal8Bit(::strerror_r(error, buffer, sizeof buffer));
}

// The user-dirs file's value for one key, "$HOME" expanded; "" when absent.
QString userDir(const QByteArray& fileText, const QString& key, const QString& home) {
    // The '=' in the prefix keeps "XDG_MUSIC_DIR" from matching a line such as
    // "XDG_MUSIC_DIRS=...". Comment lines starting with '#' never match.
    const QString prefix = key + u'=';
    for (const QByteArray& raw : fileText.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        // Only the first matching line counts, so a later duplicate key is ignored.
        if (!line.startsWith(prefix)) continue;
        QString value = line.mid(prefix.size()).trimmed();
        // Strips one pair of surrounding quotes: "\"$HOME/Music\"" becomes "$HOME/Music". A lone
        // quote character is left as it is.
        if (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"')) value = value.mid(1, value.size() - 2);
        if (value.startsWith(QStringLiteral("$HOME"))) {
            if (home.isEmpty()) return {};
            // mid(5) drops the five characters of "$HOME": with home "/home/u", "$HOME/Music"
            // becomes "/home/u/Music".
            value = home + value.mid(5);
        }
        // Anything still not absolute is rejected, including forms such as "${HOME}/x", which the
        // check above does not expand.
        if (!value.startsWith(u'/')) return {};
        // cleanPath removes a trailing slash, so "$HOME/" compares equal to home in the next test.
        value = QDir::cleanPath(value);
        // The XDG convention: a folder set to HOME itself means "not used".
        if (value == QDir::cleanPath(home)) return {};
        return value;
    }
    // The key never appeared in the file.
    return {};
}

} // namespace

// Linux paths have no drive letters, so callers treat the roots below as plain folders.
bool usesDriveLetters() { return false; }

// "/" is always the first root. Each extra mount point follows in the order realDiskMountPoints
// returns it.
QStringList driveRoots() {
    QStringList roots{QStringLiteral("/")};
    for (const std::string& point : linuxapi::realDiskMountPoints(readMounts())) {
        // decodeName turns the raw mount-point bytes into a QString using the file-name encoding.
        const QString path = QFile::decodeName(QByteArray::fromStdString(point));
        // Bind mounts of single files (containers mount /etc/hosts so) are no drives.
        if (QFileInfo(path).isDir()) roots << path;
    }
    return roots;
}

// Resolves root to its device through the mount table. It canonicalises the device path so that
// links such as /dev/mapper names reach the real node, then returns the name of the by-label link
// whose canonical target is that same node. It returns an empty string when there is no device,
// the device cannot be resolved, or no label matches.
QString volumeLabel(const QString& root) {
    // Any exception from the mount parsing or the string conversions counts as "no label".
    try {
        const std::string device = linuxapi::mountDevice(readMounts(), QFile::encodeName(root).toStdString());
        if (device.empty()) return {};
        const QString real = QFileInfo(QFile::decodeName(QByteArray::fromStdString(device))).canonicalFilePath();
        if (real.isEmpty()) return {};
        QDir labels(QStringLiteral("/dev/disk/by-label"));
        // The by-label entries are links to device nodes, which QDir classes as system entries
        // rather than files, so QDir::System is needed to list them.
        for (const QFileInfo& link : labels.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
            if (link.canonicalFilePath() != real) continue;
            // udev writes unsafe characters of a label as \xHH.
            const QByteArray name = QFile::encodeName(link.fileName());
            QByteArray label;
            for (qsizetype i = 0; i < name.size(); ++i) {
                // Decodes the \xHH escapes. For "My\x20Disk", the backslash at i=2 reads "20",
                // which gives 0x20, and i jumps to the last hex digit, so the loop continues after
                // it. If the hex digits are invalid, the backslash is kept literally.
                if (name.at(i) == '\\' && i + 3 < name.size() && name.at(i + 1) == 'x') {
                    bool ok = false;
                    const int byte = name.mid(i + 2, 2).toInt(&ok, 16);
                    if (ok) {
                        label += static_cast<char>(byte);
                        i += 3;
                        continue;
                    }
                }
                label += name.at(i);
            }
            // The decoded bytes are read as UTF-8, so a multi-byte character that was escaped byte
            // by byte comes back whole.
            return QString::fromUtf8(label);
        }
    } catch (...) {
    }
    return {};
}

// Reads user-dirs.dirs once and resolves six keys from it. A missing file gives an empty list, and
// any key with no usable value is left out, so the list keeps the table's order but may have gaps.
QList<QPair<QString, QString>> knownFolders() {
    QList<QPair<QString, QString>> out;
    // When the profile folder is unknown, every "$HOME"-based entry drops out, because userDir
    // then returns "".
    const QString home = profileDirOrEmpty();
    QFile file(settingsBaseDir() + QStringLiteral("/user-dirs.dirs"));
    if (!file.open(QIODevice::ReadOnly)) return out;
    const QByteArray text = file.readAll();
    // Maps each key name used here to its XDG key. Note that "downloads" maps to the singular
    // XDG_DOWNLOAD_DIR.
    static const std::pair<const char*, const char*> keys[] = {
        {"desktop", "XDG_DESKTOP_DIR"}, {"documents", "XDG_DOCUMENTS_DIR"}, {"downloads", "XDG_DOWNLOAD_DIR"},
        {"pictures", "XDG_PICTURES_DIR"}, {"videos", "XDG_VIDEOS_DIR"},     {"music", "XDG_MUSIC_DIR"}};
    for (const auto& [key, xdgKey] : keys) {
        const QString path = userDir(text, QLatin1String(xdgKey), home);
        if (!path.isEmpty()) out.append({QLatin1String(key), path});
    }
    return out;
}

// Chooses the folder beside the executable, else the "pictures" known folder, else profileDir() +
// "/Pictures". The last choice is not checked for existence.
QString defaultBackupDir() {
    const QString exe = executablePath();
    if (!exe.isEmpty()) {
        const QString folder = QFileInfo(exe).absolutePath();
        const QString beside = folder + QStringLiteral("/相册");
        const QFileInfo info(beside);
        // An existing entry is used only if it is a writable folder. A missing one is chosen when
        // the executable's folder is writable, so it can be created there. A file with that name
        // falls through to the next choice.
        if (info.exists() ? (info.isDir() && ::access(QFile::encodeName(beside).constData(), W_OK) == 0)
                          : ::access(QFile::encodeName(folder).constData(), W_OK) == 0)
            return beside;
    }
    // knownFolders() reads the user-dirs file again on each call.
    for (const auto& [key, path] : knownFolders())
        if (key == QLatin1String("pictures")) return path;
    return profileDir() + QStringLiteral("/Pictures");
}

// O_DIRECTORY makes a path that is not a folder fail at open, and that errno becomes the error.
// Each child carries a name, a folder flag, a size and a link flag.
DirListing listDirectory(const QString& dir, bool dirsOnly) {
    DirListing out;
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        out.error = errnoText(errno);
        return out;
    }
    // On success, the DIR stream owns fd and closedir closes it. On failure, fd is still owned
    // here, which is why it is closed by hand.
    DIR* stream = ::fdopendir(fd);
    if (!stream) {
        out.error = errnoText(errno);
        ::close(fd);
        return out;
    }
    for (;;) {
        // readdir returns null both at the end and on error, and only a nonzero errno tells them
        // apart. That is why errno is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (!entry) {
            if (errno != 0) out.error = errnoText(errno);
            break;
        }
        const char* name = entry->d_name;
        // Skips exactly "." and "..". Names such as ".hidden" or "..x" are kept.
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        const unsigned char type = entry->d_type;
        // The name is converted only once the entry is known to be kept.
        const auto nameText = [name] { return QString::fromUtf8(name, static_cast<qsizetype>(std::strlen(name))); };
        // d_type never reports a symlink as DT_DIR, so these entries are real folders and get no
        // link flag and no stat.
        if (type == DT_DIR) {
            out.children.push_back({nameText(), true, 0, false});
            continue;
        }
        // Files are not even measured when only folders are wanted.
        if (dirsOnly && type == DT_REG) continue;
        // Sockets, FIFOs and device nodes are never listed.
        if (type != DT_REG && type != DT_LNK && type != DT_UNKNOWN) continue;
        bool isLink = type == DT_LNK;
        if (type == DT_UNKNOWN) {
            // Some file systems do not fill in the type; ask without following links first.
            struct stat own;
            // For an entry of unknown type, the link flag comes from this non-following stat. If
            // the stat fails, the entry is dropped.
            if (::fstatat(fd, name, &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
            isLink = S_ISLNK(own.st_mode);
        }
        struct stat st;
        // This stat follows links, so a link to a folder is listed as a folder with the link flag
        // set, and a link to a file reports the target's size.
        if (::fstatat(fd, name, &st, 0) != 0) continue;  // a broken link or a vanished child
        // With dirsOnly set, a link to a file is dropped only here, after its stat. A link to any
        // other kind of node is dropped in all cases.
        if (S_ISDIR(st.st_mode))
            out.children.push_back({nameText(), true, 0, isLink});
        else if (S_ISREG(st.st_mode) && !dirsOnly)
            out.children.push_back({nameText(), false, static_cast<qint64>(st.st_size), isLink});
    }
    ::closedir(stream);
    // error may be set even though children holds the entries read before the failure.
    return out;
}

// The separator callers use to join scanned names into paths.
QChar scanSeparator() { return u'/'; }

// Works like listDirectory, but also records an identity for the folder and each kept file's
// modification time. wantFile decides which files are measured, and it is called at most once per
// entry.
ScanFolder scanFolder(const QString& dir, const std::function<bool(const QString& name)>& wantFile) {
    ScanFolder out;
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        out.error = errnoText(errno);
        return out;
    }
    struct stat self;
    // The identity is "<device>:<inode>" in decimal, for example "2049:131073". Any path that
    // reaches the same folder gives the same value. If fstat fails, the identity stays empty.
    if (::fstat(fd, &self) == 0)
        out.identity = QByteArray::number(static_cast<quint64>(self.st_dev)) + ':' + QByteArray::number(static_cast<quint64>(self.st_ino));
    DIR* stream = ::fdopendir(fd);
    if (!stream) {
        out.error = errnoText(errno);
        ::close(fd);
        return out;
    }
    // The modification time is converted to milliseconds: 12 s and 345678901 ns give 12 * 1000 +
    // 345 = 12345.
    const auto measured = [](const QString& name, const struct stat& st) {
        return ScanChild{name, false, static_cast<qint64>(st.st_size),
                         static_cast<qint64>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000};
    };
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (!entry) {
            if (errno != 0) out.error = errnoText(errno);
            break;
        }
        const char* raw = entry->d_name;
        if (raw[0] == '.' && (raw[1] == 0 || (raw[1] == '.' && raw[2] == 0))) continue;
        const unsigned char type = entry->d_type;
        const QString name = QString::fromUtf8(raw, static_cast<qsizetype>(std::strlen(raw)));
        if (type == DT_DIR) {
            // Folders carry zero for both size and time.
            out.children.push_back({name, true, 0, 0});
            continue;
        }
        // Sockets, FIFOs and device nodes are skipped without a stat.
        if (type != DT_REG && type != DT_LNK && type != DT_UNKNOWN) continue;
        // A plain file is measured only when its name is wanted; a link or an entry of
        // unknown type must be looked at to tell a folder.
        if (type == DT_REG && !wantFile(name)) continue;
        struct stat st;
        // This stat follows links, so a link's target decides whether the entry is a folder or a
        // file.
        if (::fstatat(fd, raw, &st, 0) != 0) continue;  // a broken link or a vanished child
        // A link to a folder becomes a plain folder child, since this child type has no link flag.
        // For a regular d_type, wantFile has already said yes. For a link or an unknown entry, it
        // is asked now.
        if (S_ISDIR(st.st_mode))
            out.children.push_back({name, true, 0, 0});
        else if (S_ISREG(st.st_mode) && (type == DT_REG || wantFile(name)))
            out.children.push_back(measured(name, st));
    }
    ::closedir(stream);
    return out;
}

} // namespace Platform
