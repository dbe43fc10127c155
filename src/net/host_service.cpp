/*
 * Keeps a desktop host registered with a signalling server over a Socket.IO client, and brokers
 * WebRTC peer sessions with connecting phones. connect() opens the socket and sends a registration
 * on every connection. It reconnects with capped exponential back-off unless the server has
 * blocked the host. _onEvent routes received events to optional callback members. m_sessions owns
 * each PeerSession; createPeerConnectionAndOffer builds a session's peer connection and data
 * channel, sends the offer and arms the answer and direct-window timers. State callbacks, grace
 * timers and periodic stats probes then track whether each link is direct or relayed, and try ICE
 * restarts to get off a relay. An HTTP helper with two-stage timeouts fetches and renews TURN
 * credentials and syncs shares; coroutines re-check their session after every await because it may
 * have been closed or replaced meanwhile.
 */
#include "net/host_service.h"

#include "core/app_log.h"
#include "core/config.h"
#include "core/identity_store.h"
#include "core/machine_id.h"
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
// Tag passed to every host-level log call here; network-level messages use the "conn" tag instead.
const QString kHost = QStringLiteral("host");

// Handlers read fields from the result without checking its shape: a missing or non-object first
// argument becomes an empty object whose lookups yield nothing.
QJsonObject payloadObject(const QJsonArray& args) {
    return !args.isEmpty() && args.at(0).isObject() ? args.at(0).toObject() : QJsonObject();
}

// Reduces Qt's network information to one label for logging. It returns "unknown" when no backend
// instance exists, and "none" when disconnected, which wins over whatever medium is reported.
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

// The host token is loaded or created once per service and reused by every registration and share
// sync. The access manager is parented to this object, so Qt frees it with the service.
HostService::HostService(Clock& clock, QObject* parent) : QObject(parent), m_clock(clock) {
    hostToken = IdentityStore::loadOrCreateHostToken();
    m_http = new QNetworkAccessManager(this);
}

// Stops the network watch first so no change handler touches sessions while the object is being
// torn down.
HostService::~HostService() {
    _stopNetworkWatch();
    if (m_socket) m_socket->close();
}

// ---------------------------------------------------------------------------------------
// Connection

