/*
 * Drives the video wall library through its scan, cache, config and phone-message paths. Each test
 * builds a WallRig with its own temporary home and videos folder, and puts files on disk. It then
 * starts a scan through addRoot, requestScan or the rig's scan(). Where a scan runs, the test
 * waits with spinUntil until scanning() is false and calls settle() before it reads items, the
 * cache file or the log. The message tests register the library's handlers on a fresh
 * MessageRouter and dispatch one message. They then read the reply recorded in the rig's access,
 * or the streams and downloads handed on through rig.calls.
 */
#include "media/wall_test_support.h"

#include "core/file_table.h"
#include "platform/platform.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <algorithm>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Decodes a UTF-8 literal into a QString, for names with Chinese characters, emoji or escaped code
// points.
QString u(const char* text) { return QString::fromUtf8(text); }

// The file is opened because setFileTime works only on an open QFile. An ASSERT failing here
// returns from this helper only, not from the calling test.
void setMtime(const QString& path, qint64 secs) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(QDateTime::fromSecsSinceEpoch(secs), QFileDevice::FileModificationTime));
}

// Collects names into a set, so a comparison ignores order, and two items with the same name count
// once.
QSet<QString> namesOf(const QList<WallItem>& items) {
    QSet<QString> out;
    for (const WallItem& i : items) out.insert(i.name);
    return out;
}

// Creates the parent folders first, so cache, config and poster paths under a fresh home can be
// written. WriteOnly truncates any earlier content.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// For example, nested(3) is "d1/d2/d3", and nested(14) places a file 14 folders below the root.
QString nested(int levels) {
    QStringList parts;
    for (int i = 1; i <= levels; ++i) parts << QStringLiteral("d%1").arg(i);
    return parts.join(u'/');
}
} // namespace

// What a scan finds: videos by extension at any depth down to 14 folders below the root,
// names in any script and of the longest length, and nothing in skipped folders.
TEST(WallScanTest, FindsVideosByTheRules) {
    WallRig rig;
    // 251 ASCII letters plus ".mp4" make 255 UTF-8 bytes. The loop below gives 84 three-byte
    // characters (252 bytes) plus ".ts" (3 bytes), also 255. The two ASSERTs pin these sizes.
    const QString a255 = QString(251, u'a') + QStringLiteral(".mp4");
    QString cjk255;
    for (int i = 0; i < 84; ++i) cjk255 += u("影");
    cjk255 += QStringLiteral(".ts");
    ASSERT_EQ(a255.toUtf8().size(), 255);
    ASSERT_EQ(cjk255.toUtf8().size(), 255);
    // Covers upper-case extensions, names that begin with dots, a file in a subfolder, and the
    // deepest allowed level.
    const QStringList found = {
        "Movie.Name.2019.1080p.BluRay.x264.mkv", "clip.TS", u("🎬 Film 2001.mkv"), "....mp4", ".hidden.mp4",
        a255, cjk255, "sub/Show.S01E03.720p.mkv", nested(14) + "/deep14.mp4",
    };
    // "types.d.ts" and "..." are rejected despite their endings. Skipped folder names are rejected
    // at any depth, as is a file 15 levels down.
    const QStringList ignored = {
        "types.d.ts", "notes.txt", "noext", "...", "node_modules/skip.mp4", ".git/skip.mp4", "$RECYCLE.BIN/skip.mp4",
        "System Volume Information/skip.mp4", "sub/.cache/skip.mp4", nested(15) + "/deep15.mp4",
    };
    // Every file holds the single byte "x", which is why the movie's size is 1 below.
    for (const QString& f : found + ignored) rig.put(f, "x");
    rig.wall->addRoot(rig.videos());
    // The wait's result is not asserted; a timeout shows up as failing checks further down.
    spinUntil([&] { return !rig.wall->scanning(); }, 20000);
    rig.settle();

    QSet<QString> expected;
    // Items carry the bare file name, so the expected set keeps only the last path segment.
    for (const QString& f : found) expected.insert(f.section(u'/', -1));
    EXPECT_EQ(namesOf(rig.wall->items()), expected);
    const std::shared_ptr<WallItem> deep = rig.itemNamed("deep14.mp4");
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->path, rig.videos() + u'/' + nested(14) + QStringLiteral("/deep14.mp4"));
    EXPECT_EQ(deep->id, WallItem::idOf(deep->path));
    const std::shared_ptr<WallItem> movie = rig.itemNamed("Movie.Name.2019.1080p.BluRay.x264.mkv");
    ASSERT_TRUE(movie);
    EXPECT_EQ(movie->title, "Movie Name");
    EXPECT_EQ(movie->year, QStringLiteral("2019"));
    EXPECT_EQ(movie->type, "movie");
    EXPECT_EQ(movie->size, 1);
    EXPECT_EQ(movie->posterFrom, "none");
    // Found and done both equal the 9 files in the found list; ignored files are not counted.
    EXPECT_EQ(rig.wall->scanFound(), found.size());
    EXPECT_EQ(rig.wall->scanDone(), found.size());
    EXPECT_FALSE(rig.wall->scanError());
}

