/*
 * Tests DownloadSender's range helpers and whole downloads against FakeHost, which implements the
 * file-access, channel and outbox interfaces and records every control and binary message for each
 * phone in one ordered list. rebuild reads that list as the phone would: it follows the ranges
 * from "file-meta" (or the positions from "download:offset" when seeking is on), places each
 * binary chunk and returns the reassembled file. SenderFixture wires a FileQueue, TransferLog,
 * FileBrowser and DownloadSender to one FakeHost under a temporary home. Each test writes files
 * there, runs a send with runTask or detach, then checks message types, exact JSON text, transfer
 * records and log lines. TearDown waits for the file queue to drain.
 */
#include "core/async.h"
#include "core/wakeup.h"
#include "core/models.h"
#include "core/file_queue.h"
#include "files/download_sender.h"
#include "files/file_browser.h"
#include "files/transfer_log.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtEndian>

#include <gtest/gtest.h>

namespace {

using Ranges = DownloadSender::Ranges;

// One message as the phone would see it, in the order of the channel.
struct Event {
    // The phone the message was addressed to; `of` and `types` filter on it.
    QString clientId;
    QJsonObject json;   // a control message, or empty for binary
    QByteArray bytes;   // raw JSON text for control messages sent as text, else the chunk
    bool binary = false;
};

// Per-phone channel state. The defaults give a live session, an open channel, an empty buffer and
// a 262,144-byte message limit.
struct Peer {
    bool session = true;
    bool open = true;
    qint64 buffered = 0;
    qint64 maxMessage = 262'144;
};

// The host as the sender sees it: permissions, the phones' channels and a record of all
// that went out, control and binary in one sequence.
class FakeHost final : public FileAccess, public DownloadChannel, public Outbox {
public:
    QSet<QString> admins;
    QHash<QString, QList<ShareRef>> sharesOf;
    QHash<QString, Peer> peers;
    std::vector<Event> events;
    FakeClock fakeClock;
    // Counts calls to waitSendPermit, which never blocks; a plain send asks once per chunk.
    int permits = 0;
    // Mutable because bufferedAmount is const; it lets a test check that a waiting send does not
    // keep polling the buffer.
    mutable int bufferedReads = 0;
    int lowWaits = 0;  // times a send waited for the buffer to drain
    // Pending buffer waits, each keyed by phone id; only wake() removes and fires them.
    std::vector<std::pair<QString, Wakeup>> lowWaiters;
    // Runs after each binary message (to seek, abort or close mid-send).
    std::function<void(const Event&)> afterBinary;

    bool isAdmin(const QString& id) override { return admins.contains(id); }
    // Returns the first share listed for this phone whose token matches; a phone with no shares
    // always gets nullopt.
    std::optional<ShareRef> checkShare(const QString& id, const QString& token) override {
        for (const ShareRef& s : sharesOf.value(id))
            if (s.token == token) return s;
        return std::nullopt;
    }
    // Control messages come back into this object, so they sit in `events` in the same order as
    // binary ones.
    Outbox& outbox() override { return *this; }
    using Outbox::send;
    // Stores the compact JSON text so tests can compare the exact bytes a phone would receive.
    void send(const QString& id, const QJsonObject& m) override { events.push_back({id, m, QJsonDocument(m).toJson(QJsonDocument::Compact)}); }
    // Keeps the raw text as sent and also parses it, so types() and rebuild can read its fields.
    void sendText(const QString& id, const QByteArray& json) override {
        events.push_back({id, QJsonDocument::fromJson(json).object(), json});
    }
    void notify(HostChanges) override {}
    void notifyTransfer(const QString&) override {}
    void setStatusText(const QString&) override {}
    // The sender and the fixture's TransferLog share this clock; only sendBinary moves it, so
    // elapsed time depends only on the number of chunks.
    Clock& clock() override { return fakeClock; }

