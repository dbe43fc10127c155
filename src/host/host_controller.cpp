/*
 * Builds and owns every host area and wires them together: the server link and the peer sessions
 * report through one NetEvents object, which hands each event to the lifecycle, the codes, the
 * sessions or the link, while small adapter classes give the file, download and media areas a
 * narrow view of the controller. Text arriving on a phone's data channel is parsed by the router,
 * throttled per client, passed through the locked-session gate and dispatched to the area that
 * registered its type; binary data goes to the upload receiver. Every change notice is folded into
 * one set and announced by a single queued call per event-loop turn. The link and the sessions are
 * built first and destroyed first, so that neither reports to an area that no longer exists.
 */
#include "host/host_controller.h"

#include "core/app_log.h"
#include "core/identity_store.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/file_table.h"
#include "host/codes.h"
#include "host/shares.h"
#include "host/users.h"

#include <QPointer>
#include <QJsonArray>
#include <QJsonDocument>

#include <exception>
#include <utility>

namespace {
// Log tag shared by every host log line in this file.
const QString kHost = QStringLiteral("host");

// Ready-made results for when no self-test hooks are installed: a gate that reports no failure, so
// every connection goes ahead, and a check that does nothing.
QCoro::Task<std::optional<QString>> noSelfTestFailure() { co_return std::nullopt; }
QCoro::Task<> nothingToRun() { co_return; }
} // namespace

// The controller as the file areas see it: permissions, shares and replies.
class HostController::FileAccessAdapter final : public FileAccess {
public:
    // Holds a reference to the controller, which owns this adapter through m_fileAccess, so the
    // adapter never outlives it.
    explicit FileAccessAdapter(HostController& c) : m_c(c) {}
    bool isAdmin(const QString& clientId) override { return m_c.isAdmin(clientId); }
    // Through the controller's checks, so a locked session has no rights here either.
    std::optional<ShareRef> checkShare(const QString& clientId, const QString& token) override {
        const SharePtr share = m_c.checkShare(clientId, token);
        if (!share) return std::nullopt;
        // The file areas receive a plain ShareRef value built from the share's token, folder and
        // permissions, not the shared pointer itself.
        return ShareRef{share->token, share->folder, share->perms};
    }
    Outbox& outbox() override { return m_c.outbox(); }
    void notify(HostChanges what) override { m_c.notify(what); }
    void notifyTransfer(const QString& id) override { m_c.notifyTransfer(id); }
    // The text goes into the model's failure reason, the same field connect clears, and the state
    // views redraw in the next turn.
    void setStatusText(const QString& text) override {
        m_c.m_model.failureReason = text;
        m_c.notify(HostChange::state);
    }
    Clock& clock() override { return m_c.clock(); }

private:
    HostController& m_c;
};

// The controller as the media areas see it: a phone's file by the same scope rules as a
// download, and replies in their declared key order.
class HostController::MediaAccessAdapter final : public MediaAccess {
public:
    explicit MediaAccessAdapter(HostController& c) : m_c(c) {}
    FileLookup findFile(const QString& clientId, const QString& shareToken, const QString& path) override {
        // A stream or thumbnail of a phone's file needs the download permission. Without a scope
        // the answer is noPermission before the path is looked at, and a path outside the scope
        // gives notFound.
        const ResolvedScope scope = m_c.fileBrowser().scopes().resolve(clientId, shareToken, Permission::download);
        if (!scope) return {FileLookup::Result::noPermission, {}};
        const std::optional<QString> file = scope->fileAt(path);
        if (!file) return {FileLookup::Result::notFound, {}};
        return {FileLookup::Result::ok, *file};
    }
    Outbox& outbox() override { return m_c.outbox(); }
    Clock& clock() override { return m_c.clock(); }

private:
    HostController& m_c;
};

