// Times the frames of the poster wall while it scrolls through a library of 10,000 videos,
// every one with its own poster file, on a real X server (Xvfb, started here on a free display
// unless DISPLAY is given). Each frame moves the grid by one step and paints the window
// synchronously; posters arrive from the decoding workers meanwhile, as they would for a user.
// Two passes: a slow read (40 px a frame) and a fling (400 px a frame) from top to bottom.
//
// Anchor: Qt's own QListView in icon mode showing the same 10,000 titles as plain text items,
// scrolled by the same steps in a window of the same size: the cost of a stock view that draws
// no pictures at all. The figure and the anchor are the 95th percentile frame times.
//
//   mirohost_bench_wallgrid [--videos N] [--frames N]
#include "core/async.h"
#include "core/clock.h"
#include "core/file_table.h"
#include "host/host_controller.h"
#include "media/poster_art.h"
#include "ui/theme.h"
#include "ui/ui_env.h"
#include "ui/wall_page.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QListView>
#include <QPainter>
#include <QScrollBar>
#include <QStringListModel>
#include <QTemporaryDir>
#include <QTimer>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

extern char** environ;

namespace {

// Starts Xvfb on the first free display from :90 on; its pid, or 0.
pid_t startXvfb(QByteArray* display) {
    for (int n = 90; n < 120; ++n) {
        if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
        const std::string name = ":" + std::to_string(n);
        const char* argv[] = {"Xvfb", name.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp", nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return 0;
        // Ready once its socket exists (bounded wait).
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
        for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i) usleep(50'000);
        if (!std::filesystem::exists(socket)) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            continue;
        }
        *display = QByteArray::fromStdString(name);
        return pid;
    }
    return 0;
}

QByteArray posterJpeg(int seed) {
    QImage image(400, 600, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, 400, 600);
    g.setColorAt(0, QColor::fromHsv(seed * 37 % 360, 160, 120));
    g.setColorAt(1, QColor::fromHsv(seed * 83 % 360, 200, 40));
    p.fillRect(image.rect(), g);
    p.setPen(Qt::white);
    QFont f(PosterArt::fontFamily());
    f.setPixelSize(48);
    p.setFont(f);
    p.drawText(QRect(20, 400, 360, 180), Qt::AlignLeft | Qt::AlignBottom | Qt::TextWordWrap, QStringLiteral("影片 %1").arg(seed));
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 82);
    return bytes;
}

// The library in the wall folder: cache, config and one poster file per video (the files share
// a few dozen distinct pictures through hard links, so the disk holds little).
bool writeLibrary(int videos, QStringList* titles) {
    const QString posters = FileTable::postersDir();
    if (!QDir().mkpath(posters)) return false;
    std::vector<QString> originals;
    for (int i = 0; i < 48; ++i) {
        const QString path = posters + QStringLiteral("/original-%1.jpg").arg(i);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) return false;
        f.write(posterJpeg(i));
        originals.push_back(path);
    }
    QByteArray cache = R"({"version":1,"items":[)";
    for (int i = 0; i < videos; ++i) {
        WallItem w;
        w.path = QStringLiteral("/videos/folder%1/movie%2.mkv").arg(i / 50).arg(i);
        w.id = WallItem::idOf(w.path);
        w.name = QStringLiteral("movie%1.mkv").arg(i);
        w.title = QStringLiteral("影片 %1 The Movie").arg(i);
        w.year = QString::number(1980 + i % 45);
        w.type = i % 3 == 0 ? QStringLiteral("tv") : QStringLiteral("movie");
        w.mtime = 1'700'000'000 - i;
        w.posterFrom = QStringLiteral("local");
        if (i) cache += ',';
        w.appendJson(cache);
        titles->append(w.title);
        std::error_code error;
        std::filesystem::create_hard_link(originals[size_t(i) % originals.size()].toStdString(), (posters + u'/' + w.id + QStringLiteral(".jpg")).toStdString(), error);
        if (error) return false;
    }
    cache += "]}";
    QFile c(FileTable::wallCacheFile());
    if (!c.open(QIODevice::WriteOnly)) return false;
    c.write(cache);
    QFile config(FileTable::wallConfigFile());
    if (!config.open(QIODevice::WriteOnly)) return false;
    config.write(R"({"roots":["/videos"],"phoneVisible":true})");
    return true;
}

struct Frames {
    std::vector<double> ms;
    double percentile(double p) const {
        if (ms.empty()) return 0;
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, size_t(p * double(sorted.size() - 1) + 0.5))];
    }
    double max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

// Scrolls `area` by `step` a frame for up to `frames` frames (or to the end), each frame
// painted synchronously and the window's pending events handled, as one turn of a real loop.
void scroll(QAbstractScrollArea* area, QWidget* window, int step, int frames, Frames& out) {
    QScrollBar* bar = area->verticalScrollBar();
    QElapsedTimer t;
    for (int i = 0; i < frames && bar->value() < bar->maximum(); ++i) {
        t.start();
        bar->setValue(bar->value() + step);
        window->repaint();
        QCoreApplication::processEvents();
        out.ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
}

} // namespace

