/*
 * Tests the host's identity and settings files against a throwaway home folder made by TempHome:
 * where each file lives, and how the host token, device name, close action and machine id are
 * read, checked, made and written back. Each identity value is stored as a small text file that is
 * trimmed on reading. A value that is missing, blank or malformed falls back to a default or is
 * replaced by a freshly generated one. The two helpers let a test plant raw file contents and read
 * back exactly what the code under test stored.
 */
#include "core/identity_store.h"
#include "core/machine_id.h"
#include "core/file_table.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {
// Parent folders are made first so a test can plant a file in a settings folder that does not
// exist yet; the ASSERT ends only this helper on failure, not the whole test.
void writeText(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
}
// A missing file reads as an empty array, so "never written" and "written empty" compare the same
// here.
QByteArray readText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

TEST(FileTable, PlacesFollowTheProfileAndSettingsFolders) {
    TempHome home;
    EXPECT_EQ(FileTable::settingsDir(), home.path() + "/.config/mirohost");
    EXPECT_EQ(FileTable::logFile(), home.path() + "/Documents/mirohost_logs/app.log");
    EXPECT_EQ(FileTable::rotatedLogFile(), home.path() + "/Documents/mirohost_logs/app.log.1");
    EXPECT_EQ(FileTable::backupConfigFile(), home.path() + "/Documents/mirohost_wall/backup_config.json");
    EXPECT_EQ(FileTable::partialUploadFile("/x/a.mp4"), "/x/a.mp4.p2p.part");
    // The reset list holds exactly five files in this layout; adding an identity file means
    // updating this count.
    EXPECT_EQ(FileTable::identityFilesForReset().size(), 5);

    // Without XDG_CONFIG_HOME the settings folder still resolves under HOME's .config, the same as
    // before the unset.
    qunsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(FileTable::settingsDir(), home.path() + "/.config/mirohost");
    // With HOME gone as well, the log folder falls back to a path relative to the working folder,
    // while the wall folder is left empty rather than guessed.
    qunsetenv("HOME");
    EXPECT_TRUE(FileTable::logDir().startsWith("./Documents/"));  // relative to the working folder
    EXPECT_TRUE(FileTable::wallDir().isEmpty());                    // the wall needs a real profile
}

TEST(HostToken, ReusesSixteenCharactersAndReplacesFifteen) {
    TempHome home;
    const QString path = FileTable::hostTokenFile();

    // Fifteen characters remain after trimming, one short of the sixteen a token needs, so the
    // stored text is discarded and a new token is made.
    writeText(path, "  123456789012345  \n");  // 15 after trimming
    const QString fresh = IdentityStore::loadOrCreateHostToken();
    // A new token is 32 lowercase hex characters, is stored without the planted whitespace or a
    // newline, and its file is closed to group and others.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(fresh).hasMatch()) << fresh.toStdString();
    EXPECT_EQ(readText(path), fresh.toLatin1());
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());

    // Sixteen characters after trimming are reused as they are, punctuation included; only the
    // length is checked.
    writeText(path, " Any16Characters!\n");
    EXPECT_EQ(IdentityStore::loadOrCreateHostToken(), "Any16Characters!");

    // With no file, the first call makes and stores a token and the second call reads that same
    // one back.
    QFile::remove(path);
    const QString a = IdentityStore::loadOrCreateHostToken();
    const QString b = IdentityStore::loadOrCreateHostToken();
    EXPECT_EQ(a, b);
}

TEST(HostToken, UnwritableSettingsFolderGivesEmptyTokenAndWarns) {
    TempHome home;
    // A plain file sitting where the settings folder should be stops the folder from being made,
    // so the token cannot be saved: the call returns an empty string and logs a warning instead of
    // throwing.
    writeText(home.file(".config/mirohost"), "a file blocks the folder");
    LogCapture logs;
    EXPECT_EQ(IdentityStore::loadOrCreateHostToken(), "");
    EXPECT_TRUE(logs.contains("[W][host] 生成主机令牌失败 | 异常: "));
}

