/*
 * Tests a video stream server: first the range parser and the MIME lookup through tables, then a
 * live server over loopback connections driven by HttpConnection. The StreamServerTest fixture
 * writes a 1000-byte pattern file into a temporary home and starts servers on a FakeClock, so the
 * idle timeout moves only when clock.advance is called. The live tests compare exact header lines,
 * bodies against slices of the pattern, and captured log lines. Large sparse files read by a
 * client with a small read buffer make transfers stall, which exercises stop, destruction,
 * truncation and growth while a response is in flight.
 */
#include "media/video_stream_server.h"

#include "stream_http_client.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cstdio>

#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace {

// ---------------------------------------------------------------------------------------
// The range rule, as a table.

struct RangeCase {
    // Each row gives the Range header, the file size, and the expected partial flag, start, end
    // and unsatisfiable answer for that size.
    const char* name;
    // nullopt means no Range header at all, which is a different case from the empty header row.
    std::optional<QByteArray> header;
    qint64 size;
    bool partial;
    qint64 start;
    // -1 in every row that is not partial, meaning the whole file with no range.
    qint64 end;
    bool unsatisfiable;
};

const QByteArray kHuge = "99999999999999999999999999";  // far beyond 64 bits
// Numbers past qint64 are expected to clamp to this value. With an end of max-1 and a start of 0,
// the length end-start+1 is exactly the qint64 maximum, so the empty-file huge-end row still has a
// length that fits.
constexpr qint64 kMaxNumber = std::numeric_limits<qint64>::max() - 1;

// Example: bytes=5-5000 on a 1000-byte file is expected to give 5 to 999, a length of 995, and to
// be satisfiable.
const RangeCase kRangeCases[] = {
    {"no header: the whole file", std::nullopt, 1000, false, 0, -1, false},
    {"bytes=0- is the whole file as a range", QByteArray("bytes=0-"), 1000, true, 0, 999, false},
    {"bytes=-500 counts from the start, not the end", QByteArray("bytes=-500"), 1000, true, 0, 500, false},
    {"a reversed range shrinks to its start byte", QByteArray("bytes=900-100"), 1000, true, 900, 900, false},
    {"a start at the size is unsatisfiable", QByteArray("bytes=1000-"), 1000, true, 1000, 999, true},
    {"a start past the size is unsatisfiable", QByteArray("bytes=5000-6000"), 1000, true, 5000, 999, true},
    {"only the first of several ranges counts", QByteArray("bytes=0-1,5-9"), 1000, true, 0, 1, false},
    {"an end beyond the file stops at its last byte", QByteArray("bytes=5-5000"), 1000, true, 5, 999, false},
    {"a plain range", QByteArray("bytes=10-20"), 1000, true, 10, 20, false},
    {"both numbers empty", QByteArray("bytes=-"), 1000, true, 0, 999, false},
    {"another unit is answered whole", QByteArray("items=0-1"), 1000, false, 0, -1, false},
    {"the unit is case-sensitive", QByteArray("Bytes=0-1"), 1000, false, 0, -1, false},
    {"a leading space is not \"bytes=\"", QByteArray(" bytes=0-1"), 1000, false, 0, -1, false},
    {"no dash after the number", QByteArray("bytes=12"), 1000, false, 0, -1, false},
    {"letters instead of numbers", QByteArray("bytes=abc-def"), 1000, false, 0, -1, false},
    {"an empty header", QByteArray(""), 1000, false, 0, -1, false},
    {"the first well-formed range after a malformed one", QByteArray("bytes=x, bytes=3-4"), 1000, true, 3, 4, false},
    {"a huge start is clamped and unsatisfiable", QByteArray("bytes=") + kHuge + "-", 1000, true, kMaxNumber, 999, true},
    {"a huge end is clamped to the last byte", QByteArray("bytes=0-") + kHuge, 1000, true, 0, 999, false},
    {"the 64-bit limit itself is clamped", QByteArray("bytes=9223372036854775807-9223372036854775807"), 1000, true, kMaxNumber,
     999, true},
    {"huge numbers on both sides", QByteArray("bytes=") + kHuge + "-" + kHuge, 1000, true, kMaxNumber, 999, true},
    {"an empty file: an open range stays at its start", QByteArray("bytes=0-"), 0, true, 0, 0, false},
    {"an empty file is never unsatisfiable", QByteArray("bytes=5-"), 0, true, 5, 5, false},
    {"an empty file with a huge end keeps a length that fits", QByteArray("bytes=0-") + kHuge, 0, true, 0, kMaxNumber, false},
    {"an empty file without a range", std::nullopt, 0, false, 0, -1, false},
    {"a one-byte file", QByteArray("bytes=0-"), 1, true, 0, 0, false},
};