QCoro::Task<> HostService::connect(QString url) {
    // A repeated connect first tears down the previous socket, sessions and timers. dispose()
    // leaves disposed set, so the flags are reset only after it returns.
    co_await dispose();
    disposed = false;
    reconnectAttempt = 0;
    blocked = false;
    baseUrl = url.endsWith(QLatin1Char('/')) ? url.chopped(1) : url;
    // The TURN refresh timer starts before the socket exists; its first check returns at once when
    // no TURN config has been stored yet.
    _startTurnRefresh();
    // The link to the server lives in real time (pings, handshake); sessions and back-off use m_clock.
    m_socket = std::make_unique<SocketIoClient>(Clock::system(), QUrl(baseUrl));
    // The raw pointer is used only to wire signals; the handlers go through m_socket, which
    // dispose() nulls before closing.
    SocketIoClient* socket = m_socket.get();
    QObject::connect(socket, &SocketIoClient::connected, this, [this] {
        // A successful connection resets the back-off, so the next drop starts again at a 1 s
        // delay. Registration is re-sent on every connect, reconnects included, so the server
        // always holds the current name and codes.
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
    // Any disconnect schedules a reconnect. A deliberate dispose() disconnects these handlers
    // before closing, so it does not land here.
    QObject::connect(socket, &SocketIoClient::disconnected, this, [this](const QString&) {
        AppLog::i(kHost, QStringLiteral("信令连接断开，调度自动重连"));
        _scheduleReconnect();
    });
    // Every named server event goes through _onEvent.
    QObject::connect(socket, &SocketIoClient::event, this, &HostService::_onEvent);
    // The socket is opened only after all handlers are attached, so an immediate connect or error
    // is not missed; the network watch follows.
    socket->open();
    _startNetworkWatch();
}

// Sets disposed first, so reconnect, answer and direct-window callbacks that are still pending see
// it and bail. Then it drops timers, awaits session shutdown and clears any sessions that were
// added while it waited.
QCoro::Task<> HostService::dispose() {
    disposed = true;
    m_turnRefreshTimer.reset();
    m_reconnectTimer.reset();
    _stopNetworkWatch();
    co_await closeAllSessions();
    m_sessions.clear();
    if (m_socket) {
        // Moving the client out leaves m_socket null during close. Its handlers are detached from
        // this first, so the disconnect emitted by close() cannot schedule a reconnect.
        std::unique_ptr<SocketIoClient> socket = std::move(m_socket);
        QObject::disconnect(socket.get(), nullptr, this, nullptr);
        socket->close();
    }
}

// The offline notice is emitted only when a socket object exists, and before dispose() destroys
// it.
QCoro::Task<> HostService::goOffline() {
    if (m_socket) m_socket->emitEvent(QStringLiteral("host:offline"));
    co_await dispose();
}

QCoro::Task<> HostService::closeAllSessions() {
    // The ids are collected first because _closeSession erases from m_sessions, which would
    // invalidate a live iteration.
    QStringList ids;
    for (const auto& s : m_sessions) ids << s->clientId;
    for (const QString& id : ids) co_await _closeSession(id);
}

QCoro::Task<> HostService::_closeSession(QString clientId) {
    const auto it = std::find_if(m_sessions.begin(), m_sessions.end(), [&](const auto& s) { return s->clientId == clientId; });
    if (it == m_sessions.end()) co_return;
    // Ownership is released before erase, so the unique_ptr does not delete the session while its
    // own signal handler may still be on the stack.
    PeerSession* session = it->release();
    m_sessions.erase(it);
    session->closeTransport();
    // We may be inside one of this session's own callbacks: free it once they have returned.
    session->deleteLater();
    co_return;
}

// True only when a client object exists and reports itself connected.
bool HostService::socketConnected() const { return m_socket && m_socket->isConnected(); }

void HostService::_scheduleReconnect() {
    // blocked is set by version or maintenance errors and stays set until the next connect(), so a
    // rejected host does not keep hammering the server.
    if (disposed || blocked) return;
    m_reconnectTimer.reset();
    // Delay is 1000 ms shifted by the attempt count: attempts 0..4 give 1 s, 2 s, 4 s, 8 s and 16
    // s, and attempt 5 onward is capped at 30 s. The count is bumped after the delay is computed.
    const qint64 delay = reconnectAttempt >= 5 ? 30'000 : (1000LL << reconnectAttempt);
    ++reconnectAttempt;
    // Replacing m_reconnectTimer means only one retry is ever pending.
    m_reconnectTimer = m_clock.once(delay, this, [this] {
        m_reconnectTimer.reset();
        // The retry reopens the existing client rather than building a new one; it does nothing
        // once the service is disposed.
        if (disposed || !m_socket) return;
        m_socket->open();
    });
}

// Returns the configured interval of the pending retry, not the time left; nullopt when nothing is
// scheduled.
std::optional<qint64> HostService::pendingReconnectDelay() const {
    if (!m_reconnectTimer || !m_reconnectTimer->isActive()) return std::nullopt;
    return m_reconnectTimer->interval();
}

// Sent with host:register on every connection. activationCodes is whatever syncActCodes last
// stored, so a reconnect re-sends the current list.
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

// Any exception from the platform lookup becomes an empty path, so registration still goes out.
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
    // isObject separates a real object payload from payloadObject's empty fallback, for events
    // that must be ignored without one.
    const bool isObject = !args.isEmpty() && args.at(0).isObject();
    const QJsonObject p = payloadObject(args);
    if (name == QLatin1String("host:registered")) {
        if (!isObject) return;
        const QString code = Json::text(p, "pairCode");
        // reset is true only for a JSON boolean true; a string "true" or the number 1 counts as
        // false.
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
        // A code-used event without a code is dropped before it reaches the callback.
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
        // As with reset, maintenance counts as enabled only for a JSON boolean true.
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
        // Signals whose "signal" field is not an object are dropped without logging.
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
        // The default reason is used only when the key is missing or null; any other value goes
        // through Json::text.
        if (!p.contains(QLatin1String("reason")) || p.value(QLatin1String("reason")).isNull()) reason = QStringLiteral("已被移出");
        AppLog::i(kHost, QStringLiteral("收到 peer:kicked: ") + reason);
        if (onKicked) onKicked(reason);
    }
}

// Version and maintenance rejections set blocked, which stops _scheduleReconnect until the next
// connect(). Any other reason is only logged and passed to onError.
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


// ---------------------------------------------------------------------------------------
// Emitted events

void HostService::ackReset() {
    // emitEvent's return value tells whether the event went out; a missing socket returns silently
    // without a log line.
    if (!m_socket) return;
    if (m_socket->emitEvent(QStringLiteral("host:reset-ack")))
        AppLog::i(kHost, QStringLiteral("已回执重置完成 (host:reset-ack)"));
    else
        AppLog::w(kHost, QStringLiteral("发送重置回执失败"), QStringLiteral("信令未连接"));
}

void HostService::reportUpgradeResult(const QString& error) {
    // Nothing is sent or logged while disconnected, and the report always carries ok=false with
    // the given error text.
    if (!socketConnected()) return;
    m_socket->emitEvent(QStringLiteral("upgrade:desktop-result"), QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}});
    AppLog::i(kHost, QStringLiteral("升级结果已上报: ok=false ") + error);
}

// The outgoing signal is logged even when there is no socket and nothing is sent.
void HostService::_sendSignal(const QString& clientId, const QJsonObject& signal) {
    AppLog::i(kHost, QStringLiteral("发送信令: %1 to=%2").arg(Json::text(signal, "type"), clientId));
    if (m_socket)
        m_socket->emitEvent(QStringLiteral("signal:host→client"), QJsonObject{{QStringLiteral("signal"), signal}, {QStringLiteral("to"), clientId}});
}

// permanent is passed to the server unchanged; the request is skipped when no socket exists.
void HostService::kickClient(const QString& clientId, bool permanent) {
    if (m_socket)
        m_socket->emitEvent(QStringLiteral("admin:kick"), QJsonObject{{QStringLiteral("clientId"), clientId}, {QStringLiteral("permanent"), permanent}});
}