TEST(DeviceName, DefaultsAndSaving) {
    TempHome home;
    // The default name is used both when there is no file and when the file holds only whitespace.
    EXPECT_EQ(IdentityStore::deviceName(), "电脑-桌面");
    writeText(FileTable::deviceNameFile(), "   \n\t");
    EXPECT_EQ(IdentityStore::deviceName(), "电脑-桌面");
    LogCapture logs;
    EXPECT_TRUE(IdentityStore::writeDeviceName("书房电脑"));
    EXPECT_EQ(IdentityStore::deviceName(), "书房电脑");
    EXPECT_TRUE(logs.contains("[I][host] 设备备注名已保存: 书房电脑"));
}

TEST(CloseAction, ExactValuesOnly) {
    TempHome home;
    struct Case { QByteArray stored; QString expected; };
    // Only the exact lowercase words survive trimming: "Quit" differs in case and "hide" is
    // unknown, so they read as ask, just like an empty file.
    for (const Case& c : {Case{"minimize", "minimize"}, Case{" quit\n", "quit"}, Case{"Quit", "ask"}, Case{"", "ask"},
                          Case{"hide", "ask"}}) {
        writeText(FileTable::closeActionFile(), c.stored);
        EXPECT_EQ(IdentityStore::closeActionText(IdentityStore::closeAction()), c.expected) << c.stored.constData();
    }
    LogCapture logs;
    // The value is trimmed before it is checked and stored; an unknown value returns false and
    // leaves the stored quit untouched.
    EXPECT_TRUE(IdentityStore::setCloseAction(" quit "));
    EXPECT_EQ(readText(FileTable::closeActionFile()), "quit");
    EXPECT_FALSE(IdentityStore::setCloseAction("explode"));
    EXPECT_EQ(IdentityStore::closeAction(), IdentityStore::CloseAction::quit);
    // Choosing ask deletes the file instead of writing it, because a missing file already reads as
    // ask; only the two successful saves are logged.
    EXPECT_TRUE(IdentityStore::setCloseAction("ask"));
    EXPECT_FALSE(QFile::exists(FileTable::closeActionFile()));
    EXPECT_EQ(IdentityStore::closeAction(), CloseAction::ask);
    EXPECT_EQ(logs.matching("关闭窗口行为已保存: ").size(), 2);
}

TEST(MachineIdTest, PrefersTheSystemIdThenTheStoredFallbackThenTheHostName) {
    TempHome home;
    const QString file = home.file("settings/machine_id");
    // A provider that finds no system id, which pushes compute onto the stored fallback.
    auto none = [] { return std::optional<QString>(); };

    // An id from the system provider is returned unchanged and nothing is written to the fallback
    // file.
    EXPECT_EQ(MachineId::compute([] { return std::optional<QString>("GUID-1"); }, file, "pc"), "GUID-1");
    EXPECT_FALSE(QFile::exists(file));

    // Without a system id a new one is made: "M" followed by at least ten lowercase letters or
    // digits; it is stored and then reused on the next call.
    const QString fallback = MachineId::compute(none, file, "pc");
    EXPECT_TRUE(QRegularExpression("^M[0-9a-z]{10,}$").match(fallback).hasMatch()) << fallback.toStdString();
    EXPECT_EQ(readText(file), fallback.toUtf8());
    EXPECT_EQ(MachineId::compute(none, file, "pc"), fallback);

    // A blank stored fallback counts as missing, so a non-empty id is made and written over it.
    writeText(file, "  \n");  // blank: a new one is made
    EXPECT_NE(MachineId::compute(none, file, "pc"), "");
    EXPECT_NE(readText(file).trimmed(), "");

    // The fallback's folder would have to sit under the plain file "blocker", so nothing can be
    // stored and the id becomes "H-" plus the host name, e.g. "H-my-pc".
    writeText(home.file("blocker"), "x");
    EXPECT_EQ(MachineId::compute(none, home.file("blocker/sub/machine_id"), "my-pc"), "H-my-pc");
}

TEST(MachineIdTest, ComputedOncePerProcess) {
    TempHome home;
    const QString first = MachineId::get();
    EXPECT_FALSE(first.isEmpty());
    // A second get returns the same value as the first.
    EXPECT_EQ(MachineId::get(), first);
}
