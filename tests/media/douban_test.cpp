/*
 * Tests the Douban scraper's string-level helpers: parsing search-result HTML into candidates,
 * picking one candidate for a title, building search queries and their percent-encoding, and
 * checking and rewriting cover URLs. The helpers below build result blocks shaped like a search
 * page, so each parse test varies one part (category span, picture, cast line) and checks what the
 * parser returns for a subtype and image domain. The pick tests give Candidate lists straight to
 * _pickBest without parsing. Every call takes only strings or URLs, so no network is involved.
 */
#include "media/douban.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

using Candidate = DoubanScraper::Candidate;

namespace {
// The image domain given to every parse and host check; accepted covers sit on numbered "img"
// hosts under it.
const QString kDomain = QStringLiteral("doubanio.com");
// Reads a UTF-8 literal, so Chinese titles and emoji compare equal to what the parser returns.
QString u(const char* text) { return QString::fromUtf8(text); }

// One result block as Douban's search page writes it.
QString block(const QString& category, const QString& title, const QString& original, const QString& img, const QString& cast) {
    // The picture link carries the original title in its title attribute, and the img tag is
    // optional. This is where the parser finds the fallback title and the cover.
    QString b = QStringLiteral("<div class=\"result\">\n  <div class=\"pic\">\n    <a class=\"nbg\" href=\"https://www.douban.com/link2/?url=x\" "
                               "onclick=\"moreurl(this,{i: '0'})\" title=\"%1\">")
                    .arg(original);
    if (!img.isEmpty()) b += QStringLiteral("<img src=\"%1\" alt=\"%2\">").arg(img, original);
    b += QStringLiteral("</a>\n  </div>\n  <div class=\"content\"><div class=\"title\">\n    <h3>\n");
    // Only a null category leaves the span out, which the category-less test relies on. An empty
    // but non-null string would still write empty brackets.
    if (!category.isNull()) b += QStringLiteral("      <span>[%1]</span>&nbsp;").arg(category);
    b += QStringLiteral("<a href=\"https://www.douban.com/link2/?url=y\" target=\"_blank\">%1</a>\n    </h3>\n").arg(title);
    // The cast line is the only place a year can come from. A null cast leaves the line out.
    if (!cast.isNull()) b += QStringLiteral("    <div class=\"rating-info\"><span class=\"subject-cast\">%1</span></div>\n").arg(cast);
    b += QStringLiteral("  </div></div>\n</div>\n");
    return b;
}

// Builds an https poster URL on the given host, using the path the parse tests treat as a valid
// cover path.
QString img(const char* host, const char* file = "p2885955777.jpg") {
    return QStringLiteral("https://%1/view/photo/s_ratio_poster/public/%2").arg(QLatin1String(host), QLatin1String(file));
}

// Blocks are joined with nothing between them, inside the search-result container.
QString page(const QStringList& blocks) {
    return QStringLiteral("<html><body><div class=\"search-result\">") + blocks.join(QString()) + QStringLiteral("</div></body></html>");
}
} // namespace

// The category span sorts blocks: 电影 goes only to the "movie" search and 电视剧 only to "tv". In both
// blocks the year 2023 is read from the cast line, even with trailing spaces after it.
TEST(DoubanParseTest, MovieAndSeriesBlocksGoToTheirOwnSearch) {
    const QString text = page({
        block(u("电影"), u("流浪地球2"), u("流浪地球2"), img("img2.doubanio.com"), u("原名:流浪地球2 / 郭帆 / 吴京 / 2023")),
        block(u("电视剧"), u("三体"), u("三体"), img("img9.doubanio.com", "p1.jpg"), u("杨磊 / 张鲁一 / 2023  ")),
    });
    const std::vector<Candidate> movies = DoubanScraper::_parseDoubanSearchHtml(text, "movie", kDomain);
    ASSERT_EQ(movies.size(), 1u);
    // Candidate fields in order: title, original title, year, subtype, image URL.
    EXPECT_EQ(movies[0], (Candidate{u("流浪地球2"), u("流浪地球2"), QStringLiteral("2023"), "movie", img("img2.doubanio.com")}));

    const std::vector<Candidate> series = DoubanScraper::_parseDoubanSearchHtml(text, "tv", kDomain);
    ASSERT_EQ(series.size(), 1u);
    EXPECT_EQ(series[0], (Candidate{u("三体"), u("三体"), QStringLiteral("2023"), "tv", img("img9.doubanio.com", "p1.jpg")}));
}

