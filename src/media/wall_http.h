#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>

#include <optional>

#include <QCoroTask>

// The wall's outgoing HTTP: Douban's search page and cover images, one GET at a time. An
// interface so tests can watch (and, for image hosts that do not resolve to loopback,
// redirect) every request; QnamWallHttp is the real one.
class WallHttp {
public:
    struct Request {
        QUrl url;
        QList<QPair<QByteArray, QByteArray>> headers;
        int connectTimeoutMs = 8000;   // until the request is on its way
        int headersTimeoutMs = 10000;  // from then until the response headers
        qint64 maxBodyBytes = -1;      // -1 = no limit
    };
    struct Response {
        int status = 0;  // 0 when no response arrived
        QByteArray body;  // only for status 200
        bool tooLarge = false;
        std::optional<QString> error;  // connection, time-out, protocol
    };
    virtual ~WallHttp() = default;
    virtual QCoro::Task<Response> get(Request request) = 0;
};

// QNetworkAccessManager, a fresh one per request so that every connection is closed when its
// request ends. Redirects are not followed (they could lead anywhere). A body beyond its
// limit is not read further. A status other than 200 ends the request at its headers.
class QnamWallHttp final : public WallHttp {
public:
    QCoro::Task<Response> get(Request request) override;
};
