/*
 * Drives one Socket.IO connection over a websocket through the states closed, opening and
 * connected. open builds the socket and a handshake timer, onText splits Engine.IO frames,
 * onEngineOpen starts the ping watch, and the namespace acknowledgement in onSocketPacket makes
 * the link connected. Every end from the other side goes through fail, which sets closed before
 * tearing down and signalling, so a listener may call open again from its handler; close ends the
 * link from this side without any signal.
 */
#include "net/socketio_client.h"

#include "core/app_log.h"
#include "core/clock.h"
#include "net/socketio_frames.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>
#include <QTimer>
#include <QWebSocket>

namespace {
const QString kTag = QStringLiteral("conn");

// Log excerpt: a frame longer than 120 characters is cut to its first 120 plus an ellipsis.
QString preview(const QString& frame) { return frame.size() > 120 ? frame.left(120) + QStringLiteral("…") : frame; }
} // namespace

SocketIoClient::SocketIoClient(Clock& clock, QUrl baseUrl, QObject* parent)
    : QObject(parent), m_clock(clock), m_baseUrl(std::move(baseUrl)) {}

SocketIoClient::~SocketIoClient() { teardown(); }

QUrl SocketIoClient::endpointFor(const QUrl& baseUrl) {
    QUrl url = baseUrl;
    const QString scheme = baseUrl.scheme().toLower();
    url.setScheme(scheme == QLatin1String("https") || scheme == QLatin1String("wss") ? QStringLiteral("wss") : QStringLiteral("ws"));
    QString path = baseUrl.path();
    if (path.endsWith(QLatin1Char('/'))) path.chop(1);
    url.setPath(path + QStringLiteral("/socket.io/"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("EIO"), QStringLiteral("4"));
    query.addQueryItem(QStringLiteral("transport"), QStringLiteral("websocket"));
    url.setQuery(query);
    url.setFragment({});
    return url;
}

void SocketIoClient::open() {
    if (m_state != State::closed) return;
    // A socket left from an earlier attempt is dropped, and the Engine.IO state starts over so a
    // stale handshake flag cannot let messages through.
    teardown();
    m_state = State::opening;
    m_engineOpen = false;
    m_sid.clear();
    m_ws = std::make_unique<QWebSocket>();
    m_ws->setMaxAllowedIncomingFrameSize(kMaxFrameBytes);
    m_ws->setMaxAllowedIncomingMessageSize(kMaxFrameBytes);
    QWebSocket* ws = m_ws.get();
    QObject::connect(ws, &QWebSocket::textMessageReceived, this, [this, ws](const QString& frame) {
        // The guard ignores signals from a socket that is no longer the current one.
        if (ws == m_ws.get()) onText(frame);
    });
    QObject::connect(ws, &QWebSocket::binaryMessageReceived, this, [](const QByteArray& bytes) {
        // Binary attachments are not part of what the host speaks.
        AppLog::w(kTag, QStringLiteral("忽略信令二进制帧: %1 字节").arg(bytes.size()));
    });
    QObject::connect(ws, &QWebSocket::disconnected, this, [this, ws] {
        if (ws == m_ws.get()) onTransportClosed(QStringLiteral("transport close"));
    });
    QObject::connect(ws, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this, ws](QAbstractSocket::SocketError) {
        if (ws == m_ws.get()) onTransportClosed(ws->errorString());
    });
    // One timer covers the whole handshake: if the namespace acknowledgement has not made the
    // state connected by then, fail reports a connectError of "timeout".
    m_handshakeTimer = m_clock.once(kConnectTimeoutMs, this, [this] {
        if (m_state == State::opening) fail(QStringLiteral("timeout"));
    });
    ws->open(endpointFor(m_baseUrl));
}

void SocketIoClient::close() {
    if (m_state == State::closed) return;
    const bool wasConnected = m_state == State::connected;
    m_state = State::closed;
    // A websocket close, not a namespace "41": a socket.io server may drop events that are
    // still being dispatched when a "41" arrives right behind them (a last "host:reset-ack"),
    // while a clean transport close lets every frame already queued be handled first.
    teardown(wasConnected);
}

void SocketIoClient::teardown(bool graceful) {
    m_handshakeTimer.reset();
    m_pingWatch.reset();
    if (m_ws) {
        // Ownership is released so the socket can finish closing on its own; cutting its
        // connections to this object keeps late frames and errors away from onText and fail.
        QWebSocket* ws = m_ws.release();
        QObject::disconnect(ws, nullptr, this, nullptr);
        if (graceful) {
            // The socket deletes itself once the close handshake completes, or is aborted after
            // kCloseGraceMs; both callbacks use the socket as context, so neither runs after it is
            // gone.
            QObject::connect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
            // A peer that never answers the close handshake must not keep the socket forever.
            QTimer::singleShot(kCloseGraceMs, ws, [ws] {
                ws->abort();
                ws->deleteLater();
            });
            ws->flush();
            ws->close();
        } else {
            ws->abort();
            ws->deleteLater();
        }
    }
}