// The phones' data channels as the download sender sees them.
class HostController::DownloadChannelAdapter final : public DownloadChannel {
public:
    explicit DownloadChannelAdapter(HostController& c) : m_c(c) {}
    // The session pointer is converted to bool: true only when the manager knows the id.
    bool hasSession(const QString& id) const override { return session(id); }
    bool channelOpen(const QString& id) const override {
        PeerSession* p = session(id);
        return p && p->channelOpen();
    }
    qint64 bufferedAmount(const QString& id) const override {
        PeerSession* p = session(id);
        // An unknown id reports zero buffered bytes.
        return p ? p->bufferedAmount() : 0;
    }
    QCoro::Task<> waitBufferedLow(const QString& id, qint64 threshold) override {
        return m_c.peerSessions().waitBufferedLow(id, threshold);
    }
    qint64 maxMessageSize(const QString& id) const override { return m_c.peerSessions().maxMessageSize(id); }
    void sendBinary(const QString& id, const QByteArray& bytes) override { m_c.peerSessions().sendBinaryTo(id, bytes); }
    QCoro::Task<> waitSendPermit(const QString& id, qint64 bytes) override { return m_c.peerSessions().waitSendPermit(id, bytes); }
    QString connTypeRaw() const override { return m_c.connTypeRaw(); }

private:
    PeerSession* session(const QString& id) const { return m_c.peerSessions().session(id); }
    HostController& m_c;
};

// One object serves both listener interfaces. Most events go to the lifecycle, while signalling,
// TURN data and used codes go straight to the session manager, the link or the codes.
class HostController::NetEvents final : public ServerLinkListener, public PeerSessionListener {
public:
    explicit NetEvents(HostController& c) : m_c(c) {}

    // ---- The server link ----
    void onRegistered(const QString& code, bool reset) override { life().onRegistered(code, reset); }
    void onPairCodeChanged(const QString& code) override { life().onPairCodeChanged(code); }
    void onClientJoined(const PhoneJoin& join) override { m_c._onClientJoined(join); }
    void onCodeUsed(const QString& code) override { m_c.m_codes->markActCodeUsed(code); }
    void onResetRequested() override { life().onResetRequested(); }
    void onUpgradeNotify() override { m_c.checkUpdate(); }
    void onMaintenanceNotify(bool enabled, const QString& message) override { life().onMaintenanceNotify(enabled, message); }
    void onUpgradeConfirmed(const QString& latest) override { m_c.onAdminConfirmedUpgrade(latest); }
    void onVersionBlocked(const QString& minVersion) override { life().onVersionBlocked(minVersion); }
    void onMaintenance(const QString& message) override { life().onMaintenance(message); }
    // Signalling relayed by the server goes to the session manager; sendSignal below carries the
    // sessions' own signals back out over the link.
    void onSignal(const QString& from, const QJsonObject& signal) override { m_c.m_peers->_handleSignal(from, signal); }
    void onKicked(const QString& reason) override { life().onKicked(reason); }
    std::optional<QJsonObject> currentTurn() const override { return m_c.m_peers->turn(); }
    void onTurnRenewed(const QJsonObject& turn) override { m_c.m_peers->renewTurn(turn); }

    // ---- Both ----
    void onError(const QString& message) override { life().onError(message); }
    void onPeerDisconnected(const QString& clientId, const QString& deviceId) override { life().onPeerDisconnected(clientId, deviceId); }

