/*
 * Tests the file browser's message handlers (listing, deleting, making folders), its local panel
 * navigation and the path resolution it offers other areas. Everything runs against a
 * FakeFileAccess that records replies in send order. The fixture builds a share folder holding
 * files, folders and symlinks that point inside it, outside it and at nothing, plus an outside
 * folder whose tree is snapshotted in SetUp and compared in TearDown, so each test also proves
 * nothing outside the share changed. Each handler call must be followed by one access.next(), or
 * later replies pair with the wrong request.
 */
#include "fake_file_access.h"
#include "files/file_browser.h"
#include "files/names.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <gtest/gtest.h>

namespace {

// Makes any missing parent folders before writing; an ASSERT failing here only returns from this
// helper, not from the calling test.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Keeps the reply's order, so comparing these lists checks the sort order as well as the set of
// names.
QStringList names(const QJsonArray& files) {
    QStringList out;
    for (const QJsonValue& v : files) out << v.toObject().value("name").toString();
    return out;
}

// Everything below a folder, to prove that nothing there changed.
QStringList tree(const QString& root) {
    QStringList out;
    QDir dir(root);
    // Hidden and System are included so dotfiles and broken links show up; sorting by name makes
    // two snapshots of an unchanged tree compare equal.
    for (const QFileInfo& info : dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name)) {
        // A file is recorded with its size, e.g. "secret.txt:6", so rewriting it with other
        // content of another length changes the snapshot.
        out << info.fileName() + (info.isDir() ? "/" : QString(":%1").arg(info.size()));
        // Linked folders are recorded but not entered, so the walk cannot loop or wander outside
        // the root.
        if (info.isDir() && !info.isSymLink()) {
            for (const QString& child : tree(info.filePath())) out << info.fileName() + "/" + child;
        }
    }
    return out;
}

// Members are built in declaration order: home and access exist before browser, which is given
// access and a picker lambda that reads picked only when called.
struct BrowserFixture : ::testing::Test {
    TempHome home;
    FakeFileAccess access;
    QString picked;  // what the folder picker answers
    // Posix path style throughout; the picker answers whatever the test last put in picked.
    FileBrowser browser{access, {Paths::Style::posix, [this] { return picked; }}};
    QString share = home.file("share");
    QString outside = home.file("outside");
    QStringList outsideBefore;

    // Sizes matter later: B.txt is 2 bytes, a.txt 1, docs/x.txt 3; "admin" is the only
    // administrator.
    void SetUp() override {
        access.admins << "admin";
        writeFile(share + "/B.txt", "bb");
        writeFile(share + "/a.txt", "a");
        writeFile(share + "/docs/x.txt", "xxx");
        QDir().mkpath(share + "/Zdir");
        QDir().mkpath(share + "/adir");
        writeFile(outside + "/secret.txt", "secret");
        QDir().mkpath(outside + "/inner");
        // link leads to the outside folder, filelink to an outside file, docslink back into the
        // share, and dangling to a path that is never created.
        ASSERT_TRUE(QFile::link(outside, share + "/link"));
        ASSERT_TRUE(QFile::link(outside + "/secret.txt", share + "/filelink"));
        ASSERT_TRUE(QFile::link(share + "/docs", share + "/docslink"));  // stays inside
        ASSERT_TRUE(QFile::link(home.file("gone"), share + "/dangling"));
        // Both of "user"'s tokens name the same folder but differ in permissions; tok-other
        // belongs to "other", so "user" presenting it must be refused.
        access.sharesOf["user"] = {ShareRef{"tok-all", share, {"download", "upload", "delete"}},
                                   ShareRef{"tok-dl", share, {"download"}}};
        access.sharesOf["other"] = {ShareRef{"tok-other", outside, {"download", "upload", "delete"}}};
        // Taken after every link exists, so TearDown compares against the full starting state.
        outsideBefore = tree(outside);
    }
    void TearDown() override { EXPECT_EQ(tree(outside), outsideBefore) << "something outside the share changed"; }

