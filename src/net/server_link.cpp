/*
 * Keeps the host's Socket.IO link to the signalling server and its HTTP calls to the same base
 * URL. connect tears down any previous link, opens a new client, registers on every successful
 * connection, and reconnects with exponential back-off. Incoming events are looked up by name in a
 * static table; each handler logs and hands the payload to the listener. Outgoing events are
 * written only while a socket exists. One HTTP helper with open and reply timeouts serves the TURN
 * fetch, the periodic TURN renewal and the share sync. m_disposed and m_blocked stop reconnects
 * after dispose or after the server refuses the host.
 */
#include "net/server_link.h"

#include "core/app_log.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/identity_store.h"
#include "core/machine_id.h"
#include "core/models.h"
#include "core/version.h"
#include "net/socketio_client.h"
#include "platform/platform.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <QCoroNetworkReply>

namespace {
const QString kHost = QStringLiteral("host");
} // namespace

// A missing or non-object clientInfo leaves every field empty. deviceId falls back to clientId,
// and an empty name falls back to a fixed default. turn and directRate are set only when present
// with the right JSON type, and keep their defaults otherwise.
PhoneJoin PhoneJoin::fromJson(const QJsonObject& join) {
    PhoneJoin j;
    const QJsonValue rawInfo = join.value(QLatin1String("clientInfo"));
    const QJsonObject info = rawInfo.isObject() ? rawInfo.toObject() : QJsonObject();
    j.clientId = Json::stringOr(info.value(QLatin1String("id")));
    j.deviceId = Json::stringOr(info.value(QLatin1String("deviceId")));
    if (j.deviceId.isEmpty()) j.deviceId = j.clientId;
    j.name = Json::stringOr(info.value(QLatin1String("name")));
    if (j.name.isEmpty()) j.name = QStringLiteral("手机");
    j.activationCode = Json::stringOrNone(info.value(QLatin1String("activationCode")));
    j.shareToken = Json::stringOrNone(info.value(QLatin1String("shareToken")));
    const QJsonValue turn = join.value(QLatin1String("turn"));
    if (turn.isObject()) j.turn = turn.toObject();
    const QJsonValue rate = join.value(QLatin1String("directRate"));
    if (rate.isDouble()) j.directRate = rate.toDouble();
    return j;
}

ServerLink::ServerLink(Clock& clock, ServerLinkListener& listener, QObject* parent)
    : QObject(parent), m_clock(clock), m_listener(listener) {
    // The host token is fixed for the object's lifetime and is sent both in registration and in
    // share sync.
    m_hostToken = IdentityStore::loadOrCreateHostToken();
    m_http = new QNetworkAccessManager(this);
}

ServerLink::~ServerLink() {
    // Closed before the unique_ptr destroys the client.
    if (m_socket) m_socket->close();
}

// ---------------------------------------------------------------------------------------
// Connection

