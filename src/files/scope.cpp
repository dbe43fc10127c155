/*
 * Decides which paths a request may reach. ScopeResolver turns a client id, an optional share
 * token and a Permission into either a Scope or a Refusal, and the Scope then judges each wire
 * path the request names. An administrator scope resolves paths as text through Paths against the
 * visible scope. A share scope checks every result twice: its text against the share's absolute
 * root, and its real location (from realLocation, links resolved) against the canonical root. A
 * share Scope works out its three root forms once, in the constructor, so later queries read from
 * disk only the path being asked about.
 */
#include "files/scope.h"

#include "files/names.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace {

// Relative text is taken against the process's current directory; absolute text is only
// normalised.
QString absolute(Paths::Style style, const QString& path) {
    if (Paths::isAbsolute(style, path)) return Paths::normalize(style, path);
    return Paths::normalize(style, QDir::toNativeSeparators(QDir::current().absoluteFilePath(path)));
}

// Where a path really leads, links resolved, even when its last segments do not exist yet
// (a folder about to be created): the deepest existing ancestor resolved, then the rest.
// None when a dangling link stands in the way: where it would lead cannot be told.
std::optional<QString> realLocation(Paths::Style style, const QString& path) {
    // Walks upward, pushing each missing last segment onto tail, until an ancestor exists.
    // Example: for a/b/c where only a exists, tail becomes [c, b], and the reverse loop gives
    // canonical(a)/b/c.
    QString head = path;
    QStringList tail;
    // The depth cap bounds the walk even when a parent never empties and never stops changing.
    for (int depth = 0; depth < 4096; ++depth) {
        const QFileInfo info(head);
        if (info.exists()) {
            QString real = info.canonicalFilePath();
            // An empty canonical path means the location cannot be resolved, for example a link
            // loop, so no location is claimed.
            if (real.isEmpty()) return std::nullopt;
            for (auto it = tail.crbegin(); it != tail.crend(); ++it) real = Paths::join(style, real, *it);
            return real;
        }
        // exists() follows links, so a link whose target is missing reaches this line; where it
        // leads is unknown.
        if (info.isSymLink()) return std::nullopt;
        const Paths::Split split = Paths::splitLast(style, head, style == Paths::Style::windows);
        // An empty parent, or one equal to the path, means the top was reached without finding any
        // existing ancestor.
        if (split.parent.isEmpty() || split.parent == head) return std::nullopt;
        tail << split.name;
        head = split.parent;
    }
    return std::nullopt;
}