    // Sends one list request and waits up to the default five seconds for one reply; a timeout
    // yields an empty object, which fails the following expectations.
    QJsonObject list(const QString& client, const QJsonObject& message) {
        browser.handleFileListMessage(client, message);
        return access.next();
    }
};

} // namespace

// Folders come before files and each group sorts ignoring case: adir, docs, docslink, link, Zdir,
// then a.txt, B.txt, filelink. Without a requestId the reply carries "browse", and administrator
// replies have no share key.
TEST_F(BrowserFixture, AdministratorListsAFolderSorted) {
    LogCapture log;
    const QJsonObject reply = list("admin", {{"path", share}});
    EXPECT_EQ(reply.value("type"), "file-list-result");
    EXPECT_EQ(reply.value("requestId"), "browse");
    EXPECT_FALSE(reply.contains("share"));
    const QJsonArray files = reply.value("files").toArray();
    // Links show as what they point to; the dangling one is left out.
    EXPECT_EQ(names(files), QStringList({"adir", "docs", "docslink", "link", "Zdir", "a.txt", "B.txt", "filelink"}));
    // Directory entries carry no size key; file entries do.
    EXPECT_EQ(files.at(0).toObject(), QJsonObject({{"name", "adir"}, {"type", "directory"}, {"path", share + "/adir"}}));
    EXPECT_EQ(files.at(6).toObject(), QJsonObject({{"name", "B.txt"}, {"type", "file"}, {"size", 2}, {"path", share + "/B.txt"}}));
    // The text on the wire keeps the keys in protocol order.
    ASSERT_EQ(access.texts.size(), 1);
    // QJsonObject comparison ignores key order, so the raw sent text is searched to pin the name,
    // type, size, path order.
    EXPECT_TRUE(access.texts[0].contains(QString(R"({"name":"B.txt","type":"file","size":2,"path":"%1/B.txt"})").arg(share).toUtf8()));
    // The log line reports the entry count, 8 here, and the dirsOnly flag.
    EXPECT_TRUE(spinUntil([&] { return log.contains(QString("[host] file:list 响应: path=%1 requestId=browse 条目=8 dirsOnly=false").arg(share)); }));

    const QJsonObject dirs = list("admin", {{"path", share + "/"}, {"requestId", "r1"}, {"dirsOnly", true}});
    EXPECT_EQ(dirs.value("requestId"), "r1");
    EXPECT_EQ(names(dirs.value("files").toArray()), QStringList({"adir", "docs", "docslink", "link", "Zdir"}));
    EXPECT_EQ(dirs.value("files").toArray().at(1).toObject().value("path"), share + "/docs");

    // Only the JSON value true sets dirsOnly.
    EXPECT_EQ(list("admin", {{"path", share}, {"dirsOnly", "true"}}).value("files").toArray().size(), 8);
}

// With allDisks off and a chosen folder, an empty or relative path resolves against that folder
// and child paths come back relative, e.g. "docs" and then "docs/x.txt".
TEST_F(BrowserFixture, ChosenFolderScopeUsesRelativePaths) {
    browser.allDisks = false;
    browser.sharedDir = share;
    const QJsonObject root = list("admin", {{"path", ""}});
    EXPECT_EQ(root.value("files").toArray().at(1).toObject().value("path"), "docs");
    const QJsonObject docs = list("admin", {{"path", "docs/"}});
    EXPECT_EQ(docs.value("files").toArray(), QJsonArray({QJsonObject{{"name", "x.txt"}, {"type", "file"}, {"size", 3}, {"path", "docs/x.txt"}}}));
    // An absolute path is still itself.
    EXPECT_EQ(names(list("admin", {{"path", outside}}).value("files").toArray()), QStringList({"inner", "secret.txt"}));
}