QCoro::Task<> ServerLink::connect(QString url) {
    // Tearing down first means a second connect never leaves two sockets or two timers. dispose
    // sets m_disposed, which must then be cleared, or every reconnect would be refused.
    auto down = dispose();
    co_await std::move(down);
    m_disposed = false;
    // A new connect starts the back-off from 1 s and lifts any earlier version or maintenance
    // block.
    m_reconnectAttempt = 0;
    m_blocked = false;
    // Only one trailing slash is dropped, so paths such as "/api/turn" append without doubling it.
    m_baseUrl = url.endsWith(QLatin1Char('/')) ? url.chopped(1) : url;
    _startTurnRefresh();
    // The link to the server lives in real time (pings, handshake); the back-off uses m_clock.
    m_socket = std::make_unique<SocketIoClient>(Clock::system(), QUrl(m_baseUrl));
    SocketIoClient* socket = m_socket.get();
    QObject::connect(socket, &SocketIoClient::connected, this, [this] {
        // The back-off resets only on a real connection. Registering on every connect, reconnects
        // included, makes the server see the host again after each drop.
        m_reconnectAttempt = 0;
        m_retryUntilConnected = false;
        AppLog::i(kHost, QStringLiteral("信令服务器已连接，发送 host:register (name=%1)").arg(m_deviceName));
        m_socket->emitEvent(QStringLiteral("host:register"), registrationPayload());
    });
    QObject::connect(socket, &SocketIoClient::connectError, this, [this](const QString& error) {
        AppLog::e(kHost, QStringLiteral("无法连接信令服务器"), error);
        m_listener.onError(QStringLiteral("无法连接信令服务器，请检查网络后重试"));
        // A failed first connection waits for the user, unless the host connected by itself;
        // a failed reconnect keeps backing off, or a host left alone would stay offline after
        // one unlucky attempt.
        if (m_reconnectAttempt > 0 || m_retryUntilConnected) _scheduleReconnect();
    });
    // Every drop schedules a reconnect, which _scheduleReconnect refuses after dispose or a block.
    QObject::connect(socket, &SocketIoClient::disconnected, this, [this](const QString&) {
        AppLog::i(kHost, QStringLiteral("信令连接断开，调度自动重连"));
        _scheduleReconnect();
    });
    QObject::connect(socket, &SocketIoClient::event, this, &ServerLink::_onEvent);
    socket->open();
}

QCoro::Task<> ServerLink::dispose() {
    // The flag is set first, so a timer callback or a reconnect request arriving during teardown
    // does nothing.
    m_disposed = true;
    m_turnRefreshTimer.reset();
    m_reconnectTimer.reset();
    if (m_socket) {
        std::unique_ptr<SocketIoClient> socket = std::move(m_socket);
        // Handlers are detached before close, so closing cannot reach the disconnected handler and
        // schedule a reconnect.
        QObject::disconnect(socket.get(), nullptr, this, nullptr);
        socket->close();
    }
    co_return;
}

void ServerLink::sendOffline() {
    // goOffline calls this before dispose, because dispose drops the socket the event needs.
    if (m_socket) m_socket->emitEvent(QStringLiteral("host:offline"));
}

QCoro::Task<> ServerLink::goOffline() {
    sendOffline();
    auto down = dispose();
    co_await std::move(down);
}

bool ServerLink::socketConnected() const { return m_socket && m_socket->isConnected(); }

void ServerLink::_scheduleReconnect() {
    if (m_disposed || m_blocked) return;
    m_reconnectTimer.reset();
    // Attempts 0 to 4 wait 1, 2, 4, 8 and 16 s; from the fifth on the wait is 30 s. For example,
    // the third scheduled reconnect (attempt 2) waits 4 s.
    const qint64 delay = m_reconnectAttempt >= 5 ? 30'000 : (1000LL << m_reconnectAttempt);
    ++m_reconnectAttempt;
    m_reconnectTimer = m_clock.once(delay, this, [this] {
        m_reconnectTimer.reset();
        // Checked again because dispose may run between scheduling and firing. The same client is
        // reopened, so its signal connections stay in place.
        if (m_disposed || !m_socket) return;
        m_socket->open();
    });
}

std::optional<qint64> ServerLink::pendingReconnectDelay() const {
    if (!m_reconnectTimer || !m_reconnectTimer->isActive()) return std::nullopt;
    // This is the configured interval of the pending timer, not the time left on it.
    return m_reconnectTimer->interval();
}

// The last synced activation codes travel with every registration, so a reconnect restores them on
// the server.
QJsonObject ServerLink::registrationPayload() const {
    return QJsonObject{
        {QStringLiteral("deviceName"), m_deviceName},
        {QStringLiteral("version"), QString::fromLatin1(kAppVersion)},
        {QStringLiteral("desktop"), _desktopPath()},
        {QStringLiteral("deviceId"), MachineId::get()},
        {QStringLiteral("hostToken"), m_hostToken},
        {QStringLiteral("activationCodes"), m_activationCodes},
    };
}

