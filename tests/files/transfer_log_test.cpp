/*
 * Tests TransferItem's JSON form and TransferLog's history of transfers, both in memory and in the
 * transfers file it saves through a FileQueue. Saves are queued, so every read of the file first
 * waits for files.drained(). The fixture's log takes a FakeClock, which supplies ids and end
 * times. It also takes three callbacks: a client-name lookup that answers only for "c-named", a
 * connection type that is always "relay", and a change hook counted in notifications. Loading
 * drops old, duplicate and malformed records, keeps at most 5,000, repairs interrupted ones and
 * sets aside an oversized file unread.
 */
#include "core/file_queue.h"
#include "core/file_table.h"
#include "files/transfer_log.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

// A complete record with status "done" unless told otherwise. Its start time is written in the
// same local ISO form the log uses.
QJsonObject record(const QString& id, const QDateTime& start, const QString& status = "done") {
    return QJsonObject{{"id", id}, {"fileName", id + ".bin"}, {"direction", "upload"}, {"total", 10}, {"transferred", 10},
                       {"status", status}, {"speed", ""}, {"startTime", TransferItem::isoLocal(start)}, {"clientName", "p"},
                       {"clientId", "c"}};
}

// Writes straight to the transfers file, bypassing the queue, to set up what a later load will
// find.
void writeHistory(const QJsonArray& records) {
    QDir().mkpath(FileTable::logDir());
    QFile f(FileTable::transfersFile());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(records).toJson(QJsonDocument::Compact));
}

// Waits for queued writes before reading. A file that is not a JSON array reads as an empty array.
QJsonArray readHistory(FileQueue& files) {
    EXPECT_TRUE(runTask(files.drained()));
    QFile f(FileTable::transfersFile());
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(f.readAll()).array();
}

struct LogFixture : ::testing::Test {
    TempHome home;
    // The clock starts at wall time, so records built from now() count as recent.
    FakeClock clock{QDateTime::currentMSecsSinceEpoch()};
    FileQueue files;
    int notifications = 0;
    // The lookup returns an empty name for every other client, which lets the log fall back to its
    // default name.
    TransferLog log{clock, files, {[](const QString& id) { return id == "c-named" ? QString("小米") : QString(); },
                            [] { return QString("relay"); }, [this] { ++notifications; }}};
    QDateTime now() const { return QDateTime::fromMSecsSinceEpoch(clock.nowMs()); }
};

} // namespace

TEST(TransferItemTest, JsonFormAndDefaults) {
    TransferItem t;
    t.id = "1";
    t.fileName = "a.mp4";
    t.total = 0;
    // progress is 0 when total is 0, is capped at 1 when transferred exceeds total, and is
    // otherwise the ratio, here 25/100.
    EXPECT_EQ(t.progress(), 0);
    t.total = 100;
    t.transferred = 150;
    EXPECT_EQ(t.progress(), 1);
    t.transferred = 25;
    EXPECT_DOUBLE_EQ(t.progress(), 0.25);

    t.startTime = QDateTime(QDate(2026, 3, 7), QTime(9, 5, 1, 42));
    const QByteArray text = t.toJsonText();
    // Keys come in a fixed order, and the start time is written to the millisecond.
    EXPECT_EQ(text, R"({"id":"1","fileName":"a.mp4","direction":"download","total":100,"transferred":25,"status":"transferring","speed":"","startTime":"2026-03-07T09:05:01.042","clientName":"","clientId":""})");
    t.connType = "direct";
    t.endTime = t.startTime.addSecs(1);
    // An empty requestId is left out, so the text still ends with endTime.
    t.requestId = "";
    EXPECT_TRUE(t.toJsonText().endsWith(R"("connType":"direct","endTime":"2026-03-07T09:05:02.042"})"));
    t.requestId = "r9";
    EXPECT_TRUE(t.toJsonText().endsWith(R"(,"requestId":"r9"})"));
    // The extra argument adds microsecond digits after the milliseconds: .042 then 007.
    EXPECT_EQ(TransferItem::isoLocal(t.startTime, 7), "2026-03-07T09:05:01.042007");

    const TransferItem back = TransferItem::fromJson(QJsonDocument::fromJson(t.toJsonText()).object());
    EXPECT_EQ(back.toJsonText(), t.toJsonText());

    // Loose input: a numeric id becomes text, a missing status becomes "done", an unrecognised
    // direction becomes "download", a text total becomes 0, an unreadable start becomes roughly
    // now, and a non-text end time is dropped.
    const TransferItem sparse = TransferItem::fromJson(QJsonObject{{"id", 5}, {"total", "9"}, {"startTime", "soon"}, {"endTime", 3},
                                                                   {"direction", "UPLOAD"}});
    EXPECT_EQ(sparse.id, "5");
    EXPECT_EQ(sparse.status, "done");
    EXPECT_EQ(sparse.direction, "download");
    EXPECT_EQ(sparse.total, 0);
    EXPECT_LT(qAbs(sparse.startTime.msecsTo(QDateTime::currentDateTime())), 5000);
    EXPECT_FALSE(sparse.endTime);
    EXPECT_FALSE(sparse.requestId);
    // Digits beyond the millisecond are dropped when reading.
    EXPECT_EQ(TransferItem::fromJson(QJsonObject{{"startTime", "2026-03-07T09:05:01.042123"}}).startTime,
              QDateTime(QDate(2026, 3, 7), QTime(9, 5, 1, 42)));
}