TEST(StreamRangeTest, FollowsTheRangeRule) {
    for (const RangeCase& c : kRangeCases) {
        SCOPED_TRACE(c.name);
        const StreamRange range = parseStreamRange(c.header, c.size);
        EXPECT_EQ(range.partial, c.partial);
        EXPECT_EQ(range.start, c.start);
        EXPECT_EQ(range.end, c.end);
        // Unsatisfiability is asked with the size, because the same parsed range can be fine for
        // one size and not for another.
        EXPECT_EQ(range.unsatisfiable(c.size), c.unsatisfiable);
        // Length is checked only for satisfiable rows: bytes=10-20 gives 20-10+1 = 11, and a row
        // without a range gives the whole size.
        if (!c.unsatisfiable) {
            EXPECT_GE(range.length(c.size), 0);
            EXPECT_EQ(range.length(c.size), c.partial ? c.end - c.start + 1 : c.size);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Video types.

TEST(StreamMimeTest, KnownVideoTypesAndTheRest) {
    const struct {
        const char* name;
        bool video;
        const char* mime;
    } cases[] = {
        {"a.mp4", true, "video/mp4"},
        {"a.m4v", true, "video/mp4"},
        {"a.mkv", true, "video/x-matroska"},
        {"a.webm", true, "video/webm"},
        {"a.avi", true, "video/x-msvideo"},
        {"a.mov", true, "video/quicktime"},
        {"a.3gp", true, "video/3gpp"},
        {"a.3gpp", true, "video/3gpp"},
        {"a.flv", true, "video/x-flv"},
        {"a.wmv", true, "video/x-ms-wmv"},
        {"a.ts", true, "video/mp2t"},
        {"a.mpg", true, "video/mpeg"},
        {"a.mpeg", true, "video/mpeg"},
        {"a.rm", true, "application/vnd.rn-realmedia"},
        {"a.rmvb", true, "application/vnd.rn-realmedia"},
        {"upper case counts as lower: MOVIE.MKV", true, "video/x-matroska"},
        {"only the last extension counts: clip.mp4.txt", false, "application/octet-stream"},
        {"several dots: my.holiday.2024.mp4", true, "video/mp4"},
        {"a text file: notes.txt", false, "application/octet-stream"},
        {"a photo: photo.jpg", false, "application/octet-stream"},
        {"no dot at all: mp4", false, "application/octet-stream"},
        {"a trailing dot: movie.", false, "application/octet-stream"},
        {"only an extension: .mp4", true, "video/mp4"},
        {"", false, "application/octet-stream"},
    };
    for (const auto& c : cases) {
        // The file name is the text after the last space of the case's description.
        const QString text = QString::fromUtf8(c.name);
        // lastIndexOf gives -1 when there is no space, so +1 makes the whole text the name; the
        // last row therefore tests an empty name.
        const QString name = text.mid(text.lastIndexOf(QLatin1Char(' ')) + 1);
        SCOPED_TRACE(c.name);
        // Both lookups must agree row by row, so a name counted as video also maps to a video MIME
        // type.
        EXPECT_EQ(isStreamVideoFile(name), c.video);
        EXPECT_EQ(streamMimeForVideo(name), QString::fromLatin1(c.mime));
    }
}

// ---------------------------------------------------------------------------------------
// A running server over real loopback connections.

QByteArray patternBytes(qint64 size) {
    // Uninitialized is enough because the loop overwrites every byte.
    QByteArray bytes(size, Qt::Uninitialized);
    // The fixed seed makes every call produce the same sequence, so patternBytes(3000) begins with
    // patternBytes(1000); the growing-file test depends on this.
    QRandomGenerator gen(20240601);
    for (qint64 i = 0; i < size; ++i) bytes[i] = static_cast<char>(gen.bounded(256));
    return bytes;
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    // Succeeds only if the open works and every byte is written; a short write counts as failure.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// A file of `size` zero bytes written in the background by the file system (sparse).
bool makeSparseFile(const QString& path, qint64 size) {
    QFile f(path);
    // Fails if either the open or the resize fails; resize extends the file without writing its
    // bytes.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.resize(size);
}

class StreamServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        content = patternBytes(1000);
        filePath = home.file(QStringLiteral("clip.mp4"));
        // A failed write ends the test before its body runs.
        ASSERT_TRUE(writeFile(filePath, content));
    }

    std::unique_ptr<VideoStreamServer> startServer(const QString& path, std::function<void()> onStop = {}) {
        // 600 is the idle limit in seconds: the idle test stops the server at exactly 600,000 ms,
        // and the log it expects names 600s.
        auto server = std::make_unique<VideoStreamServer>(clock, path, QStringLiteral("video/mp4"), 600, std::move(onStop));
        const auto port = server->start();
        // A failed start is only reported, and the server is still returned, so later assertions
        // show what else went wrong.
        EXPECT_TRUE(port.has_value()) << server->startError().toStdString();
        return server;
    }
    // Builds the play target with this server's token; each server has its own token.
    QByteArray play(const VideoStreamServer& server) const { return "/play?token=" + server.token().toLatin1(); }

    TempHome home;
    FakeClock clock;
    QByteArray content;
    QString filePath;
};

TEST_F(StreamServerTest, StartsWithAFreshTokenAndLogsWhereItListens) {
    LogCapture log;
    auto first = startServer(filePath);
    auto second = startServer(filePath);
    ASSERT_TRUE(first->running());
    // The token must be exactly 12 lowercase hex digits.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{12}$")).match(first->token()).hasMatch()) << first->token().toStdString();
    EXPECT_NE(first->token(), second->token());
    // Two servers running at once must be bound to different ports.
    EXPECT_NE(first->port(), second->port());
    EXPECT_TRUE(log.contains(QStringLiteral("[I][stream] 流媒体服务器已绑定: 0.0.0.0:%1 (文件=%2)").arg(first->port()).arg(filePath)));
    // Listening on every IPv4 interface: the kernel's table of IPv4 sockets has it at
    // 00000000:{port} in state 0A (listening).
    QFile table(QStringLiteral("/proc/net/tcp"));
    ASSERT_TRUE(table.open(QIODevice::ReadOnly));
    // The table writes each local address as hex IP:port; for example, port 8080 becomes 1F90,
    // padded to four digits, followed by the zero remote address and state 0A.
    const QByteArray listening = " 00000000:" + QByteArray::number(first->port(), 16).toUpper().rightJustified(4, '0') + " 00000000:0000 0A ";
    EXPECT_TRUE(table.readAll().contains(listening)) << listening.constData();
    // Not before the first request.
    EXPECT_EQ(clock.activeTimers(), 0);
}

// One request on the shared connection, with everything its reply must match.
struct PlayCase {
    const char* name;
    QList<QByteArray> requestHeaders;
    int status;
    // Compared as a whole list, so an extra, missing or reordered header fails the row.
    QList<QByteArray> headerLines;  // exactly these, in this order
    qint64 bodyStart;
    qint64 bodyLength;
    // nullptr skips the request-log check for that row.
    const char* logLine;
};

TEST_F(StreamServerTest, AnswersPlayRequestsWithExactlyTheirHeadersAndBytes) {
    const PlayCase cases[] = {
        {"the whole file", {}, 200,
         {"accept-ranges: bytes", "content-type: video/mp4", "cache-control: no-store", "Content-Length: 1000"}, 0, 1000,
         "播放请求: method=GET range=无 => 200 start=0 end=-1 total=1000"},
        {"bytes=0-", {"Range: bytes=0-"}, 206,
         {"accept-ranges: bytes", "content-range: bytes 0-999/1000", "content-type: video/mp4", "cache-control: no-store",
          "Content-Length: 1000"},
         0, 1000, "播放请求: method=GET range=bytes=0- => 206 start=0 end=999 total=1000"},
        {"bytes=-500 is bytes 0 to 500", {"Range: bytes=-500"}, 206,
         {"accept-ranges: bytes", "content-range: bytes 0-500/1000", "content-type: video/mp4", "cache-control: no-store",
          "Content-Length: 501"},
         0, 501, "播放请求: method=GET range=bytes=-500 => 206 start=0 end=500 total=1000"},
        {"bytes=900-100 sends one byte", {"Range: bytes=900-100"}, 206,
         {"accept-ranges: bytes", "content-range: bytes 900-900/1000", "content-type: video/mp4", "cache-control: no-store",
          "Content-Length: 1"},
         900, 1, "播放请求: method=GET range=bytes=900-100 => 206 start=900 end=900 total=1000"},
        {"only the first of two ranges", {"Range: bytes=0-1,5-9"}, 206,
         {"accept-ranges: bytes", "content-range: bytes 0-1/1000", "content-type: video/mp4", "cache-control: no-store",
          "Content-Length: 2"},
         0, 2, "播放请求: method=GET range=bytes=0-1,5-9 => 206 start=0 end=1 total=1000"},
        {"a middle range", {"Range: bytes=100-299"}, 206,
         {"accept-ranges: bytes", "content-range: bytes 100-299/1000", "content-type: video/mp4", "cache-control: no-store",
          "Content-Length: 200"},
         100, 200, "播放请求: method=GET range=bytes=100-299 => 206 start=100 end=299 total=1000"},
        {"not a bytes range: the whole file", {"Range: items=0-1"}, 200,
         {"accept-ranges: bytes", "content-type: video/mp4", "cache-control: no-store", "Content-Length: 1000"}, 0, 1000,
         "播放请求: method=GET range=items=0-1 => 200 start=0 end=-1 total=1000"},
        {"a huge end", {"Range: bytes=998-99999999999999999999999"}, 206,
         {"accept-ranges: bytes", "content-range: bytes 998-999/1000", "content-type: video/mp4", "cache-control: no-store",
          "Content-Length: 2"},
         998, 2, "播放请求: method=GET range=bytes=998-99999999999999999999999 => 206 start=998 end=999 total=1000"},
        {"a start at the size: 416", {"Range: bytes=1000-"}, 416, {"content-range: bytes */1000", "Content-Length: 0"}, 0, 0,
         "播放请求: method=GET range=bytes=1000- => 206 start=1000 end=999 total=1000"},
        {"a huge start: 416", {"Range: bytes=99999999999999999999999-"}, 416,
         {"content-range: bytes */1000", "Content-Length: 0"}, 0, 0, nullptr},
    };
    auto server = startServer(filePath);
    HttpConnection connection(server->port());  // one kept-alive connection for every case
    for (const PlayCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // All rows share one connection, so each reply must end exactly at its Content-Length or
        // the next head will not parse.
        const HttpReply reply = connection.exchange(httpRequest("GET", play(*server), c.requestHeaders));
        ASSERT_TRUE(reply.complete);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.headerLines(), c.headerLines);
        // For 416 rows, mid(0, 0) is empty, so those replies must carry no body.
        EXPECT_EQ(reply.body, content.mid(c.bodyStart, c.bodyLength));
        EXPECT_FALSE(reply.closed);
        if (c.logLine) {
            EXPECT_TRUE(log.contains(QString::fromUtf8(c.logLine))) << log.lines().join(QLatin1Char('\n')).toStdString();
        }
        // The completion line may be logged after exchange has returned, so it is polled; 416 rows
        // are not expected to log one.
        if (c.status != 416) {
            EXPECT_TRUE(spinUntil([&] {
                return log.contains(QStringLiteral("播放响应完成: 发送%1字节 (请求start=%2)").arg(c.bodyLength).arg(c.bodyStart));
            }));
        }
    }
}

TEST_F(StreamServerTest, HeadGivesTheHeadersWithoutTheBody) {
    auto server = startServer(filePath);
    HttpConnection connection(server->port());
    // head=true because a HEAD reply announces 1000 bytes but sends none.
    const HttpReply whole = connection.exchange(httpRequest("HEAD", play(*server)), true);
    ASSERT_TRUE(whole.complete);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.headerLines(), (QList<QByteArray>{"accept-ranges: bytes", "content-type: video/mp4", "cache-control: no-store",
                                                      "Content-Length: 1000"}));
    const HttpReply part = connection.exchange(httpRequest("HEAD", play(*server), {"Range: bytes=-500"}), true);
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.header("content-range"), "bytes 0-500/1000");
    // Bytes 0 through 500 inclusive are 501 bytes.
    EXPECT_EQ(part.contentLength(), 501);
    // No body came: the next answer on the same connection starts right after the head.
    const HttpReply next = connection.exchange(httpRequest("GET", play(*server), {"Range: bytes=10-13"}));
    ASSERT_TRUE(next.complete);
    EXPECT_EQ(next.status, 206);
    EXPECT_EQ(next.body, content.mid(10, 4));
}