TEST(WallScanTest, MissingRootsAndUnreadableFoldersAreSkipped) {
    WallRig rig;
    ASSERT_TRUE(rig.load());
    LogCapture log;
    rig.put("ok/a.mp4");
    // A root just short of PATH_MAX, built one 255-byte level at a time: it opens, but the
    // folder inside it does not (its path is too long), which a scan meets like a folder it
    // may not read. (Tests run as root, so permissions would not refuse anything.)
    const QByteArray level(255, 'L');
    QString longRoot = rig.home.path();
    // Each level adds 256 characters, a slash plus 255. With a 30-character home, 15 levels give
    // 3870 characters and the loop stops, because one more level would reach 4126, past the 4096
    // of Linux's PATH_MAX.
    while (longRoot.size() + 256 < 4000) {
        longRoot += u'/' + QString::fromLatin1(level);
        ASSERT_TRUE(QDir().mkdir(longRoot));
    }
    writeFile(longRoot + QStringLiteral("/near.mp4"), "x");
    // The level beyond the limit cannot be reached by full path. It is therefore created and
    // opened relative to a descriptor, through mkdirat and openat, which take only the short name.
    const int rootFd = ::open(QFile::encodeName(longRoot).constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(rootFd, 0);
    ASSERT_EQ(::mkdirat(rootFd, level.constData(), 0755), 0);
    const int deepFd = ::openat(rootFd, level.constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(deepFd, 0);
    ::close(::openat(deepFd, "far.mp4", O_CREAT | O_WRONLY, 0644));

    // A root that does not exist must be logged and must not stop the two roots added after it.
    const QString missing = rig.home.file("nowhere");
    rig.wall->addRoot(missing);
    rig.wall->addRoot(longRoot);
    rig.wall->addRoot(rig.videos());
    spinUntil([&] { return !rig.wall->scanning(); }, 20000);
    rig.settle();
    // far.mp4 lies in the unreadable folder, so only the two reachable videos become items.
    EXPECT_EQ(namesOf(rig.wall->items()), (QSet<QString>{"a.mp4", "near.mp4"}));
    EXPECT_TRUE(log.contains(QStringLiteral("[W][wall] 扫描根目录不存在: ") + missing));
    const QStringList skipped = log.matching(QStringLiteral("[W][wall] 目录扫描跳过(权限?): "));
    // There is exactly one skip warning, for the too-long folder; the missing root has its own
    // message.
    ASSERT_EQ(skipped.size(), 1);
    EXPECT_TRUE(skipped.first().endsWith(longRoot + u'/' + QString::fromLatin1(level)));
    // The listing itself reports a folder it cannot read.
    EXPECT_TRUE(Platform::scanFolder(missing, [](const QString&) { return true; }).error);

    // What lies beyond PATH_MAX is removed here; the temporary folder takes the rest.
    ::unlinkat(deepFd, "far.mp4", 0);
    ::close(deepFd);
    ::unlinkat(rootFd, level.constData(), AT_REMOVEDIR);
    ::close(rootFd);
}

TEST(WallScanTest, LinkLoopsEndAndEveryRealFolderIsWalkedOnce) {
    WallRig rig;
    rig.put("a/one.mp4");
    rig.put("b/two.mp4");
    // a/up leads back to the root, b/toA into a: both lead where the walk has been.
    ASSERT_TRUE(QFile::link(rig.videos(), rig.videos() + "/a/up"));
    ASSERT_TRUE(QFile::link(rig.videos() + "/a", rig.videos() + "/b/toA"));
    // A link to a folder outside the root is followed once.
    writeFile(rig.home.file("outside/three.mkv"), "x");
    ASSERT_TRUE(QFile::link(rig.home.file("outside"), rig.videos() + "/b/out"));
    // A link to a video counts as the video.
    ASSERT_TRUE(QFile::link(rig.videos() + "/a/one.mp4", rig.videos() + "/b/alias.mp4"));
    // A dangling link with a video extension yields no item, as the expected names below show.
    ASSERT_TRUE(QFile::link(rig.videos() + "/gone", rig.videos() + "/broken.mp4"));
    rig.wall->addRoot(rig.videos());
    ASSERT_TRUE(spinUntil([&] { return !rig.wall->scanning(); }, 20000));
    const QList<WallItem> items = rig.wall->items();
    QStringList names;
    for (const WallItem& i : items) names << i.name;
    // Sorted because the scan gives no fixed order.
    names.sort();
    // one.mp4 appears once although a/up and b/toA reach it again; alias.mp4 is a separate item
    // under its own name.
    EXPECT_EQ(names, (QStringList{"alias.mp4", "one.mp4", "three.mkv", "two.mp4"}));
}

// A scan asked for three times while one runs runs exactly once more; requests before the
// first load never overwrite the stored cache.
TEST(WallScanTest, RequestsDuringAScanCollapseIntoOneFollowUp) {
    WallRig rig;
    ASSERT_TRUE(rig.load());
    // 45 files make progress reports at 20 and 40, then the final 45.
    for (int i = 0; i < 45; ++i) rig.put(QStringLiteral("f%1.mp4").arg(i));
    rig.wall->addRoot(rig.videos());
    // The scan runs in the background, so the three requests below arrive while it is still
    // running.
    ASSERT_TRUE(rig.wall->scanning());
    QList<qsizetype> doneSeen;
    // Records scanDone at every change signal, which includes the progress reports.
    QObject::connect(rig.wall.get(), &WallLibrary::changed, [&] { doneSeen << rig.wall->scanDone(); });
    LogCapture log;
    for (int i = 0; i < 3; ++i) rig.wall->requestScan();
    EXPECT_TRUE(rig.wall->rescanPending());
    ASSERT_TRUE(spinUntil([&] { return !rig.wall->scanning(); }, 20000));
    rig.settle();
    // The log line appears twice: once for the first scan and once for the single follow-up.
    EXPECT_EQ(log.matching(QStringLiteral("[I][wall] 扫描完成: 45 条 (新增/变化待刮削)")).size(), 2);
    EXPECT_FALSE(rig.wall->rescanPending());
    // Progress every 20 files, per scan (each starts from 0). Names are read in parallel, so
    // a report may overtake another; the count shown never goes back.
    QList<QList<qsizetype>> scans;
    // Splits the recorded values into one run per scan. A 0 opens a new run unless the current one
    // is still empty, and repeats are dropped. For example, 0,20,20,40,45,0,20,45 becomes
    // [20,40,45] and [20,45].
    for (qsizetype d : doneSeen) {
        if (d == 0) {
            if (scans.isEmpty() || !scans.last().isEmpty()) scans.append(QList<qsizetype>());
            continue;
        }
        if (scans.isEmpty()) scans.append(QList<qsizetype>());
        if (scans.last().isEmpty() || scans.last().last() != d) scans.last() << d;
    }
    ASSERT_FALSE(scans.isEmpty());
    for (const QList<qsizetype>& steps : scans) {
        ASSERT_FALSE(steps.isEmpty());
        EXPECT_EQ(steps.last(), 45);
        EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));
        for (qsizetype d : steps) EXPECT_TRUE(d % 20 == 0 || d == 45) << d;
    }
    // The last run must hold at least two distinct steps, such as 20 and 45.
    EXPECT_GE(scans.last().size(), 2);
}

