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

// What a server at a base URL said to the update check, for a person trying an address.
struct ServerProbe {
    bool answered = false;  // an HTTP answer came, whatever its status
    bool isService = false; // status 200 with the update check's JSON object
    int status = 0;
    UpdateInfo info;        // when isService
    QString error;          // why no answer came, in the network layer's words

    // One line for the start page: reachable and what it answered, or the error.
    QString summary() const;
};

// One GET of "/update-check" at `baseUrl`, given up after `limitMs` in all (an answer that
// never comes must not keep the person waiting). Logs nothing: the caller shows the result.
QCoro::Task<ServerProbe> probeServer(QString baseUrl, Clock& clock, qint64 limitMs = 8'000);

// Opens `baseUrl` followed by `path` in the user's browser, and logs it.
void openDownloadUrl(const QString& baseUrl, const QString& path);

// The update log's tag.
inline const QString kUpdateTag = QStringLiteral("update");
