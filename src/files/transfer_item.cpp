/*
 * Serialises and restores one transfer history record. toJson builds the object, and toJsonText
 * writes the same values in a fixed key order, rendering each value with QJsonDocument. fromJson
 * reads a record back, filling defaults for missing fields and accepting several timestamp forms
 * through parseTime. isoLocal writes every timestamp, and its output is one of the forms parseTime
 * accepts.
 */
#include "files/transfer_item.h"

#include "core/clock.h"
#include "core/models.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>

#include <algorithm>

double TransferItem::progress() const {
    // A total below 1 (an unknown size or an empty file) reads as no progress instead of a
    // division by zero; the clamp keeps an overrun such as 150 of 100 bytes at 1.0.
    if (total < 1) return 0;
    return std::clamp(static_cast<double>(transferred) / static_cast<double>(total), 0.0, 1.0);
}

void TransferItem::finish(const Clock& clock, const QString& newStatus, const QString& newConnType) {
    status = newStatus;
    // Only the first finish sets the end time; later calls may still change the status and
    // connection type.
    if (!endTime) endTime = QDateTime::fromMSecsSinceEpoch(clock.nowMs());
    // An empty connection type leaves the earlier one in place.
    if (!newConnType.isEmpty()) connType = newConnType;
}

QString TransferItem::isoLocal(const QDateTime& time, int microsecondsBeyondMs) {
    QString text = time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    // The extra digits follow the milliseconds, padded to three: 7 microseconds after ".123" gives
    // ".123007". A value of 0 or less appends nothing.
    if (microsecondsBeyondMs > 0) text += QStringLiteral("%1").arg(microsecondsBeyondMs, 3, 10, QLatin1Char('0'));
    return text;
}

namespace {
// Accepts the forms the history has been written in: with or without fractions of a
// second (up to microseconds), optionally with a zone.
std::optional<QDateTime> parseTime(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    // The captures are the date and time (separated by T or a space), up to nine fraction digits,
    // and an optional Z or ±hh:mm / ±hhmm zone.
    static const QRegularExpression form(QStringLiteral(R"(^(\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2})(?:\.(\d{1,9}))?(Z|[+-]\d{2}:?\d{2})?$)"));
    const auto m = form.match(value.toString().trimmed());
    if (!m.hasMatch()) return std::nullopt;
    QString base = m.captured(1);
    // Index 10 is the separator between date and time; setting it to T lets the space-separated
    // form parse as ISO.
    base[10] = QLatin1Char('T');
    QDateTime t = QDateTime::fromString(base, Qt::ISODate);
    if (!t.isValid()) return std::nullopt;
    const QString fraction = m.captured(2);
    // Only the first three fraction digits count, padded on the right: ".5" adds 500 ms and
    // ".123456" adds 123 ms, so microseconds are dropped.
    if (!fraction.isEmpty()) t = t.addMSecs(fraction.left(3).leftJustified(3, QLatin1Char('0')).toInt());
    if (!m.captured(3).isEmpty()) {
        const QDateTime zoned = QDateTime::fromString(base + m.captured(3), Qt::ISODate);
        // The zoned reparse has no fraction, so the milliseconds added to t are carried over
        // before the result is converted to local time.
        if (zoned.isValid()) t = zoned.addMSecs(t.time().msec()).toLocalTime();
    }
    return t;
}
} // namespace

QJsonObject TransferItem::toJson() const {
    QJsonObject o{
        {QStringLiteral("id"), id},
        {QStringLiteral("fileName"), fileName},
        {QStringLiteral("direction"), direction},
        {QStringLiteral("total"), total},
        {QStringLiteral("transferred"), transferred},
        {QStringLiteral("status"), status},
        {QStringLiteral("speed"), speed},
        {QStringLiteral("startTime"), isoLocal(startTime)},
        {QStringLiteral("clientName"), clientName},
        {QStringLiteral("clientId"), clientId},
    };
    // Empty optional fields are left out instead of written as empty; toJsonText relies on this by
    // skipping undefined keys.
    if (!connType.isEmpty()) o.insert(QStringLiteral("connType"), connType);
    if (endTime) o.insert(QStringLiteral("endTime"), isoLocal(*endTime));
    if (requestId && !requestId->isEmpty()) o.insert(QStringLiteral("requestId"), *requestId);
    return o;
}

QByteArray TransferItem::toJsonText() const {
    // QJsonObject would sort the keys; the history keeps them in record order.
    static const char* const order[] = {"id", "fileName", "direction", "total", "transferred", "status", "speed",
                                        "startTime", "clientName", "clientId", "connType", "endTime", "requestId"};
    const QJsonObject o = toJson();
    QByteArray out = "{";
    for (const char* key : order) {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined()) continue;
        // A comma goes before every key but the first; a size above 1 means something already
        // follows the opening brace.
        if (out.size() > 1) out += ',';
        out += '"';
        out += key;
        out += "\":";
        // QJsonDocument cannot hold a bare value, so the value is wrapped in a one-element array
        // and the brackets are cut off: [42] gives 42.
        const QByteArray wrapped = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
        out += wrapped.mid(1, wrapped.size() - 2);  // the value's own JSON text
    }
    out += '}';
    return out;
}

TransferItem TransferItem::fromJson(const QJsonObject& j) {
    TransferItem t;
    t.id = Json::text(j, "id");
    t.fileName = Json::text(j, "fileName");
    // Any direction other than "upload", including a missing one, becomes "download".
    t.direction = Json::text(j, "direction") == QLatin1String("upload") ? QStringLiteral("upload") : QStringLiteral("download");
    t.total = Json::integer(j.value(QLatin1String("total"))).value_or(0);
    t.transferred = Json::integer(j.value(QLatin1String("transferred"))).value_or(0);
    // A missing or null status reads as "done".
    t.status = j.contains(QLatin1String("status")) && !j.value(QLatin1String("status")).isNull() ? Json::text(j, "status") : QStringLiteral("done");
    t.speed = Json::text(j, "speed");
    // An unreadable start time becomes the current time, so TransferLog's age cutoff keeps such a
    // record for another full period.
    t.startTime = parseTime(j.value(QLatin1String("startTime"))).value_or(QDateTime::currentDateTime());
    t.clientName = Json::text(j, "clientName");
    t.clientId = Json::text(j, "clientId");
    t.connType = Json::text(j, "connType");
    t.endTime = parseTime(j.value(QLatin1String("endTime")));
    // requestId stays unset when it is absent or null, so an upload resume by request id cannot
    // match this record.
    if (j.contains(QLatin1String("requestId")) && !j.value(QLatin1String("requestId")).isNull()) t.requestId = Json::text(j, "requestId");
    return t;
}
