/*
 * Runs an UploadReceiver end to end against a fake access layer, a file browser, a backup service
 * and a transfer log inside a temporary home. Each test sends a JSON request through
 * handleFileUpload, feeds binary blocks through _onBinary and ends with handleFileComplete. It
 * reads every reply in send order from access.next(), then checks the target file, the .p2p.part
 * partial file, the transfer record and the captured log. The fake clock drives the receiver's
 * timers, such as the progress report and the stall watchdog. StalledDisk blocks the receiver's
 * serial disk queue to exercise back-pressure, the pending limit and flushing on teardown.
 * runTask(rx.drained()) is awaited before any check of what queued disk work left behind.
 */
#include "core/file_queue.h"
#include "fake_file_access.h"
#include "files/backup_service.h"
#include "files/file_browser.h"
#include "files/transfer_item.h"
#include "files/transfer_log.h"
#include "files/upload_receiver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

// Gives deterministic content that is not constant, so a dropped, doubled or reordered block
// changes the comparison; bytes cycle through 23 values from the seed, e.g. bytesOf(3) is "abc"
// and byte 23 wraps back to 'a'.
QByteArray bytesOf(int size, char seed = 'a') {
    QByteArray b(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) b[i] = static_cast<char>(seed + i % 23);
    return b;
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    // ASSERT_TRUE in a void helper returns only from this helper on failure; the calling test goes
    // on.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    // The "<missing>" sentinel keeps an absent file from ever comparing equal to expected content,
    // including the empty file.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// A disk that does nothing until the test lets it go (or 20 seconds passed, so that a broken
// receiver cannot hang the test).
struct StalledDisk {
    std::promise<void> release;
    explicit StalledDisk(SerialQueue& disk) {
        // The posted task captures its own shared copy of the future, so it does not refer to this
        // struct's members.
        disk.post([f = release.get_future().share()] { f.wait_for(std::chrono::seconds(20)); });
    }
};

// Members are built in declaration order, and rx needs access, browser, backup and records to
// exist first. The third callback in rx's options appends each id the receiver passes to it to
// forgotten; the stall test expects exactly "admin" there.
struct UploadFixture : ::testing::Test {
    TempHome home;
    FakeFileAccess access;
    FileQueue files;
    FileBrowser browser{access, {Paths::Style::posix, {}}};
    BackupConfig config{files, home.file("backup")};
    BackupService backup{access, browser, config};
    TransferLog records{access.fakeClock, files, {{}, [] { return QString("direct"); }, {}}};
    QStringList forgotten;
    UploadReceiver rx{access, browser, backup, records,
                      {[] { return QString("direct"); }, {}, [this](const QString& id) { forgotten << id; }}};
    QString dir;

    // "admin" is listed as an admin, so its uploads pass the permission check, while "stranger"
    // gets no-perm.
    void SetUp() override {
        access.admins << "admin";
        dir = home.file("in");
        QDir().mkpath(dir);
    }
    QString at(const QString& name) const { return dir + "/" + name; }
    // Builds a file:upload message with requestId "r1" that targets dir. Entries in extra replace
    // the defaults, because insert overwrites existing keys, e.g. {"subPath", ""} clears the
    // folder for share uploads.
    QJsonObject request(const QString& name, qint64 size, QJsonObject extra = {}) const {
        QJsonObject r{{"type", "file:upload"}, {"fileName", name}, {"fileSize", size}, {"subPath", dir}, {"requestId", "r1"}};
        for (auto it = extra.begin(); it != extra.end(); ++it) r.insert(it.key(), it.value());
        return r;
    }
    QJsonObject upload(const QJsonObject& r, const QString& who = "admin") {
        rx.handleFileUpload(who, r);
        return access.next();
    }
    QJsonObject complete(const QString& who = "admin") {
        rx.handleFileComplete(who);
        return access.next();
    }
    // Splits the bytes into consecutive blocks, the last one possibly shorter, e.g. 1000 bytes go
    // out as 300, 300, 300 and 100.
    void send(const QByteArray& bytes, int block = 300) {
        for (int i = 0; i < bytes.size(); i += block) rx._onBinary("admin", bytes.mid(i, block));
    }
    QJsonObject ack(const QString& reason, const QString& name = "a.bin", const QJsonValue& rid = "r1") const {
        QJsonObject a{{"type", "file-ack"}, {"fileName", name}, {"success", false}, {"reason", reason}};
        // Passing QJsonValue::Undefined leaves requestId out of the expected ack altogether.
        if (!rid.isUndefined()) a.insert("requestId", rid);
        return a;
    }
    QJsonObject accepted(const QString& name = "a.bin", QJsonObject extra = {}) const {
        QJsonObject a{{"type", "file:accept"}, {"fileName", name}, {"requestId", "r1"}};
        for (auto it = extra.begin(); it != extra.end(); ++it) a.insert(it.key(), it.value());
        return a;
    }
    // Returns nullptr while no transfer has been recorded yet.
    std::shared_ptr<TransferItem> lastRecord() const { return records.transfers().empty() ? nullptr : records.transfers().back(); }
};

} // namespace