    // ---- The sessions ----
    void sendSignal(const QString& clientId, const QJsonObject& signal) override { m_c.m_link->_sendSignal(clientId, signal); }
    void kickClient(const QString& clientId, bool permanent) override { m_c.m_link->kickClient(clientId, permanent); }
    QString serverBaseUrl() const override { return m_c.m_link->baseUrl(); }
    void onData(const QString& clientId, const QVariant& data) override { m_c._onRawData(clientId, data); }
    void onConnectionChanged(const QString& clientId, bool connected) override { life().onConnectionChanged(clientId, connected); }
    // Only the state views redraw here, because the connection labels are read from the open
    // sessions each time.
    void onConnType(const QString&, PathType) override { m_c.notify(HostChange::state); }
    bool isTransferActive(const QString& clientId) override {
        // A phone counts as busy while a download to it is active or an upload from it has receive
        // state.
        return m_c.m_downloads->isActive(clientId) || m_c.m_uploads->hasState(clientId);
    }
    // The self-test guard decides before every peer connection, and marks its creation.
    QCoro::Task<std::optional<QString>> selfTestGate() override {
        // Without an installed gate the ready-made no-failure result is returned, so the guard
        // never refuses a connection.
        return m_c.m_selfTest.gate ? m_c.m_selfTest.gate() : noSelfTestFailure();
    }
    void markPcStart(const QString& clientId) override {
        if (m_c.m_selfTest.markPcStart) m_c.m_selfTest.markPcStart(clientId);
    }
    void clearPcMarker() override {
        if (m_c.m_selfTest.clearPcMarker) m_c.m_selfTest.clearPcMarker();
    }

private:
    // Looked up on each call rather than stored, because the lifecycle is built after this object,
    // at the point where the areas are created.
    HostLifecycle& life() { return *m_c.m_lifecycle; }
    HostController& m_c;
};

// The construction order matters: each area receives the interfaces of those built before it, and
// the message handlers are registered only once every area exists.
HostController::HostController(Clock& clock, ServiceFactory serviceFactory, QObject* parent)
    : QObject(parent), m_clock(clock) {
    // The link and the sessions first, reporting to the areas from the start: the link loads
    // the host token the registration needs.
    m_netEvents = std::make_unique<NetEvents>(*this);
    // Tests pass a factory that builds fakes; otherwise the real link and session manager are
    // made. Both report to the same NetEvents.
    Net net = serviceFactory ? serviceFactory(clock, *m_netEvents, *m_netEvents)
                             : Net{std::make_unique<ServerLink>(clock, *m_netEvents), std::make_unique<PeerSessionManager>(clock, *m_netEvents)};
    m_link = std::move(net.link);
    m_peers = std::move(net.peers);
    // The private bases are converted here, inside a member, so the areas get only the HostContext
    // and LifecycleHost views of the controller.
    HostContext& context = *this;
    LifecycleHost& lifecycleHost = *this;
    m_codes = std::make_unique<HostCodes>(context);
    m_users = std::make_unique<HostUsers>(context);
    m_shares = std::make_unique<HostShares>(context);
    m_lifecycle = std::make_unique<HostLifecycle>(context, lifecycleHost);
    m_power = std::make_unique<RemotePower>(context);
    m_fileAccess = std::make_unique<FileAccessAdapter>(*this);
    m_browser = std::make_unique<FileBrowser>(*m_fileAccess);
    m_backupConfig = std::make_unique<BackupConfig>(m_files);
    // Any change to the backup folder setting redraws the file views.
    QObject::connect(m_backupConfig.get(), &BackupConfig::changed, this, [this] { notify(HostChange::files); });
    m_backup = std::make_unique<BackupService>(*m_fileAccess, *m_browser, *m_backupConfig);
    // The transfer log asks for a client's user name (empty for an unknown client), for the
    // current connection type text, and for a transfers redraw.
    m_transfers = std::make_unique<TransferLog>(
        m_clock, m_files,
        TransferLog::Hooks{[this](const QString& clientId) {
                               const HostUser* u = m_model.userOfClient(clientId);
                               return u ? u->name : QString();
                           },
                           [this] { return connTypeRaw(); }, [this] { notify(HostChange::transfers); }});
    m_downloadChannel = std::make_unique<DownloadChannelAdapter>(*this);
    m_downloads = std::make_unique<DownloadSender>(*m_fileAccess, *m_browser, *m_transfers, *m_downloadChannel);
    // The receiver runs the 30-second upload stall watchdog for the controller's whole life.
    m_uploads = std::make_unique<UploadReceiver>(
        *m_fileAccess, *m_browser, *m_backup, *m_transfers,
        UploadReceiver::Hooks{[this] { return connTypeRaw(); },
                              [this](const ShareRef& ref) {
                                  const SharePtr share = m_model.shareOf(ref.token);
                                  return share ? share->name() : QString();
                              },
                              [this](const QString& clientId) { m_downloads->dropPeer(clientId); }});
    m_mediaAccess = std::make_unique<MediaAccessAdapter>(*this);
    m_streams = std::make_unique<StreamService>(*m_mediaAccess);
    const QString thumbFolder = FileTable::thumbsDir();
    // An empty thumbnail folder becomes no folder at all rather than an empty path.
    m_thumbs = std::make_unique<ThumbService>(thumbFolder.isEmpty() ? std::nullopt : std::optional<QString>(thumbFolder));
    m_thumbRequests = std::make_unique<ThumbRequests>(*m_mediaAccess, *m_thumbs);
    // The video wall: its videos play through the stream server and download through the
    // download sender; a phone admitted only through a share link sees it as hidden.
    WallHooks wallHooks;
    wallHooks.startStream = [this](QString peerId, QString file, QString fileName) {
        return m_streams->_startStreamFor(std::move(peerId), std::move(file), std::move(fileName));
    };
    wallHooks.startDownload = [this](QString clientId, QJsonObject request, QString file, QString fileName) {
        return m_downloads->_startFileSend(std::move(clientId), std::move(request), std::move(file), std::move(fileName));
    };
    wallHooks.isShareOnly = [this](const QString& clientId) {
        const HostUser* user = m_model.userOfClient(clientId);
        return user && user->shareOnly;
    };
    // The wall sees the shared folder only while browsing is limited to one; with all disks
    // visible, or no shared folder set, it gets an empty string.
    wallHooks.visibleFolder = [this] { return !m_browser->allDisks && m_browser->sharedDir ? *m_browser->sharedDir : QString(); };
    m_wall = std::make_unique<WallLibrary>(*m_mediaAccess, m_files, m_clock, std::move(wallHooks));
    QObject::connect(m_wall.get(), &WallLibrary::changed, this, [this] { notify(HostChange::wall); });
    // The default wall start, called by initWallLibrary; the public setter can replace it.
    setWallInit([this] { m_wall->_initWallLibrary(); });
    _registerHandlers();
}