void HostService::syncActCodes(const QJsonArray& codes) {
    // The codes are stored before the connection check, so an offline host still sends them with
    // its next registration.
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
    // Redirects are not followed, so a 3xx comes back as its status code with no error.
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
        // When headers arrive, assigning limit destroys the opening timer and starts the
        // completion timer. With equal limits of T, headers must arrive within T and the body
        // within a further T.
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&, reply] {
            limit = m_clock.once(replyTimeoutMs, reply, [reply, &timedOut] {
                timedOut = true;
                reply->abort();
            });
        });
    }
    // Awaited only if the reply has not already finished; otherwise the await could wait for a
    // finished signal that has already fired.
    if (!reply->isFinished()) co_await reply;
    // Dropping the timer prevents a late abort on a reply that is about to be deleted.
    limit.reset();
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The body is read for error statuses too, so callers can show the server's own error text.
    if (reply->isOpen()) result.body = reply->readAll();
    // A timeout takes precedence. Transport errors count only when no HTTP status arrived, so a
    // 4xx or 5xx is a response with an empty error, and callers must check status themselves.
    if (timedOut) result.error = QStringLiteral("请求超时");
    else if (reply->error() != QNetworkReply::NoError && result.status == 0) result.error = reply->errorString();
    // deleteLater rather than delete, because the reply's signals may still be unwinding.
    reply->deleteLater();
    co_return result;
}

QCoro::Task<std::optional<QJsonObject>> HostService::fetchTurnConfig() {
    // Without a base URL there is nothing to ask, so no request is made.
    if (baseUrl.isEmpty()) co_return std::nullopt;
    const HttpResult r = co_await _http(QStringLiteral("GET"), QStringLiteral("/api/turn"), {}, kTurnFetchTimeoutMs, 0);
    if (!r.error.isEmpty()) {
        AppLog::w(kHost, QStringLiteral("预取 TURN 配置失败（自检用 STUN 配置）"), r.error);
        co_return std::nullopt;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(r.body);
    // Only a 200 with a JSON object whose "ok" is exactly boolean true is accepted; anything else
    // yields nullopt without a log line.
    if (r.status != 200 || !doc.isObject() || doc.object().value(QLatin1String("ok")) != QJsonValue(true)) co_return std::nullopt;
    const QJsonObject o = doc.object();
    // Returns only these four fields. urls and relayRate pass through as given, while username and
    // credential go through Json::text.
    co_return QJsonObject{{QStringLiteral("urls"), o.value(QLatin1String("urls"))},
                          {QStringLiteral("username"), Json::text(o, "username")},
                          {QStringLiteral("credential"), Json::text(o, "credential")},
                          {QStringLiteral("relayRate"), o.value(QLatin1String("relayRate"))}};
}

// Checks on each period tick and once right away; either check returns early while no TURN config
// is stored.
void HostService::_startTurnRefresh() {
    m_turnRefreshTimer = m_clock.every(kTurnRefreshMs, this, [this] { detach(_refreshTurnIfExpiring()); });
    detach(_refreshTurnIfExpiring());
}

QCoro::Task<> HostService::_refreshTurnIfExpiring() {
    // turn is set elsewhere; until then, or without a base URL, there is nothing to renew.
    if (baseUrl.isEmpty() || !turn) co_return;
    const QString username = Json::text(*turn, "username");
    bool isNumber = false;
    // Expiry is the numeric prefix of the username, in seconds. With "5000:x" at 4,500,000 ms,
    // remaining is 500, which is under 601, so it renews; at 4,300,000 ms remaining is 700 and it
    // skips. A non-numeric prefix never renews.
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
    // Starts from the stored config so other fields such as relayRate survive, and replaces only
    // the urls and credentials. Sessions already built keep their ICE servers; only new ones use
    // the fresh values.
    QJsonObject fresh = *turn;
    fresh.insert(QStringLiteral("urls"), o.value(QLatin1String("urls")));
    fresh.insert(QStringLiteral("username"), Json::text(o, "username"));
    fresh.insert(QStringLiteral("credential"), Json::text(o, "credential"));
    turn = fresh;
    AppLog::i(kHost, QStringLiteral("TURN 凭证已续期（下次连接生效）"));
}

QCoro::Task<QJsonObject> HostService::syncSharesToServer(QJsonArray shares) {
    // Failures come back as an ok=false object rather than as an exception, so callers check a
    // single shape.
    if (baseUrl.isEmpty()) co_return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("未配置服务器")}};
    const QJsonObject payload{{QStringLiteral("deviceId"), MachineId::get()}, {QStringLiteral("hostToken"), hostToken}, {QStringLiteral("shares"), shares}};
    const QByteArray body = QJsonDocument(payload).toJson(QJsonDocument::Compact);
    // The same limit applies to the response starting and to it completing.
    const HttpResult r = co_await _http(QStringLiteral("POST"), QStringLiteral("/api/shares/sync"), body, kShareSyncTimeoutMs, kShareSyncTimeoutMs);
    if (!r.error.isEmpty()) {
        AppLog::w(kHost, QStringLiteral("共享同步异常"), r.error);
        co_return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), r.error}};
    }
    // The raw text is kept for the failure message when the JSON is valid but "ok" is not true.
    const QString text = QString::fromUtf8(r.body);
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(r.body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        const QString error = QStringLiteral("无效的 JSON 响应: ") + parseError.errorString();
        AppLog::w(kHost, QStringLiteral("共享同步异常"), error);
        co_return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
    }
    // On success, the server's object is returned unchanged, with any extra fields it carries.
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
    // Guards against attaching twice; m_networkWatch is non-empty only while watching.
    if (!m_networkWatch.isEmpty()) return;
    // Loads the default backend if none is active. If that fails, the static flag limits the
    // warning to once per process, and the watch is skipped.
    if (!QNetworkInformation::instance() && !QNetworkInformation::loadDefaultBackend()) {
        static bool logged = false;
        if (!logged) AppLog::w(QStringLiteral("conn"), QStringLiteral("网络变化监听不可用，已跳过"));
        logged = true;
        return;
    }
    QNetworkInformation* info = QNetworkInformation::instance();
    // Both signals run the same handler, which reads the current kinds afresh rather than using
    // the signal arguments.
    auto changed = [this] { _onNetworkChanged(networkKinds()); };
    m_networkWatch << QObject::connect(info, &QNetworkInformation::reachabilityChanged, this, changed);
    m_networkWatch << QObject::connect(info, &QNetworkInformation::transportMediumChanged, this, changed);
}