TEST_F(LogFixture, AddFinishAndPrune) {
    auto old = log._addTransfer("old.bin", "download", 5, "c1");
    old->startTime = now().addDays(-8);
    // Ids come from the clock's milliseconds, so each add is one tick apart to keep ids distinct.
    clock.advance(1);
    auto item = log._addTransfer("a.mp4", "upload", 100, "c-named", QString("r1"));
    // Adding prunes records older than the age limit, including one that was only aged after it
    // was added.
    EXPECT_EQ(log.transfers().size(), 1u);  // the 8-day-old record went
    EXPECT_EQ(item->clientName, "小米");
    EXPECT_EQ(item->connType, "relay");
    EXPECT_EQ(item->status, "transferring");
    EXPECT_EQ(item->id, QString::number(clock.nowMs()));
    EXPECT_EQ(log._addTransfer("b", "download", 1, "c-unknown")->clientName, "手机");
    // One notification per add, the pruned record's add included.
    EXPECT_EQ(notifications, 3);
    clock.advance(5);
    item->finish(clock, "done", "direct");
    const QDateTime end = *item->endTime;
    EXPECT_EQ(end, now());  // the end time is the clock's, not the wall's
    clock.advance(5);
    // A second finish keeps the first end time, and leaves connType as it was when none is passed.
    item->finish(clock, "error");
    EXPECT_EQ(*item->endTime, end);  // the first end time stays
    EXPECT_EQ(item->connType, "direct");
    log._saveTransfers();
    const QJsonArray saved = readHistory(files);
    ASSERT_EQ(saved.size(), 2);
    // The log keeps item and "b"; item, added first of the two, is saved first and carries its
    // request id.
    EXPECT_EQ(saved[0].toObject().value("requestId").toString(), "r1");
}

TEST_F(LogFixture, LoadingRepairsAndRewritesOnlyWhenSomethingWasDropped) {
    // Record "1" looks interrupted, since it is still transferring.
    writeHistory({record("1", now().addSecs(-60), "transferring"), record("2", now().addSecs(-30))});
    const QByteArray before = [] { QFile f(FileTable::transfersFile()); f.open(QIODevice::ReadOnly); return f.readAll(); }();
    LogCapture logs;
    log._loadTransfers();
    ASSERT_EQ(log.transfers().size(), 2u);
    // On load, an interrupted record becomes "error" and gets an end time.
    EXPECT_EQ(log.transfers()[0]->status, "error");
    EXPECT_TRUE(log.transfers()[0]->endTime);
    EXPECT_TRUE(logs.contains("[I][transfer] 加载历史传输记录: 新增 2 条（共 2 条）"));
    ASSERT_TRUE(runTask(files.drained()));
    QFile f(FileTable::transfersFile());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // A repair alone does not rewrite the file; only a dropped record would.
    EXPECT_EQ(f.readAll(), before);  // nothing dropped: not rewritten
    log._loadTransfers();            // only the first call loads
    EXPECT_EQ(log.transfers().size(), 2u);
}

TEST_F(LogFixture, DuplicatesOldRecordsAndTheCap) {
    // Duplicate ids, one 8-day-old record and a non-object entry are all discarded.
    QJsonArray records{record("dup", now().addSecs(-10)), record("dup", now().addSecs(-5)), record("old", now().addDays(-8)), 42};
    for (int n = 0; n < 6000; ++n) records.append(record(QString("r%1").arg(n), now().addSecs(-7000 + n)));
    writeHistory(records);
    log._loadTransfers();
    ASSERT_EQ(log.transfers().size(), 5000u);
    // 6,000 r records plus one surviving dup make 6,001. Keeping the newest 5,000 drops r0 to
    // r1000, so r1001 comes first and dup, being newest, comes last.
    EXPECT_EQ(log.transfers().front()->id, "r1001");  // the newest 5,000 stay, oldest first
    EXPECT_EQ(log.transfers().back()->id, "dup");
    const QJsonArray saved = readHistory(files);
    EXPECT_EQ(saved.size(), 5000);
    EXPECT_EQ(saved.last().toObject().value("startTime").toString(), log.transfers().back()->toJson().value("startTime").toString());
}

