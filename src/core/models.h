#pragma once

#include "core/ordered_json.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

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
// A string field, or `fallback` when the value is not a string (data files: a value of the
// wrong kind takes its default).
inline QString stringOr(const QJsonValue& value, const QString& fallback = {}) {
    return value.isString() ? value.toString() : fallback;
}

// Ordered fields as an object (keys then sorted) and as compact JSON text in their order.
QJsonObject object(const JsonFields& fields);
inline QByteArray orderedText(const JsonFields& fields) { return OrderedJson(fields).text(); }
inline QByteArray arrayText(const QList<QByteArray>& elements) { return JsonText::array(elements); }
inline QByteArray valueText(const QJsonValue& value) { return JsonText::value(value); }
// A whole JSON text of any kind (also a bare number or string at the top, which
// QJsonDocument refuses); none with `error` set when the text is not JSON.
std::optional<QJsonValue> parse(const QByteArray& text, QString* error = nullptr);
} // namespace Json

// A field of a phone's message that is present but of the wrong JSON kind: the handler stops
// there and the message goes unanswered, like any handler that fails part-way.
class BadField : public std::runtime_error {
public:
    explicit BadField(const char* key) : std::runtime_error(std::string("wrong kind of field: ") + key) {}
};

// Readers for the fields of a phone's message. A field read as text takes numbers and
// booleans as their text and counts objects, arrays and null as missing; a list of any other
// kind than a list throws BadField.
namespace Field {
QString text(const QJsonObject& message, const char* key, const QString& fallback = {});
std::optional<QString> optionalText(const QJsonObject& message, const char* key);
// A list with every element turned into text; missing or null gives an empty list.
QStringList textList(const QJsonObject& message, const char* key);
} // namespace Field

// A shared folder (ShareConfig). The same object is referenced from the host's share table
// and from the lists of the users that may use it, so a change reaches every phone at once.
struct ShareConfig {
    QString token;
    QString folder;
    QStringList perms;
    std::optional<QString> targetDeviceId;
    std::optional<QString> targetPhone;
    QString remark;

    // `remark`, else the part of `folder` after its last "/" (the whole folder without one).
    QString name() const;
    bool canDownload() const { return perms.contains(QStringLiteral("download")); }
    bool canUpload() const { return perms.contains(QStringLiteral("upload")); }
    bool canDelete() const { return perms.contains(QStringLiteral("delete")); }
    // A public share may be bound by any device; a targeted one only by its device.
    bool _canBind(const QString& deviceId) const { return !targetDeviceId || *targetDeviceId == deviceId; }

    // Client and stored form: token, folder, perms, then the optional keys when set.
    JsonFields fields() const;
    OrderedJson toJson() const { return OrderedJson(fields()); }
    // What a phone that is not the administrator reads: the same keys in the same order, with the
    // share's display name where the administrator reads the PC's folder path.
    OrderedJson guestJson() const;
    static ShareConfig fromJson(const QJsonObject& obj);

    // Only "download", "upload" and "delete" survive, in the order given.
    static QStringList filterPerms(const QStringList& perms);
};
using SharePtr = std::shared_ptr<ShareConfig>;

// A phone known to the host, keyed by its stable device id.
struct HostUser {
    QString deviceId;
    QString name = QStringLiteral("手机");
    // The client id of its live connection; empty while the phone is not connected. Never stored.
    QString clientId;
    QString phone;
    bool isAdmin = false;
    bool shareOnly = false;
    // "{8-digit salt}:{sha-256 hex}", "" = no password.
    QString passwordHash;
    bool pendingReset = false;
    QString remark;
    std::vector<SharePtr> shares;
    qint64 joinedAt = 0;  // ms since the epoch

    QString displayName() const { return remark.isEmpty() ? name : remark; }
    bool online() const { return !clientId.isEmpty(); }
    bool holdsShare(const QString& token) const;

    // The form sent to phones (shares in their client form), keys in their declared order.
    // The password hash never leaves the host: "passwordHash" carries kPasswordMarker when a
    // password is set, "" otherwise.
    // `guestView`: for a phone that is not the administrator, whose shares name no folder of the PC.
    OrderedJson toJson(bool guestView = false) const;
    static inline const QString kPasswordMarker = QStringLiteral("******");
    // The form kept in users.json (no client id, no shares).
    JsonFields storedFields() const;
    static HostUser fromJson(const QJsonObject& obj);
};

// A join or administrator code.
struct ActCodeEntry {
    QString code;
    // "admin" for every code this host creates; "normal" for codes of older versions.
    QString type = QStringLiteral("admin");
    qint64 createdAt = 0;  // ms since the epoch
    bool isAuto = false;   // created as the boot code ("auto")
    bool used = false;

    static constexpr qint64 kLifetimeMs = 86'400'000;
    // Not used and more than 24 hours old. A used code never expires.
    bool expiredAt(qint64 nowMs) const { return !used && nowMs - createdAt > kLifetimeMs; }

    JsonFields fields() const;
    // What the server gets: code, type, createdAt.
    QJsonObject syncJson() const;
    // None for an object without a non-empty text "code".
    static std::optional<ActCodeEntry> fromJson(const QJsonObject& obj);
};
