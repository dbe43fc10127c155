/*
 * Keeps one PeerSession per phone and drives it from offer to disconnect. It builds the peer
 * connection and offer, forwards candidates and descriptions through the listener, and reports
 * channel and ICE states. It holds sessions up through a 45-second grace, up to two answer retries
 * and a 6-second direct window that falls back to TURN. It probes the selected path, paces sends,
 * and restarts ICE on relayed paths to seek a direct one. Every asynchronous step captures a
 * SessionRef and re-checks it with _live after each await, so a session closed, replaced or
 * re-attached meanwhile is silently abandoned. dispose stops the network watch and closes all
 * sessions; reopen clears the disposed flag and starts the watch again.
 */
#include "net/peer_session_manager.h"

#include "core/app_log.h"
#include "core/async.h"
#include "core/message_router.h"
#include "core/models.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/wakeup.h"
#include "core/models.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkInformation>
#include <QUrl>

#include <algorithm>

namespace {
const QString kHost = QStringLiteral("host");
const QString kConn = QStringLiteral("conn");

// Yields a single kind: "unknown" with no network backend, "none" when unreachable, else the
// transport medium.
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

// The default gate never refuses, so a listener that does not override it lets every connection
// through.
QCoro::Task<std::optional<QString>> PeerSessionListener::selfTestGate() { co_return std::nullopt; }

PeerSessionManager::PeerSessionManager(Clock& clock, PeerSessionListener& listener, QObject* parent)
    : QObject(parent), m_clock(clock), m_listener(listener) {}

PeerSessionManager::~PeerSessionManager() { _stopNetworkWatch(); }

// ---------------------------------------------------------------------------------------
// Life

QCoro::Task<> PeerSessionManager::reopen() {
    // Reopening always goes through a full dispose first, so no session from before survives into
    // the new life.
    auto down = dispose();
    co_await std::move(down);
    m_disposed = false;
    _startNetworkWatch();
}

QCoro::Task<> PeerSessionManager::dispose() {
    // The flag is raised before any await so answer timeouts and direct windows that fire while
    // sessions close do nothing.
    m_disposed = true;
    _stopNetworkWatch();
    auto closing = closeAllSessions();
    co_await std::move(closing);
    // Anything added while closing was awaited is dropped here; each PeerSession destructor still
    // closes its own transport.
    m_sessions.clear();
}

QCoro::Task<> PeerSessionManager::closeAllSessions() {
    QStringList ids;
    // Ids are copied first because _closeSession erases from m_sessions while this loop runs.
    for (const auto& s : m_sessions) ids << s->clientId;
    for (const QString& id : ids) {
        auto closing = _closeSession(id);
        co_await std::move(closing);
    }
}

QCoro::Task<> PeerSessionManager::_closeSession(QString clientId) {
    const auto it = std::find_if(m_sessions.begin(), m_sessions.end(), [&](const auto& s) { return s->clientId == clientId; });
    if (it == m_sessions.end()) co_return;
    // Releasing before erase moves ownership out of the vector so erase does not destroy the
    // session, leaving deleteLater to free it.
    PeerSession* session = it->release();
    m_sessions.erase(it);
    session->closeTransport();
    // We may be inside one of this session's own callbacks: free it once they have returned.
    session->deleteLater();
    co_return;
}

void PeerSessionManager::_startNetworkWatch() {
    // Starting twice is a no-op while connections are held.
    if (!m_networkWatch.isEmpty()) return;
    if (!QNetworkInformation::instance() && !QNetworkInformation::loadDefaultBackend()) {
        // The static flag limits the warning to once per process, across every manager and every
        // reopen.
        static bool logged = false;
        if (!logged) AppLog::w(kConn, QStringLiteral("网络变化监听不可用，已跳过"));
        logged = true;
        return;
    }
    QNetworkInformation* info = QNetworkInformation::instance();
    auto changed = [this] { _onNetworkChanged(networkKinds()); };
    m_networkWatch << QObject::connect(info, &QNetworkInformation::reachabilityChanged, this, changed);
    m_networkWatch << QObject::connect(info, &QNetworkInformation::transportMediumChanged, this, changed);
}

void PeerSessionManager::_stopNetworkWatch() {
    for (const auto& c : std::as_const(m_networkWatch)) QObject::disconnect(c);
    m_networkWatch.clear();
}

void PeerSessionManager::_onNetworkChanged(const QStringList& kinds) {
    AppLog::i(kConn, QStringLiteral("网络类型变化: ") + kinds.join(QLatin1Char(',')));
    // A direct path survives a network change or breaks outright; a relayed one may now have
    // a better way.
    for (const auto& s : m_sessions)
        if (s->channelOpen() && s->pathType() == PathType::relay) detach(_restartIce(QPointer<PeerSession>(s.get())));
}

// ---------------------------------------------------------------------------------------
// The server's TURN offer

void PeerSessionManager::acceptJoinOffer(const PhoneJoin& join) {
    // Both values are replaced wholesale, so a join without TURN or direct rate clears what an
    // earlier join gave.
    m_turn = join.turn;
    m_directRate = join.directRate;
}

void PeerSessionManager::renewTurn(const QJsonObject& turn) { m_turn = turn; }

// ---------------------------------------------------------------------------------------
// Sessions

PeerSessionManager::SessionRef PeerSessionManager::_ref(PeerSession* s) const {
    // The pc pointer is captured too, so _live can tell a rebuilt session's new connection from
    // the old one.
    return SessionRef{s->clientId, QPointer<PeerSession>(s), s->connection()};
}

PeerSession* PeerSessionManager::_live(const SessionRef& ref) const {
    PeerSession* s = ref.session.data();
    // Valid only if the object still exists, is still the registered session for its id, and still
    // holds the same connection; failing any one means the step belongs to a closed or rebuilt
    // attempt.
    if (!s || session(ref.clientId) != s || s->connection() != ref.pc) return nullptr;
    return s;
}

PeerSession* PeerSessionManager::session(const QString& clientId) const {
    for (const auto& s : m_sessions)
        if (s->clientId == clientId) return s.get();
    return nullptr;
}

PeerSession* PeerSessionManager::addSession(std::unique_ptr<PeerSession> session) {
    // A session already registered for the same id is closed and removed before the new one is
    // stored.
    removeSession(session->clientId);
    m_sessions.push_back(std::move(session));
    return m_sessions.back().get();
}

void PeerSessionManager::removeSession(const QString& clientId) { detach(_closeSession(clientId)); }

void PeerSessionManager::sendJsonTo(const QString& clientId, const QJsonObject& message) {
    PeerSession* s = session(clientId);
    RtcDataChannel* dc = s ? s->channel() : nullptr;
    // No session, no channel or a channel not open means the message is dropped without a log.
    if (!dc || !dc->isOpen()) return;
    // A refused send is only logged; the message is not queued or retried.
    if (!dc->sendText(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact))))
        AppLog::w(kConn, QStringLiteral("数据通道发送队列已满，消息未发出 [%1]").arg(clientId));
}

