#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

#include <QCoroTask>

class Clock;

// The service server's answer to "/update-check".
struct UpdateInfo {
    QString latest;
    bool needUpdate = false;
    bool urgent = false;  // an important upgrade
    bool force = false;   // the running version is no longer supported
    std::optional<QString> url;  // a path under the server's base URL
    QString notes;
    std::optional<QString> md5;  // the package's MD5 in hex

    static UpdateInfo fromJson(const QJsonObject& json);
};

// Asks the server at `baseUrl` whether a newer desktop version exists. None when the server
// could not be asked, answered another status than 200 or no JSON object; logged, never thrown.
QCoro::Task<std::optional<UpdateInfo>> checkDesktopUpdate(QString baseUrl, Clock& clock);

// Opens `baseUrl` followed by `path` in the user's browser, and logs it.
void openDownloadUrl(const QString& baseUrl, const QString& path);

// The update log's tag.
inline const QString kUpdateTag = QStringLiteral("update");