HostController::~HostController() {
    // The sessions and the link go first: nothing they report may reach a dismantled area.
    m_peers.reset();
    m_link.reset();
}

// ---------------------------------------------------------------------------------------
// Lifecycle

QCoro::Task<> HostController::connect(QString baseUrl, bool retryUntilOnline) {
    // Only one trailing slash is removed, so a base ending in two slashes keeps one.
    if (baseUrl.endsWith(QLatin1Char('/'))) baseUrl.chop(1);
    m_model.serverUrl = baseUrl;
    AppLog::i(kHost, QStringLiteral("连接信令服务器: ") + baseUrl);
    if (m_selfTest.setBaseUrl) m_selfTest.setBaseUrl(baseUrl);
    // The state is reset and announced before the slow loads begin, so the views stop showing an
    // old failure straight away.
    m_model.state = HostState::idle;
    m_model.failureReason.reset();
    notify(HostChange::state);
    // Order matters: users are checked against the administrator state and the granted
    // devices, shares are bound to users after both are loaded, codes are purged and
    // synchronised as they load.
    auto admin = m_users->_loadAdminState();
    // Each load is awaited before the next begins, which keeps the order the comment above
    // requires.
    co_await std::move(admin);
    auto codes = m_codes->_loadActCodes();
    co_await std::move(codes);
    auto users = m_users->_loadUsers();
    co_await std::move(users);
    auto removed = m_users->_loadRemovedDevices();
    co_await std::move(removed);
    auto shares = m_shares->_loadShares();
    co_await std::move(shares);
    // The transfer history loads synchronously once the shares exist.
    m_transfers->_loadTransfers();
    // The device name and the retry mode are set on the link before the sessions reopen and the
    // registration starts.
    m_link->setDeviceName(deviceName());
    m_link->setRetryUntilConnected(retryUntilOnline);
    auto sessions = m_peers->reopen();
    co_await std::move(sessions);
    auto registration = m_link->connect(baseUrl);
    co_await std::move(registration);
}

