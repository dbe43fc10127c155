#pragma once

#include "core/file_queue.h"
#include "media/media_access.h"
#include "media/wall_http.h"
#include "media/wall_library.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

#include <QJsonDocument>
#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTcpServer>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

// The host as the wall sees it: a record of every message sent, in order.
class FakeWallAccess final : public MediaAccess, public Outbox {
public:
    explicit FakeWallAccess(Clock& clock) : m_clock(clock) {}
    std::vector<std::pair<QString, QByteArray>> sent;  // client id, JSON text

    FileLookup findFile(const QString&, const QString&, const QString&) override { return {}; }
    Outbox& outbox() override { return *this; }
    using Outbox::send;
    void send(const QString& clientId, const QJsonObject& message) override { sendText(clientId, QJsonDocument(message).toJson(QJsonDocument::Compact)); }
    void sendText(const QString& clientId, const QByteArray& json) override { sent.emplace_back(clientId, json); }
    Clock& clock() override { return m_clock; }

    // The next message sent (bounded wait); an empty object when none came.
    QJsonObject next(int timeoutMs = 5000);
    QByteArray nextText(int timeoutMs = 5000);
    bool nothingMore(int graceMs = 100);
    void clear() {
        sent.clear();
        m_taken = 0;
    }

private:
    Clock& m_clock;
    size_t m_taken = 0;
};

// A small HTTP/1.1 server on loopback standing in for Douban: every request is recorded (with
// the fake clock's time) and answered by the handler, then the connection is closed.
class FakeHttpServer : public QObject {
public:
    struct Request {
        QByteArray method;
        QByteArray target;  // path and query as sent
        QHash<QByteArray, QByteArray> headers;  // names in lower case
        qint64 atMs = 0;
    };
    struct Response {
        int status = 200;
        QByteArray contentType = "text/html; charset=utf-8";
        QByteArray body;
        // Without a length the body ends with the connection.
        bool sendLength = true;
    };
    using Handler = std::function<Response(const Request&)>;

    explicit FakeHttpServer(Handler handler);
    // Requests are stamped with this clock's time once it is set.
    Clock* clock = nullptr;
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    quint16 port() const { return m_server.serverPort(); }
    QList<Request> requests;

private:
    void serve(QTcpSocket* socket);
    Handler m_handler;
    QTcpServer m_server;
};

// The real HTTP client, with Douban's image hosts (which do not resolve to loopback) sent to
// the fake server as "/img-host/{host}{path}". Records every URL asked for.
class LoopbackWallHttp final : public WallHttp {
public:
    explicit LoopbackWallHttp(quint16 port) : m_port(port) {}
    QList<QUrl> asked;
    QCoro::Task<Response> get(Request request) override;

private:
    quint16 m_port;
    QnamWallHttp m_real;
};

// A library in a fresh profile folder, with the fake clock and a recording host.
struct WallRig {
    TempHome home;
    FakeClock clock;
    FakeWallAccess access{clock};
    FileQueue files;
    struct Calls {
        QList<QStringList> streams;    // client, path, name
        QList<QStringList> downloads;  // client, path, name
        QList<QJsonObject> downloadRequests;
    } calls;
    QSet<QString> shareOnly;
    QString visibleFolder;
    std::unique_ptr<WallLibrary> wall;

private:
    WallHooks hooks();
public:

    // `options.sites` defaults to a closed loopback port.
    explicit WallRig(WallOptions options = noScrape());
    // A new library in the same profile, as after a restart (no poster pass after scans).
    void restart();
    static WallOptions noScrape();
    static DoubanScraper::Sites closedSites();

    // Starts a scan and waits for it (and any follow-up) to end.
    bool scan(int timeoutMs = 20000);
    bool load(int timeoutMs = 10000);
    // Runs the event loop until the poster pass is over, moving the fake clock on while the
    // pass waits on it.
    bool finishPass(int timeoutMs = 30000);
    void settle() { spinUntil([this] { return !wall->saving() && files.idle(); }, 5000); }
    QString videos() const { return home.file(QStringLiteral("videos")); }
    // A file with `bytes` in it, folders made; returns its path.
    QString put(const QString& relative, const QByteArray& bytes = "video");
    std::shared_ptr<WallItem> itemNamed(const QString& name);
    QByteArray cacheText() const;
};
