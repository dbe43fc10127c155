#pragma once

#include "core/file_queue.h"
#include "host/host_context.h"
#include "host/host_model.h"
#include "core/identity_store.h"
#include "core/message_router.h"
#include "core/models.h"
#include "files/backup_service.h"
#include "files/download_sender.h"
#include "files/file_access.h"
#include "files/file_browser.h"
#include "files/transfer_log.h"
#include "files/upload_receiver.h"
#include "host/codes.h"
#include "host/lifecycle.h"
#include "host/peer_limits.h"
#include "host/remote_power.h"
#include "host/self_test_hooks.h"
#include "host/shares.h"
#include "host/users.h"
#include "media/media_access.h"
#include "media/stream_service.h"
#include "media/thumb_requests.h"
#include "media/thumb_service.h"
#include "media/wall_library.h"
#include "net/peer_session_manager.h"
#include "net/server_link.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoroTask>

class Clock;
class ClockTimer;

// The one central object of the host: owns the host state and the areas, wires them to the
// service and to each other, and routes the data-channel protocol. It does no area's work:
// users, codes, shares, lifecycle, browsing, backup, downloads and uploads are classes of
// their own that register their message handlers with the router and reach the state and
// each other only through the small interfaces the controller implements (HostContext,
// LifecycleHost, FileAccess, DownloadChannel).
class HostController : public QObject, private HostContext, private LifecycleHost {
    Q_OBJECT
public:
    // The connection to the service server and the phones' sessions, both reporting to the
    // listeners given; tests build fakes that record what is sent.
    struct Net {
        std::unique_ptr<ServerLink> link;
        std::unique_ptr<PeerSessionManager> peers;
    };
    using ServiceFactory = std::function<Net(Clock&, ServerLinkListener&, PeerSessionListener&)>;

    explicit HostController(Clock& clock, ServiceFactory serviceFactory = {}, QObject* parent = nullptr);
    ~HostController() override;

    // ---- State and areas, for the pages and tests ----
    HostModel& model() override { return m_model; }
    const HostModel& model() const { return m_model; }
    ServerLink& link() { return *m_link; }
    PeerSessionManager& peerSessions() { return *m_peers; }
    HostCodes& codes() { return *m_codes; }
    HostUsers& users() { return *m_users; }
    HostShares& shares() { return *m_shares; }
    HostLifecycle& lifecycle() { return *m_lifecycle; }
    RemotePower& remotePower() { return *m_power; }
    // The visible scope and the local directory panel live in the file browser.
    FileBrowser& fileBrowser() { return *m_browser; }
    BackupService& backup() { return *m_backup; }
    BackupConfig& backupConfig() { return *m_backupConfig; }
    TransferLog& transferLog() { return *m_transfers; }
    DownloadSender& downloads() { return *m_downloads; }
    UploadReceiver& uploads() { return *m_uploads; }
    StreamService& streams() { return *m_streams; }
    ThumbService& thumbs() { return *m_thumbs; }
    WallLibrary& wall() { return *m_wall; }
    const MessageRouter& router() const { return m_router; }
    Clock& clock() override { return m_clock; }
    FileQueue& fileQueue() override { return m_files; }

    // ---- Links to services of other subsystems ----
    // The connection self-test guard; without one, every phone may connect.
    void setSelfTestHooks(SelfTestHooks hooks) { m_selfTest = std::move(hooks); }
    // The update check run on a refused version and on the server's upgrade notice.
    void setUpdateCheck(std::function<void()> check) { m_updateCheck = std::move(check); }
    // The upgrade an administrator confirmed from a phone. It calls back with every outcome that
    // does not end the process; each failure goes to the server.
    using UpgradeResult = std::function<void(bool ok, const QString& message)>;
    void setUpgradeNow(std::function<void(UpgradeResult)> upgrade) { m_upgradeNow = std::move(upgrade); }
    // The video wall's start after a registration.
    void setWallInit(std::function<void()> init) { m_wallInit = std::move(init); }

    // ---- Lifecycle ----
    // `retryUntilOnline`: a connection made by itself at start (the host was online when it
    // last ran) keeps retrying a server it cannot reach, with the back-off of a dropped
    // connection, until it first gets through; one the user asked for reports the failure.
    QCoro::Task<> connect(QString baseUrl, bool retryUntilOnline = false);
    QCoro::Task<> disconnect();
    QCoro::Task<> setOnline(bool online);
    // The end of the program by a stop request (a service stopped, the system shutting down): the server hears
    // "host:offline", the phones' sessions close, and every file write queued is done. Whether the host comes
    // back online at its next start is left as it was.
    QCoro::Task<> shutDown();

    // ---- Settings of this PC ----
    QString deviceName() const override;
    QCoro::Task<> setDeviceName(QString name);
    CloseAction closeAction() const;
    QCoro::Task<> setCloseAction(QString action);

    // ---- Protocol entry points ----
    // Everything a phone's data channel delivers: text as QString, binary as QByteArray.
    void _onRawData(const QString& clientId, const QVariant& data);
    void _onClientJoined(const PhoneJoin& join);
    // Room for one more peer session: true when there is, or when the oldest session that never
    // opened its channel was closed to make it.
    bool _makeRoomForSession(const QString& clientId);
    // Forgets everything tied to one phone's connection.
    void _dropPeer(const QString& clientId);

    // The thumbnail of an entry of the PC's own file list, or none (folders, other files, paths
    // outside the visible scope).
    QCoro::Task<std::optional<QByteArray>> localThumb(FileEntry entry);

    // ---- Status ----
    QString connTypeLabel() const;
    QString connTypeRaw() const;