TEST(UploadNames, SpeedText) {
    // 3 MiB in 2000 ms is 1.5 MiB per second, shown as "1.50 MB/s". Zero elapsed time gives an
    // empty string, and zero bytes still gives a rate.
    EXPECT_EQ(UploadReceiver::formatSpeed(3 * 1'048'576, 2000), "1.50 MB/s");
    EXPECT_EQ(UploadReceiver::formatSpeed(1000, 0), "");
    EXPECT_EQ(UploadReceiver::formatSpeed(0, 1000), "0.00 MB/s");
}

TEST_F(UploadFixture, AutoRenameFindsAFreeName) {
    // The existing "photo (1).jpg" and the folder "dir (1)" make the first number taken, so the
    // next one is used; folders count as taken names too.
    writeFile(at("photo (1).jpg"), "x");
    QDir().mkpath(at("dir (1)"));
    const std::pair<const char*, const char*> cases[] = {
        {"photo.jpg", "photo (2).jpg"}, {"README", "README (1)"}, {".bashrc", ".bashrc (1)"}, {"dir", "dir (2)"}, {"a.b.c", "a.b (1).c"}};
    for (const auto& [name, expected] : cases) EXPECT_EQ(UploadReceiver::freeName(Paths::Style::posix, dir, name), expected) << name;
}

TEST_F(UploadFixture, RefusalsAndPermissions) {
    LogCapture log;
    // A request without fileName gets no answer at all.
    rx.handleFileUpload("admin", QJsonObject{{"type", "file:upload"}, {"fileSize", 3}});
    EXPECT_TRUE(access.nothingMore());
    EXPECT_EQ(upload(request("../a.txt", 3)), ack("invalid-name", "../a.txt"));
    EXPECT_TRUE(spinUntil([&] { return log.contains("[W][upload] 拒绝非法文件名: ../a.txt [admin]"); }));
    EXPECT_EQ(upload(request("a.bin", 3), "stranger"), ack("no-perm"));

    QDir().mkpath(home.file("share"));
    // Gives guest two shares over the same root: T1 allows only download, T2 allows upload.
    access.sharesOf["guest"] = {{"T1", home.file("share"), {"download"}}, {"T2", home.file("share"), {"upload"}}};
    EXPECT_EQ(upload(request("a.bin", 3, {{"share", "T1"}, {"subPath", ""}}), "guest"), ack("no-perm"));
    EXPECT_EQ(upload(request("a.bin", 3, {{"share", "T9"}, {"subPath", ""}}), "guest"), ack("no-perm"));
    // T1 lacks upload and T9 is not a share, so both are no-perm. An upload share whose subPath
    // climbs out of its root is no-dir. The accepted "sub" case lands under share/sub.
    EXPECT_EQ(upload(request("a.bin", 3, {{"share", "T2"}, {"subPath", "../escape"}}), "guest"), ack("no-dir"));
    EXPECT_EQ(upload(request("a.bin", 3, {{"share", "T2"}, {"subPath", "sub"}}), "guest"), accepted());
    rx._onBinary("guest", "abc");
    rx.handleFileComplete("guest");
    EXPECT_EQ(access.next(), QJsonObject({{"type", "file-ack"}, {"fileName", "a.bin"}, {"requestId", "r1"}, {"success", true}}));
    EXPECT_EQ(readFile(home.file("share/sub/a.bin")), "abc");

    // One chosen folder as the scope, but none chosen: no folder, and no request id either.
    browser.allDisks = false;
    EXPECT_EQ(upload(request("a.bin", 3)), ack("no-dir", "a.bin", QJsonValue::Undefined));
}

