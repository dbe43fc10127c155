#pragma once

#include "core/task_scope.h"
#include "media/wall_http.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>
#include <vector>

#include <QCoroTask>

class Clock;
class SerialQueue;

// Finding a video's cover on Douban: the web search page with fallback queries, reading its
// result blocks with fixed patterns, choosing the best match, and fetching the cover from
// Douban's image hosts (and nowhere else). Strictly one request at a time, with pauses that
// keep the load on the site low.
class DoubanScraper {
public:
    // Where Douban lives: the main site (search), the movie site (the images' referrer) and
    // the domain of the numbered image hosts "img{n}.{domain}". From the settings.
    struct Sites {
        QString url;
        QString movieUrl;
        QString imageDomain;
        QString imageUrl = {};  // a stand-in for the image hosts ("" = the hosts themselves)
        static Sites fromConfig();
    };
    struct Candidate {
        QString title;
        QString original_title;
        std::optional<QString> year;
        QString subtype;  // "movie" or "tv"
        QString img;
        bool operator==(const Candidate&) const = default;
    };
    struct Match {
        QString title;
        std::optional<QString> year;
        QString img;
        bool operator==(const Match&) const = default;
    };

    static constexpr qint64 kEmptyQueryPauseMs = 800;
    static constexpr qint64 kMaxImageBytes = 4'194'304;
    // A result page is a few hundred KiB; a bigger answer is not a result page.
    static constexpr qint64 kMaxPageBytes = 4'194'304;
    static constexpr int kConnectTimeoutMs = 8000;
    static constexpr int kSearchHeadersTimeoutMs = 10000;
    static constexpr int kImageHeadersTimeoutMs = 15000;
    static const QByteArray kUserAgent;

    // `worker` decodes and parses result pages off the event loop.
    DoubanScraper(WallHttp& http, Clock& clock, SerialQueue& worker, Sites sites);

    // Candidates for a title: the title, "{title} {year}", its first 4 and first 2 characters,
    // until one query finds something; 800 ms between queries that found nothing.
    QCoro::Task<std::vector<Candidate>> _doubanSuggest(QString title, std::optional<QString> year, QString kind);
    QCoro::Task<std::vector<Candidate>> _doubanSearchOnce(QString query, QString kind);
    // Cover bytes: the large picture first when the URL names the small one.
    QCoro::Task<std::optional<QByteArray>> _downloadPoster(QString url);
    QCoro::Task<std::optional<QByteArray>> _downloadPosterOnce(QString url);

    // ---- Pure rules, shared with the tests ----
    static QStringList searchQueries(const QString& title, const std::optional<QString>& year);
    // encodeURIComponent: UTF-8, with letters, digits and - _ . ! ~ * ' ( ) kept.
    static QByteArray encodeQuery(const QString& query);
    static std::vector<Candidate> _parseDoubanSearchHtml(const QString& page, const QString& kind, const QString& imageDomain);
    // Strict UTF-8 decoding and parsing; none when the bytes are not UTF-8.
    static std::optional<std::vector<Candidate>> parsePage(const QByteArray& body, const QString& kind, const QString& imageDomain);
    static QString normalise(const QString& text);
    static std::optional<Match> _pickBest(const std::vector<Candidate>& candidates, const QString& title,
                                          const std::optional<QString>& year, const QString& itemType);
    // An https URL on one of the numbered image hosts of `imageDomain`, default port.
    static bool isImageHostUrl(const QUrl& url, const QString& imageDomain);
    // Where a checked cover URL is fetched from: itself, or the same host and path under the
    // image hosts' stand-in `imageUrl`.
    static QUrl imageRequestUrl(const QUrl& cover, const QString& imageUrl);

    const Sites& sites() const { return m_sites; }

private:
    WallHttp& m_http;
    Clock& m_clock;
    SerialQueue& m_worker;
    Sites m_sites;
    TaskScope m_tasks;  // last
};
