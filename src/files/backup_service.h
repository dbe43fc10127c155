#pragma once

#include "core/message_router.h"
#include "core/task_scope.h"

#include "files/file_access.h"
#include "files/paths.h"
#include "files/scope.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

#include <QCoroTask>

class FileBrowser;
class FileQueue;

// The photo-backup folder setting, kept in backup_config.json ({"dir": …}).
class BackupConfig : public QObject {
    Q_OBJECT
public:
    // `defaultDir` "" means the platform's default ("相册" beside the executable, ...).
    explicit BackupConfig(FileQueue& files, QString defaultDir = {}, QObject* parent = nullptr);

    QString dir;  // "" until loaded, or when no folder could be set up
    const QString defaultDir;

    // Loads the setting; a configured folder that no longer exists gives way to the default.
    QCoro::Task<> init();
    // Takes effect at once; the file is written in the background.
    void setDir(const QString& dir);
    void _useDefaultDir();

Q_SIGNALS:
    void changed();

private:
    FileQueue& m_files;
    TaskScope m_tasks;  // last
};

// The four "backup:*" messages and where a backup upload lands.
class BackupService : public QObject {
    Q_OBJECT
public:
    // The messages this area serves, registered with the controller's router.
    void registerHandlers(MessageRouter& router);
    struct Options {
        // The volume label of a drive root; tests put their own here.
        std::function<QString(const QString& root)> volumeLabel;
        // The drive roots as the platform lists them ("C:" / "/", mount points).
        std::function<QStringList()> driveRoots;
    };
    BackupService(FileAccess& access, FileBrowser& browser, BackupConfig& config, QObject* parent = nullptr);
    BackupService(FileAccess& access, FileBrowser& browser, BackupConfig& config, Options options, QObject* parent = nullptr);

    BackupConfig& config() { return m_config; }

    void _handleBackupInfo(const QString& clientId, const QJsonObject& message);
    void _handleBackupDirSet(const QString& clientId, const QJsonObject& message);
    // The folder is read on a worker; the reply follows from the loop.
    void _handleBackupListDirs(const QString& clientId, const QJsonObject& message);
    void _handleBackupMkdir(const QString& clientId, const QJsonObject& message);

    // The folder a backup upload with this sub-path goes to, or none. An album name lands
    // inside the backup folder; the administrator may also name a folder itself.
    std::optional<QString> _backupTargetDir(const QString& sub, const QString& clientId);
    QString _dirDisplayName(const QString& folder) const;

private:
    QCoro::Task<> _listDirs(QString clientId, QString path);
    // The backup folder setting and its folder browser belong to the administrator alone.
    bool _mayManage(const QString& clientId) const;
    const ScopeResolver& scopes() const;

    FileAccess& m_access;
    FileBrowser& m_browser;
    BackupConfig& m_config;
    Paths::Style m_style;
    Options m_options;
    TaskScope m_tasks;  // last
};