QCoro::Task<> HostController::disconnect() {
    // The sessions and the link are disposed first; only then is the registration-bound state
    // cleared. Users, shares and codes come back from storage at the next connect.
    auto dispose = serviceDispose();
    co_await std::move(dispose);
    m_model.state = HostState::idle;
    m_model.pairCode.clear();
    m_model.users.clear();
    m_model.adminDeviceId.reset();
    m_model.pendingAdminRequest.reset();
    m_model.shares.clear();
    m_model.verifiedClients.clear();
    clearTransfersInFlight();
    // Everything changed, so every view redraws.
    notify(HostChange::all);
}

QCoro::Task<> HostController::setOnline(bool online) { return m_lifecycle->setOnline(online); }

QCoro::Task<> HostController::shutDown() {
    AppLog::i(kHost, QStringLiteral("正在停止：通知服务器离线，关闭手机连接，保存文件"));
    // Unlike disconnect, the model is left as it is. The file queue is drained last, after the
    // transfer states are cleared, so everything queued up to that point is written before the
    // task completes.
    auto offline = serviceGoOffline();
    co_await std::move(offline);
    clearTransfersInFlight();
    auto saved = m_files.drained();
    co_await std::move(saved);
}

void HostController::clearTransfersInFlight() {
    m_uploads->_clearAllRecvStates();
    m_downloads->clearAll();
}

QCoro::Task<> HostController::serviceDispose() {
    // The sessions are disposed before the link, and each step is awaited.
    auto sessions = m_peers->dispose();
    co_await std::move(sessions);
    auto link = m_link->dispose();
    co_await std::move(link);
}

QCoro::Task<> HostController::serviceGoOffline() {
    // The server hears it before the phones see their channels close.
    m_link->sendOffline();
    auto down = serviceDispose();
    co_await std::move(down);
}

bool HostController::anySessionOpen() const {
    // True as soon as one session's channel is open.
    for (const auto& s : m_peers->sessions())
        if (s->channelOpen()) return true;
    return false;
}

QCoro::Task<> HostController::runSelfTest(std::optional<QJsonObject> turn) {
    // With no installed check, the self-test completes at once.
    return m_selfTest.runCheck ? m_selfTest.runCheck(std::move(turn)) : nothingToRun();
}

void HostController::syncShares() { m_shares->_syncSharesToServer(); }

void HostController::initWallLibrary() {
    // The backup folder setting is (re)loaded together with the wall after each registration.
    detach(m_backupConfig->init(), [](const QString& e) { AppLog::w(QStringLiteral("backup"), QStringLiteral("备份配置解析失败"), e); });
    if (m_wallInit) m_wallInit();
}

void HostController::checkUpdate() {
    // Without an installed check nothing runs; canCheckUpdate lets the lifecycle know this in
    // advance.
    if (m_updateCheck) m_updateCheck();
}

void HostController::onAdminConfirmedUpgrade(const QString& latest) {
    // Say only what happens: without the update service there is no silent upgrade to start.
    if (!m_upgradeNow) {
        AppLog::i(kHost, QStringLiteral("管理员已确认升级到 v%1，本版本暂不支持静默升级").arg(latest));
        return;
    }
    AppLog::i(kHost, QStringLiteral("管理员已确认升级到 v%1，开始静默升级").arg(latest));
    // The upgrade may call back after the controller is gone, so the callback holds a QPointer.
    // Only failures are reported to the server.
    const QPointer<HostController> self(this);
    m_upgradeNow([self](bool ok, const QString& message) {
        if (self && !ok) self->m_link->reportUpgradeResult(message);
    });
}

// ---------------------------------------------------------------------------------------
// HostContext