void PeerSessionManager::sendJsonTextTo(const QString& clientId, const QByteArray& json) {
    PeerSession* s = session(clientId);
    RtcDataChannel* dc = s ? s->channel() : nullptr;
    if (!dc || !dc->isOpen()) return;
    if (!dc->sendText(QString::fromUtf8(json)))
        AppLog::w(kConn, QStringLiteral("数据通道发送队列已满，消息未发出 [%1]").arg(clientId));
}

void PeerSessionManager::sendBinaryTo(const QString& clientId, const QByteArray& bytes) {
    PeerSession* s = session(clientId);
    RtcDataChannel* dc = s ? s->channel() : nullptr;
    if (!dc || !dc->isOpen()) return;
    if (!dc->sendBinary(bytes))
        AppLog::w(kConn, QStringLiteral("数据通道发送队列已满，数据块未发出 [%1]").arg(clientId));
}

QCoro::Task<> PeerSessionManager::waitSendPermit(QString clientId, qint64 bytes) {
    PeerSession* s = session(clientId);
    // Without a session the wait returns at once, so sends to an unknown phone are not paced.
    if (!s) co_return;
    auto permit = s->waitSendPermit(bytes);
    co_await std::move(permit);
}

QCoro::Task<> PeerSessionManager::waitBufferedLow(QString clientId, qint64 threshold) {
    PeerSession* s = session(clientId);
    // Nothing to wait for when there is no session, the channel is closed, or the buffer is
    // already at or below the threshold.
    if (!s || !s->channelOpen() || s->bufferedAmount() <= threshold) co_return;
    // The channel reports when its buffer has drained, and its closing; the session's end
    // wakes too. The waiter resumes from an event of its own, never inside an emitting (or
    // dying) channel or timer. A slow tick of the clock covers a buffer that is no real
    // channel's and so reports nothing.
    QObject context;
    const Wakeup wake;
    const auto fire = [wake] {
        QMetaObject::invokeMethod(QCoreApplication::instance(), [wake] { wake.fire(); }, Qt::QueuedConnection);
    };
    if (RtcDataChannel* dc = s->channel()) {
        dc->setBufferedAmountLowThreshold(threshold);
        QObject::connect(dc, &RtcDataChannel::bufferedAmountLow, &context, fire);
        QObject::connect(dc, &RtcDataChannel::stateChanged, &context, fire);
        QObject::connect(dc, &QObject::destroyed, &context, fire);
    }
    QObject::connect(s, &QObject::destroyed, &context, fire);
    // The recheck timer fires after kBufferRecheckMs even if no event arrives, so the wait cannot
    // hang forever.
    const std::unique_ptr<ClockTimer> recheck = m_clock.once(kBufferRecheckMs, &context, fire);
    co_await wake;
}

