// Times the video wall's scan of a generated library (10,000 small videos in 2,000 folders)
// against `find ROOT -type f` on the same tree in the same run. "Cold" is the first scan,
// with no cache; "warm" a second library that loaded the cold scan's cache and scans again,
// as after a restart. A scan is timed from its start until its cache is written. Also
// reported: the longest stall of the event loop during each scan (a 1 ms timer records the
// largest gap between its ticks), and the resident memory the library's items take.
//
//   mirohost_bench_wall [--videos N] [--folders N] [--runs N]
//
// The page cache cannot be dropped here, so every figure is on a warm disk cache; `find` is
// run before, between and after the scans; its best run is the anchor, as the scans' best runs are the figures.
#include "core/app_log.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/file_queue.h"
#include "core/file_table.h"
#include "media/media_access.h"
#include "media/wall_library.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

class BenchAccess final : public MediaAccess, public Outbox {
public:
    FileLookup findFile(const QString&, const QString&, const QString&) override { return {}; }
    Outbox& outbox() override { return *this; }
    using Outbox::send;
    void send(const QString&, const QJsonObject&) override {}
    void sendText(const QString&, const QByteArray&) override {}
    Clock& clock() override { return Clock::system(); }
};

double seconds(const QElapsedTimer& t) { return static_cast<double>(t.nsecsElapsed()) / 1e9; }

