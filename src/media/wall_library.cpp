/*
 * Keeps the wall's list of videos. It loads the roots, the visibility setting and the cached item
 * list, rescans the roots on a worker thread, writes the cache back only when it changed, and
 * answers phone requests for the list, posters, playback and download. Items are shared pointers
 * held both in m_items, in order, and in m_index, by id, and the two are always replaced together.
 * Loading must come before saving: _saveCache does nothing until the first cache load sets
 * m_loaded, and m_loadGeneration lets a scan that overlapped a reload drop its result and start
 * again.
 */
#include "media/wall_library.h"

#include "core/app_log.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/file_queue.h"
#include "core/file_table.h"
#include "core/models.h"
#include "core/thread_handover.h"
#include "core/wakeup.h"
#include "media/media_access.h"
#include "media/poster_art.h"
#include "media/wall_names.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QPointer>
#include <QSet>

#include <algorithm>
#include <exception>

namespace {
const QString kTag = QStringLiteral("wall");

// What a worker hands back: the value, or why it failed.
template <class T>
struct Outcome {
    std::optional<T> value;
    QString error;
};

// Turns any exception from work into an Outcome carrying its message, so a failure on a worker
// thread comes back as data. Exceptions not derived from std::exception become "unknown error".
template <class T, class F>
Outcome<T> guardedRun(F&& work) {
    try {
        return {work(), {}};
    } catch (const std::exception& e) {
        return {std::nullopt, QString::fromUtf8(e.what())};
    } catch (...) {
        return {std::nullopt, QStringLiteral("unknown error")};
    }
}

struct CacheRead {
    bool applies = false;  // an object whose "items" is a list
    std::vector<std::shared_ptr<WallItem>> items;
    // Maps ids to the same objects as items. With duplicate ids, the later one wins in the index
    // while both stay in items.
    QHash<QString, std::shared_ptr<WallItem>> index;
    // The file holds exactly what saving these items would write.
    bool canonical = false;
    std::optional<QString> error;
};

QByteArray cacheText(const QList<WallItem>& items);

// A parse failure sets error. Valid JSON that is not an object with an items list yields applies
// false and no error. A single item missing its id, path or name rejects the whole file.
CacheRead parseCache(const QByteArray& bytes) {
    CacheRead out;
    QString error;
    const std::optional<QJsonValue> root = Json::parse(bytes, &error);
    if (!root) {
        out.error = error;
        return out;
    }
    if (!root->isObject() || !root->toObject().value(QLatin1String("items")).isArray()) return out;
    out.applies = true;
    const QJsonArray list = root->toObject().value(QLatin1String("items")).toArray();
    QList<WallItem> values;
    values.reserve(list.size());
    for (const QJsonValue& element : list) {
        // Non-object elements are skipped silently, which also makes the file non-canonical, since
        // the re-rendering lacks them.
        if (!element.isObject()) continue;
        std::optional<WallItem> item = WallItem::fromJson(element.toObject());
        if (!item) {
            out.error = QStringLiteral("an item without a string id, path or name");
            return out;
        }
        values.append(std::move(*item));
    }
    // Re-renders the parsed items and compares bytes. Extra spaces, another key order or unknown
    // fields make the file non-canonical, so it is rewritten on the next save.
    out.canonical = cacheText(values) == bytes;
    out.items.reserve(static_cast<size_t>(values.size()));
    out.index.reserve(values.size());
    for (WallItem& item : values) {
        auto shared = std::make_shared<WallItem>(std::move(item));
        out.index.insert(shared->id, shared);
        out.items.push_back(std::move(shared));
    }
    return out;
}

QByteArray cacheText(const QList<WallItem>& items) {
    QByteArray out;
    // A size guess of about 320 bytes per item; it only affects allocation.
    out.reserve(items.size() * 320 + 32);
    // This one function renders both the saved file and the text for the canonical check. Any
    // change to the format therefore makes every existing cache count as non-canonical once.
    out += R"({"version":1,"items":[)";
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        items[i].appendJson(out);
    }
    out += "]}";
    return out;
}