TEST_F(StreamServerTest, AnyOtherMethodIsAnsweredLikeGet) {
    auto server = startServer(filePath);
    LogCapture log;
    HttpConnection connection(server->port());
    // Each of these methods must get the same range handling as GET, and the method is checked in
    // the log line.
    for (const QByteArray method : {"DELETE", "OPTIONS", "PUT", "FOO"}) {
        SCOPED_TRACE(method.constData());
        const HttpReply reply = connection.exchange(httpRequest(method, play(*server), {"Range: bytes=2-5"}));
        ASSERT_TRUE(reply.complete);
        EXPECT_EQ(reply.status, 206);
        EXPECT_EQ(reply.body, content.mid(2, 4));
        EXPECT_TRUE(log.contains(QStringLiteral("播放请求: method=%1 range=bytes=2-5 => 206").arg(QString::fromLatin1(method))));
    }
    // A request body is read and dropped; the connection goes on.
    const HttpReply post = connection.exchange(httpRequest("POST", play(*server), {"Content-Length: 5"}) + "hello");
    ASSERT_TRUE(post.complete);
    EXPECT_EQ(post.status, 200);
    EXPECT_EQ(post.body, content);
    const HttpReply after = connection.exchange(httpRequest("GET", play(*server), {"Range: bytes=0-0"}));
    EXPECT_EQ(after.status, 206);
    EXPECT_EQ(after.body, content.left(1));
}