// No path at all asks for the computer root view. The user-dirs file maps pictures to Bilder, so
// that folder is used; the music line points at home itself and does not appear among the first
// four entries.
TEST_F(BrowserFixture, ComputerRootView) {
    QDir().mkpath(home.file("Desktop"));
    QDir().mkpath(home.file("Documents"));
    QDir().mkpath(home.file("Bilder"));
    writeFile(home.file(".config/user-dirs.dirs"), "XDG_PICTURES_DIR=\"$HOME/Bilder\"\nXDG_MUSIC_DIR=\"$HOME/\"\n");
    LogCapture log;
    const QJsonArray files = list("admin", {{"requestId", "root"}}).value("files").toArray();
    ASSERT_GE(files.size(), 4);
    // The special folders come first under fixed display names, with their real paths.
    EXPECT_EQ(files.at(0).toObject(), QJsonObject({{"name", "桌面"}, {"type", "directory"}, {"path", home.file("Desktop")}}));
    EXPECT_EQ(files.at(1).toObject().value("name"), "文档");
    EXPECT_EQ(files.at(2).toObject(), QJsonObject({{"name", "图片"}, {"type", "directory"}, {"path", home.file("Bilder")}}));
    // The filesystem root follows the special folders.
    EXPECT_EQ(files.at(3).toObject(), QJsonObject({{"name", "/"}, {"type", "directory"}, {"path", "/"}}));
    // Every entry offered must be an existing folder.
    for (const QJsonValue& v : files) EXPECT_TRUE(QFileInfo(v.toObject().value("path").toString()).isDir());
    EXPECT_TRUE(spinUntil([&] { return log.contains("[host] 特殊文件夹路径解析: pictures=" + home.file("Bilder")); }));
    // Resolving the special folders is logged once per browser; a second root listing adds no log
    // line.
    EXPECT_TRUE(browser._knownFoldersLogged);
    list("admin", {});
    EXPECT_EQ(log.matching("特殊文件夹路径解析").size(), 1);  // once per run
    // Listing "/" gives absolute children.
    const QJsonArray top = list("admin", {{"path", "/"}}).value("files").toArray();
    EXPECT_TRUE(top.contains(QJsonObject({{"name", "tmp"}, {"type", "directory"}, {"path", "/tmp"}})));
}

// Every refusal has the same shape: an empty files array, the error text and the echoed requestId.
// "user" without a token is treated like a stranger, and "admin" holds no shares, so its token is
// refused; a file path counts as a missing folder; a relative path with allDisks on gets the
// no-chosen-folder error.
TEST_F(BrowserFixture, ListFailures) {
    struct Case {
        QString client;
        QJsonObject message;
        QString error;
    };
    const Case cases[] = {
        {"stranger", {{"path", share}}, "无访问权限，请扫描管理员分享的二维码"},
        {"user", {{"path", share}}, "无访问权限，请扫描管理员分享的二维码"},
        {"user", {{"share", "tok-other"}}, "无该共享目录权限"},  // exists, but for another phone
        {"admin", {{"share", "tok-all"}}, "无该共享目录权限"},
        {"admin", {{"path", share + "/missing"}}, "目录不存在"},
        {"admin", {{"path", share + "/a.txt"}}, "目录不存在"},
        {"admin", {{"path", "relative"}}, "电脑端尚未选择共享目录"},
        {"user", {{"share", "tok-all"}, {"path", "missing"}}, "共享目录不存在"},
    };
    for (const Case& c : cases) {
        QJsonObject message = c.message;
        message.insert("requestId", "q");
        const QJsonObject reply = list(c.client, message);
        EXPECT_EQ(reply, QJsonObject({{"type", "file-list-result"}, {"files", QJsonArray()}, {"error", c.error}, {"requestId", "q"}}))
            << c.error.toStdString();
    }
    // With allDisks off but no sharedDir set, a relative path still gets the no-chosen-folder
    // error.
    browser.allDisks = false;
    EXPECT_EQ(list("admin", {{"path", "a"}}).value("error"), "电脑端尚未选择共享目录");
}

