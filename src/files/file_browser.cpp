/*
 * Serves the phones' "file:list", "file:delete" and "file:mkdir" messages and keeps the host's
 * local panel (localPath, localFiles) up to date. Each request first resolves a scope in m_scopes:
 * the administrator's view or a share's folder, checked against one permission. Paths are then
 * resolved only inside that scope. Slow work such as listing a large folder or removing a tree
 * runs on a worker through m_tasks, and the reply goes back through m_access.outbox(). The local
 * panel's refreshes are numbered so that a slow, older listing never overwrites a newer one.
 */
#include "files/file_browser.h"

#include "core/app_log.h"
#include "core/async.h"
#include "core/models.h"
#include "files/names.h"
#include "platform/platform.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <filesystem>
#include <system_error>

namespace {

// Log categories: "host" for listings and detached handler failures, "delete" and "mkdir" for
// those operations.
const QString kHost = QStringLiteral("host");
const QString kDelete = QStringLiteral("delete");
const QString kMkdir = QStringLiteral("mkdir");

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// Folder and file operations report the file system's own words on failure.
std::optional<QString> createFolder(const QString& path, bool withParents) {
    std::error_code error;
    // Made absolute first, so a relative path never depends on the process's working folder.
    const std::filesystem::path target = QFileInfo(path).filesystemAbsoluteFilePath();
    const bool created = withParents ? std::filesystem::create_directories(target, error) : std::filesystem::create_directory(target, error);
    if (error) return QString::fromStdString(error.message());
    // A false result with no error means nothing was created: that is accepted only when a folder
    // already stands there, otherwise the name is taken by something else.
    if (!created && !QFileInfo(path).isDir()) return QStringLiteral("not a folder");
    return std::nullopt;
}

// What the listing worker hands back: either an error text, or the entry count (for the log) and
// the complete reply bytes.
struct ListOutcome {
    std::optional<QString> error;
    qsizetype count = 0;
    QByteArray reply;
};

// A failed listing still answers with an empty "files" array and the same requestId, so the phone
// can close that request.
QJsonObject listFailure(const QString& error, const QString& requestId) {
    QJsonObject reply;
    reply.insert(QStringLiteral("type"), QStringLiteral("file-list-result"));
    reply.insert(QStringLiteral("files"), QJsonArray());
    reply.insert(QStringLiteral("error"), error);
    reply.insert(QStringLiteral("requestId"), requestId);
    return reply;
}

// key is matched against the platform's known-folder keys, displayName is what the phone sees, and
// fallback is the subfolder of the profile folder tried when the platform names no path.
struct KnownFolder {
    const char* key;
    QString displayName;
    const char* fallback;
};
const std::vector<KnownFolder>& knownFolderTable() {
    // Built once, on the first call, and shared by every later call.
    static const std::vector<KnownFolder> table = {
        {"desktop", QStringLiteral("桌面"), "Desktop"},     {"documents", QStringLiteral("文档"), "Documents"},
        {"downloads", QStringLiteral("下载"), "Downloads"}, {"pictures", QStringLiteral("图片"), "Pictures"},
        {"videos", QStringLiteral("视频"), "Videos"},       {"music", QStringLiteral("音乐"), "Music"},
    };
    return table;
}

// Used by detach() for a handler task that ended with an error, tagged with the message type it
// served.
void logDetachedFailure(const QString& type, const QString& what) {
    AppLog::w(kHost, QStringLiteral("处理消息失败: ") + type, what);
}

} // namespace

FileBrowser::FileBrowser(FileAccess& access, QObject* parent) : FileBrowser(access, Options{}, parent) {}

// The scope callback reads allDisks and sharedDir each time it is used, so pickSharedDir() and
// restoreMyComputer() change what the administrator may see without rebuilding m_scopes.
FileBrowser::FileBrowser(FileAccess& access, Options options, QObject* parent)
    : QObject(parent),
      m_access(access),
      m_style(options.style),
      m_scopes(access, options.style, [this] { return VisibleScope{allDisks, sharedDir}; }),
      m_pickFolder(std::move(options.pickFolder)) {}

FileBrowser::~FileBrowser() = default;

// ---------------------------------------------------------------------------------------
// Path resolution

std::optional<QString> FileBrowser::_dirAt(const QString& path) const { return m_scopes.administrator().dirAt(path); }

std::optional<QString> FileBrowser::_dirAtShared(const ShareRef& share, const QString& sub) const {
    return m_scopes.ofShare(share).dirAt(sub);
}

