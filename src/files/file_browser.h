#pragma once

#include "core/message_router.h"

#include "core/task_scope.h"
#include "files/file_access.h"
#include "files/file_entry.h"
#include "files/paths.h"
#include "files/scope.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

#include <QCoroTask>

// Which of the PC's folders phones may see, and the three file messages "file:list",
// "file:delete" and "file:mkdir"; also the local directory panel of the window, which shows
// what the administrator phone sees. Listings and deletions run on a worker thread; their
// replies are sent from the event loop.
class FileBrowser : public QObject {
    Q_OBJECT
public:
    // The messages this area serves, registered with the controller's router.
    void registerHandlers(MessageRouter& router);
    struct Options {
        Paths::Style style = Paths::nativeStyle();
        // The system's folder picker; "" when cancelled. The window hands in its dialog
        // (setFolderPicker); without one, picking is cancelled.
        std::function<QString()> pickFolder;
    };

    explicit FileBrowser(FileAccess& access, QObject* parent = nullptr);
    FileBrowser(FileAccess& access, Options options, QObject* parent = nullptr);
    ~FileBrowser() override;

    Paths::Style style() const { return m_style; }
    void setFolderPicker(std::function<QString()> picker) { m_pickFolder = std::move(picker); }

    // ---- Visible scope and the local panel ----
    bool allDisks = true;
    std::optional<QString> sharedDir;  // native path of the chosen folder
    QString localPath;                 // relative to the scope root, "/" between segments
    std::vector<FileEntry> localFiles;
    bool _knownFoldersLogged = false;

    // ---- Path resolution (also for downloads, uploads, backup, streaming, thumbnails) ----
    // Who may reach what: every file area resolves its paths through these scopes.
    const ScopeResolver& scopes() const { return m_scopes; }
    // An administrator path in the visible scope; pure text.
    std::optional<QString> _dirAt(const QString& path) const;
    // A sub-path inside a share: none when the share's folder is missing, or when the path
    // leaves the share by text ("..", absolute, NUL) or by a link whose real location lies
    // outside the share's real folder.
    std::optional<QString> _dirAtShared(const ShareRef& share, const QString& sub) const;
    // A file: its folder resolved as above, then its name; confined to the share when given.
    std::optional<QString> _absFileOf(const QString& path, const ShareRef* share = nullptr) const;

    // ---- The computer root view ----
    std::vector<FileEntry> _myComputerEntries();
    QStringList _listDrives() const;
    static QString _getVolumeLabel(const QString& root);
    QList<QPair<QString, QString>> resolveKnownFolders() const;

    // ---- Control messages ----
    // Reads the fields of a "file:list" request (a field of the wrong kind throws BadField,
    // as every handler's field readers do) and starts `_handleFileList`.
    void handleFileListMessage(const QString& clientId, const QJsonObject& message);
    QCoro::Task<> _handleFileList(QString clientId, QString path, QString requestId, bool dirsOnly, QString share);
    void _handleFileDelete(const QString& clientId, const QJsonObject& message);
    void _handleFileMkdir(const QString& clientId, const QJsonObject& message);

    // ---- Local panel (the window's local directory page) ----
    QCoro::Task<> refreshLocalFiles();
    QCoro::Task<> openLocalDir(FileEntry entry);
    QCoro::Task<> navigateLocal(int index);
    QCoro::Task<> restoreMyComputer();
    QCoro::Task<> pickSharedDir();

    // Deletions still running on a worker (their replies are not sent yet).
    int deletionsInFlight() const { return m_deletions; }

private:
    QCoro::Task<> _deleteTarget(QString clientId, QString path, QString target, bool isDirectory);
    void _replyListFailure(const QString& clientId, const QString& requestId, const QString& error);

    FileAccess& m_access;
    Paths::Style m_style;
    ScopeResolver m_scopes;
    std::function<QString()> m_pickFolder;
    int m_refreshGeneration = 0;
    int m_deletions = 0;
    TaskScope m_tasks;  // last
};