// A share reply echoes the token and that share's permissions.
TEST_F(BrowserFixture, ShareUserListsItsShareOnly) {
    const QJsonObject reply = list("user", {{"share", "tok-dl"}, {"requestId", "s1"}});
    EXPECT_EQ(reply.value("share"), "tok-dl");
    EXPECT_EQ(reply.value("perms"), QJsonArray({"download"}));
    EXPECT_EQ(reply.value("requestId"), "s1");
    // Links leading out of the share are not shown; one that stays inside is.
    EXPECT_EQ(names(reply.value("files").toArray()), QStringList({"adir", "docs", "docslink", "Zdir", "a.txt", "B.txt"}));
    // docslink stays inside the share, so it can be followed and lists x.txt.
    EXPECT_EQ(list("user", {{"share", "tok-dl"}, {"path", "docslink"}}).value("files").toArray().size(), 1);

    // Parent steps, absolute, drive-letter and UNC forms, an outward link, a path through it, an
    // embedded NUL and a broken link all get the same error as a missing sub-path, with no files.
    const QString escapes[] = {"..", "../outside", "a/../../outside", "..\\..", "/etc", outside, "C:/x", "\\\\server\\x",
                               "link", "link/inner", "docs/../link", QString("docs") + QChar(0), "dangling"};
    for (const QString& path : escapes) {
        const QJsonObject refused = list("user", {{"share", "tok-all"}, {"path", path}});
        EXPECT_EQ(refused.value("error"), "共享目录不存在") << path.toStdString();
        EXPECT_TRUE(refused.value("files").toArray().isEmpty());
    }
    // Empty segments are harmless and stay inside.
    EXPECT_EQ(names(list("user", {{"share", "tok-all"}, {"path", "docs//"}}).value("files").toArray()), QStringList({"x.txt"}));
}

// A case with no error expects success and names what must then be gone; replies always echo the
// path exactly as sent.
TEST_F(BrowserFixture, DeleteFilesAndFolders) {
    struct Case {
        QString client;
        QJsonObject message;
        std::optional<QString> error;  // none = success
        QString gone;                  // what must have disappeared
    };
    // Gives docs a nested folder, so removing docs later must remove a non-empty tree.
    writeFile(share + "/docs/deep/y.txt", "y");
    const Case cases[] = {
        {"stranger", {{"path", share + "/a.txt"}}, "无删除权限", ""},
        {"user", {{"path", "a.txt"}, {"share", "tok-dl"}}, "无删除权限", ""},
        {"user", {{"path", "a.txt"}, {"share", "tok-other"}}, "无删除权限", ""},
        {"admin", {{"path", share + "/nope.txt"}}, "删除失败: Exception: 文件不存在", ""},
        {"admin", {{"path", share + "/docs"}}, "删除失败: Exception: 文件不存在", ""},
        {"admin", {{"path", share + "/nodir"}, {"isDirectory", true}}, "删除失败: Exception: 目录不存在", ""},
        {"admin", {{"path", ""}}, "路径无效", ""},
        {"admin", {{"path", share + "/"}}, "路径无效", ""},
        {"admin", {{"path", share + "/a.txt"}}, std::nullopt, share + "/a.txt"},
        {"user", {{"path", "B.txt"}, {"share", "tok-all"}}, std::nullopt, share + "/B.txt"},
        {"user", {{"path", "docs"}, {"share", "tok-all"}, {"isDirectory", true}}, std::nullopt, share + "/docs"},
    };
    LogCapture log;
    for (const Case& c : cases) {
        // Called directly; each call must produce exactly one reply before the next case.
        browser._handleFileDelete(c.client, c.message);
        const QJsonObject reply = access.next();
        QJsonObject expected{{"type", "file-delete-result"}, {"path", c.message.value("path")}, {"success", !c.error}};
        if (c.error) expected.insert("error", *c.error);
        EXPECT_EQ(reply, expected) << c.message.value("path").toString().toStdString();
        if (!c.gone.isEmpty()) {
            EXPECT_FALSE(QFileInfo::exists(c.gone));
        }
    }
    // The untouched sibling proves the folder delete of docs removed only docs.
    EXPECT_TRUE(QFileInfo::exists(share + "/Zdir"));
    // A share user's success is logged with the relative path and client id; an administrator
    // failure logs the full path and the exception text.
    EXPECT_TRUE(spinUntil([&] { return log.contains(QString("[delete] 删除成功: B.txt [user]")); }));
    EXPECT_TRUE(log.contains(QString("[E][delete] 删除失败: %1/nope.txt | 异常: Exception: 文件不存在").arg(share)));
    // Once every reply has arrived, no deletion is still counted as running.
    EXPECT_EQ(browser.deletionsInFlight(), 0);
}