// A rescan that changes nothing leaves the cache file alone; any change writes it, and a
// file not in this program's own form is written again after the first scan.
TEST(WallScanTest, TheCacheIsWrittenOnlyWhenTheLibraryChanged) {
    // age() stamps the cache file with this fixed past time, so any rewrite shows up as a changed
    // modification time.
    const QDateTime old = QDateTime::fromSecsSinceEpoch(1'000'000'000);
    const auto cacheTime = [] { return QFileInfo(FileTable::wallCacheFile()).lastModified(); };
    const auto age = [&] {
        QFile f(FileTable::wallCacheFile());
        // An ASSERT failing here returns from the lambda only.
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(old, QFileDevice::FileModificationTime));
    };
    WallRig rig;
    ASSERT_TRUE(rig.load());
    rig.put("a.mp4");
    const QString b = rig.put("b.mp4");
    rig.wall->addRoot(rig.videos());
    spinUntil([&] { return !rig.wall->scanning(); }, 20000);
    rig.settle();
    ASSERT_EQ(rig.wall->itemCount(), 2);
    // The cache right after the first scan, compared at the end with the cache after b's change.
    const QByteArray compact = rig.cacheText();
    age();
    ASSERT_TRUE(rig.scan());
    EXPECT_EQ(cacheTime(), old) << "nothing changed";
    // Changing b's time to 1650000000 must rewrite the cache and store the new mtime.
    setMtime(b, 1'650'000'000);
    ASSERT_TRUE(rig.scan());
    EXPECT_NE(cacheTime(), old) << "a touched file";
    EXPECT_TRUE(rig.cacheText().contains("\"mtime\":1650000000"));

    // A library that loads its own file has nothing new to write after an unchanged scan.
    age();
    // A fresh library loads the file it wrote itself, so the unchanged scan that follows has
    // nothing to write.
    rig.restart();
    ASSERT_TRUE(rig.load());
    ASSERT_TRUE(rig.scan());
    EXPECT_EQ(rig.wall->itemCount(), 2);
    EXPECT_EQ(cacheTime(), old);

    // The same content with indentation is read as usual and written compact by the scan.
    const QByteArray current = rig.cacheText();
    // Same content, re-serialised as indented JSON. Loading reads it normally, and the scan writes
    // it back byte for byte in the compact form.
    writeFile(FileTable::wallCacheFile(), QJsonDocument::fromJson(current).toJson(QJsonDocument::Indented));
    rig.restart();
    ASSERT_TRUE(rig.load());
    ASSERT_TRUE(rig.scan());
    EXPECT_EQ(rig.cacheText(), current);
    // current also holds b's new mtime, so it differs from the first compact text.
    EXPECT_NE(current, compact);
}

TEST(WallScanTest, AScanBeforeTheFirstLoadKeepsTheStoredCache) {
    WallRig rig;
    const QString video = rig.put("kept.mp4");
    // A hand-written record without size or mtime, which read as 0 (see the comment further down),
    // for the real file made by put.
    const QByteArray stored = QByteArray(R"({"version":1,"items":[{"id":")") + WallItem::idOf(video).toLatin1() + R"(","path":")" +
                              video.toUtf8() + R"(","name":"kept.mp4","posterFrom":"placeholder"}]})";
    writeFile(FileTable::wallCacheFile(), stored);
    // The config names the videos root, but nothing reads it until load().
    writeFile(FileTable::wallConfigFile(), QByteArray(R"({"roots":[")") + rig.videos().toUtf8() + R"("]})");
    ASSERT_TRUE(rig.scan());
    EXPECT_TRUE(rig.wall->items().isEmpty()) << "no roots before the load";
    // The unloaded library leaves the stored file byte-identical.
    EXPECT_EQ(rig.cacheText(), stored);

    LogCapture log;
    ASSERT_TRUE(rig.load());
    EXPECT_TRUE(log.contains(QStringLiteral("[I][wall] 影视库缓存加载: 1 条")));
    EXPECT_EQ(rig.wall->roots(), QStringList{rig.videos()});
    ASSERT_TRUE(rig.scan());
    const std::shared_ptr<WallItem> item = rig.itemNamed("kept.mp4");
    ASSERT_TRUE(item);
    // Its size and time differ from the cached record (0): a changed file keeps its poster.
    EXPECT_EQ(item->posterFrom, "placeholder");
    // After load and scan, the record gains the file's real size and time, so the cache is
    // rewritten.
    EXPECT_NE(rig.cacheText(), stored);
}

