/*
 * Looks up a video's cover on Douban. _doubanSuggest tries the queries from searchQueries in
 * order. Each one goes through _doubanSearchOnce, which fetches the search page with WallHttp and
 * hands the body to the SerialQueue worker for parsePage: strict UTF-8 decoding, then
 * _parseDoubanSearchHtml. _pickBest scores the candidates by normalised name, year and kind.
 * _downloadPoster fetches the chosen cover, trying a larger variant first, and every attempt must
 * pass isImageHostUrl before imageRequestUrl decides where it is fetched from.
 */
#include "media/douban.h"

#include "core/app_log.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/serial_queue.h"
#include "media/ecma_regex.h"

#include <QRegularExpression>
#include <QStringDecoder>

namespace {
const QString kTag = QStringLiteral("wall");

QString noTrailingSlash(QString url) {
    while (url.endsWith(u'/')) url.chop(1);
    return url;
}

// The first match's first group, or none.
std::optional<QString> group1(const QRegularExpression& re, const QString& text) {
    // Only the first match in the text counts; later blocks' text is never reached because each
    // call gets one block.
    const QRegularExpressionMatch m = re.match(text);
    if (!m.hasMatch()) return std::nullopt;
    return m.captured(1);
}

// Built once per thread by pagePatterns and reused for every block; castYear takes a four-digit
// year ending the cast line.
struct PagePatterns {
    QRegularExpression category = EcmaRegex::compile(QStringLiteral("<h3>\\s*<span>\\[([^\\]]*)\\]</span>"));
    QRegularExpression originalTitle = EcmaRegex::compile(QStringLiteral("class=\"nbg\"[^>]*title=\"([^\"]*)\""));
    QRegularExpression title = EcmaRegex::compile(QStringLiteral("<h3>\\s*<span>\\[[^\\]]*\\]</span>\\s*&nbsp;<a[^>]*>([^<]+)<"));
    QRegularExpression cast = EcmaRegex::compile(QStringLiteral("class=\"subject-cast\">([^<]+)<"));
    QRegularExpression castYear = EcmaRegex::compile(QStringLiteral("(\\d{4})\\s*$"));
};
const PagePatterns& pagePatterns() {
    thread_local const PagePatterns p;
    return p;
}
} // namespace

const QByteArray DoubanScraper::kUserAgent =
    QByteArrayLiteral("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36");

// url, movieUrl and imageUrl lose trailing slashes; imageDomain is kept as written and lower-cased
// only when compared.
DoubanScraper::Sites DoubanScraper::Sites::fromConfig() {
    const AppConfig& c = AppConfig::current();
    return {noTrailingSlash(c.doubanUrl), noTrailingSlash(c.doubanMovieUrl), c.doubanImageDomain, noTrailingSlash(c.doubanImageUrl)};
}

DoubanScraper::DoubanScraper(WallHttp& http, Clock& clock, SerialQueue& worker, Sites sites)
    : m_http(http), m_clock(clock), m_worker(worker), m_sites(std::move(sites)) {
    // Repeated here so Sites built by hand get the same form as those from fromConfig.
    m_sites.url = noTrailingSlash(m_sites.url);
    m_sites.movieUrl = noTrailingSlash(m_sites.movieUrl);
}

// ---------------------------------------------------------------------------------------
// Search

QStringList DoubanScraper::searchQueries(const QString& rawTitle, const std::optional<QString>& year) {
    // A title that is empty after trimming yields no queries, so _doubanSuggest returns empty
    // without any request. Lengths are in UTF-16 units: "ABCDE" with year "2020" gives "ABCDE",
    // "ABCDE 2020", "ABCD", "AB"; "ABC" gives "ABC", "AB"; "AB" gives only "AB".
    const QString title = EcmaRegex::trim(rawTitle);
    QStringList queries;
    if (title.isEmpty()) return queries;
    const auto add = [&queries](const QString& q) {
        if (!queries.contains(q)) queries << q;
    };
    add(title);
    if (year && !year->isEmpty()) add(title + u' ' + *year);
    if (title.size() > 4) add(title.left(4));
    if (title.size() > 2) add(title.left(2));
    return queries;
}

