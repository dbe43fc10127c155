/*
 * Implements the protocol's value types and their JSON forms. The Json helpers read values
 * tolerantly and write compact text. The Field readers apply the rules for phone messages and
 * throw BadField for a list field of the wrong kind. ShareConfig, HostUser and ActCodeEntry
 * convert between JSON objects and structs, and each fromJson fills missing or wrongly typed
 * fields with defaults instead of failing. HostUser holds its shares through shared pointers, so
 * one ShareConfig object can sit in several lists.
 */
#include "core/models.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <algorithm>
#include <cmath>

QString hostStateText(HostState state) {
    switch (state) {
    case HostState::idle: return QStringLiteral("HostState.idle");
    case HostState::registered: return QStringLiteral("HostState.registered");
    case HostState::peerConnected: return QStringLiteral("HostState.peerConnected");
    case HostState::offline: return QStringLiteral("HostState.offline");
    }
    // Reached only by a value outside the four enumerators, for example one cast from an integer.
    return QStringLiteral("HostState.idle");
}

namespace Json {

QString text(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::String: return value.toString();
    case QJsonValue::Bool: return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: {
        const double d = value.toDouble();
        // Whole numbers under 9.2e18 in magnitude, which keeps the cast inside qint64, print
        // without a fraction or exponent: 7.0 gives "7" and 1e15 gives "1000000000000000". Other
        // values use 17 significant digits, so 0.1 gives "0.10000000000000001".
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return QString::number(static_cast<qint64>(d));
        return QString::number(d, 'g', 17);
    }
    case QJsonValue::Array: return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object: return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    // Null and undefined give "".
    default: return {};
    }
}

std::optional<QString> stringOrNone(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

std::optional<qint64> integer(const QJsonValue& value) {
    if (!value.isDouble()) return std::nullopt;
    const double d = value.toDouble();
    // 3.5, NaN, infinity and anything at or beyond 9.2e18 give none.
    if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<qint64>(d);
}

std::optional<qint64> truncated(const QJsonValue& value) {
    if (!value.isDouble()) return std::nullopt;
    const double d = value.toDouble();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    // Fractions are cut toward zero instead of refused: 3.9 gives 3 and -3.9 gives -3.
    return static_cast<qint64>(std::trunc(d));
}

QString compact(const QJsonObject& obj) { return QString::fromUtf8(QJsonDocument(obj).toJson(QJsonDocument::Compact)); }

QJsonObject object(const JsonFields& fields) {
    QJsonObject obj;
    // QJsonObject sorts its keys, so the given order is lost, and a repeated key keeps its last
    // value.
    for (const auto& [key, value] : fields) obj.insert(key, value);
    return obj;
}

std::optional<QJsonValue> parse(const QByteArray& text, QString* error) {
    QJsonParseError parseError{};
    // QJsonDocument accepts only an object or an array at the top.
    const QJsonDocument doc = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error == QJsonParseError::NoError) {
        if (doc.isArray()) return QJsonValue(doc.array());
        return QJsonValue(doc.object());
    }
    // A scalar at the top level is valid JSON of the wrong kind, not an unreadable file.
    const QJsonDocument wrapped = QJsonDocument::fromJson("[" + text + "]");
    // The text 42 fails as a document, but "[42]" parses to a one-element array, so 42 is
    // returned. The text 1,2 wraps to two elements and is still refused.
    if (wrapped.isArray() && wrapped.array().size() == 1) return wrapped.array().first();
    // The error reported is the one from the first, unwrapped parse.
    if (error) *error = parseError.errorString();
    return std::nullopt;
}

} // namespace Json

