/*
 * Serves the administrator's photo-backup folder setting and its folder browser over four
 * "backup:*" messages, and decides where a backup upload lands. BackupConfig holds the folder in
 * `dir`: init() loads it from the profile's config file and falls back to a default folder it
 * creates, while setDir() applies a new folder at once and saves it through the FileQueue in the
 * background; both emit changed(). BackupService reads config.dir for its replies and upload
 * targets, checks the client's rights through the browser's scope resolver, and answers each
 * request with one result message to that client. A folder listing runs on a worker via TaskScope,
 * and its reply is sent once the worker returns.
 */
#include "files/backup_service.h"

#include "core/app_log.h"
#include "core/async.h"
#include "core/file_queue.h"
#include "core/file_table.h"
#include "core/models.h"
#include "core/thread_handover.h"
#include "files/file_browser.h"
#include "files/names.h"
#include "platform/platform.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <QCoroFuture>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace {

// Log tag for every warning and info line this file writes.
const QString kBackup = QStringLiteral("backup");

// Returns no value on success and the error text otherwise. A folder that already exists counts as
// success. The isDir check afterwards makes the result depend on what is actually on disk, so
// anything at `path` that is not a folder is reported as "not a folder".
std::optional<QString> createFolderWithParents(const QString& path) {
    std::error_code error;
    std::filesystem::create_directories(QFileInfo(path).filesystemAbsoluteFilePath(), error);
    if (error) return QString::fromStdString(error.message());
    if (!QFileInfo(path).isDir()) return QStringLiteral("not a folder");
    return std::nullopt;
}

// Folders phones name here are full paths; a relative one would land wherever the program
// happens to run, so it is refused like a folder that cannot be made.
bool usableFolderText(Paths::Style style, const QString& path) {
    // A NUL character is refused as well, since no file system path can contain one.
    return !path.contains(QChar(0)) && Paths::isAbsolute(style, path);
}

// Result carried from the listing worker back to the loop: either an error or the sorted folder
// entries.
struct DirsOutcome {
    std::optional<QString> error;
    QJsonArray dirs;
};

} // namespace

// ---------------------------------------------------------------------------------------
// BackupConfig

BackupConfig::BackupConfig(FileQueue& files, QString defaultDirPath, QObject* parent)
    : QObject(parent), defaultDir(defaultDirPath.isEmpty() ? Platform::defaultBackupDir() : std::move(defaultDirPath)), m_files(files) {}

// Every path that does not end at an existing configured folder falls through to the default. That
// covers no profile folder (an empty file name), a read error, a missing file, bad JSON, a
// non-object document, and an empty or missing "dir". A configured folder that was deleted is not
// recreated.
QCoro::Task<> BackupConfig::init() {
    const QString file = FileTable::backupConfigFile();
    if (!file.isEmpty()) {
        auto reading = m_files.read(file);
        // The read is awaited through m_tasks, so it ends together with this config instead of
        // resuming into it after it is gone.
        const FileQueue::ReadResult read = co_await m_tasks.guard(std::move(reading));
        if (read.error) {
            AppLog::w(kBackup, QStringLiteral("备份配置解析失败"), *read.error);
        } else if (read.exists) {
            QJsonParseError parseError{};
            const QJsonDocument doc = QJsonDocument::fromJson(read.bytes, &parseError);
            if (parseError.error != QJsonParseError::NoError) {
                AppLog::w(kBackup, QStringLiteral("备份配置解析失败"), parseError.errorString());
            } else if (doc.isObject()) {
                const QString configured = Json::stringOr(doc.object().value(QLatin1String("dir")));
                if (!configured.isEmpty() && QFileInfo(configured).isDir()) {
                    dir = configured;
                    Q_EMIT changed();
                    co_return;
                }
            }
        }
    }
    // Reached on every failure above and when the file simply does not exist yet.
    _useDefaultDir();
}

