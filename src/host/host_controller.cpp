#include "host/host_controller.h"

#include "app/app_log.h"
#include "app/identity_store.h"
#include "core/async.h"
#include "core/clock.h"
#include "host/protocol.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <exception>

namespace {
const QString kHost = QStringLiteral("host");

void logHandlerFailure(const QString& type, const QString& what) {
    AppLog::w(kHost, QStringLiteral("处理消息失败: ") + type, what);
}
} // namespace

HostController::HostController(Clock& clock, ServiceFactory serviceFactory, QObject* parent)
    : QObject(parent), m_clock(clock) {
    // 1. Initial values are the member initialisers. 2. The service (it loads the host token).
    m_service = serviceFactory ? serviceFactory(clock) : std::make_unique<HostService>(clock);
    // 3. The upload stall watchdog runs for the controller's whole life.
    m_recvWatchdog = m_clock.every(30'000, this, [this] { _checkRecvTimeouts(); });
    // 4. The service's callbacks.
    _installServiceCallbacks();
}

HostController::~HostController() = default;

void HostController::_installServiceCallbacks() {
    HostService& s = *m_service;
    s.onUpgradeNotify = [] {
        // The update check arrives with the maintenance services.
    };
    s.onVersionBlocked = [](const QString& minVersion) {
        AppLog::i(kHost, QStringLiteral("版本已不再支持（最低 v%1），触发强制升级检查").arg(minVersion));
    };
    s.onMaintenance = [this](const QString& message) {
        AppLog::i(kHost, QStringLiteral("服务器维护中: ") + message);
        _enterMaintenance(message);
    };
    s.onMaintenanceNotify = [this](bool enabled, const QString& message) {
        AppLog::i(kHost, QStringLiteral("服务器维护状态广播: ") + (enabled ? QStringLiteral("开启") : QStringLiteral("关闭")));
        if (enabled) _enterMaintenance(message);
    };
    s.onUpgradeConfirmed = [](const QString& latest) {
        AppLog::i(kHost, QStringLiteral("管理员已确认升级到 v%1，开始静默升级").arg(latest));
    };
    s.onRegistered = [this](const QString& code, bool reset) { _onRegistered(code, reset); };
    s.onResetRequested = [] {};
    s.onClientJoined = [this](const QJsonObject& join) { _onClientJoined(join); };
    s.onPeerDisconnected = [this](const QString& clientId, const QString& deviceId) { _onPeerDisconnected(clientId, deviceId); };
    s.onKicked = [this](const QString& reason) { _onKicked(reason); };
    s.onError = [this](const QString& message) { _onError(message); };
    s.onConnectionChanged = [this](const QString& clientId, bool connected) { _onConnectionChanged(clientId, connected); };
    s.onConnType = [this](const QString&, const QString&) { notify(); };
    s.onPairCodeChanged = [this](const QString& code) {
        pairCode = code;
        notify();
    };
    s.onData = [this](const QString& clientId, const QVariant& data) { _onRawData(clientId, data); };
    s.onCodeUsed = [](const QString&) {};
    s.isTransferActive = [this](const QString& clientId) { return activeDownloads.contains(clientId); };
}

// ---------------------------------------------------------------------------------------
// Lifecycle

QCoro::Task<> HostController::connect(QString baseUrl) {
    if (baseUrl.endsWith(QLatin1Char('/'))) baseUrl.chop(1);
    serverUrl = baseUrl;
    AppLog::i(kHost, QStringLiteral("连接信令服务器: ") + serverUrl);
    state = HostState::idle;
    failureReason.reset();
    notify();
    // Order matters: users are checked against the administrator state, shares are bound to
    // users after both are loaded, codes are purged and synchronised as they load.
    co_await _loadAdminState();
    co_await _loadActCodes();
    co_await _loadUsersAndRemovedDevices();
    co_await _loadShares();
    co_await _loadTransfers();
    m_service->deviceName = deviceName();
    co_await m_service->connect(serverUrl);
}

QCoro::Task<> HostController::disconnect() {
    co_await m_service->dispose();
    state = HostState::idle;
    pairCode.clear();
    users.clear();
    adminDeviceId.reset();
    pendingAdminRequest.reset();
    _clearAllRecvStates();
    activeDownloads.clear();
    notify();
}

QCoro::Task<> HostController::_loadAdminState() { co_return; }
QCoro::Task<> HostController::_loadActCodes() { co_return; }
QCoro::Task<> HostController::_loadUsersAndRemovedDevices() { co_return; }
QCoro::Task<> HostController::_loadShares() { co_return; }
QCoro::Task<> HostController::_loadTransfers() { co_return; }

void HostController::_checkRecvTimeouts() {}
void HostController::_clearAllRecvStates() {}
void HostController::_cleanupBrokenTransfers(const QString&) {}

void HostController::_onClientJoined(const QJsonObject& join) {
    const QJsonObject info = join.value(QLatin1String("clientInfo")).toObject();
    const QString clientId = Json::text(info, "id");
    if (clientId.isEmpty()) return;
    QString deviceId = Json::text(info, "deviceId");
    if (deviceId.isEmpty()) deviceId = clientId;
    QString name = Json::text(info, "name");
    if (name.isEmpty()) name = QStringLiteral("手机");
    const std::optional<QString> shareToken = Json::stringOrNone(info.value(QLatin1String("shareToken")));
    // Every later session is built from the latest join's TURN offer and direct rate.
    const QJsonValue turn = join.value(QLatin1String("turn"));
    m_service->turn = turn.isObject() ? std::optional<QJsonObject>(turn.toObject()) : std::nullopt;
    const QJsonValue rate = join.value(QLatin1String("directRate"));
    m_service->directRate = rate.isDouble() ? std::optional<double>(rate.toDouble()) : std::nullopt;

    // Every joining phone is admitted for now; admission by codes and users replaces this.
    auto it = std::find_if(users.begin(), users.end(), [&](const HostUser& u) { return u.deviceId == deviceId; });
    if (it == users.end()) users.push_back({deviceId, name, clientId});
    else {
        it->name = name;
        it->clientId = clientId;
    }
    notify();
    detach(m_service->createPeerConnectionAndOffer(clientId, name, deviceId, shareToken),
           [clientId](const QString& error) { AppLog::e(kHost, QStringLiteral("创建 PeerConnection 失败 [%1]").arg(clientId), error); });
}

void HostController::_onRegistered(const QString& code, bool /*reset*/) {
    pairCode = code;
    state = HostState::registered;
    AppLog::i(kHost, QStringLiteral("注册成功: 配对码=") + pairCode);
    notify();
}

void HostController::_onError(const QString& message) {
    AppLog::e(kHost, QStringLiteral("服务错误: ") + message);
    failureReason = message;
    if (state != HostState::registered && state != HostState::peerConnected) state = HostState::idle;
    notify();
}

void HostController::_onKicked(const QString& reason) {
    AppLog::e(kHost, QStringLiteral("被服务器移出: ") + reason);
    if (state == HostState::registered || state == HostState::peerConnected) {
        failureReason = reason;
        notify();
    }
}

void HostController::_onConnectionChanged(const QString&, bool connected) {
    // Only an online host moves between these two states: a late notice from a session that
    // is being closed must not pull an offline or idle host back to "registered".
    if (state == HostState::registered || state == HostState::peerConnected) {
        if (connected) {
            state = HostState::peerConnected;
        } else {
            bool anyOpen = false;
            for (const auto& s : m_service->sessions()) anyOpen = anyOpen || s->channelOpen();
            if (!anyOpen && onlineCount() == 0) state = HostState::registered;
        }
    }
    notify();
}

void HostController::_onPeerDisconnected(const QString& clientId, const QString& deviceId) {
    AppLog::i(kHost, QStringLiteral("手机端断开: clientId=%1 deviceId=%2 (state=%3)").arg(clientId, deviceId, hostStateText(state)));
    if (state != HostState::registered && state != HostState::peerConnected) return;
    _dropPeer(clientId);
    state = onlineCount() == 0 ? HostState::registered : HostState::peerConnected;
    failureReason.reset();
    notify();
}

void HostController::_enterMaintenance(const QString& message) {
    if (maintenanceMessage) return;
    AppLog::w(kHost, QStringLiteral("进入维护态: ") + message);
    maintenanceMessage = message;
    state = HostState::idle;
    failureReason.reset();
    const auto snapshot = users;
    for (const HostUser& u : snapshot)
        if (!u.clientId.isEmpty()) _dropPeer(u.clientId);
    notify();
}

// ---------------------------------------------------------------------------------------
// Settings of this PC

QString HostController::deviceName() const { return IdentityStore::deviceName(); }

QCoro::Task<> HostController::setDeviceName(QString name) {
    name = name.trimmed();
    if (name.isEmpty() || name == deviceName()) co_return;
    IdentityStore::writeDeviceName(name);
    // The server learns the new name only from a new registration.
    if (!serverUrl.isEmpty()) {
        co_await disconnect();
        co_await connect(serverUrl);
    }
}

QString HostController::closeAction() const { return IdentityStore::closeAction(); }

QCoro::Task<> HostController::setCloseAction(QString action) {
    IdentityStore::setCloseAction(action);
    co_return;
}

// ---------------------------------------------------------------------------------------
// Protocol

void HostController::_onRawData(const QString& clientId, const QVariant& data) {
    if (auto message = Protocol::tryParseControlMessage(data)) {
        _onControl(clientId, *message);
        return;
    }
    if (data.typeId() == QMetaType::QByteArray) _onBinary(clientId, data.toByteArray());
    // Text that is no control message is ignored without a word.
}

void HostController::_onBinary(const QString&, const QByteArray&) {
    // The upload receiver takes binary data once uploads are served.
}

void HostController::_onControl(const QString& clientId, const ControlMessage& message) {
    using Handler = void (HostController::*)(const QString&, const QJsonObject&);
    static const QHash<QString, Handler> table = {
        {QStringLiteral("download:seek"), &HostController::_handleDownloadSeek},
        {QStringLiteral("recv-error"), &HostController::_handleRecvError},
        {QStringLiteral("recv-stats"), &HostController::_handleRecvStats},
        {QStringLiteral("client:diag"), &HostController::_handleClientDiag},
    };
    try {
        if (const auto it = table.constFind(message.type); it != table.constEnd()) {
            (this->*(*it))(clientId, message.data);
        } else if (message.type == QLatin1String("wall:rescrape")) {
            AppLog::i(QStringLiteral("wall"), QStringLiteral("手机端请求重新刮削 [%1]").arg(clientId));
        }
        // Every other known type is accepted; the areas that answer it register here as
        // they are served. Until then the message stays unanswered.
    } catch (const std::exception& e) {
        // A failing handler ends this message only.
        logHandlerFailure(message.type, QString::fromUtf8(e.what()));
    } catch (...) {
        logHandlerFailure(message.type, QStringLiteral("unknown error"));
    }
}

void HostController::_sendTo(const QString& clientId, const QJsonObject& message) { m_service->sendJsonTo(clientId, message); }

void HostController::_handleDownloadSeek(const QString& clientId, const QJsonObject& message) {
    const QJsonValue raw = message.value(QLatin1String("offset"));
    // A missing offset reads as -1; one of another kind fails the message.
    const std::optional<qint64> offset = raw.isUndefined() || raw.isNull() ? std::optional<qint64>(-1) : Json::truncated(raw);
    if (!offset || *offset < 0 || !activeDownloads.contains(clientId)) return;
    seekOffsets.insert(clientId, *offset);
}

void HostController::_handleRecvError(const QString& clientId, const QJsonObject& message) {
    PeerSession* session = m_service->session(clientId);
    if (!session) return;
    session->recvAborted = true;
    AppLog::w(QStringLiteral("download"), QStringLiteral("手机端接收失败(%1) %2 → 中止发送 [%3]")
                                               .arg(Json::text(message, "reason"), Json::text(message, "fileName"), clientId));
}

void HostController::_handleRecvStats(const QString& clientId, const QJsonObject& message) {
    const qint64 written = Json::integer(message.value(QLatin1String("written"))).value_or(0);
    const qint64 buffered = Json::integer(message.value(QLatin1String("buffered"))).value_or(0);
    if (PeerSession* session = m_service->session(clientId)) session->onConsumeStats(written, buffered);
}

void HostController::_handleClientDiag(const QString& clientId, const QJsonObject& message) {
    const QJsonValue events = message.value(QLatin1String("events"));
    if (!events.isArray()) return;
    const QJsonArray list = events.toArray();
    const qsizetype n = std::min<qsizetype>(list.size(), 20);
    for (qsizetype i = 0; i < n; ++i) {
        const QJsonValue entry = list.at(i);
        QString text = entry.isNull() ? QStringLiteral("null") : Json::text(entry);
        text.replace(QLatin1Char('\n'), QLatin1Char(' '));
        if (text.size() > 300) text = text.left(300) + QStringLiteral("…");
        AppLog::i(QStringLiteral("webdiag"), QStringLiteral("浏览器端诊断: %1 [%2]").arg(text, clientId));
    }
}

void HostController::_dropPeer(const QString& clientId) {
    _cleanupBrokenTransfers(clientId);
    activeDownloads.remove(clientId);
    seekOffsets.remove(clientId);
    for (HostUser& u : users) {
        if (u.clientId == clientId) {
            u.clientId.clear();
            AppLog::i(kHost, QStringLiteral("用户离线: %1 (%2)").arg(u.name, u.deviceId));
        }
    }
    m_service->removeSession(clientId);
}

// ---------------------------------------------------------------------------------------
// Status

int HostController::onlineCount() const {
    int n = 0;
    for (const HostUser& u : users)
        if (!u.clientId.isEmpty()) ++n;
    return n;
}

QString HostController::connTypeRaw() const {
    for (const auto& s : m_service->sessions())
        if (s->channelOpen()) return s->connType;
    return {};
}

QString HostController::connTypeLabel() const {
    for (const auto& s : m_service->sessions()) {
        if (!s->channelOpen()) continue;
        if (s->connType == QLatin1String("relay")) return QStringLiteral("服务器中转");
        if (s->connType == QLatin1String("direct")) return QStringLiteral("P2P直连");
        return QStringLiteral("探测中…");
    }
    return QStringLiteral("未连接");
}

HostUser* HostController::userByClientId(const QString& clientId) {
    if (clientId.isEmpty()) return nullptr;
    for (HostUser& u : users)
        if (u.clientId == clientId) return &u;
    return nullptr;
}
