/*
 * Tests the backup area: BackupConfig, which holds the backup folder and saves its choice through
 * FileQueue, and BackupService, which answers clients' backup requests through FakeFileAccess and
 * uses FileBrowser for path style and scope. Each handler call queues one JSON reply that
 * access.next() takes off. Only administrators may change or browse folders. Failures are logged
 * as warnings while refusals are not. The fixture builds everything in a temporary home, with a
 * default folder under it and injected functions that supply drive labels and the drive list.
 */
#include "core/file_queue.h"
#include "core/file_table.h"
#include "fake_file_access.h"
#include "files/backup_service.h"
#include "files/file_browser.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

// The wall folder is made first because the config file lives inside it.
void writeConfig(const QByteArray& bytes) {
    QDir().mkpath(FileTable::wallDir());
    QFile f(FileTable::backupConfigFile());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Waiting for the file queue to drain ensures writes queued by the service are on disk before
// reading.
QByteArray readConfig(FileQueue& files) {
    EXPECT_TRUE(runTask(files.drained()));
    QFile f(FileTable::backupConfigFile());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct BackupFixture : ::testing::Test {
    TempHome home;
    FakeFileAccess access;
    FileQueue files;
    // POSIX path style, with the second part of the options left empty.
    FileBrowser browser{access, {Paths::Style::posix, {}}};
    BackupConfig config{files, home.file("app/相册")};
    // The first function gives a label only for "/", the second lists the drives; together they
    // make the "System (/)" and "/mnt/data" names checked below.
    BackupService backup{access, browser, config,
                         {[](const QString& root) { return root == "/" ? QString("System") : QString(); },
                          [] { return QStringList({"/", "/mnt/data"}); }}};
    // Only "admin" is an administrator; every other client id is an ordinary user.
    void SetUp() override { access.admins << "admin"; }
};

} // namespace

TEST_F(BackupFixture, ConfigLoadsOrFallsBackToTheDefault) {
    int changes = 0;
    QObject::connect(&config, &BackupConfig::changed, [&] { ++changes; });
    // Before init the folder is unset, so info reports ok false and an empty path but still gives
    // the default.
    backup._handleBackupInfo("anyone", {});
    EXPECT_EQ(access.next(), QJsonObject({{"type", "backup:info-result"}, {"ok", false}, {"path", ""}, {"defaultPath", config.defaultDir}}));

    // With no config file, init picks the default folder, creates it, does not write the config,
    // and emits changed once.
    ASSERT_TRUE(runTask(config.init()));
    EXPECT_EQ(config.dir, home.file("app/相册"));
    EXPECT_TRUE(QFileInfo(config.dir).isDir());  // created on the spot
    EXPECT_FALSE(QFileInfo::exists(FileTable::backupConfigFile()));  // the default is not written
    EXPECT_EQ(changes, 1);
    backup._handleBackupInfo("anyone", {});
    EXPECT_EQ(access.next(), QJsonObject({{"type", "backup:info-result"}, {"ok", true}, {"path", config.dir}, {"defaultPath", config.dir}}));

    QDir().mkpath(home.file("chosen"));
    writeConfig(QJsonDocument(QJsonObject{{"dir", home.file("chosen")}}).toJson());
    ASSERT_TRUE(runTask(config.init()));
    EXPECT_EQ(config.dir, home.file("chosen"));

    // A saved folder that no longer exists falls back to the default.
    writeConfig(QJsonDocument(QJsonObject{{"dir", home.file("vanished")}}).toJson());
    ASSERT_TRUE(runTask(config.init()));
    EXPECT_EQ(config.dir, config.defaultDir);

    LogCapture log;
    // Unparsable JSON also falls back to the default; the test spins the event loop until the
    // warning shows up in the log.
    writeConfig("{not json");
    ASSERT_TRUE(runTask(config.init()));
    EXPECT_EQ(config.dir, config.defaultDir);
    EXPECT_TRUE(spinUntil([&] { return log.contains("[W][backup] 备份配置解析失败 | 异常: "); }));
}

TEST_F(BackupFixture, DefaultFolderThatCannotBeMade) {
    QFile blocker(home.file("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The default folder would sit under a plain file, so it cannot be made: dir stays empty and a
    // warning names the path.
    BackupConfig broken{files, home.file("blocker/相册")};
    LogCapture log;
    ASSERT_TRUE(runTask(broken.init()));
    EXPECT_EQ(broken.dir, "");
    EXPECT_TRUE(spinUntil([&] { return log.contains("[W][backup] 创建默认备份目录失败: " + home.file("blocker/相册") + " | 异常: "); }));
}

TEST_F(BackupFixture, SetTheFolder) {
    struct Case {
        QString client;
        QString path;
        QString error;  // "" = success
    };
    QFile file(home.file("a-file"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // Rows cover a non-admin, an empty path, a relative path, a path under a plain file, and a new
    // nested folder that is created on the spot.
    const Case cases[] = {
        {"user", home.file("x"), "no-perm"},
        {"admin", "", "no-perm"},
        {"admin", "relative/x", "dir-error"},
        {"admin", home.file("a-file/x"), "dir-error"},
        {"admin", home.file("new/deep"), ""},
    };
    LogCapture log;
    for (const Case& c : cases) {
        backup._handleBackupDirSet(c.client, {{"path", c.path}});
        const QJsonObject reply = access.next();
        if (c.error.isEmpty())
            EXPECT_EQ(reply, QJsonObject({{"type", "backup:dir-set-result"}, {"ok", true}, {"path", c.path}}));
        else
            EXPECT_EQ(reply, QJsonObject({{"type", "backup:dir-set-result"}, {"ok", false}, {"error", c.error}})) << c.path.toStdString();
    }
    // Only the last successful row sticks, and the folder exists on disk.
    EXPECT_EQ(config.dir, home.file("new/deep"));
    EXPECT_TRUE(QFileInfo(config.dir).isDir());
    // The saved config holds just the dir key.
    EXPECT_EQ(QJsonDocument::fromJson(readConfig(files)).object(), QJsonObject({{"dir", home.file("new/deep")}}));
    EXPECT_TRUE(spinUntil([&] { return log.contains(QString("[I][backup] 备份目录已设置: %1 [admin]").arg(home.file("new/deep"))); }));
    // Only the row whose folder could not be made is logged as a failure; refusals are not.
    EXPECT_TRUE(log.contains("[W][backup] 设置备份目录失败: " + home.file("a-file/x") + " | 异常: "));
    // The setting survives a restart.
    ASSERT_TRUE(runTask(config.init()));
    // A second init reads back the saved choice instead of the default.
    EXPECT_EQ(config.dir, home.file("new/deep"));
}

TEST_F(BackupFixture, BrowseFoldersForTheAdministrator) {
    // Without a path the reply lists drives and no folders; a drive with a label is named "label
    // (path)", one without is named by its path.
    backup._handleBackupListDirs("admin", {});
    EXPECT_EQ(access.next(), QJsonObject({{"type", "backup:list-dirs-result"}, {"ok", true}, {"path", ""}, {"dirs", QJsonArray()},
                                          {"drives", QJsonArray({QJsonObject{{"name", "System (/)"}, {"path", "/"}},
                                                                 QJsonObject{{"name", "/mnt/data"}, {"path", "/mnt/data"}}})}}));

    const QString root = home.file("photos");
    // Only direct subfolders are listed, files are skipped, and names sort case-insensitively: A1,
    // b2, c3.
    for (const char* sub : {"b2", "A1", "c3/deeper"}) QDir().mkpath(root + "/" + sub);
    QFile(root + "/file.jpg").open(QIODevice::WriteOnly);
    backup._handleBackupListDirs("admin", {{"path", root}});
    EXPECT_EQ(access.next(), QJsonObject({{"type", "backup:list-dirs-result"}, {"ok", true}, {"path", root},
                                          {"dirs", QJsonArray({QJsonObject{{"name", "A1"}, {"path", root + "/A1"}},
                                                               QJsonObject{{"name", "b2"}, {"path", root + "/b2"}},
                                                               QJsonObject{{"name", "c3"}, {"path", root + "/c3"}}})}}));

    LogCapture log;
    const QJsonObject refused{{"type", "backup:list-dirs-result"}, {"ok", false}, {"path", root}, {"dirs", QJsonArray()}};
    // A non-admin gets ok false with the path echoed and nothing logged; a missing folder also
    // gets ok false but logs one warning.
    backup._handleBackupListDirs("user", {{"path", root}});
    EXPECT_EQ(access.next(), refused);
    backup._handleBackupListDirs("admin", {{"path", root + "/missing"}});
    EXPECT_EQ(access.next().value("ok"), false);
    EXPECT_TRUE(spinUntil([&] { return log.contains("[W][backup] 列出目录失败: " + root + "/missing | 异常: "); }));
    EXPECT_EQ(log.matching("列出目录失败").size(), 1);  // the refusal is not a failure
}

TEST_F(BackupFixture, MakeFolders) {
    const QString parent = home.file("photos");
    struct Case {
        QString client;
        QString parent;
        QString name;
        QString error;  // "" = success
    };
    // "a:b" is stored as "a_b" and its missing parent is made with it; the repeat reports exists,
    // and non-admins, an empty parent, ".." and a relative parent are all invalid.
    const Case cases[] = {
        {"admin", parent, "a:b", ""},  // the parent is made along with it
        {"admin", parent, "a:b", "exists"},
        {"user", parent, "c", "invalid"},
        {"admin", "", "c", "invalid"},
        {"admin", parent, "..", "invalid"},
        {"admin", "relative", "c", "invalid"},
    };
    for (const Case& c : cases) {
        backup._handleBackupMkdir(c.client, {{"parent", c.parent}, {"name", c.name}});
        const QJsonObject reply = access.next();
        if (c.error.isEmpty())
            EXPECT_EQ(reply, QJsonObject({{"type", "backup:mkdir-result"}, {"ok", true}, {"path", parent + "/a_b"}, {"name", "a_b"}}));
        else
            EXPECT_EQ(reply, QJsonObject({{"type", "backup:mkdir-result"}, {"ok", false}, {"error", c.error}}));
    }
    EXPECT_TRUE(QFileInfo(parent + "/a_b").isDir());
    // The relative-parent row must not have created anything.
    EXPECT_FALSE(QFileInfo::exists(home.file("relative")));

    // A parent that is a plain file makes the mkdir fail with the generic "error" and a logged
    // warning.
    QFile(parent + "/taken").open(QIODevice::WriteOnly);
    LogCapture log;
    backup._handleBackupMkdir("admin", {{"parent", parent + "/taken"}, {"name", "x"}});
    EXPECT_EQ(access.next().value("error"), "error");
    EXPECT_TRUE(spinUntil([&] { return log.contains("[W][backup] 创建文件夹失败: " + parent + "/taken/x | 异常: "); }));
}

TEST(BackupTargetTest, PlainAndExplicitForms) {
    TempHome home;
    FakeFileAccess access;
    access.admins << "admin";
    FileQueue files;
    struct Case {
        Paths::Style style;
        QString dir;
        QString sub;
        QString client;
        std::optional<QString> expected;
    };
    // Windows rows: a plain sub is appended; an empty sub, or ".." from a user, gives the folder
    // itself. An admin's absolute sub is used with backslashes, a trailing separator dropped and
    // ':' in a name made '_'. A user's absolute sub is flattened into one name, "D:/Photos/2024"
    // becoming "D__Photos_2024". With no folder set, only an absolute sub resolves.
    const Case cases[] = {
        {Paths::Style::windows, "E:\\Backup", "Camera", "admin", "E:\\Backup\\Camera"},
        {Paths::Style::windows, "E:\\Backup", "", "admin", "E:\\Backup"},
        {Paths::Style::windows, "E:\\Backup", "..", "user", "E:\\Backup"},
        {Paths::Style::windows, "E:\\Backup", "D:/Photos/2024", "admin", "D:\\Photos\\2024"},
        {Paths::Style::windows, "E:\\Backup", "D:/Photos/2024", "user", "E:\\Backup\\D__Photos_2024"},
        {Paths::Style::windows, "E:\\Backup", "D:\\Photos\\", "admin", "D:\\Photos"},
        {Paths::Style::windows, "E:\\Backup", "D:/Photos/a:b", "admin", "D:\\Photos\\a_b"},
        {Paths::Style::windows, "E:\\Backup", "x/y", "admin", "x\\y"},
        {Paths::Style::windows, "", "Camera", "admin", std::nullopt},
        {Paths::Style::windows, "", "D:/Photos", "admin", "D:\\Photos"},
        {Paths::Style::posix, "/srv/backup", "Camera", "user", "/srv/backup/Camera"},
        {Paths::Style::posix, "/srv/backup", "/data/photos/2024", "admin", "/data/photos/2024"},
        {Paths::Style::posix, "/srv/backup", "/data/photos/2024", "user", "/srv/backup/_data_photos_2024"},
        {Paths::Style::posix, "/srv/backup", "/x", "admin", "/x"},
        {Paths::Style::posix, "/srv/backup", "photos/2024", "admin", std::nullopt},
    };
    // A fresh browser, config and service per row, so each row's style and folder stay separate.
    for (const Case& c : cases) {
        FileBrowser browser{access, {c.style, {}}};
        // The default folder is never used here, since dir is overwritten on the next line.
        BackupConfig config{files, "unused"};
        config.dir = c.dir;
        BackupService backup{access, browser, config};
        EXPECT_EQ(backup._backupTargetDir(c.sub, c.client), c.expected) << c.sub.toStdString() << " " << c.client.toStdString();
    }
    // In the chosen-folder scope an explicit relative sub lands in that folder.
    FileBrowser scoped{access, {Paths::Style::windows, {}}};
    // allDisks false selects the chosen-folder scope, rooted at sharedDir.
    scoped.allDisks = false;
    scoped.sharedDir = "F:\\Share";
    BackupConfig config{files, "unused"};
    BackupService backup{access, scoped, config};
    EXPECT_EQ(backup._backupTargetDir("albums/2024", "admin"), QString("F:\\Share\\albums\\2024"));
    // The display name is the last path part, with any trailing separator ignored.
    EXPECT_EQ(backup._dirDisplayName("F:\\Share\\albums\\"), "albums");
}
