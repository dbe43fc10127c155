/*
 * Turns folder entries into the JSON that phones receive and builds a folder's sorted listing off
 * the event loop. `list` reads a folder through the platform layer, drops linked children that the
 * scope does not keep inside, gives each child a wire path derived from the requested path, and
 * then calls `sortEntries`. `appendJsonText` writes one entry's compact text with its keys in a
 * fixed order, `toJsonText` wraps it for a single entry, and `arrayText` joins several into one
 * JSON array. `toJson` gives the same fields as a `QJsonObject`.
 */
#include "files/file_entry.h"

#include "platform/platform.h"


#include <algorithm>
#include <numeric>

QJsonObject FileEntry::toJson() const {
    QJsonObject o;
    o.insert(QStringLiteral("name"), name);
    o.insert(QStringLiteral("type"), type());
    // "size" is written only when it is set; `list` sets it only for files, so a directory's
    // object has no size key.
    if (size) o.insert(QStringLiteral("size"), *size);
    o.insert(QStringLiteral("path"), path);
    return o;
}

void FileEntry::appendJsonText(QByteArray& out) const {
    out += "{\"name\":";
    FolderListing::appendJsonString(out, name);
    out += isDir ? ",\"type\":\"directory\"" : ",\"type\":\"file\"";
    if (size) {
        out += ",\"size\":";
        out += QByteArray::number(*size);
    }
    out += ",\"path\":";
    FolderListing::appendJsonString(out, path);
    out += '}';
}

QByteArray FileEntry::toJsonText() const {
    QByteArray out;
    appendJsonText(out);
    return out;
}

namespace FolderListing {

void sortEntries(std::vector<FileEntry>& entries) {
    // Lower-casing once per entry instead of once per comparison keeps large folders fast.
    std::vector<QString> keys;
    keys.reserve(entries.size());
    for (const FileEntry& e : entries) keys.push_back(e.name.toLower());
    std::vector<size_t> order(entries.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Folders come before files, and names are compared as pre-lowered keys in UTF-16 code-unit
    // order: a folder "zeta" precedes a file "alpha", and "b.txt" precedes "C.txt".
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (entries[a].isDir != entries[b].isDir) return entries[a].isDir;
        return QStringView(keys[a]).compare(QStringView(keys[b])) < 0;
    });
    std::vector<FileEntry> sorted;
    sorted.reserve(entries.size());
    // Each entry is moved out through the sorted index order, and the moved-from originals are
    // then replaced as a whole.
    for (size_t i : order) sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
}

Result list(const Scope& scope, const QString& localDir, const QString& requestedPath, bool dirsOnly) {
    const Paths::Style style = scope.style();
    Result result;
    Platform::DirListing listing = Platform::listDirectory(localDir, dirsOnly);
    // A folder that cannot be read as a whole gives the error and no entries at all.
    if (listing.error) {
        result.error = listing.error;
        return result;
    }
    result.entries.reserve(listing.children.size());
    for (Platform::DirChild& child : listing.children) {
        // A linked child is kept only when its full local path, checked by the scope, stays
        // inside; children that are not links skip this check.
        if (child.isLink && !scope.linkStaysInside(Paths::join(style, localDir, child.name))) continue;
        FileEntry entry;
        // The wire path is derived from the phone's own path, not the local one: requested "docs/"
        // with child "a.txt" gives "docs/a.txt".
        entry.path = Paths::childWirePath(style, requestedPath, child.name);
        entry.isDir = child.isDir;
        if (!child.isDir) entry.size = child.size;
        entry.name = std::move(child.name);
        result.entries.push_back(std::move(entry));
    }
    sortEntries(result.entries);
    return result;
}

QByteArray arrayText(const std::vector<FileEntry>& entries) {
    QByteArray out;
    out.reserve(static_cast<qsizetype>(entries.size()) * 96 + 2);
    out += '[';
    bool first = true;
    for (const FileEntry& e : entries) {
        // A comma goes before every entry except the first, so an empty vector gives "[]".
        if (!first) out += ',';
        first = false;
        e.appendJsonText(out);
    }
    out += ']';
    return out;
}

} // namespace FolderListing
