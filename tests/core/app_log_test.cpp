/*
 * Tests AppLog: the line format, the start line written at init, the order of queued lines,
 * rotation at init, reading the whole file or its tail, flushing, an unwritable folder, many
 * writer threads and outside appends. LogFixture gives each test a temporary home, the log folder
 * and file paths, and an AppLog with console output off; initAndWait opens the folder and waits
 * until the start line is on disk.
 */
#include "core/app_log.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtConcurrent>

#include <gtest/gtest.h>

#include <thread>

namespace {

// A missing file reads as empty bytes.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeBytes(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

struct LogFixture : ::testing::Test {
    TempHome home;
    QString folder = home.file("logs");
    QString file = folder + "/app.log";
    std::unique_ptr<AppLog> log = std::make_unique<AppLog>();
    LogFixture() { log->setConsoleEnabled(false); }
    void initAndWait() {
        log->init(folder);
        // ASSERT here ends only this helper; the calling test goes on.
        ASSERT_TRUE(log->flushBlocking());
    }
};

} // namespace

TEST(AppLogFormat, LineShape) {
    const QDateTime t(QDate(2025, 3, 7), QTime(9, 5, 1, 42));
    // Milliseconds are zero-padded to three digits (42 becomes .042); the error, when given,
    // follows the message after " | 异常: ".
    EXPECT_EQ(AppLog::formatLine(t, 'I', "app", "电脑端启动 v1.2"), "2025-03-07 09:05:01.042 [v1.2][I][app] 电脑端启动 v1.2");
    EXPECT_EQ(AppLog::formatLine(t, 'W', "host", "读取失败", QString("disk full")),
              "2025-03-07 09:05:01.042 [v1.2][W][host] 读取失败 | 异常: disk full");
    EXPECT_EQ(AppLog::formatLine(t, 'E', "conn", "x"), "2025-03-07 09:05:01.042 [v1.2][E][conn] x");
}

TEST_F(LogFixture, InitWritesStartLineAndKeepsCallOrder) {
    // Logged before init, so it reaches only the console, never the file.
    log->log('I', "before", "console only");
    log->init(folder);
    for (int n = 0; n < 200; ++n) log->log('I', "t", QString("line %1").arg(n));
    log->log('W', "t", "with error", QString("boom"));
    ASSERT_TRUE(log->flushBlocking());
    const QStringList lines = QString::fromUtf8(readAll(file)).split('\n', Qt::SkipEmptyParts);
    // 202 lines: the start line, the 200 numbered lines in call order, then the warning.
    ASSERT_EQ(lines.size(), 202);
    EXPECT_TRUE(lines[0].endsWith("[v1.2][I][log] === 日志系统启动: " + QDir::toNativeSeparators(QFileInfo(file).absoluteFilePath()) + " ==="));
    const QRegularExpression shape(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[v1\.2\]\[[IWE]\]\[\w+\] )");
    for (int n = 0; n < 200; ++n) {
        EXPECT_TRUE(shape.match(lines[n + 1]).hasMatch()) << lines[n + 1].toStdString();
        EXPECT_TRUE(lines[n + 1].endsWith(QString("[I][t] line %1").arg(n)));
    }
    EXPECT_TRUE(lines[201].endsWith("[W][t] with error | 异常: boom"));
    EXPECT_FALSE(readAll(file).contains("console only"));
    EXPECT_EQ(log->filePath(), QFileInfo(file).absoluteFilePath());
}

TEST_F(LogFixture, RotatesOnlyAboveTwoMebibytes) {
    struct Case { qint64 size; bool rotated; };
    // The limit is 2 MiB, 2,097,152 bytes: a file of exactly that size is kept and appended to,
    // while one byte more is moved to app.log.1, replacing the old copy, and a new file holds only
    // the start line.
    for (const Case c : {Case{2'097'152, false}, Case{2'097'153, true}}) {
        SCOPED_TRACE(c.size);
        QFile::remove(file);
        writeBytes(folder + "/app.log.1", "old rotated copy");
        writeBytes(file, QByteArray(c.size, 'x'));
        // A fresh AppLog per case, since the size is checked when init runs.
        log = std::make_unique<AppLog>();
        log->setConsoleEnabled(false);
        initAndWait();
        if (c.rotated) {
            EXPECT_EQ(QFileInfo(folder + "/app.log.1").size(), c.size);  // the old copy was replaced
            EXPECT_LT(QFileInfo(file).size(), 1000);
        } else {
            EXPECT_EQ(readAll(folder + "/app.log.1"), "old rotated copy");
            EXPECT_GT(QFileInfo(file).size(), c.size);
        }
    }
}