// If the default folder cannot be created, `dir` is left empty. Info replies then report ok=false,
// and album uploads get no target. changed() is emitted in both cases.
void BackupConfig::_useDefaultDir() {
    if (const std::optional<QString> error = createFolderWithParents(defaultDir)) {
        dir.clear();
        AppLog::w(kBackup, QStringLiteral("创建默认备份目录失败: ") + defaultDir, *error);
    } else {
        dir = defaultDir;
    }
    Q_EMIT changed();
}

// The new folder is in memory and signalled before the write starts. A failed save is only logged,
// so the setting still holds for this run.
void BackupConfig::setDir(const QString& newDir) {
    dir = newDir;
    Q_EMIT changed();
    const QString file = FileTable::backupConfigFile();
    if (file.isEmpty()) {
        AppLog::w(kBackup, QStringLiteral("备份配置保存失败"), QStringLiteral("no profile folder"));
        return;
    }
    QJsonObject content;
    content.insert(QStringLiteral("dir"), newDir);
    m_files.write(file, QJsonDocument(content).toJson(QJsonDocument::Compact), [](const std::optional<QString>& error) {
        if (error) AppLog::w(kBackup, QStringLiteral("备份配置保存失败"), *error);
    });
}

// ---------------------------------------------------------------------------------------
// BackupService

BackupService::BackupService(FileAccess& access, FileBrowser& browser, BackupConfig& config, QObject* parent)
    : BackupService(access, browser, config, Options{}, parent) {}

// Options left empty are filled with the platform versions, so only tests need to supply them.
BackupService::BackupService(FileAccess& access, FileBrowser& browser, BackupConfig& config, Options options, QObject* parent)
    : QObject(parent), m_access(access), m_browser(browser), m_config(config), m_style(browser.style()), m_options(std::move(options)) {
    if (!m_options.volumeLabel) m_options.volumeLabel = &FileBrowser::_getVolumeLabel;
    if (!m_options.driveRoots) m_options.driveRoots = [] { return Platform::driveRoots(); };
}

QString BackupService::_dirDisplayName(const QString& folder) const { return Paths::dirDisplayName(m_style, folder); }

// Example (windows style): with config dir "D:\Backup" and an album sub "Trip", the result is
// "D:\Backup\Trip"; if sanitizing leaves nothing, the result is the backup folder itself. An
// explicit sub from a client without an administrator upload scope is not refused. It falls
// through and is treated as an album name.
std::optional<QString> BackupService::_backupTargetDir(const QString& sub, const QString& clientId) {
    // Only the administrator may name a folder itself; anyone else's sub-path is an album name.
    if (Paths::isExplicitBackupSub(sub)) {
        // Resolved with an empty share token, so only the client's own scope counts.
        if (const ResolvedScope admin = scopes().resolve(clientId, QString(), Permission::upload)) {
            const Paths::Split split = Paths::splitLast(m_style, sub, true);
            const QString name = Names::sanitizeFolderName(split.name);
            // The parent is looked up through the administrator's scope; a parent that scope
            // cannot map gives no target.
            const std::optional<QString> parent = admin->dirAt(split.parent);
            if (!parent) return std::nullopt;
            return name.isEmpty() ? *parent : Paths::join(m_style, *parent, name);
        }
    }
    // An empty dir means no backup folder could be set up, so album uploads have nowhere to go.
    if (m_config.dir.isEmpty()) return std::nullopt;
    const QString album = Names::sanitizeFolderName(sub);
    return album.isEmpty() ? m_config.dir : Paths::join(m_style, m_config.dir, album);
}

// Like the upload check above, this uses no share token and requires the backup permission.
bool BackupService::_mayManage(const QString& clientId) const {
    return static_cast<bool>(scopes().resolve(clientId, QString(), Permission::backup));
}

const ScopeResolver& BackupService::scopes() const { return m_browser.scopes(); }

// ok mirrors whether a backup folder is set. The current path and the default path are sent in
// every case.
void BackupService::_handleBackupInfo(const QString& clientId, const QJsonObject&) {
    QJsonObject r;
    r.insert(QStringLiteral("type"), QStringLiteral("backup:info-result"));
    r.insert(QStringLiteral("ok"), !m_config.dir.isEmpty());
    r.insert(QStringLiteral("path"), m_config.dir);
    r.insert(QStringLiteral("defaultPath"), m_config.defaultDir);
    m_access.outbox().send(clientId, r);
}

