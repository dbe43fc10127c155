/*
 * Checks ThumbService, which turns a picture's path into JPEG thumbnail bytes through the
 * coroutine get(). Answers come from a memory cache bounded by entry count and total bytes, then
 * from an optional disk cache folder whose file names are keyed by lower-cased path, modification
 * time and size. Otherwise they come from a generation that runs in one of two slots, which
 * simultaneous requests for one path join. Fetch starts a get() without awaiting it and records
 * the outcome in shared state, and getNow spins the event loop until that outcome is in. The sized
 * generator replaces decoding with bytes of a chosen length so limits can be hit exactly, and
 * HeldGenerator keeps generations running until released.
 */
#include "media/thumb_service.h"

#include "core/async.h"
#include "held_generator.h"
#include "support/test_env.h"
#include "thumb_images.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#endif

using namespace thumbimg;

namespace {

// One get() started and left to run; its outcome is read once it is done.
class Fetch {
    // Shared with the running coroutine; done is set only after bytes is assigned, and bytes stays
    // empty when get() yields no thumbnail.
    struct State {
        bool done = false;
        std::optional<QByteArray> bytes;
    };

public:
    // The coroutine is detached, not awaited, so the constructor does not wait for the outcome,
    // which is read later through m_state.
    Fetch(ThumbService& service, const QString& path) { detach(run(&service, path, m_state)); }
    bool done() const { return m_state->done; }
    const std::optional<QByteArray>& bytes() const { return m_state->bytes; }

private:
    // Takes the service pointer, the path and the state by value, because a coroutine keeps its
    // parameters across suspensions and references to the caller's arguments could dangle; the
    // shared pointer keeps State alive even if the Fetch goes first.
    static QCoro::Task<> run(ThumbService* service, QString path, std::shared_ptr<State> state) {
        auto task = service->get(path);
        state->bytes = co_await std::move(task);
        state->done = true;
    }
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// Waits up to ten seconds; an empty optional means get() failed or never finished.
std::optional<QByteArray> getNow(ThumbService& service, const QString& path) {
    const Fetch fetch(service, path);
    EXPECT_TRUE(spinUntil([&] { return fetch.done(); }, 10000));
    return fetch.bytes();
}

// A generation step that is quick and counts its calls; the thumbnail is `size` bytes.
ThumbService::Generator sized(qint64 size) {
    // Ignores the file's contents, so files holding only "x" work, and never fails. The bytes are
    // 'x' with the path written over the start: for a size of 10 and an ASCII path of 10 or more
    // characters they are the path's first 10 bytes, which lets a served thumbnail be traced back
    // to its file.
    return [size](const ThumbArgs& args) -> std::optional<QByteArray> {
        QByteArray bytes(qsizetype(size), 'x');
        bytes.replace(0, std::min<qsizetype>(args.path.size(), bytes.size()), args.path.toUtf8().left(bytes.size()));
        return bytes;
    };
}

class ThumbServiceTest : public ::testing::Test {
protected:
    TempHome home;