TEST(DoubanParseTest, BlockWithoutCategoryUsesTheOriginalTitle) {
    // The title pattern needs the category span, so a block without it falls back to the
    // original title of its picture link.
    const QString text = page({block(QString(), u("Ignored"), u("Untitled Film"), img("img1.doubanio.com", "p2.jpg"), u("Someone"))});
    const std::vector<Candidate> found = DoubanScraper::_parseDoubanSearchHtml(text, "movie", kDomain);
    ASSERT_EQ(found.size(), 1u);
    // The cast "Someone" holds no year, so the year stays empty.
    EXPECT_EQ(found[0], (Candidate{u("Untitled Film"), u("Untitled Film"), std::nullopt, "movie", img("img1.doubanio.com", "p2.jpg")}));
}

TEST(DoubanParseTest, OnlyCoversOnDoubansNumberedImageHostsCount) {
    struct Case {
        QString picture;
        bool kept;
    };
    // Going by these cases, a cover is kept only over https, on a host of "img", digits and the
    // exact domain, under the poster path with a .jpg name. A host with a very long digit run is
    // also rejected.
    const Case cases[] = {
        {img("img3.doubanio.com"), true},
        {img("img12.doubanio.com"), true},
        {QStringLiteral("http://img3.doubanio.com/view/photo/s_ratio_poster/public/p1.jpg"), false},
        {img("img3.doubanio.com.evil.example"), false},
        {img("imgx.doubanio.com"), false},
        {img("img3.doubanioXcom"), false},
        {QStringLiteral("https://evil.example/img3.doubanio.com/view/photo/p1.jpg"), false},
        {QStringLiteral("https://img3.doubanio.com/view/subject/p1.jpg"), false},
        {QStringLiteral("https://img3.doubanio.com/view/photo/p1.webp"), false},
        {img("img1234567890123456789012345678901234567890123456789012345678901.doubanio.com"), false},
        // The path must read back as a URL as it stands: a stray "%" or a space is no cover.
        {QStringLiteral("https://img3.doubanio.com/view/photo/s_ratio_poster%public/p1.jpg"), false},
        {QStringLiteral("https://img3.doubanio.com/view/photo/s_ratio_poster/public/p 1.jpg"), false},
        {QStringLiteral("https://img3.doubanio.com/view/photo/s_ratio_poster/public/p%2D1.jpg"), true},
    };
    // Each URL is tried inside an otherwise valid block, so only the picture decides whether a
    // candidate is produced.
    for (const Case& c : cases) {
        const QString text = page({block(u("电影"), "Film", "Film", c.picture, "2001")});
        const std::vector<Candidate> found = DoubanScraper::_parseDoubanSearchHtml(text, "movie", kDomain);
        EXPECT_EQ(found.size(), c.kept ? 1u : 0u) << c.picture.toStdString();
    }
    // The first picture that qualifies wins, even after another one.
    QString twoPictures = block(u("电影"), "Film", "Film", QStringLiteral("https://evil.example/a.jpg"), "2001");
    // Adds two valid img tags after the rejected first one. The block then holds an invalid
    // picture, img7 and img8, and img7 must be the one taken.
    twoPictures.replace(QStringLiteral("</a>\n  </div>"), QStringLiteral("<img src=\"") + img("img7.doubanio.com", "p7.jpg") +
                                                              QStringLiteral("\"><img src=\"") + img("img8.doubanio.com", "p8.jpg") +
                                                              QStringLiteral("\"></a>\n  </div>"));
    const std::vector<Candidate> found = DoubanScraper::_parseDoubanSearchHtml(page({twoPictures}), "movie", kDomain);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].img, img("img7.doubanio.com", "p7.jpg"));
}