// A non-null share resolves the file inside that share's folder; null resolves it in the
// administrator's scope.
std::optional<QString> FileBrowser::_absFileOf(const QString& path, const ShareRef* share) const {
    return (share ? m_scopes.ofShare(*share) : m_scopes.administrator()).fileAt(path);
}

// ---------------------------------------------------------------------------------------
// The computer root view

QStringList FileBrowser::_listDrives() const {
    // A platform query that throws gives an empty result here and in the two functions below, so
    // the computer view still shows what it can.
    try {
        return Platform::driveRoots();
    } catch (...) {
        return {};
    }
}

QString FileBrowser::_getVolumeLabel(const QString& root) {
    try {
        return Platform::volumeLabel(root);
    } catch (...) {
        return {};
    }
}

QList<QPair<QString, QString>> FileBrowser::resolveKnownFolders() const {
    try {
        return Platform::knownFolders();
    } catch (...) {
        return {};
    }
}

// Known folders in table order, then the drive roots. For example, if the platform reports
// downloads=D:/Down, the entry "下载" points at D:/Down in wire form; if it reports nothing, the
// profile folder joined with "Downloads" is tried. Either way an entry is kept only if the path is
// a folder now.
std::vector<FileEntry> FileBrowser::_myComputerEntries() {
    const QString profile = Platform::profileDirOrEmpty();
    const QList<QPair<QString, QString>> known = resolveKnownFolders();
    // The resolved paths are logged once per browser, at the first non-empty answer.
    if (!known.isEmpty() && !_knownFoldersLogged) {
        _knownFoldersLogged = true;
        QStringList parts;
        for (const auto& [key, path] : known) parts << key + u'=' + path;
        AppLog::i(kHost, QStringLiteral("特殊文件夹路径解析: ") + parts.join(QStringLiteral(" | ")));
    }
    std::vector<FileEntry> entries;
    for (const KnownFolder& folder : knownFolderTable()) {
        QString path;
        // There is no break, so with duplicate keys the last path wins.
        for (const auto& [key, resolved] : known)
            if (key == QLatin1String(folder.key)) path = resolved;
        if (path.isEmpty()) {
            // Without a profile folder a fallback would name a folder at the top of the disk.
            if (profile.isEmpty() && m_style == Paths::Style::posix) continue;
            path = Paths::join(m_style, profile, QLatin1String(folder.fallback));
        }
        if (QFileInfo(path).isDir()) entries.push_back(FileEntry::directory(folder.displayName, Paths::toWire(m_style, path)));
    }
    // A drive appears under its root path both as name and as path.
    for (const QString& drive : _listDrives()) entries.push_back(FileEntry::directory(drive, drive));
    return entries;
}

// ---------------------------------------------------------------------------------------
// file:list

void FileBrowser::handleFileListMessage(const QString& clientId, const QJsonObject& message) {
    const QString path = Field::text(message, "path");
    // A missing requestId becomes "browse".
    const QString requestId = Field::text(message, "requestId", QStringLiteral("browse"));
    const QString share = Field::text(message, "share");
    // Only a JSON true counts: "true" as a string or the number 1 leaves dirsOnly off.
    const bool dirsOnly = message.value(QLatin1String("dirsOnly")) == QJsonValue(true);
    auto task = _handleFileList(clientId, path, requestId, dirsOnly, share);
    // The listing runs detached and the handler returns at once; a failure of the task is only
    // logged.
    detach(std::move(task), [](const QString& what) { logDetachedFailure(QStringLiteral("file:list"), what); });
}

void FileBrowser::_replyListFailure(const QString& clientId, const QString& requestId, const QString& error) {
    m_access.outbox().send(clientId, listFailure(error, requestId));
}