void BackupService::_handleBackupDirSet(const QString& clientId, const QJsonObject& message) {
    const QString path = Field::text(message, "path");
    const auto fail = [&](const QString& error) {
        QJsonObject r;
        r.insert(QStringLiteral("type"), QStringLiteral("backup:dir-set-result"));
        r.insert(QStringLiteral("ok"), false);
        r.insert(QStringLiteral("error"), error);
        m_access.outbox().send(clientId, r);
    };
    // An empty path is reported as "no-perm", the same as a client without rights.
    if (path.isEmpty() || !_mayManage(clientId)) return fail(QStringLiteral("no-perm"));
    // A relative path, or one containing NUL, is refused before anything is created. An acceptable
    // path is created with its parents first, so a saved setting names a folder that existed at
    // that moment.
    const std::optional<QString> error =
        usableFolderText(m_style, path) ? createFolderWithParents(path) : std::optional<QString>(QStringLiteral("not an absolute path"));
    if (error) {
        AppLog::w(kBackup, QStringLiteral("设置备份目录失败: ") + path, *error);
        return fail(QStringLiteral("dir-error"));
    }
    m_config.setDir(path);
    AppLog::i(kBackup, QStringLiteral("备份目录已设置: %1 [%2]").arg(path, clientId));
    QJsonObject r;
    r.insert(QStringLiteral("type"), QStringLiteral("backup:dir-set-result"));
    r.insert(QStringLiteral("ok"), true);
    r.insert(QStringLiteral("path"), path);
    m_access.outbox().send(clientId, r);
}

// The handler returns at once; the detached task sends the reply later, and any failure inside it
// is only logged.
void BackupService::_handleBackupListDirs(const QString& clientId, const QJsonObject& message) {
    const QString path = Field::text(message, "path");
    auto task = _listDirs(clientId, path);
    detach(std::move(task), [](const QString& what) {
        AppLog::w(QStringLiteral("host"), QStringLiteral("处理消息失败: backup:list-dirs"), what);
    });
}

// clientId and path are taken by value because the coroutine outlives the message that carried
// them, and the send lambda refers to these copies.
QCoro::Task<> BackupService::_listDirs(QString clientId, QString path) {
    const auto send = [&](bool ok, const QJsonArray& dirs, const std::optional<QJsonArray>& drives) {
        QJsonObject r;
        r.insert(QStringLiteral("type"), QStringLiteral("backup:list-dirs-result"));
        r.insert(QStringLiteral("ok"), ok);
        r.insert(QStringLiteral("path"), path);
        r.insert(QStringLiteral("dirs"), dirs);
        if (drives) r.insert(QStringLiteral("drives"), *drives);
        m_access.outbox().send(clientId, r);
    };
    if (!_mayManage(clientId)) {
        send(false, {}, std::nullopt);
        co_return;
    }
    // An empty path asks for the drive list instead of a folder. In windows style a root "C:"
    // becomes "C:\"; a root with the label "Data" is shown as "Data (C:\)", and one without a
    // label shows just the root.
    if (path.isEmpty()) {
        QJsonArray drives;
        for (const QString& drive : m_options.driveRoots()) {
            const QString root = m_style == Paths::Style::windows ? drive + u'\\' : drive;
            const QString label = m_options.volumeLabel(root);
            QJsonObject entry;
            entry.insert(QStringLiteral("name"), label.isEmpty() ? root : QStringLiteral("%1 (%2)").arg(label, root));
            entry.insert(QStringLiteral("path"), root);
            drives.append(entry);
        }
        send(true, {}, drives);
        co_return;
    }
    if (!usableFolderText(m_style, path)) {
        AppLog::w(kBackup, QStringLiteral("列出目录失败: ") + path, QStringLiteral("not an absolute path"));
        send(false, {}, std::nullopt);
        co_return;
    }
    const Paths::Style style = m_style;
    // The job captures only copies of style and path, so the worker touches no member of this
    // service.
    auto job = [style, path]() {
        DirsOutcome outcome;
        Platform::DirListing listing = Platform::listDirectory(path, true);
        if (listing.error) {
            outcome.error = listing.error;
            return outcome;
        }
        std::vector<std::pair<QString, QString>> folders;  // lower-case full path, full path
        folders.reserve(listing.children.size());
        for (const Platform::DirChild& child : listing.children) {
            const QString full = Paths::join(style, path, child.name);
            folders.emplace_back(full.toLower(), full);
        }
        // Sorting by the lower-case path first gives a case-insensitive order, with the full path
        // as tie-breaker; for example "b" and "A" come out as "A", "b".
        std::sort(folders.begin(), folders.end());
        for (const auto& [key, full] : folders) {
            QJsonObject entry;
            entry.insert(QStringLiteral("name"), Paths::dirDisplayName(style, full));
            entry.insert(QStringLiteral("path"), full);
            outcome.dirs.append(entry);
        }
        return outcome;
    };
    // The worker's result is awaited on the loop, so the reply below is sent from there.
    auto listing = m_tasks.onWorker(std::move(job));
    const DirsOutcome outcome = co_await std::move(listing);
    if (outcome.error) {
        AppLog::w(kBackup, QStringLiteral("列出目录失败: ") + path, *outcome.error);
        send(false, {}, std::nullopt);
        co_return;
    }
    send(true, outcome.dirs, std::nullopt);
}

