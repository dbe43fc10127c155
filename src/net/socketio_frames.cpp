/*
 * Turns the text of Engine.IO frames and Socket.IO packets into tagged results without keeping
 * state: the first character picks the kind and the rest is the payload. The client passes an open
 * frame's payload to parseEngineOpen and a message frame's payload to parsePacket; text it cannot
 * read becomes an empty, unknown, invalid or unsupported kind rather than an error.
 */
#include "net/socketio_frames.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace SocketIoFrames {

EngineFrame parseEngineFrame(const QString& frame) {
    if (frame.isEmpty()) return {};
    EngineFrame out;
    out.payload = frame.mid(1);
    switch (frame.at(0).unicode()) {
    case '0': out.kind = EngineFrame::Kind::open; break;
    case '1': out.kind = EngineFrame::Kind::close; break;
    case '2': out.kind = EngineFrame::Kind::ping; break;
    case '3': out.kind = EngineFrame::Kind::pong; break;
    case '4': out.kind = EngineFrame::Kind::message; break;
    case '6': out.kind = EngineFrame::Kind::noop; break;
    // Any other leading character, including digits outside this list, is unknown.
    default: out.kind = EngineFrame::Kind::unknown; break;
    }
    return out;
}

std::optional<EngineOpen> parseEngineOpen(const QString& json) {
    const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8());
    if (!doc.isObject()) return std::nullopt;
    const QJsonObject open = doc.object();
    const double interval = open.value(QLatin1String("pingInterval")).toDouble(25'000);
    const double timeout = open.value(QLatin1String("pingTimeout")).toDouble(20'000);
    EngineOpen out;
    // Whole milliseconds: a fraction below one would become a zero interval.
    if (interval >= 1 && interval < 3.6e6) out.pingInterval = static_cast<qint64>(interval);
    // The accepted range is 1 ms up to one hour (3.6e6 ms); e.g. a pingTimeout of 0 or 5e6 leaves
    // 20,000.
    if (timeout >= 1 && timeout < 3.6e6) out.pingTimeout = static_cast<qint64>(timeout);
    return out;
}

Packet parsePacket(const QString& packet) {
    Packet out;
    if (packet.isEmpty()) return out;
    const QChar kind = packet.at(0);
    QString rest = packet.mid(1);
    // Only the default namespace is ours.
    if (rest.startsWith(QLatin1Char('/'))) {
        const qsizetype comma = rest.indexOf(QLatin1Char(','));
        const QString nsp = comma < 0 ? rest : rest.left(comma);
        // E.g. 2/admin,["ev"] belongs to another namespace, while 0/,{"sid":"x"} is read as
        // 0{"sid":"x"}.
        if (nsp != QLatin1String("/")) {
            out.kind = Packet::Kind::otherNamespace;
            return out;
        }
        rest = comma < 0 ? QString() : rest.mid(comma + 1);
    }
    switch (kind.unicode()) {
    case '0': {
        out.kind = Packet::Kind::connect;
        // A missing or unparsable object yields an empty sid.
        out.sid = QJsonDocument::fromJson(rest.toUtf8()).object().value(QLatin1String("sid")).toString();
        return out;
    }
    case '1': out.kind = Packet::Kind::disconnect; return out;
    case '4': {
        out.kind = Packet::Kind::connectError;
        const QJsonDocument doc = QJsonDocument::fromJson(rest.toUtf8());
        // E.g. 4{"message":"refused"} gives "refused"; non-JSON text is taken as is, and an empty
        // result becomes "connect_error".
        out.message = doc.isObject() ? doc.object().value(QLatin1String("message")).toString() : rest;
        if (out.message.isEmpty()) out.message = QStringLiteral("connect_error");
        return out;
    }
    case '2': {
        // Possibly an acknowledgement id before the array.
        qsizetype start = 0;
        while (start < rest.size() && rest.at(start).isDigit()) ++start;
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(rest.mid(start).toUtf8(), &error);
        // E.g. 212["ev",1] skips the id 12 and gives name ev with args [1]; an empty array or one
        // starting with a non-string is invalid.
        if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().isEmpty() || !doc.array().at(0).isString()) {
            out.kind = Packet::Kind::invalidEvent;
            return out;
        }
        out.kind = Packet::Kind::event;
        out.args = doc.array();
        out.name = out.args.takeAt(0).toString();
        return out;
    }
    case '3': out.kind = Packet::Kind::ack; return out;
    // Types 5 and 6, and anything else, are unsupported.
    default: out.kind = Packet::Kind::unsupported; return out;
    }
}

} // namespace SocketIoFrames