QCoro::Task<> FileBrowser::_handleFileList(QString clientId, QString path, QString requestId, bool dirsOnly, QString share) {
    const ResolvedScope resolved = m_scopes.resolve(clientId, share, Permission::list);
    // A refused scope answers with the refusal's own text as the error.
    if (!resolved) {
        _replyListFailure(clientId, requestId, resolved.refusal().text);
        co_return;
    }
    const Scope& scope = resolved.scope();
    // The whole-computer scope at an empty path lists the known folders and drives, not a real
    // folder; this is built on the loop because it is short.
    if (scope.wholeComputer() && path.isEmpty()) {
        // The entries keep their declared key order (name, type, size, path).
        OrderedJson reply;
        reply.add(QStringLiteral("type"), QStringLiteral("file-list-result"))
            .addText(QStringLiteral("files"), FolderListing::arrayText(_myComputerEntries()))
            .add(QStringLiteral("requestId"), requestId);
        m_access.outbox().sendText(clientId, reply.text());
        co_return;
    }
    const std::optional<QString> dir = scope.dirAt(path);
    // The share's fields are rendered ahead of time, so the worker only appends them. Example:
    // share "abc" with perms download and upload gives
    // ,"share":"abc","perms":["download","upload"].
    QByteArray replyTail;  // the share's fields after requestId
    QString failurePrefix;
    if (scope.isShare()) {
        if (!dir || !QFileInfo(*dir).isDir()) {
            _replyListFailure(clientId, requestId, QStringLiteral("共享目录不存在"));
            co_return;
        }
        replyTail = ",\"share\":";
        FolderListing::appendJsonString(replyTail, share);
        replyTail += ",\"perms\":[";
        const QStringList& perms = scope.share()->perms;
        for (qsizetype i = 0; i < perms.size(); ++i) {
            if (i > 0) replyTail += ',';
            FolderListing::appendJsonString(replyTail, perms.at(i));
        }
        replyTail += ']';
        failurePrefix = QStringLiteral("读取共享目录失败: ");
    } else {
        // The administrator's scope has no folder at all until a shared folder is picked or all
        // disks are allowed.
        if (!dir) {
            _replyListFailure(clientId, requestId, QStringLiteral("电脑端尚未选择共享目录"));
            co_return;
        }
        if (!QFileInfo(*dir).isDir()) {
            _replyListFailure(clientId, requestId, QStringLiteral("目录不存在"));
            co_return;
        }
        failurePrefix = QStringLiteral("读取目录失败: ");
    }

    // Listing, measuring, sorting and writing the reply take long for large folders: all of
    // it happens on a worker, and only the finished text comes back to the loop.
    const QString folder = *dir;
    // Everything is captured by value, including a copy of the scope, so the worker never touches
    // the browser. The reply is written by hand in the order type, files, requestId, then the
    // share's fields.
    auto job = [scope, folder, path, dirsOnly, requestId, replyTail]() {
        ListOutcome outcome;
        FolderListing::Result listed = FolderListing::list(scope, folder, path, dirsOnly);
        if (listed.error) {
            outcome.error = listed.error;
            return outcome;
        }
        outcome.count = static_cast<qsizetype>(listed.entries.size());
        QByteArray reply = "{\"type\":\"file-list-result\",\"files\":";
        reply += FolderListing::arrayText(listed.entries);
        reply += ",\"requestId\":";
        FolderListing::appendJsonString(reply, requestId);
        reply += replyTail;
        reply += '}';
        outcome.reply = std::move(reply);
        return outcome;
    };
    auto listing = m_tasks.onWorker(std::move(job));
    const ListOutcome outcome = co_await std::move(listing);
    // The worker's error text follows the share- or folder-specific prefix chosen above.
    if (outcome.error) {
        _replyListFailure(clientId, requestId, failurePrefix + *outcome.error);
        co_return;
    }
    AppLog::i(kHost, QStringLiteral("file:list 响应: path=%1 requestId=%2 条目=%3 dirsOnly=%4")
                         .arg(path, requestId, QString::number(outcome.count), boolText(dirsOnly)));
    // The prebuilt text is sent as it is, without being parsed into JSON again.
    m_access.outbox().sendText(clientId, outcome.reply);
}

// ---------------------------------------------------------------------------------------
// file:delete

void FileBrowser::_handleFileDelete(const QString& clientId, const QJsonObject& message) {
    const QString path = Field::text(message, "path");
    // Only a JSON true selects folder removal; a folder named as a file, or a file named as a
    // folder, fails on the worker.
    const bool isDirectory = message.value(QLatin1String("isDirectory")) == QJsonValue(true);
    const QString share = Field::text(message, "share");

    const auto reply = [&](bool success, const std::optional<QString>& error) {
        QJsonObject r;
        r.insert(QStringLiteral("type"), QStringLiteral("file-delete-result"));
        r.insert(QStringLiteral("path"), path);
        r.insert(QStringLiteral("success"), success);
        if (error) r.insert(QStringLiteral("error"), *error);
        m_access.outbox().send(clientId, r);
    };

    const ResolvedScope resolved = m_scopes.resolve(clientId, share, Permission::remove);
    // A refusal or an unusable path is answered at once, without starting a task.
    if (!resolved) return reply(false, resolved.refusal().text);
    // A deletion names its entry after the last "/" only; in the posix style a "\" belongs to the name.
    const std::optional<QString> target = resolved->entryAt(path, false);
    if (!target) return reply(false, QStringLiteral("路径无效"));
    // Detached, so the reply comes only after the worker has finished.
    auto task = _deleteTarget(clientId, path, *target, isDirectory);
    detach(std::move(task), [](const QString& what) { logDetachedFailure(QStringLiteral("file:delete"), what); });
}