QString ServerLink::_desktopPath() {
    // Any exception from the platform gives an empty desktop path, so registration still goes out.
    try {
        return Platform::desktopPath();
    } catch (...) {
        return {};
    }
}

// ---------------------------------------------------------------------------------------
// Received events

const QHash<QString, ServerLink::Handler>& ServerLink::_eventTable() {
    // Built once on first use. Names missing from the table are ignored by _onEvent.
    static const QHash<QString, Handler> table = {
        {QStringLiteral("host:registered"), &ServerLink::_onRegistered},
        {QStringLiteral("pair:code-changed"), &ServerLink::_onPairCodeChanged},
        {QStringLiteral("host:client-joined"), &ServerLink::_onClientJoined},
        {QStringLiteral("host:code-used"), &ServerLink::_onCodeUsed},
        {QStringLiteral("host:reset-requested"), &ServerLink::_onResetRequested},
        {QStringLiteral("upgrade:notify"), &ServerLink::_onUpgradeNotify},
        {QStringLiteral("maintenance:notify"), &ServerLink::_onMaintenanceNotify},
        {QStringLiteral("upgrade:confirmed"), &ServerLink::_onUpgradeConfirmed},
        {QStringLiteral("host:error"), &ServerLink::_onHostError},
        {QStringLiteral("signal:server→host"), &ServerLink::_onSignal},
        {QStringLiteral("peer:disconnected"), &ServerLink::_onPeerDisconnected},
        {QStringLiteral("peer:kicked"), &ServerLink::_onPeerKicked},
    };
    return table;
}

void ServerLink::_onEvent(const QString& name, const QJsonArray& args) {
    const auto it = _eventTable().constFind(name);
    if (it == _eventTable().constEnd()) return;
    Payload p;
    // Only an object first argument counts. Otherwise p.object stays empty, and handlers that read
    // it without checking get empty strings.
    p.isObject = !args.isEmpty() && args.at(0).isObject();
    if (p.isObject) p.object = args.at(0).toObject();
    (this->*(*it))(p);
}

void ServerLink::_onRegistered(const Payload& p) {
    // Nothing is reported unless the payload is an object. The reset flag counts only as a literal
    // JSON true.
    if (!p.isObject) return;
    const QString code = Json::text(p.object, "pairCode");
    const QJsonValue reset = p.object.value(QLatin1String("reset"));
    const bool isReset = reset.isBool() && reset.toBool();
    AppLog::i(kHost, QStringLiteral("收到 host:registered: ") + code + (isReset ? QStringLiteral(" (reset)") : QString()));
    m_listener.onRegistered(code, isReset);
}

void ServerLink::_onPairCodeChanged(const Payload& p) {
    if (p.isObject) m_listener.onPairCodeChanged(Json::text(p.object, "pairCode"));
}

void ServerLink::_onClientJoined(const Payload& p) {
    AppLog::i(kHost, QStringLiteral("收到 host:client-joined"));
    // There is no object check here, so an empty payload still reaches the listener, with empty
    // ids and the default name.
    m_listener.onClientJoined(PhoneJoin::fromJson(p.object));
}

void ServerLink::_onCodeUsed(const Payload& p) {
    const QString code = Json::text(p.object, "code");
    // An event without a code is ignored.
    if (code.isEmpty()) return;
    AppLog::i(kHost, QStringLiteral("激活码已被手机端使用: ") + code);
    m_listener.onCodeUsed(code);
}

void ServerLink::_onResetRequested(const Payload&) {
    AppLog::i(kHost, QStringLiteral("收到 host:reset-requested（后台重置本机，清理本地身份）"));
    m_listener.onResetRequested();
}

void ServerLink::_onUpgradeNotify(const Payload& p) {
    AppLog::i(kHost, QStringLiteral("收到服务器升级通知: 最新 v") + Json::text(p.object, "latest"));
    m_listener.onUpgradeNotify();
}

