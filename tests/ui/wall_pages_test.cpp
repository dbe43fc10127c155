#include "core/async.h"
#include "core/file_table.h"
#include "host/host_test_support.h"
#include "media/mpv_player.h"
#include "ui/dialogs.h"
#include "ui/wall_page.h"
#include "ui/wall_player_page.h"
#include "support/fake_screensaver.h"
#include "ui_test_support.h"

#include <QLineEdit>
#include <QPointer>
#include <QMouseEvent>
#include <QProcess>
#include <QScrollBar>
#include <QSlider>
#include <QStackedWidget>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace {
void settle(int ms = 30) { spinUntil([] { return false; }, ms); }

WallItem video(const QString& title, const QString& name, const QString& type, qint64 mtime, std::optional<QString> year = std::nullopt) {
    WallItem w;
    w.path = "/videos/" + name;
    w.id = WallItem::idOf(w.path);
    w.name = name;
    w.title = title;
    w.type = type;
    w.mtime = mtime;
    w.year = std::move(year);
    return w;
}

// The library as a previous run left it: its config and cache files, loaded.
void loadLibrary(Host& h, const QList<WallItem>& items, const QStringList& roots) {
    QByteArray cache = R"({"version":1,"items":[)";
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (i) cache += ',';
        items[i].appendJson(cache);
    }
    cache += "]}";
    Host::write(FileTable::wallCacheFile(), cache);
    Host::write(FileTable::wallConfigFile(), QJsonDocument(QJsonObject{{"roots", QJsonArray::fromStringList(roots)}, {"phoneVisible", true}}).toJson());
    ASSERT_TRUE(runTask(h.controller.wall().init()));
    ASSERT_EQ(h.controller.wall().itemCount(), items.size());
}

QList<WallItem> sampleLibrary() {
    return {video("The Matrix", "The.Matrix.1999.mkv", "movie", 100, "1999"), video("黑客帝国", "matrix.1999.mkv", "movie", 300),
            video("家庭录像", "VID_0001.mp4", "other", 400)};
}

QStringList shownTitles(PosterGrid* grid) {
    QStringList out;
    for (const WallItem& i : grid->items()) out << i.title;
    return out;
}

struct WallPageRig {
    Host h;
    RecordingEnv r;
    bool playable = true;
    WallPageRig() { r.env.playerAvailable = [this] { return playable; }; }
};
} // namespace

TEST(WallPageTest, OpeningScansOnlyAnEmptyLibrary) {
    {
        WallPageRig rig;
        ASSERT_FALSE(rig.h.controller.wall().scanning());
        WallPage page(rig.h.controller, rig.r.env);
        EXPECT_TRUE(rig.h.controller.wall().scanning());
        // While the scan runs, its button is disabled and its line shows.
        settle();
        EXPECT_FALSE(page.scanButton()->isEnabled() && rig.h.controller.wall().scanning());
        ASSERT_TRUE(spinUntil([&] { return !rig.h.controller.wall().scanning(); }, 10000));
        settle();
        EXPECT_TRUE(page.scanButton()->isEnabled());
        // No roots: the empty state tells where to add them.
        EXPECT_EQ(page.emptyTexts(), QStringList({"影视库为空", "请点击右上角设置，添加扫描目录", "（默认扫描当前共享目录）"}));
        EXPECT_EQ(page.countLine()->text(), "暂无影片");
    }
    WallPageRig rig;
    loadLibrary(rig.h, sampleLibrary(), {"/videos"});
    WallPage page(rig.h.controller, rig.r.env);
    EXPECT_FALSE(rig.h.controller.wall().scanning());
    settle();
    EXPECT_EQ(page.countLine()->text(), "共 3 部");
    EXPECT_EQ(shownTitles(page.grid()), QStringList({"家庭录像", "黑客帝国", "The Matrix"}));
    EXPECT_TRUE(page.playerWarning()->isHidden());
    EXPECT_TRUE(page.scanLine()->parentWidget()->isHidden());
}