void HostService::_stopNetworkWatch() {
    // std::as_const avoids detaching the list while iterating; each connection is then dropped.
    for (const auto& c : std::as_const(m_networkWatch)) QObject::disconnect(c);
    m_networkWatch.clear();
}

void HostService::_onNetworkChanged(const QStringList& kinds) {
    AppLog::i(QStringLiteral("conn"), QStringLiteral("网络类型变化: ") + kinds.join(QLatin1Char(',')));
    // A network change may open a direct path, so only open sessions currently on relay get an ICE
    // restart. Direct sessions are left alone.
    for (const auto& s : m_sessions)
        if (s->channelOpen() && s->connType == QLatin1String("relay")) detach(_restartIce(QPointer<PeerSession>(s.get())));
}

// ---------------------------------------------------------------------------------------
// Sessions

void HostService::sendJsonTo(const QString& clientId, const QJsonObject& message) {
    PeerSession* s = session(clientId);
    // Messages to a missing session or an unopened channel are dropped silently. A false return
    // from sendText means the send queue is full, and that case is logged.
    if (!s || !s->dc || !s->dc->isOpen()) return;
    if (!s->dc->sendText(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact))))
        AppLog::w(QStringLiteral("conn"), QStringLiteral("数据通道发送队列已满，消息未发出 [%1]").arg(clientId));
}

void HostService::sendJsonTextTo(const QString& clientId, const QByteArray& json) {
    PeerSession* s = session(clientId);
    if (!s || !s->dc || !s->dc->isOpen()) return;
    // Same rules as sendJsonTo, but the caller supplies already serialised JSON bytes.
    if (!s->dc->sendText(QString::fromUtf8(json)))
        AppLog::w(QStringLiteral("conn"), QStringLiteral("数据通道发送队列已满，消息未发出 [%1]").arg(clientId));
}

void HostService::sendBinaryTo(const QString& clientId, const QByteArray& bytes) {
    PeerSession* s = session(clientId);
    if (!s || !s->dc || !s->dc->isOpen()) return;
    // Binary variant: the bytes are passed to the channel as given.
    if (!s->dc->sendBinary(bytes))
        AppLog::w(QStringLiteral("conn"), QStringLiteral("数据通道发送队列已满，数据块未发出 [%1]").arg(clientId));
}

QCoro::Task<> HostService::waitSendPermit(QString clientId, qint64 bytes) {
    PeerSession* s = session(clientId);
    // With no session for the id, this returns at once instead of waiting.
    if (!s) co_return;
    co_await s->waitSendPermit(bytes);
}

PeerSession* HostService::session(const QString& clientId) const {
    // Linear search that returns the first match; addSession keeps ids unique.
    for (const auto& s : m_sessions)
        if (s->clientId == clientId) return s.get();
    return nullptr;
}

PeerSession* HostService::addSession(std::unique_ptr<PeerSession> session) {
    // Any session with the same id is removed first, so the list never holds two sessions for one
    // client.
    removeSession(session->clientId);
    m_sessions.push_back(std::move(session));
    return m_sessions.back().get();
}

// The close runs as a detached task, so callers do not wait on it.
void HostService::removeSession(const QString& clientId) { detach(_closeSession(clientId)); }

// ---------------------------------------------------------------------------------------
// Peer sessions

QList<RtcIceServer> HostService::iceServers(bool useTurn) const {
    const AppConfig& config = AppConfig::current();
    QList<RtcIceServer> list;
    for (const QString& host : config.stunHosts19302) list << RtcIceServer::stun(host, 19302);
    const QString serverHost = QUrl(baseUrl.isEmpty() ? config.serverUrl : baseUrl).host();
    list << RtcIceServer::stun(serverHost.isEmpty() ? QStringLiteral("127.0.0.1") : serverHost, 3478);
    for (const QString& host : config.stunHosts3478) list << RtcIceServer::stun(host, 3478);
    if (useTurn && turn) {
        const QJsonValue urls = turn->value(QLatin1String("urls"));
        // urls may be a single value or an array; entries whose text is empty are skipped, and
        // each remaining one shares the stored username and credential.
        const QJsonArray entries = urls.isArray() ? urls.toArray() : QJsonArray{urls};
        for (const QJsonValue& url : entries) {
            if (Json::text(url).isEmpty()) continue;
            list << RtcIceServer{{Json::text(url)}, Json::text(*turn, "username"), Json::text(*turn, "credential")};
        }
    }
    return list;
}

