#include "media/moov_layout.h"
#include "support/test_env.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

namespace {

using Moov::Box;
using Moov::Layout;

QByteArray box32(const char* type, quint32 size, qsizetype bodyBytes = -1) {
    QByteArray b(8, '\0');
    qToBigEndian<quint32>(size, b.data());
    b.replace(4, 4, type, 4);
    b.append(QByteArray(bodyBytes < 0 ? qsizetype(size) - 8 : bodyBytes, 'x'));
    return b;
}

QByteArray box64(const char* type, quint64 size, qsizetype bodyBytes = -1) {
    QByteArray b(16, '\0');
    qToBigEndian<quint32>(1, b.data());
    b.replace(4, 4, type, 4);
    qToBigEndian<quint64>(size, b.data() + 8);
    b.append(QByteArray(bodyBytes < 0 ? qsizetype(size) - 16 : bodyBytes, 'x'));
    return b;
}

struct MoovFixture : ::testing::Test {
    QTemporaryDir dir;
    QString write(const QString& name, const QByteArray& bytes) {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }
    std::optional<Box> find(const QByteArray& bytes) { return Moov::findMoovBox(write("f.mp4", bytes), bytes.size()); }
};

} // namespace

TEST(MoovLayout, ExamplesFromTheSendOrder) {
    EXPECT_EQ(Moov::buildMoovLayout(100'000'000, {99'000'000, 1'000'000}),
              (Layout{{0, 262'144}, {99'000'000, 1'000'000}, {262'144, 98'737'856}}));
    EXPECT_EQ(Moov::buildMoovLayout(100'000'000, {20'000'000, 1'000}), (Layout{{0, 100'000'000}}));
    // Exactly a third still counts as "front".
    EXPECT_EQ(Moov::buildMoovLayout(300, {100, 10}), (Layout{{0, 300}}));
    // Candidates that follow each other merge into one piece.
    EXPECT_EQ(Moov::buildMoovLayout(600'000, {250'000, 50'000}), (Layout{{0, 600'000}}));
    // A declared size past the end: the moov piece stops at the end, no tail.
    EXPECT_EQ(Moov::buildMoovLayout(1'000'000, {900'000, 5'000'000}), (Layout{{0, 262'144}, {900'000, 100'000}, {262'144, 637'856}}));
    EXPECT_EQ(Moov::buildMoovLayout(1'000'000, {900'000, std::numeric_limits<qint64>::max()}),
              (Layout{{0, 262'144}, {900'000, 100'000}, {262'144, 637'856}}));
    const Layout tail = Moov::buildMoovLayout(1'000'000, {600'000, 100'000});
    EXPECT_EQ(tail, (Layout{{0, 262'144}, {600'000, 100'000}, {262'144, 337'856}, {700'000, 300'000}}));
    EXPECT_EQ(Moov::describe(tail), "0+262144 | 600000+100000 | 262144+337856 | 700000+300000");
    EXPECT_EQ(QJsonDocument(Moov::toJson({{0, 5}, {5, 7}})).toJson(QJsonDocument::Compact), R"([{"offset":0,"size":5},{"offset":5,"size":7}])");
}

TEST_F(MoovFixture, FindsTheTopLevelMoovBox) {
    const QByteArray file = box32("ftyp", 24) + box32("mdat", 1000) + box32("moov", 300) + box32("free", 16);
    EXPECT_EQ(find(file), (Box{1024, 300}));
    // A moov nested in another box is not visited.
    EXPECT_EQ(find(box32("ftyp", 24) + box32("trak", 8 + 300).left(8) + box32("moov", 300)), std::nullopt);
    // 64-bit sizes are followed.
    EXPECT_EQ(find(box32("ftyp", 24) + box64("mdat", 5000) + box32("moov", 100)), (Box{5024, 100}));
    EXPECT_EQ(find(box64("moov", 40)), (Box{0, 40}));
    // A 64-bit size below 16, a 32-bit size below 8, a truncated 64-bit header: no result.
    EXPECT_EQ(find(box64("mdat", 15, 100) + box32("moov", 100)), std::nullopt);
    EXPECT_EQ(find(box32("mdat", 7, 100) + box32("moov", 100)), std::nullopt);
    EXPECT_EQ(find(box32("ftyp", 24) + box64("mdat", 5000).left(12)), std::nullopt);
    // Size 0 runs to the end: a moov after it is never reached; a moov of size 0 takes the rest.
    EXPECT_EQ(find(box32("mdat", 0, 100) + box32("moov", 100)), std::nullopt);
    EXPECT_EQ(find(box32("ftyp", 24) + box32("moov", 0, 92)), (Box{24, 100}));
    // A moov whose declared size runs past the end is still reported as declared.
    EXPECT_EQ(find(box32("ftyp", 24) + box32("moov", 1000, 50)), (Box{24, 1000}));
    // A box that runs past the end, or a header cut short, ends the walk.
    EXPECT_EQ(find(box32("mdat", 1000, 10) + box32("moov", 100)), std::nullopt);
    EXPECT_EQ(find(box32("ftyp", 24) + QByteArray("\0\0\0", 3)), std::nullopt);
    EXPECT_EQ(find(QByteArray()), std::nullopt);
    EXPECT_THROW(Moov::findMoovBox(dir.filePath("missing.mp4"), 100), std::runtime_error);
}

TEST_F(MoovFixture, LayoutForFileByExtensionWithLogLines) {
    // moov at the end of a file of 3 × 300,000 bytes.
    const QByteArray late = box32("ftyp", 24) + box32("mdat", 600'000 - 24) + box32("moov", 300'000);
    const QByteArray early = box32("ftyp", 24) + box32("moov", 1000) + box32("mdat", 599'976 - 1000 + 300'000);
    LogCapture log;
    const Layout moved{{0, 262'144}, {600'000, 300'000}, {262'144, 337'856}};
    EXPECT_EQ(Moov::layoutForFile(write("a.MP4", late), late.size()), moved);
    EXPECT_EQ(Moov::layoutForFile(write("b.m4v", late), late.size()), moved);
    EXPECT_EQ(Moov::layoutForFile(write("c.mov", late), late.size()), (Layout{{0, 900'000}}));
    EXPECT_EQ(Moov::layoutForFile(write("noext", late), late.size()), (Layout{{0, 900'000}}));
    EXPECT_EQ(Moov::layoutForFile(write("d.mp4", early), early.size()), (Layout{{0, 900'000}}));
    EXPECT_EQ(Moov::layoutForFile(write("e.mp4", box32("mdat", 0, 100)), 108), (Layout{{0, 108}}));
    AppLog::instance().flushBlocking();
    const QStringList lines = log.matching("[download]");
    ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].endsWith("moov 前置 layout: 0+262144 | 600000+300000 | 262144+337856"));
    EXPECT_TRUE(lines[2].endsWith("moov 位于文件前部(24/900000)，无需前置"));
}