TEST(DoubanParseTest, EmptyMalformedHugeAndForeignPages) {
    // An empty page and a page with no result blocks both give an empty list.
    EXPECT_TRUE(DoubanScraper::_parseDoubanSearchHtml(QString(), "movie", kDomain).empty());
    EXPECT_TRUE(DoubanScraper::_parseDoubanSearchHtml(u("<html>没有找到</html>"), "movie", kDomain).empty());
    // Cut off in the middle of a block: the patterns simply find less.
    const QString whole = block(u("电影"), "Film", "Film", img("img1.doubanio.com"), "2001");
    // Cut before the img tag, the block has no qualifying picture, so no candidate is made.
    EXPECT_TRUE(DoubanScraper::_parseDoubanSearchHtml(whole.left(whole.indexOf(QStringLiteral("<img"))), "movie", kDomain).empty());
    // Cut before the closing h3, the title and picture remain but the cast line is gone. The
    // candidate is still made, without a year.
    const std::vector<Candidate> cut =
        DoubanScraper::_parseDoubanSearchHtml(whole.left(whole.indexOf(QStringLiteral("</h3>"))), "movie", kDomain);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].year, std::nullopt);
    // White space of every kind ECMAScript knows is trimmed from the title.
    QString spaced = whole;
    // Ideographic space (U+3000) and no-break space (U+00A0) around the title must both be
    // trimmed.
    spaced.replace(QStringLiteral(">Film</a>"), u(">\u3000Film\u00a0</a>"));
    EXPECT_EQ(DoubanScraper::_parseDoubanSearchHtml(spaced, "movie", kDomain).at(0).title, "Film");

    // Thousands of blocks are read in one go.
    QStringList many;
    // The 5000 titles differ, so the last entry checks that the order and the count survive one
    // large page.
    for (int i = 0; i < 5000; ++i) many << block(u("电影"), QStringLiteral("Film %1").arg(i), "F", img("img1.doubanio.com"), "1999");
    QElapsedTimer timer;
    timer.start();
    const std::vector<Candidate> all = DoubanScraper::_parseDoubanSearchHtml(page(many), "movie", kDomain);
    ASSERT_EQ(all.size(), 5000u);
    EXPECT_EQ(all.back().title, "Film 4999");

    // Bytes that are not UTF-8 are no page at all.
    QByteArray latin1 = page({block(u("电影"), "Film", "Film", img("img1.doubanio.com"), "2001")}).toUtf8();
    // Bytes that are not valid UTF-8 make parsePage return no value at all rather than a partial
    // list; the valid page below returns one candidate.
    latin1.append("\xe9t\xe9");
    EXPECT_FALSE(DoubanScraper::parsePage(latin1, "movie", kDomain));
    EXPECT_EQ(DoubanScraper::parsePage(page({whole}).toUtf8(), "movie", kDomain)->size(), 1u);
}

TEST(DoubanPickTest, EachAcceptanceRule) {
    // Each candidate gets an image URL built from its title, so the final check can tell which
    // candidate's image the match carries.
    const auto c = [](const char* title, const char* original, std::optional<QString> year, const char* subtype) {
        return Candidate{u(title), u(original), std::move(year), QString::fromLatin1(subtype), u("https://img1.doubanio.com/view/photo/") + u(title) + ".jpg"};
    };
    struct Case {
        const char* what;
        std::vector<Candidate> candidates;
        QString title;
        std::optional<QString> year;
        QString type;
        std::optional<QString> expectTitle;  // none = no match
    };
    // Stands for a missing year, both in candidates and in the query.
    const std::optional<QString> none;
    const Case cases[] = {
        {"equal title wins even with a wrong year (100)", {c("流浪地球2", "", "2019", "movie")}, u("流浪地球2"), "2023", "movie", u("流浪地球2")},
        {"the original title counts as well", {c("The Wandering Earth", "流浪地球", none, "movie")}, u("流浪地球"), none, "movie", u("The Wandering Earth")},
        {"normalised: spaces, dots, colons and case do not matter", {c("The.Matrix: Reloaded", "", none, "movie")}, "the matrix reloaded", none, "movie", u("The.Matrix: Reloaded")},
        {"one partial match (60) of a title of 4 or more", {c("流浪地球2", "", none, "movie"), c("别的", "", none, "movie")}, u("流浪地球"), none, "movie", u("流浪地球2")},
        {"two partial matches mean none", {c("流浪地球2", "", none, "movie"), c("流浪地球3", "", none, "movie")}, u("流浪地球"), none, "movie", none},
        {"a partial match of a short title is not enough", {c("三体前传", "", none, "movie")}, u("三体"), none, "movie", none},
        {"partial with the right year (90)", {c("流浪地球2", "", "2023", "movie"), c("流浪地球3", "", none, "movie")}, u("流浪地球"), "2023", "movie", u("流浪地球2")},
        {"a partial series for a tv item without year (70) is not enough", {c("三体 第一季", "", none, "tv")}, u("三体第一"), none, "tv", none},
        {"equal series for a tv item (110)", {c("三体", "", none, "tv")}, u("三体"), none, "tv", u("三体")},
        {"the first of equal best scores is kept", {c("Film", "", none, "movie"), c("FILM", "", none, "movie")}, "Film", none, "movie", u("Film")},
        {"a later, strictly better candidate replaces", {c("Films", "", none, "movie"), c("Film", "", "2001", "movie")}, "Film", "2001", "movie", u("Film")},
        {"a zero is no tie: 0 then 60 still accepts", {c("Other", "", none, "movie"), c("Heat 1995", "", none, "movie")}, "Heat 19", none, "movie", u("Heat 1995")},
        {"an empty year given adds nothing", {c("流浪地球2", "", "", "movie"), c("x", "", none, "movie")}, u("流浪地球"), "", "movie", u("流浪地球2")},
        {"nothing matches", {c("Other", "", "2001", "movie")}, "Film", "2001", "movie", none},
        {"no candidates", {}, "Film", none, "movie", none},
    };
    for (const Case& k : cases) {
        // Compares only the picked title, or nullopt when nothing is accepted.
        const std::optional<DoubanScraper::Match> m = DoubanScraper::_pickBest(k.candidates, k.title, k.year, k.type);
        EXPECT_EQ(m ? std::optional<QString>(m->title) : std::nullopt, k.expectTitle) << k.what;
    }
    // The match carries the candidate's year and image.
    const std::optional<DoubanScraper::Match> m = DoubanScraper::_pickBest({c("Film", "", "1999", "movie")}, "Film", none, "movie");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->year, QStringLiteral("1999"));
    EXPECT_EQ(m->img, u("https://img1.doubanio.com/view/photo/Film.jpg"));
}