bool HostController::isAdmin(const QString& clientId) {
    // Admin rights need a user record, its admin flag and a session no longer locked by the
    // connection password.
    const HostUser* user = m_model.userOfClient(clientId);
    return user && user->isAdmin && !m_users->sessionLocked(clientId);
}

SharePtr HostController::checkShare(const QString& clientId, const QString& token) {
    // A locked session gets no share, before the token is looked at.
    if (m_users->sessionLocked(clientId)) return nullptr;
    return m_shares->_checkShare(clientId, token);
}
void HostController::kickClient(const QString& clientId, bool permanent) { m_link->kickClient(clientId, permanent); }
void HostController::syncActCodes(const QJsonArray& codes) { m_link->syncActCodes(codes); }
void HostController::syncSharesToServer(const QJsonArray& shares) {
    // A lambda with no captures, whose coroutine frame holds its own copies of the pointer and the
    // list instead of references into this call; detach runs it without waiting.
    auto sync = [](ServerLink* link, QJsonArray list) -> QCoro::Task<> {
        auto request = link->syncSharesToServer(std::move(list));
        co_await std::move(request);
    };
    detach(sync(m_link.get(), shares));
}
// These forward the HostContext requests to the area that owns them.
void HostController::cleanupBootCodes() { m_codes->_cleanupBootCodes(); }
void HostController::revokeActCode(const QString& code) { m_codes->revokeActCode(code); }
void HostController::revokeTransferCode(const QString& code) { m_codes->revokeTransferCode(code); }
void HostController::persistShares() { m_shares->_persistShares(); }
void HostController::saveUsers() { m_users->_saveUsers(); }

// ---------------------------------------------------------------------------------------
// Settings of this PC

QString HostController::deviceName() const { return IdentityStore::deviceName(); }

// Surrounding spaces are dropped; an empty or unchanged name does nothing.
QCoro::Task<> HostController::setDeviceName(QString name) {
    name = name.trimmed();
    if (name.isEmpty() || name == deviceName()) co_return;
    // The name is stored first. When the host has never connected, the empty server URL means that
    // storing it is all that happens.
    IdentityStore::writeDeviceName(name);
    // The server learns the new name only from a new registration.
    if (!m_model.serverUrl.isEmpty()) {
        auto down = disconnect();
        co_await std::move(down);
        // The reconnection uses the default mode, so a failure is reported rather than retried.
        auto up = connect(m_model.serverUrl);
        co_await std::move(up);
    }
}

CloseAction HostController::closeAction() const { return IdentityStore::closeAction(); }

QCoro::Task<> HostController::setCloseAction(QString action) {
    // The setting is stored synchronously; the co_return only makes this function a coroutine.
    IdentityStore::setCloseAction(action);
    co_return;
}

// ---------------------------------------------------------------------------------------
// Protocol

void HostController::_onRawData(const QString& clientId, const QVariant& data) {
    // A parsed message is dispatched only if the throttle admits it for this client. Either way, a
    // parsed message never reaches the text or binary paths below.
    if (auto message = m_router.parse(data)) {
        if (m_throttle.admit(clientId)) _onControl(clientId, *message);
        return;
    }
    if (data.typeId() == QMetaType::QString) {
        // Text that is no control message is ignored, with a line now and then (its size, never its
        // content: it may hold a password), so a phone whose messages vanish shows in the log.
        const qsizetype size = data.toString().size();
        // The length is counted in characters and compared with the byte limit.
        if (size > MessageRouter::kMaxMessageBytes) {
            // The throttle rations log lines per client and per reason key, here size and
            // unparsable.
            if (m_throttle.shouldLog(clientId, QStringLiteral("size")))
                AppLog::w(kHost, QStringLiteral("控制消息过大(%1 字符)，已忽略 [%2]").arg(size).arg(clientId));
        } else if (m_throttle.shouldLog(clientId, QStringLiteral("unparsable"))) {
            AppLog::w(kHost, QStringLiteral("控制消息无法解析(%1 字符)，已忽略 [%2]").arg(size).arg(clientId));
        }
        return;
    }
    // Binary data goes to the upload path; values of any other type are dropped without a word.
    if (data.typeId() == QMetaType::QByteArray) _onBinary(clientId, data.toByteArray());
}