QCoro::Task<> FileBrowser::_deleteTarget(QString clientId, QString path, QString target, bool isDirectory) {
    // Counts the deletions in progress; it drops again once the worker has returned, before the
    // reply is sent.
    ++m_deletions;
    // A folder tree may be large: it is removed on a worker.
    auto job = [target, isDirectory]() -> std::optional<QString> {
        const QFileInfo info(target);
        if (isDirectory) {
            // These texts start with "Exception: " and are sent after the "删除失败: " prefix, like
            // the file system's own messages.
            if (!info.isDir()) return QStringLiteral("Exception: 目录不存在");
            std::error_code error;
            if (info.isSymLink()) {
                // A link to a folder: the link goes, never what it points to.
                std::filesystem::remove(info.filesystemFilePath(), error);
            } else {
                // remove_all deletes links inside the tree without following them.
                std::filesystem::remove_all(info.filesystemFilePath(), error);
            }
            if (error) return QString::fromStdString(error.message());
            return std::nullopt;
        }
        // A file deletion refuses both missing entries and folders.
        if (!info.exists() || info.isDir()) return QStringLiteral("Exception: 文件不存在");
        QFile file(target);
        if (!file.remove()) return file.errorString();
        return std::nullopt;
    };
    auto removal = m_tasks.onWorker(std::move(job));
    const std::optional<QString> failure = co_await std::move(removal);
    --m_deletions;
    QJsonObject r;
    r.insert(QStringLiteral("type"), QStringLiteral("file-delete-result"));
    r.insert(QStringLiteral("path"), path);
    if (failure) {
        AppLog::e(kDelete, QStringLiteral("删除失败: ") + path, *failure);
        r.insert(QStringLiteral("success"), false);
        r.insert(QStringLiteral("error"), QStringLiteral("删除失败: ") + *failure);
    } else {
        AppLog::i(kDelete, QStringLiteral("删除成功: %1 [%2]").arg(path, clientId));
        r.insert(QStringLiteral("success"), true);
    }
    m_access.outbox().send(clientId, r);
}

// ---------------------------------------------------------------------------------------
// file:mkdir

void FileBrowser::_handleFileMkdir(const QString& clientId, const QJsonObject& message) {
    const QString path = Field::text(message, "path");
    const QString rawName = Field::text(message, "name");
    const QString requestId = Field::text(message, "requestId");
    const QString share = Field::text(message, "share");

    const auto fail = [&](const QString& error) {
        QJsonObject r;
        r.insert(QStringLiteral("type"), QStringLiteral("file-mkdir-result"));
        r.insert(QStringLiteral("requestId"), requestId);
        r.insert(QStringLiteral("ok"), false);
        r.insert(QStringLiteral("error"), error);
        m_access.outbox().send(clientId, r);
    };

    // The name is sanitized first; the scope is still checked before an empty name is reported as
    // "invalid".
    const QString name = Names::sanitizeFolderName(rawName);
    const ResolvedScope resolved = m_scopes.resolve(clientId, share, Permission::upload);
    if (!resolved) return fail(resolved.refusal().text);
    if (name.isEmpty()) return fail(QStringLiteral("invalid"));
    const std::optional<QString> child = resolved->childAt(path, name);
    if (!child) return fail(QStringLiteral("invalid"));
    const QString& target = *child;
    const QFileInfo existing(target);
    // A broken link does not "exist" but still occupies the name, so it also counts as taken.
    if (existing.exists() || existing.isSymLink()) return fail(QStringLiteral("exists"));

    // Without parents: the folder that should hold the new one must already exist.
    if (const std::optional<QString> error = createFolder(target, false)) {
        AppLog::w(kMkdir, QStringLiteral("新建文件夹失败: ") + target, *error);
        // The phone gets only "failed"; the file system's own words go to the log.
        return fail(QStringLiteral("failed"));
    }
    AppLog::i(kMkdir, QStringLiteral("新建文件夹成功: %1 [%2]").arg(target, clientId));
    QJsonObject r;
    r.insert(QStringLiteral("type"), QStringLiteral("file-mkdir-result"));
    r.insert(QStringLiteral("requestId"), requestId);
    r.insert(QStringLiteral("ok"), true);
    r.insert(QStringLiteral("name"), name);
    r.insert(QStringLiteral("path"), target);
    m_access.outbox().send(clientId, r);
    // The local panel may be showing the parent folder, so it is read again in the background.
    detach(refreshLocalFiles());
}

