#pragma once

#include "core/message_router.h"
#include "core/serial_queue.h"
#include "media/douban.h"
#include "media/wall_http.h"
#include "media/wall_item.h"
#include "media/wall_scan.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoroTask>

class Clock;
class FileQueue;
class MediaAccess;

// What the video wall needs from other areas.
struct WallHooks {
    // The LAN stream of a file under a display name; answers the phone itself with
    // "stream-ready" or "stream-error".
    std::function<QCoro::Task<>(QString peerId, QString filePath, QString fileName)> startStream;
    // A data-channel send of a file under a display name with the request's fields
    // (offset, play, moovFirst, seek, have); answers the phone itself.
    std::function<QCoro::Task<>(QString clientId, QJsonObject request, QString filePath, QString fileName)> startDownload;
    // A phone admitted only through a share link: it sees the wall as if it were hidden.
    std::function<bool(const QString& clientId)> isShareOnly;
    // The folder phones may see when the PC shows only one ("" when it shows all disks).
    std::function<QString()> visibleFolder;
};
// How a wall library is built; tests and the benchmark change these.
struct WallOptions {
    // Default: QnamWallHttp.
    std::unique_ptr<WallHttp> http;
    // Default: the settings.
    std::optional<DoubanScraper::Sites> sites;
    // Whether a scan that ends without a follow-up starts the poster pass.
    bool scrapeAfterScan = true;
};

// The video wall: the PC's videos under a list of scan roots, each with a cleaned title, a
// year, a kind and one poster, kept in wall_cache.json (roots and phone visibility in
// wall_config.json, posters as posters/{id}.jpg, all in the wall folder). Phones list, fetch
// posters, play (LAN stream) and download (data channel) through five control messages.
//
// Scans walk the disk on a worker thread and merge on the event loop; one runs at a time,
// and any requests during it collapse into one follow-up. A scan that ends without a
// follow-up starts the poster pass, which visits the videos still needing a poster about
// once a second: a same-name picture beside the video, Douban's cover, or a drawn
// placeholder. Every change is announced through changed().
class WallLibrary : public QObject {
    Q_OBJECT
public:
    using Hooks = WallHooks;
    using Options = WallOptions;

    static constexpr qint64 kScrapePauseMs = 1000;
    static constexpr qint64 kPlaceholderRetryMs = 86'400'000;
    static inline const QString kPlaceholderVersion = QStringLiteral("1.2");

    WallLibrary(MediaAccess& access, FileQueue& files, Clock& clock, Hooks hooks, Options options = {}, QObject* parent = nullptr);
    ~WallLibrary() override;

    // "wall:list", "wall:poster", "wall:play", "wall:download", "wall:rescrape".
    void registerHandlers(MessageRouter& router);

    // ---- Loading ----
    // Config, then cache. Until the first load completes the library has no roots and never
    // writes its cache (a scan then finds nothing and must not replace what is stored).
    QCoro::Task<> init();
    // After every successful registration: init, the default root, a scan. Not awaited.
    void _initWallLibrary();
    QCoro::Task<> runInit();
    // The only root when there is none yet.
    void ensureDefaultRoot(const QString& folder);
    bool loaded() const { return m_loaded; }

    // ---- For the wall pages ----
    QList<WallItem> items() const;
    // Newest modification first.
    QList<WallItem> itemsByTime() const;
    QStringList roots() const { return m_roots; }
    std::optional<WallItem> byId(const QString& id) const;
    qsizetype itemCount() const { return static_cast<qsizetype>(m_items.size()); }
    void addRoot(const QString& folder);
    void removeRoot(const QString& folder);
    void setPhoneVisible(bool visible);
    // Started, not awaited.
    void requestScan();
    QCoro::Task<> scan();
    // "{wall folder}/posters/{id}.jpg", or "" without a wall folder.
    QString posterPathOf(const QString& id) const;
    QCoro::Task<std::optional<QByteArray>> posterBytes(QString id);
    // Placeholders are retried at once: their version mark is cleared and a pass starts.
    void rescrapeAll();

