#include "media/ecma_regex.h"
#include "media/wall_item.h"
#include "media/wall_names.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {
const std::optional<QString> none;
std::optional<QString> y(const char* year) { return QString::fromUtf8(year); }
QString u(const char* text) { return QString::fromUtf8(text); }
} // namespace

// Typical names of films, series, Chinese releases and camera clips, then the hard ones:
// names without extension or made of dots, emoji, ECMAScript white space that PCRE's \s
// would miss, look-alike letters that a Unicode case-insensitive match would take for ASCII,
// repeated years, web addresses.
TEST(WallNamesTest, TitleYearAndKindOfEachName) {
    struct Case {
        QString name;
        QString title;
        std::optional<QString> year;
        QString type;
    };
    const Case cases[] = {
        {"Movie.Name.2019.1080p.BluRay.x264.mkv", "Movie Name", y("2019"), "movie"},
        {u("【高清】流浪地球2 (2023) 国语中字.mp4"), u("流浪地球2"), y("2023"), "movie"},
        {"Show.S01E03.720p.mkv", "Show", none, "tv"},
        // Nothing is left after cleaning: the raw name without its extension.
        {u("第12集.mp4"), u("第12集"), none, "tv"},
        // The camera rule comes before the year rule; the year text is still blanked.
        {"VID_20230101_123456.mp4", "VID 0101 123456", y("2023"), "other"},
        {"clip.TS", "clip", none, "other"},
        // Without an extension the whole name is the stem, and the fallback keeps it whole.
        {u("第3集"), u("第3集"), none, "tv"},
        // Only dots: the fallback is the text before the last one.
        {"...", "..", none, "other"},
        // One dot at position 0: the whole name is the stem.
        {".mp4", "mp4", none, "other"},
        {u("🎬 Film 2001.mkv"), u("🎬 Film"), y("2001"), "movie"},
        // Ideographic space and no-break space are white space to ECMAScript.
        {u("海上钢琴师\u30001998\u00a0BD.mkv"), u("海上钢琴师"), y("1998"), "movie"},
        {"Film.4K.mkv", "Film", none, "movie"},
        // The Kelvin sign is not "k", nor the long s "s", under ECMAScript's "i" flag.
        {u("Film.4\u212a.mkv"), u("Film 4\u212a"), none, "other"},
        {u("Show.\u017f01E02.mkv"), u("Show \u017f01E02"), none, "other"},
        {"www.example.com.Film.2010.mkv", "Film", y("2010"), "movie"},
        {"[Group] Title (Extended) 第 5 话.mkv", "Title", none, "tv"},
        {u("长安十二时辰(12集).mp4"), u("长安十二时辰"), none, "tv"},
        // No word boundaries around the year.
        {"Movie 12019.mkv", "Movie 1", y("2019"), "movie"},
        // Every occurrence of the year goes; nothing is left, so the raw stem is the title.
        {"2012 (2012).mkv", "2012 (2012)", y("2012"), "movie"},
        {u("《霸王别姬》.mkv"), u("霸王别姬"), none, "other"},
        {u("Film—Part·Two：Remastered.mp4"), "Film Part Two Remastered", none, "other"},
        {"IMG_2019.MOV", "IMG", y("2019"), "other"},
        {"Screenshot_2021.mp4", "Screenshot", y("2021"), "other"},
        {"pxl_20200101.mp4", "pxl 0101", y("2020"), "other"},
        {"Ep 05.mp4", "Ep 05", none, "tv"},
        {"Show EP05 HDTV.mkv", "Show", none, "tv"},
        {"Film.BluRay.mkv", "Film", none, "movie"},
        {"Family Video.mp4", "Family Video", none, "other"},
        {u("Drama 第 3 期 简中.mp4"), "Drama", none, "tv"},
        {u("电影 中英双字 更多资源.mkv"), u("电影"), none, "other"},
        // Both words are release tags: nothing is left, so the raw stem stays.
        {"Mandarin.Complete.mkv", "Mandarin.Complete", none, "movie"},
    };
    for (const Case& c : cases) {
        const auto [title, year] = cleanWallName(c.name);
        EXPECT_EQ(title, c.title) << c.name.toStdString();
        EXPECT_EQ(year, c.year) << c.name.toStdString();
        EXPECT_EQ(_guessType(c.name), c.type) << c.name.toStdString();
    }
}

TEST(WallNamesTest, VideoFilesByExtension) {
    const std::pair<QString, bool> cases[] = {
        {"/v/a.mp4", true},        {"/v/A.MKV", true},       {"/v/clip.TS", true},      {"/v/types.d.ts", false},
        {"/v/x.D.TS", false},      {"/v/noext", false},      {"/v/a.mp4.txt", false},   {"/v/a.rmvb", true},
        {"/v/a.3gpp", true},       {"/v/.mp4", true},        {"/v/a.mpeg", true},       {"/v/a.m2ts", false},
        {"/v.mkv/readme", false},  {"/v/a.webm", true},      {"/v/a.", false},          {u("/v/电影.WMV"), true},
        // Lower-casing turns the Kelvin sign into "k"; a long s stays what it is.
        {u("/v/a.m\u212av"), true}, {u("/v/a.t\u017f"), false},
    };
    for (const auto& [path, video] : cases) EXPECT_EQ(WallFiles::isVideo(path), video) << path.toStdString();
}