    QString picture(const QString& name, QSize size = {400, 300}) {
        const QString path = home.file(name);
        EXPECT_TRUE(writeFile(path, encode(quarters(size), "png")));
        return path;
    }
    QString file(const QString& name, const QByteArray& bytes) {
        const QString path = home.file(name);
        EXPECT_TRUE(writeFile(path, bytes));
        return path;
    }
    // Documents subfolder of the temporary home; it does not exist until a service writes to it.
    QString cacheDir() const { return home.file(QStringLiteral("Documents/mirohost_thumbs")); }
    // Uses the file's current modification time in milliseconds and its size, so it names the
    // cache file only for the file as it is now and must be asked again after the file changes.
    QString cacheFileOf(const QString& path) const {
        const QFileInfo info(path);
        return cacheDir() + QLatin1Char('/') +
               ThumbService::_key(path, info.lastModified().toMSecsSinceEpoch(), info.size()) + QStringLiteral(".jpg");
    }
};

// Only the last extension counts, in any letter case: "/x/y/.png" is an image, while
// "photo.jpg.zip", an extension on a folder as in "/albums.jpg/README", a bare "jpg" and a name
// ending in a dot are not.
TEST(ThumbNames, ImageByTheLastExtensionInAnyCase) {
    const struct {
        const char* name;
        bool image;
    } cases[] = {
        {"IMG_0001.JPG", true}, {"a.jpeg", true}, {"b.Png", true},  {"c.gif", true},
        {"d.webp", true},       {"e.BMP", true},  {"/x/y/.png", true}, {"photo.tiff", false},
        {"photo.jpg.zip", false}, {"README", false}, {"/albums.jpg/README", false}, {"jpg", false},
        {"trailing.", false},   {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ThumbService::isImage(QString::fromUtf8(c.name)), c.image) << c.name;
}

// The first two cases differ only in letter case and share one key, so the path is lower-cased
// before hashing; the last two checks show that a change of time or of size alone gives a new key.
TEST(ThumbNames, KeyIsTheMd5OfLowerCasedPathTimeAndSize) {
    const struct {
        const char* path;
        qint64 mtime;
        qint64 size;
        const char* key;
    } cases[] = {
        {"C:\\Users\\Amy\\Pictures\\IMG_0001.JPG", 1700000000123, 2457600, "dcbe1c13c2389ce1f465a33c21149dd7"},
        {"c:\\users\\amy\\pictures\\img_0001.jpg", 1700000000123, 2457600, "dcbe1c13c2389ce1f465a33c21149dd7"},
        {"/HOME/Amy/图片/海边.PNG", 0, 1, "bbf9c3f59338440d4b6158f6f60f4ff0"},
        {"/photos/a%1b.gif", 1700000000999, 25165824, "e50e8c537096a9efc9037f994cd2e80a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ThumbService::_key(QString::fromUtf8(c.path), c.mtime, c.size), QLatin1String(c.key)) << c.path;
    EXPECT_NE(ThumbService::_key("/a.jpg", 1, 2), ThumbService::_key("/a.jpg", 2, 2));
    EXPECT_NE(ThumbService::_key("/a.jpg", 1, 2), ThumbService::_key("/a.jpg", 1, 3));
}

#ifdef Q_OS_UNIX
// The modification time is set to 1,700,000,000 s and 123,999,999 ns (times[1]; times[0] is the
// access time). The key must use 1,700,000,000,123 ms, so the nanoseconds are cut off, not rounded
// up to 124.
TEST_F(ThumbServiceTest, KeyTakesTheModificationTimeInWholeMilliseconds) {
    const QString path = picture(QStringLiteral("when.png"));
    const timespec times[2] = {{1700000000, 0}, {1700000000, 123'999'999}};
    ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    ThumbService service(cacheDir());
    ASSERT_TRUE(getNow(service, path).has_value());
    const QString key = ThumbService::_key(path, 1'700'000'000'123, QFileInfo(path).size());
    EXPECT_TRUE(QFileInfo::exists(cacheDir() + "/" + key + ".jpg")) << QDir(cacheDir()).entryList().join(",").toStdString();
}
#endif

// 301 one-byte files; the first 300 fill the cache at 10 bytes per thumbnail, 3000 in all.
// Generation counts tell hits from misses: 300 after the hit on paths[0], 301 after paths[300],
// unchanged for paths[0], then 302 for paths[1].
TEST_F(ThumbServiceTest, MemoryCacheKeepsThe300MostRecentlyUsed) {
    ThumbService service(std::nullopt);
    service.setGenerator(sized(10));
    QStringList paths;
    for (int i = 0; i <= ThumbService::kMemoryEntries; ++i) paths << file(QStringLiteral("m%1.png").arg(i), "x");
    for (int i = 0; i < ThumbService::kMemoryEntries; ++i) ASSERT_TRUE(getNow(service, paths[i]).has_value());
    EXPECT_EQ(service.memoryEntries(), 300);
    EXPECT_EQ(service.memoryBytes(), 3000);
    ASSERT_TRUE(getNow(service, paths[0]).has_value());  // a memory hit: now the most recent
    EXPECT_EQ(service.generationCount(), 300);

    ASSERT_TRUE(getNow(service, paths[300]).has_value());
    EXPECT_EQ(service.memoryEntries(), 300);
    EXPECT_EQ(service.generationCount(), 301);
    // The least recently used one (1, not 0) left; asking for it generates it again.
    ASSERT_TRUE(getNow(service, paths[0]).has_value());
    EXPECT_EQ(service.generationCount(), 301);
    ASSERT_TRUE(getNow(service, paths[1]).has_value());
    EXPECT_EQ(service.generationCount(), 302);
}

// 8 MiB is 8,388,608 bytes, and the limit is inclusive. Adding 1 byte to two 4 MiB entries drops
// the older one, leaving 4 MiB + 1. An 8 MiB + 1 thumbnail is still over the limit once every
// older entry is gone, so it is dropped too and the cache ends empty. Each case starts a new
// service.
TEST_F(ThumbServiceTest, MemoryCacheKeepsAtMost8MiB) {
    const qint64 mib = 1 << 20;
    const struct {
        const char* name;
        QList<qint64> sizes;  // generated in this order
        int entries;
        qint64 bytes;
    } cases[] = {
        {"exactly 8 MiB stays", {4 * mib, 4 * mib}, 2, 8 * mib},
        {"one byte over drops the oldest", {4 * mib, 4 * mib, 1}, 2, 4 * mib + 1},
        {"a thumbnail over the limit alone empties the cache, itself included", {mib, 2 * mib, 8 * mib + 1}, 0, 0},
        {"the cache fills again afterwards", {8 * mib + 1, 1000}, 1, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ThumbService service(std::nullopt);
        int n = 0;
        for (const qint64 size : c.sizes) {
            service.setGenerator(sized(size));
            const std::optional<QByteArray> bytes =
                getNow(service, file(QStringLiteral("b%1-%2.png").arg(n++).arg(size), "x"));
            ASSERT_TRUE(bytes.has_value());
            EXPECT_EQ(bytes->size(), size);  // served even when the cache cannot keep it
        }
        EXPECT_EQ(service.memoryEntries(), c.entries);
        EXPECT_EQ(service.memoryBytes(), c.bytes);
    }
}

// Every generation is held, so the service keeps two running and the rest waiting; the signal
// records the order in which generations start.
TEST_F(ThumbServiceTest, SlotsAreHandedOverFirstComeFirstServed) {
    ThumbService service(std::nullopt);
    HeldGenerator held(QByteArray("jpeg"));
    service.setGenerator(held.function());
    QStringList started;
    QObject::connect(&service, &ThumbService::generationStarted, [&](const QString& p) { started << p; });

    QStringList paths;
    std::vector<std::unique_ptr<Fetch>> fetches;
    for (const char* name : {"a.png", "b.png", "c.png", "d.png", "e.png"}) {
        paths << file(QString::fromLatin1(name), "x");
        fetches.push_back(std::make_unique<Fetch>(service, paths.back()));
        const int asked = int(fetches.size());
        // Each request is in line before the next one asks.
        ASSERT_TRUE(spinUntil([&] { return service.runningCount() + service.waitingCount() == asked; }));
    }
    EXPECT_EQ(service.runningCount(), 2);
    EXPECT_EQ(service.waitingCount(), 3);
    EXPECT_EQ(started, QStringList({paths[0], paths[1]}));

    // Whichever generation ends, its slot goes to the longest waiting request.
    const struct {
        int release;
        QString startsNext;
        int waiting;
    } steps[] = {{1, paths[2], 2}, {0, paths[3], 1}, {3, paths[4], 0}};
    // Trace: releasing b (index 1) starts c with two still waiting, releasing a starts d with one,
    // and releasing d starts e with none; two keep running throughout.
    for (const auto& step : steps) {
        held.release(paths[step.release]);
        ASSERT_TRUE(spinUntil([&] { return fetches[size_t(step.release)]->done(); }));
        ASSERT_TRUE(spinUntil([&] { return started.contains(step.startsNext); }));
        EXPECT_EQ(started.last(), step.startsNext);
        EXPECT_EQ(service.runningCount(), 2);
        EXPECT_EQ(service.waitingCount(), step.waiting);
    }
    held.releaseAll();
    for (auto& f : fetches) ASSERT_TRUE(spinUntil([&] { return f->done(); }));
    // Every request gets the bytes the held generator was built with.
    for (auto& f : fetches) EXPECT_EQ(f->bytes(), QByteArray("jpeg"));
    EXPECT_EQ(service.runningCount(), 0);
    EXPECT_EQ(service.waitingCount(), 0);
    // The generations that ran are the ones announced. Two that start together on the two
    // workers may enter the generator in either order, so the order is judged above only.
    QStringList ran = held.started();
    ran.sort();
    started.sort();
    EXPECT_EQ(ran, started);
}

// The first request's generation has started before the second and third ask, so both join it: two
// joins, one generation, and all three get the same bytes, a 200 × 150 JPEG from the 400 × 300
// picture.
TEST_F(ThumbServiceTest, SimultaneousRequestsOfOnePictureShareOneGeneration) {
    ThumbService service(std::nullopt);
    HeldGenerator held;
    service.setGenerator(held.function());
    const QString path = picture(QStringLiteral("same.png"));
    const Fetch first(service, path);
    ASSERT_TRUE(spinUntil([&] { return service.generationCount() == 1; }));
    const Fetch second(service, path);
    const Fetch third(service, path);
    ASSERT_TRUE(spinUntil([&] { return service.joinedCount() == 2; }));
    held.releaseAll();
    ASSERT_TRUE(spinUntil([&] { return first.done() && second.done() && third.done(); }));
    ASSERT_TRUE(first.bytes().has_value());
    EXPECT_EQ(second.bytes(), first.bytes());
    EXPECT_EQ(third.bytes(), first.bytes());
    EXPECT_EQ(service.generationCount(), 1);
    EXPECT_EQ(decodeJpeg(*first.bytes()).size(), QSize(200, 150));
}

TEST_F(ThumbServiceTest, DiskCacheIsWrittenOnceAndReusedByANewService) {
    const QString path = picture(QStringLiteral("beach.png"));
    ASSERT_FALSE(QFileInfo::exists(cacheDir()));
    std::optional<QByteArray> made;
    {
        ThumbService service(cacheDir());
        made = getNow(service, path);
        ASSERT_TRUE(made.has_value());
        EXPECT_EQ(service.generationCount(), 1);
    }
    QFile cached(cacheFileOf(path));
    ASSERT_TRUE(cached.open(QIODevice::ReadOnly));  // the folder was created on the first write
    EXPECT_EQ(cached.readAll(), *made);
    // The folder holds exactly one file, named by the key.
    EXPECT_EQ(QDir(cacheDir()).entryList(QDir::Files), QStringList{QFileInfo(cacheFileOf(path)).fileName()});

    ThumbService again(cacheDir());
    // A one-byte generator: had this service generated, its bytes would differ from made, so
    // equality and a generation count of 0 show the disk file was read; it is then kept in memory.
    again.setGenerator(sized(1));
    EXPECT_EQ(getNow(again, path), made);
    EXPECT_EQ(again.generationCount(), 0);
    EXPECT_EQ(again.memoryEntries(), 1);
}

// An empty cache file counts as a miss, so the thumbnail is generated and written over it. With a
// folder at the cache file's path a generation also runs; that case checks only that the bytes are
// returned.
TEST_F(ThumbServiceTest, EmptyOrUnreadableCacheFilesAreMadeAgain) {
    const struct {
        const char* name;
        std::function<void(const QString& cacheFile)> spoil;
        bool rewritten;
    } cases[] = {
        {"an empty cache file", [](const QString& f) { writeFile(f, {}); }, true},
        {"a folder in the cache file's place", [](const QString& f) { QDir().mkpath(f); }, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = picture(QStringLiteral("spoilt%1.png").arg(n++));
        // The folder is made first so the spoilt entry can be placed inside it.
        ASSERT_TRUE(QDir().mkpath(cacheDir()));
        c.spoil(cacheFileOf(path));
        ThumbService service(cacheDir());
        const std::optional<QByteArray> bytes = getNow(service, path);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(service.generationCount(), 1);
        QFile cached(cacheFileOf(path));
        if (c.rewritten) {
            ASSERT_TRUE(cached.open(QIODevice::ReadOnly));
            EXPECT_EQ(cached.readAll(), *bytes);
        }
    }
}

TEST_F(ThumbServiceTest, ReplacedFileGetsANewThumbnailAndTheOldOneStaysOnDisk) {
    const QString path = home.file(QStringLiteral("photo.png"));
    ASSERT_TRUE(writeFile(path, encode(quarters({400, 300}), "png")));
    ThumbService service(cacheDir());
    const std::optional<QByteArray> before = getNow(service, path);
    const QString oldCache = cacheFileOf(path);
    ASSERT_TRUE(before.has_value());

    // Same path, new content: a 300 × 400 all-blue PNG.
    ASSERT_TRUE(writeFile(path, encode(quarters({300, 400}, QImage::Format_RGB32, Qt::blue, Qt::blue, Qt::blue, Qt::blue), "png")));
    QFile replaced(path);
    // The file is opened only to set its modification time 5 s ahead, so the key changes even if
    // the rewrite landed in the same millisecond and kept the same size.
    ASSERT_TRUE(replaced.open(QIODevice::Append));
    ASSERT_TRUE(replaced.setFileTime(QDateTime::currentDateTime().addSecs(5), QFileDevice::FileModificationTime));
    replaced.close();
    const std::optional<QByteArray> after = getNow(service, path);
    ASSERT_TRUE(after.has_value());
    // The new portrait picture gives a 150 × 200 thumbnail, generated afresh under a new key, and
    // the old cache file is not removed.
    EXPECT_EQ(decodeJpeg(*after).size(), QSize(150, 200));
    EXPECT_NE(cacheFileOf(path), oldCache);
    EXPECT_TRUE(QFileInfo::exists(oldCache));
    EXPECT_TRUE(QFileInfo::exists(cacheFileOf(path)));
    EXPECT_EQ(service.generationCount(), 2);
}

// notes.png holds text, so generation fails; the failure is kept neither in memory nor on disk,
// and the next request generates again.
TEST_F(ThumbServiceTest, FailuresAreNotRemembered) {
    const QString notes = file(QStringLiteral("notes.png"), "Remember to buy milk.\n");
    ThumbService service(cacheDir());
    EXPECT_FALSE(getNow(service, notes).has_value());
    EXPECT_FALSE(getNow(service, notes).has_value());
    EXPECT_EQ(service.generationCount(), 2);  // the second request tried again
    EXPECT_EQ(service.memoryEntries(), 0);
    EXPECT_EQ(service.runningCount(), 0);
    EXPECT_FALSE(QFileInfo::exists(cacheFileOf(notes)));
}

// The limit comes from ThumbArgs' default, 25,165,824 bytes as the case names state. padded
// appends zero bytes to a 4000 × 3000 JPEG so only the file size changes: at exactly the limit it
// is decoded to 200 × 150, and one byte over it is refused. A missing file, a folder and an empty
// file are refused too, all with no generation run.
TEST_F(ThumbServiceTest, FilesOutsideTheLimitsAreRefusedBeforeAnyDecoding) {
    const QByteArray jpeg = encode(quarters({4000, 3000}), "jpeg", 90);
    const qint64 limit = ThumbArgs{}.maxFileBytes;
    const auto padded = [&](qint64 size) { return jpeg + QByteArray(qsizetype(size - jpeg.size()), '\0'); };
    // A folder with a JPEG name, so its name alone would pass.
    ASSERT_TRUE(QDir().mkpath(home.file("folder.jpg")));
    const struct {
        const char* name;
        QString path;
        bool decoded;
    } cases[] = {
        {"a missing file", home.file(QStringLiteral("missing.jpg")), false},
        {"a folder", home.file(QStringLiteral("folder.jpg")), false},
        {"an empty file", file(QStringLiteral("empty.jpg"), {}), false},
        {"25,165,825 bytes", file(QStringLiteral("over.jpg"), padded(limit + 1)), false},
        {"exactly 25,165,824 bytes", file(QStringLiteral("limit.jpg"), padded(limit)), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh service per case keeps generation counts separate.
        ThumbService service(std::nullopt);
        const std::optional<QByteArray> bytes = getNow(service, c.path);
        EXPECT_EQ(bytes.has_value(), c.decoded);
        EXPECT_EQ(service.generationCount(), c.decoded ? 1 : 0);
        if (bytes) {
            EXPECT_EQ(decodeJpeg(*bytes).size(), QSize(200, 150));
        }
    }
}

// Without a cache folder the second request is a memory hit, and the home holds nothing but the
// picture, hidden entries included.
TEST_F(ThumbServiceTest, WithoutACacheFolderNothingIsWritten) {
    const QString path = picture(QStringLiteral("mem.png"));
    ThumbService service(std::nullopt);
    ASSERT_TRUE(getNow(service, path).has_value());
    ASSERT_TRUE(getNow(service, path).has_value());
    EXPECT_EQ(service.generationCount(), 1);
    EXPECT_FALSE(QFileInfo::exists(cacheDir()));
    EXPECT_EQ(QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{QStringLiteral("mem.png")});
}

// Each of the 301 thumbnails is 100 bytes and written to disk, and after the 301st, paths[0] has
// left memory. Asking for it again runs no generation, and its bytes begin with its own path, so
// they are paths[0]'s disk copy.
TEST_F(ThumbServiceTest, ThumbnailLeavingMemoryIsStillServedFromDisk) {
    ThumbService service(cacheDir());
    service.setGenerator(sized(100));
    QStringList paths;
    for (int i = 0; i <= ThumbService::kMemoryEntries; ++i) paths << file(QStringLiteral("d%1.png").arg(i), "x");
    for (const QString& p : paths) ASSERT_TRUE(getNow(service, p).has_value());
    EXPECT_EQ(service.memoryEntries(), 300);
    const std::optional<QByteArray> first = getNow(service, paths[0]);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->size(), 100);
    EXPECT_TRUE(first->startsWith(paths[0].toUtf8().left(100)));
    EXPECT_EQ(service.generationCount(), 301);
}

} // namespace