void HostService::_sendDescription(const QString& clientId, const RtcDescription& description) {
    _sendSignal(clientId, QJsonObject{{QStringLiteral("type"), description.type}, {QStringLiteral("sdp"), description.sdp}});
}

QCoro::Task<> HostService::createPeerConnectionAndOffer(QString clientId, QString name, QString deviceId,
                                                         std::optional<QString> shareToken, bool forceTurn) {
    // Any existing session for this phone is closed before the new one is built.
    co_await _closeSession(clientId);
    QPointer<PeerSession> s = session(clientId);
    if (s) {
        // Someone built a session for this phone while we closed the old one: take it over.
        s->deviceId = deviceId;
        s->name = name;
        if (shareToken) s->shareToken = shareToken;
    } else {
        auto fresh = std::make_unique<PeerSession>(clientId, m_clock);
        fresh->deviceId = deviceId;
        fresh->name = name;
        fresh->shareToken = shareToken;
        s = addSession(std::move(fresh));
    }
    // The relay rate is cleared, then copied from the TURN config only when it is numeric.
    s->relayRate.reset();
    if (turn && turn->value(QLatin1String("relayRate")).isDouble()) s->relayRate = turn->value(QLatin1String("relayRate")).toDouble();
    // TURN is used only if a config exists and either the caller forces it or the direct success
    // rate is below 0.5. A rate of 0.3 starts on TURN; 0.7 starts direct and arms the direct
    // window.
    const bool useTurn = turn && (forceTurn || (directRate && *directRate < 0.5));
    s->turnForced = useTurn;
    // connectedOnce stays false until ICE first connects, which is what lets the direct-window
    // timer trigger a TURN rebuild.
    s->connectedOnce = false;
    const QList<RtcIceServer> servers = iceServers(useTurn);

    // The optional gate runs an environment self-test. A failure kicks the phone without banning
    // it and aborts the build, and the session is re-checked after the await.
    if (selfTestGate) {
        auto gate = selfTestGate();
        const std::optional<QString> failure = co_await std::move(gate);
        if (failure) {
            AppLog::e(kHost, QStringLiteral("环境自检未通过，拒绝创建 PeerConnection [%1]: %2").arg(clientId, *failure));
            kickClient(clientId, false);
            if (onError) onError(QStringLiteral("本机 P2P 连接组件异常，已阻止建连"));
            co_return;
        }
        if (!s || session(clientId) != s) co_return;  // replaced or closed while we waited
    }

    // The marker brackets the native peer-connection creation and is cleared on both the success
    // and the exception path; the exception is then rethrown.
    if (markPcStart) markPcStart(clientId);
    try {
        s->pc = RtcPeerConnection::create(servers);
    } catch (...) {
        if (clearPcMarker) clearPcMarker();
        throw;
    }
    if (clearPcMarker) clearPcMarker();
    AppLog::i(kHost, QStringLiteral("PeerConnection 已创建(%1), ICE服务器数=%2").arg(clientId).arg(servers.size()));

    // Handlers are parented to the session, so they are disconnected automatically when it is
    // deleted.
    RtcPeerConnection* pc = s->pc.get();
    PeerSession* raw = s.data();
    // Each local ICE candidate is forwarded to the phone as a "candidate" signal carrying its mid
    // and line index.
    QObject::connect(pc, &RtcPeerConnection::localCandidate, raw, [this, clientId](const RtcCandidate& c) {
        _sendSignal(clientId, QJsonObject{{QStringLiteral("type"), QStringLiteral("candidate")},
                                          {QStringLiteral("candidate"), QJsonObject{{QStringLiteral("candidate"), c.candidate},
                                                                                  {QStringLiteral("sdpMid"), c.sdpMid},
                                                                                  {QStringLiteral("sdpMLineIndex"), c.sdpMLineIndex}}}});
    });
    QObject::connect(pc, &RtcPeerConnection::connectionStateChanged, raw,
                     [this, raw](RtcPeerState state) { _onPeerState(raw, state); });

    // The host creates the data channel and makes the offer; the phone only answers.
    s->dc = pc->createDataChannel(QStringLiteral("p2p"));
    AppLog::i(kHost, QStringLiteral("数据通道已创建: p2p [%1]").arg(clientId));
    _setupChannel(raw);

    try {
        auto offerTask = pc->createOffer();
        const RtcDescription offer = co_await std::move(offerTask);
        // After each await, a deleted session (null QPointer) or a replaced peer connection stops
        // the flow before anything stale is sent.
        if (!s || s->pc.get() != pc) co_return;
        auto setTask = pc->setLocalDescription(offer);
        co_await std::move(setTask);
        if (!s || s->pc.get() != pc) co_return;
        AppLog::i(kHost, QStringLiteral("已创建并发送 offer [%1]").arg(clientId));
        _sendDescription(clientId, offer);
    } catch (const RtcError& e) {
        if (!s || s->pc.get() != pc) co_return;  // closed underneath us: nothing to report
        throw;
    }

    // The answer timer is armed only after the offer is sent. The direct window is armed only when
    // starting without TURN while TURN is available as a fallback.
    s->answerTimer = m_clock.once(kAnswerTimeoutMs, raw, [this, s] { _onAnswerTimeout(s); });
    s->directWindowTimer.reset();
    if (!useTurn && turn) s->directWindowTimer = m_clock.once(kDirectWindowMs, raw, [this, s] { _onDirectWindow(s); });
}