TEST(WallNamesTest, EcmaScriptTrimAndSpaces) {
    EXPECT_EQ(EcmaRegex::trim(u("\u3000\u00a0 a b\ufeff\u2028")), "a b");
    // U+0085 is white space to Qt but not to ECMAScript.
    EXPECT_EQ(EcmaRegex::trim(u("\u0085a")), u("\u0085a"));
    EXPECT_TRUE(EcmaRegex::compile("^\\s+$").match(u("\u2003\u3000")).hasMatch());
    EXPECT_FALSE(EcmaRegex::compile("^\\s+$").match(u("\u0085")).hasMatch());
    // "$" is the very end, not the place before a final newline.
    EXPECT_FALSE(EcmaRegex::compile("a$").match("a\n").hasMatch());
    EXPECT_TRUE(EcmaRegex::compile("[pi]x", true).match("Ix").hasMatch());
    EXPECT_TRUE(EcmaRegex::compile("[a-c]", true).match("B").hasMatch());
    EXPECT_FALSE(EcmaRegex::compile("k", true).match(u("\u212a")).hasMatch());
}

TEST(WallItemTest, StoredAndClientFormsKeepTheirKeyOrder) {
    WallItem item;
    item.path = "/v/Film (2019).mkv";
    item.id = WallItem::idOf(item.path);
    item.name = "Film (2019).mkv";
    item.title = "Film";
    item.year = "2019";
    item.type = "movie";
    item.size = 5'000'000'000;
    item.mtime = 1'700'000'000;
    item.posterFrom = "placeholder";
    item.lastScrape = 1'700'000'000'123;
    item.lastScrapeVersion = "1.2";
    // The MD5 of the path's UTF-8 bytes, worked out apart from this code (Python's hashlib).
    EXPECT_EQ(item.id, "d1b4a254722cbdc64b5ddbe98a1dc132");
    EXPECT_EQ(WallItem::idOf("/视频/流浪地球2.mkv"), "e1bd3b1f8424bbb85826452b50662748");
    EXPECT_EQ(item.toJson().text(),
              QByteArray("{\"id\":\"") + item.id.toLatin1() +
                  "\",\"path\":\"/v/Film (2019).mkv\",\"name\":\"Film (2019).mkv\",\"title\":\"Film\",\"year\":\"2019\","
                  "\"type\":\"movie\",\"size\":5000000000,\"mtime\":1700000000,\"posterFrom\":\"placeholder\","
                  "\"lastScrape\":1700000000123,\"lastScrapeVersion\":\"1.2\"}");
    EXPECT_EQ(item.toClientJson().text(), QByteArray("{\"id\":\"") + item.id.toLatin1() +
                                              "\",\"name\":\"Film (2019).mkv\",\"title\":\"Film\",\"year\":\"2019\","
                                              "\"type\":\"movie\",\"size\":5000000000,\"posterFrom\":\"placeholder\"}");
    const std::optional<WallItem> back = WallItem::fromJson(item.toJson().toObject());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->toJson().text(), item.toJson().text());
}

TEST(WallItemTest, ReadingIsTolerantExceptForIdPathAndName) {
    const auto read = [](const char* json) { return WallItem::fromJson(QJsonDocument::fromJson(json).object()); };
    const std::optional<WallItem> minimal = read(R"({"id":"a","path":"/v/a.mp4","name":"a.mp4","year":2019,"size":"big","lastScrapeVersion":3})");
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->title, "");
    EXPECT_EQ(minimal->year, y("2019"));
    EXPECT_EQ(minimal->type, "other");
    EXPECT_EQ(minimal->posterFrom, "none");
    EXPECT_EQ(minimal->size, 0);
    EXPECT_EQ(minimal->lastScrapeVersion, none);
    const std::optional<WallItem> nullYear = read(R"({"id":"a","path":"/v/a.mp4","name":"a.mp4","year":null,"title":7})");
    ASSERT_TRUE(nullYear);
    EXPECT_EQ(nullYear->year, none);
    EXPECT_EQ(nullYear->title, "");
    for (const char* bad : {R"({"path":"/v/a.mp4","name":"a.mp4"})", R"({"id":"a","name":"a.mp4"})", R"({"id":"a","path":"/v/a.mp4"})",
                            R"({"id":1,"path":"/v/a.mp4","name":"a.mp4"})"})
        EXPECT_FALSE(read(bad)) << bad;
}