int main(int argc, char** argv) {
    int videos = 10'000, frames = 1500;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--videos")) videos = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--frames")) frames = std::atoi(argv[i + 1]);
    }
    pid_t xvfb = 0;
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        QByteArray display;
        xvfb = startXvfb(&display);
        if (!xvfb) {
            std::fprintf(stderr, "could not start Xvfb (install it: scripts/install-deps.sh --bench)\n");
            return 1;
        }
        qputenv("DISPLAY", display);
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("USERPROFILE", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toUtf8());
    int status = 0;
    {
        QApplication app(argc, argv);
        Theme::apply(app);
        QStringList titles;
        if (!writeLibrary(videos, &titles)) {
            std::fprintf(stderr, "could not write the library under %s\n", qPrintable(home.path()));
            status = 1;
        } else {
            HostController controller(Clock::system());
            detach(controller.wall().init());
            QElapsedTimer wait;
            wait.start();
            while (!controller.wall().loaded() && wait.elapsed() < 30'000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            std::printf("library: %lld videos, posters under %s\n", static_cast<long long>(controller.wall().itemCount()),
                        qPrintable(FileTable::postersDir()));
            UiEnv env;
            env.playerAvailable = [] { return true; };
            env.pickFolder = [](QWidget*, const QString&) { return QString(); };

            auto* page = new WallPage(controller, env);
            page->resize(1100, 720);
            page->show();
            for (int i = 0; i < 40; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            PosterGrid* grid = page->grid();
            Frames slow, fling;
            scroll(grid, page, 40, frames / 3, slow);
            grid->verticalScrollBar()->setValue(0);
            scroll(grid, page, 400, frames, fling);
            const int started = grid->loadsStarted();
            // Posters that finished decoding and are held for drawing: with none, no picture was ever drawn and the
            // figure would time an empty grid.
            const int decoded = grid->postersReady();
            delete page;

            // The anchor: Qt's icon-mode list of the same titles, no pictures.
            QListView list;
            QStringListModel model(titles);
            list.setModel(&model);
            list.setViewMode(QListView::IconMode);
            list.setUniformItemSizes(true);
            list.setGridSize(QSize(200, 300));
            list.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
            list.setResizeMode(QListView::Adjust);
            list.resize(1100, 720);
            list.show();
            for (int i = 0; i < 40; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            Frames anchorSlow, anchorFling;
            scroll(&list, &list, 40, frames / 3, anchorSlow);
            list.verticalScrollBar()->setValue(0);
            scroll(&list, &list, 400, frames, anchorFling);

            std::vector<double> all = slow.ms, anchorAll = anchorSlow.ms;
            all.insert(all.end(), fling.ms.begin(), fling.ms.end());
            anchorAll.insert(anchorAll.end(), anchorFling.ms.begin(), anchorFling.ms.end());
            const Frames both{all}, anchorBoth{anchorAll};
            std::printf("wall grid: slow p50 %.2f ms p95 %.2f ms max %.2f ms (%zu frames); fling p50 %.2f ms p95 %.2f ms max %.2f ms (%zu frames); "
                        "posters decoded %d of %d started\n",
                        slow.percentile(0.5), slow.percentile(0.95), slow.max(), slow.ms.size(), fling.percentile(0.5), fling.percentile(0.95),
                        fling.max(), fling.ms.size(), decoded, started);
            std::printf("anchor: QListView of the titles only, no pictures (not like for like: a floor, not a peer)\n");
            std::printf("QListView: slow p50 %.2f ms p95 %.2f ms max %.2f ms; fling p50 %.2f ms p95 %.2f ms max %.2f ms\n", anchorSlow.percentile(0.5),
                        anchorSlow.percentile(0.95), anchorSlow.max(), anchorFling.percentile(0.5), anchorFling.percentile(0.95), anchorFling.max());
            const double figure = both.percentile(0.95), anchor = anchorBoth.percentile(0.95);
            std::printf("BENCH wallgrid figure=%.2f anchor=%.2f ratio=%.2f unit=ms items=%lld p50_ms=%.2f max_ms=%.2f frames=%zu "
                        "posters_decoded=%d anchor_kind=text-only\n",
                        figure, anchor, anchor > 0 ? figure / anchor : 0.0, static_cast<long long>(controller.wall().itemCount()),
                        both.percentile(0.5), both.max(), both.ms.size(), decoded);
            if (controller.wall().itemCount() != videos) status = 1;
            if (decoded == 0) {
                std::fprintf(stderr, "no poster finished decoding while the grid scrolled\n");
                status = 1;
            }
        }
    }
    if (xvfb) {
        kill(xvfb, SIGTERM);
        waitpid(xvfb, nullptr, 0);
    }
    return status;
}
