// Thumbnails: ThumbService (its two workers, empty memory and disk caches, every picture
// asked for at once) against vipsthumbnail with two threads over the same 12-megapixel JPEGs,
// both at 200 pixels. Prints time, peak memory of each side, and how far our DCT-scaled,
// area-averaged pictures are from an area-averaged scale of the full-size decode.
//
// Environment: BENCH_THUMBS_COUNT (pictures, default 200), BENCH_THUMBS_ROUNDS (default 3;
// each round times both sides, their order alternating, and the median round is shown),
// BENCH_THUMBS_DIR (where the generated pictures are kept between runs, default
// $TMPDIR/mirohost_bench_photos), BENCH_THUMBS_QUALITY (pictures compared, default 5).

#include "bench_support.h"

#include "core/async.h"
#include "media/thumb_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

// The process's environment, which runVips copies into each child's environment with
// VIPS_CONCURRENCY replaced by its own value.
extern char** environ;

namespace {

// Every generated picture is 4000 by 3000, 12 megapixels, and makePhoto takes both dimensions from
// here.
constexpr QSize kPhotoSize(4000, 3000);
constexpr int kPhotoQuality = 90;
// Name of the stamp file, written only after both maker processes succeed. A set left half made is
// therefore made again rather than reused, and changing this string makes every kept set stale.
const char* const kStamp = "complete-v1";

// Gives the variable's integer value only when it parses and is positive, so unset, non-numeric,
// zero or negative values all give the fallback; BENCH_THUMBS_COUNT=0 yields 200.
int envInt(const char* name, int fallback) {
    bool ok = false;
    const int v = qEnvironmentVariableIntValue(name, &ok);
    return ok && v > 0 ? v : fallback;
}

// The index is padded to four digits with zeros, so 7 gives photo_0007.jpg. The halves in main
// rely on path order following index order.
QString photoPath(const QString& dir, int index) { return QStringLiteral("%1/photo_%2.jpg").arg(dir).arg(index, 4, 10, QLatin1Char('0')); }

// A landscape-like picture: sky and ground gradients under a wavy horizon, large soft shapes,
// many small leaves and fine sensor-like noise. Compresses like a camera photo (about 3 MB
// at quality 90) and has detail at every scale, so neither decoder gets an easy picture.
QImage makePhoto(int index) {
    // The seed depends only on the index, so the same index always yields the same picture and a
    // kept set matches a freshly made one.
    std::mt19937 rng(quint32(index) * 7919u + 17u);
    // Each call draws from rng in turn, so adding, removing or reordering a draw changes every
    // later shape of that picture.
    const auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
    const int w = kPhotoSize.width();
    const int h = kPhotoSize.height();
    QImage img(kPhotoSize, QImage::Format_RGB32);
    const QColor skyTop = QColor::fromHsvF(uni(0.5, 0.7), uni(0.3, 0.7), uni(0.6, 1.0));
    const QColor skyLow = QColor::fromHsvF(uni(0.05, 0.15), uni(0.1, 0.4), uni(0.8, 1.0));
    const QColor ground = QColor::fromHsvF(uni(0.15, 0.4), uni(0.3, 0.8), uni(0.3, 0.6));
    // One horizon row per column: base times the height plus two sine waves. With base 0.5 and
    // both sines at zero the horizon sits at row 1500.
    std::vector<double> horizon(static_cast<size_t>(w));
    const double f1 = uni(1, 4), f2 = uni(5, 15), p1 = uni(0, 6), p2 = uni(0, 6), base = uni(0.4, 0.65);
    for (int x = 0; x < w; ++x)
        horizon[size_t(x)] = h * (base + 0.08 * std::sin(f1 * 6.283 * x / w + p1) + 0.02 * std::sin(f2 * 6.283 * x / w + p2));
    for (int y = 0; y < h; ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(img.scanLine(y));
        // t runs from 0 at the top row to nearly 1 at the bottom, so the sky blends from skyTop to
        // skyLow over the whole height even though only rows above the horizon use it.
        const double t = double(y) / h;
        const QRgb sky = qRgb(int(skyTop.red() * (1 - t) + skyLow.red() * t), int(skyTop.green() * (1 - t) + skyLow.green() * t),
                              int(skyTop.blue() * (1 - t) + skyLow.blue() * t));
        for (int x = 0; x < w; ++x) {
            if (y < horizon[size_t(x)]) {
                row[x] = sky;
            } else {
                // Depth below the horizon as a fraction of half the height, capped at 1. At 750
                // rows below, d is 0.5 and red, green and blue are scaled by 0.75, 0.8 and 0.85.
                const double d = std::min(1.0, (y - horizon[size_t(x)]) / (h * 0.5));
                row[x] = qRgb(int(ground.red() * (1 - 0.5 * d)), int(ground.green() * (1 - 0.4 * d)), int(ground.blue() * (1 - 0.3 * d)));
            }
        }
    }
    // Shapes are painted after the gradient fill and before the noise pass, so the noise covers
    // them too.
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 40; ++i) {
        p.setBrush(QColor::fromHsvF(uni(0, 1), uni(0.2, 0.9), uni(0.2, 0.95), uni(0.5, 1)));
        const double cx = uni(0, w), cy = uni(h * 0.3, h), rx = uni(w * 0.02, w * 0.15), ry = uni(h * 0.02, h * 0.2);
        // When i is not a multiple of 3 the shape is an ellipse, otherwise a rectangle of the same
        // extent, so two of every three are ellipses.
        if (i % 3)
            p.drawEllipse(QPointF(cx, cy), rx, ry);
        else
            p.drawRect(QRectF(cx - rx, cy - ry, 2 * rx, 2 * ry));
    }
    // Small leaves, radii 3 to 25 pixels, placed only in the lower 60 percent of the picture.
    for (int i = 0; i < 2500; ++i) {
        p.setBrush(QColor::fromHsvF(uni(0.15, 0.45), uni(0.3, 1), uni(0.15, 0.8), uni(0.4, 1)));
        p.drawEllipse(QPointF(uni(0, w), uni(h * 0.4, h)), uni(3, 25), uni(3, 25));
    }
    // The painter is ended before the noise pass writes scan lines directly.
    p.end();
    // A separate xorshift state for the noise, seeded from the index, so the noise is as
    // repeatable as the shapes.
    quint32 s = quint32(index) * 2654435761u + 1u;
    for (int y = 0; y < h; ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < w; ++x) {
            s ^= s << 13;
            s ^= s >> 17;
            s ^= s << 5;
            // The low byte modulo 17 minus 8 gives noise from -8 to +8, added equally to all three
            // channels and clamped to 0..255.
            const int n = int(s & 0xff) % 17 - 8;
            const QRgb c = row[x];
            row[x] = qRgb(qBound(0, qRed(c) + n, 255), qBound(0, qGreen(c) + n, 255), qBound(0, qBlue(c) + n, 255));
        }
    }
    return img;
}