    // Unknown phones have no session.
    bool hasSession(const QString& id) const override { return peers.contains(id) && peers[id].session; }
    bool channelOpen(const QString& id) const override { return hasSession(id) && peers[id].open; }
    // A closed channel reports an empty buffer.
    qint64 bufferedAmount(const QString& id) const override {
        ++bufferedReads;
        return channelOpen(id) ? peers[id].buffered : 0;
    }
    // Returns at once if the channel is closed or the buffer is already at or below the threshold.
    // Otherwise it counts the wait and suspends until wake() fires it. It does not check the
    // buffer again after waking, so the caller must look again.
    QCoro::Task<> waitBufferedLow(const QString& id, qint64 threshold) override {
        if (!channelOpen(id) || peers[id].buffered <= threshold) co_return;
        ++lowWaits;
        Wakeup low;
        lowWaiters.emplace_back(id, low);
        co_await low;
    }
    // What the channel reports: its buffer drained, or it closed.
    void setBuffered(const QString& id, qint64 bytes) {
        peers[id].buffered = bytes;
        wake(id);
    }
    // Waking lets a suspended send resume and notice that the channel is closed.
    void closeChannel(const QString& id) {
        peers[id].open = false;
        wake(id);
    }
    // Waiters are taken out first and fired afterwards, so a send that resumes and waits again
    // pushes onto lowWaiters only after erase_if has finished with it.
    void wake(const QString& id) {
        std::vector<Wakeup> due;
        std::erase_if(lowWaiters, [&](const auto& w) {
            if (w.first != id) return false;
            due.push_back(w.second);
            return true;
        });
        for (const Wakeup& w : due) w.fire();
    }
    // value() gives a default Peer, so an unknown phone gets the 262,144 limit.
    qint64 maxMessageSize(const QString& id) const override { return peers.value(id).maxMessage; }
    // Drops the message silently on a closed channel. Each sent message advances the clock 10 ms.
    // afterBinary runs synchronously inside the send, so a test can act exactly between two
    // chunks.
    void sendBinary(const QString& id, const QByteArray& bytes) override {
        if (!channelOpen(id)) return;
        events.push_back({id, {}, bytes, true});
        fakeClock.advance(10);
        if (afterBinary) afterBinary(events.back());
    }
    QCoro::Task<> waitSendPermit(const QString&, qint64) override {
        ++permits;
        co_return;
    }
    QString connTypeRaw() const override { return QStringLiteral("direct"); }

    // This phone's events, in sending order.
    std::vector<Event> of(const QString& id) const {
        std::vector<Event> out;
        for (const Event& e : events)
            if (e.clientId == id) out.push_back(e);
        return out;
    }
    // Binary messages show as "bin:<size>" and control messages by their "type"; a whole send
    // reads as one list.
    QStringList types(const QString& id) const {
        QStringList out;
        for (const Event& e : of(id)) out << (e.binary ? QString("bin:%1").arg(e.bytes.size()) : e.json.value("type").toString());
        return out;
    }
};

// What a phone does with the messages: the range order from "file-meta" (offset, layout)
// minus what it already holds, or the positions of "download:offset" when seeking is on.
// Returns the file as rebuilt (bytes it held taken from `held`) and where each chunk went.
struct Rebuilt {
    QByteArray bytes;
    // Half-open [start, end) spans where each binary chunk was written, in arrival order.
    Ranges chunks;
    // Offsets from "download:offset" messages, in the order they were announced.
    QList<qint64> announced;
    bool completed = false;
};
// `held` gives the bytes the phone already had, and `have` their ranges; both default to empty for
// a fresh download.
Rebuilt rebuild(const std::vector<Event>& events, const QByteArray& held = {}, const Ranges& have = {}) {
    Rebuilt r;
    Ranges queue;
    // -1 means no known position; a binary message arriving then is a failure.
    qint64 pos = -1;
    bool seek = false;
    for (const Event& e : events) {
        const QString type = e.json.value("type").toString();
        if (type == "file-meta") {
            const qint64 size = e.json.value("fileSize").toInteger();
            // Without held bytes the file starts zero-filled at the announced fileSize.
            r.bytes = held.isEmpty() ? QByteArray(size, '\0') : held;
            seek = e.json.value("seek").toBool();
            const QJsonArray layout = e.json.value("layout").toArray();
            // Layout entries are (offset, size) pairs, turned into [offset, offset + size) in the
            // order sent.
            for (const QJsonValue& p : layout) {
                const qint64 o = p.toObject().value("offset").toInteger();
                queue.emplace_back(o, o + p.toObject().value("size").toInteger());
            }
            // Without a layout the queue is one range from the start offset to the end of the
            // file.
            if (queue.empty()) queue.emplace_back(e.json.value("offset").toInteger(), size);
            // Removes what the phone holds, keeping queue order, then drops empty ranges.
            queue = DownloadSender::subtractRanges(queue, have);
            while (!queue.empty() && queue.front().first >= queue.front().second) queue.erase(queue.begin());
            if (!queue.empty()) pos = queue.front().first;
        } else if (type == "download:offset") {
            pos = e.json.value("offset").toInteger();
            r.announced << pos;
        } else if (type == "file-complete") {
            r.completed = true;
        } else if (e.binary) {
            EXPECT_GE(pos, 0);
            if (pos < 0) return r;
            r.bytes.replace(pos, e.bytes.size(), e.bytes);
            r.chunks.emplace_back(pos, pos + e.bytes.size());
            pos += e.bytes.size();
            // In sequential mode the position moves to the next queued range only when a chunk
            // ends exactly at the current range's end. With seeking on, only "download:offset"
            // moves it.
            if (!seek && pos >= queue.front().second) {
                EXPECT_EQ(pos, queue.front().second) << "a chunk crossed a range end";
                queue.erase(queue.begin());
                while (!queue.empty() && queue.front().first >= queue.front().second) queue.erase(queue.begin());
                pos = queue.empty() ? -1 : queue.front().first;
            }
        }
    }
    return r;
}

// Deterministic bytes from a linear congruential sequence, using the top byte of the state.
// Different seeds give different content, so a chunk written in the wrong place changes the
// rebuilt file.
QByteArray pattern(qint64 size, int seed = 7) {
    QByteArray b(size, Qt::Uninitialized);
    quint32 x = quint32(seed) * 2654435761u + 1;
    for (qint64 i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        b[i] = char(x >> 24);
    }
    return b;
}

// Builds an MP4-style box: a 4-byte big-endian size, a 4-byte type, then filler; the size includes
// the header. box("mdat", 900'000) is 900,000 bytes in total.
QByteArray box(const char* type, quint32 size) {
    QByteArray b = pattern(size, int(size));
    qToBigEndian<quint32>(size, b.data());
    b.replace(4, 4, type, 4);
    return b;
}

struct SenderFixture : ::testing::Test {
    TempHome home;
    FakeHost host;
    FileQueue files;
    TransferLog transfers{host.fakeClock, files, {[](const QString&) { return QString(); }, [] { return QString("direct"); }, [] {}}};
    FileBrowser browser{host, {Paths::Style::posix, {}}};
    DownloadSender sender{host, browser, transfers, host};
    // Files are written to this folder under the temporary home; SetUp creates it.
    QString dir = home.file("files");