// Unlike listing, deletes that would leave the share or name the share itself are refused as an
// invalid path, whether sent as a file or a folder delete.
TEST_F(BrowserFixture, DeleteNeverReachesOutsideTheShare) {
    const QString attempts[] = {"../outside/secret.txt", "a/../../outside/secret.txt", "..", ".", "link/secret.txt", "link",
                                "filelink", "/etc/passwd", outside + "/secret.txt", "docs/..", "link/inner",
                                QString("a.txt") + QChar(0) + "x"};
    for (const QString& path : attempts) {
        for (const bool isDirectory : {false, true}) {
            browser._handleFileDelete("user", {{"path", path}, {"share", "tok-all"}, {"isDirectory", isDirectory}});
            const QJsonObject reply = access.next();
            EXPECT_FALSE(reply.value("success").toBool()) << path.toStdString();
            EXPECT_EQ(reply.value("error"), "路径无效") << path.toStdString();
        }
    }
    // A backslash is an ordinary character here: "..\\.." is one (missing) name inside the share.
    browser._handleFileDelete("user", {{"path", "..\\.."}, {"share", "tok-all"}, {"isDirectory", true}});
    EXPECT_EQ(access.next().value("error"), "删除失败: Exception: 目录不存在");
    EXPECT_TRUE(QFileInfo(share).isDir());
    EXPECT_TRUE(QFileInfo::exists(share + "/link"));
    // The administrator deleting a link to a folder removes the link, not what it points to.
    browser._handleFileDelete("admin", {{"path", share + "/link"}, {"isDirectory", true}});
    EXPECT_TRUE(access.next().value("success").toBool());
    // The link itself is gone; TearDown confirms the folder it pointed to is intact.
    EXPECT_FALSE(QFileInfo(share + "/link").isSymLink());
}