// The removal is awaited and its result dropped. Callers detach this, so a poster deletion never
// holds them up.
QCoro::Task<> removeQuietly(FileQueue& files, QString path) {
    auto remove = files.remove(std::move(path));
    co_await std::move(remove);
}

// The refusal sent when a play request cannot be served. fileName is empty when the item itself
// was not found.
OrderedJson streamError(const QString& fileName, const QString& reason) {
    OrderedJson o;
    o.add(QStringLiteral("type"), QStringLiteral("stream-error")).add(QStringLiteral("fileName"), fileName).add(QStringLiteral("reason"), reason);
    return o;
}

// The refusal for a download request, shaped as a failed file acknowledgement.
OrderedJson fileRefused(const QString& fileName, const QString& reason) {
    OrderedJson o;
    o.add(QStringLiteral("type"), QStringLiteral("file-ack"))
        .add(QStringLiteral("fileName"), fileName)
        .add(QStringLiteral("success"), false)
        .add(QStringLiteral("reason"), reason);
    return o;
}
} // namespace

WallLibrary::WallLibrary(MediaAccess& access, FileQueue& files, Clock& clock, Hooks hooks, Options options, QObject* parent)
    : QObject(parent), m_access(access), m_files(files), m_clock(clock), m_hooks(std::move(hooks)), m_scrapeAfterScan(options.scrapeAfterScan) {
    // Options may supply the HTTP implementation; otherwise the Qt one is used. m_http must be set
    // before m_douban is made, because the scraper receives a reference to it.
    m_http = options.http ? std::move(options.http) : std::make_unique<QnamWallHttp>();
    m_douban = std::make_unique<DoubanScraper>(*m_http, m_clock, m_io, options.sites ? *options.sites : DoubanScraper::Sites::fromConfig());
}

// Raises the cancel flag that each scan walk captured a copy of, so a walk still running on its
// worker can stop early.
WallLibrary::~WallLibrary() { m_cancel->store(true); }

void WallLibrary::registerHandlers(MessageRouter& router) {
    // list and rescrape answer at once. The other three are tasks because they await file reads or
    // hooks.
    router.on(QStringLiteral("wall:list"), [this](const QString& id, const QJsonObject&) { _handleWallList(id); });
    router.onTask(QStringLiteral("wall:poster"), [this](QString id, QJsonObject m) { return _handleWallPoster(std::move(id), std::move(m)); });
    router.onTask(QStringLiteral("wall:play"), [this](QString id, QJsonObject m) { return _handleWallPlay(std::move(id), std::move(m)); });
    router.onTask(QStringLiteral("wall:download"), [this](QString id, QJsonObject m) { return _handleWallDownload(std::move(id), std::move(m)); });
    router.on(QStringLiteral("wall:rescrape"), [this](const QString& id, const QJsonObject&) { _handleWallRescrape(id); });
}

// ---------------------------------------------------------------------------------------
// Loading and saving

QCoro::Task<> WallLibrary::init() {
    // Config, then cache, strictly in that order.
    auto config = _loadConfig();
    co_await std::move(config);
    auto cache = _loadCache();
    co_await std::move(cache);
}

void WallLibrary::_initWallLibrary() {
    // A failure anywhere in loading or in the first scan is only logged.
    detach(runInit(), [](const QString& error) { AppLog::e(kTag, QStringLiteral("扫描异常"), error); });
}

QCoro::Task<> WallLibrary::runInit() {
    auto load = init();
    co_await std::move(load);
    // (The photo-backup setting is loaded by its own area at the same moment.)
    if (m_hooks.visibleFolder) ensureDefaultRoot(m_hooks.visibleFolder());
    // Skipped when a scan is already running; with no roots there is nothing to walk.
    if (!m_roots.isEmpty() && !m_scanning) requestScan();
}