    // Phones "a" and "b" are administrators with default, open channels; other phones need shares.
    void SetUp() override {
        QDir().mkpath(dir);
        host.admins << "a" << "b";
        host.peers.insert("a", {});
        host.peers.insert("b", {});
    }
    // Fails the test if queued file work has not drained by the end.
    void TearDown() override { EXPECT_TRUE(runTask(files.drained())); }
    QString write(const QString& name, const QByteArray& bytes) {
        QFile f(dir + "/" + name);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    }
    // Runs the request handler to completion on the calling thread; tests assert on runTask's
    // result.
    bool download(const QString& id, QJsonObject request) { return runTask(sender._handleFileDownload(id, std::move(request)), 20000); }
    // nullptr when nothing was logged, for example after a refusal.
    std::shared_ptr<TransferItem> lastRecord() const { return transfers.transfers().empty() ? nullptr : transfers.transfers().back(); }
    QList<qint64> chunkSizes(const QString& id) const {
        QList<qint64> out;
        for (const Event& e : host.of(id))
            if (e.binary) out << e.bytes.size();
        return out;
    }
};

} // namespace

// ---------------------------------------------------------------------------------------
// Range algebra and order

TEST(DownloadRanges, MarkSentKeepsSortedMergedRanges) {
    // Ranges stay sorted and merged. Empty spans add nothing, and touching spans join: [10,20) and
    // [30,40) plus [20,30) become [10,40).
    Ranges sent;
    DownloadSender::markSent(sent, 10, 20);
    DownloadSender::markSent(sent, 30, 40);
    DownloadSender::markSent(sent, 5, 5);  // empty: nothing
    EXPECT_EQ(sent, (Ranges{{10, 20}, {30, 40}}));
    DownloadSender::markSent(sent, 0, 2);
    DownloadSender::markSent(sent, 50, 60);
    EXPECT_EQ(sent, (Ranges{{0, 2}, {10, 20}, {30, 40}, {50, 60}}));
    DownloadSender::markSent(sent, 20, 30);  // touching on both sides
    EXPECT_EQ(sent, (Ranges{{0, 2}, {10, 40}, {50, 60}}));
    DownloadSender::markSent(sent, 1, 55);  // spans several
    EXPECT_EQ(sent, (Ranges{{0, 60}}));
}

// Ranges are half-open, so [0,10) minus [10,20) is unchanged. The result keeps the input's order
// and splits a range around each removed span.
TEST(DownloadRanges, SubtractKeepsOrderAndSplits) {
    using D = DownloadSender;
    EXPECT_EQ(D::subtractRanges({{0, 100}}, {{20, 30}, {50, 60}}), (Ranges{{0, 20}, {30, 50}, {60, 100}}));
    // Order of the list is kept, not sorted.
    EXPECT_EQ(D::subtractRanges({{90, 100}, {0, 10}, {40, 60}}, {{0, 5}, {95, 200}}), (Ranges{{90, 95}, {5, 10}, {40, 60}}));
    EXPECT_EQ(D::subtractRanges({{0, 10}}, {{10, 20}}), (Ranges{{0, 10}}));  // touching does not overlap
    EXPECT_EQ(D::subtractRanges({{0, 10}}, {{0, 10}, {3, 4}}), Ranges{});
    EXPECT_EQ(D::subtractRanges({}, {{0, 1}}), Ranges{});
}

