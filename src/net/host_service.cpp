#include "net/host_service.h"

#include "app/app_log.h"
#include "app/identity_store.h"
#include "app/machine_id.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/models.h"
#include "core/version.h"
#include "net/socketio_client.h"
#include "platform/platform.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkInformation>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <QCoroNetworkReply>

#include <algorithm>

namespace {
const QString kHost = QStringLiteral("host");

QJsonObject payloadObject(const QJsonArray& args) {
    return !args.isEmpty() && args.at(0).isObject() ? args.at(0).toObject() : QJsonObject();
}

QStringList networkKinds() {
    QNetworkInformation* info = QNetworkInformation::instance();
    if (!info) return {QStringLiteral("unknown")};
    if (info->reachability() == QNetworkInformation::Reachability::Disconnected) return {QStringLiteral("none")};
    switch (info->transportMedium()) {
    case QNetworkInformation::TransportMedium::Ethernet: return {QStringLiteral("ethernet")};
    case QNetworkInformation::TransportMedium::WiFi: return {QStringLiteral("wifi")};
    case QNetworkInformation::TransportMedium::Cellular: return {QStringLiteral("mobile")};
    case QNetworkInformation::TransportMedium::Bluetooth: return {QStringLiteral("bluetooth")};
    default: return {QStringLiteral("other")};
    }
}
} // namespace

HostService::HostService(Clock& clock, QObject* parent) : QObject(parent), m_clock(clock) {
    hostToken = IdentityStore::loadOrCreateHostToken();
    m_http = new QNetworkAccessManager(this);
}

HostService::~HostService() {
    _stopNetworkWatch();
    if (m_socket) m_socket->close();
}

// ---------------------------------------------------------------------------------------
// Connection

QCoro::Task<> HostService::connect(QString url) {
    co_await dispose();
    disposed = false;
    reconnectAttempt = 0;
    blocked = false;
    baseUrl = url.endsWith(QLatin1Char('/')) ? url.chopped(1) : url;
    _startTurnRefresh();
    m_socket = std::make_unique<SocketIoClient>(m_clock, QUrl(baseUrl));
    SocketIoClient* socket = m_socket.get();
    QObject::connect(socket, &SocketIoClient::connected, this, [this] {
        reconnectAttempt = 0;
        AppLog::i(kHost, QStringLiteral("信令服务器已连接，发送 host:register (name=%1)").arg(deviceName));
        m_socket->emitEvent(QStringLiteral("host:register"), registrationPayload());
    });
    QObject::connect(socket, &SocketIoClient::connectError, this, [this](const QString& error) {
        AppLog::e(kHost, QStringLiteral("无法连接信令服务器"), error);
        if (onError) onError(QStringLiteral("无法连接信令服务器，请检查网络后重试"));
        // A failed first connection waits for the user; a failed reconnect keeps backing off,
        // or a host left alone would stay offline after one unlucky attempt.
        if (reconnectAttempt > 0) _scheduleReconnect();
    });
    QObject::connect(socket, &SocketIoClient::disconnected, this, [this](const QString&) {
        AppLog::i(kHost, QStringLiteral("信令连接断开，调度自动重连"));
        _scheduleReconnect();
    });
    QObject::connect(socket, &SocketIoClient::event, this, &HostService::_onEvent);
    socket->open();
    _startNetworkWatch();
}

QCoro::Task<> HostService::dispose() {
    disposed = true;
    m_turnRefreshTimer.reset();
    m_reconnectTimer.reset();
    _stopNetworkWatch();
    co_await closeAllSessions();
    m_sessions.clear();
    if (m_socket) {
        std::unique_ptr<SocketIoClient> socket = std::move(m_socket);
        QObject::disconnect(socket.get(), nullptr, this, nullptr);
        socket->close();
    }
}

QCoro::Task<> HostService::goOffline() {
    if (m_socket) m_socket->emitEvent(QStringLiteral("host:offline"));
    co_await dispose();
}

QCoro::Task<> HostService::closeAllSessions() {
    QStringList ids;
    for (const auto& s : m_sessions) ids << s->clientId;
    for (const QString& id : ids) co_await _closeSession(id);
}

