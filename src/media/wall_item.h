#pragma once

#include "core/ordered_json.h"

#include <QJsonObject>
#include <QString>

#include <optional>

// One video of the wall, keyed by the MD5 of its path. Its stored form keeps every field;
// phones get a shorter one.
struct WallItem {
    QString id;  // 32 lower-case hex digits: MD5 of the UTF-8 path as found
    QString path;
    QString name;   // the path's last component
    QString title;  // cleaned file name, or Douban's title; "" when absent
    std::optional<QString> year;
    QString type = QStringLiteral("other");  // "movie", "tv" or "other"
    qint64 size = 0;
    qint64 mtime = 0;  // whole seconds since the epoch, rounded down
    QString posterFrom = QStringLiteral("none");  // "none", "local", "douban", "placeholder"
    qint64 lastScrape = 0;                        // ms since the epoch; 0 = never
    std::optional<QString> lastScrapeVersion;

    // id, path, name, title, year, type, size, mtime, posterFrom, lastScrape, lastScrapeVersion.
    OrderedJson toJson() const;
    // id, name, title, year, type, size, posterFrom.
    OrderedJson toClientJson() const;
    // The same compact texts appended to `out` directly: a library of ten thousand videos is
    // written in one go.
    void appendJson(QByteArray& out) const;
    void appendClientJson(QByteArray& out) const;
    // None when `id`, `path` or `name` is not a string; every other field of the wrong kind
    // takes its default (a numeric year becomes its text).
    static std::optional<WallItem> fromJson(const QJsonObject& obj);

    static QString idOf(const QString& path);
};

namespace WallFiles {
// A video by its extension (the text after the last "." in lower case), ".d.ts" excepted.
bool isVideo(const QString& path);
} // namespace WallFiles