// A name with a separator is sanitised ("a/b" becomes "a_b", and no "a" is created), so repeating
// it reports exists. Any existing entry, even a broken link, counts as exists; names that sanitise
// to nothing are invalid; a missing parent fails rather than being created; tok-dl, which lacks
// upload, and unknown tokens get no-perm.
TEST_F(BrowserFixture, MakeFolders) {
    struct Case {
        QString client;
        QJsonObject message;
        QString error;  // "" = success
    };
    const Case cases[] = {
        {"admin", {{"path", share}, {"name", "a/b"}, {"requestId", "m1"}}, ""},
        {"admin", {{"path", share}, {"name", "a/b"}, {"requestId", "m1"}}, "exists"},
        {"admin", {{"path", share}, {"name", "a.txt"}}, "exists"},
        {"admin", {{"path", share}, {"name", "dangling"}}, "exists"},  // a link, even a broken one
        {"admin", {{"path", share}, {"name", "..."}}, "invalid"},
        {"admin", {{"path", share}, {"name", "  "}}, "invalid"},
        {"admin", {{"path", "relative"}, {"name", "x"}}, "invalid"},
        {"admin", {{"path", share + "/missing/deeper"}, {"name", "x"}}, "failed"},
        {"stranger", {{"path", share}, {"name", "x"}}, "no-perm"},
        {"user", {{"path", ""}, {"name", "x"}, {"share", "tok-dl"}}, "no-perm"},
        {"user", {{"path", ""}, {"name", "x"}, {"share", "tok-unknown"}}, "no-perm"},
        {"user", {{"path", "docs"}, {"name", "new"}, {"share", "tok-all"}}, ""},
        {"user", {{"path", ".."}, {"name", "x"}, {"share", "tok-all"}}, "invalid"},
        {"user", {{"path", "link"}, {"name", "x"}, {"share", "tok-all"}}, "invalid"},
        {"user", {{"path", "dangling"}, {"name", "x"}, {"share", "tok-all"}}, "invalid"},
        {"user", {{"path", "/tmp"}, {"name", "x"}, {"share", "tok-all"}}, "invalid"},
        {"user", {{"path", ""}, {"name", ".."}, {"share", "tok-all"}}, "invalid"},
    };
    LogCapture log;
    const int notesBefore = access.notifications;
    for (const Case& c : cases) {
        browser._handleFileMkdir(c.client, c.message);
        const QJsonObject reply = access.next();
        const QString requestId = c.message.value("requestId").toString();
        if (c.error.isEmpty()) {
            // Administrator paths are absolute, share paths are relative to the share, so the
            // expected parent is built the same way.
            const QString parent = c.client == "admin" ? c.message.value("path").toString() : share + "/" + c.message.value("path").toString();
            // The expected name comes from the same sanitiser the handler uses, so the reply must
            // report the sanitised name.
            const QString name = Names::sanitizeFolderName(c.message.value("name").toString());
            EXPECT_EQ(reply, QJsonObject({{"type", "file-mkdir-result"}, {"requestId", requestId}, {"ok", true}, {"name", name},
                                          {"path", parent + "/" + name}}));
            EXPECT_TRUE(QFileInfo(parent + "/" + name).isDir());
        } else {
            EXPECT_EQ(reply, QJsonObject({{"type", "file-mkdir-result"}, {"requestId", requestId}, {"ok", false}, {"error", c.error}}))
                << c.message.value("path").toString().toStdString() << " " << c.message.value("name").toString().toStdString();
        }
    }
    EXPECT_TRUE(QFileInfo(share + "/a_b").isDir());
    EXPECT_FALSE(QFileInfo::exists(share + "/a"));
    // Only the prefix is checked because the exception text after it comes from the failing call.
    EXPECT_TRUE(spinUntil([&] { return log.contains(QString("[W][mkdir] 新建文件夹失败: %1/missing/deeper/x | 异常: ").arg(share)); }));
    EXPECT_TRUE(log.contains(QString("[I][mkdir] 新建文件夹成功: %1/a_b [admin]").arg(share)));
    // Each success refreshes the local panel.
    EXPECT_TRUE(spinUntil([&] { return access.notifications >= notesBefore + 2; }));
}