qint64 PeerSessionManager::maxMessageSize(const QString& clientId) const {
    const PeerSession* s = session(clientId);
    // 65536 matches the session's own default when there is no connection.
    return s ? s->maxMessageSize() : 65536;
}

// ---------------------------------------------------------------------------------------
// Building a session

QList<RtcIceServer> PeerSessionManager::iceServers(bool useTurn) const {
    const AppConfig& config = AppConfig::current();
    QList<RtcIceServer> list;
    // Order: every port-19302 STUN host, the service server's host on 3478, the other 3478 hosts,
    // then TURN entries.
    for (const QString& host : config.stunHosts19302) list << RtcIceServer::stun(host, 19302);
    const QString baseUrl = m_listener.serverBaseUrl();
    const QString serverHost = QUrl(baseUrl.isEmpty() ? config.serverUrl : baseUrl).host();
    // A base URL with no host falls back to loopback.
    list << RtcIceServer::stun(serverHost.isEmpty() ? QStringLiteral("127.0.0.1") : serverHost, 3478);
    for (const QString& host : config.stunHosts3478) list << RtcIceServer::stun(host, 3478);
    if (useTurn && m_turn) {
        const QJsonValue urls = m_turn->value(QLatin1String("urls"));
        // "urls" may be one string or an array; a single value is wrapped so both take the same
        // loop.
        const QJsonArray entries = urls.isArray() ? urls.toArray() : QJsonArray{urls};
        for (const QJsonValue& url : entries) {
            // Empty URLs are skipped; every TURN URL carries the same username and credential.
            if (Json::text(url).isEmpty()) continue;
            list << RtcIceServer{{Json::text(url)}, Json::text(*m_turn, "username"), Json::text(*m_turn, "credential")};
        }
    }
    return list;
}

void PeerSessionManager::_sendDescription(const QString& clientId, const RtcDescription& description) {
    m_listener.sendSignal(clientId, QJsonObject{{QStringLiteral("type"), description.type}, {QStringLiteral("sdp"), description.sdp}});
}

