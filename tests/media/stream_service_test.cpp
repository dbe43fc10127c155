/*
 * Tests the streaming service from the outside. Most tests send "file:stream" or
 * "file:stream-stop" through a MessageRouter, or call the service's own entry points, and then
 * check three things: the JSON reply FakeStreamAccess recorded, the log, and the VideoStreamServer
 * the service keeps with its peer. FakeStreamAccess stands in for the host. It resolves phone
 * paths from a table, keeps every outgoing message as compact JSON text, and supplies a fake
 * clock, so idle timers fire only when a test advances it. The fixture writes real files under a
 * temporary home, so the server can serve their bytes over HTTP. Expected replies are built as
 * exact byte strings, so the order of the fields counts.
 */
#include "media/stream_service.h"

#include "media/video_stream_server.h"
#include "stream_http_client.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

#include <QCoreApplication>
#include <QDir>
#include <QHostAddress>
#include <QPointer>
#include <QSet>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// The host as streaming sees it: a table of what each path a phone names resolves to, and a
// record of every message sent (as its JSON text, so the order of the fields is seen).
class FakeStreamAccess final : public MediaAccess, public Outbox {
public:
    QHash<QString, FileLookup> files;  // path → lookup; anything else is not found
    QSet<QString> failingPaths;         // findFile throws for these
    // Each message sent, as (client id, compact JSON bytes) in send order; requestStream reads the
    // last one as the reply.
    QList<std::pair<QString, QByteArray>> sent;
    // The client id of every findFile call, in call order.
    QList<QString> lookupsBy;
    // Returned by clock(); tests call advance on it to make the stream server's idle timer run out
    // without waiting.
    FakeClock fakeClock;

    // Records the caller, then throws for a failing path before the table is consulted. A path
    // absent from files yields a default-constructed FileLookup, which the tests expect to be
    // reported as not-found.
    FileLookup findFile(const QString& clientId, const QString&, const QString& path) override {
        lookupsBy << clientId;
        if (failingPaths.contains(path)) throw std::runtime_error("lookup failed");
        return files.value(path);
    }
    // The same object serves as the outbox, so every message the service sends lands in sent.
    Outbox& outbox() override { return *this; }
    using Outbox::send;
    // Serialises compactly and goes through sendText, so both ways of sending record the same text
    // that streamReady and streamError build by hand.
    void send(const QString& clientId, const QJsonObject& message) override { sendText(clientId, QJsonDocument(message).toJson(QJsonDocument::Compact)); }
    void sendText(const QString& clientId, const QByteArray& json) override { sent.append({clientId, json}); }
    Clock& clock() override { return fakeClock; }

    FileLookup found(const QString& localPath) { return {FileLookup::Result::ok, localPath}; }
};

// A stopped server is deleted once the event loop has finished what it was doing; the tests
// run outside any loop, so the deferred deletion is delivered by hand.
bool deletedLater(const QPointer<VideoStreamServer>& server) {
    // Delivers pending deferred deletions for all objects; the QPointer reads null afterwards only
    // if the server was scheduled for deletion.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return server.isNull();
}