TEST_F(LogFixture, ReadLogWholeTailAndNotes) {
    EXPECT_EQ(log->readLogNow(), "（日志文件尚未创建）");
    initAndWait();
    QFile::remove(file);
    EXPECT_EQ(log->readLogNow(), "（日志文件尚未创建）");

    // 500,000 bytes come back whole; at 500,001 only the last 500,000 are kept, so the leading
    // marker is dropped.
    writeBytes(file, QByteArray(500'000, 'a'));
    EXPECT_EQ(log->readLogNow().size(), 500'000);

    // 500,001 bytes whose first byte is a marker: the tail leaves it out.
    writeBytes(file, "Z" + QByteArray(500'000, 'b'));
    const QString tail = log->readLogNow();
    EXPECT_EQ(tail.size(), 500'000);
    EXPECT_FALSE(tail.contains('Z'));

    // A cut inside a three-byte character decodes with replacement characters.
    QByteArray bytes = QByteArray(10, 'c') + QString("中").toUtf8() + QByteArray(499'999, 'd');
    writeBytes(file, bytes);
    const QString cut = log->readLogNow();
    EXPECT_TRUE(cut.startsWith(QChar(0xFFFD)));
    EXPECT_TRUE(cut.endsWith('d'));

    // The coroutine readLog returns the same tail as readLogNow.
    EXPECT_TRUE(runTask([](AppLog& l) -> QCoro::Task<> {
        const QString text = co_await l.readLog();
        EXPECT_TRUE(text.endsWith('d'));
    }(*log)));
}

TEST_F(LogFixture, FlushReturnsAtOnceWhenIdle) {
    initAndWait();
    // No time to wait at all, and no event-loop turn: the idle log answers at once.
    EXPECT_TRUE(log->flushBlocking(0));
    auto flushing = log->flush();
    EXPECT_TRUE(flushing.isReady());
    EXPECT_TRUE(runTask(std::move(flushing), 5000));
}

TEST_F(LogFixture, UnwritableFolderKeepsCallersGoing) {
    // A file where the folder should be makes init fail; logging and flushing still succeed, no
    // file path is set and reading gives the not-yet-created note.
    writeBytes(home.file("blocker"), "a file where a folder should be");
    log->init(home.file("blocker/sub"));
    log->log('E', "t", "still fine");
    EXPECT_TRUE(log->flushBlocking());
    EXPECT_TRUE(log->filePath().isEmpty());
    EXPECT_EQ(log->readLogNow(), "（日志文件尚未创建）");
}

TEST_F(LogFixture, LinesFromManyThreadsStayWholeAndNeverWait) {
    initAndWait();
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Four threads of 500 long lines each: all 2,001 lines must end in the full run of q,
            // so no two lines are cut into each other.
            for (int n = 0; n < kLines; ++n) log->log('I', "stream", QString("thread %1 line %2 ").arg(t).arg(n) + QString(200, 'q'));
        });
    for (auto& th : threads) th.join();
    ASSERT_TRUE(log->flushBlocking(30'000));
    const QStringList lines = QString::fromUtf8(readAll(file)).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 1 + kThreads * kLines);
    for (const QString& line : lines.mid(1)) EXPECT_TRUE(line.endsWith(QString(200, 'q')));
}

TEST_F(LogFixture, AnotherWriterCanAppendBetweenLines) {
    initAndWait();
    log->log('I', "t", "first");
    ASSERT_TRUE(log->flushBlocking());
    {
        // What the self-test child does to the same file.
        QFile other(file);
        ASSERT_TRUE(other.open(QIODevice::Append));
        other.write("child line\n");
    }
    log->log('I', "t", "second");
    ASSERT_TRUE(log->flushBlocking());
    const QStringList lines = QString::fromUtf8(readAll(file)).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[1].endsWith("first"));
    EXPECT_EQ(lines[2], "child line");
    EXPECT_TRUE(lines[3].endsWith("second"));
}

TEST_F(LogFixture, FlushOnTheEventLoopWaitsForEveryLineQueuedBeforeIt) {
    initAndWait();
    for (int n = 0; n < 300; ++n) log->log('I', "t", QString("line %1 ").arg(n) + QString(500, 'x'));
    // flush() finishes only after all 300 lines queued before it are written, in order; 301 counts
    // the start line.
    ASSERT_TRUE(runTask(log->flush(), 10'000));
    const QStringList lines = QString::fromUtf8(readAll(file)).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 301);
    for (int n = 0; n < 300; ++n) EXPECT_TRUE(lines[n + 1].contains(QString("[t] line %1 x").arg(n))) << n;
    // The reading comes after the lines too.
    QString text;
    ASSERT_TRUE(runTask([](AppLog& l, QString& out) -> QCoro::Task<> {
        // A read started after the flush sees the last line and its newline.
        auto reading = l.readLog();
        out = co_await std::move(reading);
    }(*log, text)));
    EXPECT_TRUE(text.endsWith(QString(500, 'x') + "\n"));
}