QCoro::Task<> PeerSessionManager::createPeerConnectionAndOffer(QString clientId, QString name, QString deviceId,
                                                               std::optional<QString> shareToken, bool forceTurn) {
    // Any session for this phone is closed before building, so two attempts never share an id.
    auto closing = _closeSession(clientId);
    co_await std::move(closing);
    PeerSession* s = session(clientId);
    if (s) {
        // Someone built a session for this phone while we closed the old one: take it over.
        s->setIdentity(deviceId, name, shareToken);
    } else {
        auto fresh = std::make_unique<PeerSession>(clientId, m_clock);
        fresh->setIdentity(deviceId, name, shareToken);
        s = addSession(std::move(fresh));
    }
    // Only a numeric relayRate counts; a missing or non-number one leaves the session on its
    // fallback pace.
    const bool relayRateGiven = m_turn && m_turn->value(QLatin1String("relayRate")).isDouble();
    s->setRelayRate(relayRateGiven ? std::optional<double>(m_turn->value(QLatin1String("relayRate")).toDouble()) : std::nullopt);
    // TURN is used only when the server offered it and either it is forced or the direct rate is
    // under 0.5; e.g. a direct rate of 0.3 starts on TURN, while 0.7 or none tries direct first.
    const bool useTurn = m_turn && (forceTurn || (m_directRate && *m_directRate < 0.5));
    s->startAttempt(useTurn);
    const QList<RtcIceServer> servers = iceServers(useTurn);

    // The gate awaits, so the session is pinned now and re-checked once it returns.
    const SessionRef beforeGate = _ref(s);
    auto gate = m_listener.selfTestGate();
    const std::optional<QString> failure = co_await std::move(gate);
    if (failure) {
        AppLog::e(kHost, QStringLiteral("环境自检未通过，拒绝创建 PeerConnection [%1]: %2").arg(clientId, *failure));
        // A failed self-test kicks the phone without making it permanent and reports the error
        // upward.
        m_listener.kickClient(clientId, false);
        m_listener.onError(QStringLiteral("本机 P2P 连接组件异常，已阻止建连"));
        co_return;
    }
    s = _live(beforeGate);
    if (!s) co_return;

    // The marker brackets creation; an exception clears it and propagates, so only a crash inside
    // create leaves it set.
    m_listener.markPcStart(clientId);
    try {
        s->attach(RtcPeerConnection::create(servers));
    } catch (...) {
        m_listener.clearPcMarker();
        throw;
    }
    m_listener.clearPcMarker();
    AppLog::i(kHost, QStringLiteral("PeerConnection 已创建(%1), ICE服务器数=%2").arg(clientId).arg(servers.size()));

    RtcPeerConnection* pc = s->connection();
    // Each local candidate goes out as a signal of type "candidate" carrying candidate, sdpMid and
    // sdpMLineIndex.
    QObject::connect(pc, &RtcPeerConnection::localCandidate, s, [this, clientId](const RtcCandidate& c) {
        m_listener.sendSignal(clientId, QJsonObject{{QStringLiteral("type"), QStringLiteral("candidate")},
                                                    {QStringLiteral("candidate"), QJsonObject{{QStringLiteral("candidate"), c.candidate},
                                                                                            {QStringLiteral("sdpMid"), c.sdpMid},
                                                                                            {QStringLiteral("sdpMLineIndex"), c.sdpMLineIndex}}}});
    });
    // The session is the connection context, so these handlers are cut when the session object is
    // deleted.
    QObject::connect(pc, &RtcPeerConnection::connectionStateChanged, s, [this, s](RtcPeerState state) { _onPeerState(s, state); });

    s->openChannel(QStringLiteral("p2p"));
    AppLog::i(kHost, QStringLiteral("数据通道已创建: p2p [%1]").arg(clientId));
    _setupChannel(s);

    // Taken after attach so the ref holds the new connection.
    const SessionRef ref = _ref(s);
    try {
        auto offerTask = pc->createOffer();
        const RtcDescription offer = co_await std::move(offerTask);
        if (!_live(ref)) co_return;
        auto setTask = pc->setLocalDescription(offer);
        co_await std::move(setTask);
        if (!_live(ref)) co_return;
        AppLog::i(kHost, QStringLiteral("已创建并发送 offer [%1]").arg(clientId));
        _sendDescription(clientId, offer);
    } catch (const RtcError&) {
        // An RtcError on a session no longer live is dropped; on a live one it propagates.
        if (!_live(ref)) co_return;  // closed underneath us: nothing to report
        throw;
    }

    s = _live(ref);
    if (!s) co_return;
    // The answer timeout starts only once the offer has been sent.
    s->awaitAnswer(kAnswerTimeoutMs, [this, ref] { _onAnswerTimeout(ref); });
    // Any window left from an earlier attempt is closed first so only this attempt's window can
    // fire.
    s->closeDirectWindow();
    // A direct window opens only for a direct attempt with a TURN configuration to fall back to.
    if (!useTurn && m_turn) s->openDirectWindow(kDirectWindowMs, [this, ref] { _onDirectWindow(ref); });
}

