// The poster pass of the video wall: one item at a time, a local same-name picture first,
// then Douban, else a drawn placeholder. The library itself (state, files, scans, phones) is
// in wall_library.cpp.
#include "media/wall_library.h"

#include "core/app_log.h"
#include "core/async.h"
#include "core/cancelled.h"
#include "core/clock.h"
#include "core/file_queue.h"
#include "core/file_table.h"
#include "core/wakeup.h"
#include "media/poster_art.h"
#include "media/wall_names.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <exception>

namespace {
const QString kTag = QStringLiteral("wall");
} // namespace
// ---------------------------------------------------------------------------------------
// Posters

void WallLibrary::rescrapeAll() {
    // While a pass is running this returns before clearing any mark. The running pass keeps its
    // own list and start time.
    if (m_scraping) return;
    for (const ItemPtr& item : m_items) {
        // Only placeholder posters are reopened. Clearing their version mark makes the version
        // test in _scrapeMissing fail, so they are tried again at once instead of after
        // kPlaceholderRetryMs.
        if (item->posterFrom != QLatin1String("placeholder")) continue;
        item->lastScrapeVersion = QString();
        m_cacheDirty = true;
    }
    _notify();
    detach(_scrapeMissing());
}

// Goes through a copy of the item list one item at a time. Items with a real poster, or a recent
// placeholder of the current version, are skipped. Each other item gets _scrapeOne and then a
// kScrapePauseMs pause. m_scrapeTotal counts every item but m_scrapeDone only visited ones, so a
// pass can end with done below total.
QCoro::Task<> WallLibrary::_scrapeMissing() {
    if (m_scraping) co_return;
    m_scraping = true;
    m_scrapeDone = 0;
    m_scrapeTotal = static_cast<qsizetype>(m_items.size());
    _notify();
    const qint64 now = m_clock.nowMs();
    // A copy of the pointers, because a scan may replace m_items while this coroutine waits.
    const std::vector<ItemPtr> list = m_items;
    try {
        for (const ItemPtr& item : list) {
            // Skips an item that a scan removed or replaced meanwhile: its id then maps to no
            // object, or to a different one.
            if (m_index.value(item->id) != item) continue;
            if (item->posterFrom == QLatin1String("douban") || item->posterFrom == QLatin1String("local")) continue;
            // Example: a version-1.2 placeholder drawn 10 hours ago is 36,000,000 ms old, below
            // 86,400,000, and is skipped. At 25 hours (90,000,000 ms) it is tried again. A cleared
            // or different version, or an item with no poster source, is tried at once.
            if (item->posterFrom == QLatin1String("placeholder") && now - item->lastScrape < kPlaceholderRetryMs &&
                item->lastScrapeVersion == kPlaceholderVersion)
                continue;
            // One item's error is logged and the pass goes on. Exceptions that are not
            // std::exception go through rethrowCancellation before being logged as an unknown
            // error.
            std::optional<QString> failure;
            try {
                auto one = _scrapeOne(item);
                co_await std::move(one);
            } catch (const std::exception& e) {
                failure = QString::fromUtf8(e.what());
            } catch (...) {
                rethrowCancellation();
                failure = QStringLiteral("unknown error");
            }
            if (failure) AppLog::w(kTag, QStringLiteral("刮削异常(跳过): %1").arg(item->name), *failure);
            ++m_scrapeDone;
            _notify();
            auto pause = m_tasks.sleep(m_clock, kScrapePauseMs);
            co_await std::move(pause);
        }
    } catch (...) {
        rethrowCancellation();
        // The walk itself failed: the pass still ends as usual.
    }
    // Also reached after a failed walk, so the stamps and poster sources that _scrapeOne set are
    // handed to _saveCache.
    m_scraping = false;
    _notify();
    _saveCache();
}

// Example: for "D:/v/Film.2020.mkv" the base is "D:/v/Film.2020", and ".jpg", ".jpeg", ".png" then
// ".webp" are tried after it. The file is opened only to test that it reads; the caller opens it
// again.
std::optional<QString> WallLibrary::_findLocalPoster(const QString& videoPath) {
    const qsizetype dot = videoPath.lastIndexOf(u'.');
    if (dot < 0) return std::nullopt;
    const QString base = videoPath.left(dot);
    for (const char* ext : {"jpg", "jpeg", "png", "webp"}) {
        const QString candidate = base + u'.' + QLatin1String(ext);
        QFile file(candidate);
        if (!file.exists()) continue;
        // One that cannot be opened counts as a read error: the next one is tried.
        if (!file.open(QIODevice::ReadOnly)) continue;
        return candidate;
    }
    return std::nullopt;
}

