/*
 * Serializes wall items to compact JSON text, reads them back from parsed JSON, and decides which
 * file paths count as videos. There are two writers. appendJson and appendClientJson append bytes
 * straight to a caller's buffer through small key, text and number helpers. toJson and
 * toClientJson build an OrderedJson from separately rendered values. Both pairs emit the same
 * fields in the same order. fromJson reverses the stored form and tolerates wrong-typed optional
 * fields. Item ids are MD5 hex digests of the UTF-8 path.
 */
#include "media/wall_item.h"

#include "core/models.h"

#include <QCryptographicHash>
#include <QJsonValue>
#include <QStringEncoder>

namespace {

// A value Json::truncated cannot turn into a whole number reads as 0, so a missing or wrong-typed
// size, mtime or lastScrape becomes 0.
qint64 wholeNumber(const QJsonValue& value) { return Json::truncated(value).value_or(0); }
} // namespace

QString WallItem::idOf(const QString& path) {
    // toHex gives lower-case digits, so the same path always gives the same 32-character id. Paths
    // differing only in letter case give different ids.
    return QString::fromLatin1(QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Md5).toHex());
}

namespace {
// Writes one member name and its colon, preceded by a comma unless it opens the object. The name
// is inserted verbatim, so it must need no escaping.
void key(QByteArray& out, const char* name, bool first = false) {
    if (!first) out += ',';
    out += '"';
    out += name;
    out += "\":";
}
// Most texts need no escaping: they go in as one piece.
void text(QByteArray& out, const QString& value) {
    for (const QChar c : value) {
        const char16_t u = c.unicode();
        // Any control character, quote or backslash sends the whole string to the full escaper. A
        // title containing a tab takes that path, while one with only letters and spaces, ASCII or
        // not, is copied as UTF-8 between quotes.
        if (u < 0x20 || u == u'"' || u == u'\\') {
            JsonText::appendString(out, value);
            return;
        }
    }
    // Encoded straight into `out`, without a temporary.
    QStringEncoder utf8(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
    const qsizetype at = out.size();
    // requiredSpace is an upper bound on the encoded size, and 2 more bytes are added for the
    // quotes. The buffer grows once, and the unused tail is cut off after encoding.
    out.resize(at + 2 + utf8.requiredSpace(value.size()));
    char* p = out.data() + at;
    *p++ = '"';
    p = utf8.appendToBuffer(p, value);
    *p++ = '"';
    out.truncate(p - out.constData());
}
// An absent optional is written as JSON null, not as an empty string, so year and
// lastScrapeVersion keep their absence.
void text(QByteArray& out, const std::optional<QString>& value) {
    if (value) text(out, *value);
    else out += "null";
}
void number(QByteArray& out, qint64 value) { out += QByteArray::number(value); }
} // namespace

// Fields appear in the same order as in toJson. key and text write no whitespace, which gives the
// compact form used for the cache file.
void WallItem::appendJson(QByteArray& out) const {
    out += '{';
    key(out, "id", true), text(out, id);
    key(out, "path"), text(out, path);
    key(out, "name"), text(out, name);
    key(out, "title"), text(out, title);
    key(out, "year"), text(out, year);
    key(out, "type"), text(out, type);
    key(out, "size"), number(out, size);
    key(out, "mtime"), number(out, mtime);
    key(out, "posterFrom"), text(out, posterFrom);
    key(out, "lastScrape"), number(out, lastScrape);
    key(out, "lastScrapeVersion"), text(out, lastScrapeVersion);
    out += '}';
}

// Leaves out path, mtime, lastScrape and lastScrapeVersion, so phones never receive the file's
// location on disk.
void WallItem::appendClientJson(QByteArray& out) const {
    out += '{';
    key(out, "id", true), text(out, id);
    key(out, "name"), text(out, name);
    key(out, "title"), text(out, title);
    key(out, "year"), text(out, year);
    key(out, "type"), text(out, type);
    key(out, "size"), number(out, size);
    key(out, "posterFrom"), text(out, posterFrom);
    out += '}';
}

namespace {
// Each value is rendered to its own JSON text so that OrderedJson can take it through addText.
QByteArray rendered(const QString& value) {
    QByteArray out;
    JsonText::appendString(out, value);
    return out;
}
QByteArray rendered(const std::optional<QString>& value) { return value ? rendered(*value) : QByteArrayLiteral("null"); }
} // namespace

OrderedJson WallItem::toJson() const {
    OrderedJson o;
    o.addText(QStringLiteral("id"), rendered(id))
        .addText(QStringLiteral("path"), rendered(path))
        .addText(QStringLiteral("name"), rendered(name))
        .addText(QStringLiteral("title"), rendered(title))
        .addText(QStringLiteral("year"), rendered(year))
        .addText(QStringLiteral("type"), rendered(type))
        .addText(QStringLiteral("size"), QByteArray::number(size))
        .addText(QStringLiteral("mtime"), QByteArray::number(mtime))
        .addText(QStringLiteral("posterFrom"), rendered(posterFrom))
        .addText(QStringLiteral("lastScrape"), QByteArray::number(lastScrape))
        .addText(QStringLiteral("lastScrapeVersion"), rendered(lastScrapeVersion));
    return o;
}

OrderedJson WallItem::toClientJson() const {
    OrderedJson o;
    o.addText(QStringLiteral("id"), rendered(id))
        .addText(QStringLiteral("name"), rendered(name))
        .addText(QStringLiteral("title"), rendered(title))
        .addText(QStringLiteral("year"), rendered(year))
        .addText(QStringLiteral("type"), rendered(type))
        .addText(QStringLiteral("size"), QByteArray::number(size))
        .addText(QStringLiteral("posterFrom"), rendered(posterFrom));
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
    // A year stored as the number 1999, or as a boolean, is kept as text through Json::text. Null,
    // arrays and objects leave year absent.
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
    // A path with no dot has no extension and is never a video.
    if (dot < 0) return false;
    // Built on first use and matched exactly, so "MP4" matches only because of the lower-casing
    // below.
    static const QStringList kExtensions = {
        QStringLiteral("mp4"), QStringLiteral("mkv"), QStringLiteral("webm"), QStringLiteral("avi"), QStringLiteral("mov"),
        QStringLiteral("3gp"), QStringLiteral("3gpp"), QStringLiteral("flv"), QStringLiteral("wmv"), QStringLiteral("ts"),
        QStringLiteral("m4v"), QStringLiteral("mpg"), QStringLiteral("mpeg"), QStringLiteral("rm"), QStringLiteral("rmvb")};
    // Compared after lower-casing, as the text is (so the Kelvin sign counts as "k", a long
    // s does not count as "s").
    if (path.size() - dot > 9) return false;
    // Everything after the last dot is taken. A dot inside a folder name therefore yields a tail
    // containing a slash, which matches nothing in the list.
    const QString ext = path.mid(dot + 1).toLower();
    // Of the listed extensions, only ts needs the extra check. "types.d.ts" ends in "ts", but its
    // last eight characters, "pes.d.ts", end with ".d.ts", so it is refused; "show.ts" passes.
    if (!kExtensions.contains(ext)) return false;
    // TypeScript declaration files share the MPEG transport stream's extension.
    return !path.right(8).toLower().endsWith(QLatin1String(".d.ts"));
}

} // namespace WallFiles
