/*
 * Tests how ScopeResolver picks a Scope from a client, a token and a permission, and how a Scope
 * turns requested paths into real paths. The fixture builds a temporary home holding a share
 * folder, an outside folder and several symlinks. It gives the resolver a FakeFileAccess that
 * lists administrators and per-client shares, plus a lambda that returns the fixture's current
 * VisibleScope. Share scopes are checked both by text (".." steps, absolute paths, NUL,
 * separators) and by real location through links. Administrator scopes are checked by text alone,
 * in posix and windows styles. The last test shows that the resolver reads the visible scope on
 * each call, while a scope it has already handed out keeps its own.
 */
#include "fake_file_access.h"
#include "files/scope.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using Paths::Style;

namespace {

// Shared empty expectation, so the case tables can write "none" wherever a path must be refused.
const std::optional<QString> none = std::nullopt;

// Creates the parent folders first, so nested paths such as share/docs/x.txt can be written. A
// failing ASSERT here returns only from this helper, not from the caller's SetUp.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A share folder with links that stay inside it, links that lead out of it and one that
// leads nowhere; a folder outside it; and a link to the share folder itself.
struct ScopeFixture : ::testing::Test {
    TempHome home;
    FakeFileAccess access;
    VisibleScope visible;
    // The lambda captures this, so the resolver sees later assignments to visible. The first check
    // of the last test shows that the default VisibleScope counts as the whole computer.
    ScopeResolver resolver{access, Style::posix, [this] { return visible; }};
    // home must stay declared before share and outside, because members are initialised in
    // declaration order and these call home.file.
    QString share = home.file("share");
    QString outside = home.file("outside");

    // Afterwards, link points at the outside folder, filelink at a file outside, docslink back
    // into share/docs, dangling at a path that was never made, and sharelink (in home, not in the
    // share) at the share itself.
    void SetUp() override {
        writeFile(share + "/a.txt", "a");
        writeFile(share + "/docs/x.txt", "x");
        writeFile(outside + "/secret.txt", "s");
        QDir().mkpath(outside + "/inner");
        ASSERT_TRUE(QFile::link(outside, share + "/link"));
        ASSERT_TRUE(QFile::link(outside + "/secret.txt", share + "/filelink"));
        ASSERT_TRUE(QFile::link(share + "/docs", share + "/docslink"));
        ASSERT_TRUE(QFile::link(home.file("gone"), share + "/dangling"));
        ASSERT_TRUE(QFile::link(share, home.file("sharelink")));
        access.admins << "admin";
        // All five of user's shares name the same folder and differ only in their permissions.
        // Other's single share covers the outside folder, so its token is foreign to user.
        access.sharesOf["user"] = {ShareRef{"tok-all", share, {"download", "upload", "delete"}},
                                   ShareRef{"tok-dl", share, {"download"}},
                                   ShareRef{"tok-up", share, {"upload"}},
                                   ShareRef{"tok-del", share, {"delete"}},
                                   ShareRef{"tok-none", share, {}}};
        access.sharesOf["other"] = {ShareRef{"tok-other", outside, {"download", "upload", "delete"}}};
    }
    // Builds a share scope directly, without the resolver. An empty folder means the fixture's
    // share, and the permissions stay empty because the path tests do not consult them.
    Scope shareScope(const QString& folder = {}) const { return Scope::ofShare(Style::posix, ShareRef{"t", folder.isEmpty() ? share : folder, {}}); }
};

} // namespace