void PeerSessionManager::_setupChannel(PeerSession* s) {
    RtcDataChannel* dc = s->channel();
    const QString clientId = s->clientId;
    // Text and binary both reach onData, as a QString or a QByteArray inside the QVariant.
    QObject::connect(dc, &RtcDataChannel::textReceived, s, [this, clientId](const QString& text) { m_listener.onData(clientId, QVariant(text)); });
    QObject::connect(dc, &RtcDataChannel::binaryReceived, s,
                     [this, clientId](const QByteArray& bytes) { m_listener.onData(clientId, QVariant(bytes)); });
    QObject::connect(dc, &RtcDataChannel::stateChanged, s, [this, s, clientId](RtcChannelState state) {
        AppLog::i(kHost, QStringLiteral("数据通道状态: %1 [%2]").arg(rtcStateName(state), clientId));
        if (state == RtcChannelState::Closing) {
            const QString pcState = s->connection() ? rtcStateName(s->connection()->connectionState()) : QStringLiteral("none");
            AppLog::w(kHost, QStringLiteral("数据通道关闭中: pcState=%1 buffered=%2B [%3]").arg(pcState).arg(s->bufferedAmount()).arg(clientId));
        }
        // Every channel state reports connected-or-not; Open also probes the path, and Closed
        // reports the phone as disconnected.
        m_listener.onConnectionChanged(clientId, state == RtcChannelState::Open);
        if (state == RtcChannelState::Open) detach(detectConnectionType(clientId));
        if (state == RtcChannelState::Closed) m_listener.onPeerDisconnected(clientId, s->deviceId());
    });
}

// ---------------------------------------------------------------------------------------
// Keeping a session up

void PeerSessionManager::_onPeerState(PeerSession* session, RtcPeerState state) {
    const SessionRef ref = _ref(session);
    const QString clientId = ref.clientId;
    // The listener hears the state before the liveness check, because its reaction may close or
    // replace this session.
    m_listener.onConnectionChanged(clientId, state == RtcPeerState::Connected);
    PeerSession* s = _live(ref);
    if (!s) return;  // the report closed or replaced this session
    switch (state) {
    case RtcPeerState::Connected:
        AppLog::i(kHost, QStringLiteral("ICE 状态: connected（恢复）[%1]").arg(clientId));
        s->markConnected();
        detach(detectConnectionType(clientId));
        // After connecting, the path is re-probed every 15 seconds until markLost or
        // closeTransport stops it.
        s->startPathProbe(kConnProbeMs, [this, clientId] { detach(detectConnectionType(clientId)); });
        break;
    case RtcPeerState::Disconnected:
        AppLog::i(kHost, QStringLiteral("ICE 状态: disconnected（进入45秒宽限期）[%1]").arg(clientId));
        _startGrace(s, false);
        break;
    case RtcPeerState::Failed:
        AppLog::w(kHost, QStringLiteral("ICE 状态: failed（进入45秒宽限期）[%1]").arg(clientId));
        _startGrace(s, true);
        break;
    default: break;
    }
}

void PeerSessionManager::_startGrace(PeerSession* s, bool failed) {
    // Disconnected and then failed reports start at most one grace.
    if (s->inGrace()) return;
    const QString clientId = s->clientId;
    // Bound to the session: closing it stops the grace with it.
    s->startGrace(kIceGraceMs, [this, s, clientId, failed] {
        AppLog::e(kHost, failed ? QStringLiteral("ICE failed 宽限期结束仍未恢复，判定断开 [%1]").arg(clientId)
                                : QStringLiteral("ICE 宽限期结束仍未恢复，判定断开 [%1]").arg(clientId));
        s->markLost();
        m_listener.onPeerDisconnected(clientId, s->deviceId());
    });
}