void HostController::_onBinary(const QString& clientId, const QByteArray& bytes) { m_uploads->_onBinary(clientId, bytes); }

// Every area registers its own types; the diagnostic type is the controller's own, and the gate
// added last is consulted for every message.
void HostController::_registerHandlers() {
    m_users->registerHandlers(m_router);
    m_codes->registerHandlers(m_router);
    m_shares->registerHandlers(m_router);
    m_browser->registerHandlers(m_router);
    m_backup->registerHandlers(m_router);
    m_downloads->registerHandlers(m_router);
    m_uploads->registerHandlers(m_router);
    m_streams->registerHandlers(m_router);
    m_thumbRequests->registerHandlers(m_router);
    m_power->registerHandlers(m_router);
    m_wall->registerHandlers(m_router);
    m_peers->registerHandlers(m_router);
    // Diagnostics are accepted even from a session still locked by its password.
    m_router.on(QStringLiteral("client:diag"), [this](const QString& id, const QJsonObject& m) { _handleClientDiag(id, m); }, MessageRouter::LockPolicy::allowed);
    m_router.setGate([this](const QString& clientId, const QString& type) { return _passLockedSession(clientId, type); });
}

bool HostController::_passLockedSession(const QString& clientId, const QString& type) {
    // Unlocked sessions pass without any policy lookup.
    if (!m_users->sessionLocked(clientId)) return true;
    // Each area said, as it registered a type, what a session may do with it before it proves its
    // user's connection password.
    const MessageRouter::LockPolicy policy = m_router.lockPolicy(type);
    if (policy == MessageRouter::LockPolicy::allowed) return true;
    // refusedByHandler lets the message through so its handler can answer the refusal itself;
    // every other locked policy drops the message here.
    const bool handled = policy == MessageRouter::LockPolicy::refusedByHandler;
    // user:list is answered in full for the sender's own record: not a refusal worth a line.
    if (type != QLatin1String("user:list") && !m_lockedRefusalsLogged.contains(clientId + QLatin1Char('\n') + type)) {
        m_lockedRefusalsLogged.insert(clientId + QLatin1Char('\n') + type);
        const HostUser* user = m_model.userOfClient(clientId);
        AppLog::w(kHost, QStringLiteral("未验证连接密码，拒绝请求: %1 [%2] %3 (%4)")
                             .arg(type, clientId, user ? user->name : QString(), user ? user->deviceId : QString()));
    }
    return handled;
}

void HostController::_handleClientDiag(const QString& clientId, const QJsonObject& message) {
    // Anything other than an events array is ignored.
    const QJsonValue events = message.value(QLatin1String("events"));
    if (!events.isArray()) return;
    const QJsonArray list = events.toArray();
    // At most 20 entries are logged: with 35 events, the first 20 appear and the other 15 are
    // dropped.
    const qsizetype n = std::min<qsizetype>(list.size(), 20);
    for (qsizetype i = 0; i < n; ++i) {
        const QJsonValue entry = list.at(i);
        // A null entry is written as the word null; every other value goes through Json::text.
        QString text = entry.isNull() ? QStringLiteral("null") : Json::text(entry);
        // Newlines become spaces so that each entry stays on one log line; text over 300
        // characters is cut to 300 plus an ellipsis.
        text.replace(QLatin1Char('\n'), QLatin1Char(' '));
        if (text.size() > 300) text = text.left(300) + QStringLiteral("…");
        AppLog::i(QStringLiteral("webdiag"), QStringLiteral("浏览器端诊断: %1 [%2]").arg(text, clientId));
    }
}