QCoro::Task<> HostService::_closeSession(QString clientId) {
    const auto it = std::find_if(m_sessions.begin(), m_sessions.end(), [&](const auto& s) { return s->clientId == clientId; });
    if (it == m_sessions.end()) co_return;
    std::unique_ptr<PeerSession> session = std::move(*it);
    m_sessions.erase(it);
    co_await session->close();
}

bool HostService::socketConnected() const { return m_socket && m_socket->isConnected(); }

void HostService::_scheduleReconnect() {
    if (disposed || blocked) return;
    m_reconnectTimer.reset();
    const qint64 delay = reconnectAttempt >= 5 ? 30'000 : (1000LL << reconnectAttempt);
    ++reconnectAttempt;
    m_reconnectTimer = m_clock.once(delay, this, [this] {
        m_reconnectTimer.reset();
        if (disposed || !m_socket) return;
        m_socket->open();
    });
}

std::optional<qint64> HostService::pendingReconnectDelay() const {
    if (!m_reconnectTimer || !m_reconnectTimer->isActive()) return std::nullopt;
    return m_reconnectTimer->interval();
}

QJsonObject HostService::registrationPayload() const {
    return QJsonObject{
        {QStringLiteral("deviceName"), deviceName},
        {QStringLiteral("version"), QString::fromLatin1(kAppVersion)},
        {QStringLiteral("desktop"), _desktopPath()},
        {QStringLiteral("deviceId"), MachineId::get()},
        {QStringLiteral("hostToken"), hostToken},
        {QStringLiteral("activationCodes"), activationCodes},
    };
}

QString HostService::_desktopPath() {
    try {
        return Platform::desktopPath();
    } catch (...) {
        return {};
    }
}

// ---------------------------------------------------------------------------------------
// Received events

void HostService::_onEvent(const QString& name, const QJsonArray& args) {
    const bool isObject = !args.isEmpty() && args.at(0).isObject();
    const QJsonObject p = payloadObject(args);
    if (name == QLatin1String("host:registered")) {
        if (!isObject) return;
        const QString code = Json::text(p, "pairCode");
        const bool reset = p.value(QLatin1String("reset")).toBool(false) && p.value(QLatin1String("reset")).isBool();
        AppLog::i(kHost, QStringLiteral("收到 host:registered: ") + code + (reset ? QStringLiteral(" (reset)") : QString()));
        if (onRegistered) onRegistered(code, reset);
    } else if (name == QLatin1String("pair:code-changed")) {
        if (isObject && onPairCodeChanged) onPairCodeChanged(Json::text(p, "pairCode"));
    } else if (name == QLatin1String("host:client-joined")) {
        AppLog::i(kHost, QStringLiteral("收到 host:client-joined"));
        if (onClientJoined) onClientJoined(p);
    } else if (name == QLatin1String("host:code-used")) {
        const QString code = Json::text(p, "code");
        if (code.isEmpty()) return;
        AppLog::i(kHost, QStringLiteral("激活码已被手机端使用: ") + code);
        if (onCodeUsed) onCodeUsed(code);
    } else if (name == QLatin1String("host:reset-requested")) {
        AppLog::i(kHost, QStringLiteral("收到 host:reset-requested（后台重置本机，清理本地身份）"));
        if (onResetRequested) onResetRequested();
    } else if (name == QLatin1String("upgrade:notify")) {
        AppLog::i(kHost, QStringLiteral("收到服务器升级通知: 最新 v") + Json::text(p, "latest"));
        if (onUpgradeNotify) onUpgradeNotify();
    } else if (name == QLatin1String("maintenance:notify")) {
        const bool enabled = p.value(QLatin1String("enabled")).isBool() && p.value(QLatin1String("enabled")).toBool();
        AppLog::i(kHost, QStringLiteral("收到服务器维护状态广播: ") + (enabled ? QStringLiteral("开启") : QStringLiteral("关闭")));
        if (onMaintenanceNotify) onMaintenanceNotify(enabled, Json::text(p, "message"));
    } else if (name == QLatin1String("upgrade:confirmed")) {
        const QString latest = Json::text(p, "latest");
        AppLog::i(kHost, QStringLiteral("管理员已确认升级，开始静默升级: 最新 v") + latest);
        if (onUpgradeConfirmed) onUpgradeConfirmed(latest);
    } else if (name == QLatin1String("host:error")) {
        _onHostError(p);
    } else if (name == QStringLiteral("signal:server→host")) {
        if (!isObject || !p.value(QLatin1String("signal")).isObject()) return;
        const QJsonObject signal = p.value(QLatin1String("signal")).toObject();
        const QString from = Json::text(p, "from");
        AppLog::i(kHost, QStringLiteral("收到信令: %1 from=%2").arg(Json::text(signal, "type"), from));
        _handleSignal(from, signal);
    } else if (name == QLatin1String("peer:disconnected")) {
        const QString clientId = Json::text(p, "clientId");
        AppLog::i(kHost, QStringLiteral("收到 peer:disconnected clientId=") + clientId);
        if (onPeerDisconnected) onPeerDisconnected(clientId, Json::text(p, "deviceId"));
    } else if (name == QLatin1String("peer:kicked")) {
        QString reason = Json::text(p, "reason");
        if (!p.contains(QLatin1String("reason")) || p.value(QLatin1String("reason")).isNull()) reason = QStringLiteral("已被移出");
        AppLog::i(kHost, QStringLiteral("收到 peer:kicked: ") + reason);
        if (onKicked) onKicked(reason);
    }
}