// Example: "a b!" becomes "a%20b!"; non-ASCII characters become their UTF-8 bytes as %XX escapes.
QByteArray DoubanScraper::encodeQuery(const QString& query) {
    // toPercentEncoding keeps ALPHA DIGIT - . _ ~; encodeURIComponent also keeps ! * ' ( ).
    return query.toUtf8().toPercentEncoding(QByteArrayLiteral("!*'()"));
}

QCoro::Task<std::vector<DoubanScraper::Candidate>> DoubanScraper::_doubanSuggest(QString title, std::optional<QString> year, QString kind) {
    const QStringList queries = searchQueries(title, year);
    // Stops at the first query with results. The pause follows every empty query, the last one
    // included, so a fully empty search ends 800 ms after its last request.
    for (const QString& query : queries) {
        auto search = _doubanSearchOnce(query, kind);
        std::vector<Candidate> found = co_await std::move(search);
        if (!found.empty()) co_return found;
        auto pause = m_tasks.sleep(m_clock, kEmptyQueryPauseMs);
        co_await std::move(pause);
    }
    co_return std::vector<Candidate>{};
}

QCoro::Task<std::vector<DoubanScraper::Candidate>> DoubanScraper::_doubanSearchOnce(QString query, QString kind) {
    WallHttp::Request request;
    // The query is already percent-encoded, so the URL is built from bytes; an invalid result is
    // logged and treated as no results.
    request.url = QUrl::fromEncoded(m_sites.url.toUtf8() + QByteArrayLiteral("/search?cat=1002&q=") + encodeQuery(query), QUrl::StrictMode);
    request.headers = {{QByteArrayLiteral("User-Agent"), kUserAgent},
                       {QByteArrayLiteral("Referer"), m_sites.url.toUtf8() + '/'},
                       {QByteArrayLiteral("Accept-Language"), QByteArrayLiteral("zh-CN,zh;q=0.9")}};
    request.connectTimeoutMs = kConnectTimeoutMs;
    request.headersTimeoutMs = kSearchHeadersTimeoutMs;
    request.maxBodyBytes = kMaxPageBytes;
    if (!request.url.isValid()) {
        AppLog::w(kTag, QStringLiteral("豆瓣搜索失败: %1").arg(query), request.url.errorString());
        co_return std::vector<Candidate>{};
    }
    auto get = m_http.get(request);
    WallHttp::Response response = co_await std::move(get);
    if (response.error) {
        AppLog::w(kTag, QStringLiteral("豆瓣搜索失败: %1").arg(query), *response.error);
        co_return std::vector<Candidate>{};
    }
    // Transport error, status and size are checked in that order. Each failure returns an empty
    // list, which _doubanSuggest cannot tell from "nothing found", so it moves on to the next
    // query.
    if (response.status != 200) {
        AppLog::w(kTag, QStringLiteral("豆瓣搜索页状态码: %1").arg(response.status));
        co_return std::vector<Candidate>{};
    }
    if (response.tooLarge) {
        AppLog::w(kTag, QStringLiteral("豆瓣搜索失败: %1").arg(query), QStringLiteral("page larger than %1 bytes").arg(kMaxPageBytes));
        co_return std::vector<Candidate>{};
    }
    // The lambda captures the body, kind and domain by value because it runs on the worker.
    const QString domain = m_sites.imageDomain;
    auto parse = m_worker.call<std::optional<std::vector<Candidate>>>(
        [body = std::move(response.body), kind, domain] { return parsePage(body, kind, domain); });
    std::optional<std::vector<Candidate>> parsed = co_await std::move(parse);
    if (!parsed) {
        AppLog::w(kTag, QStringLiteral("豆瓣搜索失败: %1").arg(query), QStringLiteral("malformed UTF-8"));
        co_return std::vector<Candidate>{};
    }
    co_return std::move(*parsed);
}

std::optional<std::vector<DoubanScraper::Candidate>> DoubanScraper::parsePage(const QByteArray& body, const QString& kind,
                                                                              const QString& imageDomain) {
    // A stateless decoder with hasError rejects the whole page on any invalid byte instead of
    // inserting replacement characters.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString page = decoder(body);
    if (decoder.hasError()) return std::nullopt;
    return _parseDoubanSearchHtml(page, kind, imageDomain);
}