QCoro::Task<> PeerSessionManager::_rebuild(QString clientId, QString name, QString deviceId, std::optional<QString> shareToken,
                                           bool forceTurn, int answerRetries) {
    auto closing = _closeSession(clientId);
    co_await std::move(closing);
    auto build = createPeerConnectionAndOffer(clientId, name, deviceId, shareToken, forceTurn);
    co_await std::move(build);
    // The build starts a fresh session at zero retries, so the count is restored to keep the
    // three-attempt limit across rebuilds.
    if (PeerSession* fresh = session(clientId)) fresh->setAnswerRetries(answerRetries);
}

void PeerSessionManager::_onAnswerTimeout(const SessionRef& ref) {
    PeerSession* s = _live(ref);
    if (m_disposed || !s || !s->connection()) return;
    const QString clientId = s->clientId;
    // Retries 0 and 1 rebuild with n=1 and n=2; at 2 the third timeout gives up, after 3 × 45 =
    // 135 seconds without an answer.
    if (s->answerRetries() < 2) {
        const int n = s->answerRetries() + 1;
        AppLog::w(kHost, QStringLiteral("45 秒未收到 answer（第 %1 次重试），重建 PeerConnection [%2]").arg(n).arg(clientId));
        detach(_rebuild(clientId, s->name(), s->deviceId(), s->shareToken(), s->turnForced(), n),
               [](const QString& e) { AppLog::w(kHost, QStringLiteral("重建 PeerConnection 失败"), e); });
        return;
    }
    AppLog::e(kHost, QStringLiteral("offer 发出后连续 3 次未收到 answer，放弃连接 [%1]").arg(clientId));
    // After giving up, the count is reset and the session stays registered; only the disconnect is
    // reported.
    s->setAnswerRetries(0);
    m_listener.onPeerDisconnected(clientId, s->deviceId());
}

void PeerSessionManager::_onDirectWindow(const SessionRef& ref) {
    PeerSession* s = _live(ref);
    // A direct attempt that connected at least once keeps its path even if the window fires late.
    if (m_disposed || !s || !s->connection() || s->connectedOnce()) return;
    const QString clientId = s->clientId;
    AppLog::w(kHost, QStringLiteral("直连窗口超时（6s）未连通，重建带 TURN 重协商 [%1]").arg(clientId));
    // The rebuild forces TURN but keeps the answer-retry count.
    detach(_rebuild(clientId, s->name(), s->deviceId(), s->shareToken(), true, s->answerRetries()),
           [](const QString& e) { AppLog::w(kHost, QStringLiteral("重建 PeerConnection 失败"), e); });
}

// ---------------------------------------------------------------------------------------
// Signalling from the phone

void PeerSessionManager::_handleSignal(const QString& from, const QJsonObject& signal) {
    // An empty sender is treated like an unknown one.
    PeerSession* s = from.isEmpty() ? nullptr : session(from);
    if (!s) {
        AppLog::w(kHost, QStringLiteral("信令来自未知客户端: ") + from);
        return;
    }
    // A session whose connection is not yet attached ignores signalling.
    if (!s->connection()) return;
    const QString type = Json::text(signal, "type");
    if (type == QLatin1String("offer") && signal.value(QLatin1String("sdp")).isString()) {
        AppLog::i(kHost, QStringLiteral("收到重新协商 offer，生成 answer [%1]").arg(from));
        detach(_answerRenegotiation(_ref(s), signal.value(QLatin1String("sdp")).toString()),
               [from](const QString& e) { AppLog::w(kHost, QStringLiteral("处理重新协商 offer 失败 [%1]").arg(from), e); });
    } else if (type == QLatin1String("answer")) {
        // Any answer signal stops the answer timeout, even one without an SDP to apply.
        s->answerReceived();
        if (signal.value(QLatin1String("sdp")).isString()) detach(_applyAnswer(_ref(s), signal.value(QLatin1String("sdp")).toString()));
    } else if (type == QLatin1String("candidate")) {
        const QJsonValue c = signal.value(QLatin1String("candidate"));
        if (!c.isObject()) return;
        const QJsonObject o = c.toObject();
        // A missing or non-integer sdpMLineIndex becomes 0.
        const int index = static_cast<int>(Json::integer(o.value(QLatin1String("sdpMLineIndex"))).value_or(0));
        if (!s->connection()->addIceCandidate(RtcCandidate{Json::text(o, "candidate"), Json::text(o, "sdpMid"), index}))
            AppLog::w(kConn, QStringLiteral("添加 ICE 候选失败 [%1]").arg(from));
    }
}