// The share permission a request needs; none for a listing.
std::optional<QString> neededPermission(Permission permission) {
    // Listing needs only the share itself. Backup is refused for every share in resolve before
    // this is asked.
    switch (permission) {
    case Permission::download: return QStringLiteral("download");
    case Permission::upload: return QStringLiteral("upload");
    case Permission::remove: return QStringLiteral("delete");
    case Permission::list:
    case Permission::backup: break;
    }
    return std::nullopt;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Scope

Scope::Scope(Paths::Style style, VisibleScope visible, std::optional<ShareRef> share)
    : m_style(style), m_visible(std::move(visible)), m_share(std::move(share)) {
    // Administrator scopes leave all three root strings empty; contains, isRoot and
    // linkStaysInside test m_share first, so those strings are never read for them.
    if (!m_share) return;
    m_shareRoot = Paths::toLocal(m_style, m_share->folder);
    // An empty local folder leaves the absolute and real roots empty, and dirAt, contains and
    // linkStaysInside then refuse everything.
    if (m_shareRoot.isEmpty()) return;
    m_absoluteRoot = absolute(m_style, m_shareRoot);
    // This is empty when the folder does not exist at construction, and it is not recomputed, so
    // this Scope refuses every path until a new Scope is made.
    m_realRoot = QFileInfo(m_absoluteRoot).canonicalFilePath();
}

Scope Scope::administrator(Paths::Style style, VisibleScope visible) { return Scope(style, std::move(visible), std::nullopt); }

Scope Scope::ofShare(Paths::Style style, ShareRef share) { return Scope(style, VisibleScope{}, std::move(share)); }

std::optional<QString> Scope::root() const {
    if (m_share) return m_shareRoot;
    if (m_visible.allDisks) return std::nullopt;
    return m_visible.sharedDir;
}

std::optional<QString> Scope::dirAt(const QString& path) const {
    // For the administrator the path is resolved as pure text against the visible scope.
    if (!m_share) return Paths::dirAt(m_style, m_visible.allDisks, m_visible.sharedDir, path);
    // The share folder is read from disk at every call, so a folder removed after the Scope was
    // made is refused here.
    if (m_shareRoot.isEmpty() || !QFileInfo(m_shareRoot).isDir()) return std::nullopt;
    if (path.isEmpty()) return m_shareRoot;
    // shareCandidate gives the textual absolute path; contains then adds the real-location half
    // that text alone cannot judge.
    const std::optional<QString> candidate = Paths::shareCandidate(m_style, m_absoluteRoot, path);
    if (!candidate || !contains(*candidate)) return std::nullopt;
    return candidate;
}

std::optional<QString> Scope::entryAt(const QString& path, bool anySeparator) const {
    // anySeparator decides whether a backslash also ends the parent: with it, "docs\a.txt" splits
    // into "docs" and "a.txt"; without it the whole text is the last segment.
    const Paths::Split split = Paths::splitLast(m_style, path, anySeparator);
    if (!Names::isEntryName(split.name)) return std::nullopt;
    const std::optional<QString> folder = dirAt(split.parent);
    if (!folder) return std::nullopt;
    const QString entry = Paths::join(m_style, *folder, split.name);
    // For the administrator the joined text is returned as it is, because contains holds every
    // path for that scope.
    if (!m_share) return entry;
    const QString normalized = Paths::normalize(m_style, entry);
    // The normalised entry must still lie inside the share and must not be the share folder
    // itself, so a share user can never name the root as an entry.
    if (!contains(normalized) || isRoot(normalized)) return std::nullopt;
    return normalized;
}

std::optional<QString> Scope::childAt(const QString& parentPath, const QString& name) const {
    if (!Names::isEntryName(name)) return std::nullopt;
    const std::optional<QString> parent = dirAt(parentPath);
    if (!parent) return std::nullopt;
    const QString child = Paths::join(m_style, *parent, name);
    // The parent was already checked by dirAt, but the joined name may be an existing link that
    // leads out, so a share scope checks it again.
    if (m_share && !contains(child)) return std::nullopt;
    return child;
}

bool Scope::contains(const QString& localPath) const {
    if (!m_share) return true;
    // The textual checks come first; a NUL anywhere refuses the path before any disk access.
    if (m_absoluteRoot.isEmpty() || localPath.contains(QChar(0)) || !Paths::within(m_style, localPath, m_absoluteRoot)) return false;
    if (m_realRoot.isEmpty()) return false;
    // Both halves must hold: the text lies within the absolute root, and the real location lies
    // within the real root.
    const std::optional<QString> real = realLocation(m_style, Paths::normalize(m_style, localPath));
    return real && Paths::within(m_style, *real, m_realRoot);
}

bool Scope::isRoot(const QString& localPath) const {
    return m_share && !m_absoluteRoot.isEmpty() && Paths::normalize(m_style, localPath) == m_absoluteRoot;
}

bool Scope::linkStaysInside(const QString& linkPath) const {
    if (!m_share) return true;
    if (m_realRoot.isEmpty()) return false;
    // canonicalFilePath follows the whole chain of links; an empty result, from a dangling or
    // looping link, is refused.
    const QString real = QFileInfo(linkPath).canonicalFilePath();
    return !real.isEmpty() && Paths::within(m_style, real, m_realRoot);
}

// ---------------------------------------------------------------------------------------
// ScopeResolver

ScopeResolver::ScopeResolver(FileAccess& access, Paths::Style style, std::function<VisibleScope()> visible)
    : m_access(access), m_style(style), m_visible(std::move(visible)) {}

// Only list and remove have their own texts. For list, the reason chooses between the
// administrator-role text and the share text; every other permission falls through to "no-perm".
Refusal ScopeResolver::refusal(Permission permission, Refusal::Reason reason) {
    switch (permission) {
    case Permission::list:
        return {reason, reason == Refusal::Reason::notAdministrator ? QStringLiteral("无访问权限，请扫描管理员分享的二维码")
                                                                    : QStringLiteral("无该共享目录权限")};
    case Permission::remove: return {reason, QStringLiteral("无删除权限")};
    case Permission::download:
    case Permission::upload:
    case Permission::backup: break;
    }
    return {reason, QStringLiteral("no-perm")};
}

ResolvedScope ScopeResolver::resolve(const QString& clientId, const QString& shareToken, Permission permission) const {
    // A non-empty token always takes the share path, even for the administrator; the administrator
    // check applies only when there is no token.
    if (!shareToken.isEmpty()) {
        const std::optional<ShareRef> share = m_access.checkShare(clientId, shareToken);
        // checkShare also gets the client id, so a token for another sender's share is refused as
        // unknown.
        if (!share) return refusal(permission, Refusal::Reason::unknownShare);
        // The backup folder setting is the administrator's alone: no share grants it.
        if (permission == Permission::backup) return refusal(permission, Refusal::Reason::notPermitted);
        // The backup check must come before this line: neededPermission returns none for backup,
        // and any share would then pass.
        const std::optional<QString> needed = neededPermission(permission);
        if (needed && !share->allows(*needed)) return refusal(permission, Refusal::Reason::notPermitted);
        return ofShare(*share);
    }
    if (!m_access.isAdmin(clientId)) return refusal(permission, Refusal::Reason::notAdministrator);
    return administrator();
}

// The visible scope is read at every call, so the scope reflects the setting of that moment; with
// no callback it defaults to all disks visible.
Scope ScopeResolver::administrator() const { return Scope::administrator(m_style, m_visible ? m_visible() : VisibleScope{}); }

Scope ScopeResolver::ofShare(const ShareRef& share) const { return Scope::ofShare(m_style, share); }