TEST(DoubanSearchTest, QueriesAndTheirEncoding) {
    struct Case {
        QString title;
        std::optional<QString> year;
        QStringList queries;
    };
    // Queries are the trimmed title, then "title year" when the year is non-empty, then prefixes
    // of 4 and 2 UTF-16 units that are shorter than the title. Worked example: "ABCDEF" gives ABCD
    // and AB. "流浪地球2" (5 units) gives 流浪地球 and 流浪. A title of only spaces gives no queries, even
    // with a year.
    const Case cases[] = {
        {"ABCDEF", std::nullopt, {"ABCDEF", "ABCD", "AB"}},
        {"ABCDEF", QStringLiteral("2019"), {"ABCDEF", "ABCDEF 2019", "ABCD", "AB"}},
        {"Show", std::nullopt, {"Show", "Sh"}},
        {"ABC", QStringLiteral(""), {"ABC", "AB"}},
        {"AB", QStringLiteral("2019"), {"AB", "AB 2019"}},
        {"  Film  ", std::nullopt, {"Film", "Fi"}},
        {"   ", QStringLiteral("2019"), {}},
        // Characters are UTF-16 code units.
        {u("🎬🎬🎬"), std::nullopt, {u("🎬🎬🎬"), u("🎬🎬"), u("🎬")}},
        {u("流浪地球2"), QStringLiteral("2023"), {u("流浪地球2"), u("流浪地球2 2023"), u("流浪地球"), u("流浪")}},
    };
    for (const Case& c : cases) EXPECT_EQ(DoubanScraper::searchQueries(c.title, c.year), c.queries) << c.title.toStdString();

    // As encodeURIComponent writes them.
    EXPECT_EQ(DoubanScraper::encodeQuery(u("流浪地球 2")), "%E6%B5%81%E6%B5%AA%E5%9C%B0%E7%90%83%202");
    // These unreserved characters pass through unchanged.
    EXPECT_EQ(DoubanScraper::encodeQuery("a-_.!~*'()b"), "a-_.!~*'()b");
    // Reserved characters are escaped, and "%" itself becomes %25.
    EXPECT_EQ(DoubanScraper::encodeQuery("&=+/?#%"), "%26%3D%2B%2F%3F%23%25");
}

TEST(DoubanSearchTest, ImageHostsAreCheckedByUrl) {
    // The host check ignores letter case but needs https, no port and no user part. The host must
    // be "img" plus at least one digit directly under the domain.
    const std::pair<const char*, bool> cases[] = {
        {"https://img1.doubanio.com/view/photo/p.jpg", true},
        {"https://IMG3.DOUBANIO.COM/view/photo/p.jpg", true},
        {"http://img1.doubanio.com/view/photo/p.jpg", false},
        {"https://img1.doubanio.com:8443/view/photo/p.jpg", false},
        {"https://img1.doubanio.com.evil.example/p.jpg", false},
        {"https://img1.doubanio.com@evil.example/p.jpg", false},
        {"https://doubanio.com/p.jpg", false},
        {"https://img.doubanio.com/p.jpg", false},
        {"https://imgA1.doubanio.com/p.jpg", false},
    };
    for (const auto& [url, ok] : cases) EXPECT_EQ(DoubanScraper::isImageHostUrl(QUrl(QString::fromLatin1(url)), kDomain), ok) << url;
}

// With a stand-in for the image hosts, a checked cover is fetched from under it by host and path; the query
// never travels along, and without a stand-in the cover is fetched as it stands.
TEST(DoubanSearchTest, ImageHostsStandInKeepsHostAndPath) {
    // With an empty proxy base the cover URL is returned unchanged, query included. With a base,
    // the host and path are appended to it and "?x=1" is dropped.
    const QUrl cover(QStringLiteral("https://img2.doubanio.com/view/photo/l_ratio_poster/public/p102.jpg?x=1"));
    EXPECT_EQ(DoubanScraper::imageRequestUrl(cover, QString()), cover);
    EXPECT_EQ(DoubanScraper::imageRequestUrl(cover, QStringLiteral("http://127.0.0.1:3000/douban-img")).toString(),
              QStringLiteral("http://127.0.0.1:3000/douban-img/img2.doubanio.com/view/photo/l_ratio_poster/public/p102.jpg"));
}