// Received text and binary messages reach onData as a QString or QByteArray variant. The handlers
// are parented to the session, so they end with it.
void HostService::_setupChannel(PeerSession* s) {
    RtcDataChannel* dc = s->dc;
    const QString clientId = s->clientId;
    QObject::connect(dc, &RtcDataChannel::textReceived, s, [this, clientId](const QString& text) {
        if (onData) onData(clientId, QVariant(text));
    });
    QObject::connect(dc, &RtcDataChannel::binaryReceived, s, [this, clientId](const QByteArray& bytes) {
        if (onData) onData(clientId, QVariant(bytes));
    });
    QObject::connect(dc, &RtcDataChannel::stateChanged, s, [this, s, clientId](RtcChannelState state) {
        AppLog::i(kHost, QStringLiteral("数据通道状态: %1 [%2]").arg(rtcStateName(state), clientId));
        // When closing, the peer state and buffered byte count are logged to help explain why the
        // channel went down.
        if (state == RtcChannelState::Closing) {
            const QString pcState = s->pc ? rtcStateName(s->pc->connectionState()) : QStringLiteral("none");
            AppLog::w(kHost, QStringLiteral("数据通道关闭中: pcState=%1 buffered=%2B [%3]").arg(pcState).arg(s->bufferedAmount()).arg(clientId));
        }
        // Open reports connected and starts a connection-type probe; every other state reports not
        // connected; Closed also reports the peer as gone.
        if (onConnectionChanged) onConnectionChanged(clientId, state == RtcChannelState::Open);
        if (state == RtcChannelState::Open) detach(detectConnectionType(clientId));
        if (state == RtcChannelState::Closed && onPeerDisconnected) onPeerDisconnected(clientId, s->deviceId);
    });
}

// onConnectionChanged runs before the identity check because it may close or replace this session;
// in that case the rest is skipped.
void HostService::_onPeerState(PeerSession* s, RtcPeerState state) {
    const QString clientId = s->clientId;
    if (onConnectionChanged) onConnectionChanged(clientId, state == RtcPeerState::Connected);
    if (session(clientId) != s) return;  // the callback closed or replaced this session
    switch (state) {
    case RtcPeerState::Connected:
        AppLog::i(kHost, QStringLiteral("ICE 状态: connected（恢复）[%1]").arg(clientId));
        // Connected cancels any grace period and the direct window and marks the session as having
        // connected once. It starts an immediate probe plus a periodic one; a repeated Connected
        // replaces the periodic timer.
        s->graceTimer.reset();
        s->connectedOnce = true;
        s->directWindowTimer.reset();
        detach(detectConnectionType(clientId));
        s->connProbeTimer = m_clock.every(kConnProbeMs, s, [this, clientId] { detach(detectConnectionType(clientId)); });
        break;
    case RtcPeerState::Disconnected:
        AppLog::i(kHost, QStringLiteral("ICE 状态: disconnected（进入45秒宽限期）[%1]").arg(clientId));
        // Disconnected and Failed both start the same grace period; the flag only changes the log
        // text.
        _startGrace(s, false);
        break;
    case RtcPeerState::Failed:
        AppLog::w(kHost, QStringLiteral("ICE 状态: failed（进入45秒宽限期）[%1]").arg(clientId));
        _startGrace(s, true);
        break;
    default: break;
    }
}

void HostService::_startGrace(PeerSession* s, bool failed) {
    // A running grace timer is not restarted, so Disconnected followed by Failed keeps the first
    // deadline.
    if (s->graceTimer && s->graceTimer->isActive()) return;
    const QString clientId = s->clientId;
    s->graceTimer = m_clock.once(kIceGraceMs, s, [this, s, clientId, failed] {
        AppLog::e(kHost, failed ? QStringLiteral("ICE failed 宽限期结束仍未恢复，判定断开 [%1]").arg(clientId)
                                : QStringLiteral("ICE 宽限期结束仍未恢复，判定断开 [%1]").arg(clientId));
        // At expiry the probe stops and the peer is reported gone; the session itself is not
        // closed here.
        s->graceTimer.reset();
        s->connProbeTimer.reset();
        if (onPeerDisconnected) onPeerDisconnected(clientId, s->deviceId);
    });
}

// The rebuilt session starts with its own retry count, so the carried count is written back after
// the build to keep the answer-timeout limit cumulative.
QCoro::Task<> HostService::_rebuild(QString clientId, QString name, QString deviceId, std::optional<QString> shareToken,
                                    bool forceTurn, int answerRetries) {
    co_await _closeSession(clientId);
    auto build = createPeerConnectionAndOffer(clientId, name, deviceId, shareToken, forceTurn);
    co_await std::move(build);
    if (PeerSession* fresh = session(clientId)) fresh->answerRetries = answerRetries;
}

