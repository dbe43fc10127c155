#include "core/async.h"
#include "host/host_test_support.h"
#include "ui/dialogs.h"
#include "ui/home_page.h"
#include "ui/local_dir_page.h"
#include "ui/transfers_page.h"
#include "ui_test_support.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QListView>
#include <QMouseEvent>
#include <QStackedWidget>
#include <QTimer>

#include <QCoroTimer>

#include <gtest/gtest.h>

#include <cstdio>

namespace {
void settle(int ms = 30) { spinUntil([] { return false; }, ms); }

std::shared_ptr<TransferItem> addRecord(Host& h, const QString& name, const QString& status, qint64 total = 1000, qint64 done = 0) {
    auto t = h.controller.transferLog()._addTransfer(name, QStringLiteral("download"), total, QStringLiteral("c1"));
    t->transferred = done;
    if (status != QLatin1String("transferring")) t->finish(h.clock, status, QStringLiteral("direct"));
    return t;
}

QStringList rowNames(const TransferListModel& model) {
    QStringList names;
    for (int i = 0; i < model.rowCount(); ++i) names << model.at(i)->fileName;
    return names;
}

// A press on a record's tile, held `holdMs` on the page's clock before release.
void pressRow(Host& h, TransfersPage& page, int row, qint64 holdMs) {
    QWidget* viewport = page.list()->viewport();
    const QPointF at = page.list()->visualRect(page.model()->index(row)).center();
    QMouseEvent press(QEvent::MouseButtonPress, at, viewport->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &press);
    h.clock.advance(holdMs);
    QMouseEvent release(QEvent::MouseButtonRelease, at, viewport->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &release);
}

void answer(const QString& dialogName, const QString& button) {
    ASSERT_TRUE(spinUntil([&] { return openDialogNamed(dialogName) != nullptr; }, 2000)) << dialogName.toStdString();
    QDialog* d = openDialogNamed(dialogName);
    QPushButton* b = buttonIn(*d, button);
    ASSERT_NE(b, nullptr) << button.toStdString();
    b->click();
    settle();
}
} // namespace

TEST(TransfersPageTest, NewestFirstWithEmptyStateAndClearAll) {
    Host h;
    TransfersPage page(h.controller);
    page.resize(900, 640);
    page.show();
    // No records: the empty state, and nothing to clear.
    EXPECT_EQ(page.findChild<QStackedWidget*>()->currentWidget(), page.emptyState());
    EXPECT_FALSE(page.clearButton()->isEnabled());
    addRecord(h, "old.mp4", "done");
    h.clock.advance(1000);
    addRecord(h, "mid.jpg", "error");
    h.clock.advance(1000);
    addRecord(h, "new.zip", "transferring");
    settle();
    EXPECT_EQ(rowNames(*page.model()), QStringList({"new.zip", "mid.jpg", "old.mp4"}));
    EXPECT_EQ(page.findChild<QStackedWidget*>()->currentWidget(), page.list());
    EXPECT_TRUE(page.clearButton()->isEnabled());
    EXPECT_FALSE(page.selectionBar()->isVisible());

    // "清空传输记录" asks first; "取消" keeps everything.
    detach(page.confirmClear());
    answer("clearTransfersDialog", "取消");
    EXPECT_EQ(page.model()->rowCount(), 3);
    detach(page.confirmClear());
    ASSERT_TRUE(spinUntil([] { return openDialogNamed("clearTransfersDialog") != nullptr; }, 2000));
    EXPECT_TRUE(labelTexts(*openDialogNamed("clearTransfersDialog")).contains("确定清除全部传输记录吗？此操作不可恢复。"));
    answer("clearTransfersDialog", "清空");
    EXPECT_TRUE(h.controller.transferLog().transfers().empty());
    EXPECT_EQ(page.findChild<QStackedWidget*>()->currentWidget(), page.emptyState());
    EXPECT_FALSE(page.clearButton()->isEnabled());
}

