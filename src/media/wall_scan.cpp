/*
 * Walks the scan roots depth first, collecting video files with their size and time, then fills in
 * each file's id, cleaned title, year and kind in parallel. Walk holds one run's state: the cancel
 * flag, the real folders already seen, and the files found so far. run drives it root by root
 * before the parallel naming phase. merge then pairs that result with the previous items by id:
 * unchanged items keep their object, and changed or new files get a fresh one.
 */
#include "media/wall_scan.h"

#include "core/app_log.h"
#include "core/thread_handover.h"
#include "media/wall_item.h"
#include "media/wall_names.h"
#include "platform/platform.h"

#include <QFileInfo>
#include <QSet>

namespace WallScan {

namespace {
const QString kTag = QStringLiteral("wall");

struct Walk {
    explicit Walk(const std::atomic<bool>& c) : cancel(c) {}
    const std::atomic<bool>& cancel;
    QChar separator = Platform::scanSeparator();
    QSet<QByteArray> seen;  // real folders already walked
    std::vector<Found> files;

    // With separator '\\', "C:\\" plus "a.mkv" gives "C:\\a.mkv" while "D:\\v" gives
    // "D:\\v\\a.mkv". A folder ending in '/' also gets no extra separator.
    QString join(const QString& folder, const QString& name) const {
        return folder.endsWith(separator) || folder.endsWith(u'/') ? folder + name : folder + separator + name;
    }

    void collect(const QString& folder, int depth) {
        // A root is depth 0, so folders down to depth 14 are listed. Cancel is checked per folder
        // and again per child.
        if (depth >= kMaxDepth || cancel.load(std::memory_order_relaxed)) return;
        Platform::ScanFolder listing = Platform::scanFolder(folder, [](const QString& name) { return WallFiles::isVideo(name); });
        // The identity is recorded before the children are visited, so a link back to an ancestor
        // finds it seen. Folders with an empty identity are never deduplicated.
        if (!listing.identity.isEmpty()) {
            if (seen.contains(listing.identity)) return;
            seen.insert(listing.identity);
        }
        for (Platform::ScanChild& child : listing.children) {
            if (cancel.load(std::memory_order_relaxed)) return;
            const QString path = join(folder, child.name);
            if (child.isDir) {
                if (!skippedFolder(child.name)) collect(path, depth + 1);
                continue;
            }
            Found f;
            f.path = path;
            f.name = std::move(child.name);
            f.size = child.size;
            // Whole seconds, rounded down also before 1970.
            f.mtime = child.mtimeMs >= 0 ? child.mtimeMs / 1000 : -((-child.mtimeMs + 999) / 1000);
            files.push_back(std::move(f));
        }
        if (listing.error) AppLog::w(kTag, QStringLiteral("目录扫描跳过(权限?): %1").arg(folder));
    }
};
} // namespace

// Exact, case-sensitive names. Only subfolders are tested; a root itself is always walked.
bool skippedFolder(const QString& name) {
    return name.startsWith(u'.') || name == QLatin1String("System Volume Information") || name == QLatin1String("$RECYCLE.BIN") ||
           name == QLatin1String("node_modules");
}

std::vector<Found> run(const QStringList& roots, const std::atomic<bool>& cancel, const Progress& progress) {
    Walk walk(cancel);
    for (const QString& root : roots) {
        if (cancel.load(std::memory_order_relaxed)) break;
        if (!QFileInfo(root).isDir()) {
            AppLog::w(kTag, QStringLiteral("扫描根目录不存在: %1").arg(root));
            continue;
        }
        walk.collect(root, 0);
    }
    std::vector<Found> files = std::move(walk.files);
    if (progress.collected) progress.collected(static_cast<qsizetype>(files.size()));
    // Cancelled before naming: the files come back without ids or titles.
    if (cancel.load(std::memory_order_relaxed)) return files;
    // Names are read in parallel (the shared pool and this thread): each file on its own.
    std::atomic<qsizetype> done{0};
    Handover::parallelFor(static_cast<qsizetype>(files.size()), [&](qsizetype i) {
        if (cancel.load(std::memory_order_relaxed)) return;
        Found& f = files[static_cast<size_t>(i)];
        f.id = WallItem::idOf(f.path);
        auto [title, year] = cleanWallName(f.name);
        f.title = std::move(title);
        f.year = std::move(year);
        f.type = _guessType(f.name);
        // Workers run on several threads, so processed may be called from any of them, with counts
        // in any order.
        const qsizetype n = done.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n % kProgressStep == 0 && progress.processed) progress.processed(n);
    });
    // Example: 45 files report 20 and 40 in the loop, then 45 here; 40 files report nothing more
    // here, and 0 files report nothing at all.
    if (static_cast<qsizetype>(files.size()) % kProgressStep != 0 && progress.processed)
        progress.processed(static_cast<qsizetype>(files.size()));
    return files;
}

Merged merge(std::vector<Found> found, const QHash<QString, ItemPtr>& old) {
    Merged out;
    out.entries.reserve(found.size());
    out.index.reserve(static_cast<qsizetype>(found.size()));
    for (Found& f : found) {
        Merged::Entry e;
        const ItemPtr previous = old.value(f.id);
        // Size and time must both match for the old object to be kept. Its name-derived fields are
        // returned beside it, for the event loop to apply.
        if (previous && previous->mtime == f.mtime && previous->size == f.size) {
            e.item = previous;
            e.reused = true;
            e.title = std::move(f.title);
            e.year = std::move(f.year);
            e.type = std::move(f.type);
        } else {
            auto item = std::make_shared<WallItem>();
            item->id = std::move(f.id);
            item->path = std::move(f.path);
            item->name = std::move(f.name);
            item->title = std::move(f.title);
            item->year = std::move(f.year);
            item->type = std::move(f.type);
            item->size = f.size;
            item->mtime = f.mtime;
            e.item = std::move(item);
            e.old = previous;
        }
        out.index.insert(e.item->id, e.item);
        out.entries.push_back(std::move(e));
    }
    // Old ids absent from the new index, in hash order.
    for (auto it = old.cbegin(); it != old.cend(); ++it)
        if (!out.index.contains(it.key())) out.unseen << it.key();
    return out;
}

} // namespace WallScan