TEST(WallPageTest, FilterAndSearchDecideCardsCountAndEmptyState) {
    WallPageRig rig;
    loadLibrary(rig.h, sampleLibrary(), {"/videos"});
    WallPage page(rig.h.controller, rig.r.env);
    page.resize(1000, 700);
    page.show();
    settle();
    auto* stack = page.findChild<QStackedWidget*>();
    // No series: the empty state and "暂无影片", though the library has items.
    buttonIn(page, "剧集")->click();
    EXPECT_EQ(page.kindFilter(), "剧集");
    EXPECT_EQ(page.countLine()->text(), "暂无影片");
    EXPECT_EQ(stack->currentWidget(), page.emptyState());
    EXPECT_EQ(page.emptyTexts(), QStringList({"影视库为空", "所选目录中没有视频文件"}));
    buttonIn(page, "全部")->click();
    // Trimmed, case-insensitive, in the title or the file name.
    page.searchField()->setText("  MATRIX ");
    EXPECT_EQ(shownTitles(page.grid()), QStringList({"黑客帝国", "The Matrix"}));
    EXPECT_EQ(page.countLine()->text(), "共 2 部");
    EXPECT_EQ(stack->currentWidget(), page.grid());
    buttonIn(page, "其他")->click();
    EXPECT_EQ(page.countLine()->text(), "暂无影片");
    page.searchField()->clear();
    EXPECT_EQ(shownTitles(page.grid()), QStringList({"家庭录像"}));
}

TEST(WallPageTest, CardsOpenThePlayerOrTellItCannotPlay) {
    WallPageRig rig;
    loadLibrary(rig.h, sampleLibrary(), {"/videos"});
    WallPage page(rig.h.controller, rig.r.env);
    page.resize(1000, 700);
    page.show();
    settle();
    QStringList opened;
    QObject::connect(&page, &WallPage::openPlayer, [&](const QString& path, const QString& title) { opened << path + "|" + title; });
    LogCapture log;
    // A real click on the second card.
    PosterGrid* grid = page.grid();
    const QPointF at = grid->cardRect(1).center();
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent e(type, at, grid->viewport()->mapToGlobal(at), Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(grid->viewport(), &e);
    }
    EXPECT_EQ(opened, QStringList({"/videos/matrix.1999.mkv|黑客帝国"}));
    EXPECT_TRUE(log.contains("影视库播放: matrix.1999.mkv"));
    // A gap between cards is no card.
    EXPECT_EQ(grid->indexAt(QPoint(int(grid->cardRect(0).right()) + 5, 30)), -1);
    // Without a working player: the warning strip, and a notice instead of the player.
    rig.playable = false;
    rig.h.controller.wall().setPhoneVisible(false);
    settle();
    EXPECT_FALSE(page.playerWarning()->isHidden());
    Ui::clearLastToast();
    page.openItem(grid->items().at(0));
    ASSERT_TRUE(Ui::lastToast());
    EXPECT_EQ(Ui::lastToast()->text, "影视库播放组件异常，请重新安装应用后重试");
    EXPECT_EQ(Ui::lastToast()->ms, 2000);
    EXPECT_EQ(opened.size(), 1);
}