// Shows the rule: an empty token yields notAdministrator for non-administrators, a token outside
// the client's own shares yields unknownShare (for the administrator too), and a known token
// lacking the permission yields notPermitted.
TEST_F(ScopeFixture, WhoGetsWhichScopeForEachPermission) {
    using R = Refusal::Reason;
    struct Case {
        QString client;
        QString token;
        Permission permission;
        // For "admin", the check is only that the resolved scope is not a share.
        QString scope;  // "admin", or the token of the share; "" = refused
        std::optional<Refusal> refusal;
    };
    // The refusal text follows the permission, not the reason. A listing gets noAdmin or noShare,
    // a removal always gets noDelete, and every other permission gets "no-perm".
    const QString noAdmin = "无访问权限，请扫描管理员分享的二维码";
    const QString noShare = "无该共享目录权限";
    const QString noDelete = "无删除权限";
    const Case cases[] = {
        {"admin", "", Permission::list, "admin", {}},
        {"admin", "", Permission::download, "admin", {}},
        {"admin", "", Permission::upload, "admin", {}},
        {"admin", "", Permission::remove, "admin", {}},
        {"admin", "", Permission::backup, "admin", {}},
        {"user", "", Permission::list, "", Refusal{R::notAdministrator, noAdmin}},
        {"user", "", Permission::remove, "", Refusal{R::notAdministrator, noDelete}},
        {"user", "", Permission::download, "", Refusal{R::notAdministrator, "no-perm"}},
        {"user", "", Permission::upload, "", Refusal{R::notAdministrator, "no-perm"}},
        {"user", "", Permission::backup, "", Refusal{R::notAdministrator, "no-perm"}},
        // A share grants what its permissions say; a listing needs the share alone.
        {"user", "tok-none", Permission::list, "tok-none", {}},
        {"user", "tok-dl", Permission::download, "tok-dl", {}},
        {"user", "tok-up", Permission::upload, "tok-up", {}},
        {"user", "tok-del", Permission::remove, "tok-del", {}},
        {"user", "tok-all", Permission::remove, "tok-all", {}},
        {"user", "tok-dl", Permission::upload, "", Refusal{R::notPermitted, "no-perm"}},
        {"user", "tok-dl", Permission::remove, "", Refusal{R::notPermitted, noDelete}},
        {"user", "tok-up", Permission::download, "", Refusal{R::notPermitted, "no-perm"}},
        {"user", "tok-none", Permission::download, "", Refusal{R::notPermitted, "no-perm"}},
        {"user", "tok-all", Permission::backup, "", Refusal{R::notPermitted, "no-perm"}},  // no share grants it
        // A token counts only among the sender's own shares, the administrator's included.
        {"user", "tok-other", Permission::list, "", Refusal{R::unknownShare, noShare}},
        {"admin", "tok-all", Permission::list, "", Refusal{R::unknownShare, noShare}},
        {"admin", "tok-all", Permission::remove, "", Refusal{R::unknownShare, noDelete}},
        {"stranger", "tok-all", Permission::download, "", Refusal{R::unknownShare, "no-perm"}},
    };
    for (const Case& c : cases) {
        const ResolvedScope resolved = resolver.resolve(c.client, c.token, c.permission);
        // Tags each failure with the client, the token and the permission's number, since the rows
        // are otherwise indistinguishable in the output.
        const std::string what = (c.client + " " + c.token + " " + QString::number(int(c.permission))).toStdString();
        // A ResolvedScope is true exactly when a scope was granted. ASSERT stops before a refused
        // result is dereferenced.
        ASSERT_EQ(static_cast<bool>(resolved), !c.refusal) << what;
        if (c.refusal) {
            EXPECT_EQ(resolved.refusal(), *c.refusal) << what;
        } else if (c.scope == "admin") {
            EXPECT_FALSE(resolved->isShare()) << what;
        } else {
            ASSERT_TRUE(resolved->isShare()) << what;
            // The granted share must be the one the token named, even though several tokens cover
            // the same folder.
            EXPECT_EQ(resolved->share()->token, c.scope) << what;
        }
    }
}