// The name is sanitized before it is checked, so a name that sanitizes to nothing is refused as
// "invalid".
void BackupService::_handleBackupMkdir(const QString& clientId, const QJsonObject& message) {
    const QString parent = Field::text(message, "parent");
    const QString name = Names::sanitizeFolderName(Field::text(message, "name"));
    const auto fail = [&](const QString& error) {
        QJsonObject r;
        r.insert(QStringLiteral("type"), QStringLiteral("backup:mkdir-result"));
        r.insert(QStringLiteral("ok"), false);
        r.insert(QStringLiteral("error"), error);
        m_access.outbox().send(clientId, r);
    };
    if (parent.isEmpty() || name.isEmpty() || !_mayManage(clientId) || !usableFolderText(m_style, parent))
        return fail(QStringLiteral("invalid"));
    const QString target = Paths::join(m_style, parent, name);
    // An existing folder is reported as "exists" rather than as success, even though creating it
    // again would succeed.
    if (QFileInfo(target).isDir()) return fail(QStringLiteral("exists"));
    if (const std::optional<QString> error = createFolderWithParents(target)) {
        AppLog::w(kBackup, QStringLiteral("创建文件夹失败: ") + target, *error);
        return fail(QStringLiteral("error"));
    }
    QJsonObject r;
    r.insert(QStringLiteral("type"), QStringLiteral("backup:mkdir-result"));
    r.insert(QStringLiteral("ok"), true);
    // The reply carries the sanitized name and the joined path, so the phone sees the folder that
    // was actually made.
    r.insert(QStringLiteral("path"), target);
    r.insert(QStringLiteral("name"), name);
    m_access.outbox().send(clientId, r);
}

// Binds each message type to this service, all four with the same lock policy.
void BackupService::registerHandlers(MessageRouter& router) {
    router.on(QStringLiteral("backup:info"), [this](const QString& id, const QJsonObject& m) { _handleBackupInfo(id, m); }, MessageRouter::LockPolicy::refusedByHandler);
    router.on(QStringLiteral("backup:dir-set"), [this](const QString& id, const QJsonObject& m) { _handleBackupDirSet(id, m); }, MessageRouter::LockPolicy::refusedByHandler);
    router.on(QStringLiteral("backup:list-dirs"), [this](const QString& id, const QJsonObject& m) { _handleBackupListDirs(id, m); }, MessageRouter::LockPolicy::refusedByHandler);
    router.on(QStringLiteral("backup:mkdir"), [this](const QString& id, const QJsonObject& m) { _handleBackupMkdir(id, m); }, MessageRouter::LockPolicy::refusedByHandler);
}