QCoro::Task<> PeerSessionManager::_applyAnswer(SessionRef ref, QString sdp) {
    PeerSession* s = _live(ref);
    if (!s) co_return;
    try {
        auto task = s->connection()->setRemoteDescription(RtcDescription{QStringLiteral("answer"), sdp});
        co_await std::move(task);
    } catch (const RtcError& e) {
        // A failure is logged only when the session is still live; on a closed one it is expected.
        if (_live(ref)) AppLog::w(kHost, QStringLiteral("设置 answer 失败 [%1]").arg(ref.clientId), e.text());
    }
}

QCoro::Task<> PeerSessionManager::_answerRenegotiation(SessionRef ref, QString sdp) {
    PeerSession* s = _live(ref);
    if (!s || !s->connection()) co_return;
    RtcPeerConnection* pc = s->connection();
    const QString clientId = ref.clientId;
    try {
        auto remote = pc->setRemoteDescription(RtcDescription{QStringLiteral("offer"), sdp});
        co_await std::move(remote);
        if (!_live(ref)) co_return;
        auto answerTask = pc->createAnswer();
        const RtcDescription answer = co_await std::move(answerTask);
        if (!_live(ref)) co_return;
        auto local = pc->setLocalDescription(answer);
        co_await std::move(local);
        if (!_live(ref)) co_return;
        // The answer is sent only if all three steps succeed and the session is still live after
        // each.
        _sendDescription(clientId, answer);
    } catch (const RtcError&) {
        if (!_live(ref)) co_return;
        throw;
    }
}

// ---------------------------------------------------------------------------------------
// The path: detection, relay-to-direct upgrade, ICE restart

QCoro::Task<> PeerSessionManager::detectConnectionType(QString clientId) {
    PeerSession* s = session(clientId);
    if (!s || !s->connection()) co_return;
    const SessionRef ref = _ref(s);
    // Waits 2.5 seconds so the selected candidate pair has settled before stats are read.
    auto settle = m_tasks.sleep(m_clock, kProbeSettleMs);
    co_await std::move(settle);
    s = _live(ref);
    if (!s || !s->channelOpen()) co_return;
    try {
        auto statsTask = s->connection()->getStats();
        const RtcStats stats = co_await std::move(statsTask);
        s = _live(ref);
        if (!s) co_return;
        const std::optional<RtcSelectedPair> pair = stats.selectedPair();
        if (!pair) co_return;
        const PathType path = pair->relay ? PathType::relay : PathType::direct;
        // On a change only: the pace is rechosen for the new path and the listener told; reaching
        // direct clears this phone's upgrade history.
        if (path != s->pathType()) {
            s->setPathType(path);
            s->setRelayMode(pair->relay);
            AppLog::i(kConn, QStringLiteral("[%1] 连接方式: %2")
                                 .arg(clientId, pair->relay ? QStringLiteral("服务器中转(TURN)") : QStringLiteral("P2P直连")));
            m_listener.onConnType(clientId, path);
            if (!pair->relay) m_relayUpgradeHistory.remove(s->relayUpgradeKey());
        }
        // Every relayed probe asks for an upgrade; _scheduleRelayUpgrade ignores the request while
        // one is pending.
        if (s->pathType() == PathType::relay) _scheduleRelayUpgrade(clientId);
    } catch (const std::exception& e) {
        AppLog::w(kConn, QStringLiteral("连接方式探测失败 [%1]").arg(clientId), QString::fromUtf8(e.what()));
    }
}

