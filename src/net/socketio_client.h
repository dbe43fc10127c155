#pragma once

#include <QJsonArray>
#include <QJsonValue>
#include <QObject>
#include <QUrl>

#include <memory>

class Clock;
class ClockTimer;
class QWebSocket;

// A Socket.IO 5 client over Engine.IO 4, websocket transport only, default namespace.
// It has no reconnection of its own: the owner decides when to open again.
class SocketIoClient : public QObject {
    Q_OBJECT
public:
    // How long the handshake (websocket open, Engine.IO open, namespace acknowledgement) may take.
    static constexpr qint64 kConnectTimeoutMs = 20'000;
    // Frames larger than this are refused by the websocket layer.
    static constexpr qint64 kMaxFrameBytes = 16 * 1024 * 1024;
    // How long a clean close may wait for the server's side of the close handshake.
    static constexpr int kCloseGraceMs = 3'000;

    SocketIoClient(Clock& clock, QUrl baseUrl, QObject* parent = nullptr);
    ~SocketIoClient() override;

    // The websocket address for a base URL: http→ws, https→wss, path /socket.io/.
    static QUrl endpointFor(const QUrl& baseUrl);

    // Opens the connection; does nothing while it is open or opening.
    void open();
    // Closes it from our side; no `disconnected` is raised for it.
    void close();
    bool isConnected() const { return m_state == State::connected; }
    bool isActive() const { return m_state != State::closed; }
    QString sid() const { return m_sid; }

    // Emits an event with one payload (none when `payload` is undefined). False when not connected.
    bool emitEvent(const QString& name, const QJsonValue& payload = QJsonValue(QJsonValue::Undefined));

Q_SIGNALS:
    void connected();
    // The connection could not be made (nothing listens, refused handshake, timeout).
    void connectError(const QString& error);
    // An established connection ended: "io server disconnect", "transport close",
    // "transport error" or "ping timeout".
    void disconnected(const QString& reason);
    void event(const QString& name, const QJsonArray& args);

private:
    enum class State { closed, opening, connected };
    void onText(const QString& frame);
    void onEngineOpen(const QString& json);
    void onSocketPacket(const QString& packet);
    void onTransportClosed(const QString& reason);
    void fail(const QString& reason);
    void resetPingWatch();
    void teardown(bool graceful = false);

    Clock& m_clock;
    QUrl m_baseUrl;
    std::unique_ptr<QWebSocket> m_ws;
    std::unique_ptr<ClockTimer> m_handshakeTimer;
    std::unique_ptr<ClockTimer> m_pingWatch;
    State m_state = State::closed;
    bool m_engineOpen = false;
    qint64 m_pingInterval = 25'000;
    qint64 m_pingTimeout = 20'000;
    QString m_sid;
};