// Child mode: writes pictures [from, to) into dir.
int makePhotos(const QString& dir, int from, int to) {
    for (int i = from; i < to; ++i) {
        // Writes to a .part name and renames only after success, so a photo path exists only for a
        // finished file, which is what ensurePhotos checks.
        QImageWriter writer(photoPath(dir, i) + QStringLiteral(".part"), "jpeg");
        writer.setQuality(kPhotoQuality);
        // A failed write or rename ends the child with code 1, which ensurePhotos treats as
        // failure of the whole set.
        if (!writer.write(makePhoto(i))) return 1;
        if (!QFile::rename(photoPath(dir, i) + QStringLiteral(".part"), photoPath(dir, i))) return 1;
    }
    return 0;
}

// The pictures, generated by two child processes the first time (not timed; this process's
// memory figures stay untouched by it).
std::optional<QStringList> ensurePhotos(const QString& dir, int count) {
    QStringList paths;
    for (int i = 0; i < count; ++i) paths << photoPath(dir, i);
    const QString stamp = dir + QStringLiteral("/") + QString::fromLatin1(kStamp);
    // The set counts as complete only when the stamp and every wanted path exist, so raising the
    // count remakes all pictures while lowering it reuses the kept ones.
    bool complete = QFileInfo::exists(stamp);
    for (const QString& p : paths) complete = complete && QFileInfo::exists(p);
    if (complete) return paths;

    QDir().mkpath(dir);
    // The stamp is removed before making, so a run that fails midway leaves none and the next run
    // starts over.
    QFile::remove(stamp);
    std::printf("making %d pictures of %dx%d in %s (once; kept for later runs)\n", count, kPhotoSize.width(),
                kPhotoSize.height(), qPrintable(dir));
    std::fflush(stdout);
    std::vector<std::unique_ptr<QProcess>> makers;
    // Half rounds up: count 5 gives the ranges [0,3) and [3,5); count 1 gives [0,1) and an empty
    // [1,1).
    const int half = (count + 1) / 2;
    for (const auto& [from, to] : {std::pair{0, half}, std::pair{half, count}}) {
        auto maker = std::make_unique<QProcess>();
        maker->setProcessChannelMode(QProcess::ForwardedChannels);
        // Each child runs this same executable with --make-photos, which main handles before
        // anything else.
        maker->start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--make-photos"), dir, QString::number(from), QString::number(to)});
        makers.push_back(std::move(maker));
    }
    for (auto& maker : makers) {
        // Each child gets up to 1,200,000 ms; a timeout or a nonzero exit returns nullopt and
        // leaves no stamp.
        if (!maker->waitForFinished(1'200'000) || maker->exitCode() != 0) return std::nullopt;
    }
    // Opening for writing creates the empty stamp file, which is closed when the temporary QFile
    // is destroyed.
    QFile(stamp).open(QIODevice::WriteOnly);
    return paths;
}