    bool phoneVisible() const { return m_phoneVisible; }
    bool scanning() const { return m_scanning; }
    bool rescanPending() const { return m_rescanPending; }
    qsizetype scanFound() const { return m_scanFound; }
    qsizetype scanDone() const { return m_scanDone; }
    std::optional<QString> scanError() const { return m_scanError; }
    bool scraping() const { return m_scraping; }
    // A cache save is still being prepared (its text is made on a worker before it goes to
    // the file queue).
    bool saving() const { return m_savesPreparing > 0; }
    qsizetype scrapeTotal() const { return m_scrapeTotal; }
    qsizetype scrapeDone() const { return m_scrapeDone; }

    // ---- The poster pass ----
    QCoro::Task<> _scrapeMissing();
    QCoro::Task<> _scrapeOne(std::shared_ptr<WallItem> item);
    // The first same-name picture beside the video that opens ("jpg", "jpeg", "png", "webp"),
    // by path; none when the video path has no ".".
    static std::optional<QString> _findLocalPoster(const QString& videoPath);
    QCoro::Task<bool> _writePoster(QString id, QByteArray bytes);
    DoubanScraper& douban() { return *m_douban; }

    // ---- Phone messages ----
    void _handleWallList(const QString& clientId);
    QCoro::Task<> _handleWallPoster(QString clientId, QJsonObject message);
    QCoro::Task<> _handleWallPlay(QString clientId, QJsonObject message);
    QCoro::Task<> _handleWallDownload(QString clientId, QJsonObject message);
    void _handleWallRescrape(const QString& clientId);

Q_SIGNALS:
    void changed();

private:
    using ItemPtr = std::shared_ptr<WallItem>;
    QCoro::Task<> _loadConfig();
    QCoro::Task<> _loadCache();
    void _saveConfig();
    void _saveCache();
    QCoro::Task<> _writeCache(QString path);
    void _setItems(std::vector<ItemPtr> items);
    // Whether this phone may see and use the wall.
    bool _visibleTo(const QString& clientId) const;
    QCoro::Task<bool> _fileExists(QString path);
    // The checks play and download share: the wall visible to the sender, the id known, the
    // file still there. On a refusal, `refusal(fileName, reason)` is sent and none comes back.
    using Refusal = OrderedJson (*)(const QString& fileName, const QString& reason);
    QCoro::Task<std::optional<WallItem>> _itemToServe(QString clientId, QString id, Refusal refusal);
    void _removePoster(const QString& id);
    void _notify() { Q_EMIT changed(); }

    MediaAccess& m_access;
    FileQueue& m_files;
    Clock& m_clock;
    Hooks m_hooks;
    bool m_scrapeAfterScan = true;

    std::vector<ItemPtr> m_items;
    QHash<QString, ItemPtr> m_index;
    QStringList m_roots;
    bool m_phoneVisible = true;
    bool m_loaded = false;
    // Counts completed cache loads: a scan that saw one happen meanwhile started from
    // roots that are no longer current, and is repeated instead of applied.
    int m_loadGeneration = 0;
    bool m_scanning = false;
    bool m_rescanPending = false;
    qsizetype m_scanFound = 0;
    qsizetype m_scanDone = 0;
    int m_scanSerial = 0;
    std::optional<QString> m_scanError;
    int m_savesPreparing = 0;
    // The items differ from what the cache file was last written (or read) with.
    bool m_cacheDirty = true;
    bool m_scraping = false;
    qsizetype m_scrapeTotal = 0;
    qsizetype m_scrapeDone = 0;

    std::unique_ptr<WallHttp> m_http;
    std::unique_ptr<DoubanScraper> m_douban;
    // Ends a walk in progress when the library goes away.
    std::shared_ptr<std::atomic<bool>> m_cancel = std::make_shared<std::atomic<bool>>(false);
    // Declared last, so destroyed first: nothing they run outlives the state above.
    // The walk of a scan; short disk and image jobs (pictures, placeholders, cache text).
    SerialQueue m_scanWorker;
    SerialQueue m_io;
    TaskScope m_tasks;  // last
};