// ---------------------------------------------------------------------------------------
// Local panel

QCoro::Task<> FileBrowser::refreshLocalFiles() {
    // Each refresh takes a new number. Example: refresh 4 starts reading a large folder, a
    // navigation starts refresh 5, and when 4 finishes, 4 != 5, so it returns without touching
    // localFiles or notifying.
    const int generation = ++m_refreshGeneration;
    // The root view and a failed resolution are handled on the spot, with no suspension, so they
    // need no generation check.
    if (allDisks && localPath.isEmpty()) {
        localFiles = _myComputerEntries();
    } else if (const std::optional<QString> dir = _dirAt(localPath); !dir) {
        localFiles.clear();
    } else {
        const Scope scope = m_scopes.administrator();
        const QString folder = *dir;
        const QString requested = localPath;
        auto job = [scope, folder, requested]() { return FolderListing::list(scope, folder, requested, false); };
        auto listing = m_tasks.onWorker(std::move(job));
        FolderListing::Result listed = co_await std::move(listing);
        // A newer navigation has taken over while this folder was read.
        if (generation != m_refreshGeneration) co_return;
        // A listing error shows as an empty panel.
        localFiles = listed.error ? std::vector<FileEntry>{} : std::move(listed.entries);
    }
    // Only the views that show files are redrawn.
    m_access.notify(HostChange::files);
}

QCoro::Task<> FileBrowser::openLocalDir(FileEntry entry) {
    // The path is changed before the refresh, which reads it.
    localPath = entry.path;
    auto refresh = refreshLocalFiles();
    co_await std::move(refresh);
}

QCoro::Task<> FileBrowser::navigateLocal(int index) {
    localPath = Paths::navigate(m_style, localPath, index);
    auto refresh = refreshLocalFiles();
    co_await std::move(refresh);
}

QCoro::Task<> FileBrowser::restoreMyComputer() {
    // Back to the whole-computer view: the shared folder is dropped and the panel returns to the
    // root list.
    allDisks = true;
    sharedDir.reset();
    localPath.clear();
    auto refresh = refreshLocalFiles();
    co_await std::move(refresh);
}

QCoro::Task<> FileBrowser::pickSharedDir() {
    // Without a folder picker, or when the pick is cancelled, nothing changes.
    const QString picked = m_pickFolder ? m_pickFolder() : QString();
    if (picked.isEmpty()) co_return;
    const QString folder = m_style == Paths::Style::windows ? Paths::toLocal(m_style, picked) : picked;
    // A path that is not a folder only sets the status text; the previous shared folder stays.
    if (!QFileInfo(folder).isDir()) {
        m_access.setStatusText(QStringLiteral("目录不存在: ") + folder);
        m_access.notify(HostChange::state);
        co_return;
    }
    // From now on the scope callback limits the administrator to this folder, and the panel starts
    // at its top.
    sharedDir = folder;
    allDisks = false;
    localPath.clear();
    auto refresh = refreshLocalFiles();
    co_await std::move(refresh);
}

void FileBrowser::registerHandlers(MessageRouter& router) {
    // Each handler sends its own result message, including refusals.
    router.on(QStringLiteral("file:list"), [this](const QString& id, const QJsonObject& m) { handleFileListMessage(id, m); }, MessageRouter::LockPolicy::refusedByHandler);
    router.on(QStringLiteral("file:delete"), [this](const QString& id, const QJsonObject& m) { _handleFileDelete(id, m); }, MessageRouter::LockPolicy::refusedByHandler);
    router.on(QStringLiteral("file:mkdir"), [this](const QString& id, const QJsonObject& m) { _handleFileMkdir(id, m); }, MessageRouter::LockPolicy::refusedByHandler);
}