void HostService::_onHostError(const QJsonObject& p) {
    const QString reason = Json::text(p, "reason");
    if (reason == QLatin1String("VERSION_NOT_SUPPORTED") || reason == QLatin1String("VERSION_BLOCKED")) {
        const QString minVersion = Json::text(p, "minVersion");
        const QString why = reason == QLatin1String("VERSION_BLOCKED") ? QStringLiteral("版本已停用") : QStringLiteral("版本已不再支持");
        AppLog::w(kHost, QStringLiteral("服务器拒绝注册: %1（最低 v%2）").arg(why, minVersion));
        blocked = true;
        if (onVersionBlocked) onVersionBlocked(minVersion);
    } else if (reason == QLatin1String("MAINTENANCE")) {
        const QString message = Json::text(p, "message");
        AppLog::w(kHost, QStringLiteral("服务器维护中: ") + message);
        blocked = true;
        if (onMaintenance) onMaintenance(message);
    } else {
        AppLog::w(kHost, QStringLiteral("服务器错误: ") + reason);
        if (onError) onError(reason);
    }
}

void HostService::_handleSignal(const QString& from, const QJsonObject& signal) {
    if (PeerSession* s = session(from)) s->handleSignal(signal);
}

// ---------------------------------------------------------------------------------------
// Emitted events

void HostService::ackReset() {
    if (!m_socket) return;
    if (m_socket->emitEvent(QStringLiteral("host:reset-ack")))
        AppLog::i(kHost, QStringLiteral("已回执重置完成 (host:reset-ack)"));
    else
        AppLog::w(kHost, QStringLiteral("发送重置回执失败"), QStringLiteral("信令未连接"));
}

void HostService::reportUpgradeResult(const QString& error) {
    if (!socketConnected()) return;
    m_socket->emitEvent(QStringLiteral("upgrade:desktop-result"), QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}});
    AppLog::i(kHost, QStringLiteral("升级结果已上报: ok=false ") + error);
}

void HostService::_sendSignal(const QString& clientId, const QJsonObject& signal) {
    AppLog::i(kHost, QStringLiteral("发送信令: %1 to=%2").arg(Json::text(signal, "type"), clientId));
    if (m_socket)
        m_socket->emitEvent(QStringLiteral("signal:host→client"), QJsonObject{{QStringLiteral("signal"), signal}, {QStringLiteral("to"), clientId}});
}

void HostService::kickClient(const QString& clientId, bool permanent) {
    if (m_socket)
        m_socket->emitEvent(QStringLiteral("admin:kick"), QJsonObject{{QStringLiteral("clientId"), clientId}, {QStringLiteral("permanent"), permanent}});
}