// Layout entries are (offset, size). The have-list merges to [0,300000) and [99.5M,100M). That
// removes [0,262144) entirely, cuts [99M,100M) to [99M,99.5M) and [262144,99M) to [300000,99M).
// The merged have-list also goes into `sent`.
TEST(DownloadRanges, QueueFromLayoutMinusHave) {
    Ranges sent;
    const Moov::Layout layout{{0, 262'144}, {99'000'000, 1'000'000}, {262'144, 98'737'856}};
    EXPECT_EQ(DownloadSender::buildQueue(layout, 0, 100'000'000, {{0, 1000}, {500, 300'000}, {99'500'000, 100'000'000}}, sent),
              (Ranges{{99'000'000, 99'500'000}, {300'000, 99'000'000}}));
    EXPECT_EQ(sent, (Ranges{{0, 300'000}, {99'500'000, 100'000'000}}));
    Ranges none;
    // A start offset of 1000 trims the front of the only layout range.
    EXPECT_EQ(DownloadSender::buildQueue({{0, 5000}}, 1000, 5000, {}, none), (Ranges{{1000, 5000}}));
}

// The seek window is 8,388,608 bytes from the target: 50,000,000 + 8,388,608 = 58,388,608. The gap
// between what was sent and the target comes next, then the rest up to the fourth argument. The
// existing queue follows after those.
TEST(DownloadRanges, SeekPutsTheWindowFirst) {
    // 100,000,000 bytes without layout, sent up to o when a seek to 50,000,000 is read.
    const qint64 o = 12'582'912;
    Ranges queue, sent{{0, o}};
    auto r = DownloadSender::applySeek(queue, sent, o, 100'000'000, 50'000'000, 100'000'000);
    EXPECT_EQ(r.position, 50'000'000);
    EXPECT_EQ(r.extra, 1);
    EXPECT_EQ(queue, (Ranges{{50'000'000, 58'388'608}, {o, 50'000'000}, {58'388'608, 100'000'000}}));

    // Beyond the end: the last byte. Back into what was sent: only the undelivered part.
    queue.clear();
    // A target past the end is clamped to the last byte, 99,999,999.
    r = DownloadSender::applySeek(queue, sent, o, 100'000'000, 500'000'000, 100'000'000);
    EXPECT_EQ(r.position, 99'999'999);
    EXPECT_EQ(queue, (Ranges{{99'999'999, 100'000'000}, {o, 99'999'999}}));
    queue = {{90'000'000, 100'000'000}};
    // Target 10M lies inside sent [0,o). The window [10M,18,388,608) minus sent leaves
    // [o,18,388,608), which counts as one extra range. The rest up to 20M follows, and the old
    // queue stays at the back.
    r = DownloadSender::applySeek(queue, sent, o, 20'000'000, 10'000'000, 100'000'000);
    EXPECT_EQ(r.extra, 1);
    EXPECT_EQ(queue, (Ranges{{o, 18'388'608}, {18'388'608, 20'000'000}, {90'000'000, 100'000'000}}));
    // Wholly delivered window: nothing extra.
    queue = {{9'500'000, 10'000'000}};
    // Window [5, 8,388,613) lies wholly inside sent [0,9M), so extra is 0. Only [9M,9.5M), up to
    // the fourth argument, is added in front of the existing queue.
    r = DownloadSender::applySeek(queue, {{0, 9'000'000}}, 9'000'000, 9'500'000, 5, 10'000'000);
    EXPECT_EQ(r.extra, 0);
    EXPECT_EQ(queue, (Ranges{{9'000'000, 9'500'000}, {9'500'000, 10'000'000}}));
    // For a zero-size file the position clamps to 0.
    EXPECT_EQ(DownloadSender::applySeek(queue, {}, 0, 0, 7, 0).position, 0);
}

// Bytes and millisecond times: 3,145,728 bytes over 2000 ms is 1.5 MiB/s. Zero elapsed time gives
// an empty string rather than a division.
TEST(DownloadRanges, SpeedText) {
    EXPECT_EQ(DownloadSender::_fmtSpeed(3 * 1048576, 1000, 3000), "1.50 MB/s");
    EXPECT_EQ(DownloadSender::_fmtSpeed(1, 1000, 1000), "");
    EXPECT_EQ(DownloadSender::_fmtSpeed(0, 0, 1), "0.00 MB/s");
}

// ---------------------------------------------------------------------------------------
// Whole sends

TEST_F(SenderFixture, SendsChunksThenCompleteWithExactMessagesAndLog) {
    // 600,000 bytes at 262,144 per chunk gives 262,144 + 262,144 + 75,712, so totalChunks is 3 and
    // one permit is asked per chunk.
    const QByteArray data = pattern(600'000);
    const QString file = write("f.bin", data);
    LogCapture log;
    ASSERT_TRUE(download("a", {{"type", "file:download"}, {"path", file}}));
    EXPECT_EQ(host.types("a"), (QStringList{"file-meta", "bin:262144", "bin:262144", "bin:75712", "file-complete"}));
    const auto events = host.of("a");
    EXPECT_EQ(events.front().bytes, QString(R"({"type":"file-meta","fileName":"f.bin","fileSize":600000,"totalChunks":3,"path":"%1"})").arg(file).toUtf8());
    EXPECT_EQ(events.back().bytes, R"({"type":"file-complete","fileName":"f.bin","fileSize":600000})");
    const Rebuilt r = rebuild(events);
    EXPECT_EQ(r.bytes, data);
    EXPECT_EQ(host.permits, 3);

    auto rec = lastRecord();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->direction, "download");
    EXPECT_EQ(rec->status, "done");
    EXPECT_EQ(rec->transferred, 600'000);
    EXPECT_EQ(rec->connType, "direct");
    // 600,000 / 1,048,576 ≈ 0.5722 MB over 0.03 s ≈ 19.07 MB/s.
    EXPECT_EQ(rec->speed, "19.07 MB/s");  // 600,000 bytes in 30 ms of the fake clock
    EXPECT_TRUE(sender.activeDownloads.isEmpty());

    AppLog::instance().flushBlocking();
    const QStringList lines = log.matching("[download]");
    // One line at the start and one at completion, with no progress lines in between for a file
    // this small.
    ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].contains("[I][download] 开始发送: f.bin size=600000B offset=0 layout=顺序 seek=否 [a]"));
    EXPECT_TRUE(lines[1].contains("[I][download] 发送完成: f.bin (600000/600000B) [a]"));
}

// An empty file still gets "file-meta" with totalChunks 0, then "file-complete".
TEST_F(SenderFixture, EmptyFileOffsetsAndSmallMessageLimit) {
    const QString empty = write("empty.bin", {});
    ASSERT_TRUE(download("a", {{"path", empty}}));
    EXPECT_EQ(host.types("a"), (QStringList{"file-meta", "file-complete"}));
    EXPECT_EQ(host.of("a").front().json.value("totalChunks").toInteger(), 0);
    host.events.clear();

    const QByteArray data = pattern(5000);
    const QString file = write("f.bin", data);
    // Offsets at or beyond the size, including ones far past qint64, are clamped to the file size,
    // so nothing is sent.
    for (const QJsonValue& offset : {QJsonValue(5000), QJsonValue(9e18), QJsonValue(1e300)}) {
        ASSERT_TRUE(download("a", {{"path", file}, {"offset", offset}}));
        EXPECT_EQ(host.types("a"), (QStringList{"file-meta", "file-complete"}));
        EXPECT_EQ(host.of("a").front().json.value("offset").toInteger(), 5000);
        host.events.clear();
    }
    // Fractions, strings and negatives count as 0 (and the key is left out).
    for (const QJsonValue& offset : {QJsonValue(10.5), QJsonValue("100"), QJsonValue(-5)}) {
        ASSERT_TRUE(download("a", {{"path", file}, {"offset", offset}}));
        EXPECT_FALSE(host.of("a").front().json.contains("offset"));
        EXPECT_EQ(rebuild(host.of("a")).bytes, data);
        host.events.clear();
    }
    // From offset 4000 only the last 1000 bytes go out, yet the record counts the whole 5000 bytes
    // as transferred.
    ASSERT_TRUE(download("a", {{"path", file}, {"offset", 4000}}));
    EXPECT_EQ(host.types("a"), (QStringList{"file-meta", "bin:1000", "file-complete"}));
    EXPECT_EQ(rebuild(host.of("a")).bytes.mid(4000), data.mid(4000));
    EXPECT_EQ(lastRecord()->transferred, 5000);
    host.events.clear();

    // Phones that take smaller messages: "file-meta" counts the messages that really follow.
    struct Limit {
        qint64 maxMessage;
        QList<qint64> chunks;
    };
    const QByteArray big = pattern(200'000);
    const QString bigFile = write("big.bin", big);
    // 200,000 bytes at 65,536 per message is three full messages plus 3,392. A limit of 0 gives
    // the same single 200,000-byte chunk as a limit of 1,000,000.
    for (const Limit& c : {Limit{65'536, {65'536, 65'536, 65'536, 3'392}}, Limit{100'000, {100'000, 100'000}},
                           Limit{0, {200'000}}, Limit{1'000'000, {200'000}}}) {
        SCOPED_TRACE(c.maxMessage);
        host.events.clear();
        host.peers["a"].maxMessage = c.maxMessage;
        ASSERT_TRUE(download("a", {{"path", bigFile}}));
        EXPECT_EQ(chunkSizes("a"), c.chunks);
        EXPECT_EQ(host.of("a").front().json.value("totalChunks").toInteger(), c.chunks.size());
        EXPECT_EQ(rebuild(host.of("a")).bytes, big);
    }
}

TEST_F(SenderFixture, HaveRangesAreSkippedAndCounted) {
    const QByteArray data = pattern(5000);
    const QString file = write("f.bin", data);
    LogCapture log;
    // Entries are [start, end) pairs. [3000,1] runs backwards, [7] has one element, 9 is not an
    // array and [-10,null] is malformed, so the send skips only the first two.
    const QJsonArray have{QJsonArray{0, 1000}, QJsonArray{500, 2000}, QJsonArray{3000, 1}, QJsonArray{7}, 9, QJsonArray{-10, QJsonValue()}};
    ASSERT_TRUE(download("a", {{"path", file}, {"have", have}}));
    const auto events = host.of("a");
    EXPECT_TRUE(events.front().json.value("resume").toBool());
    EXPECT_EQ(chunkSizes("a"), (QList<qint64>{3000}));
    // The phone already holds bytes 0..2000, so the single 3000-byte chunk must land at 2000.
    const Rebuilt r = rebuild(events, data.left(2000) + QByteArray(3000, '\0'), {{0, 1000}, {500, 2000}});
    EXPECT_EQ(r.chunks, (Ranges{{2000, 5000}}));
    EXPECT_EQ(r.bytes, data);
    // The skipped amount sums each range: 1000 + 1500 = 2500, although their union is 2000.
    EXPECT_EQ(lastRecord()->transferred, 2500 + 3000);  // overlap counted twice, as the log says
    AppLog::instance().flushBlocking();
    EXPECT_TRUE(log.contains("开始发送: f.bin size=5000B offset=0 layout=顺序 seek=否 续传跳过=2500B [a]"));
    host.events.clear();

    // A have-range covering the whole file leaves nothing to send, but the send still completes.
    ASSERT_TRUE(download("a", {{"path", file}, {"have", QJsonArray{QJsonArray{0, 99999}}}}));
    EXPECT_EQ(host.types("a"), (QStringList{"file-meta", "file-complete"}));
}

TEST_F(SenderFixture, RefusalsAndMissingFiles) {
    const QString shared = dir + "/shared";
    QDir().mkpath(shared);
    write("shared/v.bin", pattern(10));
    write("secret.bin", pattern(10));
    // Share "UP" allows only upload and "DL" only download, both on the same folder.
    host.sharesOf["p"] = {{"UP", shared, {"upload"}}, {"DL", shared, {"download"}}};
    host.peers.insert("p", {});
    auto ackOf = [&](const QString& id) { return QString::fromUtf8(host.of(id).back().bytes); };

    // Every refusal ends in a failed "file-ack". Only permission refusals carry reason "no-perm",
    // and the fileName comes from the request's path or name. A non-administrator without a share
    // gets a null fileName.
    ASSERT_TRUE(download("p", {{"path", "v.bin"}, {"share", "UP"}, {"fileName", "v.bin"}}));
    EXPECT_EQ(ackOf("p"), R"({"type":"file-ack","fileName":"v.bin","success":false,"reason":"no-perm"})");
    ASSERT_TRUE(download("p", {{"path", dir + "/secret.bin"}}));  // not the administrator
    EXPECT_EQ(ackOf("p"), R"({"type":"file-ack","fileName":null,"success":false,"reason":"no-perm"})");
    // ".." leading out of the share is refused, and the ack names only the base name.
    ASSERT_TRUE(download("p", {{"path", "../secret.bin"}, {"share", "DL"}}));
    EXPECT_EQ(ackOf("p"), R"({"type":"file-ack","fileName":"secret.bin","success":false})");
    ASSERT_TRUE(download("p", {{"path", "nope.bin"}, {"share", "DL"}}));
    EXPECT_EQ(ackOf("p"), R"({"type":"file-ack","fileName":"nope.bin","success":false})");
    ASSERT_TRUE(download("a", {{"path", shared}}));  // a folder is no file
    EXPECT_EQ(ackOf("a"), R"({"type":"file-ack","fileName":"shared","success":false})");
    // No refusal or missing file creates a transfer record.
    EXPECT_TRUE(transfers.transfers().empty());

    ASSERT_TRUE(download("p", {{"path", "v.bin"}, {"share", "DL"}}));
    EXPECT_EQ(host.types("p").last(), "file-complete");
    // A path of the wrong kind is read as its text: a number names a file that is not there.
    ASSERT_TRUE(download("a", {{"path", 5}}));
    EXPECT_EQ(ackOf("a"), R"({"type":"file-ack","fileName":"5","success":false})");
}

TEST_F(SenderFixture, BusyPeerIsRefusedWhileOthersSendAndBackPressureHolds) {
    const QByteArray data = pattern(600'000);
    const QString file = write("f.bin", data);
    LogCapture log;
    // One byte over kMaxBuffered holds the send after "file-meta"; detach lets it run in the
    // background.
    host.peers["a"].buffered = DownloadSender::kMaxBuffered + 1;
    detach(sender._startFileSend("a", {{"path", file}}, file, "f.bin"));
    ASSERT_TRUE(spinUntil([&] { return host.types("a") == QStringList{"file-meta"}; }));
    spinUntil([] { return false; }, 50);
    EXPECT_EQ(host.types("a"), QStringList{"file-meta"});  // held back by the buffer
    EXPECT_TRUE(sender.isActive("a"));

    // A second send to a phone that already has one running is refused at once as busy, while "b"
    // is served meanwhile.
    ASSERT_TRUE(runTask(sender._startFileSend("a", {}, file, "f.bin")));
    EXPECT_EQ(host.of("a").back().bytes, R"({"type":"file-ack","fileName":"f.bin","success":false,"reason":"busy"})");
    ASSERT_TRUE(download("b", {{"path", file}}));
    EXPECT_EQ(rebuild(host.of("b")).bytes, data);

    // The buffer drains, but not enough: the send waits on without looking again and again.
    const int reads = host.bufferedReads;
    // Still one byte over: the send makes a second wait (lowWaits becomes 2) and reads the buffer
    // at most once more.
    host.setBuffered("a", DownloadSender::kMaxBuffered + 1);
    spinUntil([] { return false; }, 50);
    EXPECT_LE(host.bufferedReads, reads + 1);
    EXPECT_EQ(host.lowWaits, 2);
    EXPECT_EQ(host.types("a").filter("bin:").size(), 0);
    host.setBuffered("a", DownloadSender::kMaxBuffered);  // at most 2 MiB is enough
    ASSERT_TRUE(spinUntil([&] { return !sender.isActive("a"); }));
    EXPECT_EQ(host.types("a").last(), "file-complete");
    std::vector<Event> a = host.of("a");
    a.erase(std::remove_if(a.begin(), a.end(), [](const Event& e) { return e.json.value("type") == "file-ack"; }), a.end());
    EXPECT_EQ(rebuild(a).bytes, data);
    AppLog::instance().flushBlocking();
    EXPECT_TRUE(log.contains("[E][download] 拒绝发送(busy): f.bin [a]"));
}

TEST_F(SenderFixture, ReceiveErrorAndClosedChannelFailTheSend) {
    const QString file = write("f.bin", pattern(1'000'000));
    LogCapture log;
    // Fires a receive error right after each chunk to "a", so the send stops after its first
    // 262,144 bytes.
    host.afterBinary = [&](const Event& e) {
        if (e.clientId == "a") sender._handleRecvError("a", {{"type", "recv-error"}, {"reason", "disk full"}});
    };
    ASSERT_TRUE(download("a", {{"path", file}}));
    EXPECT_EQ(host.types("a"), (QStringList{"file-meta", "bin:262144", "file-ack"}));
    EXPECT_EQ(host.of("a").back().bytes, R"({"type":"file-ack","fileName":"f.bin","success":false})");
    EXPECT_EQ(lastRecord()->status, "error");
    EXPECT_TRUE(lastRecord()->endTime);
    // The abort flag is cleared once the send ends, so the next download to "a" is not stopped by
    // it.
    EXPECT_FALSE(sender.recvAborted.contains("a"));  // cleared for the next download
    EXPECT_FALSE(sender.isActive("a"));

    // The channel closes while the sender waits for the buffer to drain.
    host.afterBinary = [&](const Event& e) {
        // Each chunk to "b" fills its buffer to 3,000,000 bytes, so after the first chunk the send
        // waits for it to drain.
        if (e.clientId == "b") host.peers["b"].buffered = 3'000'000;
    };
    detach(sender._startFileSend("b", {{"path", file}}, file, "f.bin"));
    ASSERT_TRUE(spinUntil([&] { return host.types("b").size() == 2; }));
    ASSERT_TRUE(spinUntil([&] { return host.lowWaits > 0; }));  // waiting for the full buffer to drain
    // Closing wakes the waiting send, which then fails without sending more binary data.
    host.closeChannel("b");
    ASSERT_TRUE(spinUntil([&] { return !sender.isActive("b"); }));
    EXPECT_EQ(host.types("b").last(), "file-ack");  // dropped by the closed channel in a real host
    EXPECT_EQ(lastRecord()->status, "error");

    AppLog::instance().flushBlocking();
    EXPECT_TRUE(log.contains("[E][download] 发送异常: f.bin 已发送=262144 B | 异常: 数据通道已关闭或手机端中止，终止发送: f.bin [a]"));
    EXPECT_TRUE(log.contains("[E][download] 发送异常: f.bin 已发送=262144 B | 异常: 等待背压期间通道关闭或手机端中止，终止发送: f.bin [b]"));
}

TEST_F(SenderFixture, MoovFirstLayoutIsAnnouncedAndFollowed) {
    // An MP4 without faststart: the index after 900,000 bytes of media.
    const QByteArray mp4 = box("ftyp", 32) + box("mdat", 900'000) + box("moov", 70'000) + box("free", 1000);
    const QString file = write("clip.MP4", mp4);
    LogCapture log;
    ASSERT_TRUE(download("a", {{"path", file}, {"play", true}, {"moovFirst", true}}));
    const auto events = host.of("a");
    const QJsonArray layout = events.front().json.value("layout").toArray();
    // The first chunk goes first, then moov, then the rest of mdat (262,144 to 900,032 is 637,888
    // bytes), then the trailing box.
    EXPECT_EQ(QJsonDocument(layout).toJson(QJsonDocument::Compact),
              R"([{"offset":0,"size":262144},{"offset":900032,"size":70000},{"offset":262144,"size":637888},{"offset":970032,"size":1000}])");
    EXPECT_FALSE(events.front().json.contains("seek"));
    const Rebuilt r = rebuild(events);
    EXPECT_EQ(r.bytes, mp4);
    EXPECT_EQ(r.chunks[1], (DownloadSender::Range{900'032, 970'032}));
    EXPECT_TRUE(r.announced.isEmpty());
    AppLog::instance().flushBlocking();
    EXPECT_TRUE(log.contains("开始发送: clip.MP4 size=971032B offset=0 layout=4 seek=否 [a]"));
    host.events.clear();

    // Not for a resumed start, nor without "play".
    ASSERT_TRUE(download("a", {{"path", file}, {"play", true}, {"moovFirst", true}, {"offset", 10}}));
    EXPECT_FALSE(host.of("a").front().json.contains("layout"));
    host.events.clear();
    ASSERT_TRUE(download("a", {{"path", file}, {"moovFirst", true}, {"seek", true}}));
    EXPECT_FALSE(host.of("a").front().json.contains("layout"));
    EXPECT_FALSE(host.of("a").front().json.contains("seek"));
}

TEST_F(SenderFixture, SeekDuringPlaybackSendsTheWindowFirst) {
    const qint64 size = 20'000'000;
    const QByteArray data = pattern(size);
    const QString file = write("movie.bin", data);
    LogCapture log;
    host.afterBinary = [&](const Event& e) {
        // At the first chunk this phone has file-meta, download:offset and that chunk, so the seek
        // arrives right after it. The fractional offset is truncated to 10,000,000.
        if (e.bytes.size() && host.of("a").size() == 3) sender._handleDownloadSeek("a", {{"type", "download:seek"}, {"offset", 10'000'000.7}});
    };
    ASSERT_TRUE(download("a", {{"path", file}, {"play", true}, {"moovFirst", true}, {"seek", true}}));
    const auto events = host.of("a");
    EXPECT_TRUE(events.front().json.value("seek").toBool());
    EXPECT_EQ(events[1].bytes, R"({"type":"download:offset","fileName":"movie.bin","offset":0})");
    const Rebuilt r = rebuild(events);
    // After the first chunk the window [10M,18,388,608) is sent, then the gap from 262,144, then
    // the rest from 18,388,608; each jump is announced.
    EXPECT_EQ(r.announced, (QList<qint64>{0, 10'000'000, 262'144, 18'388'608}));
    EXPECT_EQ(r.bytes, data);
    EXPECT_TRUE(r.completed);
    for (const auto& c : r.chunks) EXPECT_LE(c.second - c.first, DownloadSender::kChunk);
    EXPECT_EQ(lastRecord()->transferred, size);
    EXPECT_TRUE(sender.seekOffsets.isEmpty());

    AppLog::instance().flushBlocking();
    EXPECT_TRUE(log.contains("[I][download] 拖动优先插队: movie.bin @10000000 补发1段，队首剩余3段"));
    const QStringList progress = log.matching("发送进度: movie.bin");
    ASSERT_FALSE(progress.isEmpty());
    // The first progress line comes after 2,097,152 bytes, eight full chunks.
    EXPECT_TRUE(progress[0].endsWith("发送进度: movie.bin 2097152/20000000 B buffered=0B"));
    // The progress mark is reset when the send ends, as are the stored seek offsets.
    EXPECT_EQ(sender.progressLogAt, 0);

    // Without "seek" a stored position is never used, and no offsets are announced.
    host.events.clear();
    ASSERT_TRUE(download("a", {{"path", file}, {"play", true}, {"moovFirst", true}}));
    EXPECT_TRUE(rebuild(host.of("a")).announced.isEmpty());
    EXPECT_EQ(rebuild(host.of("a")).chunks.front().first, 0);
    // A seek for a phone without a running send is ignored.
    sender._handleDownloadSeek("a", {{"offset", 5}});
    EXPECT_TRUE(sender.seekOffsets.isEmpty());
}

TEST_F(SenderFixture, ShrunkenFileFailsTheSend) {
    const QString file = write("f.bin", pattern(600'000));
    // Cuts the file to 300,000 bytes after each chunk, so a later read falls short and the send
    // ends with "file-ack".
    host.afterBinary = [&](const Event&) { QFile::resize(file, 300'000); };
    LogCapture log;
    ASSERT_TRUE(download("a", {{"path", file}}));
    EXPECT_EQ(host.types("a").last(), "file-ack");
    AppLog::instance().flushBlocking();
    EXPECT_TRUE(log.contains("发送异常: f.bin 已发送=300000 B | 异常: 读取文件失败: f.bin offset=300000 remain=300000"));
}