// Reads every picture once, so both sides find them in the page cache.
void warmCache(const QStringList& paths) {
    // One 1 MiB buffer is reused for every file and its contents are thrown away; only the reads
    // matter.
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (const QString& p : paths) {
        QFile f(p);
        // An unreadable file is skipped here; the timed sides will then fail on it.
        if (!f.open(QIODevice::ReadOnly)) continue;
        while (f.read(chunk.data(), chunk.size()) > 0) {
        }
    }
}

// One run of one side: wall time, CPU time, peak resident memory in KiB, and the number of outputs
// that pass isThumbnail.
struct Side {
    double seconds = 0;
    double cpuSeconds = 0;
    long peakKiB = 0;
    int made = 0;
};

// Takes path by value so it stays alive while the coroutine is suspended. done is raised on every
// completion, failed or not, so the wait in runOurs can end; only non-empty results are kept.
QCoro::Task<> fetch(ThumbService* service, QString path, int* done, std::vector<QByteArray>* outputs) {
    auto task = service->get(path);
    const std::optional<QByteArray> bytes = co_await std::move(task);
    if (bytes && !bytes->isEmpty()) outputs->push_back(*bytes);
    ++*done;
}

// A thumbnail counts only when it decodes and its longer side is 200 pixels, as asked.
bool isThumbnail(const QImage& image) { return !image.isNull() && std::max(image.width(), image.height()) == 200; }

// A fresh temporary directory and a fresh ThumbService on each call give every run empty caches.
Side runOurs(const QStringList& paths) {
    QTemporaryDir cache;
    Side side;
    bench::resetPeakRss();
    const double cpuBefore = bench::processCpuSeconds();
    int done = 0;
    std::vector<QByteArray> outputs;
    {
        ThumbService service(cache.filePath(QStringLiteral("thumbs")));
        QElapsedTimer timer;
        timer.start();
        // All requests are started before any completes; detach leaves each task running on its
        // own while spinUntil waits for done to reach the count.
        for (const QString& p : paths) detach(fetch(&service, p, &done, &outputs));
        bench::spinUntil([&] { return done == int(paths.size()); }, 1'500'000);
        // Time is read inside the block, so the service's destruction is not timed; the peak and
        // CPU figures below are read after it and include it.
        side.seconds = double(timer.nsecsElapsed()) / 1e9;
    }
    side.peakKiB = bench::peakRssKiB();
    side.cpuSeconds = bench::processCpuSeconds() - cpuBefore;
    // Checked after the clock stopped: decoding them is not part of the work timed.
    for (const QByteArray& jpeg : outputs) side.made += isThumbnail(QImage::fromData(jpeg, "JPEG")) ? 1 : 0;
    return side;
}