TEST_F(UploadFixture, UploadWritesTheFileRecordsItAndReportsProgress) {
    // wantProgress turns on a once-a-second report of the bytes received.
    LogCapture log;
    const QByteArray content = bytesOf(1000);
    EXPECT_EQ(upload(request("a.bin", 1000, {{"wantProgress", true}})), accepted());
    // texts holds the wire form, so this also fixes the key order and shows that no offset field
    // is sent for a fresh receive.
    EXPECT_EQ(access.texts.back(), R"({"type":"file:accept","fileName":"a.bin","requestId":"r1"})");
    EXPECT_TRUE(log.contains(QString("[I][upload] 收到上传请求: a.bin size=1000 offset=null subPath=%1 share=null backup=null [admin]").arg(dir)));
    EXPECT_TRUE(log.contains("[I][upload] 初始化接收流: a.bin (保存名: a.bin) 请求offset=0 [admin]"));
    EXPECT_TRUE(log.contains("[I][upload] 启用实收进度回报(1Hz): a.bin [admin]"));
    send(content.left(400));
    access.fakeClock.advance(1000);
    // After 400 bytes and 1000 ms of fake time, exactly one progress report carries 400 of 1000.
    EXPECT_EQ(access.next(), QJsonObject({{"type", "file:progress"}, {"fileName", "a.bin"}, {"requestId", "r1"}, {"received", 400}, {"expected", 1000}}));
    send(content.mid(400));
    // Until completion the bytes live only in the partial file.
    EXPECT_TRUE(QFileInfo::exists(at("a.bin.p2p.part")));
    // Completion first sends a final progress of 1000/1000, then the ack; the partial file is
    // renamed to a.bin.
    EXPECT_EQ(complete(), QJsonObject({{"type", "file:progress"}, {"fileName", "a.bin"}, {"requestId", "r1"}, {"received", 1000}, {"expected", 1000}}));
    EXPECT_EQ(access.next(), QJsonObject({{"type", "file-ack"}, {"fileName", "a.bin"}, {"requestId", "r1"}, {"success", true}}));
    EXPECT_EQ(access.texts.back(), R"({"type":"file-ack","fileName":"a.bin","requestId":"r1","success":true})");
    EXPECT_EQ(readFile(at("a.bin")), content);
    EXPECT_FALSE(QFileInfo::exists(at("a.bin.p2p.part")));
    EXPECT_TRUE(log.contains("[I][upload] 接收完成: a.bin 1000/1000 B 溢出=0B => 成功 [admin]"));
    ASSERT_EQ(records.transfers().size(), 1u);
    EXPECT_EQ(lastRecord()->status, "done");
    EXPECT_EQ(lastRecord()->direction, "upload");
    EXPECT_EQ(lastRecord()->transferred, 1000);
    // The report stops with the receive; the state stays until the peer goes.
    access.fakeClock.advance(3000);
    EXPECT_TRUE(access.nothingMore());
    EXPECT_TRUE(rx.hasState("admin"));

    // A zero-byte file is a file too.
    EXPECT_EQ(upload(request("empty", 0)), accepted("empty"));
    // No binary block at all, yet completion creates an empty file.
    EXPECT_EQ(complete()["success"], true);
    EXPECT_TRUE(QFileInfo(at("empty")).isFile());
    EXPECT_EQ(QFileInfo(at("empty")).size(), 0);
}