TEST_F(ScopeFixture, ShareSubPathsByTextAndByRealLocation) {
    // dir goes through dirAt; file and deletion both go through entryAt, whose flag is true only
    // for file.
    enum Kind { dir, file, deletion };
    struct Case {
        Kind kind;
        QString path;
        std::optional<QString> expected;  // relative to the share folder
    };
    // An embedded NUL must make any path unresolvable.
    const QString nul = QString("docs") + QChar(0);
    // dirAt first tidies the text ("//" and "x/.."), then judges the real location. It accepts
    // paths that do not exist yet as long as they would lie inside. file and deletion differ in
    // how they split: file splits at "\\" too, deletion only at "/".
    const Case cases[] = {
        {dir, "", ""},
        {dir, "docs", "/docs"},
        {dir, "docs//", "/docs"},
        {dir, "docs/../docs", "/docs"},
        {dir, "docslink", "/docslink"},         // a link that stays inside
        {dir, "missing/deeper", "/missing/deeper"},  // not there yet, but inside
        {dir, "C:/x", "/C:/x"},                 // ":" is an ordinary character here
        {dir, "..", none},
        {dir, "../outside", none},
        {dir, "a/../../outside", none},
        {dir, "/etc", none},                    // absolute subs name nothing
        {dir, outside, none},
        {dir, "link", none},                    // leads out of the share
        {dir, "link/inner", none},
        {dir, "docs/../link", none},
        {dir, "dangling", none},                // leads nowhere that could be judged
        {dir, "dangling/x", none},
        {dir, nul, none},
        {file, "docs/x.txt", "/docs/x.txt"},
        {file, "docslink/x.txt", "/docslink/x.txt"},
        {file, "a.txt", "/a.txt"},
        {file, "filelink", none},
        {file, "link/secret.txt", none},
        {file, "../outside/secret.txt", none},
        {file, "docs/..", none},  // "." and ".." never name a file
        {file, "docs/", none},
        {file, ".", none},
        {file, "", none},
        {file, "docs\\..", none},  // files split at either separator
        {deletion, "a.txt", "/a.txt"},
        {deletion, "docs", "/docs"},
        {deletion, "..\\..", "/..\\.."},  // deletions split at "/" only: one odd name inside
        {deletion, "..", none},
        {deletion, "", none},
        {deletion, "docs/", none},  // the trailing "/" leaves no name
        {deletion, "docs/..", none},
        {deletion, "link", none},
        {deletion, QString("a.txt") + QChar(0) + "x", none},
    };
    const Scope scope = shareScope();
    for (const Case& c : cases) {
        // The same scope serves every row, so no row can depend on another.
        const std::optional<QString> got = c.kind == dir ? scope.dirAt(c.path) : scope.entryAt(c.path, c.kind == file);
        // Expectations are relative: "/docs" becomes share + "/docs", and "" becomes the share
        // folder itself.
        const std::optional<QString> expected = c.expected ? std::optional(share + *c.expected) : none;
        EXPECT_EQ(got, expected) << int(c.kind) << " " << c.path.toStdString();
    }
}

TEST_F(ScopeFixture, ShareContainmentNewFoldersAndListedLinks) {
    const Scope scope = shareScope();
    // A share scope's root is its own folder, never the whole computer.
    EXPECT_EQ(scope.root(), share);
    EXPECT_FALSE(scope.wholeComputer());

    struct Contained {
        QString path;
        bool inside;
    };
    // contains takes absolute paths. The share2 row shows that containment is not a plain
    // string-prefix test.
    const Contained contained[] = {
        {share, true},
        {share + "/docs", true},
        {share + "/docslink/x.txt", true},
        {share + "/new/deeper", true},  // not there yet
        {share + "/link/inner", false},
        {share + "/dangling/x", false},
        {share + "/../outside", false},
        {outside, false},
        {home.file("share2"), false},  // a sibling that merely shares the prefix
        {share + "/a" + QChar(0), false},
    };
    for (const Contained& c : contained) EXPECT_EQ(scope.contains(c.path), c.inside) << c.path.toStdString();

    // isRoot compares tidied paths, so a trailing "/" or a "docs/.." detour still names the root.
    EXPECT_TRUE(scope.isRoot(share));
    EXPECT_TRUE(scope.isRoot(share + "/"));
    EXPECT_TRUE(scope.isRoot(share + "/docs/.."));
    EXPECT_FALSE(scope.isRoot(share + "/docs"));

    struct Child {
        QString parent;
        QString name;
        std::optional<QString> expected;
    };
    // childAt joins a parent relative to the share with one new name. The name must be a real
    // entry name, and the parent must resolve inside the share.
    const Child children[] = {
        {"", "new", share + "/new"},
        {"docs", "n", share + "/docs/n"},
        {"docslink", "n", share + "/docslink/n"},
        {"link", "x", none},
        {"dangling", "x", none},
        {"..", "x", none},
        {"", "..", none},
        {"", "", none},
    };
    for (const Child& c : children) EXPECT_EQ(scope.childAt(c.parent, c.name), c.expected) << c.parent.toStdString() << "/" << c.name.toStdString();

    // Only a link whose target lies within the share passes. A link to an outside folder, a link
    // to an outside file and a dangling link all fail.
    EXPECT_TRUE(scope.linkStaysInside(share + "/docslink"));
    EXPECT_FALSE(scope.linkStaysInside(share + "/link"));
    EXPECT_FALSE(scope.linkStaysInside(share + "/filelink"));
    EXPECT_FALSE(scope.linkStaysInside(share + "/dangling"));
}