QCoro::Task<> WallLibrary::_loadConfig() {
    const QString path = FileTable::wallConfigFile();
    // No config location means the defaults stay.
    if (path.isEmpty()) co_return;
    auto read = m_tasks.guard(m_files.read(path));
    const FileQueue::ReadResult file = co_await std::move(read);
    // A missing file leaves the defaults without a warning.
    if ((!file.exists && !file.error)) co_return;
    const std::optional<QJsonValue> root = file.error ? std::nullopt : Json::parse(file.bytes);
    if (!root || !root->isObject()) {
        AppLog::w(kTag, QStringLiteral("配置解析失败，使用默认值"));
        co_return;
    }
    const QJsonObject obj = root->toObject();
    const QJsonValue roots = obj.value(QLatin1String("roots"));
    // roots is replaced only when the key holds a list. Non-strings and empty strings are dropped,
    // so ["/a", 3, ""] becomes ["/a"].
    if (roots.isArray()) {
        QStringList list;
        for (const QJsonValue& r : roots.toArray())
            if (r.isString() && !r.toString().isEmpty()) list << r.toString();
        m_roots = list;
    }
    const QJsonValue visible = obj.value(QLatin1String("phoneVisible"));
    // Only an explicit false hides the wall. A missing or non-boolean phoneVisible leaves it
    // visible.
    m_phoneVisible = !(visible.isBool() && !visible.toBool());
    _notify();
}

QCoro::Task<> WallLibrary::_loadCache() {
    const QString path = FileTable::wallCacheFile();
    // Without a cache location the library still counts as loaded, so scans can apply their
    // results.
    if (path.isEmpty()) {
        m_loaded = true;
        ++m_loadGeneration;
        co_return;
    }
    // Dirty until shown otherwise, so any outcome other than a canonical file makes the next save
    // write one.
    m_cacheDirty = true;
    auto read = m_tasks.guard(m_files.read(path));
    const FileQueue::ReadResult file = co_await std::move(read);
    CacheRead parsed;
    // A read error is handled like a parse failure. A file that does not exist leaves parsed with
    // applies false, so the held items stay and the next save writes a file.
    if (file.error) {
        parsed.error = *file.error;
    } else if (file.exists) {
        // A large library is a few megabytes of JSON: read off the event loop.
        auto job = m_io.call<Outcome<CacheRead>>([bytes = file.bytes] { return guardedRun<CacheRead>([&] { return parseCache(bytes); }); });
        Outcome<CacheRead> outcome = co_await std::move(job);
        if (outcome.value) parsed = std::move(*outcome.value);
        else parsed.error = outcome.error;
    }
    // Set before the result is examined. Even a failed load allows saves and bumps the generation,
    // so a scan that began earlier restarts instead of overwriting this load.
    m_loaded = true;
    ++m_loadGeneration;
    if (parsed.error) {
        // An unusable cache empties the library, and the following scan rebuilds it.
        _setItems({});
        m_cacheDirty = true;
        AppLog::w(kTag, QStringLiteral("缓存解析失败，重新扫描"));
        _notify();
        co_return;
    }
    // Valid JSON of another shape keeps whatever items are already held.
    if (!parsed.applies) {
        m_cacheDirty = true;
        co_return;
    }
    m_items = std::move(parsed.items);
    m_index = std::move(parsed.index);
    // A file written by this program with these very items need not be written again
    // until something changes.
    m_cacheDirty = !parsed.canonical;
    AppLog::i(kTag, QStringLiteral("影视库缓存加载: %1 条").arg(QString::number(itemCount())));
    _notify();
}

void WallLibrary::_saveConfig() {
    const QString path = FileTable::wallConfigFile();
    if (path.isEmpty()) return;
    OrderedJson o;
    o.add(QStringLiteral("roots"), QJsonArray::fromStringList(m_roots)).add(QStringLiteral("phoneVisible"), m_phoneVisible);
    // A failed write is only logged; the setting stays in memory.
    m_files.write(path, o.text(), [](const std::optional<QString>& error) {
        if (error) AppLog::w(kTag, QStringLiteral("配置保存失败"));
    });
}

void WallLibrary::_saveCache() {
    // Before the first load the library knows nothing of what is stored.
    if (!m_loaded) return;
    const QString path = FileTable::wallCacheFile();
    if (path.isEmpty()) return;
    // Nothing changed since the last save (a rescan of an unchanged library): the file
    // already holds this text.
    if (!m_cacheDirty) return;
    // Cleared before the asynchronous write, so a change made while it runs sets the flag again
    // and causes another save. A failed write sets it back as well.
    m_cacheDirty = false;
    detach(_writeCache(path));
}