class StreamServiceTest : public ::testing::Test {
protected:
    // Creates four real files and a folder, then maps phone-side paths to them: a Windows-style
    // path, Unix-style paths, a path whose file is never written, a path that resolves to the
    // folder, and one refused for permission. The handlers must be registered before any test
    // dispatches through router.
    void SetUp() override {
        ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral("videos/sub"))));
        movie = addFile(QStringLiteral("videos/movie.mp4"), 1000);
        other = addFile(QStringLiteral("videos/other.mkv"), 20);
        notes = addFile(QStringLiteral("videos/notes.txt"), 5);
        readme = addFile(QStringLiteral("videos/README"), 5);
        access.files.insert(QStringLiteral("D:\\videos\\movie.mp4"), access.found(movie));
        access.files.insert(QStringLiteral("/videos/other.mkv"), access.found(other));
        access.files.insert(QStringLiteral("/videos/notes.txt"), access.found(notes));
        access.files.insert(QStringLiteral("/videos/README"), access.found(readme));
        // The lookup succeeds, but it points at a file under the home that is never created.
        access.files.insert(QStringLiteral("/videos/gone.mp4"), access.found(home.file(QStringLiteral("videos/gone.mp4"))));
        // Resolves to the folder made above rather than to a file.
        access.files.insert(QStringLiteral("/videos/sub.mp4"), access.found(home.file(QStringLiteral("videos/sub"))));
        access.files.insert(QStringLiteral("/locked/secret.mp4"), {MediaAccess::FileLookup::Result::noPermission, {}});
        service.registerHandlers(router);
    }

    // Fills the file with size bytes of 'v', so a range request can be checked against known
    // content; returns the absolute path that lookups resolve to.
    QString addFile(const QString& relative, qint64 size) {
        const QString path = home.file(relative);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(size, 'v'));
        return path;
    }

    // Sends "file:stream" through the router, as a phone would, and waits for the reply.
    QByteArray requestStream(const QString& peer, const QString& path, const QString& fileName = {}, const QString& share = {}) {
        QJsonObject message{{QStringLiteral("type"), QStringLiteral("file:stream")}, {QStringLiteral("path"), path}};
        if (!fileName.isEmpty()) message.insert(QStringLiteral("fileName"), fileName);
        if (!share.isEmpty()) message.insert(QStringLiteral("share"), share);
        // Counting before dispatch lets the wait below notice the one reply this request adds,
        // even when earlier requests left messages in sent.
        const qsizetype before = access.sent.size();
        router.dispatch(peer, ControlMessage{QStringLiteral("file:stream"), message});
        // The reply may arrive later, so the loop is spun until it does; on timeout the empty
        // array fails the caller's comparison.
        if (!spinUntil([&] { return access.sent.size() > before; })) return {};
        EXPECT_EQ(access.sent.size(), before + 1);
        EXPECT_EQ(access.sent.last().first, peer);
        return access.sent.last().second;
    }

    // Builds the exact compact JSON of an error reply, field order included;
    // streamError("gone.mp4", "not-found") gives
    // {"type":"stream-error","fileName":"gone.mp4","reason":"not-found"}.
    static QByteArray streamError(const char* fileName, const char* reason) {
        return QByteArray(R"({"type":"stream-error","fileName":")") + fileName + R"(","reason":")" + reason + R"("})";
    }
    // Builds the expected ready reply from the running server's port and token and the host's LAN
    // addresses. With no server it returns text that no reply can equal, so the comparison fails
    // instead of dereferencing null.
    QByteArray streamReady(const QString& fileName, qint64 size) const {
        const VideoStreamServer* server = service.streamServer();
        if (!server) return "no server";
        return R"({"type":"stream-ready","fileName":")" + fileName.toUtf8() + R"(","fileSize":)" + QByteArray::number(size) +
               R"(,"port":)" + QByteArray::number(server->port()) + R"(,"token":")" + server->token().toLatin1() +
               R"(","lanIps":)" + QJsonDocument(QJsonArray::fromStringList(lanIPv4Addresses())).toJson(QJsonDocument::Compact) + "}";
    }

    TempHome home;
    FakeStreamAccess access;
    // Constructed from access, so it must be declared after it; members are initialised in
    // declaration order.
    StreamService service{access};
    MessageRouter router;
    QString movie, other, notes, readme;
};

TEST_F(StreamServiceTest, StartsAServerForAVideoAndTellsThePhoneWhereToPlayIt) {
    LogCapture log;
    // The reply names the file by the resolved path's last segment, movie.mp4, not by the
    // shown.mp4 the request gave.
    const QByteArray reply = requestStream(QStringLiteral("peer-1"), QStringLiteral("D:\\videos\\movie.mp4"), QStringLiteral("shown.mp4"));
    VideoStreamServer* server = service.streamServer();
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(server->running());
    EXPECT_EQ(service.streamPeer(), QStringLiteral("peer-1"));
    EXPECT_EQ(reply, streamReady(QStringLiteral("movie.mp4"), 1000));
    EXPECT_EQ(server->filePath(), movie);
    EXPECT_EQ(server->contentType(), QStringLiteral("video/mp4"));
    EXPECT_EQ(server->idleSeconds(), 600);
    const QString ips = lanIPv4Addresses().join(QStringLiteral(", "));
    EXPECT_TRUE(log.contains(QStringLiteral("[I][stream] 直连串流就绪: movie.mp4 size=1000B port=%1 ips=[%2] [peer-1]").arg(server->port()).arg(ips)))
        << log.lines().join('\n').toStdString();

    // The phone's player gets the file from that port with that token.
    HttpConnection player(server->port());
    // A ten-byte range request is answered 206 with the first ten bytes of the file, all 'v'.
    const HttpReply got = player.exchange(httpRequest("GET", "/play?token=" + server->token().toLatin1(), {"Range: bytes=0-9"}));
    EXPECT_EQ(got.status, 206);
    EXPECT_EQ(got.body, QByteArray(10, 'v'));
}