void HostService::_onAnswerTimeout(QPointer<PeerSession> s) {
    if (disposed || !s || !s->pc) return;
    const QString clientId = s->clientId;
    // Counts 0 and 1 rebuild with 1 and 2, each keeping the current TURN choice. At 2 the
    // connection is abandoned, so at most three offers go unanswered.
    if (s->answerRetries < 2) {
        const int n = s->answerRetries + 1;
        AppLog::w(kHost, QStringLiteral("45 秒未收到 answer（第 %1 次重试），重建 PeerConnection [%2]").arg(n).arg(clientId));
        detach(_rebuild(clientId, s->name, s->deviceId, s->shareToken, s->turnForced, n),
               [](const QString& e) { AppLog::w(kHost, QStringLiteral("重建 PeerConnection 失败"), e); });
        return;
    }
    AppLog::e(kHost, QStringLiteral("offer 发出后连续 3 次未收到 answer，放弃连接 [%1]").arg(clientId));
    // The count is reset before reporting the peer as gone.
    s->answerRetries = 0;
    if (onPeerDisconnected) onPeerDisconnected(clientId, s->deviceId);
}

void HostService::_onDirectWindow(QPointer<PeerSession> s) {
    // Fires only if ICE never connected within the window. It then rebuilds with TURN forced,
    // carrying the answer-retry count over.
    if (disposed || !s || !s->pc || s->connectedOnce) return;
    const QString clientId = s->clientId;
    AppLog::w(kHost, QStringLiteral("直连窗口超时（6s）未连通，重建带 TURN 重协商 [%1]").arg(clientId));
    detach(_rebuild(clientId, s->name, s->deviceId, s->shareToken, true, s->answerRetries),
           [](const QString& e) { AppLog::w(kHost, QStringLiteral("重建 PeerConnection 失败"), e); });
}

void HostService::_handleSignal(const QString& from, const QJsonObject& signal) {
    // An empty sender is treated the same as an unknown client.
    PeerSession* s = from.isEmpty() ? nullptr : session(from);
    if (!s) {
        AppLog::w(kHost, QStringLiteral("信令来自未知客户端: ") + from);
        return;
    }
    // Signals that arrive before a peer connection exists are ignored.
    if (!s->pc) return;
    const QString type = Json::text(signal, "type");
    // An offer from the phone means the phone is renegotiating, and the host replies with an
    // answer.
    if (type == QLatin1String("offer") && signal.value(QLatin1String("sdp")).isString()) {
        AppLog::i(kHost, QStringLiteral("收到重新协商 offer，生成 answer [%1]").arg(from));
        detach(_answerRenegotiation(QPointer<PeerSession>(s), signal.value(QLatin1String("sdp")).toString()),
               [from](const QString& e) { AppLog::w(kHost, QStringLiteral("处理重新协商 offer 失败 [%1]").arg(from), e); });
    } else if (type == QLatin1String("answer")) {
        // Any answer stops the answer timer and resets the retry count, even when it carries no
        // SDP.
        s->answerTimer.reset();
        s->answerRetries = 0;
        if (signal.value(QLatin1String("sdp")).isString()) {
            RtcPeerConnection* pc = s->pc.get();
            // The coroutine takes everything by value so it does not refer to the caller's locals
            // after suspending. An error is logged only if the session still uses this peer
            // connection.
            auto apply = [](RtcPeerConnection* pc, QPointer<PeerSession> s, QString sdp, QString from) -> QCoro::Task<> {
                try {
                    auto task = pc->setRemoteDescription(RtcDescription{QStringLiteral("answer"), sdp});
                    co_await std::move(task);
                } catch (const RtcError& e) {
                    if (s && s->pc.get() == pc) AppLog::w(kHost, QStringLiteral("设置 answer 失败 [%1]").arg(from), e.text());
                }
            };
            detach(apply(pc, QPointer<PeerSession>(s), signal.value(QLatin1String("sdp")).toString(), from));
        }
    } else if (type == QLatin1String("candidate")) {
        const QJsonValue c = signal.value(QLatin1String("candidate"));
        if (!c.isObject()) return;
        const QJsonObject o = c.toObject();
        // A missing or non-integer line index becomes 0.
        const int index = static_cast<int>(Json::integer(o.value(QLatin1String("sdpMLineIndex"))).value_or(0));
        if (!s->pc->addIceCandidate(RtcCandidate{Json::text(o, "candidate"), Json::text(o, "sdpMid"), index}))
            AppLog::w(QStringLiteral("conn"), QStringLiteral("添加 ICE 候选失败 [%1]").arg(from));
    }
}

// Applies the remote offer, creates and sets the answer, then sends it. After each await it stops
// if the session is gone or its peer connection was replaced. Errors are rethrown only while the
// peer connection is still current.
QCoro::Task<> HostService::_answerRenegotiation(QPointer<PeerSession> s, QString sdp) {
    if (!s || !s->pc) co_return;
    RtcPeerConnection* pc = s->pc.get();
    const QString clientId = s->clientId;
    try {
        auto remote = pc->setRemoteDescription(RtcDescription{QStringLiteral("offer"), sdp});
        co_await std::move(remote);
        if (!s || s->pc.get() != pc) co_return;
        auto answerTask = pc->createAnswer();
        const RtcDescription answer = co_await std::move(answerTask);
        if (!s || s->pc.get() != pc) co_return;
        auto local = pc->setLocalDescription(answer);
        co_await std::move(local);
        if (!s || s->pc.get() != pc) co_return;
        _sendDescription(clientId, answer);
    } catch (const RtcError&) {
        if (!s || s->pc.get() != pc) co_return;
        throw;
    }
}