QCoro::Task<> WallLibrary::_writeCache(QString path) {
    // Counts saves that have not yet been handed to the file queue.
    ++m_savesPreparing;
    // The items' values are copied a slice per event-loop turn (a large library takes tens
    // of milliseconds to copy); the text is made on the worker. Saves keep their order in
    // both places and in the file queue.
    const std::vector<ItemPtr> items = m_items;
    QList<WallItem> values;
    values.reserve(static_cast<qsizetype>(items.size()));
    constexpr size_t kSlice = 500;
    for (size_t i = 0; i < items.size(); ++i) {
        // Yields one event-loop turn per 500 items. With 1200 items, it pauses before copying
        // items 500 and 1000, so it takes two turns.
        if (i > 0 && i % kSlice == 0) {
            const Wakeup turn = m_tasks.wakeup();
            QMetaObject::invokeMethod(this, [turn] { turn.fire(); }, Qt::QueuedConnection);
            co_await turn;
        }
        values.append(*items[i]);
    }
    auto job = m_io.call<Outcome<QByteArray>>([values = std::move(values)] {
        return guardedRun<QByteArray>([&] { return cacheText(values); });
    });
    const Outcome<QByteArray> text = co_await std::move(job);
    --m_savesPreparing;
    // A failed rendering marks the cache dirty so that the next save retries.
    if (!text.value) {
        m_cacheDirty = true;
        AppLog::w(kTag, QStringLiteral("缓存保存失败"));
        co_return;
    }
    // The write may finish after this library is gone; the QPointer keeps the callback from
    // touching it then.
    m_files.write(path, *text.value, [self = QPointer<WallLibrary>(this)](const std::optional<QString>& error) {
        if (!error) return;
        if (self) self->m_cacheDirty = true;
        AppLog::w(kTag, QStringLiteral("缓存保存失败"));
    });
}

void WallLibrary::_setItems(std::vector<ItemPtr> items) {
    m_items = std::move(items);
    // Rebuilt from scratch; with duplicate ids, the later item wins in the index.
    m_index.clear();
    m_index.reserve(static_cast<qsizetype>(m_items.size()));
    for (const ItemPtr& item : m_items) m_index.insert(item->id, item);
}

// ---------------------------------------------------------------------------------------
// State for the pages

QList<WallItem> WallLibrary::items() const {
    QList<WallItem> out;
    out.reserve(static_cast<qsizetype>(m_items.size()));
    // Copies each item's value, so callers hold a snapshot that later scans do not change.
    for (const ItemPtr& item : m_items) out.append(*item);
    return out;
}

QList<WallItem> WallLibrary::itemsByTime() const {
    QList<WallItem> out = items();
    // Newest first. The sort is stable, so items with equal mtime keep library order.
    std::stable_sort(out.begin(), out.end(), [](const WallItem& a, const WallItem& b) { return a.mtime > b.mtime; });
    return out;
}

std::optional<WallItem> WallLibrary::byId(const QString& id) const {
    // value() yields a null pointer for an unknown id.
    const ItemPtr item = m_index.value(id);
    if (!item) return std::nullopt;
    return *item;
}

void WallLibrary::ensureDefaultRoot(const QString& folder) {
    // Only fills an empty root list, and ignores an empty folder.
    if (folder.isEmpty() || !m_roots.isEmpty()) return;
    m_roots = {folder};
    AppLog::i(kTag, QStringLiteral("默认扫描根目录: %1").arg(folder));
    _saveConfig();
    _notify();
}

void WallLibrary::addRoot(const QString& folder) {
    // A root already present is not added twice and triggers no rescan.
    if (m_roots.contains(folder)) return;
    m_roots.append(folder);
    _saveConfig();
    _notify();
    requestScan();
}

