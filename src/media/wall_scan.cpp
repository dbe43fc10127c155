#include "media/wall_scan.h"

#include "core/app_log.h"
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

    QString join(const QString& folder, const QString& name) const {
        return folder.endsWith(separator) || folder.endsWith(u'/') ? folder + name : folder + separator + name;
    }

    void collect(const QString& folder, int depth) {
        if (depth >= kMaxDepth || cancel.load(std::memory_order_relaxed)) return;
        Platform::ScanFolder listing = Platform::scanFolder(folder, [](const QString& name) { return WallFiles::isVideo(name); });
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
    qsizetype done = 0;
    for (Found& f : files) {
        if (cancel.load(std::memory_order_relaxed)) break;
        f.id = WallItem::idOf(f.path);
        auto [title, year] = cleanWallName(f.name);
        f.title = std::move(title);
        f.year = std::move(year);
        f.type = _guessType(f.name);
        ++done;
        if (done % kProgressStep == 0 && progress.processed) progress.processed(done);
    }
    if (done % kProgressStep != 0 && progress.processed) progress.processed(done);
    return files;
}

} // namespace WallScan