QCoro::Task<std::optional<QByteArray>> HostController::localThumb(FileEntry entry) {
    // Folders and names that are not images give no thumbnail, before any path is resolved.
    if (entry.isDir || !ThumbService::isImage(entry.name)) co_return std::nullopt;
    // The path is resolved in the administrator's scope, so an entry outside the visible area
    // gives none.
    const std::optional<QString> file = m_browser->scopes().administrator().fileAt(entry.path);
    if (!file) co_return std::nullopt;
    auto thumb = m_thumbs->get(*file);
    co_return co_await std::move(thumb);
}

// ---------------------------------------------------------------------------------------
// Status

QString HostController::connTypeRaw() const {
    // The first session with an open channel decides; with none the result is empty.
    for (const auto& s : m_peers->sessions())
        if (s->channelOpen()) return pathTypeText(s->pathType());
    return {};
}

// Same choice of session as connTypeRaw; with no open channel, the not-connected label is
// returned.
QString HostController::connTypeLabel() const {
    for (const auto& s : m_peers->sessions()) {
        if (!s->channelOpen()) continue;
        switch (s->pathType()) {
        case PathType::relay: return QStringLiteral("服务器中转");
        case PathType::direct: return QStringLiteral("P2P直连");
        case PathType::unknown: return QStringLiteral("探测中…");
        }
    }
    return QStringLiteral("未连接");
}

// ---------------------------------------------------------------------------------------
// Change notification

void HostController::notify(HostChanges what) {
    // A change of the transfer list as a whole redraws every row.
    if (what.testFlag(HostChange::transfers)) m_transferListChanged = true;
    _schedule(what);
}

void HostController::notifyTransfer(const QString& id) {
    // Ids are collected without duplicates, in first-seen order, until the next emit.
    if (!m_changedTransfers.contains(id)) m_changedTransfers.append(id);
    _schedule(HostChange::transfers);
}

void HostController::_schedule(HostChanges what) {
    // An empty set schedules nothing.
    if (!what) return;
    m_pendingChanges |= what;
    // Only one queued emit per turn: notify(state) followed by notify(users) in the same turn
    // produces one emit carrying both.
    if (m_changePending) return;
    m_changePending = true;
    // Queued, so the emit runs after the current handler returns, once the event loop resumes.
    QMetaObject::invokeMethod(this, &HostController::_emitChanged, Qt::QueuedConnection);
}

QMetaObject::Connection HostController::watch(const QObject* receiver, HostChanges what, std::function<void()> fn) {
    // fn runs when the emitted set shares any bit with what; because the connection has a receiver
    // context, it ends when the receiver is destroyed.
    return QObject::connect(this, &HostController::changes, receiver, [what, fn = std::move(fn)](HostChanges changed) {
        if (changed & what) fn();
    });
}

void HostController::_emitChanged() {
    // The start page shows the boot code while no administrator exists; it is made here,
    // not by the page, so drawing never creates or saves anything.
    if (m_model.state == HostState::registered && !m_model.hasAdmin()) m_codes->ensureBootAdminCode();
    // A boot code made just now is announced in this same turn; what views change while they
    // redraw, in the next.
    m_changePending = false;
    // Both the pending set and the row list are taken and reset before any signal goes out, so a
    // notify sent from a slot is collected for the next emit.
    const HostChanges what = std::exchange(m_pendingChanges, {});
    // When the list as a whole changed, the row list is empty, which tells the views to redraw
    // every row; otherwise it holds the ids collected.
    const QStringList rows = std::exchange(m_transferListChanged, false) ? QStringList() : m_changedTransfers;
    m_changedTransfers.clear();
    if (!what) return;
    // The combined signal goes first, then one signal per kind that a view follows.
    Q_EMIT changes(what);
    if (what.testFlag(HostChange::state)) Q_EMIT stateChanged();
    if (what.testFlag(HostChange::users)) Q_EMIT usersChanged();
    if (what.testFlag(HostChange::transfers)) Q_EMIT transfersChanged(rows);
}
