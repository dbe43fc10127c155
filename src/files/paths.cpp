/*
 * Text-only path rules for the Windows and posix styles. Everything rests on `splitRoot`, which
 * separates a path's root from the rest so that `normalize` can resolve "." and ".." without
 * climbing above the root. `within` and `shareCandidate` build on `normalize` to keep a share's
 * sub-path inside its root. The remaining functions convert between "/" wire paths and local
 * paths, cut paths at their last separator, and compute display names and the local panel's
 * crumbs.
 */
#include "files/paths.h"

#include "platform/platform.h"

namespace Paths {

namespace {

bool isDriveLetter(QChar c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
bool startsWithDrive(const QString& p) { return p.size() >= 2 && isDriveLetter(p.at(0)) && p.at(1) == u':'; }

// The root part of a path (kept as it is by normalisation) and the rest.
struct Rooted {
    QString root;  // "", "/", "\", "C:\", "\\server\share\"
    QString rest;
};

// Examples: posix "/a/b" gives "/" and "a/b"; Windows "C:foo/bar" gives "C:\" and "foo\bar", and
// "\\srv\share\x" gives "\\srv\share\" and "x".
Rooted splitRoot(Style style, const QString& path) {
    if (style == Style::posix) {
        if (path.startsWith(u'/')) return {QStringLiteral("/"), path.mid(1)};
        return {QString(), path};
    }
    QString p = path;
    p.replace(u'/', u'\\');
    if (startsWithDrive(p)) {
        // "C:" and "C:\" both name the drive's root here: the program has no working
        // folder per drive that a drive-relative path could mean.
        const int skip = (p.size() > 2 && p.at(2) == u'\\') ? 3 : 2;
        return {p.left(2) + u'\\', p.mid(skip)};
    }
    if (p.startsWith(QStringLiteral("\\\\"))) {
        // \\server\share: both names belong to the root; ".." never climbs above them.
        const QStringList parts = p.mid(2).split(u'\\');
        QString root = QStringLiteral("\\\\");
        int used = 0;
        int taken = 0;
        // Empty parts are skipped and still counted in `used`, so "\\srv\\share" takes srv and
        // share as the root; with only a server given, the root is "\\srv\" and the rest is "".
        for (const QString& part : parts) {
            ++used;
            if (part.isEmpty()) continue;
            root += part + u'\\';
            if (++taken == 2) break;
        }
        return {root, parts.mid(used).join(u'\\')};
    }
    if (p.startsWith(u'\\')) return {QStringLiteral("\\"), p.mid(1)};
    return {QString(), p};
}

} // namespace

Style nativeStyle() { return Platform::usesDriveLetters() ? Style::windows : Style::posix; }

QChar separator(Style style) { return style == Style::windows ? u'\\' : u'/'; }

QString toLocal(Style style, const QString& wirePath) {
    if (style == Style::posix) return wirePath;
    QString p = wirePath;
    p.replace(u'/', u'\\');
    return p;
}

QString toWire(Style style, const QString& localPath) {
    if (style == Style::posix) return localPath;
    QString p = localPath;
    p.replace(u'\\', u'/');
    return p;
}

QString join(Style style, const QString& parent, const QString& name) {
    const QChar sep = separator(style);
    // Example: joining "C:\" and "x" gives "C:\x", not "C:\\x".
    if (parent.endsWith(sep)) return parent + name;
    return parent + sep + name;
}

bool isAbsolute(Style style, const QString& path) {
    if (style == Style::posix) return path.startsWith(u'/');
    // Only rooted forms count; a Windows "\x" without a drive is not absolute here.
    return startsWithDrive(path) || path.startsWith(QStringLiteral("\\\\")) || path.startsWith(QStringLiteral("//"));
}

QString normalize(Style style, const QString& path) {
    const QChar sep = separator(style);
    const Rooted rooted = splitRoot(style, path);
    QStringList kept;
    const QString rest = style == Style::windows ? QString(rooted.rest).replace(u'/', u'\\') : rooted.rest;
    for (const QString& segment : rest.split(sep, Qt::SkipEmptyParts)) {
        if (segment == u'.') continue;
        if (segment == QStringLiteral("..")) {
            // ".." removes the previous segment; at a root it is dropped, while a relative path
            // keeps it: "/a/../../b" gives "/b", and "a/../../b" gives "../b".
            if (!kept.isEmpty() && kept.last() != QStringLiteral(".."))
                kept.removeLast();
            else if (rooted.root.isEmpty())
                kept << segment;  // a relative path keeps the climb it cannot resolve
            continue;
        }
        kept << segment;
    }
    QString out = rooted.root + kept.join(sep);
    // "\\server\share\" reads better without its last separator when nothing follows.
    if (kept.isEmpty() && out.size() > 3 && out.endsWith(sep) && out.startsWith(QStringLiteral("\\\\"))) out.chop(1);
    // A path whose segments all cancel, such as "a/..", becomes "." rather than "".
    if (out.isEmpty() && !path.isEmpty()) return QStringLiteral(".");
    return out;
}

bool within(Style style, const QString& path, const QString& root) {
    const Qt::CaseSensitivity cs = style == Style::windows ? Qt::CaseInsensitive : Qt::CaseSensitive;
    const QString p = normalize(style, path);
    const QString r = normalize(style, root);
    if (p.compare(r, cs) == 0) return true;
    const QChar sep = separator(style);
    // The prefix ends with a separator, so "/data2" is not within "/data".
    const QString prefix = r.endsWith(sep) ? r : r + sep;
    return p.startsWith(prefix, cs);
}

Split splitLast(Style style, const QString& path, bool anySeparator) {
    // Example: "a/b\c" splits into "a/b" and "c" with `anySeparator`, and into "a" and "b\c"
    // without it.
    const qsizetype slash = path.lastIndexOf(u'/');
    const qsizetype at = anySeparator ? std::max(slash, path.lastIndexOf(u'\\')) : slash;
    if (at < 0) return {QString(), path};
    const QString name = path.mid(at + 1);
    if (at == 0) return {style == Style::posix && path.at(0) == u'/' ? QStringLiteral("/") : QString(), name};
    return {path.left(at), name};
}

QString lastSegment(Style style, const QString& localPath) {
    const qsizetype at = localPath.lastIndexOf(separator(style));
    return at < 0 ? localPath : localPath.mid(at + 1);
}

QString childWirePath(Style style, const QString& requestedPath, const QString& name) {
    QString base = requestedPath;
    while (base.endsWith(u'/')) base.chop(1);
    if (base.isEmpty()) {
        if (style == Style::posix && requestedPath.startsWith(u'/')) return u'/' + name;
        return name;
    }
    return base + u'/' + name;
}

QString dirDisplayName(Style style, const QString& folder) {
    if (style == Style::windows && (folder.endsWith(u':') || folder.endsWith(QStringLiteral(":\\")))) return folder;
    const QStringList parts = folder.split(separator(style), Qt::SkipEmptyParts);
    return parts.isEmpty() ? folder : parts.last();
}

std::optional<QString> dirAt(Style style, bool allDisks, const std::optional<QString>& sharedDir, const QString& path) {
    // In the Windows style a ":" anywhere counts as naming a root.
    const bool namesItsRoot = style == Style::windows ? path.contains(u':') : path.startsWith(u'/');
    // In the chosen-folder scope a relative path lies under the shared folder, and an empty path
    // names the folder itself.
    if (!allDisks && !namesItsRoot) {
        if (!sharedDir) return std::nullopt;
        if (path.isEmpty()) return *sharedDir;
        return join(style, *sharedDir, toLocal(style, path));
    }
    if (path.isEmpty()) return std::nullopt;
    if (style == Style::posix && !namesItsRoot) return std::nullopt;
    return toLocal(style, path);
}

std::optional<QString> shareCandidate(Style style, const QString& root, const QString& sub) {
    // An empty sub returns the root exactly as given, without normalising it.
    if (sub.isEmpty()) return root;
    if (sub.contains(QChar(0))) return std::nullopt;
    if (style == Style::posix) {
        if (sub.startsWith(u'/')) return std::nullopt;
    } else if (sub.startsWith(u'/') || sub.startsWith(u'\\') || sub.contains(u':')) {
        return std::nullopt;
    }
    // Example: root "/srv/share" and sub "a/../../etc" normalise to "/srv/etc", which is outside
    // the root and so gives none.
    const QString candidate = normalize(style, join(style, root, toLocal(style, sub)));
    if (!within(style, candidate, root)) return std::nullopt;
    return candidate;
}

bool isExplicitBackupSub(const QString& sub) {
    return sub.contains(u'/') || sub.contains(u'\\') || startsWithDrive(sub);
}

QString navigate(Style style, const QString& localPath, int index) {
    if (index < 0) return {};
    const QStringList parts = localPath.split(u'/', Qt::SkipEmptyParts);
    // Example: posix "/home/u/docs" with index 1 keeps "home/u" and returns "/home/u";
    // "C:/Users/x" with index 0 returns "C:".
    const QString kept = parts.mid(0, index + 1).join(u'/');
    // Below the posix root the crumbs are the segments after "/", which stays in front.
    if (style == Style::posix && localPath.startsWith(u'/')) return u'/' + kept;
    return kept;
}

} // namespace Paths