void ServerLink::_onMaintenanceNotify(const Payload& p) {
    const QJsonValue enabledValue = p.object.value(QLatin1String("enabled"));
    const bool enabled = enabledValue.isBool() && enabledValue.toBool();
    AppLog::i(kHost, QStringLiteral("收到服务器维护状态广播: ") + (enabled ? QStringLiteral("开启") : QStringLiteral("关闭")));
    m_listener.onMaintenanceNotify(enabled, Json::text(p.object, "message"));
}

void ServerLink::_onUpgradeConfirmed(const Payload& p) {
    const QString latest = Json::text(p.object, "latest");
    AppLog::i(kHost, QStringLiteral("管理员已确认升级，开始静默升级: 最新 v") + latest);
    m_listener.onUpgradeConfirmed(latest);
}

void ServerLink::_onHostError(const Payload& p) {
    const QString reason = Json::text(p.object, "reason");
    // Both version refusals set m_blocked, which stops every reconnect until the next connect call
    // clears it.
    if (reason == QLatin1String("VERSION_NOT_SUPPORTED") || reason == QLatin1String("VERSION_BLOCKED")) {
        const QString minVersion = Json::text(p.object, "minVersion");
        const QString why = reason == QLatin1String("VERSION_BLOCKED") ? QStringLiteral("版本已停用") : QStringLiteral("版本已不再支持");
        AppLog::w(kHost, QStringLiteral("服务器拒绝注册: %1（最低 v%2）").arg(why, minVersion));
        m_blocked = true;
        m_listener.onVersionBlocked(minVersion);
    } else if (reason == QLatin1String("MAINTENANCE")) {
        const QString message = Json::text(p.object, "message");
        AppLog::w(kHost, QStringLiteral("服务器维护中: ") + message);
        // Maintenance blocks reconnects just as a version refusal does.
        m_blocked = true;
        m_listener.onMaintenance(message);
    } else {
        AppLog::w(kHost, QStringLiteral("服务器错误: ") + reason);
        // Any other reason only reports the error; reconnecting carries on.
        m_listener.onError(reason);
    }
}

void ServerLink::_onSignal(const Payload& p) {
    // A payload without an object under "signal" is dropped without logging.
    if (!p.isObject || !p.object.value(QLatin1String("signal")).isObject()) return;
    const QJsonObject signal = p.object.value(QLatin1String("signal")).toObject();
    const QString from = Json::text(p.object, "from");
    AppLog::i(kHost, QStringLiteral("收到信令: %1 from=%2").arg(Json::text(signal, "type"), from));
    m_listener.onSignal(from, signal);
}

void ServerLink::_onPeerDisconnected(const Payload& p) {
    const QString clientId = Json::text(p.object, "clientId");
    AppLog::i(kHost, QStringLiteral("收到 peer:disconnected clientId=") + clientId);
    m_listener.onPeerDisconnected(clientId, Json::text(p.object, "deviceId"));
}

void ServerLink::_onPeerKicked(const Payload& p) {
    const QJsonValue given = p.object.value(QLatin1String("reason"));
    // A missing or null reason falls back to a fixed text.
    const QString reason = given.isUndefined() || given.isNull() ? QStringLiteral("已被移出") : Json::text(given);
    AppLog::i(kHost, QStringLiteral("收到 peer:kicked: ") + reason);
    m_listener.onKicked(reason);
}

// ---------------------------------------------------------------------------------------
// Emitted events

void ServerLink::ackReset() {
    if (!m_socket) return;
    // emitEvent's result decides which line is logged; there is no retry.
    if (m_socket->emitEvent(QStringLiteral("host:reset-ack")))
        AppLog::i(kHost, QStringLiteral("已回执重置完成 (host:reset-ack)"));
    else
        AppLog::w(kHost, QStringLiteral("发送重置回执失败"), QStringLiteral("信令未连接"));
}

void ServerLink::reportUpgradeResult(const QString& error) {
    if (!socketConnected()) return;
    // This method reports only failures, so "ok" is always false.
    m_socket->emitEvent(QStringLiteral("upgrade:desktop-result"), QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}});
    AppLog::i(kHost, QStringLiteral("升级结果已上报: ok=false ") + error);
}

