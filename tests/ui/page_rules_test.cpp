#include "support/fake_clock.h"
#include "ui/player_logic.h"
#include "ui/transfers_logic.h"
#include "ui/wall_logic.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {
TransferItem record(const QString& status, qint64 total, qint64 transferred, const QString& direction = "download") {
    TransferItem t;
    t.id = "t1";
    t.fileName = "a.mp4";
    t.status = status;
    t.total = total;
    t.transferred = transferred;
    t.direction = direction;
    return t;
}

WallItem video(const QString& title, const QString& name, const QString& type, qint64 mtime) {
    WallItem w;
    w.id = WallItem::idOf("/v/" + name);
    w.path = "/v/" + name;
    w.name = name;
    w.title = title;
    w.type = type;
    w.mtime = mtime;
    return w;
}

QStringList titles(const QList<WallItem>& items) {
    QStringList out;
    for (const WallItem& i : items) out << i.title;
    return out;
}
} // namespace

TEST(PageFormat, SizesStepInBinaryUnits) {
    struct Case { qint64 bytes; const char* text; };
    const Case cases[] = {
        {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"},
        // Just below a MiB still counts in KB; exactly one MiB is "1.0 MB".
        {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {10 * 1048576 + 524288, "10.5 MB"},
        {1073741823, "1024.0 MB"}, {1073741824, "1.00 GB"}, {5LL * 1073741824 + 536870912, "5.50 GB"},
    };
    for (const Case& c : cases) EXPECT_EQ(PageFormat::size(c.bytes), QString::fromUtf8(c.text)) << c.bytes;
}

TEST(PageFormat, TimesTodayAndOtherDays) {
    const QDateTime now(QDate(2026, 3, 7), QTime(21, 40, 12));
    struct Case { QDateTime at; const char* text; };
    const Case cases[] = {
        {QDateTime(QDate(2026, 3, 7), QTime(9, 5)), "今天 09:05"},
        {QDateTime(QDate(2026, 3, 7), QTime(0, 0)), "今天 00:00"},
        // Yesterday and the same day of another year show month and day.
        {QDateTime(QDate(2026, 3, 6), QTime(23, 59)), "03-06 23:59"},
        {QDateTime(QDate(2025, 3, 7), QTime(8, 1)), "03-07 08:01"},
        {QDateTime(QDate(2026, 12, 24), QTime(18, 30)), "12-24 18:30"},
    };
    for (const Case& c : cases) EXPECT_EQ(PageFormat::time(c.at, now), QString::fromUtf8(c.text)) << c.at.toString().toStdString();
}

TEST(TransferRowTexts, AmountsDirectionAndConnection) {
    TransferItem running = record("transferring", 10 * 1048576, 3 * 1048576, "upload");
    running.clientName = "张伟的 iPhone";
    running.speed = "1.2 MB/s";
    EXPECT_EQ(TransferRow::detailLine(running), QString::fromUtf8("张伟的 iPhone · 手机 → 电脑  3.0 MB / 10.0 MB  1.2 MB/s"));
    // Without a client name or speed; total 0 reads 0 B / 0 B.
    EXPECT_EQ(TransferRow::detailLine(record("transferring", 0, 0)), QString::fromUtf8("电脑 → 手机  0 B / 0 B"));
    EXPECT_EQ(record("transferring", 0, 0).progress(), 0.0);
    EXPECT_EQ(TransferRow::detailLine(record("done", 1073741824, 1073741824)), QString::fromUtf8("电脑 → 手机  1.00 GB"));
    EXPECT_EQ(TransferRow::detailLine(record("error", 2048, 1024)), QString::fromUtf8("电脑 → 手机  1.0 KB / 2.0 KB"));

    struct Case { const char* status; const char* connType; const char* live; const char* label; };
    const Case cases[] = {
        {"transferring", "relay", "P2P直连", "P2P直连"},  // running: the live label, whatever it started on
        {"transferring", "", "", ""},
        {"done", "relay", "P2P直连", "服务器中转"},
        {"error", "direct", "", "P2P直连"},
        {"done", "", "P2P直连", ""},
    };
    for (const Case& c : cases) {
        TransferItem t = record(c.status, 1, 1);
        t.connType = c.connType;
        EXPECT_EQ(TransferRow::connLabel(t, QString::fromUtf8(c.live)), QString::fromUtf8(c.label)) << c.status << c.connType;
    }
    const QDateTime now(QDate(2026, 3, 7), QTime(12, 0));
    TransferItem done = record("done", 1, 1);
    done.endTime = QDateTime(QDate(2026, 3, 7), QTime(11, 2));
    EXPECT_EQ(TransferRow::endText(done, now), QString::fromUtf8("完成 今天 11:02"));
    done.endTime = QDateTime(QDate(2026, 3, 6), QTime(11, 2));
    EXPECT_EQ(TransferRow::endText(done, now), QString::fromUtf8("完成 03-06 11:02"));
    TransferItem running2 = record("transferring", 1, 0);
    running2.endTime = now;
    EXPECT_EQ(TransferRow::endText(running2, now), QString());
    EXPECT_EQ(TransferRow::endText(record("error", 1, 0), now), QString());
}

TEST(TransferSelectionRules, LongPressTapAndSelectAll) {
    TransferSelection s;
    // Outside the mode a tap does nothing; a long press enters it with that record.
    s.tap("a");
    EXPECT_FALSE(s.active());
    s.longPress("b");
    EXPECT_TRUE(s.active());
    EXPECT_EQ(s.ids(), QSet<QString>({"b"}));
    // In the mode a long press does nothing and a tap toggles.
    s.longPress("c");
    EXPECT_EQ(s.ids(), QSet<QString>({"b"}));
    s.tap("c");
    s.tap("b");
    EXPECT_EQ(s.ids(), QSet<QString>({"c"}));
    // "全选" twice: all, then none.
    s.toggleAll({"a", "b", "c"});
    EXPECT_EQ(s.count(), 3);
    s.toggleAll({"a", "b", "c"});
    EXPECT_EQ(s.count(), 0);
    EXPECT_TRUE(s.active());
    // A removed record still chosen makes the choice other than "exactly all": all again.
    s.tap("gone");
    s.tap("a");
    s.tap("b");
    s.tap("c");
    s.toggleAll({"a", "b", "c"});
    EXPECT_EQ(s.ids(), QSet<QString>({"a", "b", "c"}));
    s.leave();
    EXPECT_FALSE(s.active());
    EXPECT_EQ(s.count(), 0);
}

TEST(WallViewRules, KindFilterSearchAndOrder) {
    const QList<WallItem> items = {
        video("The Matrix", "The.Matrix.1999.mkv", "movie", 100),
        video("黑客帝国 重装上阵", "matrix.1999.mkv", "movie", 300),
        video("Friends", "Friends.S01E01.mkv", "tv", 200),
        video("家庭录像", "VID_0001.mp4", "other", 400),
    };
    struct Case { const char* search; const char* kind; std::vector<const char*> titles; };
    const Case cases[] = {
        {"", "全部", {"家庭录像", "黑客帝国 重装上阵", "Friends", "The Matrix"}},  // newest first
        {"", "电影", {"黑客帝国 重装上阵", "The Matrix"}},
        {"", "剧集", {"Friends"}},
        {"", "其他", {"家庭录像"}},
        // Letter case ignored; the file name counts as much as the title.
        {"MATRIX", "全部", {"黑客帝国 重装上阵", "The Matrix"}},
        {"matrix", "剧集", {}},
        {"录像", "全部", {"家庭录像"}},
        {"vid_", "其他", {"家庭录像"}},
        {"nothing", "全部", {}},
    };
    for (const Case& c : cases) {
        QStringList expected;
        for (const char* t : c.titles) expected << QString::fromUtf8(t);
        EXPECT_EQ(titles(WallView::filtered(items, QString::fromUtf8(c.search), QString::fromUtf8(c.kind))), expected)
            << c.search << " / " << c.kind;
    }
    EXPECT_EQ(WallView::kindFilters(), QStringList({"全部", "电影", "剧集", "其他"}));
}

TEST(WallViewRules, BadgesAndTooltips) {
    WallItem w = video("海上钢琴师", "a.mkv", "movie", 1);
    EXPECT_EQ(WallView::badge(w), "电影");
    w.type = "tv";
    EXPECT_EQ(WallView::badge(w), "剧集");
    w.type = "other";
    EXPECT_EQ(WallView::badge(w), "视频");
    EXPECT_EQ(WallView::tooltip(w), "海上钢琴师");
    w.year = "1998";
    EXPECT_EQ(WallView::tooltip(w), "海上钢琴师 (1998)");
}

TEST(WallViewRules, GridKeepsCardsAtMost230WideAnd14Apart) {
    for (int width = 200; width <= 2600; width += 7) {
        const auto g = WallView::GridGeometry::forWidth(width, 46);
        ASSERT_LE(g.cardWidth, 230) << width;
        // As many columns as fit: one fewer would make the cards wider than allowed.
        if (g.columns > 1) {
            EXPECT_GT((width - 28 - (g.columns - 2) * 14) / (g.columns - 1), 230) << width;
        }
        // The cards and gaps fill the row; each card is 2 wide by 3 high.
        EXPECT_LE(g.columns * g.cardWidth + (g.columns - 1) * 14, width - 28) << width;
        EXPECT_GT(g.columns * (g.cardWidth + 1) + (g.columns - 1) * 14, width - 28) << width;
        EXPECT_EQ(g.cardHeight, g.cardWidth * 3 / 2) << width;
        EXPECT_EQ(g.pictureHeight, g.cardHeight - 46) << width;
    }
    const auto g = WallView::GridGeometry::forWidth(1000, 46);
    EXPECT_EQ(g.columns, 5);  // (972 − 4·14) / 5 = 183
    EXPECT_EQ(g.cardWidth, 183);
    // Hit testing: cards, the gaps between them, the end of the list.
    EXPECT_EQ(g.indexAt(14, 14, 12), 0);
    EXPECT_EQ(g.indexAt(14 + 183 + 5, 20, 12), -1);
    EXPECT_EQ(g.indexAt(g.cardX(2) + 3, g.cardY(1) + 3, 12), 7);
    EXPECT_EQ(g.indexAt(g.cardX(3) + 3, g.cardY(2) + 3, 12), -1);
    const auto [first, end] = g.visibleRange(g.cardY(10) + 5, 600, 10000);
    EXPECT_EQ(first, 50);
    EXPECT_GT(end, first);
    EXPECT_LE(end, 50 + 5 * 3);
    EXPECT_EQ(g.contentHeight(0), 0);
    EXPECT_EQ(g.contentHeight(6), 2 * 14 + 2 * g.cardHeight + 14);
}

TEST(PlayerRulesTest, TimeTexts) {
    struct Case { std::optional<qint64> ms; const char* text; };
    const Case cases[] = {
        {std::nullopt, "--:--"}, {0, "00:00"}, {999, "00:00"}, {65'000, "01:05"},
        {(59 * 60 + 59) * 1000LL, "59:59"}, {3600 * 1000LL, "1:00:00"}, {3725 * 1000LL, "1:02:05"}, {7200 * 1000LL, "2:00:00"},
        {(12 * 3600 + 5) * 1000LL, "12:00:05"},
    };
    for (const Case& c : cases) EXPECT_EQ(PlayerRules::fmt(c.ms), QString::fromUtf8(c.text));
    EXPECT_EQ(PlayerRules::timeText(std::nullopt, std::nullopt), "00:00 / --:--");
    EXPECT_EQ(PlayerRules::timeText(62'000, 3725'000), "01:02 / 1:02:05");
}

TEST(PlayerRulesTest, RateCycleLabelsVolumeAndSlider) {
    // From 1.0x: 1.25x, 1.5x, 2.0x, 0.5x, 1.0x.
    double rate = 1.0;
    QStringList labels;
    for (int i = 0; i < 5; ++i) {
        rate = PlayerRules::nextRate(rate);
        labels << PlayerRules::rateLabel(rate);
    }
    EXPECT_EQ(labels, QStringList({"1.25x", "1.5x", "2.0x", "0.5x", "1.0x"}));
    EXPECT_EQ(PlayerRules::nextRate(0.75), 0.5);
    EXPECT_EQ(PlayerRules::nextRate(3.0), 0.5);
    // The volume button mutes above 0 and sets 100 (not the previous volume) at 0.
    EXPECT_EQ(PlayerRules::volumeAfterButton(35), 0);
    EXPECT_EQ(PlayerRules::volumeAfterButton(0), 100);
    EXPECT_EQ(PlayerRules::volumeAfterButton(100), 0);
    // The slider is at least 1 wide and holds the position inside its range.
    struct Case { std::optional<qint64> pos, dur; int max, value; };
    const Case cases[] = {{std::nullopt, std::nullopt, 1, 0}, {500, std::nullopt, 1, 1}, {1500, 60'000, 60'000, 1500}, {70'000, 60'000, 60'000, 60'000}};
    for (const Case& c : cases) {
        const auto s = PlayerRules::slider(c.pos, c.dur);
        EXPECT_EQ(s.maximum, c.max);
        EXPECT_EQ(s.value, c.value);
    }
}

TEST(ControlsHiderTest, HidesAfterThreeSecondsAndTapsToggle) {
    FakeClock clock;
    ControlsHider hider(clock);
    int changes = 0;
    QObject::connect(&hider, &ControlsHider::visibleChanged, [&changes] { ++changes; });
    EXPECT_TRUE(hider.visible());
    hider.scheduleHide();
    clock.advance(2999);
    EXPECT_TRUE(hider.visible());
    clock.advance(1);
    EXPECT_FALSE(hider.visible());
    // A tap shows them and starts a new 3 s; another tap within it hides them at once.
    hider.toggle();
    EXPECT_TRUE(hider.visible());
    clock.advance(1500);
    hider.toggle();
    EXPECT_FALSE(hider.visible());
    EXPECT_FALSE(hider.timerRunning());
    // Shown again, then each tap restarts the count.
    hider.toggle();
    clock.advance(2000);
    EXPECT_TRUE(hider.visible());
    hider.scheduleHide();
    clock.advance(2000);
    EXPECT_TRUE(hider.visible());
    clock.advance(1000);
    EXPECT_FALSE(hider.visible());
    EXPECT_EQ(changes, 5);
    hider.toggle();
    hider.stop();
    clock.advance(10'000);
    EXPECT_TRUE(hider.visible());
}

// Colours are named by their role in Theme; a literal anywhere else in the window's code is one
// that the next change of the look would miss.
TEST(PageStyle, ColoursAreWrittenOnlyInTheTheme) {
    const QDir dir(QStringLiteral(MIROHOST_SOURCE_DIR "/src/ui"));
    const QStringList files = dir.entryList({QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files);
    ASSERT_TRUE(files.contains(QStringLiteral("home_page.cpp"))) << dir.path().toStdString();
    const QRegularExpression literal(QStringLiteral(R"(#[0-9A-Fa-f]{6}\b|#[0-9A-Fa-f]{3}\b|QColor\s*[({]\s*\d|QColor\s+\w+\s*[({]\s*\d)"
                                                    R"(|rgba?\(|(color|background)\s*:\s*(white|black)\b|Qt::(white|black)\b)"));
    QStringList found;
    for (const QString& name : files) {
        if (name.startsWith(QLatin1String("theme."))) continue;
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        for (int i = 0; i < lines.size(); ++i)
            if (lines[i].contains(literal)) found << QStringLiteral("%1:%2: %3").arg(name).arg(i + 1).arg(lines[i].trimmed());
    }
    EXPECT_TRUE(found.isEmpty()) << found.join(QLatin1Char('\n')).toStdString();
}