void WallLibrary::removeRoot(const QString& folder) {
    if (!m_roots.contains(folder)) return;
    // removeAll also removes any duplicate entries of the folder.
    m_roots.removeAll(folder);
    _saveConfig();
    _notify();
    requestScan();
}

void WallLibrary::setPhoneVisible(bool visible) {
    // No write and no notification when the setting is unchanged.
    if (visible == m_phoneVisible) return;
    m_phoneVisible = visible;
    _saveConfig();
    _notify();
}

QString WallLibrary::posterPathOf(const QString& id) const {
    const QString dir = FileTable::postersDir();
    // Empty when there is no posters directory, and callers treat that as no poster.
    return dir.isEmpty() ? QString() : dir + u'/' + id + QStringLiteral(".jpg");
}

QCoro::Task<std::optional<QByteArray>> WallLibrary::posterBytes(QString id) {
    const QString path = posterPathOf(id);
    if (path.isEmpty()) co_return std::nullopt;
    // Through the file queue: a poster written a moment ago is read back whole.
    auto read = m_tasks.guard(m_files.read(path));
    FileQueue::ReadResult file = co_await std::move(read);
    // A read error is logged and then answered like a missing poster.
    if (file.error) {
        AppLog::w(kTag, QStringLiteral("海报读取失败: %1").arg(id));
        co_return std::nullopt;
    }
    if (!file.exists) co_return std::nullopt;
    co_return std::move(file.bytes);
}

void WallLibrary::_removePoster(const QString& id) {
    const QString path = posterPathOf(id);
    // Deleted in the background; the result is not checked.
    if (!path.isEmpty()) detach(removeQuietly(m_files, path));
}

QCoro::Task<bool> WallLibrary::_fileExists(QString path) {
    // Checked on m_io so a slow disk does not stall the event loop. A directory at that path
    // counts as missing.
    auto job = m_io.call<bool>([path] { return QFileInfo(path).isFile(); });
    const bool exists = co_await std::move(job);
    co_return exists;
}

// ---------------------------------------------------------------------------------------
// Scanning

void WallLibrary::requestScan() {
    // Failures in a detached scan reach only the log.
    detach(scan(), [](const QString& error) { AppLog::e(kTag, QStringLiteral("扫描异常"), error); });
}