void ServerLink::_sendSignal(const QString& clientId, const QJsonObject& signal) {
    // Logged even when there is no socket and nothing is sent.
    AppLog::i(kHost, QStringLiteral("发送信令: %1 to=%2").arg(Json::text(signal, "type"), clientId));
    if (m_socket)
        m_socket->emitEvent(QStringLiteral("signal:host→client"), QJsonObject{{QStringLiteral("signal"), signal}, {QStringLiteral("to"), clientId}});
}

void ServerLink::kickClient(const QString& clientId, bool permanent) {
    if (m_socket)
        m_socket->emitEvent(QStringLiteral("admin:kick"), QJsonObject{{QStringLiteral("clientId"), clientId}, {QStringLiteral("permanent"), permanent}});
}

void ServerLink::syncActCodes(const QJsonArray& codes) {
    // Stored even while disconnected, so the next registration payload carries these codes.
    m_activationCodes = codes;
    if (!socketConnected()) return;
    m_socket->emitEvent(QStringLiteral("host:sync-codes"), QJsonObject{{QStringLiteral("codes"), codes}});
    AppLog::i(kHost, QStringLiteral("激活码已同步服务器: %1 个").arg(codes.size()));
}

// ---------------------------------------------------------------------------------------
// HTTP

QCoro::Task<ServerLink::HttpResult> ServerLink::_http(QString verb, QString path, QByteArray body, qint64 openTimeoutMs,
                                                      qint64 replyTimeoutMs) {
    HttpResult result;
    QNetworkRequest request(QUrl(m_baseUrl + path));
    // Redirects are not followed: a 3xx reply comes back with its own status and body.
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
        // When headers arrive, assigning `limit` destroys the open timer and starts a fresh one
        // for the rest of the body. For example, share sync gets kShareSyncTimeoutMs to the first
        // bytes and the same again to completion.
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
    // An aborted reply is closed, so a timeout returns no body.
    if (reply->isOpen()) result.body = reply->readAll();
    // A timeout takes precedence. A network error counts only when no HTTP status arrived, so a
    // 404 or 500 is returned as status and body for the caller to judge.
    if (timedOut) result.error = QStringLiteral("请求超时");
    else if (reply->error() != QNetworkReply::NoError && result.status == 0) result.error = reply->errorString();
    reply->deleteLater();
    co_return result;
}

