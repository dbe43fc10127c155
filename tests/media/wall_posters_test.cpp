#include "media/wall_test_support.h"

#include "core/async.h"
#include "core/file_table.h"
#include "media/wall_names.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace {
// Source literals are UTF-8, so Chinese titles and categories reach QString intact.
QString u(const char* text) { return QString::fromUtf8(text); }

// Encodes a solid-colour w×h image in the given format; tests compare decoded sizes, e.g.
// 1200×1800 comes back as a 400×600 poster while 300×200 is kept as is.
QByteArray picture(int w, int h, const char* format = "jpeg") {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(QColor(200, 40, 40));
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return out;
}

// Bytes that do not decode give the null image's size, which matches none of the expected poster
// sizes.
QSize sizeOf(const QByteArray& bytes) { return QImage::fromData(bytes).size(); }

// One result block of a search page.
QString result(const QString& category, const QString& title, const QString& cover, const QString& cast) {
    // %1 is the category in brackets, %2 the title (used both as the link title and as its text),
    // %3 the cover src, and %4 the cast line that carries the year; the four-argument arg fills
    // all markers in one step.
    return QStringLiteral("<div class=\"result\"><div class=\"pic\"><a class=\"nbg\" href=\"#\" title=\"%2\"><img src=\"%3\"></a></div>"
                          "<div class=\"title\"><h3><span>[%1]</span>&nbsp;<a href=\"#\">%2</a></h3>"
                          "<span class=\"subject-cast\">%4</span></div></div>")
        .arg(category, title, cover, cast);
}

// The image-host domain passed as the third Sites field; covers on img3.doubanio.test belong to
// it.
const QString kDomain = QStringLiteral("doubanio.test");
QString cover(const char* size, const char* file) {
    // The https cover URL as a search page shows it; size is a path segment such as s_ratio_poster
    // or l_ratio_poster.
    return QStringLiteral("https://img3.doubanio.test/view/photo/%1/public/%2").arg(QLatin1String(size), QLatin1String(file));
}
QByteArray imagePath(const char* size, const char* file) {
    // The target the fake server sees once LoopbackWallHttp rewrites a cover URL, e.g.
    // cover("l_ratio_poster", "p1.jpg") arrives as
    // /img-host/img3.doubanio.test/view/photo/l_ratio_poster/public/p1.jpg.
    return QByteArray("/img-host/img3.doubanio.test/view/photo/") + size + "/public/" + file;
}

// Douban on loopback: search pages by query, images by path; anything else is a page
// without results or a 404.
struct FakeDouban {
    // Keyed by the fully decoded q value, so "热血 1995" matches whatever percent-encoding the
    // scraper sent.
    QHash<QString, QString> pages;  // query → page text
    QHash<QByteArray, FakeHttpServer::Response> images;
    // The handler reads pages and images only when a request comes in, so tests fill them after
    // construction.
    FakeHttpServer server{[this](const FakeHttpServer::Request& r) { return answer(r); }};

    FakeHttpServer::Response answer(const FakeHttpServer::Request& r) {
        if (r.target.startsWith("/search?")) {
            // A dummy scheme and host make the bare target parse as a URL so its query can be
            // read.
            const QUrlQuery query(QUrl::fromEncoded("http://x" + r.target));
            const QString q = query.queryItemValue(QStringLiteral("q"), QUrl::FullyDecoded);
            // An unknown query still gets 200 with a page that has no result blocks: an empty
            // search, not a failure.
            return {200, "text/html; charset=utf-8", pages.value(q, QStringLiteral("<html>nothing</html>")).toUtf8(), true};
        }
        if (images.contains(r.target)) return images.value(r.target);
        return {404, "text/plain", "no", true};
    }
    // Request targets in arrival order, search pages and images together.
    QList<QByteArray> targets() const {
        QList<QByteArray> out;
        for (const auto& r : server.requests) out << r.target;
        return out;
    }
};

// A WallRig that does not scrape after scans but points its sites and HTTP client at FakeDouban,
// so passes run only when a test starts one.
struct PassRig {
    FakeDouban douban;
    LoopbackWallHttp* http = nullptr;
    std::unique_ptr<WallRig> rig;