std::vector<DoubanScraper::Candidate> DoubanScraper::_parseDoubanSearchHtml(const QString& page, const QString& kind,
                                                                            const QString& imageDomain) {
    std::vector<Candidate> out;
    static const QString kBlock = QStringLiteral("<div class=\"result\">");
    // Piece 0 is the text before the first result block and is skipped; fewer than two pieces
    // means the page has no results.
    const QList<QStringView> pieces = QStringView(page).split(kBlock);
    if (pieces.size() < 2) return out;
    const PagePatterns& p = pagePatterns();
    // Every cover found must read back as a valid URL on that host: the host's number is short
    // (a host name label holds at most 63 characters) and the path holds only what a URL may
    // carry as it stands (unreserved characters, "/" and well-formed %XX escapes).
    const QRegularExpression cover = EcmaRegex::compile(QStringLiteral("<img src=\"(https://img\\d{1,9}\\.") +
                                                        QRegularExpression::escape(imageDomain) +
                                                        QStringLiteral("/view/photo/(?:[A-Za-z0-9._~/-]|%[0-9A-Fa-f]{2})*\\.jpg)\""));
    // A block counts as a series only when its bracketed category contains "剧". Blocks without a
    // category count as movies, so for kind "tv" they are always skipped.
    const bool wantSeries = kind == QLatin1String("tv");
    for (qsizetype i = 1; i < pieces.size(); ++i) {
        const QString block = pieces.at(i).toString();
        const std::optional<QString> category = group1(p.category, block);
        const bool series = category && category->contains(QStringLiteral("剧"));
        if (series != wantSeries) continue;
        const QString original = group1(p.originalTitle, block).value_or(QString());
        const std::optional<QString> img = group1(cover, block);
        // A block whose cover doesn't match the strict pattern is dropped entirely, even if its
        // title matches.
        if (!img) continue;
        const QString title = EcmaRegex::trim(group1(p.title, block).value_or(QString()));
        const QString cast = EcmaRegex::trim(group1(p.cast, block).value_or(QString()));
        Candidate c;
        // When the link text is empty, the title falls back to the nbg link's title attribute.
        c.title = title.isEmpty() ? original : title;
        c.original_title = original;
        // For example, a cast line ending in "/ 2019" gives year "2019"; without four trailing
        // digits the year stays empty.
        c.year = group1(p.castYear, cast);
        c.subtype = series ? QStringLiteral("tv") : QStringLiteral("movie");
        c.img = *img;
        out.push_back(std::move(c));
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Choosing

QString DoubanScraper::normalise(const QString& text) {
    // Strips whitespace and the listed ASCII and full-width punctuation, then lower-cases:
    // "Spider-Man: No Way Home" becomes "spidermannowayhome".
    thread_local const QRegularExpression strip =
        EcmaRegex::compile(QStringLiteral("[\\s:：·.．\\-_—,，()（）\\[\\]【】]"));
    QString out = text;
    out.remove(strip);
    return out.toLower();
}

std::optional<DoubanScraper::Match> DoubanScraper::_pickBest(const std::vector<Candidate>& candidates, const QString& title,
                                                            const std::optional<QString>& year, const QString& itemType) {
    const QString q = normalise(title);
    const bool yearGiven = year && !year->isEmpty();
    const Candidate* best = nullptr;
    int bestScore = -1;
    int bestCount = 0;
    for (const Candidate& c : candidates) {
        int nameScore = 0;
        // The name score is the better of the title and the original title: 100 for an equal
        // normalised name, 60 when either contains the other. Empty names are skipped, and an
        // empty query never counts as contained.
        for (const QString* name : {&c.title, &c.original_title}) {
            const QString n = normalise(*name);
            if (n.isEmpty()) continue;
            if (n == q) nameScore = std::max(nameScore, 100);
            else if (!q.isEmpty() && (n.contains(q) || q.contains(n))) nameScore = std::max(nameScore, 60);
        }
        int score = nameScore;
        // Examples: an exact name alone scores 100 and is accepted; containment plus a matching
        // year scores 90 and is accepted; containment plus tv scores 70 and is rejected.
        if (yearGiven && c.year && *c.year == *year) score += 30;
        if (itemType == QLatin1String("tv") && c.subtype == QLatin1String("tv")) score += 10;
        // Strict ">" keeps the earliest candidate among equals. bestCount counts positive-score
        // ties of the current best and restarts at 1 whenever a higher score appears.
        if (score > bestScore) {
            best = &c;
            bestScore = score;
            bestCount = 1;
        } else if (score == bestScore && score > 0) {
            ++bestCount;
        }
    }
    // best stays null only for an empty list, since any score (at least 0) beats the starting -1.
    if (!best) return std::nullopt;
    // A bare containment match (60) needs a normalised query of at least 4 characters and no other
    // candidate tying at 60.
    const bool accepted = bestScore >= 90 || (bestScore == 60 && q.size() >= 4 && bestCount == 1);
    if (!accepted) return std::nullopt;
    return Match{best->title, best->year, best->img};
}

// ---------------------------------------------------------------------------------------
// Covers

bool DoubanScraper::isImageHostUrl(const QUrl& url, const QString& imageDomain) {
    // Any explicit port, even 443, is rejected. The "\z" anchor makes the host end exactly at the
    // domain, so "img1.<domain>.other" fails; the number part needs at least one digit.
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.port() != -1 || imageDomain.isEmpty()) return false;
    const QRegularExpression host(QStringLiteral("^img[0-9]+\\.") + QRegularExpression::escape(imageDomain.toLower()) + QStringLiteral("\\z"));
    return host.match(url.host().toLower()).hasMatch();
}

QUrl DoubanScraper::imageRequestUrl(const QUrl& cover, const QString& imageUrl) {
    if (imageUrl.isEmpty()) return cover;
    // The checked cover's host and path under the stand-in; the query is never carried over.
    return QUrl(imageUrl + QLatin1Char('/') + cover.host() + cover.path(QUrl::FullyEncoded), QUrl::StrictMode);
}

QCoro::Task<std::optional<QByteArray>> DoubanScraper::_downloadPoster(QString url) {
    if (url.isEmpty()) co_return std::nullopt;
    QStringList attempts;
    static const QString kSmall = QStringLiteral("s_ratio_poster");
    // Only the first "s_ratio_poster" is replaced. The large URL is tried before the given one,
    // and the first attempt returning bytes wins.
    const qsizetype at = url.indexOf(kSmall);
    if (at >= 0) attempts << QString(url).replace(at, kSmall.size(), QStringLiteral("l_ratio_poster"));
    attempts << url;
    for (const QString& attempt : attempts) {
        auto once = _downloadPosterOnce(attempt);
        std::optional<QByteArray> bytes = co_await std::move(once);
        if (bytes) co_return bytes;
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QByteArray>> DoubanScraper::_downloadPosterOnce(QString url) {
    // A string that fails strict parsing gives an invalid URL, which isImageHostUrl rejects.
    const QUrl target(url, QUrl::StrictMode);
    // Only Douban's own image hosts: a result page must not send us anywhere else.
    if (!isImageHostUrl(target, m_sites.imageDomain)) co_return std::nullopt;
    WallHttp::Request request;
    request.url = imageRequestUrl(target, m_sites.imageUrl);
    request.headers = {{QByteArrayLiteral("User-Agent"), kUserAgent}, {QByteArrayLiteral("Referer"), m_sites.movieUrl.toUtf8() + '/'}};
    request.connectTimeoutMs = kConnectTimeoutMs;
    request.headersTimeoutMs = kImageHeadersTimeoutMs;
    request.maxBodyBytes = kMaxImageBytes;
    auto get = m_http.get(request);
    WallHttp::Response response = co_await std::move(get);
    if (response.error) {
        AppLog::w(kTag, QStringLiteral("海报下载失败: %1").arg(url), *response.error);
        co_return std::nullopt;
    }
    // A wrong status or an oversized body returns none without a log entry, unlike transport
    // errors; _downloadPoster then tries its next URL.
    if (response.status != 200 || response.tooLarge) co_return std::nullopt;
    co_return std::move(response.body);
}
