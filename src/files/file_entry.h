#pragma once

#include "core/ordered_json.h"

#include "files/paths.h"
#include "files/scope.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>
#include <vector>

// One entry of a folder listing as phones and the local panel see it.
struct FileEntry {
    QString name;
    bool isDir = false;
    std::optional<qint64> size;  // files only
    QString path;                // what the phone sends back to address the entry ("/" separators)

    QString type() const { return isDir ? QStringLiteral("directory") : QStringLiteral("file"); }
    QJsonObject toJson() const;
    // Compact JSON with the keys in the order name, type, size (files only), path.
    void appendJsonText(QByteArray& out) const;
    QByteArray toJsonText() const;
    static FileEntry directory(const QString& name, const QString& path) { return {name, true, std::nullopt, path}; }
};

// A folder's listing, built off the event loop (every function here is safe on a worker).
namespace FolderListing {

struct Result {
    std::optional<QString> error;  // the folder could not be read as a whole
    std::vector<FileEntry> entries;
};

// The direct children of `localDir` (links followed, broken ones and unmeasurable files left
// out), each with its wire path built from `requestedPath`, sorted: folders first, then by
// lower-case name in code-unit order. A child reached through a link is shown only when the
// scope lets it stay inside (a share's links that lead out of the share are left out).
Result list(const Scope& scope, const QString& localDir, const QString& requestedPath, bool dirsOnly);

void sortEntries(std::vector<FileEntry>& entries);

// A JSON array of the entries' compact texts.
QByteArray arrayText(const std::vector<FileEntry>& entries);

// A JSON string literal, appended.
inline void appendJsonString(QByteArray& out, const QString& text) { JsonText::appendString(out, text); }

} // namespace FolderListing