void HostService::syncActCodes(const QJsonArray& codes) {
    activationCodes = codes;
    if (!socketConnected()) return;
    m_socket->emitEvent(QStringLiteral("host:sync-codes"), QJsonObject{{QStringLiteral("codes"), codes}});
    AppLog::i(kHost, QStringLiteral("激活码已同步服务器: %1 个").arg(codes.size()));
}

// ---------------------------------------------------------------------------------------
// HTTP

QCoro::Task<HostService::HttpResult> HostService::_http(QString verb, QString path, QByteArray body, qint64 openTimeoutMs,
                                                         qint64 replyTimeoutMs) {
    HttpResult result;
    QNetworkRequest request(QUrl(baseUrl + path));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = nullptr;
    if (verb == QLatin1String("POST")) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json; charset=utf-8"));
        reply = m_http->post(request, body);
    } else {
        reply = m_http->get(request);
    }
    bool timedOut = false;
    // First limit: until the response starts; second limit (when given): until it is complete.
    std::unique_ptr<ClockTimer> limit = m_clock.once(openTimeoutMs, reply, [reply, &timedOut] {
        timedOut = true;
        reply->abort();
    });
    if (replyTimeoutMs > 0) {
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&, reply] {
            limit = m_clock.once(replyTimeoutMs, reply, [reply, &timedOut] {
                timedOut = true;
                reply->abort();
            });
        });
    }
    if (!reply->isFinished()) co_await reply;
    limit.reset();
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->isOpen()) result.body = reply->readAll();
    if (timedOut) result.error = QStringLiteral("请求超时");
    else if (reply->error() != QNetworkReply::NoError && result.status == 0) result.error = reply->errorString();
    reply->deleteLater();
    co_return result;
}

QCoro::Task<std::optional<QJsonObject>> HostService::fetchTurnConfig() {
    if (baseUrl.isEmpty()) co_return std::nullopt;
    const HttpResult r = co_await _http(QStringLiteral("GET"), QStringLiteral("/api/turn"), {}, kTurnFetchTimeoutMs, 0);
    if (!r.error.isEmpty()) {
        AppLog::w(kHost, QStringLiteral("预取 TURN 配置失败（自检用 STUN 配置）"), r.error);
        co_return std::nullopt;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(r.body);
    if (r.status != 200 || !doc.isObject() || doc.object().value(QLatin1String("ok")) != QJsonValue(true)) co_return std::nullopt;
    const QJsonObject o = doc.object();
    co_return QJsonObject{{QStringLiteral("urls"), o.value(QLatin1String("urls"))},
                          {QStringLiteral("username"), Json::text(o, "username")},
                          {QStringLiteral("credential"), Json::text(o, "credential")},
                          {QStringLiteral("relayRate"), o.value(QLatin1String("relayRate"))}};
}

void HostService::_startTurnRefresh() {
    m_turnRefreshTimer = m_clock.every(kTurnRefreshMs, this, [this] { detach(_refreshTurnIfExpiring()); });
    detach(_refreshTurnIfExpiring());
}

QCoro::Task<> HostService::_refreshTurnIfExpiring() {
    if (baseUrl.isEmpty() || !turn) co_return;
    const QString username = Json::text(*turn, "username");
    bool isNumber = false;
    const qint64 expiry = username.section(QLatin1Char(':'), 0, 0).toLongLong(&isNumber);
    if (!isNumber) co_return;
    const qint64 remaining = expiry - m_clock.nowMs() / 1000;
    if (remaining >= 601) co_return;
    AppLog::i(kHost, QStringLiteral("TURN 凭证剩余 %1s，静默续期").arg(remaining));
    const HttpResult r = co_await _http(QStringLiteral("GET"), QStringLiteral("/api/turn"), {}, kTurnFetchTimeoutMs, 0);
    if (!r.error.isEmpty()) {
        AppLog::w(kHost, QStringLiteral("TURN 凭证续期失败（下个周期重试）"), r.error);
        co_return;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(r.body);
    if (r.status != 200 || !doc.isObject() || doc.object().value(QLatin1String("ok")) != QJsonValue(true)) co_return;
    const QJsonObject o = doc.object();
    QJsonObject fresh = *turn;
    fresh.insert(QStringLiteral("urls"), o.value(QLatin1String("urls")));
    fresh.insert(QStringLiteral("username"), Json::text(o, "username"));
    fresh.insert(QStringLiteral("credential"), Json::text(o, "credential"));
    turn = fresh;
    AppLog::i(kHost, QStringLiteral("TURN 凭证已续期（下次连接生效）"));
}

QCoro::Task<QJsonObject> HostService::syncSharesToServer(QJsonArray shares) {
    if (baseUrl.isEmpty()) co_return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("未配置服务器")}};
    const QJsonObject payload{{QStringLiteral("deviceId"), MachineId::get()}, {QStringLiteral("hostToken"), hostToken}, {QStringLiteral("shares"), shares}};
    const QByteArray body = QJsonDocument(payload).toJson(QJsonDocument::Compact);
    const HttpResult r = co_await _http(QStringLiteral("POST"), QStringLiteral("/api/shares/sync"), body, kShareSyncTimeoutMs, kShareSyncTimeoutMs);
    if (!r.error.isEmpty()) {
        AppLog::w(kHost, QStringLiteral("共享同步异常"), r.error);
        co_return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), r.error}};
    }
    const QString text = QString::fromUtf8(r.body);
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(r.body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        const QString error = QStringLiteral("无效的 JSON 响应: ") + parseError.errorString();
        AppLog::w(kHost, QStringLiteral("共享同步异常"), error);
        co_return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
    }
    if (doc.isObject() && doc.object().value(QLatin1String("ok")) == QJsonValue(true)) {
        AppLog::i(kHost, QStringLiteral("共享已同步到服务器: %1 条").arg(shares.size()));
        co_return doc.object();
    }
    AppLog::w(kHost, QStringLiteral("共享同步失败: %1 %2").arg(r.status).arg(text));
    co_return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), text}};
}