TEST(TransfersPageTest, LongPressSelectsTapsToggleSelectAllAndDelete) {
    Host h;
    for (const char* n : {"a.txt", "b.txt", "c.txt"}) {
        addRecord(h, n, "done");
        h.clock.advance(10);
    }
    TransfersPage page(h.controller);
    page.resize(900, 640);
    page.show();
    settle();
    ASSERT_EQ(rowNames(*page.model()), QStringList({"c.txt", "b.txt", "a.txt"}));
    const QString idOf0 = page.model()->at(0)->id, idOf1 = page.model()->at(1)->id;

    // Outside the mode a short tap does nothing.
    pressRow(h, page, 0, 100);
    EXPECT_FALSE(page.selection().active());
    // A long press enters it with that record, and the bar appears.
    pressRow(h, page, 1, 600);
    EXPECT_TRUE(page.selection().active());
    EXPECT_EQ(page.selection().ids(), QSet<QString>({idOf1}));
    EXPECT_TRUE(page.selectionBar()->isVisible());
    EXPECT_EQ(page.selectedLabel()->text(), "已选 1 项");
    // In the mode a long press does nothing and taps toggle.
    pressRow(h, page, 0, 600);
    EXPECT_EQ(page.selection().count(), 1);
    pressRow(h, page, 0, 50);
    EXPECT_EQ(page.selection().ids(), QSet<QString>({idOf0, idOf1}));
    pressRow(h, page, 1, 50);
    pressRow(h, page, 0, 50);
    EXPECT_EQ(page.selection().count(), 0);
    EXPECT_FALSE(page.deleteButton()->isEnabled());
    // "全选" twice: all, then none.
    buttonIn(page, "全选")->click();
    EXPECT_EQ(page.selectedLabel()->text(), "已选 3 项");
    buttonIn(page, "全选")->click();
    EXPECT_EQ(page.selectedLabel()->text(), "已选 0 项");
    // "取消" leaves the mode.
    buttonIn(page, "取消")->click();
    EXPECT_FALSE(page.selection().active());
    EXPECT_FALSE(page.selectionBar()->isVisible());

    // Two chosen and deleted after the confirmation; the history file is written without them.
    page.longPressRecord(idOf0);
    page.tapRecord(idOf1);
    EXPECT_TRUE(page.deleteButton()->isEnabled());
    detach(page.confirmDelete());
    ASSERT_TRUE(spinUntil([] { return openDialogNamed("deleteTransfersDialog") != nullptr; }, 2000));
    EXPECT_TRUE(labelTexts(*openDialogNamed("deleteTransfersDialog")).contains("确定删除选中的 2 条传输记录吗？"));
    answer("deleteTransfersDialog", "删除");
    EXPECT_EQ(rowNames(*page.model()), QStringList({"a.txt"}));
    EXPECT_FALSE(page.selection().active());
    ASSERT_TRUE(h.drain());
    const QByteArray saved = Host::read(TransferLog::_transfersFile());
    EXPECT_TRUE(saved.contains("a.txt"));
    EXPECT_FALSE(saved.contains("b.txt"));

    // The list emptied while selecting: the mode ends with it.
    page.longPressRecord(page.model()->at(0)->id);
    h.controller.transferLog().clearTransfers();
    settle();
    EXPECT_FALSE(page.selection().active());
    EXPECT_FALSE(page.selectionBar()->isVisible());
}