void PeerSessionManager::_scheduleRelayUpgrade(const QString& clientId) {
    PeerSession* s = session(clientId);
    if (!s || !s->channelOpen() || s->pathType() != PathType::relay || s->relayUpgradePending()) return;
    QList<qint64>& history = m_relayUpgradeHistory[s->relayUpgradeKey()];
    const qint64 now = m_clock.nowMs();
    // Attempts older than 30 minutes drop out; e.g. attempts at 0 and 10 min block any at 25 min,
    // but at 31 min the first has aged out and one more is allowed.
    history.removeIf([now](qint64 t) { return now - t > kRelayUpgradeWindowMs; });
    if (history.size() >= 2) return;
    // The pending timer is cleared first so the reschedule at the end is not blocked by its own
    // pending flag.
    s->scheduleRelayUpgrade(kRelayUpgradeDelayMs, [this, s, ref = _ref(s)] {
        s->clearRelayUpgrade();
        if (!_live(ref) || !s->channelOpen() || s->pathType() != PathType::relay) return;
        // An active transfer postpones the attempt without counting it against the two allowed.
        if (m_listener.isTransferActive(ref.clientId)) {
            AppLog::i(kHost, QStringLiteral("[%1] 有传输进行中，推迟 relay→direct 升级尝试").arg(ref.clientId));
        } else {
            QList<qint64>& h = m_relayUpgradeHistory[s->relayUpgradeKey()];
            h.append(m_clock.nowMs());
            AppLog::i(kHost, QStringLiteral("[%1] 中转已持续，重启 ICE 尝试升级直连（30分钟内第 %2/2 次）").arg(ref.clientId).arg(h.size()));
            detach(_restartIce(QPointer<PeerSession>(s)));
        }
        // Reschedules after each run, stopping once the history is full or the path is no longer
        // relayed.
        _scheduleRelayUpgrade(ref.clientId);
    });
}

QCoro::Task<> PeerSessionManager::_restartIce(QPointer<PeerSession> session) {
    if (!session || !session->connection() || !session->channelOpen()) co_return;
    const SessionRef ref = _ref(session);
    RtcPeerConnection* pc = session->connection();
    const QString name = session->name();
    const QString clientId = ref.clientId;
    try {
        AppLog::i(kConn, QStringLiteral("重启 ICE 重新选路 [%1]（期望恢复直连）").arg(name));
        // ICE is marked for restart, then after a 200 ms pause a new offer is made, set locally
        // and sent.
        pc->restartIce();
        auto pause = m_tasks.sleep(m_clock, 200);
        co_await std::move(pause);
        if (!_live(ref)) co_return;
        auto offerTask = pc->createOffer();
        const RtcDescription offer = co_await std::move(offerTask);
        if (!_live(ref)) co_return;
        auto local = pc->setLocalDescription(offer);
        co_await std::move(local);
        if (!_live(ref)) co_return;
        _sendDescription(clientId, offer);
    } catch (const std::exception& e) {
        // A failure leaves the current path in place; it is logged only for a live session.
        if (_live(ref)) AppLog::w(kConn, QStringLiteral("重启 ICE 失败 [%1]（维持当前路径）").arg(name), QString::fromUtf8(e.what()));
    }
}

void PeerSessionManager::registerHandlers(MessageRouter& router) {
    router.on(
        QStringLiteral("recv-stats"),
        [this](const QString& clientId, const QJsonObject& message) {
            // Missing or non-integer fields count as 0.
            const qint64 written = Json::integer(message.value(QLatin1String("written"))).value_or(0);
            const qint64 buffered = Json::integer(message.value(QLatin1String("buffered"))).value_or(0);
            // Reports from a phone without a session are ignored.
            if (PeerSession* s = session(clientId)) s->onConsumeStats(written, buffered);
        },
        MessageRouter::LockPolicy::allowed);
}