namespace Field {

namespace {
// Missing and null are treated alike by the readers below.
bool absent(const QJsonValue& v) { return v.isUndefined() || v.isNull(); }
} // namespace

namespace {
// A field read as text: numbers and booleans are written out (a phone's requestId 7 is "7");
// objects, arrays and null count as missing.
std::optional<QString> asText(const QJsonValue& v) {
    switch (v.type()) {
    case QJsonValue::String:
    case QJsonValue::Double:
    // 7 becomes "7" and true becomes "true"; strings pass through unchanged.
    case QJsonValue::Bool: return Json::text(v);
    default: return std::nullopt;
    }
}
} // namespace

QString text(const QJsonObject& message, const char* key, const QString& fallback) {
    // An object, array or null field takes the fallback without throwing.
    return asText(message.value(QLatin1String(key))).value_or(fallback);
}

std::optional<QString> optionalText(const QJsonObject& message, const char* key) {
    return asText(message.value(QLatin1String(key)));
}

QStringList textList(const QJsonObject& message, const char* key) {
    const QJsonValue v = message.value(QLatin1String(key));
    // A string or number here throws BadField instead of being read as a one-item list.
    if (absent(v)) return {};
    if (!v.isArray()) throw BadField(key);
    QStringList out;
    // Elements of any kind are turned into text, so [1,"a",null] gives "1", "a" and "".
    for (const QJsonValue& e : v.toArray()) out << Json::text(e);
    return out;
}

} // namespace Field

// ---------------------------------------------------------------------------------------
// ShareConfig

QString ShareConfig::name() const {
    if (!remark.isEmpty()) return remark;
    const qsizetype slash = folder.lastIndexOf(QLatin1Char('/'));
    // "D:/media/Music" gives "Music", and a folder ending in "/" gives "".
    return slash < 0 ? folder : folder.mid(slash + 1);
}

JsonFields ShareConfig::fields() const {
    JsonFields f{{QStringLiteral("token"), token}, {QStringLiteral("folder"), folder},
                 {QStringLiteral("perms"), QJsonArray::fromStringList(perms)}};
    // Only presence is checked, so an empty targetDeviceId string is still written and still
    // targets the share.
    if (targetDeviceId) f.append({QStringLiteral("targetDeviceId"), *targetDeviceId});
    if (targetPhone) f.append({QStringLiteral("targetPhone"), *targetPhone});
    if (!remark.isEmpty()) f.append({QStringLiteral("remark"), remark});
    return f;
}

OrderedJson ShareConfig::guestJson() const {
    JsonFields f = fields();
    // Only the folder value is replaced, which keeps the keys in the same order.
    for (auto& [key, value] : f)
        if (key == QLatin1String("folder")) value = name();
    return OrderedJson(f);
}

ShareConfig ShareConfig::fromJson(const QJsonObject& obj) {
    // A target of another kind keeps its text form: it must never turn a targeted share public.
    auto optionalText = [&](const char* key) -> std::optional<QString> {
        const QJsonValue v = obj.value(QLatin1String(key));
        // Only missing or null count as no target: 123 becomes "123", and an object becomes its
        // compact JSON.
        if (v.isUndefined() || v.isNull()) return std::nullopt;
        return Json::text(v);
    };
    ShareConfig s;
    s.token = Json::stringOr(obj.value(QLatin1String("token")));
    s.folder = Json::stringOr(obj.value(QLatin1String("folder")));
    const QJsonValue perms = obj.value(QLatin1String("perms"));
    // A non-array perms gives no perms; the elements are kept as text here without filterPerms.
    if (perms.isArray())
        for (const QJsonValue& p : perms.toArray()) s.perms << Json::text(p);
    s.targetDeviceId = optionalText("targetDeviceId");
    s.targetPhone = optionalText("targetPhone");
    s.remark = Json::stringOr(obj.value(QLatin1String("remark")));
    return s;
}

QStringList ShareConfig::filterPerms(const QStringList& perms) {
    static const QStringList known = {QStringLiteral("download"), QStringLiteral("upload"), QStringLiteral("delete")};
    QStringList out;
    for (const QString& p : perms)
        if (known.contains(p)) out << p;
    return out;
}

// ---------------------------------------------------------------------------------------
// HostUser

bool HostUser::holdsShare(const QString& token) const {
    // Null pointers in the list never match.
    return std::any_of(shares.begin(), shares.end(), [&](const SharePtr& s) { return s && s->token == token; });
}