QCoro::Task<> WallLibrary::scan() {
    // Only one scan runs at a time. Any number of requests during a scan fold into a single rescan
    // started when the current one ends.
    if (m_scanning) {
        m_rescanPending = true;
        co_return;
    }
    m_scanning = true;
    // Cleared here, so only requests arriving during this walk cause another one.
    m_rescanPending = false;
    m_scanError.reset();
    m_scanFound = 0;
    m_scanDone = 0;
    // The serial tags this scan's progress reports, so late reports from an earlier scan are
    // dropped.
    const int serial = ++m_scanSerial;
    _notify();

    // Records whether the cache was loaded and which load it was, to judge the result when the
    // walk returns.
    const bool loadedAtStart = m_loaded;
    const int generation = m_loadGeneration;
    // The walk reports from its thread; the reports are applied on the event loop, and only
    // while this scan is the running one.
    WallScan::Progress progress;
    progress.collected = [this, serial](qsizetype found) {
        Handover::postQueued(this, [this, serial, found] {
            if (serial != m_scanSerial || !m_scanning) return;
            m_scanFound = found;
            _notify();
        });
    };
    // Counts only rise: a report of 40 arriving after one of 50 is ignored.
    progress.processed = [this, serial](qsizetype done) {
        Handover::postQueued(this, [this, serial, done] {
            // Reports from parallel workers may arrive out of order.
            if (serial != m_scanSerial || !m_scanning || done <= m_scanDone) return;
            m_scanDone = done;
            _notify();
        });
    };
    // The walk gets copies of the roots and the old index, so it never reads the library's members
    // from its thread. merge pairs what it finds with the old items.
    auto walk = m_scanWorker.call<Outcome<WallScan::Merged>>([roots = m_roots, cancel = m_cancel, progress, old = m_index] {
        return guardedRun<WallScan::Merged>([&] { return WallScan::merge(WallScan::run(roots, *cancel, progress), old); });
    });
    Outcome<WallScan::Merged> result = co_await std::move(walk);

    // A failed walk leaves the items untouched and records the error for the pages.
    if (!result.value) {
        m_scanError = QStringLiteral("扫描失败: %1").arg(result.error);
        AppLog::e(kTag, QStringLiteral("扫描异常"), result.error);
    } else if (generation != m_loadGeneration) {
        // The library was (re)loaded meanwhile: this walk used roots from before, so it
        // starts again instead of replacing what was loaded.
        m_rescanPending = true;
    } else {
        WallScan::Merged& merged = *result.value;
        std::vector<ItemPtr> fresh;
        fresh.reserve(merged.entries.size());
        // Whether the stored library differs now: other items, another order, other titles.
        bool changed = merged.entries.size() != m_items.size() || !merged.unseen.isEmpty();
        for (WallScan::Merged::Entry& e : merged.entries) {
            // fresh.size() is the current position. m_items is indexed only while changed is
            // false, and in that case both lists have the same length.
            if (!changed && e.item != m_items[fresh.size()]) changed = true;
            if (e.reused) {
                // Unchanged: the same object, so a poster pass walking the old list still
                // updates the current item. Title, year and kind come from the name again.
                if (!changed && (e.item->title != e.title || e.item->year != e.year || e.item->type != e.type)) changed = true;
                e.item->title = std::move(e.title);
                e.item->year = std::move(e.year);
                e.item->type = std::move(e.type);
            } else if (e.old) {
                // A changed file keeps its poster; a new one has none yet.
                e.item->posterFrom = e.old->posterFrom;
                e.item->lastScrape = e.old->lastScrape;
            }
            fresh.push_back(std::move(e.item));
        }
        // Only items this library still holds: a reload since the walk began was caught above.
        for (const QString& id : std::as_const(merged.unseen)) _removePoster(id);
        // The done count ends at the final number of items, even if progress reports were late or
        // lost.
        m_scanDone = static_cast<qsizetype>(fresh.size());
        m_items = std::move(fresh);
        m_index = std::move(merged.index);
        if (changed) m_cacheDirty = true;
        // Saved only if the cache was loaded when this walk started. _saveCache still writes
        // nothing when changed stayed false and the cache was already clean.
        if (loadedAtStart) _saveCache();
        _notify();
        AppLog::i(kTag, QStringLiteral("扫描完成: %1 条 (新增/变化待刮削)").arg(QString::number(itemCount())));
    }

    // Cleared before restarting, so the scan requested below is not folded into this one.
    m_scanning = false;
    _notify();
    if (m_rescanPending) {
        m_rescanPending = false;
        requestScan();
    } else if (m_scrapeAfterScan) {
        // Scraping starts only after a scan that no other scan follows.
        detach(_scrapeMissing());
    }
}

// ---------------------------------------------------------------------------------------
// Phone messages

bool WallLibrary::_visibleTo(const QString& clientId) const {
    if (!m_phoneVisible) return false;
    // A phone admitted only through a share link sees the wall as if it were hidden.
    return !(m_hooks.isShareOnly && m_hooks.isShareOnly(clientId));
}

void WallLibrary::_handleWallList(const QString& clientId) {
    OrderedJson reply;
    reply.add(QStringLiteral("type"), QStringLiteral("wall:list-result"));
    // A hidden wall answers with an empty list rather than a refusal.
    if (!_visibleTo(clientId)) {
        reply.add(QStringLiteral("items"), QJsonArray());
        m_access.outbox().send(clientId, reply);
        return;
    }
    // Newest first, without copying the items.
    std::vector<const WallItem*> sorted;
    // Sorted as pointers, so the items are not copied. Stable, so equal mtimes keep library order.
    sorted.reserve(m_items.size());
    for (const ItemPtr& item : m_items) sorted.push_back(item.get());
    std::stable_sort(sorted.begin(), sorted.end(), [](const WallItem* a, const WallItem* b) { return a->mtime > b->mtime; });
    // The array is written as text in the client form and added as ready-made JSON.
    QByteArray list = "[";
    for (size_t i = 0; i < sorted.size(); ++i) {
        if (i) list += ',';
        sorted[i]->appendClientJson(list);
    }
    list += ']';
    reply.addText(QStringLiteral("items"), list);
    m_access.outbox().send(clientId, reply);
    AppLog::i(kTag, QStringLiteral("影视库列表下发: %1 条 [%2]").arg(QString::number(sorted.size()), clientId));
    // Every look at the list refreshes the library in the background.
    if (!m_scanning) requestScan();
}

