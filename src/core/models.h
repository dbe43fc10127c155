#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <optional>

// One control message of the data-channel protocol: its type and the whole decoded object.
struct ControlMessage {
    QString type;
    QJsonObject data;
};

// The host's connection state.
enum class HostState { idle, registered, peerConnected, offline };

// "HostState.registered", as log lines print it.
QString hostStateText(HostState state);

// JSON field readers with the protocol's tolerant rules.
namespace Json {
// A field read as text: strings as they are, numbers and booleans written out, objects and
// arrays as compact JSON, missing or null as "".
QString text(const QJsonValue& value);
inline QString text(const QJsonObject& obj, const char* key) { return text(obj.value(QLatin1String(key))); }
// The field when it is a string, else none.
std::optional<QString> stringOrNone(const QJsonValue& value);
// An integer when the value is a JSON number holding a whole number within 64 bits, else none.
std::optional<qint64> integer(const QJsonValue& value);
// A number truncated towards zero when the value is a JSON number, else none.
std::optional<qint64> truncated(const QJsonValue& value);
// Compact one-line JSON of an object.
QString compact(const QJsonObject& obj);
} // namespace Json

// A phone known to the host, keyed by its stable device id.
struct HostUser {
    QString deviceId;
    QString name;
    // The client id of its live connection; empty while the phone is not connected.
    QString clientId;
};