    // Announce a change: each kind is announced once per event-loop turn however often it was
    // announced in it, and a view redraws only for the kinds it shows.
    void notify(HostChanges what) override;
    // One transfer record moved on or ended: its row alone needs drawing again.
    void notifyTransfer(const QString& id);
    // Calls `fn` once per turn in which any of `what` changed, for as long as `receiver` lives.
    QMetaObject::Connection watch(const QObject* receiver, HostChanges what, std::function<void()> fn);

Q_SIGNALS:
    // Everything that changed in one turn (`watch` subscribes to kinds of it), then the kinds a
    // view follows on their own.
    void changes(HostChanges what);
    void stateChanged();
    void usersChanged();
    // The records whose rows changed; empty when the list itself changed (records added or removed).
    void transfersChanged(const QStringList& ids);

protected:
    // One control message: handed to the area that registered its type.
    virtual void _onControl(const QString& clientId, const ControlMessage& message) { m_router.dispatch(clientId, message); }
    // The upload data path for binary messages that are not control messages.
    virtual void _onBinary(const QString& clientId, const QByteArray& bytes);
    // Builds the admitted phone's peer session and sends it the offer.
    virtual QCoro::Task<> _createPeer(QString clientId, QString name, QString deviceId, std::optional<QString> shareToken);

    // ---- HostContext: what the areas may ask of the host ----
    Outbox& outbox() override { return *m_peers; }
    HostUser* userByClientId(const QString& clientId) override { return m_model.userOfClient(clientId); }
    bool isAdmin(const QString& clientId) override;
    SharePtr checkShare(const QString& clientId, const QString& token) override;
    void kickClient(const QString& clientId, bool permanent) override;
    void syncActCodes(const QJsonArray& codes) override;
    void syncSharesToServer(const QJsonArray& shares) override;
    void cleanupBootCodes() override;
    void revokeActCode(const QString& code) override;
    void revokeTransferCode(const QString& code) override;
    void persistShares() override;
    void saveUsers() override;
    void dropPeer(const QString& clientId) override { _dropPeer(clientId); }

    // ---- LifecycleHost ----
    QCoro::Task<> reconnect() override { return connect(m_model.serverUrl); }
    QCoro::Task<> serviceDispose() override;
    QCoro::Task<> serviceGoOffline() override;
    QCoro::Task<> serviceCloseAllSessions() override { return m_peers->closeAllSessions(); }
    void serviceAckReset() override { m_link->ackReset(); }
    bool anySessionOpen() const override;
    std::optional<QJsonObject> serviceTurn() const override { return m_peers->turn(); }
    QCoro::Task<std::optional<QJsonObject>> fetchTurnConfig() override { return m_link->fetchTurnConfig(); }
    QCoro::Task<> runSelfTest(std::optional<QJsonObject> turn) override;
    void clearTransfersInFlight() override;
    void syncShares() override;
    void initWallLibrary() override;
    bool canCheckUpdate() const override { return bool(m_updateCheck); }
    void checkUpdate() override;
    void onAdminConfirmedUpgrade(const QString& latest);

private:
    class FileAccessAdapter;
    class DownloadChannelAdapter;
    class MediaAccessAdapter;
    // What the server link and the sessions report, turned into the areas' operations.
    class NetEvents;
    void _registerHandlers();
    // Whether a message of a session still locked by its connection password may go on.
    bool _passLockedSession(const QString& clientId, const QString& type);
    void _schedule(HostChanges what);
    void _emitChanged();
    void _handleClientDiag(const QString& clientId, const QJsonObject& message);

    Clock& m_clock;
    HostModel m_model;
    FileQueue m_files;
    MessageRouter m_router;
    SelfTestHooks m_selfTest;
    std::function<void()> m_updateCheck;
    std::function<void(UpgradeResult)> m_upgradeNow;
    std::function<void()> m_wallInit;
    bool m_changePending = false;
    HostChanges m_pendingChanges;
    QStringList m_changedTransfers;
    bool m_transferListChanged = false;
    // "clientId\ntype" of the refusals already logged for locked sessions.
    QSet<QString> m_lockedRefusalsLogged;
    ControlThrottle m_throttle{m_clock};
    // Started by a phone's leave: the memory its session used goes back to the system a little
    // after the last leave of a burst.
    std::unique_ptr<ClockTimer> m_releaseMemory;
    std::unique_ptr<NetEvents> m_netEvents;
    std::unique_ptr<ServerLink> m_link;
    std::unique_ptr<PeerSessionManager> m_peers;
    std::unique_ptr<HostCodes> m_codes;
    std::unique_ptr<HostUsers> m_users;
    std::unique_ptr<HostShares> m_shares;
    std::unique_ptr<HostLifecycle> m_lifecycle;
    std::unique_ptr<RemotePower> m_power;
    std::unique_ptr<FileAccess> m_fileAccess;
    std::unique_ptr<FileBrowser> m_browser;
    std::unique_ptr<BackupConfig> m_backupConfig;
    std::unique_ptr<BackupService> m_backup;
    std::unique_ptr<TransferLog> m_transfers;
    std::unique_ptr<DownloadChannel> m_downloadChannel;
    // Declared last: a send in progress uses the areas above and must end first.
    std::unique_ptr<DownloadSender> m_downloads;
    std::unique_ptr<UploadReceiver> m_uploads;
    std::unique_ptr<MediaAccess> m_mediaAccess;
    std::unique_ptr<StreamService> m_streams;
    std::unique_ptr<ThumbService> m_thumbs;
    std::unique_ptr<ThumbRequests> m_thumbRequests;
    // The video wall; its videos play through the stream server and download through the sender.
    std::unique_ptr<WallLibrary> m_wall;
};