// ---------------------------------------------------------------------------------------
// Network watch

void HostService::_startNetworkWatch() {
    if (!m_networkWatch.isEmpty()) return;
    if (!QNetworkInformation::instance() && !QNetworkInformation::loadDefaultBackend()) {
        static bool logged = false;
        if (!logged) AppLog::w(QStringLiteral("conn"), QStringLiteral("网络变化监听不可用，已跳过"));
        logged = true;
        return;
    }
    QNetworkInformation* info = QNetworkInformation::instance();
    auto changed = [this] { _onNetworkChanged(networkKinds()); };
    m_networkWatch << QObject::connect(info, &QNetworkInformation::reachabilityChanged, this, changed);
    m_networkWatch << QObject::connect(info, &QNetworkInformation::transportMediumChanged, this, changed);
}

void HostService::_stopNetworkWatch() {
    for (const auto& c : std::as_const(m_networkWatch)) QObject::disconnect(c);
    m_networkWatch.clear();
}

void HostService::_onNetworkChanged(const QStringList& kinds) {
    AppLog::i(QStringLiteral("conn"), QStringLiteral("网络类型变化: ") + kinds.join(QLatin1Char(',')));
    for (const auto& s : m_sessions)
        if (s->channelOpen() && s->connType == QLatin1String("relay")) s->restartIce();
}

// ---------------------------------------------------------------------------------------
// Sessions

void HostService::sendJsonTo(const QString&, const QJsonObject&) {}

void HostService::sendBinaryTo(const QString&, const QByteArray&) {}

PeerSession* HostService::session(const QString& clientId) const {
    for (const auto& s : m_sessions)
        if (s->clientId == clientId) return s.get();
    return nullptr;
}

PeerSession* HostService::addSession(std::unique_ptr<PeerSession> session) {
    removeSession(session->clientId);
    m_sessions.push_back(std::move(session));
    return m_sessions.back().get();
}

void HostService::removeSession(const QString& clientId) { detach(_closeSession(clientId)); }
