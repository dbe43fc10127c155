#pragma once

#include "media/wall_item.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The disk side of a wall scan: walks the roots and reads every video's name and metadata.
// Runs on a worker thread with values in and out; the library merges the result on the
// event loop. Reads folder listings and file metadata only, never file contents.
namespace WallScan {

// Subfolders deeper than this below a root are not entered (a root's content is searched
// down to 14 levels of subfolders).
constexpr int kMaxDepth = 15;
// Progress is reported every this many files.
constexpr int kProgressStep = 20;

// One video as found, with everything derived from its name.
struct Found {
    QString id;
    QString path;
    QString name;
    QString title;
    std::optional<QString> year;
    QString type;
    qint64 size = 0;
    qint64 mtime = 0;  // whole seconds, rounded down
};

struct Progress {
    // The number of videos collected, once, when the walk is done.
    std::function<void(qsizetype found)> collected;
    // Videos processed so far: every kProgressStep and at the end.
    std::function<void(qsizetype done)> processed;
};

// The roots in order, depth first in each folder's listing order. Folders named ".*",
// "System Volume Information", "$RECYCLE.BIN" or "node_modules" are skipped; a folder
// reached a second time through links (the same real folder) is not walked again, so link
// loops end. Missing roots and unreadable folders are logged and skipped. `cancel` ends the
// walk early (the result is then incomplete and must not be used).
std::vector<Found> run(const QStringList& roots, const std::atomic<bool>& cancel, const Progress& progress);

bool skippedFolder(const QString& name);

// What a scan makes of the library it found, decided off the event loop from the ids, sizes
// and times of the items before it (which never change once an item exists). The event loop
// then only applies the few fields that items shared with it may change meanwhile.
using ItemPtr = std::shared_ptr<WallItem>;
struct Merged {
    struct Entry {
        ItemPtr item;
        // Unchanged (same id, time and size): `item` is the old object, and these replace its
        // title, year and kind.
        bool reused = false;
        QString title;
        std::optional<QString> year;
        QString type;
        // Changed: the old object, whose poster fields the new one takes over.
        ItemPtr old;
    };
    std::vector<Entry> entries;  // scan order
    QHash<QString, ItemPtr> index;
    QStringList unseen;  // ids of old items not found again
};
Merged merge(std::vector<Found> found, const QHash<QString, ItemPtr>& old);

} // namespace WallScan
