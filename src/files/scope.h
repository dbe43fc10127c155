#pragma once

#include "files/file_access.h"
#include "files/paths.h"

#include <QString>

#include <functional>
#include <optional>
#include <variant>

// Where a phone's request may reach, decided once per request and then asked for every path
// the request names.
//
// A request without a share token works in the administrator's visible scope (the whole
// computer, or one chosen folder, in which an absolute path still names itself). A request
// with a token works inside that share's folder, and only there: a path is inside when its
// text stays below the share's folder ("..", absolute paths and NUL name nothing) AND where it
// really leads, links resolved, stays below the share folder's real location. Both halves
// are needed: the text alone lets a link inside the share lead anywhere, the real location
// alone cannot judge a folder that does not exist yet.
//
// A Scope is a value: it holds no reference to the host, and may be copied to a worker thread
// (a listing asks it about each link). A share's scope looks its folder up once when it is
// made; otherwise the disk is read only when a path is asked about.

// What the requester sees when it names no share: everything, or one chosen folder.
struct VisibleScope {
    bool allDisks = true;
    std::optional<QString> sharedDir;  // native path of the chosen folder
};

// What a request wants to do; a share must grant it (listing needs only the share itself).
enum class Permission {
    list,      // "file:list"
    download,  // "file:download"
    upload,    // "file:upload", "file:mkdir", backup uploads
    remove,    // "file:delete"
    backup,    // the backup folder setting and its folder browser: the administrator only
};

// Why a request was turned away, and the text its reply carries for that request.
struct Refusal {
    enum class Reason {
        unknownShare,      // the token is not among the sender's own shares
        notPermitted,      // the share does not grant the permission
        notAdministrator,  // no token, and the sender is not the administrator
    };
    Reason reason;
    QString text;
    bool operator==(const Refusal&) const = default;
};

class Scope {
public:
    static Scope administrator(Paths::Style style, VisibleScope visible);
    // The share's folder is looked up once here (its absolute and its real location).
    static Scope ofShare(Paths::Style style, ShareRef share);

    Paths::Style style() const { return m_style; }
    bool isShare() const { return m_share.has_value(); }
    const std::optional<ShareRef>& share() const { return m_share; }
    // The administrator with the whole computer visible: the empty path is the computer
    // root view, and there is no single root folder.
    bool wholeComputer() const { return !m_share && m_visible.allDisks; }
    // The folder relative paths start from: the share's folder, or the chosen folder; none
    // in the whole-computer scope, and none while no folder has been chosen.
    std::optional<QString> root() const;

    // A folder by its wire path ("" = the root). In a share, none when the share's folder is
    // missing or the path leaves it by text or by a link; for the administrator, pure text.
    std::optional<QString> dirAt(const QString& path) const;
    // An entry named by a wire path: its parent folder as `dirAt` resolves it, then its last
    // segment, which must be an entry name (not empty, "." or "..", no NUL). In a share the
    // result is normalised and must lie inside the share, below its root. `anySeparator`:
    // the last segment starts after the last "/" or "\" (files); else after the last "/".
    std::optional<QString> entryAt(const QString& path, bool anySeparator) const;
    std::optional<QString> fileAt(const QString& path) const { return entryAt(path, true); }
    // A new entry `name` (already a safe name) in the folder `parentPath`; in a share it must
    // lead inside the share.
    std::optional<QString> childAt(const QString& parentPath, const QString& name) const;

    // `localPath` (native) lies inside the scope, by text and by real location. The
    // administrator's scope holds every path.
    bool contains(const QString& localPath) const;
    // The share's own folder (normalised text): never the share user's to delete.
    bool isRoot(const QString& localPath) const;
    // A link found in a listing of this scope may be shown: for a share, where it really
    // leads lies inside the share folder's real location (a dangling link leads nowhere).
    bool linkStaysInside(const QString& linkPath) const;

private:
    Scope(Paths::Style style, VisibleScope visible, std::optional<ShareRef> share);

    Paths::Style m_style;
    VisibleScope m_visible;
    std::optional<ShareRef> m_share;
    QString m_shareRoot;      // the share's folder in local form, as the user chose it
    QString m_absoluteRoot;   // the same, absolute and normalised
    QString m_realRoot;       // the same, links resolved; "" when the folder does not exist
};

// Either the sender's Scope for one request, or why not.
class ResolvedScope {
public:
    ResolvedScope(Scope scope) : m_value(std::move(scope)) {}
    ResolvedScope(Refusal refusal) : m_value(std::move(refusal)) {}
    explicit operator bool() const { return std::holds_alternative<Scope>(m_value); }
    const Scope& scope() const { return std::get<Scope>(m_value); }
    const Scope* operator->() const { return &scope(); }
    const Refusal& refusal() const { return std::get<Refusal>(m_value); }

private:
    std::variant<Scope, Refusal> m_value;
};

// Turns "who asks, with which share token, to do what" into a Scope: the token's share when
// it is among the sender's own shares and grants the permission, else, without a token, the
// administrator's visible scope. Every file area asks here; none checks on its own.
class ScopeResolver {
public:
    ScopeResolver(FileAccess& access, Paths::Style style, std::function<VisibleScope()> visible);

    // An empty token counts as none. The refusal's text is the one the request's reply
    // carries: "file:list" names the missing share or the missing administrator role,
    // "file:delete" says "无删除权限", the others "no-perm".
    ResolvedScope resolve(const QString& clientId, const QString& shareToken, Permission permission) const;

    // The scopes themselves, for a request whose sender was already judged (an upload
    // resolves its folder again at every step, against the visible scope of that moment).
    Scope administrator() const;
    Scope ofShare(const ShareRef& share) const;
    Paths::Style style() const { return m_style; }

    static Refusal refusal(Permission permission, Refusal::Reason reason);

private:
    FileAccess& m_access;
    Paths::Style m_style;
    std::function<VisibleScope()> m_visible;
};