TEST(TransfersPageTest, RunningProgressRepaintsWithoutRebuilding) {
    Host h;
    auto running = addRecord(h, "movie.mkv", "transferring", 100 * 1048576, 0);
    TransfersPage page(h.controller);
    page.resize(900, 640);
    page.show();
    settle();
    const int rebuilds = page.rebuilds();
    int repaints = 0;
    QObject::connect(page.model(), &QAbstractItemModel::dataChanged, [&repaints] { ++repaints; });
    // Many blocks within one repaint period: one repaint, no rebuild.
    for (int i = 1; i <= 200; ++i) {
        running->transferred = i * 65536;
        h.controller.notifyTransfer(running->id);
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(spinUntil([&] { return repaints > 0; }, 1000));
    EXPECT_LE(repaints, 3);
    EXPECT_EQ(page.rebuilds(), rebuilds);
    // The row drawn now shows the bar partly filled: accent pixels where the bar runs.
    settle(TransfersPage::kRepaintMs * 2);
    const QImage shot = page.list()->viewport()->grab().toImage();
    const QRect row = page.list()->visualRect(page.model()->index(0));
    int accent = 0;
    for (int x = row.left(); x < row.right(); ++x)
        for (int y = row.top(); y < row.bottom(); ++y)
            if (QColor(shot.pixel(x, y)) == QColor(0x25, 0x63, 0xEB)) ++accent;
    EXPECT_GT(accent, 0);
    // A new record is a change of rows: rebuilt once.
    addRecord(h, "next.mkv", "transferring");
    settle();
    EXPECT_EQ(page.rebuilds(), rebuilds + 1);
}

// A 64 MiB upload from a phone in 256 KiB blocks, each in its own turn of the event loop, with the home page and
// the transfer list open: the home page is not drawn again for it (its count of running transfers follows), and
// the list repaints the upload's row alone, at most every 50 ms. Before, every block drew the whole home page again
// and each repaint of the list drew every row.
TEST(TransfersPageTest, AnUploadRepaintsItsOwnRowAtASteadyPaceAndNotTheHomePage) {
    Host h;
    RecordingEnv r;
    ASSERT_TRUE(h.connect());
    h.makeAdmin("c1", "dev-1");
    for (const char* name : {"a.jpg", "b.mp4", "c.zip"}) {
        addRecord(h, name, "done");
        h.clock.advance(1000);
    }
    HomePage home(h.controller, r.env);
    home.show();
    TransfersPage page(h.controller);
    page.resize(900, 640);
    page.show();
    settle(TransfersPage::kRepaintMs * 2);
    const int homeRedraws = home.redraws();
    const int rebuilds = page.rebuilds();
    QList<QPair<int, int>> repainted;
    QObject::connect(page.model(), &QAbstractItemModel::dataChanged,
                     [&repainted](const QModelIndex& from, const QModelIndex& to) { repainted.append({from.row(), to.row()}); });

    const QString dir = h.home.file("in");
    QDir().mkpath(dir);
    constexpr qint64 kBlock = 256 * 1024;
    constexpr qint64 kSize = 64 * 1024 * 1024;
    QElapsedTimer took;
    took.start();
    h.deliver("c1", {{"type", "file:upload"}, {"fileName", "big.bin"}, {"fileSize", kSize}, {"subPath", dir}, {"requestId", "u1"}});
    ASSERT_TRUE(spinUntil([&] { return !h.last("c1", "file:accept").isEmpty(); }, 5000));
    ASSERT_TRUE(spinUntil([&] { return home.transfersItem()->text() == "传输中 1"; }, 1000));
    const QByteArray block(kBlock, 'x');
    // At about a phone's pace on a good network (64 MiB in a second and a half), so the 50 ms rule is met many times.
    for (qint64 sent = 0; sent < kSize; sent += kBlock) {
        h.controller._onRawData("c1", QVariant(block));
        settle(6);
    }
    h.deliver("c1", {{"type", "file-complete"}});
    ASSERT_TRUE(spinUntil([&] { return !h.last("c1", "file-ack").isEmpty(); }, 20000));
    EXPECT_TRUE(h.last("c1", "file-ack").value("success").toBool());
    settle(TransfersPage::kRepaintMs * 3);
    const qint64 ms = took.elapsed();

    EXPECT_EQ(QFileInfo(dir + "/big.bin").size(), kSize);
    EXPECT_EQ(home.redraws(), homeRedraws);
    EXPECT_EQ(home.transfersItem()->text(), "传输中 0");
    // One rebuild for the new record; after it only the upload's row, now the first, is repainted.
    EXPECT_EQ(page.rebuilds(), rebuilds + 1);
    const int row = page.model()->rowOf(h.controller.transferLog().transfers().back()->id);
    EXPECT_EQ(row, 0);
    EXPECT_EQ(page.model()->at(row)->status, "done");
    EXPECT_GE(repainted.size(), 10);
    for (const auto& [from, to] : repainted) {
        EXPECT_EQ(from, row);
        EXPECT_EQ(to, row);
    }
    EXPECT_LE(repainted.size(), ms / TransfersPage::kRepaintMs + 2) << ms << " ms";
    std::printf("64 MiB upload in %lld ms: home page redrawn %d times, %lld row repaints\n", static_cast<long long>(ms),
                home.redraws() - homeRedraws, static_cast<long long>(repainted.size()));
}

// ---- Local directory page ----

namespace {
void writeFile(const QString& path, const QByteArray& bytes) { Host::write(path, bytes); }

void writePicture(const QString& path) {
    QImage image(320, 200, QImage::Format_RGB32);
    image.fill(QColor(0x22, 0x88, 0xCC));
    QDir().mkpath(QFileInfo(path).absolutePath());
    ASSERT_TRUE(image.save(path, "PNG"));
}
} // namespace

TEST(LocalDirPageTest, ScopeHeaderChipsEntriesAndThumbnails) {
    Host h;
    FileBrowser& files = h.controller.fileBrowser();
    LocalDirPage whole(h.controller);
    settle();
    // The whole computer: "全部磁盘" and the button that picks a folder.
    EXPECT_EQ(whole.scopeLabel()->text(), "手机端可见范围：全部磁盘");
    EXPECT_EQ(whole.scopeNote()->text(), "手机可浏览此电脑所有磁盘和文件夹");
    EXPECT_EQ(whole.scopeButton()->text(), "切换目录");
    EXPECT_EQ(whole.chips(), QStringList({"全部磁盘"}));

    const QString root = h.home.file("shared");
    writePicture(root + "/photo.png");
    writeFile(root + "/notes.txt", QByteArray(1536, 'x'));
    QDir().mkpath(root + "/子目录/空");
    files.allDisks = false;
    files.sharedDir = root;
    files.localPath.clear();
    LocalDirPage page(h.controller);
    page.resize(900, 640);
    page.show();
    ASSERT_TRUE(spinUntil([&] { return page.model()->rowCount() == 3; }));
    EXPECT_EQ(page.scopeLabel()->text(), "手机端可见范围：" + root);
    EXPECT_EQ(page.scopeNote()->text(), "手机端仅可浏览此目录");
    EXPECT_EQ(page.scopeButton()->text(), "恢复默认");
    EXPECT_EQ(page.chips(), QStringList({"根目录"}));
    EXPECT_EQ(page.model()->at(0)->name, "子目录");
    // The picture's thumbnail arrives for its row; the text file keeps its icon.
    ASSERT_TRUE(spinUntil([&] { return page.model()->thumbnailsLoaded() == 1; }, 10000));
    EXPECT_EQ(page.model()->at(2)->name, "photo.png");
    EXPECT_FALSE(page.model()->thumbnail(2).isNull());
    EXPECT_TRUE(page.model()->thumbnail(1).isNull());
    EXPECT_TRUE(page.model()->thumbnail(0).isNull());

    // Into the folder, then into its empty child: chips per segment and "此目录为空".
    page.activate(0);
    ASSERT_TRUE(spinUntil([&] { return page.chips() == QStringList({"根目录", "子目录"}); }));
    ASSERT_TRUE(spinUntil([&] { return page.model()->rowCount() == 1; }));
    page.activate(0);
    ASSERT_TRUE(spinUntil([&] { return page.chips().size() == 3; }));
    EXPECT_EQ(page.findChild<QStackedWidget*>()->currentWidget(), page.emptyState());
    EXPECT_FALSE(page.emptyState()->isHidden());
    // Files do nothing when tapped; the first chip goes back to the root.
    page.chip(0)->click();
    ASSERT_TRUE(spinUntil([&] { return page.model()->rowCount() == 3; }));
    EXPECT_EQ(page.chips(), QStringList({"根目录"}));
    const QString before = files.localPath;
    page.activate(2);
    settle();
    EXPECT_EQ(files.localPath, before);
    // "恢复默认": the whole computer again.
    page.scopeButton()->click();
    ASSERT_TRUE(spinUntil([&] { return page.chips() == QStringList({"全部磁盘"}); }));
    EXPECT_EQ(page.scopeButton()->text(), "切换目录");
}

TEST(LocalDirPageTest, ThumbnailForARowThatWentIsDropped) {
    int asked = 0;
    LocalEntryModel model([&asked](FileEntry) -> QCoro::Task<std::optional<QByteArray>> {
        ++asked;
        QTimer wait;
        wait.setSingleShot(true);
        wait.start(80);
        co_await wait;
        QImage image(40, 40, QImage::Format_RGB32);
        image.fill(Qt::red);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPEG");
        co_return bytes;
    });
    model.setEntries({FileEntry{"a.jpg", false, 10, "a.jpg"}, FileEntry{"b.jpg", false, 10, "b.jpg"}});
    // Both asked once, however often painted.
    for (int i = 0; i < 3; ++i) {
        model.thumbnail(0);
        model.thumbnail(1);
    }
    EXPECT_EQ(asked, 2);
    // b.jpg leaves the list before its picture comes: only a.jpg's is kept.
    model.setEntries({FileEntry{"a.jpg", false, 10, "a.jpg"}});
    ASSERT_TRUE(spinUntil([&] { return model.thumbnailsLoaded() == 1; }, 5000));
    settle(200);
    EXPECT_EQ(model.thumbnailsLoaded(), 1);
    EXPECT_FALSE(model.thumbnail(0).isNull());
    EXPECT_EQ(model.thumbnail(0).deviceIndependentSize().toSize(), QSize(24, 24));
    // A renamed entry is a new picture: asked again.
    model.setEntries({FileEntry{"c.jpg", false, 10, "c.jpg"}});
    EXPECT_TRUE(model.thumbnail(0).isNull());
    EXPECT_EQ(asked, 3);
    // ...and its picture comes (nothing of the loader is left waiting when the model goes).
    EXPECT_TRUE(spinUntil([&] { return !model.thumbnail(0).isNull(); }, 5000));
}
