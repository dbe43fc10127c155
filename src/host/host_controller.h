#pragma once

#include "core/file_queue.h"
#include "core/host_context.h"
#include "core/host_model.h"
#include "core/models.h"
#include "files/backup_service.h"
#include "files/download_sender.h"
#include "files/file_access.h"
#include "files/file_browser.h"
#include "files/transfer_log.h"
#include "files/upload_receiver.h"
#include "host/lifecycle.h"
#include "host/self_test_hooks.h"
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
class HostCodes;
class HostShares;
class HostUsers;

// The one central object of the host: owns the host state (the HostModel it is) and the
// service, and is the single entry point of the data-channel protocol. Areas (users, codes,
// shares, lifecycle, files, media, ...) are classes of their own that reach the state and
// each other only through the HostContext the controller implements; the controller keeps
// the dispatch and forwards the pages' operations to the area that does the work.
class HostController : public QObject, public HostModel, public HostContext, public LifecycleHost {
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

    ServerLink& link() { return *m_link; }
    PeerSessionManager& peerSessions() { return *m_peers; }

    // The visible scope and the local directory panel live in the file browser.
    FileBrowser& fileBrowser() { return *m_browser; }
    BackupService& backup() { return *m_backup; }
    BackupConfig& backupConfig() { return *m_backupConfig; }
    TransferLog& transferLog() { return *m_transfers; }
    // Running download sends, their pending seeks and progress logging.
    DownloadSender& downloads() { return *m_downloads; }
    UploadReceiver& uploads() { return *m_uploads; }
    const std::vector<std::shared_ptr<TransferItem>>& transfers() const { return m_transfers->transfers(); }

    // Transfers in flight.
    QHash<QString, int> thumbRequestsInFlight;

    // ---- Links to services of other subsystems ----
    // The connection self-test guard (installed on the service when the controller is built).
    SelfTestHooks selfTest;
    // The update check run on a refused version and on the server's upgrade notice.
    std::function<void()> updateCheck;
    // The video wall's start after a registration.
    std::function<void()> wallInit;

    // ---- Areas ----
    HostCodes& codes() { return *m_codes; }
    HostUsers& userArea() { return *m_users; }
    HostShares& shareArea() { return *m_shares; }
    HostLifecycle& lifecycle() { return *m_lifecycle; }

    // ---- Lifecycle ----
    QCoro::Task<> connect(QString baseUrl);
    QCoro::Task<> disconnect();
    QCoro::Task<> setOnline(bool online);

    // ---- Settings of this PC ----
    QString deviceName() const override;
    QCoro::Task<> setDeviceName(QString name);
    QString closeAction() const;
    QCoro::Task<> setCloseAction(QString action);

    // ---- Users and the administrator (for the pages) ----
    void approveAdmin(const QString& deviceId);
    void rejectAdmin(const QString& deviceId);
    void cancelTransfer(const QString& code);
    void kickUser(const QString& deviceId);
    void removeUser(const QString& deviceId);
    bool _ensureUser(const std::optional<QString>& code, const QString& clientId, const QString& deviceId, const QString& name,
                     const std::optional<QString>& shareToken);
    bool verifyUserPassword(const QString& deviceId, const QString& password);

    // ---- Codes (for the pages) ----
    std::optional<QString> ensureBootAdminCode();
    QString generateTransferCode();
    bool isTransferCodeActive(const QString& code) const;
    QString generateActCode(bool isAuto = false);
    void markActCodeUsed(const QString& code);
    void purgeExpiredActCodes();

    // ---- Shares (for the pages) ----
    const std::vector<SharePtr>& shareList() const { return HostModel::shares; }
    SharePtr createShare(const QString& folder, const QStringList& perms, const std::optional<QString>& deviceId = std::nullopt,
                         const QString& remark = {});
    void removeShare(const QString& token);
    void setShareRemark(const QString& token, const QString& remark);
    void updateSharePerms(const QString& token, const QStringList& perms);
    bool attachShare(const QString& clientId, const QString& token);
    SharePtr _checkShare(const QString& clientId, const QString& token) { return checkShare(clientId, token); }
    QString shareLink(const QString& token) const;

    // ---- Protocol entry points ----
    void _onRawData(const QString& clientId, const QVariant& data);
    void _sendTo(const QString& clientId, const QJsonObject& message) { sendTo(clientId, message); }
    void _handleClientDiag(const QString& clientId, const QJsonObject& message);
    void _dropPeer(const QString& clientId);
    void _onClientJoined(const PhoneJoin& join);

    // ---- Status ----
    QString connTypeLabel() const;
    QString connTypeRaw() const;
    HostUser* _userByClientId(const QString& clientId) { return userByClientId(clientId); }
    bool _isAdmin(const QString& clientId) { return isAdmin(clientId); }

    // ---- HostContext ----
    HostModel& model() override { return *this; }
    Clock& clock() override { return m_clock; }
    FileQueue& fileQueue() override { return m_files; }
    // Tells every page to redraw.
    void notify() override { Q_EMIT changed(); }
    void sendTo(const QString& clientId, const QJsonObject& message) override;
    HostUser* userByClientId(const QString& clientId) override { return userOfClient(clientId); }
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
    QCoro::Task<> reconnect() override { return connect(serverUrl); }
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
    void checkUpdate() override;

Q_SIGNALS:
    void changed();

protected:
    // Dispatch of one control message; exactly one branch runs, chosen by its type.
    virtual void _onControl(const QString& clientId, const ControlMessage& message);
    // The upload data path for binary messages that are not control messages.
    virtual void _onBinary(const QString& clientId, const QByteArray& bytes);
    // Builds the admitted phone's peer session and sends it the offer.
    virtual QCoro::Task<> _createPeer(QString clientId, QString name, QString deviceId, std::optional<QString> shareToken);

private:
    // What the server link and the sessions report, turned into the areas' operations.
    class NetEvents;
    void _clearAllRecvStates();
    void _cleanupBrokenTransfers(const QString& clientId);
    void _handleRecvError(const QString& clientId, const QJsonObject& message);
    void _handleRecvStats(const QString& clientId, const QJsonObject& message);
    Clock& m_clock;
    FileQueue m_files;
    std::unique_ptr<NetEvents> m_netEvents;
    std::unique_ptr<ServerLink> m_link;
    std::unique_ptr<PeerSessionManager> m_peers;
    std::unique_ptr<HostCodes> m_codes;
    std::unique_ptr<HostUsers> m_users;
    std::unique_ptr<HostShares> m_shares;
    std::unique_ptr<HostLifecycle> m_lifecycle;
    std::unique_ptr<FileAccess> m_fileAccess;
    std::unique_ptr<FileBrowser> m_browser;
    std::unique_ptr<BackupConfig> m_backupConfig;
    std::unique_ptr<BackupService> m_backup;
    std::unique_ptr<TransferLog> m_transfers;
    std::unique_ptr<DownloadChannel> m_downloadChannel;
    // Declared last: a send in progress uses the areas above and must end first.
    std::unique_ptr<DownloadSender> m_downloads;
    std::unique_ptr<UploadReceiver> m_uploads;
};