QCoro::Task<ServerLink::TurnReply> ServerLink::_getTurn() {
    TurnReply out;
    // Passing 0 as the reply timeout means only the open timeout applies.
    auto request = _http(QStringLiteral("GET"), QStringLiteral("/api/turn"), {}, kTurnFetchTimeoutMs, 0);
    const HttpResult r = co_await std::move(request);
    if (!r.error.isEmpty()) {
        out.error = r.error;
        co_return out;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(r.body);
    // Non-200, non-JSON or a missing "ok": true yields neither a turn nor an error, so callers
    // treat it as no TURN offer, without a warning.
    if (r.status != 200 || !doc.isObject() || doc.object().value(QLatin1String("ok")) != QJsonValue(true)) co_return out;
    const QJsonObject o = doc.object();
    // Only these four members are kept; username and credential are taken as text.
    out.turn = QJsonObject{{QStringLiteral("urls"), o.value(QLatin1String("urls"))},
                           {QStringLiteral("username"), Json::text(o, "username")},
                           {QStringLiteral("credential"), Json::text(o, "credential")},
                           {QStringLiteral("relayRate"), o.value(QLatin1String("relayRate"))}};
    co_return out;
}

QCoro::Task<std::optional<QJsonObject>> ServerLink::fetchTurnConfig() {
    // Before connect has set a base URL, there is nothing to fetch.
    if (m_baseUrl.isEmpty()) co_return std::nullopt;
    auto request = _getTurn();
    const TurnReply reply = co_await std::move(request);
    if (!reply.error.isEmpty()) AppLog::w(kHost, QStringLiteral("预取 TURN 配置失败（自检用 STUN 配置）"), reply.error);
    co_return reply.turn;
}

void ServerLink::_startTurnRefresh() {
    // Runs one check now and one each kTurnRefreshMs. Each check is detached and never awaited.
    m_turnRefreshTimer = m_clock.every(kTurnRefreshMs, this, [this] { detach(_refreshTurnIfExpiring()); });
    detach(_refreshTurnIfExpiring());
}

QCoro::Task<> ServerLink::_refreshTurnIfExpiring() {
    const std::optional<QJsonObject> turn = m_listener.currentTurn();
    // Nothing is renewed without a server or when the listener holds no TURN offer.
    if (m_baseUrl.isEmpty() || !turn) co_return;
    bool isNumber = false;
    // The expiry is the username's part before the first colon, read as Unix seconds. A username
    // that does not start with a number is never renewed.
    const qint64 expiry = Json::text(*turn, "username").section(QLatin1Char(':'), 0, 0).toLongLong(&isNumber);
    if (!isNumber) co_return;
    const qint64 remaining = expiry - m_clock.nowMs() / 1000;
    // Renews when 600 s or less remain, expired credentials included. For example, an expiry of
    // 5000 with the clock at 4500000 ms leaves 500 s, so a renewal starts.
    if (remaining >= 601) co_return;
    AppLog::i(kHost, QStringLiteral("TURN 凭证剩余 %1s，静默续期").arg(remaining));
    auto request = _getTurn();
    const TurnReply reply = co_await std::move(request);
    if (!reply.error.isEmpty()) {
        AppLog::w(kHost, QStringLiteral("TURN 凭证续期失败（下个周期重试）"), reply.error);
        co_return;
    }
    // A join that took the TURN offer away meanwhile is not overruled.
    if (!reply.turn || !m_listener.currentTurn()) co_return;
    m_listener.onTurnRenewed(*reply.turn);
    AppLog::i(kHost, QStringLiteral("TURN 凭证已续期（下次连接生效）"));
}

QCoro::Task<QJsonObject> ServerLink::syncSharesToServer(QJsonArray shares) {
    // Failures come back as {"ok": false, "error": ...} objects rather than exceptions, matching
    // the server's own shape.
    if (m_baseUrl.isEmpty()) co_return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("未配置服务器")}};
    const QJsonObject payload{{QStringLiteral("deviceId"), MachineId::get()}, {QStringLiteral("hostToken"), m_hostToken}, {QStringLiteral("shares"), shares}};
    const QByteArray body = QJsonDocument(payload).toJson(QJsonDocument::Compact);
    // The same limit applies both until the response starts and until it completes.
    auto request = _http(QStringLiteral("POST"), QStringLiteral("/api/shares/sync"), body, kShareSyncTimeoutMs, kShareSyncTimeoutMs);
    const HttpResult r = co_await std::move(request);
    if (!r.error.isEmpty()) {
        AppLog::w(kHost, QStringLiteral("共享同步异常"), r.error);
        co_return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), r.error}};
    }
    // The raw text is kept as the error for a reply that parses but does not report success.
    const QString text = QString::fromUtf8(r.body);
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(r.body, &parseError);
    // An empty body fails here as well, since it is not valid JSON.
    if (parseError.error != QJsonParseError::NoError) {
        const QString error = QStringLiteral("无效的 JSON 响应: ") + parseError.errorString();
        AppLog::w(kHost, QStringLiteral("共享同步异常"), error);
        co_return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
    }
    if (doc.isObject() && doc.object().value(QLatin1String("ok")) == QJsonValue(true)) {
        AppLog::i(kHost, QStringLiteral("共享已同步到服务器: %1 条").arg(shares.size()));
        // On success the server's object is returned unchanged.
        co_return doc.object();
    }
    AppLog::w(kHost, QStringLiteral("共享同步失败: %1 %2").arg(r.status).arg(text));
    co_return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), text}};
}