// An empty pick is a cancel and changes nothing; a missing folder sets the status text and leaves
// the scope as it was.
TEST_F(BrowserFixture, LocalPanel) {
    picked = "";
    EXPECT_TRUE(runTask(browser.pickSharedDir()));
    EXPECT_TRUE(browser.allDisks);  // cancelled: nothing changes

    picked = home.file("missing");
    EXPECT_TRUE(runTask(browser.pickSharedDir()));
    EXPECT_TRUE(browser.allDisks);
    EXPECT_EQ(access.status, "目录不存在: " + home.file("missing"));

    // A valid pick switches to the chosen-folder scope, resets the local path to its top, lists
    // its 8 entries and notifies the panel.
    picked = share;
    const int notes = access.notifications;
    EXPECT_TRUE(runTask(browser.pickSharedDir()));
    EXPECT_FALSE(browser.allDisks);
    EXPECT_EQ(browser.sharedDir, share);
    EXPECT_EQ(browser.localPath, "");
    EXPECT_EQ(browser.localFiles.size(), 8u);
    EXPECT_GT(access.notifications, notes);

    // Entry 1 is docs because folders sort first and adir comes before it.
    EXPECT_TRUE(runTask(browser.openLocalDir(browser.localFiles.at(1))));  // docs
    EXPECT_EQ(browser.localPath, "docs");
    ASSERT_EQ(browser.localFiles.size(), 1u);
    EXPECT_EQ(browser.localFiles[0].path, "docs/x.txt");

    // Navigating to segment 0 keeps only the first segment: "docs/missing/deeper" becomes "docs";
    // -1 returns to the top of the chosen folder.
    browser.localPath = "docs/missing/deeper";
    EXPECT_TRUE(runTask(browser.navigateLocal(0)));
    EXPECT_EQ(browser.localPath, "docs");
    EXPECT_TRUE(runTask(browser.navigateLocal(-1)));
    EXPECT_EQ(browser.localPath, "");
    EXPECT_EQ(browser.localFiles.size(), 8u);

    // Refreshing a missing folder leaves an empty listing, and the task still completes.
    browser.localPath = "missing";
    EXPECT_TRUE(runTask(browser.refreshLocalFiles()));
    EXPECT_TRUE(browser.localFiles.empty());

    // Restoring returns to the whole-computer scope, clears sharedDir and shows the root view.
    EXPECT_TRUE(runTask(browser.restoreMyComputer()));
    EXPECT_TRUE(browser.allDisks);
    EXPECT_FALSE(browser.sharedDir);
    ASSERT_FALSE(browser.localFiles.empty());
    EXPECT_EQ(browser.localFiles.back().isDir, true);  // the computer root view ends with the drives

    // In the whole-computer scope a folder is opened by its absolute path, and navigating to
    // segment 0 keeps the leading slash and first segment, e.g. "/tmp/x/share" becomes "/tmp".
    EXPECT_TRUE(runTask(browser.openLocalDir(FileEntry::directory("share", share))));
    EXPECT_EQ(browser.localFiles.size(), 8u);
    EXPECT_TRUE(runTask(browser.navigateLocal(0)));
    EXPECT_EQ(browser.localPath, "/" + share.split('/', Qt::SkipEmptyParts).first());
}

// Inside a share only regular files that stay within it resolve: links out, folders, trailing
// slashes, absolute paths and parent steps give nothing, while a path through docslink resolves.
TEST_F(BrowserFixture, FilesForOtherAreas) {
    const ShareRef all = access.sharesOf["user"][0];
    EXPECT_EQ(browser._absFileOf("docs/x.txt", &all), share + "/docs/x.txt");
    EXPECT_EQ(browser._absFileOf("a.txt", &all), share + "/a.txt");
    EXPECT_EQ(browser._absFileOf("docslink/x.txt", &all), share + "/docslink/x.txt");
    for (const char* path : {"filelink", "link/secret.txt", "../outside/secret.txt", "docs/..", "docs/", "/etc/passwd", ".."})
        EXPECT_EQ(browser._absFileOf(path, &all), std::nullopt) << path;
    // Without a share, absolute paths are returned unchanged and relative ones resolve to nothing,
    // since allDisks is on and no folder is chosen.
    EXPECT_EQ(browser._absFileOf(outside + "/secret.txt"), outside + "/secret.txt");
    EXPECT_EQ(browser._absFileOf("/vmlinuz"), QString("/vmlinuz"));
    EXPECT_EQ(browser._absFileOf("a.txt"), std::nullopt);  // no folder to be relative to
    // A share whose folder no longer exists resolves to no folder at all.
    EXPECT_EQ(browser._dirAtShared(ShareRef{"t", home.file("gone"), {}}, ""), std::nullopt);
}