// A touched file keeps its poster and loses its version mark; an untouched one keeps
// everything but takes its title from the name again; a deleted one loses its poster file.
TEST(WallScanTest, RescansKeepPostersOfTouchedFilesAndDropThoseOfDeletedOnes) {
    WallRig rig;
    ASSERT_TRUE(rig.load());
    const QString touched = rig.put("Touched.2001.mkv");
    const QString same = rig.put("Same.mkv");
    const QString gone = rig.put("Gone.mp4");
    // All three files get the same time, so only the later change to the touched file differs.
    for (const QString& p : {touched, same, gone}) setMtime(p, 1'600'000'000);
    rig.wall->addRoot(rig.videos());
    spinUntil([&] { return !rig.wall->scanning(); }, 20000);
    rig.settle();
    ASSERT_EQ(rig.wall->itemCount(), 3);

    // What a poster pass would have left: stored through the cache, as the program keeps it.
    QJsonArray items;
    // Each item is a copy. The edits reach the library only through the cache written below and
    // the later load(), and each id gets a poster file.
    for (WallItem item : rig.wall->items()) {
        item.posterFrom = QStringLiteral("douban");
        item.title = QStringLiteral("Douban Title");
        item.lastScrape = 1234;
        item.lastScrapeVersion = QStringLiteral("1.2");
        items.append(item.toJson().toObject());
        writeFile(rig.wall->posterPathOf(item.id), "jpeg");
    }
    // toJson() defaults to indented output; the rescan below must write it compact.
    writeFile(FileTable::wallCacheFile(), QJsonDocument(QJsonObject{{"version", 1}, {"items", items}}).toJson());
    ASSERT_TRUE(rig.load());

    setMtime(touched, 1'700'000'000);
    ASSERT_TRUE(QFile::remove(gone));
    ASSERT_TRUE(rig.scan());
    const std::shared_ptr<WallItem> t = rig.itemNamed("Touched.2001.mkv");
    const std::shared_ptr<WallItem> s = rig.itemNamed("Same.mkv");
    ASSERT_TRUE(t && s);
    EXPECT_EQ(rig.wall->itemCount(), 2);
    EXPECT_EQ(t->posterFrom, "douban");
    EXPECT_EQ(t->lastScrape, 1234);
    // The touched file keeps its poster and lastScrape 1234 but loses its version mark.
    EXPECT_EQ(t->lastScrapeVersion, std::nullopt);
    EXPECT_EQ(t->mtime, 1'700'000'000);
    // The title is taken from the name again: "Touched", with the year 2001 removed.
    EXPECT_EQ(t->title, "Touched");
    EXPECT_EQ(s->posterFrom, "douban");
    EXPECT_EQ(s->lastScrapeVersion, QStringLiteral("1.2"));
    EXPECT_EQ(s->title, "Same");
    EXPECT_TRUE(QFile::exists(rig.wall->posterPathOf(t->id)));
    // The removed file's id is computed from its old path, since its item is gone.
    EXPECT_FALSE(QFile::exists(rig.wall->posterPathOf(WallItem::idOf(gone))));

    // The cache is written whole and compact, version first.
    const QByteArray text = rig.cacheText();
    EXPECT_TRUE(text.startsWith(R"({"version":1,"items":[{"id":")"));
    EXPECT_FALSE(text.contains('\n'));
    EXPECT_EQ(QJsonDocument::fromJson(text).object().value("items").toArray().size(), 2);
}

TEST(WallConfigTest, LoadingIsTolerantAndSavingIsCompact) {
    struct Case {
        const char* what;
        QByteArray config;
        QStringList roots;
        bool phoneVisible;
        bool warned;
    };
    // Ints and nulls among the roots are dropped. A roots value that is a string gives no roots.
    // phoneVisible 0 is not false, so the wall stays visible. Only invalid JSON or a non-object
    // warns.
    const Case cases[] = {
        {"roots keep only non-empty strings", R"({"roots":["/a","",7,null,"/b"],"phoneVisible":false})", {"/a", "/b"}, false, false},
        {"only false hides the wall", R"({"roots":"/a","phoneVisible":0})", {}, true, false},
        {"not JSON", "{roots:", {}, true, true},
        {"not an object", "[1,2]", {}, true, true},
    };
    // A fresh rig per case gives each case its own home and config file.
    for (const Case& c : cases) {
        WallRig rig;
        writeFile(FileTable::wallConfigFile(), c.config);
        LogCapture log;
        ASSERT_TRUE(rig.load());
        EXPECT_EQ(rig.wall->roots(), c.roots) << c.what;
        EXPECT_EQ(rig.wall->phoneVisible(), c.phoneVisible) << c.what;
        EXPECT_EQ(log.contains(QStringLiteral("[W][wall] 配置解析失败，使用默认值")), c.warned) << c.what;
    }

    WallRig rig;
    ASSERT_TRUE(rig.load());
    // Adding the same root twice stores it once.
    rig.wall->addRoot("/x/y");
    rig.wall->addRoot("/x/y");
    rig.wall->setPhoneVisible(false);
    rig.settle();
    QFile f(FileTable::wallConfigFile());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The saved config is compact, with roots before phoneVisible.
    EXPECT_EQ(f.readAll(), QByteArray(R"({"roots":["/x/y"],"phoneVisible":false})"));
}

TEST(WallConfigTest, ACacheWithABrokenItemLoadsEmpty) {
    struct Case {
        const char* what;
        QByteArray cache;
        int items;
        bool warned;
    };
    // Non-object elements are skipped. A single object without a path empties the whole cache and
    // warns. An items value that is an object gives zero items without a warning.
    const Case cases[] = {
        {"good items, other elements skipped", R"({"items":[{"id":"a","path":"/v/a.mp4","name":"a.mp4"},5,"x"]})", 1, false},
        {"an item without path", R"({"version":1,"items":[{"id":"a","path":"/v/a.mp4","name":"a.mp4"},{"id":"b","name":"b.mp4"}]})", 0, true},
        {"not JSON", "{", 0, true},
        {"no item list", R"({"items":{}})", 0, false},
    };
    for (const Case& c : cases) {
        WallRig rig;
        writeFile(FileTable::wallCacheFile(), c.cache);
        LogCapture log;
        ASSERT_TRUE(rig.load());
        EXPECT_EQ(rig.wall->itemCount(), c.items) << c.what;
        EXPECT_EQ(log.contains(QStringLiteral("[W][wall] 缓存解析失败，重新扫描")), c.warned) << c.what;
        // The library counts as loaded even when the cache failed to parse.
        EXPECT_TRUE(rig.wall->loaded());
    }
}

TEST(WallConfigTest, TheVisibleFolderBecomesTheDefaultRoot) {
    WallRig rig;
    rig.put("a.mp4");
    // With no roots configured, runInit makes this folder the only root and scans it.
    rig.visibleFolder = rig.videos();
    LogCapture log;
    ASSERT_TRUE(runTask(rig.wall->runInit()));
    EXPECT_EQ(rig.wall->roots(), QStringList{rig.videos()});
    EXPECT_TRUE(log.contains(QStringLiteral("[I][wall] 默认扫描根目录: ") + rig.videos()));
    ASSERT_TRUE(spinUntil([&] { return rig.wall->itemCount() == 1 && !rig.wall->scanning(); }, 20000));
    // Once there are roots, the visible folder changes nothing.
    rig.visibleFolder = rig.home.file("elsewhere");
    ASSERT_TRUE(runTask(rig.wall->runInit()));
    EXPECT_EQ(rig.wall->roots(), QStringList{rig.videos()});
}

// ---------------------------------------------------------------------------------------
// Phone messages

namespace {
// A library with two videos and a poster for the first.
struct MessageRig : WallRig {
    // Paths of the two videos and their ids, which MessageRig computes with WallItem::idOf.
    QString older, newer;
    QString olderId, newerId;
    // older holds 5 bytes and newer 1 byte, with distinct times so the newest-first order is
    // known. load() runs before the scan, and only older gets a poster file.
    MessageRig() {
        EXPECT_TRUE(load());
        older = put("Older.2001.mkv", "12345");
        newer = put(u("新片 2023.mp4"), "1");
        setMtime(older, 1'600'000'000);
        setMtime(newer, 1'700'000'000);
        wall->addRoot(videos());
        spinUntil([this] { return !wall->scanning(); }, 20000);
        olderId = WallItem::idOf(older);
        newerId = WallItem::idOf(newer);
        writeFile(wall->posterPathOf(olderId), "JPEGDATA");
        settle();
    }
    // Each call clears earlier replies and uses a fresh router. A default QString is null, so
    // ask("wall:poster") sends no id at all. The call returns the next recorded reply.
    QJsonObject ask(const char* type, const QString& id = {}, const QString& client = "c1") {
        access.clear();
        QJsonObject m{{"type", QString::fromLatin1(type)}};
        if (!id.isNull()) m.insert("id", id);
        MessageRouter router;
        wall->registerHandlers(router);
        router.dispatch(client, ControlMessage{m.value("type").toString(), m});
        return access.next();
    }
};
} // namespace

TEST(WallMessagesTest, ListIsNewestFirstInClientFormAndRefreshes) {
    MessageRig rig;
    LogCapture log;
    rig.access.clear();
    MessageRouter router;
    rig.wall->registerHandlers(router);
    // Dispatched directly so the raw reply text, key order included, can be compared.
    router.dispatch("c1", ControlMessage{"wall:list", QJsonObject{{"type", "wall:list"}}});
    const QByteArray text = rig.access.nextText();
    // newer comes first (1700000000 > 1600000000). The client form has no path or mtime, and
    // posterFrom stays "none" although older has a poster file.
    EXPECT_EQ(text, QByteArray(R"({"type":"wall:list-result","items":[{"id":")") + rig.newerId.toLatin1() +
                        u(R"(","name":"新片 2023.mp4","title":"新片","year":"2023","type":"movie","size":1,"posterFrom":"none"},{"id":")").toUtf8() +
                        rig.olderId.toLatin1() +
                        R"(","name":"Older.2001.mkv","title":"Older","year":"2001","type":"movie","size":5,"posterFrom":"none"}]})");
    EXPECT_TRUE(log.contains(QStringLiteral("[I][wall] 影视库列表下发: 2 条 [c1]")));
    EXPECT_TRUE(rig.wall->scanning()) << "a list request starts a scan";
    spinUntil([&] { return !rig.wall->scanning(); }, 20000);
}

// A hidden wall, and a phone admitted only through a share link, get nothing but posters.
TEST(WallMessagesTest, HiddenWallAndShareOnlyPhonesAreRefused) {
    struct Case {
        const char* what;
        bool visible;
        bool shareOnly;
    };
    // One case hides the wall; the other marks c1 as admitted only through a share link.
    for (const Case& c : {Case{"hidden wall", false, false}, Case{"share-only phone", true, true}}) {
        MessageRig rig;
        rig.wall->setPhoneVisible(c.visible);
        if (c.shareOnly) rig.shareOnly.insert("c1");
        // A refused list is empty and starts no scan, unlike the visible case in the test above.
        EXPECT_EQ(rig.ask("wall:list"), (QJsonObject{{"type", "wall:list-result"}, {"items", QJsonArray()}})) << c.what;
        EXPECT_FALSE(rig.wall->scanning()) << c.what;
        EXPECT_EQ(rig.ask("wall:play", rig.olderId), (QJsonObject{{"type", "stream-error"}, {"fileName", ""}, {"reason", "no-perm"}})) << c.what;
        EXPECT_EQ(rig.ask("wall:download", rig.olderId),
                  (QJsonObject{{"type", "file-ack"}, {"fileName", ""}, {"success", false}, {"reason", "no-perm"}}))
            << c.what;
        EXPECT_EQ(rig.ask("wall:poster", rig.olderId).value("ok"), true) << c.what;
        EXPECT_TRUE(rig.calls.streams.isEmpty() && rig.calls.downloads.isEmpty()) << c.what;
        // Another phone of the same host is not affected by the share-only one.
        if (c.shareOnly) {
            // c2 is not in shareOnly, so it still sees both items.
            EXPECT_EQ(rig.ask("wall:list", {}, "c2").value("items").toArray().size(), 2);
        }
        spinUntil([&] { return !rig.wall->scanning(); }, 20000);
    }
}

TEST(WallMessagesTest, PostersByIdAndTheirRefusals) {
    MessageRig rig;
    const QJsonObject ok = rig.ask("wall:poster", rig.olderId);
    EXPECT_EQ(ok, (QJsonObject{{"type", "wall:poster-result"}, {"id", rig.olderId}, {"ok", true}, {"mime", "image/jpeg"},
                               {"dataBase64", QString::fromLatin1(QByteArray("JPEGDATA").toBase64())}}));
    // An id in the library without a poster file, an unknown id and a missing id all get ok false;
    // the missing id is echoed as "".
    EXPECT_EQ(rig.ask("wall:poster", rig.newerId), (QJsonObject{{"type", "wall:poster-result"}, {"id", rig.newerId}, {"ok", false}}));
    EXPECT_EQ(rig.ask("wall:poster", "nope"), (QJsonObject{{"type", "wall:poster-result"}, {"id", "nope"}, {"ok", false}}));
    EXPECT_EQ(rig.ask("wall:poster"), (QJsonObject{{"type", "wall:poster-result"}, {"id", ""}, {"ok", false}}));
    // A poster file of an id that is not in the library is not handed out.
    writeFile(rig.wall->posterPathOf("0123456789abcdef0123456789abcdef"), "x");
    rig.settle();
    EXPECT_EQ(rig.ask("wall:poster", "0123456789abcdef0123456789abcdef").value("ok"), false);
}

TEST(WallMessagesTest, PlayAndDownloadHandTheFileToTheirAreas) {
    MessageRig rig;
    LogCapture log;
    // An unknown id is refused with an empty fileName, since there is no item to name.
    EXPECT_EQ(rig.ask("wall:play", "nope"), (QJsonObject{{"type", "stream-error"}, {"fileName", ""}, {"reason", "not-found"}}));
    EXPECT_EQ(rig.ask("wall:download", "nope"),
              (QJsonObject{{"type", "file-ack"}, {"fileName", ""}, {"success", false}, {"reason", "not-found"}}));

    rig.access.clear();
    MessageRouter router;
    rig.wall->registerHandlers(router);
    router.dispatch("c1", ControlMessage{"wall:play", QJsonObject{{"type", "wall:play"}, {"id", rig.olderId}}});
    ASSERT_TRUE(spinUntil([&] { return !rig.calls.streams.isEmpty(); }));
    // The handoff carries the client, the full path and the file name.
    EXPECT_EQ(rig.calls.streams.first(), (QStringList{"c1", rig.older, "Older.2001.mkv"}));
    EXPECT_TRUE(log.contains(QStringLiteral("[I][wall] 影视库播放: Older.2001.mkv [c1]")));

    // The extra fields must reach the download area unchanged, as checked against downloadRequests
    // below.
    const QJsonObject request{{"type", "wall:download"}, {"id", rig.olderId}, {"offset", 100}, {"moovFirst", true}, {"play", true}};
    router.dispatch("c1", ControlMessage{"wall:download", request});
    ASSERT_TRUE(spinUntil([&] { return !rig.calls.downloads.isEmpty(); }));
    EXPECT_EQ(rig.calls.downloads.first(), (QStringList{"c1", rig.older, "Older.2001.mkv"}));
    EXPECT_EQ(rig.calls.downloadRequests.first(), request);
    EXPECT_TRUE(log.contains(QStringLiteral("[I][wall] 影视库远程播放（下载边下边播）: Older.2001.mkv [c1]")));
    // A successful handoff sends no reply of its own; answering is left to the areas it hands to.
    EXPECT_TRUE(rig.access.nothingMore());

    // The file went away since the scan: refused under its name.
    ASSERT_TRUE(QFile::remove(rig.older));
    // The item is still in the library, so the refusal names its file.
    EXPECT_EQ(rig.ask("wall:play", rig.olderId),
              (QJsonObject{{"type", "stream-error"}, {"fileName", "Older.2001.mkv"}, {"reason", "not-found"}}));
    EXPECT_EQ(rig.ask("wall:download", rig.olderId),
              (QJsonObject{{"type", "file-ack"}, {"fileName", "Older.2001.mkv"}, {"success", false}, {"reason", "not-found"}}));
    // The refusals add no calls.
    EXPECT_EQ(rig.calls.streams.size(), 1);
    EXPECT_EQ(rig.calls.downloads.size(), 1);
}

TEST(WallMessagesTest, RescrapeIsLoggedAndUnanswered) {
    MessageRig rig;
    LogCapture log;
    rig.access.clear();
    MessageRouter router;
    rig.wall->registerHandlers(router);
    router.dispatch("c9", ControlMessage{"wall:rescrape", QJsonObject{{"type", "wall:rescrape"}}});
    EXPECT_TRUE(log.contains(QStringLiteral("[I][wall] 手机端请求重新刮削 [c9]")));
    // The request starts scraping at once and sends no reply.
    EXPECT_TRUE(rig.wall->scraping());
    EXPECT_TRUE(rig.access.nothingMore());
}