// Waits on the event loop without spinning (a spinning loop would take a core from the
// scan's worker): a heartbeat wakes it to look at `done`.
bool spinUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    QTimer heartbeat;
    heartbeat.start(5);
    while (!done()) {
        if (t.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

double cpuSeconds(int who) {
    rusage r{};
    getrusage(who, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

qint64 residentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

// Names as a real library has them: films with release tags, series episodes, Chinese titles.
QString videoName(int i) {
    switch (i % 4) {
    case 0: return QStringLiteral("Movie.Title.%1.%2.1080p.BluRay.x264.mkv").arg(i).arg(1980 + i % 40);
    case 1: return QStringLiteral("Show.%1.S%2E%3.720p.WEB-DL.mkv").arg(i).arg(1 + i % 9, 2, 10, QLatin1Char('0')).arg(1 + i % 24, 2, 10, QLatin1Char('0'));
    case 2: return QStringLiteral("【高清】电影%1 (20%2) 国语中字.mp4").arg(i).arg(i % 24, 2, 10, QLatin1Char('0'));
    default: return QStringLiteral("VID_2023%1_%2.mp4").arg(i % 1000, 4, 10, QLatin1Char('0')).arg(i);
    }
}

bool makeTree(const QString& root, int videos, int folders) {
    const int groups = std::max(1, folders / 20);
    const int perGroup = std::max(1, folders / groups);
    int made = 0;
    for (int g = 0; g < groups && made < videos; ++g) {
        for (int s = 0; s < perGroup && made < videos; ++s) {
            const QString dir = QStringLiteral("%1/group%2/season%3").arg(root).arg(g).arg(s);
            if (!QDir().mkpath(dir)) return false;
            const int here = videos / folders + (g * perGroup + s < videos % folders ? 1 : 0);
            for (int v = 0; v < here && made < videos; ++v, ++made) {
                QFile f(dir + u'/' + videoName(made));
                if (!f.open(QIODevice::WriteOnly)) return false;
                f.write("small video file");
            }
        }
    }
    return made == videos;
}

struct Timing {
    double seconds = 0;
    double cpu = 0;  // user + system seconds of every thread (or of the child)
};

Timing timeFind(const QString& root) {
    QProcess find;
    find.setStandardOutputFile(QProcess::nullDevice());
    const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
    QElapsedTimer t;
    t.start();
    find.start(QStringLiteral("find"), {root, QStringLiteral("-type"), QStringLiteral("f")});
    find.waitForFinished(-1);
    return {seconds(t), cpuSeconds(RUSAGE_CHILDREN) - cpu0};
}

struct ScanFigures {
    double seconds = 0;
    double cpu = 0;
    double stallMs = 0;
    qsizetype items = 0;
};

// The longest gap between the ticks of a 1 ms timer over `ms` of an idle loop: what the
// machine's load alone does to the measurement.
double idleStallMs(int ms) {
    QElapsedTimer gap, total;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    qint64 worst = 0;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        worst = std::max(worst, gap.nsecsElapsed());
        gap.restart();
    });
    gap.start();
    total.start();
    ticker.start(1);
    spinUntil([&] { return total.elapsed() >= ms; }, ms + 1000);
    return static_cast<double>(worst) / 1e6;
}

// One scan, from its start until its cache is on disk, with the loop's longest stall.
ScanFigures timedScan(WallLibrary& wall, FileQueue& files) {
    ScanFigures out;
    QElapsedTimer gap;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    qint64 worst = 0;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        worst = std::max(worst, gap.nsecsElapsed());
        gap.restart();
    });
    QElapsedTimer t;
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    t.start();
    gap.start();
    ticker.start();
    wall.requestScan();
    spinUntil([&] { return !wall.scanning() && !wall.saving() && files.idle(); }, 600'000);
    out.seconds = seconds(t);
    out.cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
    ticker.stop();
    worst = std::max(worst, gap.nsecsElapsed());
    out.stallMs = static_cast<double>(worst) / 1e6;
    out.items = wall.itemCount();
    return out;
}

double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    AppLog::instance().setConsoleEnabled(false);
    int videos = 10'000, folders = 2'000, runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--videos")) videos = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--folders")) folders = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
    }

    QTemporaryDir work;
    const QString root = work.filePath(QStringLiteral("library"));
    // The wall's files go to a profile of our own.
    qputenv("HOME", work.filePath(QStringLiteral("home")).toLocal8Bit());
    qputenv("USERPROFILE", work.filePath(QStringLiteral("home")).toLocal8Bit());
    QDir().mkpath(work.filePath(QStringLiteral("home")));
    if (!makeTree(root, videos, folders)) {
        std::fprintf(stderr, "could not build the library under %s\n", qPrintable(root));
        return 1;
    }
    std::printf("library: %d videos in %d folders under %s\n", videos, folders, qPrintable(root));

    BenchAccess access;
    FileQueue files;
    const auto options = [] {
        WallOptions o;
        o.scrapeAfterScan = false;  // the poster pass is not what is measured
        o.sites = DoubanScraper::Sites{QStringLiteral("http://127.0.0.1:9"), QStringLiteral("http://127.0.0.1:9"), QStringLiteral("doubanio.test")};
        return o;
    };
    const auto load = [&](WallLibrary& wall) {
        QElapsedTimer t;
        t.start();
        detach(wall.init());
        spinUntil([&] { return wall.loaded(); }, 600'000);
        return seconds(t);
    };

    std::vector<double> findTimes, findCpu;
    const auto find = [&] {
        const Timing f = timeFind(root);
        findTimes.push_back(f.seconds);
        findCpu.push_back(f.cpu);
    };
    find();
    std::vector<double> coldTimes, warmTimes, coldCpu, warmCpu, coldStalls, warmStalls, idleStalls, loadTimes, perItem;
    qsizetype coldItems = 0, warmItems = 0;
    for (int run = 0; run < runs; ++run) {
        QFile::remove(FileTable::wallCacheFile());
        QFile::remove(FileTable::wallConfigFile());
        {
            WallLibrary wall(access, files, Clock::system(), {}, options());
            load(wall);
            wall.ensureDefaultRoot(root);
            const ScanFigures f = timedScan(wall, files);
            coldTimes.push_back(f.seconds);
            coldCpu.push_back(f.cpu);
            coldStalls.push_back(f.stallMs);
            coldItems = f.items;
        }
        find();
        idleStalls.push_back(idleStallMs(200));
        malloc_trim(0);
        const qint64 before = residentKiB();
        {
            WallLibrary wall(access, files, Clock::system(), {}, options());
            loadTimes.push_back(load(wall));
            const ScanFigures f = timedScan(wall, files);
            warmTimes.push_back(f.seconds);
            warmCpu.push_back(f.cpu);
            warmStalls.push_back(f.stallMs);
            warmItems = f.items;
            // What a library of this size keeps: its items, their index, the roots.
            malloc_trim(0);
            if (f.items > 0) perItem.push_back(static_cast<double>(residentKiB() - before) * 1024.0 / static_cast<double>(f.items));
        }
        find();
        std::printf("run %d: cold %.3f s (cpu %.3f), warm %.3f s (cpu %.3f, cache load %.3f s), find %.3f s (cpu %.3f); "
                    "loop stalls cold %.1f ms, warm %.1f ms, idle %.1f ms\n",
                    run + 1, coldTimes.back(), coldCpu.back(), warmTimes.back(), warmCpu.back(), loadTimes.back(), findTimes.back(),
                    findCpu.back(), coldStalls.back(), warmStalls.back(), idleStalls.back());
        std::fflush(stdout);
    }
    // Best of the runs for the scans and for find alike: on a shared machine the fastest run
    // is the one least disturbed; medians follow for comparison.
    const double anchor = best(findTimes);
    std::printf("medians: cold %.3f s, warm %.3f s, find %.3f s\n", median(coldTimes), median(warmTimes), median(findTimes));
    std::printf("BENCH wall.cold figure=%.3f anchor=%.3f ratio=%.2f unit=s items=%lld cpu_ratio=%.2f stall_ms=%.1f idle_stall_ms=%.1f "
                "mem_per_item=%.0fB\n",
                best(coldTimes), anchor, best(coldTimes) / anchor, static_cast<long long>(coldItems), best(coldCpu) / best(findCpu),
                median(coldStalls), median(idleStalls), median(perItem));
    std::printf("BENCH wall.warm figure=%.3f anchor=%.3f ratio=%.2f unit=s items=%lld cpu_ratio=%.2f stall_ms=%.1f idle_stall_ms=%.1f "
                "cache_load_s=%.3f\n",
                best(warmTimes), anchor, best(warmTimes) / anchor, static_cast<long long>(warmItems), best(warmCpu) / best(findCpu),
                median(warmStalls), median(idleStalls), best(loadTimes));
    const bool complete = coldItems == videos && warmItems == videos;
    if (!complete) std::fprintf(stderr, "expected %d items, found %lld cold and %lld warm\n", videos, static_cast<long long>(coldItems),
                                static_cast<long long>(warmItems));
    return complete ? 0 : 1;
}
