#pragma once

// Texts shared by the upload receiver's source files; internal to them.

#include <QFileInfo>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace UploadDetail {

inline const QString kTag = QStringLiteral("upload");
inline const QString kHost = QStringLiteral("host");

inline QString key(const char* text) { return QString::fromLatin1(text); }

inline QJsonValue jsonOrNull(const std::optional<QString>& text) { return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null); }

// Anything at all under that name, a dangling link included: such a name is taken.
inline bool occupied(const QString& path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// Hours:minutes:seconds with six decimals, as the stall message words its limit.
inline QString durationText(qint64 ms) {
    const qint64 us = ms * 1000;
    const qint64 h = us / 3'600'000'000LL;
    const qint64 m = (us / 60'000'000LL) % 60;
    const qint64 s = (us / 1'000'000LL) % 60;
    const qint64 frac = us % 1'000'000LL;
    return QStringLiteral("%1:%2:%3.%4")
        .arg(h)
        .arg(m, 2, 10, QLatin1Char('0'))
        .arg(s, 2, 10, QLatin1Char('0'))
        .arg(frac, 6, 10, QLatin1Char('0'));
}

} // namespace UploadDetail