TEST_F(ScopeFixture, ShareRootThroughALinkOrMissing) {
    // The share folder named through a link: its real location is the folder it leads to,
    // so a link inside that leads back into the real folder stays inside.
    const QString viaLink = home.file("sharelink");
    const Scope linked = shareScope(viaLink);
    // Results keep the link path as given, not its target, so callers see the same prefix they
    // configured.
    EXPECT_EQ(linked.dirAt(""), viaLink);
    EXPECT_EQ(linked.dirAt("docslink"), viaLink + "/docslink");
    EXPECT_EQ(linked.fileAt("docs/x.txt"), viaLink + "/docs/x.txt");
    // link leads to the outside folder, which lies beyond the real folder behind sharelink.
    EXPECT_EQ(linked.dirAt("link"), none);
    EXPECT_EQ(linked.dirAt(".."), none);

    // A share whose folder is gone resolves nothing, not even its root.
    const Scope gone = shareScope(home.file("gone"));
    // Covers the empty root, a single name and a nested path.
    for (const QString& path : {QString(), QString("x"), QString("a/b")}) EXPECT_EQ(gone.dirAt(path), none) << path.toStdString();
    EXPECT_EQ(gone.fileAt("x.txt"), none);
    EXPECT_EQ(gone.childAt("", "x"), none);
    EXPECT_FALSE(gone.contains(home.file("gone/x")));
    // A share that is a file, not a folder, too.
    const Scope notAFolder = shareScope(share + "/a.txt");
    EXPECT_EQ(notAFolder.dirAt(""), none);
}