// Three sources in order, each falling through to the next when it yields no bytes or its write
// fails. lastScrape is stamped first, so an attempt that ends with no poster still records its
// time.
QCoro::Task<> WallLibrary::_scrapeOne(std::shared_ptr<WallItem> item) {
    item->lastScrape = m_clock.nowMs();
    m_cacheDirty = true;

    // 1. A picture beside the video, decoded straight from its file.
    auto local = m_io.call<std::optional<QByteArray>>([path = item->path]() -> std::optional<QByteArray> {
        const std::optional<QString> picture = _findLocalPoster(path);
        if (!picture) return std::nullopt;
        QFile file(*picture);
        if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
        return PosterArt::_resizePoster(file);
    });
    std::optional<QByteArray> localPoster = co_await std::move(local);
    if (localPoster) {
        auto write = _writePoster(item->id, *localPoster);
        const bool stored = co_await std::move(write);
        // A local picture whose write fails does not end the step; Douban is tried next.
        if (stored) {
            item->posterFrom = QStringLiteral("local");
            AppLog::i(kTag, QStringLiteral("封面[本地同名]: %1").arg(item->name));
            _notify();
            co_return;
        }
    }

    // 2. Douban, searched with the title the file name gives.
    const auto [title, year] = cleanWallName(item->name);
    // Any kind other than "tv", "other" included, is searched as a movie, while _pickBest still
    // gets the item's own type.
    const QString kind = item->type == QLatin1String("tv") ? QStringLiteral("tv") : QStringLiteral("movie");
    if (!title.isEmpty()) {
        auto suggest = m_tasks.guard(m_douban->_doubanSuggest(title, year, kind));
        const std::vector<DoubanScraper::Candidate> candidates = co_await std::move(suggest);
        if (const std::optional<DoubanScraper::Match> match = DoubanScraper::_pickBest(candidates, title, year, item->type)) {
            auto download = m_tasks.guard(m_douban->_downloadPoster(match->img));
            const std::optional<QByteArray> cover = co_await std::move(download);
            std::optional<QByteArray> poster;
            if (cover) {
                auto resize = m_io.call<std::optional<QByteArray>>([bytes = *cover] { return PosterArt::_resizePoster(bytes); });
                poster = co_await std::move(resize);
            }
            if (poster) {
                auto write = _writePoster(item->id, *poster);
                const bool stored = co_await std::move(write);
                if (stored) {
                    item->posterFrom = QStringLiteral("douban");
                    // Douban's title and year replace the item's only when present; a match
                    // without a year keeps the old one.
                    if (!match->title.isEmpty()) item->title = match->title;
                    if (match->year) item->year = match->year;
                    AppLog::i(kTag, QStringLiteral("封面[豆瓣]: %1 → %2(%3)")
                                        .arg(item->name, match->title, match->year ? *match->year : QStringLiteral("null")));
                    _notify();
                    co_return;
                }
            }
        }
    }

    // 3. A drawn placeholder with the item's current title and year.
    const QString drawnTitle = item->title;
    const std::optional<QString> drawnYear = item->year;
    auto draw = m_io.call<std::optional<QByteArray>>([drawnTitle, drawnYear] { return PosterArt::_makePlaceholder(drawnTitle, drawnYear); });
    const std::optional<QByteArray> placeholder = co_await std::move(draw);
    // Nothing is written and posterFrom stays as it was, so the next pass tries this item again.
    // The day-long wait applies only to placeholders.
    if (!placeholder) {
        AppLog::w(kTag, QStringLiteral("占位图生成失败: %1").arg(item->name), QStringLiteral("JPEG encoding failed"));
        co_return;
    }
    auto write = _writePoster(item->id, *placeholder);
    const bool stored = co_await std::move(write);
    if (!stored) co_return;
    item->posterFrom = QStringLiteral("placeholder");
    item->lastScrapeVersion = kPlaceholderVersion;
    AppLog::i(kTag, QStringLiteral("封面[占位]: %1").arg(item->name));
    _notify();
}

// Resolves false without a wall folder. Otherwise it hands the bytes to the file queue and waits
// for the completion callback through a Wakeup.
QCoro::Task<bool> WallLibrary::_writePoster(QString id, QByteArray bytes) {
    const QString path = posterPathOf(id);
    if (path.isEmpty()) {
        AppLog::w(kTag, QStringLiteral("海报写入失败: %1").arg(id), QStringLiteral("no wall folder (profile folder unset)"));
        co_return false;
    }
    // Shared with the callback, which sets it before firing the wakeup, so the check after the
    // wait sees the queue's error.
    auto failure = std::make_shared<std::optional<QString>>();
    const Wakeup written = m_tasks.wakeup();
    m_files.write(path, std::move(bytes), [failure, written](const std::optional<QString>& error) {
        *failure = error;
        written.fire();
    });
    co_await written;
    if (*failure) {
        AppLog::w(kTag, QStringLiteral("海报写入失败: %1").arg(id), **failure);
        co_return false;
    }
    co_return true;
}