// Waits kProbeSettleMs for the route to settle, then reads the selected candidate pair. It bails
// if the session, its peer connection or the open channel changed meanwhile.
QCoro::Task<> HostService::detectConnectionType(QString clientId) {
    QPointer<PeerSession> s = session(clientId);
    if (!s || !s->pc) co_return;
    RtcPeerConnection* pc = s->pc.get();
    co_await m_clock.sleep(kProbeSettleMs);
    if (!s || session(clientId) != s || s->pc.get() != pc || !s->channelOpen()) co_return;
    try {
        auto statsTask = pc->getStats();
        const RtcStats stats = co_await std::move(statsTask);
        if (!s || session(clientId) != s || s->pc.get() != pc) co_return;
        const std::optional<RtcSelectedPair> pair = stats.selectedPair();
        if (!pair) co_return;
        const QString path = pair->relay ? QStringLiteral("relay") : QStringLiteral("direct");
        // Only a change of path updates the session and fires onConnType. Reaching direct clears
        // this session's upgrade history, so a later relay gets fresh attempts.
        if (path != s->connType) {
            s->connType = path;
            s->setRelayMode(pair->relay);
            AppLog::i(QStringLiteral("conn"), QStringLiteral("[%1] 连接方式: %2")
                                                  .arg(clientId, pair->relay ? QStringLiteral("服务器中转(TURN)") : QStringLiteral("P2P直连")));
            if (onConnType) onConnType(clientId, path);
            if (!pair->relay) relayUpgradeHistory.remove(s->relayUpgradeKey());
        }
        // Every probe that finds relay tries to schedule an upgrade; the scheduler ignores it
        // while a timer is already pending.
        if (s->connType == QLatin1String("relay")) _scheduleRelayUpgrade(clientId);
    } catch (const std::exception& e) {
        AppLog::w(QStringLiteral("conn"), QStringLiteral("连接方式探测失败 [%1]").arg(clientId), QString::fromUtf8(e.what()));
    }
}

void HostService::_scheduleRelayUpgrade(const QString& clientId) {
    PeerSession* s = session(clientId);
    if (!s || !s->channelOpen() || s->connType != QLatin1String("relay") || (s->relayUpgradeTimer && s->relayUpgradeTimer->isActive()))
        return;
    QList<qint64>& history = relayUpgradeHistory[s->relayUpgradeKey()];
    const qint64 now = m_clock.nowMs();
    // Timestamps older than the window are pruned. With two attempts still inside it, no more are
    // scheduled until the older one ages out.
    history.removeIf([now](qint64 t) { return now - t > kRelayUpgradeWindowMs; });
    if (history.size() >= 2) return;
    s->relayUpgradeTimer = m_clock.once(kRelayUpgradeDelayMs, s, [this, s, clientId] {
        s->relayUpgradeTimer.reset();
        if (session(clientId) != s || !s->channelOpen() || s->connType != QLatin1String("relay")) return;
        // An active transfer defers the attempt without recording it. Either way the scheduler
        // re-arms, and that stops once the limit is reached or the path changes.
        if (isTransferActive && isTransferActive(clientId)) {
            AppLog::i(kHost, QStringLiteral("[%1] 有传输进行中，推迟 relay→direct 升级尝试").arg(clientId));
        } else {
            QList<qint64>& h = relayUpgradeHistory[s->relayUpgradeKey()];
            h.append(m_clock.nowMs());
            AppLog::i(kHost, QStringLiteral("[%1] 中转已持续，重启 ICE 尝试升级直连（30分钟内第 %2/2 次）").arg(clientId).arg(h.size()));
            detach(_restartIce(QPointer<PeerSession>(s)));
        }
        _scheduleRelayUpgrade(clientId);
    });
}

// Restarts ICE, waits 200 ms, then sends a fresh offer, stopping if the peer connection changes.
// Failures are logged only for the current peer connection and swallowed, so the existing path
// stays in use.
QCoro::Task<> HostService::_restartIce(QPointer<PeerSession> s) {
    if (!s || !s->pc || !s->channelOpen()) co_return;
    RtcPeerConnection* pc = s->pc.get();
    const QString name = s->name;
    const QString clientId = s->clientId;
    try {
        AppLog::i(QStringLiteral("conn"), QStringLiteral("重启 ICE 重新选路 [%1]（期望恢复直连）").arg(name));
        pc->restartIce();
        co_await m_clock.sleep(200);
        if (!s || s->pc.get() != pc) co_return;
        auto offerTask = pc->createOffer();
        const RtcDescription offer = co_await std::move(offerTask);
        if (!s || s->pc.get() != pc) co_return;
        auto local = pc->setLocalDescription(offer);
        co_await std::move(local);
        if (!s || s->pc.get() != pc) co_return;
        _sendDescription(clientId, offer);
    } catch (const std::exception& e) {
        if (s && s->pc.get() == pc)
            AppLog::w(QStringLiteral("conn"), QStringLiteral("重启 ICE 失败 [%1]（维持当前路径）").arg(name), QString::fromUtf8(e.what()));
    }
}