// An existing a.bin turns the upload into a file:conflict question. The decision must name the
// same fileName and requestId; the two mismatching decisions below are ignored without a reply.
// The cases run in order and share the folder, so the rename in one case shapes the names seen in
// later ones.
TEST_F(UploadFixture, ConflictsSkipRenameOverwrite) {
    writeFile(at("a.bin"), "old");
    writeFile(at("a (1).bin"), "older");
    struct Case {
        const char* action;
        QJsonObject accept;  // empty: nothing accepted
        QJsonObject ackFields;
        const char* stored;
    };
    const Case cases[] = {
        {"skip", {}, {{"success", false}, {"reason", "skipped"}}, nullptr},
        {"rename", accepted("a.bin", {{"saveAs", "a (2).bin"}}), {{"success", true}, {"finalName", "a (2).bin"}}, "a (2).bin"},
        {"replace", accepted(), {{"success", true}}, "a.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        EXPECT_EQ(upload(request("a.bin", 3)), QJsonObject({{"type", "file:conflict"}, {"fileName", "a.bin"}, {"requestId", "r1"}}));
        rx.handleConflictResolve("admin", {{"type", "file:conflict-resolve"}, {"fileName", "other"}, {"action", "rename"}});
        rx.handleConflictResolve("admin", {{"type", "file:conflict-resolve"}, {"fileName", "a.bin"}, {"requestId", "r2"}, {"action", "rename"}});
        EXPECT_TRUE(access.nothingMore());
        // Still waiting for the decision: a second upload is busy.
        EXPECT_EQ(upload(request("b.bin", 3))["reason"], "busy");
        rx.handleConflictResolve("admin", {{"type", "file:conflict-resolve"}, {"fileName", "a.bin"}, {"requestId", "r1"}, {"action", c.action}});
        // Skip accepts nothing, so no file:accept is sent.
        if (!c.accept.isEmpty()) {
            EXPECT_EQ(access.next(), c.accept);
        }
        // Under skip these bytes arrive with nothing accepted and reach no file.
        rx._onBinary("admin", "new");
        QJsonObject expected{{"type", "file-ack"}, {"fileName", "a.bin"}, {"requestId", "r1"}};
        for (auto it = c.ackFields.begin(); it != c.ackFields.end(); ++it) expected.insert(it.key(), it.value());
        EXPECT_EQ(complete(), expected);
        if (c.stored) {
            EXPECT_EQ(readFile(at(c.stored)), "new");
        }
        if (QString(c.action) != "replace") {
            EXPECT_EQ(readFile(at("a.bin")), "old");
        }
        EXPECT_EQ(readFile(at("a (1).bin")), "older");
    }
    // With a resume offset there is no question: a finished upload takes a free name instead.
    EXPECT_EQ(upload(request("a.bin", 3, {{"offset", 100}, {"requestId", "r1"}})), accepted());
    rx._onBinary("admin", "xyz");
    // "a (1).bin" and "a (2).bin" exist from the earlier cases, so the free name is "a (3).bin";
    // a.bin still holds the "new" written by replace.
    EXPECT_EQ(complete()["finalName"], "a (3).bin");
    EXPECT_EQ(readFile(at("a.bin")), "new");
}

TEST_F(UploadFixture, ResumesFromThePartialFile) {
    const QByteArray content = bytesOf(1000);
    struct Case {
        qint64 offset;
        bool warned;
    };
    // The partial file holds 500 bytes. A requested offset of 0 is overridden silently, while 300
    // differs from the disk and logs a warning; both resume at 500.
    for (const Case c : {Case{0, false}, Case{300, true}}) {
        SCOPED_TRACE(c.offset);
        LogCapture log;
        writeFile(at("a.bin.p2p.part"), content.left(500));
        // The accept carries the disk's length as offset, not the one requested.
        EXPECT_EQ(upload(request("a.bin", 1000, {{"offset", c.offset}})), accepted("a.bin", {{"offset", 500}}));
        EXPECT_EQ(log.contains("[W][upload] 续传起点不一致: 请求=300 磁盘.part=500，以磁盘为准 [admin]"), c.warned);
        send(content.mid(500));
        EXPECT_EQ(complete()["success"], true);
        EXPECT_EQ(readFile(at("a.bin")), content);
        // Removing a.bin keeps the next round from meeting a conflict.
        QFile::remove(at("a.bin"));
    }
    // A partial file as long as the announced size cannot be the start of it.
    LogCapture log;
    // A partial file already as long as the announced size is dropped, and the receive starts at
    // zero.
    writeFile(at("a.bin.p2p.part"), content);
    EXPECT_EQ(upload(request("a.bin", 1000)), accepted());
    EXPECT_TRUE(log.contains("[W][upload] .part异常(len=1000, expected=1000)，从头接收 [admin]"));
    EXPECT_TRUE(log.contains(QString("[I][upload] 删除残留.part（全新/从头接收）: %1 [admin]").arg(at("a.bin.p2p.part"))));
    // The partial file is reset through the disk queue, so its size is checked only after the
    // queue has drained.
    ASSERT_TRUE(runTask(rx.drained()));
    EXPECT_EQ(QFileInfo(at("a.bin.p2p.part")).size(), 0);
    rx._onBinary("admin", "x");
    // Closing a broken transfer puts its buffered bytes on disk.
    rx._cleanupBrokenTransfers("admin");
    ASSERT_TRUE(runTask(rx.drained()));
    EXPECT_EQ(QFileInfo(at("a.bin.p2p.part")).size(), 1);
    // No partial file although the phone proposes one.
    QFile::remove(at("a.bin.p2p.part"));
    // With no partial file, the accept carries no offset, so the receive starts at zero.
    EXPECT_EQ(upload(request("a.bin", 1000, {{"offset", 200}})), accepted());
    EXPECT_TRUE(log.contains("[W][upload] 续传请求 offset=200 但 .part 不存在，从头接收 [admin]"));
}

TEST_F(UploadFixture, WrongByteCountsFailAndDeleteThePartialFile) {
    LogCapture log;
    EXPECT_EQ(upload(request("a.bin", 1000)), accepted());
    // 999 of 1000 bytes: the completion fails with size-mismatch, the record becomes "error" and,
    // once the queue has drained, neither file remains.
    send(bytesOf(999));
    EXPECT_EQ(complete(), ack("size-mismatch"));
    EXPECT_EQ(lastRecord()->status, "error");
    EXPECT_TRUE(log.contains("[I][upload] 接收完成: a.bin 999/1000 B 溢出=0B => 失败(字节数不匹配/超量) [admin]"));
    ASSERT_TRUE(runTask(rx.drained()));
    EXPECT_FALSE(QFileInfo::exists(at("a.bin.p2p.part")));
    EXPECT_FALSE(QFileInfo::exists(at("a.bin")));

    // A block that starts below the size is written whole; whatever comes after is dropped.
    EXPECT_EQ(upload(request("a.bin", 1000, {{"requestId", "r2"}})), QJsonObject({{"type", "file:accept"}, {"fileName", "a.bin"}, {"requestId", "r2"}}));
    // Two blocks of 600: the second starts at 600, below 1000, so it is counted whole and reaches
    // 1200. "zz" then starts past the size, is dropped and counted as 2 bytes of overflow. 1200 is
    // not 1000, so this receive fails too.
    send(bytesOf(1200), 600);
    rx._onBinary("admin", "zz");
    EXPECT_TRUE(log.contains("[W][upload] 超量数据丢弃: a.bin 已收=1200/1000 溢出+2B [admin]"));
    EXPECT_EQ(complete(), ack("size-mismatch", "a.bin", "r2"));
    // The overflow of that receive does not count against the next one.
    EXPECT_EQ(upload(request("a.bin", 2)), accepted());
    rx._onBinary("admin", "ok");
    EXPECT_EQ(complete()["success"], true);
}

TEST_F(UploadFixture, OutOfOrderMessages) {
    LogCapture log;
    // Stray bytes and a completion without any upload answer nothing and create no per-peer state.
    rx._onBinary("admin", "stray");  // data before any upload
    rx.handleFileComplete("admin");  // completion without any upload
    EXPECT_TRUE(access.nothingMore());
    EXPECT_FALSE(rx.hasState("admin"));

    // Blocks and the completion can arrive while the partial file is still being prepared.
    rx.handleFileUpload("admin", request("a.bin", 6));
    rx._onBinary("admin", "abc");
    rx._onBinary("admin", "def");
    rx.handleFileComplete("admin");
    EXPECT_EQ(access.next(), accepted());
    EXPECT_EQ(access.next(), QJsonObject({{"type", "file-ack"}, {"fileName", "a.bin"}, {"requestId", "r1"}, {"success", true}}));
    EXPECT_EQ(readFile(at("a.bin")), "abcdef");

    // A second completion has no receive left.
    EXPECT_EQ(complete(), QJsonObject({{"type", "file-ack"}, {"fileName", QJsonValue::Null}, {"requestId", "r1"}, {"success", false}, {"reason", "no-recv"}}));

    // A second upload during one is refused and leaves the first alone.
    EXPECT_EQ(upload(request("b.bin", 2)), accepted("b.bin"));
    // The refusal echoes the new request's own name and id, and the running receive of b.bin
    // continues.
    EXPECT_EQ(upload(request("c.bin", 2, {{"requestId", "r3"}})), ack("busy", "c.bin", "r3"));
    EXPECT_TRUE(log.contains("[E][upload] 拒绝上传(busy): c.bin 当前接收=b.bin [admin]"));
    rx._onBinary("admin", "bb");
    EXPECT_EQ(complete()["success"], true);
    EXPECT_EQ(readFile(at("b.bin")), "bb");
}

TEST_F(UploadFixture, TooMuchBeforeTheStreamIsReady) {
    rx.handleFileUpload("admin", request("big.bin", 100'000'000));
    // Two blocks, each one byte over half of kPendingLimit, go beyond the limit while the stream
    // is not yet ready, which ends the receive with no-recv.
    const QByteArray half(UploadReceiver::kPendingLimit / 2 + 1, 'x');
    rx._onBinary("admin", half);
    rx._onBinary("admin", half);
    EXPECT_EQ(access.next(), ack("no-recv", "big.bin"));
    // The preparation that was under way finds its receive gone and answers nothing.
    EXPECT_TRUE(access.nothingMore(300));
    ASSERT_TRUE(runTask(rx.drained()));
    // Once the queue has drained, the peer is free for a new upload.
    EXPECT_EQ(upload(request("a.bin", 1)), accepted());
}

TEST_F(UploadFixture, StallWatchdogKeepsThePartialFileForAResume) {
    LogCapture log;
    const QByteArray content = bytesOf(1000);
    EXPECT_EQ(upload(request("a.bin", 1000)), accepted());
    send(content.left(400));
    // 400 bytes have arrived, and exactly 60 s without data is not yet a stall.
    access.fakeClock.advance(60'000);  // a tick at 30 s and 60 s: not yet 60 s without data
    EXPECT_TRUE(access.nothingMore());
    // At 90 s the watchdog fails the receive with timeout. The cleanup keeps the partial file, and
    // its stream closes asynchronously, hence spinUntil.
    access.fakeClock.advance(30'000);
    EXPECT_EQ(access.next(), ack("timeout"));
    EXPECT_TRUE(log.contains("[E][upload] 接收超时(0:01:00.000000 无数据块)，判定失败: a.bin [admin]"));
    EXPECT_TRUE(log.contains("[I][host] 清理中断传输（保留.part供续传）[admin]"));
    EXPECT_TRUE(spinUntil([&] { return log.contains("[I][host] 中断传输写流已关闭（缓冲数据已落盘）[admin]"); }));
    EXPECT_EQ(lastRecord()->status, "error");
    // The forget callback runs once, for the stalled peer.
    EXPECT_EQ(forgotten, QStringList{"admin"});
    EXPECT_EQ(QFileInfo(at("a.bin.p2p.part")).size(), 400);

    // The phone comes back with the same request: same record, rest of the bytes.
    EXPECT_EQ(upload(request("a.bin", 1000, {{"offset", 400}})), accepted("a.bin", {{"offset", 400}}));
    EXPECT_EQ(records.transfers().size(), 1u);
    EXPECT_EQ(lastRecord()->status, "transferring");
    EXPECT_EQ(lastRecord()->transferred, 400);
    send(content.mid(400));
    EXPECT_EQ(complete()["success"], true);
    EXPECT_EQ(readFile(at("a.bin")), content);
    EXPECT_EQ(lastRecord()->status, "done");

    // Waiting for a conflict decision is no stall.
    EXPECT_EQ(upload(request("a.bin", 1000))["type"], "file:conflict");
    access.fakeClock.advance(120'000);
    EXPECT_TRUE(access.nothingMore());
}

TEST_F(UploadFixture, PhoneVanishingMidTransfer) {
    const QByteArray content = bytesOf(1000);
    EXPECT_EQ(upload(request("a.bin", 1000, {{"wantProgress", true}})), accepted());
    send(content.left(700));
    // After cleanup and forgetPeer no state is left, so the late bytes are ignored and no progress
    // report follows.
    rx._cleanupBrokenTransfers("admin");
    rx.forgetPeer("admin");
    EXPECT_FALSE(rx.hasState("admin"));
    rx._onBinary("admin", content.mid(700));  // late bytes of the lost connection
    access.fakeClock.advance(5000);
    EXPECT_TRUE(access.nothingMore());
    ASSERT_TRUE(runTask(rx.drained()));
    EXPECT_EQ(readFile(at("a.bin.p2p.part")), content.left(700));
    EXPECT_FALSE(QFileInfo::exists(at("a.bin")));
    EXPECT_EQ(lastRecord()->status, "error");

    // Disconnecting from the service closes every stream and forgets every state.
    EXPECT_EQ(upload(request("a.bin", 1000)), accepted("a.bin", {{"offset", 700}}));
    send(content.mid(700, 100));
    // Clearing all states flushes the 100 bytes just sent, so the partial file reaches 800.
    rx._clearAllRecvStates();
    EXPECT_FALSE(rx.hasState("admin"));
    ASSERT_TRUE(runTask(rx.drained()));
    EXPECT_EQ(readFile(at("a.bin.p2p.part")), content.left(800));
}

TEST_F(UploadFixture, BackupGoesToTheAlbumFolder) {
    // The backup folder is home/backup; backup:true resolves subPath "Camera" under it instead of
    // under dir.
    ASSERT_TRUE(runTask(config.init()));
    EXPECT_EQ(upload(request("p.jpg", 2, {{"backup", true}, {"subPath", "Camera"}})), accepted("p.jpg"));
    rx._onBinary("admin", "jp");
    EXPECT_EQ(complete()["success"], true);
    EXPECT_EQ(readFile(home.file("backup/Camera/p.jpg")), "jp");
}

TEST_F(UploadFixture, ASlowDiskNeverHoldsUpTheEventLoopAndLosesNothing) {
    const qint64 block = 262'144;
    // Three times the disk queue budget, sent in 256 KiB blocks while the disk is stalled.
    const QByteArray content = bytesOf(int(3 * UploadReceiver::kDiskQueueBudget));
    EXPECT_EQ(upload(request("big.bin", content.size(), {{"wantProgress", true}})), accepted("big.bin"));
    StalledDisk stalled(rx.disk());

    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(1);
    qint64 mostInFlight = 0;
    for (qint64 at = 0; at < content.size(); at += block) {
        rx._onBinary("admin", content.mid(at, block));
        mostInFlight = std::max(mostInFlight, rx.disk().bytesInFlight());
        // Every 16th block checks that the 1 ms timer still fires, i.e. _onBinary returns without
        // waiting on the disk.
        if (at % (16 * block) == 0) {
            const int before = ticks;
            EXPECT_TRUE(spinUntil([&] { return ticks > before; }, 2000)) << at;  // the loop runs on
        }
    }
    // Only the queue's budget (and one block) waits on the disk; the rest is held by the upload.
    EXPECT_LE(mostInFlight, UploadReceiver::kDiskQueueBudget + block);
    // The whole upload must fit under kPendingLimit, or the receive would be ended as in the next
    // test.
    EXPECT_LE(content.size(), UploadReceiver::kPendingLimit);
    // Timers of the clock keep firing too: the phone hears what has arrived.
    access.fakeClock.advance(1000);
    EXPECT_EQ(access.next(), QJsonObject({{"type", "file:progress"}, {"fileName", "big.bin"}, {"requestId", "r1"},
                                          {"received", content.size()}, {"expected", content.size()}}));
    // Progress and the record count bytes received, not bytes written.
    EXPECT_EQ(lastRecord()->transferred, content.size());

    // The completion waits for the disk like everything else, without blocking either.
    rx.handleFileComplete("admin");
    // Nothing is sent for 50 ms while the disk is still stalled; the final progress and the ack
    // come only after release.
    EXPECT_TRUE(access.nothingMore(50));
    stalled.release.set_value();
    EXPECT_EQ(access.next(), QJsonObject({{"type", "file:progress"}, {"fileName", "big.bin"}, {"requestId", "r1"},
                                          {"received", content.size()}, {"expected", content.size()}}));
    EXPECT_EQ(access.next(), QJsonObject({{"type", "file-ack"}, {"fileName", "big.bin"}, {"requestId", "r1"}, {"success", true}}));
    EXPECT_TRUE(readFile(at("big.bin")) == content);  // every byte, in order
    EXPECT_EQ(rx.disk().bytesInFlight(), 0);
}

TEST_F(UploadFixture, ADiskTooFarBehindEndsTheReceiveAndKeepsWhatWasWritten) {
    LogCapture log;
    const qint64 block = 1'048'576;
    // Exactly limitBlocks blocks of 1 MiB fill the pending limit without ending the receive; the
    // next block goes over it.
    const qint64 limitBlocks = UploadReceiver::kPendingLimit / block;
    const QByteArray content = bytesOf(int((limitBlocks + 4) * block));
    EXPECT_EQ(upload(request("big.bin", content.size())), accepted("big.bin"));
    StalledDisk stalled(rx.disk());
    for (qint64 i = 0; i < limitBlocks; ++i) rx._onBinary("admin", content.mid(i * block, block));
    EXPECT_TRUE(access.nothingMore(20));  // exactly the limit is still fine
    for (qint64 i = limitBlocks; i < limitBlocks + 4; ++i) rx._onBinary("admin", content.mid(i * block, block));
    EXPECT_EQ(access.next(), ack("no-recv", "big.bin"));
    EXPECT_TRUE(access.nothingMore(20));  // the blocks after it are dropped
    EXPECT_EQ(lastRecord()->status, "error");
    // Nothing has been written yet, so both the received count and the pending count equal
    // kPendingLimit.
    EXPECT_TRUE(log.contains(QString("[E][upload] 磁盘写入跟不上，中止接收（保留.part供续传）: big.bin 已收=%1/%2 待写=%1B [admin]")
                                 .arg(UploadReceiver::kPendingLimit)
                                 .arg(content.size())));

    stalled.release.set_value();
    ASSERT_TRUE(runTask(rx.drained()));
    // After release, the partial file holds exactly the first kPendingLimit bytes.
    EXPECT_TRUE(readFile(at("big.bin.p2p.part")) == content.left(int(UploadReceiver::kPendingLimit)));
    // The phone resumes where the disk stands, under the same record.
    EXPECT_EQ(upload(request("big.bin", content.size())), accepted("big.bin", {{"offset", UploadReceiver::kPendingLimit}}));
    rx._onBinary("admin", content.mid(int(UploadReceiver::kPendingLimit)));
    EXPECT_EQ(complete()["success"], true);
    EXPECT_TRUE(readFile(at("big.bin")) == content);
    EXPECT_EQ(records.transfers().size(), 1u);
}

TEST_F(UploadFixture, GoingAwayWritesWhatTheUploadStillHeld) {
    // Twice the queue budget, so part of the upload is still held by the receiver itself when the
    // scope ends.
    const QByteArray content = bytesOf(int(UploadReceiver::kDiskQueueBudget * 2));
    {
        FakeFileAccess otherAccess;
        otherAccess.admins << "admin";
        FileBrowser otherBrowser{otherAccess, {Paths::Style::posix, {}}};
        BackupService otherBackup{otherAccess, otherBrowser, config};
        // This second receiver shares records and config with the fixture but has its own access
        // layer, browser and backup, and no callbacks.
        UploadReceiver other{otherAccess, otherBrowser, otherBackup, records, {}};
        other.handleFileUpload("admin", request("held.bin", content.size()));
        ASSERT_EQ(otherAccess.next()["type"], "file:accept");
        StalledDisk stalled(other.disk());
        for (qint64 at = 0; at < content.size(); at += 262'144) other._onBinary("admin", content.mid(at, 262'144));
        // The disk is released before the receiver is destroyed; its destruction must still write
        // every held byte in order.
        stalled.release.set_value();
    }
    EXPECT_TRUE(readFile(at("held.bin.p2p.part")) == content);
}