// While running, the history keeps the same 5,000 records a restart would load, and every save writes each
// record as it reads at that moment, however often it was saved before.
TEST_F(LogFixture, RunningHostKeepsTheCapAndSavesEveryChange) {
    QJsonArray records;
    for (int n = 0; n < 5000; ++n) records.append(record(QString("r%1").arg(n), now().addSecs(-7000 + n)));
    writeHistory(records);
    log._loadTransfers();
    ASSERT_EQ(log.transfers().size(), 5000u);
    clock.advance(1);
    // Adding at the cap drops the oldest record, r0, and saves at once.
    auto item = log._addTransfer("new.bin", "upload", 100, "c1");
    ASSERT_EQ(log.transfers().size(), 5000u);
    EXPECT_EQ(log.transfers().front()->id, "r1");  // the oldest made room
    EXPECT_EQ(log.transfers().back(), item);
    QJsonArray saved = readHistory(files);
    ASSERT_EQ(saved.size(), 5000);
    EXPECT_EQ(saved.last().toObject().value("status").toString(), "transferring");

    item->transferred = 100;
    item->finish(clock, "done", "direct");
    // A direct edit to a held record reaches the file on the next save.
    log.transfers()[10]->speed = QStringLiteral("1.00 MB/s");
    log._saveTransfers();
    saved = readHistory(files);
    ASSERT_EQ(saved.size(), 5000);
    EXPECT_EQ(saved.last().toObject().value("status").toString(), "done");
    EXPECT_EQ(saved.last().toObject().value("transferred").toInteger(), 100);
    EXPECT_EQ(saved.last().toObject().value("connType").toString(), "direct");
    EXPECT_EQ(saved[10].toObject().value("speed").toString(), "1.00 MB/s");
    EXPECT_EQ(saved[11].toObject(), log.transfers()[11]->toJson());

    // A record that went and one made in its place are never confused.
    log.clearTransfers();
    auto again = log._addTransfer("again.bin", "download", 7, "c2");
    saved = readHistory(files);
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(saved[0].toObject().value("fileName").toString(), "again.bin");
}

TEST_F(LogFixture, BloatedHistoryIsSetAsideUnread) {
    QDir().mkpath(FileTable::logDir());
    {
        QFile f(FileTable::transfersFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // 21,000,000 bytes is about 20.03 MiB, reported as 20MB. A file this large is renamed to
        // the backup without being read.
        f.resize(21'000'000);
    }
    QFile stale(FileTable::transfersBackupFile());
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.write("older backup");
    stale.close();
    LogCapture logs;
    log._loadTransfers();
    EXPECT_TRUE(log.transfers().empty());
    EXPECT_TRUE(logs.contains("[W][transfer] 传输记录文件异常膨胀(20MB)，备份为 transfers.json.bak 并跳过加载"));
    EXPECT_FALSE(QFile::exists(FileTable::transfersFile()));
    // The oversized file replaced the older backup.
    EXPECT_EQ(QFileInfo(FileTable::transfersBackupFile()).size(), 21'000'000);
}

TEST_F(LogFixture, BrokenFilesLeaveMemoryAsItWas) {
    log._addTransfer("kept", "download", 1, "c");
    ASSERT_TRUE(runTask(files.drained()));
    QFile f(FileTable::transfersFile());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Truncated JSON: loading must fail without touching the record already in memory.
    f.write("[{\"id\":");
    f.close();
    LogCapture logs;
    log._loadTransfers();
    EXPECT_EQ(log.transfers().size(), 1u);
    EXPECT_TRUE(logs.contains("[W][transfer] 加载传输记录失败 | 异常: "));

    // Removing saves at once, so the broken file is overwritten with an empty history.
    log.removeTransfer(log.transfers().front()->id);
    EXPECT_TRUE(log.transfers().empty());
    EXPECT_EQ(readHistory(files).size(), 0);
}

TEST_F(LogFixture, SaveFailureIsLogged) {
    // A folder at the file's path makes every save fail.
    QDir().mkpath(FileTable::transfersFile());  // a folder where the file should be
    LogCapture logs;
    log._addTransfer("x", "download", 1, "c");
    ASSERT_TRUE(runTask(files.drained()));
    // The failure is logged only after the queued write runs, so the test polls for up to 3,000
    // ms.
    EXPECT_TRUE(spinUntil([&] { return logs.contains("[W][transfer] 保存传输记录失败 | 异常: "); }, 3000));
    EXPECT_EQ(log.transfers().size(), 1u);
}