TEST_F(StreamServerTest, RefusesAWrongTokenBeforeLookingAtThePath) {
    auto server = startServer(filePath);
    const QByteArray token = server->token().toLatin1();
    // The wrong-token and upper-case rows add an x when they would otherwise equal the real token,
    // so they stay wrong whatever token was drawn.
    const struct {
        const char* name;
        QByteArray target;
        int status;
    } cases[] = {
        {"no query", "/play", 403},
        {"no token", "/play?other=1", 403},
        {"an empty token", "/play?token=", 403},
        {"a wrong token", "/play?token=0123456789ab" + QByteArray(token == "0123456789ab" ? "x" : ""), 403},
        {"one digit short", "/play?token=" + token.left(11), 403},
        {"one digit more", "/play?token=" + token + "0", 403},
        {"upper case", "/play?token=" + token.toUpper() + (token.toUpper() == token ? "x" : ""), 403},
        {"a wrong token on a wrong path", "/other?token=nope", 403},
        {"the right token on a wrong path", "/other?token=" + token, 404},
        {"the right token on /play/", "/play/?token=" + token, 404},
        {"the right token on /", "/?token=" + token, 404},
    };
    // One connection for every row, so each refusal must also leave the connection usable.
    HttpConnection connection(server->port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const HttpReply reply = connection.exchange(httpRequest("GET", c.target, {"Range: bytes=0-9"}));
        ASSERT_TRUE(reply.complete);
        EXPECT_EQ(reply.status, c.status);
        // A refusal carries only Content-Length: 0, even though every request asks for a range.
        EXPECT_EQ(reply.headerLines(), QList<QByteArray>{"Content-Length: 0"});
        EXPECT_TRUE(reply.body.isEmpty());
        if (c.status == 403) {
            EXPECT_TRUE(log.contains(QStringLiteral("[W][stream] 流媒体请求 token 校验失败: 127.0.0.1")));
        } else {
            // The logged path is the target up to '?', for example /play/ for the /play/?token=
            // row.
            const QString path = QString::fromLatin1(c.target.left(c.target.indexOf('?')));
            EXPECT_TRUE(log.contains(QStringLiteral("[W][stream] 未知请求路径: ") + path)) << log.lines().join('\n').toStdString();
        }
        // No refused request may reach the play handling and log a play request.
        EXPECT_FALSE(log.contains(QStringLiteral("播放请求")));
    }
    // Refusals leave the server serving.
    EXPECT_TRUE(server->running());
    EXPECT_EQ(connection.exchange(httpRequest("GET", play(*server))).body, content);
}

