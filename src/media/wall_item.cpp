#include "media/wall_item.h"

#include "core/models.h"

#include <QCryptographicHash>
#include <QJsonValue>

namespace {
QJsonValue optionalText(const std::optional<QString>& value) { return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null); }

qint64 wholeNumber(const QJsonValue& value) { return Json::truncated(value).value_or(0); }
} // namespace

QString WallItem::idOf(const QString& path) {
    return QString::fromLatin1(QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Md5).toHex());
}

OrderedJson WallItem::toJson() const {
    OrderedJson o;
    o.add(QStringLiteral("id"), id)
        .add(QStringLiteral("path"), path)
        .add(QStringLiteral("name"), name)
        .add(QStringLiteral("title"), title)
        .add(QStringLiteral("year"), optionalText(year))
        .add(QStringLiteral("type"), type)
        .add(QStringLiteral("size"), size)
        .add(QStringLiteral("mtime"), mtime)
        .add(QStringLiteral("posterFrom"), posterFrom)
        .add(QStringLiteral("lastScrape"), lastScrape)
        .add(QStringLiteral("lastScrapeVersion"), optionalText(lastScrapeVersion));
    return o;
}

OrderedJson WallItem::toClientJson() const {
    OrderedJson o;
    o.add(QStringLiteral("id"), id)
        .add(QStringLiteral("name"), name)
        .add(QStringLiteral("title"), title)
        .add(QStringLiteral("year"), optionalText(year))
        .add(QStringLiteral("type"), type)
        .add(QStringLiteral("size"), size)
        .add(QStringLiteral("posterFrom"), posterFrom);
    return o;
}

std::optional<WallItem> WallItem::fromJson(const QJsonObject& obj) {
    const QJsonValue id = obj.value(QLatin1String("id"));
    const QJsonValue path = obj.value(QLatin1String("path"));
    const QJsonValue name = obj.value(QLatin1String("name"));
    if (!id.isString() || !path.isString() || !name.isString()) return std::nullopt;
    WallItem item;
    item.id = id.toString();
    item.path = path.toString();
    item.name = name.toString();
    item.title = Json::stringOr(obj.value(QLatin1String("title")));
    const QJsonValue year = obj.value(QLatin1String("year"));
    if (year.isString() || year.isDouble() || year.isBool()) item.year = Json::text(year);
    item.type = Json::stringOr(obj.value(QLatin1String("type")), QStringLiteral("other"));
    item.size = wholeNumber(obj.value(QLatin1String("size")));
    item.mtime = wholeNumber(obj.value(QLatin1String("mtime")));
    item.posterFrom = Json::stringOr(obj.value(QLatin1String("posterFrom")), QStringLiteral("none"));
    item.lastScrape = wholeNumber(obj.value(QLatin1String("lastScrape")));
    item.lastScrapeVersion = Json::stringOrNone(obj.value(QLatin1String("lastScrapeVersion")));
    return item;
}

namespace WallFiles {

bool isVideo(const QString& path) {
    const qsizetype dot = path.lastIndexOf(u'.');
    if (dot < 0) return false;
    static const QStringList kExtensions = {
        QStringLiteral("mp4"), QStringLiteral("mkv"), QStringLiteral("webm"), QStringLiteral("avi"), QStringLiteral("mov"),
        QStringLiteral("3gp"), QStringLiteral("3gpp"), QStringLiteral("flv"), QStringLiteral("wmv"), QStringLiteral("ts"),
        QStringLiteral("m4v"), QStringLiteral("mpg"), QStringLiteral("mpeg"), QStringLiteral("rm"), QStringLiteral("rmvb")};
    // Compared after lower-casing, as the text is (so the Kelvin sign counts as "k", a long
    // s does not count as "s").
    if (path.size() - dot > 9) return false;
    const QString ext = path.mid(dot + 1).toLower();
    if (!kExtensions.contains(ext)) return false;
    // TypeScript declaration files share the MPEG transport stream's extension.
    return !path.right(8).toLower().endsWith(QLatin1String(".d.ts"));
}

} // namespace WallFiles
