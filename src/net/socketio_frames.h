#pragma once

#include <QJsonArray>
#include <QString>
#include <QtGlobal>

#include <optional>

// The text frames of Engine.IO 4 and the packets of Socket.IO 5 that the client reads: pure
// text rules, no state. What to do with a frame is the client's business.
namespace SocketIoFrames {

struct EngineFrame {
    enum class Kind { empty, open, close, ping, pong, message, noop, unknown };
    Kind kind = Kind::empty;
    QString payload;  // the text after the type digit
};
EngineFrame parseEngineFrame(const QString& frame);

// The handshake's timing; out-of-range or missing values take the defaults (25 s and 20 s).
struct EngineOpen {
    qint64 pingInterval = 25'000;
    qint64 pingTimeout = 20'000;
};
// None when the handshake text is not a JSON object.
std::optional<EngineOpen> parseEngineOpen(const QString& json);

struct Packet {
    enum class Kind {
        empty,           // nothing after the Engine.IO type
        otherNamespace,  // for a namespace other than the default one: not ours
        connect,         // `sid`
        disconnect,
        connectError,    // `message`, never empty
        event,           // `name` and `args`
        invalidEvent,    // an event whose payload is not an array starting with a name
        ack,
        unsupported,
    };
    Kind kind = Kind::empty;
    QString sid;
    QString message;
    QString name;
    QJsonArray args;
};
// A Socket.IO packet: the payload of an Engine.IO message frame.
Packet parsePacket(const QString& packet);

} // namespace SocketIoFrames