bool SocketIoClient::emitEvent(const QString& name, const QJsonValue& payload) {
    if (m_state != State::connected || !m_ws) return false;
    QJsonArray packet{name};
    if (!payload.isUndefined()) packet.append(payload);
    // Message frame 4 carrying event packet 2: emitEvent("host:x", {"a":1}) sends
    // 42["host:x",{"a":1}], and an undefined payload sends 42["host:x"].
    m_ws->sendTextMessage(QStringLiteral("42") + QString::fromUtf8(QJsonDocument(packet).toJson(QJsonDocument::Compact)));
    return true;
}

void SocketIoClient::fail(const QString& reason) {
    const State was = m_state;
    // Closed is set before teardown and the signal so that open, called from a handler, is not
    // refused; nothing is emitted when the link was already closed.
    m_state = State::closed;
    teardown();
    if (was == State::connected) Q_EMIT disconnected(reason);
    else if (was == State::opening) Q_EMIT connectError(reason);
}

void SocketIoClient::onTransportClosed(const QString& reason) {
    if (m_state == State::closed) return;
    // Once connected, the transport's own reason is replaced by "transport close"; while opening,
    // the websocket's error text becomes the connectError message.
    fail(m_state == State::connected ? QStringLiteral("transport close") : reason);
}

void SocketIoClient::resetPingWatch() {
    // The server pings every pingInterval; one missing ping (plus its grace) means the link is gone.
    m_pingWatch = m_clock.once(m_pingInterval + m_pingTimeout, this, [this] {
        if (m_state != State::closed) fail(QStringLiteral("ping timeout"));
    });
}

void SocketIoClient::onText(const QString& frame) {
    using Kind = SocketIoFrames::EngineFrame::Kind;
    const SocketIoFrames::EngineFrame f = SocketIoFrames::parseEngineFrame(frame);
    switch (f.kind) {
    case Kind::empty: AppLog::w(kTag, QStringLiteral("忽略空信令帧")); break;
    case Kind::open: onEngineOpen(f.payload); break;
    case Kind::close: onTransportClosed(QStringLiteral("transport close")); break;
    case Kind::ping:
        // Answer with the same payload.
        if (m_ws) m_ws->sendTextMessage(QStringLiteral("3") + f.payload);
        // Pings are answered even before the handshake, but the watch restarts only after it, when
        // the server's interval is known.
        if (m_engineOpen) resetPingWatch();
        break;
    case Kind::pong: break;
    case Kind::message:
        if (!m_engineOpen) {
            AppLog::w(kTag, QStringLiteral("握手前收到信令消息，已忽略: ") + preview(frame));
            break;
        }
        onSocketPacket(f.payload);
        break;
    case Kind::noop: break;
    case Kind::unknown: AppLog::w(kTag, QStringLiteral("无法识别的信令帧，已忽略: ") + preview(frame)); break;
    }
}

void SocketIoClient::onEngineOpen(const QString& json) {
    const std::optional<SocketIoFrames::EngineOpen> open = SocketIoFrames::parseEngineOpen(json);
    // A second open frame on the same socket is treated as invalid, so the ping timing is set once
    // per connection.
    if (!open || m_engineOpen) {
        AppLog::w(kTag, QStringLiteral("无效的握手帧，已忽略: ") + preview(json));
        return;
    }
    m_pingInterval = open->pingInterval;
    m_pingTimeout = open->pingTimeout;
    m_engineOpen = true;
    resetPingWatch();
    // Join the default namespace.
    m_ws->sendTextMessage(QStringLiteral("40"));
}

void SocketIoClient::onSocketPacket(const QString& packet) {
    using Kind = SocketIoFrames::Packet::Kind;
    SocketIoFrames::Packet p = SocketIoFrames::parsePacket(packet);
    switch (p.kind) {
    case Kind::empty: AppLog::w(kTag, QStringLiteral("空的 Socket.IO 包，已忽略")); return;
    case Kind::otherNamespace: return;
    case Kind::connect:
        // The acknowledgement counts only while opening; its sid is kept and the handshake timer
        // stopped, leaving the ping watch as the only liveness check.
        if (m_state != State::opening) return;
        m_sid = p.sid;
        m_state = State::connected;
        m_handshakeTimer.reset();
        Q_EMIT connected();
        return;
    // A server-side disconnect gives disconnected while connected, connectError while still
    // opening.
    case Kind::disconnect: fail(QStringLiteral("io server disconnect")); return;
    case Kind::connectError:
        if (m_state == State::opening) fail(p.message);
        return;
    case Kind::event:
        // Events that arrive before the namespace acknowledgement are dropped.
        if (m_state != State::connected) return;
        Q_EMIT event(p.name, p.args);
        return;
    case Kind::invalidEvent: AppLog::w(kTag, QStringLiteral("无效的信令事件，已忽略: ") + preview(packet)); return;
    case Kind::ack: return;  // we never ask for one
    case Kind::unsupported: AppLog::w(kTag, QStringLiteral("不支持的 Socket.IO 包，已忽略: ") + preview(packet)); return;
    }
}
