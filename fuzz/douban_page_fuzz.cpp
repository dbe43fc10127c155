// A Douban search result page (any bytes the site might send) through the page parser and
// the choice of the best candidate. Every cover the parser hands on must be one the poster
// download accepts: read as the download reads it (strict), on a numbered image host of the
// domain, and so must its large-picture variant that the download tries first.
#include "fuzz_support.h"

#include "media/douban.h"

#include <QUrl>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzSetUp(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the kind asked for; the rest is the page.
    static const QString kinds[] = {QStringLiteral("movie"), QStringLiteral("tv"), QStringLiteral("other")};
    const QString& kind = kinds[data[0] % 3];
    const QString domain = QStringLiteral("doubanio.com");
    const QByteArray body = fuzzBytes(data + 1, size - 1);
    const std::optional<std::vector<DoubanScraper::Candidate>> found = DoubanScraper::parsePage(body, kind, domain);
    if (!found) return 0;
    for (const DoubanScraper::Candidate& c : *found) {
        FUZZ_CHECK(c.subtype == QLatin1String("movie") || c.subtype == QLatin1String("tv"));
        FUZZ_CHECK(DoubanScraper::isImageHostUrl(QUrl(c.img, QUrl::StrictMode), domain));
        static const QString small = QStringLiteral("s_ratio_poster");
        if (const qsizetype at = c.img.indexOf(small); at >= 0) {
            const QString large = QString(c.img).replace(at, small.size(), QStringLiteral("l_ratio_poster"));
            FUZZ_CHECK(DoubanScraper::isImageHostUrl(QUrl(large, QUrl::StrictMode), domain));
        }
        (void)DoubanScraper::normalise(c.title);
    }
    const QString title = found->empty() ? QString::fromUtf8(body.left(16)) : found->front().title;
    (void)DoubanScraper::_pickBest(*found, title, std::nullopt, kind);
    (void)DoubanScraper::_pickBest(*found, title, QStringLiteral("2001"), kind);
    for (const QString& q : DoubanScraper::searchQueries(title, QStringLiteral("1999"))) (void)DoubanScraper::encodeQuery(q);
    return 0;
}