// vipsthumbnail over the pictures: one process per group, all groups at once, each with
// `threads` threads. Peak memory is the sum of the processes' peaks (they run side by side).
Side runVips(const std::vector<QStringList>& groups, int threads, const QString& outDir) {
    Side side;
    // The output directory is emptied first, so made counts only this run's files.
    QDir(outDir).removeRecursively();
    QDir().mkpath(outDir);
    std::vector<QByteArray> env;
    for (char** e = environ; *e; ++e)
        if (!QByteArray(*e).startsWith("VIPS_CONCURRENCY=")) env.emplace_back(*e);
    env.emplace_back("VIPS_CONCURRENCY=" + QByteArray::number(threads));
    std::vector<char*> envp;
    for (QByteArray& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    QElapsedTimer timer;
    timer.start();
    std::vector<pid_t> children;
    for (const QStringList& group : groups) {
        // The -o pattern puts each thumbnail in outDir under the input's base name with .jpg at
        // quality 72; compareQuality looks files up by that name.
        std::vector<QByteArray> args = {"vipsthumbnail", "-s", "200", "-o", (outDir + QStringLiteral("/%s.jpg[Q=72]")).toLocal8Bit()};
        for (const QString& p : group) args.push_back(p.toLocal8Bit());
        std::vector<char*> argv;
        for (QByteArray& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        // posix_spawnp searches PATH for the program; if a spawn fails, the returned side has made
        // 0, which main reports as failure.
        if (posix_spawnp(&pid, "vipsthumbnail", nullptr, nullptr, argv.data(), envp.data()) != 0) return side;
        children.push_back(pid);
    }
    bool ok = true;
    for (const pid_t pid : children) {
        int status = 0;
        rusage usage{};
        // wait4 yields the child's own resource usage, so memory and CPU are counted per process
        // and summed.
        if (wait4(pid, &status, 0, &usage) != pid) return side;
        // ok stays true only when every child exited with status 0; otherwise no output is
        // counted.
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        side.peakKiB += usage.ru_maxrss;
        // CPU time is user plus system time of each child, seconds and microseconds added
        // separately.
        side.cpuSeconds += double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    // The clock stops only after every child is reaped, so process start-up and exit are timed.
    side.seconds = double(timer.nsecsElapsed()) / 1e9;
    if (ok)
        for (const QString& name : QDir(outDir).entryList(QDir::Files)) side.made += isThumbnail(QImage(outDir + u'/' + name)) ? 1 : 0;
    return side;
}

struct Difference {
    double mad = 0;  // mean absolute difference per channel, 0…255
    double psnr = 0;
};

// Returns -1 for both fields when the sizes differ or the first picture is null; callers test mad
// below zero.
Difference compare(const QImage& a, const QImage& b) {
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    if (x.size() != y.size() || x.isNull()) return {-1, -1};
    double abs = 0;
    double sq = 0;
    for (int row = 0; row < x.height(); ++row) {
        const QRgb* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const QRgb* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            for (const int d : {qRed(p[col]) - qRed(q[col]), qGreen(p[col]) - qGreen(q[col]), qBlue(p[col]) - qBlue(q[col])}) {
                abs += std::abs(d);
                sq += double(d) * d;
            }
        }
    }
    // n counts channel samples: a 200 by 150 picture gives 90,000.
    const double n = 3.0 * x.width() * x.height();
    const double mse = sq / n;
    // PSNR is 10 log10 of 255 squared over the MSE; an MSE of 6.5 gives about 40 dB. Identical
    // pictures get 99 instead of infinity.
    return {abs / n, mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99};
}

struct Quality {
    Difference scaled;    // our picture before encoding vs the reference
    Difference encoded;   // our JPEG vs the reference
    Difference vips;      // vipsthumbnail's JPEG vs the reference
    int pictures = 0;
    // A picture whose sides differ from the reference's cannot be compared: that fails the benchmark.
    int mismatched = 0;
};

// The reference is what the description asks for literally: the full-size decode, shrunk by
// area averaging to the same size.
Quality compareQuality(const QStringList& paths, const QString& vipsDir, int count) {
    Quality q;
    // Only the first count pictures are compared, or every picture when count is larger.
    for (int i = 0; i < std::min<int>(count, int(paths.size())); ++i) {
        ThumbArgs args;
        args.path = paths[i];
        const std::optional<QImage> ours = thumbImage(args);
        const std::optional<QByteArray> jpeg = generateThumb(args);
        QImageReader reader(paths[i]);
        reader.setAutoTransform(true);
        QImage full = reader.read();
        // A picture that fails to produce ours, our JPEG or the full decode is skipped and counts
        // neither as compared nor as mismatched.
        if (!ours || !jpeg || full.isNull()) continue;
        full.convertTo(QImage::Format_RGB32);
        // The reference takes our picture's exact size, so a mismatch can only come from our JPEG
        // or the vipsthumbnail file.
        const QImage reference = full.scaled(ours->size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        // The vipsthumbnail output is found by base name plus .jpg, matching the -o pattern
        // runVips passes.
        const QImage vips(QStringLiteral("%1/%2").arg(vipsDir, QFileInfo(paths[i]).completeBaseName() + QStringLiteral(".jpg")));
        const Difference s = compare(*ours, reference);
        const Difference e = compare(QImage::fromData(*jpeg, "JPEG"), reference);
        const Difference v = compare(vips, reference);
        if (s.mad < 0 || e.mad < 0 || v.mad < 0) {
            std::fprintf(stderr, "  %s: sizes differ (ours %dx%d, vips %dx%d)\n", qPrintable(QFileInfo(paths[i]).fileName()), ours->width(),
                         ours->height(), vips.width(), vips.height());
            ++q.mismatched;
            continue;
        }
        std::printf("  %s: scaled mad %.2f psnr %.1f dB | our jpeg mad %.2f psnr %.1f dB | vips jpeg mad %.2f psnr %.1f dB\n",
                    qPrintable(QFileInfo(paths[i]).fileName()), s.mad, s.psnr, e.mad, e.psnr, v.mad, v.psnr);
        // Sums per picture, divided by the picture count below; PSNR is averaged in decibels.
        for (auto [sum, d] : {std::pair{&q.scaled, s}, std::pair{&q.encoded, e}, std::pair{&q.vips, v}}) {
            sum->mad += d.mad;
            sum->psnr += d.psnr;
        }
        ++q.pictures;
    }
    // Skips the division when nothing was compared, leaving every average at zero.
    if (q.pictures > 0) {
        for (Difference* d : {&q.scaled, &q.encoded, &q.vips}) {
            d->mad /= q.pictures;
            d->psnr /= q.pictures;
        }
    }
    return q;
}

} // namespace

int main(int argc, char** argv) {
    // Child mode is recognised before any application object exists and needs exactly the flag, a
    // directory and two indexes.
    if (argc == 5 && QByteArray(argv[1]) == "--make-photos") {
        // Uses the offscreen platform unless one is already set, so the child starts without a
        // display.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        QGuiApplication app(argc, argv);
        // The indexes are parsed with toInt, which gives 0 for text that is not a number.
        return makePhotos(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toInt(), QByteArray(argv[4]).toInt());
    }
    QCoreApplication app(argc, argv);
    const int count = envInt("BENCH_THUMBS_COUNT", 200);
    const int roundCount = envInt("BENCH_THUMBS_ROUNDS", 3);
    const QString dir = qEnvironmentVariableIsEmpty("BENCH_THUMBS_DIR")
                            ? QDir::tempPath() + QStringLiteral("/mirohost_bench_photos")
                            : qEnvironmentVariable("BENCH_THUMBS_DIR");

    const std::optional<QStringList> paths = ensurePhotos(dir, count);
    if (!paths) {
        std::fprintf(stderr, "could not make the pictures in %s\n", qPrintable(dir));
        return 1;
    }
    qint64 bytes = 0;
    for (const QString& p : *paths) bytes += QFileInfo(p).size();
    // Dividing by count is defined because envInt never returns less than 1.
    std::printf("%d pictures of %dx%d, %.1f MB in all (%.2f MB each on average), 200 px thumbnails, quality 72\n", count,
                kPhotoSize.width(), kPhotoSize.height(), bytes / 1e6, bytes / 1e6 / count);
    std::printf("ours: ThumbService, 2 workers, empty caches, all %d asked at once | anchor: vipsthumbnail -s 200, "
                "VIPS_CONCURRENCY=2, one process | also: two vipsthumbnail processes of one thread, half the pictures each\n",
                count);

    QTemporaryDir vipsOut;
    const QString vipsDir = vipsOut.filePath(QStringLiteral("vips"));
    const QString splitDir = vipsOut.filePath(QStringLiteral("split"));
    const std::vector<QStringList> together = {*paths};
    // The first half gets count / 2 rounded down: 5 pictures split into 2 and 3.
    const std::vector<QStringList> halves = {paths->mid(0, count / 2), paths->mid(count / 2)};
    struct Round {
        Side ours, vips, split;
    };
    std::vector<Round> rounds;
    for (int r = 0; r < roundCount; ++r) {
        Round round;
        // The order turns from round to round, so a drift in the machine's load falls on every side.
        for (int turn = 0; turn < 3; ++turn) {
            warmCache(*paths);
            // The order rotates: round 1 runs ours, vips, split; round 2 vips, split, ours; round
            // 3 split, ours, vips.
            switch ((turn + r) % 3) {
            case 0: round.ours = runOurs(*paths); break;
            // vipsDir is reused each round and emptied by runVips, so compareQuality reads the
            // last vips run's files.
            case 1: round.vips = runVips(together, 2, vipsDir); break;
            default: round.split = runVips(halves, 1, splitDir); break;
            }
        }
        std::printf("round %d: ours %.2f s (cpu %.2f s, peak %ld KiB) | vips %.2f s (cpu %.2f s, peak %ld KiB) | "
                    "vips in two processes %.2f s (cpu %.2f s, peaks together %ld KiB)\n",
                    r + 1, round.ours.seconds, round.ours.cpuSeconds, round.ours.peakKiB, round.vips.seconds,
                    round.vips.cpuSeconds, round.vips.peakKiB, round.split.seconds, round.split.cpuSeconds, round.split.peakKiB);
        std::fflush(stdout);
        // A round with any missing or wrong-sized thumbnail stops the benchmark before any
        // summary.
        if (round.ours.made != count || round.vips.made != count || round.split.made != count) {
            std::fprintf(stderr, "a side did not make every thumbnail of 200 px (ours %d, vips %d, vips in two processes %d of %d)\n",
                         round.ours.made, round.vips.made, round.split.made, count);
            return 1;
        }
        rounds.push_back(round);
    }
    // The round whose ratio is the median (the slower of the middle two for an even count).
    std::sort(rounds.begin(), rounds.end(),
              [](const Round& a, const Round& b) { return a.ours.seconds / a.vips.seconds < b.ours.seconds / b.vips.seconds; });
    // With the default 3 rounds the median is index 1 after sorting by the ours-to-vips time
    // ratio.
    const Round& median = rounds[rounds.size() / 2];
    long oursPeak = 0;
    long vipsPeak = 0;
    // The peaks reported are the largest over all rounds, not those of the median round.
    for (const Round& r : rounds) {
        oursPeak = std::max(oursPeak, r.ours.peakKiB);
        vipsPeak = std::max(vipsPeak, r.vips.peakKiB);
    }

    std::printf("quality against an area-averaged scale of the full-size decode (mean absolute difference per channel, PSNR):\n");
    const Quality q = compareQuality(*paths, vipsDir, envInt("BENCH_THUMBS_QUALITY", 5));
    std::printf("  mean over %d: scaled mad %.2f psnr %.1f dB | our jpeg mad %.2f psnr %.1f dB | vips jpeg mad %.2f psnr %.1f dB\n",
                q.pictures, q.scaled.mad, q.scaled.psnr, q.encoded.mad, q.encoded.psnr, q.vips.mad, q.vips.psnr);
    // The benchmark fails when any picture was mismatched or none could be compared.
    if (q.mismatched > 0 || q.pictures == 0) {
        std::fprintf(stderr, "quality: %d pictures compared, %d of different sizes\n", q.pictures, q.mismatched);
        return 1;
    }
    std::printf("goal: at most 1.5 x vipsthumbnail's time\n");
    // The final machine-readable line; its quality figures come from our picture before encoding.
    std::printf("BENCH thumbs figure=%.2f anchor=%.2f ratio=%.2f unit=s peak_rss_kib=%ld vips_peak_rss_kib=%ld "
                "cpu_s=%.2f vips_cpu_s=%.2f vips_split_s=%.2f quality_mad=%.2f quality_psnr_db=%.1f\n",
                median.ours.seconds, median.vips.seconds, median.ours.seconds / median.vips.seconds, oursPeak, vipsPeak,
                median.ours.cpuSeconds, median.vips.cpuSeconds, median.split.seconds, q.scaled.mad, q.scaled.psnr);
    return 0;
}