OrderedJson HostUser::toJson(bool guestView) const {
    QList<OrderedJson> list;
    // Null share pointers are left out of the phone's list.
    for (const SharePtr& s : shares)
        if (s) list << (guestView ? s->guestJson() : s->toJson());
    OrderedJson out;
    // online is derived from clientId, and the real hash is replaced by the marker or "".
    out.add(QStringLiteral("deviceId"), deviceId)
        .add(QStringLiteral("name"), name)
        .add(QStringLiteral("phone"), phone)
        .add(QStringLiteral("isAdmin"), isAdmin)
        .add(QStringLiteral("shareOnly"), shareOnly)
        .add(QStringLiteral("passwordHash"), passwordHash.isEmpty() ? QString() : kPasswordMarker)
        .add(QStringLiteral("pendingReset"), pendingReset)
        .add(QStringLiteral("remark"), remark)
        .add(QStringLiteral("online"), online())
        .add(QStringLiteral("joinedAt"), joinedAt)
        .add(QStringLiteral("shares"), list);
    return out;
}

JsonFields HostUser::storedFields() const {
    return {{QStringLiteral("deviceId"), deviceId},         {QStringLiteral("name"), name},
            {QStringLiteral("phone"), phone},               {QStringLiteral("isAdmin"), isAdmin},
            {QStringLiteral("shareOnly"), shareOnly},       {QStringLiteral("passwordHash"), passwordHash},
            {QStringLiteral("pendingReset"), pendingReset}, {QStringLiteral("remark"), remark},
            {QStringLiteral("joinedAt"), joinedAt}};
}

HostUser HostUser::fromJson(const QJsonObject& obj) {
    // Only JSON true counts; the string "true" or the number 1 give false.
    auto isTrue = [&](const char* key) { return obj.value(QLatin1String(key)) == QJsonValue(true); };
    HostUser u;
    u.deviceId = Json::stringOr(obj.value(QLatin1String("deviceId")));
    u.name = Json::stringOr(obj.value(QLatin1String("name")), QStringLiteral("手机"));
    u.clientId = Json::stringOr(obj.value(QLatin1String("clientId")));
    u.phone = Json::stringOr(obj.value(QLatin1String("phone")));
    u.isAdmin = isTrue("isAdmin");
    u.shareOnly = isTrue("shareOnly");
    u.passwordHash = Json::stringOr(obj.value(QLatin1String("passwordHash")));
    u.pendingReset = isTrue("pendingReset");
    u.remark = Json::stringOr(obj.value(QLatin1String("remark")));
    u.joinedAt = Json::integer(obj.value(QLatin1String("joinedAt"))).value_or(0);
    const QJsonValue shares = obj.value(QLatin1String("shares"));
    // Non-object elements are skipped, and each element becomes its own new ShareConfig.
    if (shares.isArray())
        for (const QJsonValue& s : shares.toArray())
            if (s.isObject()) u.shares.push_back(std::make_shared<ShareConfig>(ShareConfig::fromJson(s.toObject())));
    return u;
}

// ---------------------------------------------------------------------------------------
// ActCodeEntry

JsonFields ActCodeEntry::fields() const {
    return {{QStringLiteral("code"), code},
            {QStringLiteral("type"), type},
            {QStringLiteral("createdAt"), createdAt},
            {QStringLiteral("auto"), isAuto},
            {QStringLiteral("used"), used}};
}

QJsonObject ActCodeEntry::syncJson() const {
    return QJsonObject{{QStringLiteral("code"), code}, {QStringLiteral("type"), type}, {QStringLiteral("createdAt"), createdAt}};
}

std::optional<ActCodeEntry> ActCodeEntry::fromJson(const QJsonObject& obj) {
    const QString code = Json::stringOr(obj.value(QLatin1String("code")));
    // An empty or non-string code rejects the whole entry.
    if (code.isEmpty()) return std::nullopt;
    ActCodeEntry e;
    e.code = code;
    e.type = obj.value(QLatin1String("type")) == QJsonValue(QStringLiteral("admin")) ? QStringLiteral("admin") : QStringLiteral("normal");
    // A fractional or missing createdAt gives 0, which expiredAt then treats as long expired
    // unless the code is used.
    e.createdAt = Json::integer(obj.value(QLatin1String("createdAt"))).value_or(0);
    // Codes of older versions carry no "auto": they count as boot codes.
    e.isAuto = obj.value(QLatin1String("auto")) != QJsonValue(false);
    // Any type other than exactly "admin" was stored as "normal" above, and only JSON true marks a
    // code as used.
    e.used = obj.value(QLatin1String("used")) == QJsonValue(true);
    return e;
}