TEST(WallPageTest, PostersLoadOnlyForCardsInViewAndAreKept) {
    WallPageRig rig;
    QList<WallItem> items;
    QImage picture(200, 300, QImage::Format_RGB32);
    picture.fill(QColor(0xAA, 0x33, 0x55));
    for (int i = 0; i < 300; ++i) {
        WallItem w = video(QString("影片 %1").arg(i), QString("v%1.mkv").arg(i), "movie", 10'000 - i);
        w.posterFrom = "local";
        items << w;
        QDir().mkpath(FileTable::postersDir());
        ASSERT_TRUE(picture.save(rig.h.controller.wall().posterPathOf(w.id), "JPEG"));
    }
    loadLibrary(rig.h, items, {"/videos"});
    WallPage page(rig.h.controller, rig.r.env);
    page.resize(1000, 700);
    page.show();
    PosterGrid* grid = page.grid();
    ASSERT_TRUE(spinUntil([&] { return grid->postersReady() > 0 && grid->loadsPending() == 0; }, 10000));
    const int inView = grid->postersReady();
    // Only the first rows were decoded, not the library.
    EXPECT_LT(inView, 40);
    EXPECT_EQ(grid->loadsStarted(), inView);
    // Scrolled to the end and back: the end's posters are made, the first ones come from memory.
    grid->verticalScrollBar()->setValue(grid->verticalScrollBar()->maximum());
    ASSERT_TRUE(spinUntil([&] { return grid->loadsPending() == 0 && grid->loadsStarted() > inView; }, 10000));
    const int started = grid->loadsStarted();
    EXPECT_LT(started, 80);
    grid->verticalScrollBar()->setValue(0);
    settle(100);
    EXPECT_EQ(grid->loadsStarted(), started);
    // The poster shows in its card's picture (its colour, under the gradient's light top).
    const QImage shot = grid->viewport()->grab().toImage();
    const QRect card = grid->cardRect(0);
    const QColor top(shot.pixel(card.center().x(), card.top() + 20));
    EXPECT_NEAR(top.red(), 0xAA, 24);
    EXPECT_NEAR(top.blue(), 0x55, 24);
}

TEST(WallPageTest, SettingsDialogRootsPickingScanAndVisibility) {
    WallPageRig rig;
    loadLibrary(rig.h, sampleLibrary(), {"/videos"});
    WallPage page(rig.h.controller, rig.r.env);
    page.show();
    QDialog* dialog = page.openSettings();
    settle();
    EXPECT_EQ(dialog->windowTitle(), "影视库设置");
    EXPECT_EQ(dialog->width(), 420);
    // One root: no remove button.
    EXPECT_TRUE(dialog->findChildren<QPushButton*>("removeRoot").isEmpty());
    // Picking: the button is disabled while the picker is open, then the folder is added.
    const QString second = rig.h.home.file("more");
    QDir().mkpath(second);
    QPushButton* add = dialog->findChild<QPushButton*>("addRoot");
    bool disabledWhilePicking = false;
    rig.r.env.pickFolder = [&](QWidget*, const QString&) {
        disabledWhilePicking = !add->isEnabled() && page.picking();
        // A second press meanwhile does nothing.
        page.addRoot();
        return second;
    };
    add->click();
    EXPECT_TRUE(disabledWhilePicking);
    EXPECT_TRUE(add->isEnabled());
    EXPECT_EQ(rig.h.controller.wall().roots(), QStringList({"/videos", second}));
    settle();
    // Two roots: both rows have one; removing one leaves a single row without.
    QList<QPushButton*> removes = dialog->findChildren<QPushButton*>("removeRoot");
    ASSERT_EQ(removes.size(), 2);
    EXPECT_EQ(removes[0]->toolTip(), "移除目录");
    removes[0]->click();
    settle();
    EXPECT_EQ(rig.h.controller.wall().roots(), QStringList({second}));
    EXPECT_TRUE(dialog->findChildren<QPushButton*>("removeRoot").isEmpty());
    ASSERT_TRUE(spinUntil([&] { return !rig.h.controller.wall().scanning(); }, 10000));
    // "立即扫描" starts a scan; the switch follows and sets phone visibility.
    buttonIn(*dialog, "立即扫描")->click();
    EXPECT_TRUE(rig.h.controller.wall().scanning());
    auto* visible = dialog->findChild<ToggleSwitch*>("phoneVisible");
    EXPECT_TRUE(visible->isChecked());
    visible->click();
    EXPECT_FALSE(rig.h.controller.wall().phoneVisible());
    ASSERT_TRUE(spinUntil([&] { return !rig.h.controller.wall().scanning(); }, 10000));
    // The dialog deletes itself once closed.
    const QPointer<QDialog> closing(dialog);
    buttonIn(*dialog, "关闭")->click();
    settle();
    EXPECT_TRUE(!closing || !closing->isVisible());
}

// ---- The player ----

namespace {
// A short video made by ffmpeg: `seconds` of a test pattern, no sound.
QString makeVideo(const QString& dir, int seconds) {
    const QString ffmpeg = QStandardPaths::findExecutable("ffmpeg");
    if (ffmpeg.isEmpty()) return {};
    const QString out = dir + "/clip.mp4";
    QProcess p;
    p.start(ffmpeg, {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", QString("testsrc=size=320x240:rate=25:duration=%1").arg(seconds),
                     "-c:v", "mpeg4", "-q:v", "5", out});
    if (!p.waitForFinished(60'000) || p.exitCode() != 0) return {};
    return out;
}

QStringList g_debugLines;
void captureDebug(QtMsgType, const QMessageLogContext&, const QString& text) { g_debugLines << text; }
} // namespace

TEST(WallPlayerPageTest, PlaysAShortVideoWithItsControls) {
    if (!mpvApi()) GTEST_SKIP() << "libmpv is not installed";
    Host h;
    const QString clip = makeVideo(h.home.path(), 3);
    ASSERT_FALSE(clip.isEmpty()) << "ffmpeg could not make the test video";
    FakeScreenSaver desktop;
    ASSERT_FALSE(desktop.address().isEmpty());
    auto owned = std::make_unique<WallPlayerPage>(clip, "测试视频", WallPlayerPage::Options{&h.clock, false, false, desktop.address()});
    WallPlayerPage& page = *owned;
    page.resize(800, 500);
    page.show();
    ASSERT_FALSE(page.startFailed()) << page.errorText().toStdString();
    // It plays: the position moves on, the duration is known and frames are drawn.
    ASSERT_TRUE(spinUntil([&] { return page.player()->positionMs().value_or(0) > 400; }, 15000));
    // While it plays the screensaver is held off.
    ASSERT_TRUE(spinUntil([&] { return desktop.held.size() == 1; }));
    EXPECT_TRUE(desktop.calls.first().startsWith("Inhibit mirohost ")) << desktop.calls.join(';').toStdString();
    EXPECT_EQ(page.player()->durationMs().value_or(0) / 1000, 3);
    EXPECT_TRUE(page.timeLabel()->text().endsWith(" / 00:03")) << page.timeLabel()->text().toStdString();
    EXPECT_GT(page.view()->framesDrawn(), 0);
    EXPECT_EQ(page.playButton()->toolTip(), "暂停");
    EXPECT_EQ(page.positionSlider()->maximum(), page.player()->durationMs().value());
    // Pause, seek to the millisecond, play.
    page.playButton()->click();
    ASSERT_TRUE(spinUntil([&] { return !page.player()->playing(); }, 5000));
    EXPECT_EQ(page.playButton()->toolTip(), "播放");
    // Paused, the display may sleep again.
    ASSERT_TRUE(spinUntil([&] { return desktop.held.isEmpty(); }));
    page.positionSlider()->setValue(2000);
    ASSERT_TRUE(spinUntil([&] { return std::abs(page.player()->positionMs().value_or(0) - 2000) < 50; }, 5000));
    EXPECT_TRUE(page.timeLabel()->text().startsWith("00:02"));
    // Volume: 35 mutes, then 100; rate cycles from 1.0x.
    page.volumeSlider()->setValue(35);
    EXPECT_EQ(page.volume(), 35);
    page.volumeButton()->click();
    EXPECT_EQ(page.volume(), 0);
    EXPECT_EQ(page.volumeSlider()->value(), 0);
    page.volumeButton()->click();
    EXPECT_EQ(page.volume(), 100);
    EXPECT_EQ(page.rateButton()->text(), "1.0x");
    QStringList rates;
    for (int i = 0; i < 5; ++i) {
        page.rateButton()->click();
        rates << page.rateButton()->text();
    }
    EXPECT_EQ(rates, QStringList({"1.25x", "1.5x", "2.0x", "0.5x", "1.0x"}));
    EXPECT_EQ(page.fullscreenButton()->toolTip(), "全屏");
    // The bars go 3 s after opening; a tap brings them back, another hides them at once.
    EXPECT_TRUE(page.controlsVisible());
    h.clock.advance(3000);
    EXPECT_FALSE(page.controlsVisible());
    ASSERT_TRUE(spinUntil([&] { return page.topBar()->isHidden() && page.bottomBar()->isHidden(); }, 2000));
    QWidget* video = page.view()->widget();
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent e(type, QPointF(200, 200), video->mapToGlobal(QPointF(200, 200)), Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(video, &e);
    }
    EXPECT_TRUE(page.controlsVisible());
    EXPECT_FALSE(page.topBar()->isHidden());
    h.clock.advance(1000);
    page.tapVideo();
    EXPECT_FALSE(page.controlsVisible());
    // Closed while playing: the hold goes with the page.
    page.positionSlider()->setValue(0);
    page.playButton()->click();
    ASSERT_TRUE(spinUntil([&] { return desktop.held.size() == 1; }, 5000));
    owned.reset();
    ASSERT_TRUE(spinUntil([&] { return desktop.held.isEmpty(); }));
}

// Where the window system gives OpenGL (a desktop, or Xvfb with Mesa), the video is drawn
// through libmpv's OpenGL renderer into the widget; offscreen there is none and this is skipped.
TEST(WallPlayerPageTest, DrawsThroughOpenGLWhereTheWindowSystemHasIt) {
    if (!mpvApi()) GTEST_SKIP() << "libmpv is not installed";
    // Under the test command's Xvfb run (MIROHOST_REQUIRE_GL) OpenGL must be there; elsewhere it may not be.
    if (!VideoView::openGlAvailable()) {
        if (qEnvironmentVariableIsSet("MIROHOST_REQUIRE_GL")) FAIL() << "no OpenGL although this run has a window system for it";
        GTEST_SKIP() << "no OpenGL on this platform";
    }
    Host h;
    const QString clip = makeVideo(h.home.path(), 2);
    ASSERT_FALSE(clip.isEmpty());
    WallPlayerPage page(clip, "GL", WallPlayerPage::Options{&h.clock, false, true, {}});
    page.resize(640, 480);
    page.show();
    ASSERT_FALSE(page.startFailed()) << page.errorText().toStdString();
    ASSERT_TRUE(spinUntil([&] { return page.view()->framesDrawn() > 3 && page.player()->positionMs().value_or(0) > 300; }, 15000))
        << "frames " << page.view()->framesDrawn() << ", position " << page.player()->positionMs().value_or(-1) << ", failure "
        << page.view()->failure().value_or("none").toStdString();
    EXPECT_FALSE(page.view()->failure());
    // The drawn picture is the clip's, not a black or empty frame.
    const QImage shot = page.view()->widget()->grab().toImage();
    QSet<QRgb> colours;
    for (int y = 0; y < shot.height(); y += 16)
        for (int x = 0; x < shot.width(); x += 16) colours.insert(shot.pixel(x, y));
    EXPECT_GT(colours.size(), 8);
}

TEST(WallPlayerPageTest, AFileThatIsNoVideoShowsThePlaybackFailure) {
    if (!mpvApi()) GTEST_SKIP() << "libmpv is not installed";
    Host h;
    const QString broken = h.home.file("broken.mp4");
    Host::write(broken, QByteArray(4096, 'z'));
    g_debugLines.clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureDebug);
    {
        WallPlayerPage page(broken, "坏文件", WallPlayerPage::Options{&h.clock, false, false, {}});
        page.resize(800, 500);
        page.show();
        ASSERT_FALSE(page.startFailed());
        const bool failed = spinUntil([&] { return page.playbackFailed(); }, 15000);
        qInstallMessageHandler(previous);
        ASSERT_TRUE(failed);
        EXPECT_FALSE(page.failureLabel()->isHidden());
        EXPECT_EQ(page.failureLabel()->text(), "视频播放失败，文件可能已损坏或格式不支持");
    }
    qInstallMessageHandler(previous);
    ASSERT_FALSE(g_debugLines.isEmpty());
    EXPECT_TRUE(g_debugLines.front().startsWith("[wall-player] 播放失败: ")) << g_debugLines.front().toStdString();
}