    PassRig() {
        WallOptions options = WallRig::noScrape();
        // The raw pointer is kept before ownership moves into options so tests can read asked
        // afterwards.
        auto loopback = std::make_unique<LoopbackWallHttp>(douban.server.port());
        http = loopback.get();
        options.http = std::move(loopback);
        // Search base, movie base (sent as the referer for image requests) and image-host domain.
        options.sites = DoubanScraper::Sites{douban.server.url(), douban.server.url() + QStringLiteral("/movie"), kDomain};
        rig = std::make_unique<WallRig>(std::move(options));
        // The clock belongs to the rig, so it can only be attached once the rig exists; requests
        // are then stamped in fake milliseconds.
        douban.server.clock = &rig->clock;
    }
    WallLibrary& wall() { return *rig->wall; }

    // The library as stored in its cache, then loaded.
    void store(const QList<WallItem>& items) {
        // Writes the version-1 cache format directly, skipping a scan, so each test controls
        // posterFrom, lastScrape and lastScrapeVersion.
        QList<QByteArray> elements;
        for (const WallItem& i : items) elements << i.toJson().text();
        QDir().mkpath(FileTable::wallDir());
        QFile f(FileTable::wallCacheFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("{\"version\":1,\"items\":") + JsonText::array(elements) + "}");
        f.close();
        // load runs the library's init, which reads the file just written.
        ASSERT_TRUE(rig->load());
    }
    // Builds an item the way a scan would: the file on disk, an id derived from its path, and the
    // title, year and type parsed from the name.
    WallItem video(const QString& name, const QByteArray& bytes = "v") {
        WallItem item;
        item.path = rig->put(name, bytes);
        item.id = WallItem::idOf(item.path);
        item.name = name;
        const auto [title, year] = cleanWallName(name);
        item.title = title;
        item.year = year;
        item.type = _guessType(name);
        return item;
    }
    bool pass() {
        // detach starts the pass without awaiting it; finishPass then spins the event loop and
        // moves the fake clock through the pass's pauses.
        detach(wall()._scrapeMissing());
        return rig->finishPass();
    }
    WallItem now(const QString& id) { return *wall().byId(id); }
    QByteArray poster(const QString& id) {
        QFile f(wall().posterPathOf(id));
        // Empty bytes when no poster file was written.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};
} // namespace

// A same-name picture beside the video wins before any request is made; .jpg before .png.
TEST(WallPostersTest, LocalPictureWinsWithoutAnyRequest) {
    PassRig t;
    const WallItem film = t.video("Film.mkv");
    // Both pictures exist; the .jpg is the one used, shrunk from 1200×1800 to 400×600.
    t.rig->put("Film.jpg", picture(1200, 1800));
    t.rig->put("Film.png", picture(100, 100, "png"));
    const WallItem other = t.video("Other.2001.mp4");
    t.rig->put("Other.2001.png", picture(300, 200, "png"));
    t.store({film, other});
    LogCapture log;
    ASSERT_TRUE(t.pass());
    EXPECT_TRUE(t.douban.server.requests.isEmpty());
    // The client was never asked, so local pictures are found before any network step.
    EXPECT_TRUE(t.http->asked.isEmpty());
    EXPECT_EQ(t.now(film.id).posterFrom, "local");
    // lastScrape comes from the fake clock; the pass's later waits move the clock two
    // kScrapePauseMs beyond that stamp.
    EXPECT_EQ(t.now(film.id).lastScrape, t.rig->clock.nowMs() - 2 * WallLibrary::kScrapePauseMs);
    EXPECT_EQ(sizeOf(t.poster(film.id)), QSize(400, 600));
    // A picture smaller than the poster size is kept at its own dimensions.
    EXPECT_EQ(sizeOf(t.poster(other.id)), QSize(300, 200));
    EXPECT_TRUE(log.contains(QStringLiteral("[I][wall] 封面[本地同名]: Film.mkv")));
    EXPECT_EQ(t.wall().scrapeDone(), 2);
    // The pass ends by saving the cache.
    EXPECT_TRUE(t.rig->cacheText().contains(R"("posterFrom":"local")"));
}

// Queries fall back (title, its first 4, its first 2) with 800 ms between empty ones; the
// large cover is asked for first; the match's title and year replace the item's.
TEST(WallPostersTest, DoubanCoverAfterQueryFallbacks) {
    PassRig t;
    const WallItem item = t.video("ABCDEF.mkv");
    // Only the "AB" page has a result, so the searches for ABCDEF and ABCD come back empty; the
    // block shows the small s_ratio_poster cover.
    t.douban.pages.insert("AB", result(u("电影"), "ABCDEF", cover("s_ratio_poster", "p1.jpg"), u("导演 / 2010")));
    t.douban.images.insert(imagePath("l_ratio_poster", "p1.jpg"), {200, "image/jpeg", picture(600, 900), true});
    t.store({item});
    LogCapture log;
    ASSERT_TRUE(t.pass());
    // Three searches in fallback order, then one request for the large version of the matched
    // cover.
    EXPECT_EQ(t.douban.targets(),
              (QList<QByteArray>{"/search?cat=1002&q=ABCDEF", "/search?cat=1002&q=ABCD", "/search?cat=1002&q=AB",
                                 imagePath("l_ratio_poster", "p1.jpg")}));
    const auto& r = t.douban.server.requests;
    // Times are fake-clock milliseconds, so the 800 ms gaps are exact.
    EXPECT_EQ(r[1].atMs - r[0].atMs, 800);
    EXPECT_EQ(r[2].atMs - r[1].atMs, 800);
    EXPECT_EQ(r[0].headers.value("user-agent"), DoubanScraper::kUserAgent);
    // Searches send the search base plus "/" as referer; the image request at index 3 sends the
    // movie base plus "/".
    EXPECT_EQ(r[0].headers.value("referer"), (t.douban.server.url() + "/").toUtf8());
    EXPECT_EQ(r[0].headers.value("accept-language"), "zh-CN,zh;q=0.9");
    EXPECT_EQ(r[3].headers.value("referer"), (t.douban.server.url() + "/movie/").toUtf8());
    EXPECT_EQ(r[3].headers.value("user-agent"), DoubanScraper::kUserAgent);
    const WallItem after = t.now(item.id);
    EXPECT_EQ(after.posterFrom, "douban");
    EXPECT_EQ(after.title, "ABCDEF");
    // The year comes from the block's cast line "导演 / 2010".
    EXPECT_EQ(after.year, QStringLiteral("2010"));
    // The 600×900 cover is stored as 400×600.
    EXPECT_EQ(sizeOf(t.poster(item.id)), QSize(400, 600));
    EXPECT_TRUE(log.contains(QStringLiteral("[I][wall] 封面[豆瓣]: ABCDEF.mkv → ABCDEF(2010)")));
}

TEST(WallPostersTest, TheYearIsTheSecondQueryAndSeriesSearchSeries) {
    PassRig t;
    // The name splits into title 热血 and year 1995; the page exists only for the query that
    // includes the year.
    const WallItem heat = t.video(u("热血 1995.mkv"));
    const WallItem show = t.video("Show.S01E03.mkv");
    t.douban.pages.insert(u("热血 1995"), result(u("电影"), u("热血"), cover("s_ratio_poster", "h.jpg"), "1995"));
    // For the series only the block whose category names a series counts.
    t.douban.pages.insert("Show", result(u("电影"), "Show", cover("s_ratio_poster", "wrong.jpg"), "2001") +
                                      result(u("电视剧"), "Show", cover("s_ratio_poster", "s.jpg"), "2004"));
    t.douban.images.insert(imagePath("l_ratio_poster", "h.jpg"), {200, "image/jpeg", picture(300, 450), true});
    t.douban.images.insert(imagePath("l_ratio_poster", "s.jpg"), {200, "image/jpeg", picture(300, 450), true});
    t.store({heat, show});
    ASSERT_TRUE(t.pass());
    // encodeQuery builds the expected percent-encoding; the series search still uses cat=1002.
    EXPECT_EQ(t.douban.targets(),
              (QList<QByteArray>{"/search?cat=1002&q=" + DoubanScraper::encodeQuery(u("热血")),
                                 "/search?cat=1002&q=" + DoubanScraper::encodeQuery(u("热血 1995")), imagePath("l_ratio_poster", "h.jpg"),
                                 "/search?cat=1002&q=Show", imagePath("l_ratio_poster", "s.jpg")}));
    EXPECT_EQ(t.now(heat.id).posterFrom, "douban");
    EXPECT_EQ(t.now(show.id).posterFrom, "douban");
    // The year is taken from the series block.
    EXPECT_EQ(t.now(show.id).year, QStringLiteral("2004"));
}

// Each way a cover can fail ends in the drawn placeholder.
TEST(WallPostersTest, RefusedCoversEndInThePlaceholder) {
    // large and small answer the l_ratio_poster and s_ratio_poster URLs; imageRequests is how many
    // cover URLs the pass asks for.
    struct Case {
        const char* what;
        FakeHttpServer::Response large;
        FakeHttpServer::Response small;
        QString posterFrom;
        int imageRequests;
    };
    // 4,194,305 bytes, one byte over 4 MiB (4 × 1,048,576).
    const QByteArray big(4'194'305, 'x');
    // Each case gets its own PassRig, so no server, cache or log carries over between cases.
    const Case cases[] = {
        {"the large one is missing, the small one serves", {404, "text/plain", "", true}, {200, "image/jpeg", picture(200, 300), true}, "douban", 2},
        {"more than 4 MiB, with and without a length", {200, "image/jpeg", big, true}, {200, "image/jpeg", big, false}, "placeholder", 2},
        {"not a picture", {200, "image/jpeg", "GIF89a-not-really", true}, {404, "text/plain", "", true}, "placeholder", 1},
        {"server errors", {500, "text/plain", "", true}, {503, "text/plain", "", true}, "placeholder", 2},
    };
    for (const Case& c : cases) {
        PassRig t;
        const WallItem item = t.video("Film.2001.mkv");
        t.douban.pages.insert("Film", result(u("电影"), "Film", cover("s_ratio_poster", "p.jpg"), "2001"));
        t.douban.images.insert(imagePath("l_ratio_poster", "p.jpg"), c.large);
        t.douban.images.insert(imagePath("s_ratio_poster", "p.jpg"), c.small);
        t.store({item});
        LogCapture log;
        ASSERT_TRUE(t.pass()) << c.what;
        const WallItem after = t.now(item.id);
        EXPECT_EQ(after.posterFrom, c.posterFrom) << c.what;
        int imageRequests = 0;
        // Cover requests are the only targets under /img-host/.
        for (const QByteArray& target : t.douban.targets()) imageRequests += target.startsWith("/img-host/") ? 1 : 0;
        EXPECT_EQ(imageRequests, c.imageRequests) << c.what;
        if (c.posterFrom == QLatin1String("placeholder")) {
            // A placeholder is stamped with version "1.2" and drawn at 400×560.
            EXPECT_EQ(after.lastScrapeVersion, QStringLiteral("1.2")) << c.what;
            EXPECT_EQ(sizeOf(t.poster(item.id)), QSize(400, 560)) << c.what;
            EXPECT_TRUE(log.contains(QStringLiteral("[I][wall] 封面[占位]: Film.2001.mkv"))) << c.what;
        }
    }
}

TEST(WallPostersTest, SearchFailuresAreLoggedAndYieldNothing) {
    QByteArray notUtf8 = result(u("电影"), "Film", cover("s_ratio_poster", "p.jpg"), "2001").toUtf8();
    // Appending 0xFF 0xFE leaves the result block intact but makes the page invalid UTF-8.
    notUtf8.append("\xff\xfe");
    // A valid block behind more than 4 MiB of padding: never read that far.
    const QByteArray huge = QByteArray(4'194'304, ' ') + result(u("电影"), "Film", cover("s_ratio_poster", "p.jpg"), "2001").toUtf8();
    struct Case {
        const char* what;
        std::optional<FakeHttpServer::Response> page;  // none: nobody listens
        QString logged;
    };
    const Case cases[] = {
        {"status", FakeHttpServer::Response{503, "text/html", "busy", true}, QStringLiteral("[W][wall] 豆瓣搜索页状态码: 503")},
        {"not UTF-8", FakeHttpServer::Response{200, "text/html", notUtf8, true},
         QStringLiteral("[W][wall] 豆瓣搜索失败: Film | 异常: malformed UTF-8")},
        {"huge, with a length", FakeHttpServer::Response{200, "text/html", huge, true},
         QStringLiteral("[W][wall] 豆瓣搜索失败: Film | 异常: page larger than 4194304 bytes")},
        {"huge, without a length", FakeHttpServer::Response{200, "text/html", huge, false},
         QStringLiteral("[W][wall] 豆瓣搜索失败: Film | 异常: page larger than 4194304 bytes")},
        {"connection refused", std::nullopt, QStringLiteral("[W][wall] 豆瓣搜索失败: Film | 异常: ")},
    };
    for (const Case& c : cases) {
        FakeClock clock;
        SerialQueue worker;
        QnamWallHttp http;
        // The default response only builds the server; in the refused case the scraper is pointed
        // at the closed port instead.
        const FakeHttpServer::Response page = c.page.value_or(FakeHttpServer::Response{});
        FakeHttpServer server([page](const FakeHttpServer::Request&) { return page; });
        const QString url = c.page ? server.url() : QStringLiteral("http://127.0.0.1:9");
        DoubanScraper scraper(http, clock, worker, {url, url, kDomain});
        LogCapture log;
        // found starts non-empty so the test proves the search replaced it with an empty list.
        std::vector<DoubanScraper::Candidate> found{DoubanScraper::Candidate{}};
        // Scraper and output arrive as parameters, which the coroutine frame holds, rather than as
        // captures.
        auto search = [](DoubanScraper& s, std::vector<DoubanScraper::Candidate>& out) -> QCoro::Task<> {
            auto once = s._doubanSearchOnce(QStringLiteral("Film"), QStringLiteral("movie"));
            out = co_await std::move(once);
        };
        ASSERT_TRUE(runTask(search(scraper, found))) << c.what;
        EXPECT_TRUE(found.empty()) << c.what;
        // On failure the whole captured log is printed.
        EXPECT_TRUE(log.contains(c.logged)) << c.what << "\n" << log.lines().join('\n').toStdString();
    }
}

TEST(WallPostersTest, CoversAreFetchedOnlyFromTheImageHosts) {
    PassRig t;
    // Rejected in turn: a foreign host, plain http, a non-default port, and an empty URL.
    for (const char* url : {"https://evil.example/view/photo/s_ratio_poster/public/p.jpg", "http://img3.doubanio.test/view/photo/p.jpg",
                            "https://img3.doubanio.test:444/view/photo/p.jpg", ""}) {
        // Starts engaged so an empty optional from _downloadPoster is visible.
        std::optional<QByteArray> bytes = QByteArray("x");
        auto fetch = [](DoubanScraper& s, QString u, std::optional<QByteArray>& out) -> QCoro::Task<> {
            auto d = s._downloadPoster(std::move(u));
            out = co_await std::move(d);
        };
        ASSERT_TRUE(runTask(fetch(t.wall().douban(), QString::fromLatin1(url), bytes)));
        EXPECT_FALSE(bytes) << url;
    }
    // Neither the client nor the server saw a request: every URL was refused before fetching.
    EXPECT_TRUE(t.http->asked.isEmpty());
    EXPECT_TRUE(t.douban.server.requests.isEmpty());
}

// Which items a pass attempts: new ones, placeholders older than a day or of another
// version; never local or Douban posters; rescrapeAll retries today's placeholders.
TEST(WallPostersTest, PlaceholdersAreRetriedAfterADayOrOnRequest) {
    // Sites point at FakeDouban without pages, so each attempted item ends as a placeholder.
    PassRig t;
    const qint64 now = t.rig->clock.nowMs();
    WallItem fresh = t.video("Fresh.mkv");
    WallItem today = t.video("Today.mkv");
    today.posterFrom = "placeholder";
    // A placeholder from one second ago at the current version: skipped.
    today.lastScrape = now - 1000;
    today.lastScrapeVersion = "1.2";
    WallItem old = t.video("Old.mkv");
    old.posterFrom = "placeholder";
    // One millisecond over a day (86,400,000 ms): retried.
    old.lastScrape = now - 86'400'001;
    old.lastScrapeVersion = "1.2";
    WallItem other = t.video("Other.mkv");
    other.posterFrom = "placeholder";
    other.lastScrape = now;
    // Fresh, but stamped with another version: retried.
    other.lastScrapeVersion = "1.1";
    WallItem local = t.video("Local.mkv");
    local.posterFrom = "local";
    WallItem douban = t.video("Douban.mkv");
    douban.posterFrom = "douban";
    t.store({fresh, today, old, other, local, douban});
    LogCapture log;
    ASSERT_TRUE(t.pass());
    // scrapeTotal counts all six stored items, while scrapeDone counts the three the pass
    // attempted.
    EXPECT_EQ(t.wall().scrapeTotal(), 6);
    EXPECT_EQ(t.wall().scrapeDone(), 3);
    for (const char* name : {"Fresh.mkv", "Old.mkv", "Other.mkv"})
        EXPECT_TRUE(log.contains(QStringLiteral("[I][wall] 封面[占位]: ") + QLatin1String(name))) << name;
    EXPECT_FALSE(log.contains(QStringLiteral("Today.mkv")));
    EXPECT_EQ(t.now(local.id).posterFrom, "local");
    EXPECT_EQ(t.now(douban.id).posterFrom, "douban");

    // An ordinary pass now attempts nothing; after rescrapeAll every placeholder is retried.
    ASSERT_TRUE(t.pass());
    // Every placeholder was just stamped at the current version, so the second pass attempts
    // nothing.
    EXPECT_EQ(t.wall().scrapeDone(), 0);
    // rescrapeAll clears lastScrapeVersion at once, as checked next, and its pass is driven by
    // finishPass.
    t.wall().rescrapeAll();
    EXPECT_EQ(t.now(today.id).lastScrapeVersion, QString());
    ASSERT_TRUE(t.rig->finishPass());
    // Fresh, Today, Old and Other are placeholders now and are retried; local and Douban posters
    // are not.
    EXPECT_EQ(t.wall().scrapeDone(), 4);
    EXPECT_EQ(t.now(today.id).lastScrapeVersion, QStringLiteral("1.2"));
    EXPECT_EQ(t.now(local.id).posterFrom, "local");
}

TEST(WallPostersTest, OnePassAtATime) {
    PassRig t;
    t.store({t.video("A.mkv"), t.video("B.mkv")});
    detach(t.wall()._scrapeMissing());
    ASSERT_TRUE(t.wall().scraping());
    LogCapture log;
    // Neither a second _scrapeMissing nor rescrapeAll starts another pass while one runs.
    detach(t.wall()._scrapeMissing());
    t.wall().rescrapeAll();
    ASSERT_TRUE(t.rig->finishPass());
    // The capture starts after the first pass began, so its two lines are that pass's A and B.
    EXPECT_EQ(log.matching(QStringLiteral("[I][wall] 封面[占位]: ")).size(), 2);
}

// A scan that replaces an item during a pass: the pass skips the replaced one and its
// result for an unchanged item reaches the current one.
TEST(WallPostersTest, APassKeepsWalkingTheListItStartedWith) {
    PassRig t;
    const WallItem a = t.video("A.mkv");
    const WallItem b = t.video("B.mkv");
    t.store({a, b});
    // Adding the videos folder as a root starts a scan, which is awaited before the pass begins.
    t.rig->wall->addRoot(t.rig->videos());
    ASSERT_TRUE(spinUntil([&] { return !t.wall().scanning(); }, 20000));
    // Now B changes on disk and a scan replaces its item while the pass works on A (the
    // pass cannot get past A's first pause before the fake clock moves).
    detach(t.wall()._scrapeMissing());
    t.rig->put("B.mkv", "longer content");
    t.rig->wall->requestScan();
    ASSERT_TRUE(spinUntil([&] { return !t.wall().scanning(); }, 20000));
    ASSERT_TRUE(t.rig->finishPass());
    // FakeDouban has no pages, so A's searches come back empty and it gets the placeholder.
    EXPECT_EQ(t.now(a.id).posterFrom, "placeholder");
    EXPECT_EQ(t.now(b.id).posterFrom, "none") << "the replaced item waits for the next pass";
}