QCoro::Task<> WallLibrary::_handleWallPoster(QString clientId, QJsonObject message) {
    const QString id = Field::text(message, "id");
    std::optional<QByteArray> bytes;
    // An empty or unknown id is answered with ok false without touching the disk.
    if (!id.isEmpty() && m_index.contains(id)) {
        auto read = posterBytes(id);
        bytes = co_await std::move(read);
    }
    OrderedJson reply;
    reply.add(QStringLiteral("type"), QStringLiteral("wall:poster-result")).add(QStringLiteral("id"), id).add(QStringLiteral("ok"), bool(bytes));
    // The poster travels inline as Base64-encoded JPEG data.
    if (bytes) {
        reply.add(QStringLiteral("mime"), QStringLiteral("image/jpeg"))
            .add(QStringLiteral("dataBase64"), QString::fromLatin1(bytes->toBase64()));
    }
    m_access.outbox().send(clientId, reply);
}

// Each refusal is sent to the client before returning none, so callers simply stop. The first two
// carry no file name, because no item is known at that point.
QCoro::Task<std::optional<WallItem>> WallLibrary::_itemToServe(QString clientId, QString id, Refusal refusal) {
    if (!_visibleTo(clientId)) {
        m_access.outbox().send(clientId, refusal(QString(), QStringLiteral("no-perm")));
        co_return std::nullopt;
    }
    const std::optional<WallItem> item = byId(id);
    if (!item) {
        m_access.outbox().send(clientId, refusal(QString(), QStringLiteral("not-found")));
        co_return std::nullopt;
    }
    // The file may have vanished since the last scan, so it is checked before serving.
    auto check = _fileExists(item->path);
    const bool exists = co_await std::move(check);
    if (!exists) {
        m_access.outbox().send(clientId, refusal(item->name, QStringLiteral("not-found")));
        co_return std::nullopt;
    }
    co_return item;
}

QCoro::Task<> WallLibrary::_handleWallPlay(QString clientId, QJsonObject message) {
    auto find = _itemToServe(clientId, Field::text(message, "id"), streamError);
    const std::optional<WallItem> item = co_await std::move(find);
    if (!item) co_return;
    AppLog::i(kTag, QStringLiteral("影视库播放: %1 [%2]").arg(item->name, clientId));
    // Without a stream hook, the request is refused with server-error.
    if (!m_hooks.startStream) {
        m_access.outbox().send(clientId, streamError(item->name, QStringLiteral("server-error")));
        co_return;
    }
    auto stream = m_tasks.guard(m_hooks.startStream(clientId, item->path, item->name));
    co_await std::move(stream);
}

QCoro::Task<> WallLibrary::_handleWallDownload(QString clientId, QJsonObject message) {
    auto find = _itemToServe(clientId, Field::text(message, "id"), fileRefused);
    const std::optional<WallItem> item = co_await std::move(find);
    if (!item) co_return;
    AppLog::i(kTag, QStringLiteral("影视库远程播放（下载边下边播）: %1 [%2]").arg(item->name, clientId));
    if (!m_hooks.startDownload) {
        m_access.outbox().send(clientId, fileRefused(item->name, QStringLiteral("server-error")));
        co_return;
    }
    // The whole request message is passed on, so the download hook can read its own fields from
    // it.
    auto send = m_tasks.guard(m_hooks.startDownload(clientId, message, item->path, item->name));
    co_await std::move(send);
}

void WallLibrary::_handleWallRescrape(const QString& clientId) {
    AppLog::i(kTag, QStringLiteral("手机端请求重新刮削 [%1]").arg(clientId));
    rescrapeAll();
}