TEST_F(ScopeFixture, AdministratorScopesByText) {
    enum Kind { dir, file, deletion };
    struct Case {
        Style style;
        VisibleScope visible;
        Kind kind;
        QString path;
        std::optional<QString> expected;
    };
    // whole sees every disk, unchosen sees none, and the two chosen values fix a shared folder in
    // each path style.
    const VisibleScope whole{true, none};
    const VisibleScope unchosen{false, none};
    const VisibleScope posixChosen{false, "/srv/s"};
    const VisibleScope winChosen{false, "D:\\S"};
    // Absolute paths always name themselves. Relative paths join the chosen folder, or are refused
    // when none is chosen or the whole computer is visible. Windows style turns every separator
    // into "\\", and a drive letter makes a path absolute.
    const Case cases[] = {
        {Style::posix, whole, dir, "", none},  // the computer root view, not a folder
        {Style::posix, whole, dir, "/", "/"},
        {Style::posix, whole, dir, "/home/x", "/home/x"},
        {Style::posix, whole, dir, "home/x", none},  // relative to nothing
        {Style::posix, whole, file, "/a", "/a"},
        {Style::posix, whole, file, "/home/x/a.txt", "/home/x/a.txt"},
        {Style::posix, whole, file, "a.txt", none},
        {Style::posix, whole, file, "/home/..", none},
        {Style::posix, whole, deletion, QString("/tmp/a") + QChar(0), none},
        {Style::posix, posixChosen, dir, "", "/srv/s"},
        {Style::posix, posixChosen, dir, "a/b", "/srv/s/a/b"},
        {Style::posix, posixChosen, dir, "/etc", "/etc"},  // an absolute path still names itself
        {Style::posix, posixChosen, file, "a/b.txt", "/srv/s/a/b.txt"},
        {Style::posix, posixChosen, dir, "C:/x", "/srv/s/C:/x"},
        {Style::posix, unchosen, dir, "", none},
        {Style::posix, unchosen, dir, "a", none},
        {Style::windows, whole, dir, "", none},
        {Style::windows, whole, dir, "C:", "C:"},
        {Style::windows, whole, dir, "C:/Users/x", "C:\\Users\\x"},
        {Style::windows, whole, file, "C:/x/a.txt", "C:\\x\\a.txt"},
        {Style::windows, whole, file, "C:/x\\a.txt", "C:\\x\\a.txt"},
        {Style::windows, whole, deletion, "C:/x\\a.txt", "C:\\x\\a.txt"},
        {Style::windows, whole, file, "C:/x/..", none},
        {Style::windows, winChosen, dir, "", "D:\\S"},
        {Style::windows, winChosen, dir, "a/b", "D:\\S\\a\\b"},
        {Style::windows, winChosen, dir, "E:/y", "E:\\y"},  // ":" makes it absolute in either scope
        {Style::windows, winChosen, file, "a.txt", "D:\\S\\a.txt"},
        {Style::windows, winChosen, file, "E:/a.txt", "E:\\a.txt"},
        {Style::windows, unchosen, dir, "a", none},
        {Style::windows, unchosen, dir, "F:/z", "F:\\z"},
    };
    // Each row builds a fresh administrator scope from its own style and visibility.
    for (const Case& c : cases) {
        const Scope scope = Scope::administrator(c.style, c.visible);
        const std::optional<QString> got = c.kind == dir ? scope.dirAt(c.path) : scope.entryAt(c.path, c.kind == file);
        EXPECT_EQ(got, c.expected) << int(c.style) << " " << int(c.kind) << " " << c.path.toStdString();
        EXPECT_FALSE(scope.isShare());
        // wholeComputer mirrors allDisks, and root is the chosen folder only when not all disks
        // are visible.
        EXPECT_EQ(scope.wholeComputer(), c.visible.allDisks);
        EXPECT_EQ(scope.root(), c.visible.allDisks ? none : c.visible.sharedDir);
    }
    // The administrator reaches everything, links included; nothing is its root to protect.
    const Scope admin = Scope::administrator(Style::posix, whole);
    EXPECT_TRUE(admin.contains(outside));
    EXPECT_TRUE(admin.linkStaysInside(share + "/link"));
    EXPECT_FALSE(admin.isRoot("/"));
    // An empty parent means the chosen folder, joined with the windows separator.
    EXPECT_EQ(Scope::administrator(Style::windows, winChosen).childAt("", "n"), QString("D:\\S\\n"));
}

TEST_F(ScopeFixture, TheAdministratorsScopeIsReadWhenAsked) {
    EXPECT_TRUE(resolver.administrator().wholeComputer());
    // Changed before resolving, so this resolution picks up the chosen share folder.
    visible = {false, share};
    const ResolvedScope resolved = resolver.resolve("admin", "", Permission::list);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->dirAt("docs"), share + "/docs");
    EXPECT_EQ(resolved->root(), share);
    // A scope already handed out keeps what it was given.
    visible = {true, none};
    EXPECT_EQ(resolved->dirAt("docs"), share + "/docs");
    EXPECT_EQ(resolver.administrator().dirAt("docs"), none);
}
