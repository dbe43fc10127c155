/*
 * Supplies what the wall tests run on: a recording outbox with bounded waits, a loopback HTTP
 * server that parses each request head, hands it to a handler and closes the connection, an HTTP
 * client that reroutes https image hosts to that server, and WallRig. WallRig owns a library in a
 * temporary profile and drives it through scans, cache loads and poster passes by spinning the
 * event loop. Its scan, load and finishPass each end with settle, so saves and file-queue work are
 * finished before a test reads the disk.
 */
#include "media/wall_test_support.h"

#include "core/file_table.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTcpSocket>

// ---------------------------------------------------------------------------------------

QByteArray FakeWallAccess::nextText(int timeoutMs) {
    // m_taken is a read cursor into sent; on timeout it does not move and an empty text is
    // returned.
    if (!spinUntil([&] { return m_taken < sent.size(); }, timeoutMs)) return {};
    return sent[m_taken++].second;
}

// Empty or invalid text parses to a null document, whose object() is empty.
QJsonObject FakeWallAccess::next(int timeoutMs) { return QJsonDocument::fromJson(nextText(timeoutMs)).object(); }

bool FakeWallAccess::nothingMore(int graceMs) {
    // The predicate is never true, so this just runs the event loop for graceMs to let late
    // messages arrive.
    spinUntil([] { return false; }, graceMs);
    return m_taken == sent.size();
}

// ---------------------------------------------------------------------------------------

FakeHttpServer::FakeHttpServer(Handler handler) : m_handler(std::move(handler)) {
    // Port 0 lets the system choose a free port; url() and port() report it.
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) serve(socket);
    });
}

void FakeHttpServer::serve(QTcpSocket* socket) {
    // One buffer per connection, kept alive by the lambda, collects partial reads until the blank
    // line that ends the head; any body is ignored.
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
        buffer->append(socket->readAll());
        const qsizetype end = buffer->indexOf("\r\n\r\n");
        if (end < 0) return;
        Request request;
        request.atMs = clock ? clock->nowMs() : 0;
        // Splitting on '\n' and trimming each piece drops the '\r'.
        const QList<QByteArray> lines = buffer->left(end).split('\n');
        // "GET /search?cat=1002&q=AB HTTP/1.1" gives method "GET" and target
        // "/search?cat=1002&q=AB".
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            // Lines with no colon, or one at position 0, are skipped; a repeated header name keeps
            // its last value.
            if (colon > 0) request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        buffer->clear();
        requests.append(request);
        const Response response = m_handler(request);
        // The reason phrase is a fixed "X".
        QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + " X\r\nContent-Type: " + response.contentType + "\r\n";
        // Without Content-Length the client can only find the body's end when the connection
        // closes.
        if (response.sendLength) head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
        head += "Connection: close\r\n\r\n";
        socket->write(head);
        socket->write(response.body);
        socket->disconnectFromHost();
    });
}

// ---------------------------------------------------------------------------------------

QCoro::Task<WallHttp::Response> LoopbackWallHttp::get(Request request) {
    // The original URL is recorded before any rewrite.
    asked.append(request.url);
    if (request.url.scheme() == QLatin1String("https")) {
        QUrl local;
        local.setScheme(QStringLiteral("http"));
        local.setHost(QStringLiteral("127.0.0.1"));
        local.setPort(m_port);
        local.setPath(QStringLiteral("/img-host/") + request.url.host() + request.url.path());
        request.url = local;
    }
    auto get = m_real.get(std::move(request));
    Response response = co_await std::move(get);
    co_return response;
}

// ---------------------------------------------------------------------------------------

WallOptions WallRig::noScrape() {
    WallOptions o;
    o.scrapeAfterScan = false;
    o.sites = closedSites();
    return o;
}

DoubanScraper::Sites WallRig::closedSites() {
    // Port 9 (discard) is closed on loopback: every request fails at once.
    return {QStringLiteral("http://127.0.0.1:9"), QStringLiteral("http://127.0.0.1:9"), QStringLiteral("doubanio.test")};
}

WallRig::WallRig(WallOptions options) {
    if (!options.sites) options.sites = closedSites();
    wall = std::make_unique<WallLibrary>(access, files, clock, hooks(), std::move(options));
    QDir().mkpath(videos());
}

void WallRig::restart() {
    // The old library is destroyed before the new one opens the same profile.
    wall.reset();
    // A restarted library always uses noScrape, whatever options the rig was built with.
    wall = std::make_unique<WallLibrary>(access, files, clock, hooks(), noScrape());
}

WallHooks WallRig::hooks() {
    WallHooks hooks;
    hooks.startStream = [this](QString peer, QString path, QString name) -> QCoro::Task<> {
        calls.streams.append({peer, path, name});
        co_return;
    };
    hooks.startDownload = [this](QString peer, QJsonObject request, QString path, QString name) -> QCoro::Task<> {
        calls.downloads.append({peer, path, name});
        calls.downloadRequests.append(request);
        co_return;
    };
    hooks.isShareOnly = [this](const QString& clientId) { return shareOnly.contains(clientId); };
    hooks.visibleFolder = [this] { return visibleFolder; };
    return hooks;
}

bool WallRig::scan(int timeoutMs) {
    wall->requestScan();
    const bool done = spinUntil([this] { return !wall->scanning(); }, timeoutMs);
    settle();
    return done;
}

bool WallRig::load(int timeoutMs) {
    const bool done = runTask(wall->init(), timeoutMs);
    settle();
    return done;
}

bool WallRig::finishPass(int timeoutMs) {
    const bool done = spinUntil(
        [this] {
            if (!wall->scraping()) return true;
            // The clock moves 100 ms only while timers are pending, so an 800 ms pause ends after
            // eight turns, and network waits are left to real time.
            if (clock.activeTimers() > 0) clock.advance(100);
            return false;
        },
        timeoutMs);
    settle();
    return done;
}

QString WallRig::put(const QString& relative, const QByteArray& bytes) {
    // relative may contain subfolders, which are created first.
    const QString path = videos() + u'/' + relative;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return path;
}

std::shared_ptr<WallItem> WallRig::itemNamed(const QString& name) {
    for (const WallItem& item : wall->items())
        if (item.name == name) return std::make_shared<WallItem>(item);
    return nullptr;
}

QByteArray WallRig::cacheText() const {
    QFile f(FileTable::wallCacheFile());
    // Empty when no cache has been written yet.
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}