TEST_F(StreamServerTest, AFileThatCannotBeOpenedIsAnswered500) {
    auto server = startServer(filePath);
    // The file is removed after the server has started; writing it back below must make the same
    // server serve it again.
    ASSERT_TRUE(QFile::remove(filePath));
    LogCapture log;
    HttpConnection connection(server->port());
    const HttpReply reply = connection.exchange(httpRequest("GET", play(*server)));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.headerLines(), QList<QByteArray>{"Content-Length: 0"});
    EXPECT_TRUE(log.contains(QStringLiteral("[W][stream] 流媒体请求处理异常: /play ")));
    // The file back: served again.
    ASSERT_TRUE(writeFile(filePath, content));
    EXPECT_EQ(connection.exchange(httpRequest("GET", play(*server))).status, 200);
}

TEST_F(StreamServerTest, IdleForTenMinutesAfterTheLastRequestStopsTheServer) {
    int stops = 0;
    LogCapture log;
    auto server = startServer(filePath, [&] { ++stops; });
    HttpConnection connection(server->port());
    // Any request restarts the idle time, refusals too.
    const QList<QByteArray> targets{play(*server), "/play?token=wrong", "/elsewhere?token=" + server->token().toLatin1()};
    for (const QByteArray& target : targets) {
        SCOPED_TRACE(target.constData());
        // Just under the limit each time. If a request did not reset the idle time, the next
        // advance would bring the total to 1,198 s and the running check would fail.
        clock.advance(599'000);
        ASSERT_TRUE(server->running());
        ASSERT_TRUE(connection.exchange(httpRequest("GET", target)).complete);
        // The notice was posted before the answer was queued, so it is waiting by now.
        QCoreApplication::sendPostedEvents();
        // Exactly one timer is active after each request, so a new request replaces the idle timer
        // instead of adding a second one.
        EXPECT_EQ(clock.activeTimers(), 1);
    }
    // 599,999 ms after the last request the server still runs; one more ms reaches 600 s, and it
    // stops and calls onStop once.
    clock.advance(599'999);
    EXPECT_TRUE(server->running());
    EXPECT_EQ(stops, 0);
    clock.advance(1);
    EXPECT_FALSE(server->running());
    EXPECT_EQ(stops, 1);
    const QStringList lines = log.lines();
    const qsizetype idle = lines.indexOf(QRegularExpression(QStringLiteral(".*\\[I\\]\\[stream\\] 流媒体服务器空闲超时\\(600s\\)，自动关闭$")));
    const qsizetype stopped = lines.indexOf(QRegularExpression(QStringLiteral(".*\\[I\\]\\[stream\\] 流媒体服务器已停止$")));
    ASSERT_GE(idle, 0);
    // The idle message must come before the stop message.
    EXPECT_GT(stopped, idle);
    // The port no longer answers.
    bool closed = false;
    connection.readUntilClosed(&closed, 5000);
    EXPECT_TRUE(closed);
    // A stopped server's port may go to another test's server, so stillServes checks for a real
    // success with the old token.
    EXPECT_FALSE(stillServes(server->port(), play(*server)));
}

TEST_F(StreamServerTest, StopCutsATransferInFlightAndDoesNotRunOnStop) {
    const QString big = home.file(QStringLiteral("big.mkv"));
    // 256 MiB is far more than the socket buffers hold, so with the small read buffer the transfer
    // stalls.
    ASSERT_TRUE(makeSparseFile(big, 256LL * 1024 * 1024));
    int stops = 0;
    auto server = startServer(big, [&] { ++stops; });
    HttpConnection reader(server->port());
    reader.limitReadBuffer(64 * 1024);  // a client that stops reading
    reader.send(httpRequest("GET", play(*server)));
    const HttpReply head = reader.readHead();
    ASSERT_EQ(head.status, 200);
    ASSERT_EQ(head.contentLength(), 256LL * 1024 * 1024);
    // Some body bytes arriving proves the transfer had started before the stop.
    ASSERT_FALSE(reader.readSome(64 * 1024).isEmpty());

    // Another client is served meanwhile.
    const QByteArray otherTarget = play(*server);
    HttpConnection other(server->port());
    const HttpReply small = other.exchange(httpRequest("GET", otherTarget, {"Range: bytes=0-99"}));
    EXPECT_EQ(small.status, 206);
    EXPECT_EQ(small.body.size(), 100);

    LogCapture log;
    QElapsedTimer stopping;
    stopping.start();
    server->stop();
    // Waiting for the stuck client would take as long as it reads, which is never; the bound leaves room for a
    // loaded or sanitized build, and the figure is printed.
    std::printf("stop with a stuck transfer took %lld ms\n", static_cast<long long>(stopping.elapsed()));
    // The 3000 ms bound checks that stop does not wait for the stalled transfer to finish.
    EXPECT_LT(stopping.elapsed(), 3000);
    EXPECT_FALSE(server->running());
    EXPECT_TRUE(log.contains(QStringLiteral("[I][stream] 流媒体服务器已停止")));
    bool closed = false;
    // 0 removes the read buffer limit so whatever is still queued can drain until the close.
    reader.limitReadBuffer(0);
    const QByteArray rest = reader.readUntilClosed(&closed, 10000);
    EXPECT_TRUE(closed);
    // Even counting the 64 KiB read earlier, far fewer than the 256 MiB promised must arrive,
    // which shows the transfer was cut off.
    EXPECT_LT(rest.size() + 64 * 1024, head.contentLength());
    // A stop called from the test does not run onStop; only the idle stop does.
    EXPECT_EQ(stops, 0);
    server->stop();  // a second stop changes nothing
    // Exactly one stop line across both calls.
    EXPECT_EQ(log.matching(QStringLiteral("流媒体服务器已停止")).size(), 1);
}

TEST_F(StreamServerTest, DestroyingTheServerDuringATransferIsSafe) {
    const QString big = home.file(QStringLiteral("big.mp4"));
    ASSERT_TRUE(makeSparseFile(big, 128LL * 1024 * 1024));
    auto server = startServer(big);
    HttpConnection reader(server->port());
    reader.limitReadBuffer(64 * 1024);
    reader.send(httpRequest("GET", play(*server)));
    ASSERT_EQ(reader.readHead().status, 200);
    // Requests that arrive while it goes post notices to an object that is gone.
    HttpConnection other(server->port());
    other.send(httpRequest("GET", play(*server), {"Range: bytes=0-9"}));
    // Destroys the server while one transfer is stalled and a second request may still be on its
    // way.
    server.reset();
    // Delivers now any notices posted for the destroyed server; both connections must then close.
    QCoreApplication::sendPostedEvents();
    bool closed = false;
    reader.limitReadBuffer(0);
    reader.readUntilClosed(&closed, 10000);
    EXPECT_TRUE(closed);
    other.readUntilClosed(&closed, 10000);
    EXPECT_TRUE(closed);
}

TEST_F(StreamServerTest, AFileTruncatedWhileServedEndsTheResponse) {
    const QString big = home.file(QStringLiteral("shrinking.mp4"));
    const qint64 size = 64LL * 1024 * 1024;
    ASSERT_TRUE(makeSparseFile(big, size));
    auto server = startServer(big);
    HttpConnection reader(server->port());
    reader.limitReadBuffer(64 * 1024);
    reader.send(httpRequest("GET", play(*server)));
    const HttpReply head = reader.readHead();
    ASSERT_EQ(head.contentLength(), size);
    QByteArray got = reader.readSome(64 * 1024);
    ASSERT_FALSE(got.isEmpty());

    LogCapture log;
    // Shrinks the 64 MiB file to 1 MiB while the response is in flight.
    ASSERT_TRUE(QFile::resize(big, 1024 * 1024));
    reader.limitReadBuffer(0);
    bool closed = false;
    got += reader.readUntilClosed(&closed, 10000);
    EXPECT_TRUE(closed);
    // What was already on its way arrives; nothing near the promised size does.
    EXPECT_LT(got.size(), size / 2);
    // The server still logs the end of the response, even though the body came up short.
    EXPECT_TRUE(spinUntil([&] { return log.contains(QStringLiteral("播放响应完成: 发送")); }));
    // The server goes on, with the file's new length.
    HttpConnection next(server->port());
    const HttpReply again = next.exchange(httpRequest("GET", play(*server)));
    EXPECT_EQ(again.status, 200);
    // A new request sees the file's new size of 1 MiB.
    EXPECT_EQ(again.contentLength(), 1024 * 1024);
    EXPECT_TRUE(again.complete);
}

TEST_F(StreamServerTest, AGrowingFileIsFollowed) {
    auto server = startServer(filePath);
    HttpConnection connection(server->port());
    EXPECT_EQ(connection.exchange(httpRequest("GET", play(*server))).contentLength(), 1000);

    // Because the seed is the same, bytes 1000 to 2999 continue the current content, giving a
    // 3000-byte file.
    const QByteArray more = patternBytes(3000).mid(1000);
    {
        QFile f(filePath);
        ASSERT_TRUE(f.open(QIODevice::Append));
        ASSERT_EQ(f.write(more), more.size());
    }
    const HttpReply whole = connection.exchange(httpRequest("GET", play(*server)));
    EXPECT_EQ(whole.contentLength(), 3000);
    EXPECT_EQ(whole.body, content + more);
    const HttpReply tail = connection.exchange(httpRequest("GET", play(*server), {"Range: bytes=2500-"}));
    EXPECT_EQ(tail.status, 206);
    // A range from 2500 to the end of a 3000-byte file is 2500-2999, 500 bytes.
    EXPECT_EQ(tail.header("content-range"), "bytes 2500-2999/3000");
    EXPECT_EQ(tail.body, (content + more).mid(2500));
}

TEST_F(StreamServerTest, AResponseInFlightKeepsItsLengthWhileTheFileGrows) {
    const QString growing = home.file(QStringLiteral("growing.ts"));
    const qint64 size = 16LL * 1024 * 1024;
    ASSERT_TRUE(makeSparseFile(growing, size));
    auto server = startServer(growing);
    HttpConnection reader(server->port());
    reader.limitReadBuffer(64 * 1024);
    reader.send(httpRequest("GET", play(*server)));
    const HttpReply head = reader.readHead();
    ASSERT_EQ(head.contentLength(), size);
    QByteArray got = reader.readSome(64 * 1024);
    // Doubles the file after the head has promised 16 MiB; the body must still be exactly 16 MiB.
    ASSERT_TRUE(QFile::resize(growing, 2 * size));
    reader.limitReadBuffer(0);
    got += reader.readSome(size - got.size(), 20000);
    EXPECT_EQ(got.size(), size);
    // The connection stays usable: the answer was exactly as long as promised.
    const HttpReply next = reader.exchange(httpRequest("GET", play(*server), {"Range: bytes=0-"}), true);
    EXPECT_EQ(next.header("content-range"), QByteArray("bytes 0-") + QByteArray::number(2 * size - 1) + "/" + QByteArray::number(2 * size));
}

TEST_F(StreamServerTest, AClientThatStopsReadingHoldsOnlyItsOwnConnection) {
    const QString big = home.file(QStringLiteral("big.mov"));
    ASSERT_TRUE(makeSparseFile(big, 256LL * 1024 * 1024));
    auto server = startServer(big);
    std::vector<std::unique_ptr<HttpConnection>> stalled;
    // Four connections, each with a 16 KiB read buffer, stall partway through the 256 MiB file.
    for (int i = 0; i < 4; ++i) {
        auto c = std::make_unique<HttpConnection>(server->port());
        c->limitReadBuffer(16 * 1024);
        c->send(httpRequest("GET", play(*server)));
        ASSERT_EQ(c->readHead().status, 200);
        stalled.push_back(std::move(c));
    }
    // Others are served in full meanwhile.
    for (int i = 0; i < 3; ++i) {
        HttpConnection other(server->port());
        // Bytes 1048576 to 3145727 run from 1 MiB up to 3 MiB minus one, 2,097,152 bytes. Each of
        // these replies must arrive whole while the four stalled transfers stay open.
        const HttpReply reply = other.exchange(httpRequest("GET", play(*server), {"Range: bytes=1048576-3145727"}));
        ASSERT_TRUE(reply.complete);
        EXPECT_EQ(reply.body.size(), 2 * 1024 * 1024);
    }
}

} // namespace
