#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The text rules of paths: how a phone's "/"-separated path becomes a local path, how a
// share confines its sub-paths by text, and display names. Everything here
// is pure text, parameterised by the path style, so the Windows forms ("C:", "\") are
// checked on any machine; the file-system side (existence, links) lives in files/scope, the
// rules for a single name in files/names.
namespace Paths {

enum class Style { windows, posix };

// The style of the machine the program runs on.
Style nativeStyle();

QChar separator(Style style);
// A wire path ("/" between segments) as a local path: "/" becomes "\" in the Windows style.
QString toLocal(Style style, const QString& wirePath);
// A local path with "/" separators, as phones receive it.
QString toWire(Style style, const QString& localPath);
// parent, separator, name; no doubled separator when the parent already ends with one ("C:\", "/").
QString join(Style style, const QString& parent, const QString& name);

// Absolute on its own: Windows "X:..." or "\\server..."; posix "/...".
bool isAbsolute(Style style, const QString& path);
// "." and ".." resolved, repeated separators collapsed, never climbing above the root.
// Windows roots ("C:\", "\\server\share", "\") keep their form; "C:" alone counts as "C:\".
QString normalize(Style style, const QString& path);
// `path` equals `root` or lies below it; both are normalised first. Windows compares
// without regard to case, as its file systems do.
bool within(Style style, const QString& path, const QString& root);

// A path cut at its last separator. `parent` is "" without a separator; with the separator
// first it is "" in the Windows style and "/" in the posix style (the file-system root).
struct Split {
    QString parent;
    QString name;
};
// `anySeparator`: split at "/" or "\" (files and backup targets); else at "/" only (deletes).
Split splitLast(Style style, const QString& path, bool anySeparator);

// The last segment of a local path: the entry's name in a listing.
QString lastSegment(Style style, const QString& localPath);
// A listing child's wire path: the requested path without trailing "/", "/", the name; the
// name alone for an empty request, "/name" below the posix root.
QString childWirePath(Style style, const QString& requestedPath, const QString& name);

// How a folder is named in the backup browser: drive roots whole, else the last non-empty segment.
QString dirDisplayName(Style style, const QString& folder);

// An administrator path in the visible scope (whole computer, or one chosen folder).
// A path that names its own root (Windows: holds ":"; posix: starts with "/") is taken as
// it is in either scope. In the posix style a relative path in the whole-computer scope
// names nothing: there is no drive it could be relative to.
std::optional<QString> dirAt(Style style, bool allDisks, const std::optional<QString>& sharedDir, const QString& path);

// The text half of resolving a share's sub-path: root, separator, sub, normalised, kept only
// when it stays within the root. NUL characters and absolute subs (posix "/x"; Windows "\x",
// "/x" or anything holding ":", which also names alternate data streams) name nothing.
std::optional<QString> shareCandidate(Style style, const QString& root, const QString& sub);

// A backup sub-path that names a folder itself (administrator only) rather than an album
// name inside the backup folder: it holds a separator or begins with a drive letter and ":".
bool isExplicitBackupSub(const QString& sub);

// The local panel's path after choosing crumb `index` (-1 = the scope's root view): the first
// index + 1 non-empty "/"-segments.
QString navigate(Style style, const QString& localPath, int index);

} // namespace Paths