TEST_F(StreamServiceTest, RefusesWhatCannotBeStreamedWithTheRightReasonAndName) {
    // Each case gives a path, the request's file name and the exact reply. The reply names the
    // file by the request's fileName for no-perm and server-error, even when that name is empty,
    // and by the path's last segment for not-found and not-video.
    const struct {
        const char* name;
        const char* path;
        const char* fileName;  // of the request
        QByteArray reply;
    } cases[] = {
        {"no permission: the request's file name", "/locked/secret.mp4", "shown.mp4", streamError("shown.mp4", "no-perm")},
        {"no permission without a file name", "/locked/secret.mp4", "", streamError("", "no-perm")},
        {"a folder that does not resolve: the path's last segment", "C:\\nowhere\\missing.mp4", "shown.mp4",
         streamError("missing.mp4", "not-found")},
        {"a file that does not exist", "/videos/gone.mp4", "shown.mp4", streamError("gone.mp4", "not-found")},
        {"a folder, not a file", "/videos/sub.mp4", "shown.mp4", streamError("sub.mp4", "not-found")},
        {"a text file", "/videos/notes.txt", "shown.mp4", streamError("notes.txt", "not-video")},
        {"a name without an extension", "/videos/README", "shown", streamError("README", "not-video")},
        {"a failure on the way: the request's file name", "/broken/x.mp4", "shown.mp4", streamError("shown.mp4", "server-error")},
    };
    // Makes findFile throw for this path; the service must turn the throw into a server-error
    // reply and an error log line.
    access.failingPaths.insert(QStringLiteral("/broken/x.mp4"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(requestStream(QStringLiteral("peer-1"), QString::fromUtf8(c.path), QString::fromUtf8(c.fileName)), c.reply);
        // No refused case may leave a server behind.
        EXPECT_EQ(service.streamServer(), nullptr);
        // The exception's log line must appear in the server-error case and in no other.
        EXPECT_EQ(log.contains(QStringLiteral("[E][stream] 启动串流服务失败 | 异常: lookup failed")), c.reply.contains("server-error"));
    }
}

TEST_F(StreamServiceTest, ASecondStreamIsRefusedAsBusyWhileOneRuns) {
    requestStream(QStringLiteral("peer-1"), QStringLiteral("D:\\videos\\movie.mp4"));
    VideoStreamServer* first = service.streamServer();
    ASSERT_NE(first, nullptr);
    LogCapture log;
    EXPECT_EQ(requestStream(QStringLiteral("peer-2"), QStringLiteral("/videos/other.mkv"), QStringLiteral("shown.mkv")),
              streamError("other.mkv", "busy"));
    EXPECT_TRUE(log.contains(QStringLiteral("[E][stream] 拒绝串流(busy): other.mkv [peer-2]")));
    // The refused request leaves the first server and its peer untouched.
    EXPECT_EQ(service.streamServer(), first);
    EXPECT_EQ(service.streamPeer(), QStringLiteral("peer-1"));

    // The video wall's way in is refused the same way, with its display name.
    auto wall = service._startStreamFor(QStringLiteral("peer-3"), other, QStringLiteral("墙上的电影"));
    ASSERT_TRUE(runTask(std::move(wall)));
    EXPECT_EQ(access.sent.last().first, QStringLiteral("peer-3"));
    // The busy reply carries the caller's display name as it stands, not the file's own name.
    EXPECT_EQ(access.sent.last().second, streamError("墙上的电影", "busy"));
}

TEST_F(StreamServiceTest, TwoRequestsAtOnceStartOnlyOneServer) {
    // Both requests are dispatched before any waiting, then both replies are awaited together.
    const qsizetype before = access.sent.size();
    router.dispatch(QStringLiteral("peer-1"),
                    {QStringLiteral("file:stream"), QJsonObject{{QStringLiteral("path"), QStringLiteral("D:\\videos\\movie.mp4")}}});
    router.dispatch(QStringLiteral("peer-2"),
                    {QStringLiteral("file:stream"), QJsonObject{{QStringLiteral("path"), QStringLiteral("/videos/other.mkv")}}});
    ASSERT_TRUE(spinUntil([&] { return access.sent.size() == before + 2; }));
    // Which of the two gets the server depends on which file was looked at first.
    const auto& [firstPeer, firstReply] = access.sent[before];
    const auto& [secondPeer, secondReply] = access.sent[before + 1];
    // The winner is whichever reply is stream-ready; the other must be a busy reply that names its
    // own file.
    const bool firstWon = firstReply.startsWith(R"({"type":"stream-ready")");
    const QString winner = firstWon ? firstPeer : secondPeer;
    const QByteArray loserReply = firstWon ? secondReply : firstReply;
    EXPECT_TRUE((firstWon ? secondReply : firstReply) == loserReply);
    // If peer-1 won, peer-2's request for other.mkv was refused; otherwise peer-1's request for
    // movie.mp4 was.
    EXPECT_EQ(loserReply, winner == QStringLiteral("peer-1") ? streamError("other.mkv", "busy") : streamError("movie.mp4", "busy"));
    EXPECT_EQ(service.streamPeer(), winner);
    EXPECT_NE(service.streamServer(), nullptr);
}

TEST_F(StreamServiceTest, TheWallStartsAStreamWithItsDisplayNameAndItsType) {
    auto wall = service._startStreamFor(QStringLiteral("peer-3"), other, QStringLiteral("电影.mkv"));
    ASSERT_TRUE(runTask(std::move(wall)));
    ASSERT_NE(service.streamServer(), nullptr);
    // The ready reply uses the display name and the file's 20 bytes.
    EXPECT_EQ(access.sent.last().second, streamReady(QStringLiteral("电影.mkv"), 20));
    // The content type for a .mkv file.
    EXPECT_EQ(service.streamServer()->contentType(), QStringLiteral("video/x-matroska"));
    EXPECT_EQ(service.streamPeer(), QStringLiteral("peer-3"));
}

TEST_F(StreamServiceTest, AServerThatCannotStartIsAServerError) {
    LogCapture log;
    // A path that was never written reaches the server start, which fails: the reply is
    // server-error with the display name, and neither a server nor a peer is kept.
    auto start = service._startStreamFor(QStringLiteral("peer-3"), home.file(QStringLiteral("videos/vanished.mp4")), QStringLiteral("消失.mp4"));
    ASSERT_TRUE(runTask(std::move(start)));
    EXPECT_EQ(access.sent.last().second, streamError("消失.mp4", "server-error"));
    EXPECT_TRUE(log.contains(QStringLiteral("[E][stream] 启动串流服务失败 | 异常: ")));
    EXPECT_EQ(service.streamServer(), nullptr);
    EXPECT_TRUE(service.streamPeer().isEmpty());
}

TEST_F(StreamServiceTest, AnyPhoneCanStopTheStream) {
    requestStream(QStringLiteral("peer-1"), QStringLiteral("D:\\videos\\movie.mp4"));
    QPointer<VideoStreamServer> server = service.streamServer();
    ASSERT_TRUE(server);
    // Port and token are read now, because the stop below schedules the server object for
    // deletion.
    const quint16 port = server->port();
    const QByteArray target = "/play?token=" + server->token().toLatin1();
    LogCapture log;
    // The stop comes from peer-2, not from the phone that started the stream.
    router.dispatch(QStringLiteral("peer-2"), {QStringLiteral("file:stream-stop"), {}});
    EXPECT_EQ(service.streamServer(), nullptr);
    EXPECT_TRUE(service.streamPeer().isEmpty());
    EXPECT_TRUE(log.contains(QStringLiteral("[I][stream] 流媒体服务器已停止")));
    EXPECT_TRUE(deletedLater(server));
    // After the stop, the old port with the old token no longer serves the file.
    EXPECT_FALSE(stillServes(port, target));
    // Stopping with nothing running is harmless.
    router.dispatch(QStringLiteral("peer-2"), {QStringLiteral("file:stream-stop"), {}});
    // The second stop logs nothing, so the stop line appears exactly once.
    EXPECT_EQ(log.matching(QStringLiteral("流媒体服务器已停止")).size(), 1);
}

TEST_F(StreamServiceTest, TheServerGoesWithItsPhoneOnly) {
    requestStream(QStringLiteral("peer-1"), QStringLiteral("D:\\videos\\movie.mp4"));
    ASSERT_NE(service.streamServer(), nullptr);
    // Dropping some other peer leaves the stream running.
    service.onPeerDropped(QStringLiteral("peer-2"));
    EXPECT_NE(service.streamServer(), nullptr);
    service.onPeerDropped(QStringLiteral("peer-1"));
    EXPECT_EQ(service.streamServer(), nullptr);
    EXPECT_TRUE(service.streamPeer().isEmpty());
}

TEST_F(StreamServiceTest, AfterAnIdleStopTheNextStreamGetsANewServerTokenAndPort) {
    requestStream(QStringLiteral("peer-1"), QStringLiteral("D:\\videos\\movie.mp4"));
    QPointer<VideoStreamServer> first = service.streamServer();
    ASSERT_TRUE(first);
    const QString token = first->token();
    const quint16 port = first->port();
    HttpConnection player(port);
    // A HEAD request comes first: only after a request does the server run an idle timer, which
    // the wait below sees as the fake clock's one active timer.
    ASSERT_TRUE(player.exchange(httpRequest("HEAD", "/play?token=" + token.toLatin1()), true).complete);
    ASSERT_TRUE(spinUntil([&] { return access.fakeClock.activeTimers() == 1; }));

    LogCapture log;
    // Moves the fake clock on by the 600 seconds the log line names, which fires the idle timer at
    // once.
    access.fakeClock.advance(600'000);
    EXPECT_TRUE(log.contains(QStringLiteral("流媒体服务器空闲超时(600s)，自动关闭")));
    EXPECT_EQ(service.streamServer(), nullptr);
    EXPECT_TRUE(service.streamPeer().isEmpty());
    EXPECT_TRUE(deletedLater(first));

    // Only the type prefix is compared, since the new port and token are not known in advance.
    EXPECT_EQ(requestStream(QStringLiteral("peer-2"), QStringLiteral("/videos/other.mkv")).left(22), R"({"type":"stream-ready")");
    ASSERT_NE(service.streamServer(), nullptr);
    EXPECT_NE(service.streamServer()->token(), token);
    EXPECT_NE(service.streamServer()->port(), port);
    EXPECT_EQ(service.streamPeer(), QStringLiteral("peer-2"));
}

TEST_F(StreamServiceTest, AStopBeforeTheIdleTimeLeavesTheNextServerAlone) {
    // A stopped server's idle stop must not clear a newer one.
    requestStream(QStringLiteral("peer-1"), QStringLiteral("D:\\videos\\movie.mp4"));
    HttpConnection player(service.streamServer()->port());
    ASSERT_TRUE(player.exchange(httpRequest("HEAD", "/play?token=" + service.streamServer()->token().toLatin1()), true).complete);
    ASSERT_TRUE(spinUntil([&] { return access.fakeClock.activeTimers() == 1; }));
    // Stops the first server directly, while its idle timer is still pending on the fake clock.
    service._stopStreamServer();
    requestStream(QStringLiteral("peer-2"), QStringLiteral("/videos/other.mkv"));
    VideoStreamServer* second = service.streamServer();
    ASSERT_NE(second, nullptr);
    access.fakeClock.advance(600'000);  // the second has had no request: no idle timer of its own yet
    // Had the first server's timer cleared the service's current server, this would be null.
    EXPECT_EQ(service.streamServer(), second);
    EXPECT_TRUE(second->running());
}

TEST(LanAddressesTest, AreIPv4WithoutLoopbackOrLinkLocal) {
    // Checks every address the ready reply would list, whatever network the host has; an empty
    // list passes the loop.
    const QStringList ips = lanIPv4Addresses();
    for (const QString& ip : ips) {
        const QHostAddress address(ip);
        EXPECT_EQ(address.protocol(), QAbstractSocket::IPv4Protocol) << ip.toStdString();
        EXPECT_FALSE(address.isLoopback()) << ip.toStdString();
        EXPECT_FALSE(address.isLinkLocal()) << ip.toStdString();
    }
    EXPECT_FALSE(ips.contains(QStringLiteral("127.0.0.1")));
}

} // namespace
