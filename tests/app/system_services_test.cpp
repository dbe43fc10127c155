/*
 * Runs the auto-start and auto-login services against a temporary home, and for auto-login a
 * temporary config root, then checks the files they write, the bool each call returns and the log
 * lines they leave. awaitBool drives a service coroutine to the end on the test's event loop;
 * readText and writeText let a test read or plant the entry and config files directly.
 */
#include "host/auto_login.h"
#include "host/auto_start.h"
#include "core/file_table.h"
#include "platform/linux/desktop_entry.h"
#include "platform/platform.h"
#include "support/fake_tools.h"
#include "support/test_env.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// The task is wrapped in a coroutine that stores its result in value; if runTask fails, the test
// fails and false is returned.
bool awaitBool(QCoro::Task<bool> task) {
    bool value = false;
    EXPECT_TRUE(runTask([](QCoro::Task<bool> t, bool& out) -> QCoro::Task<> { out = co_await std::move(t); }(std::move(task), value)));
    return value;
}

QString readText(const QString& path) {
    QFile f(path);
    // A missing file reads as an empty string, so a comparison fails rather than the test
    // stopping.
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

void writeText(const QString& path, const QString& text) {
    // The parent folders are made first, since a fresh home has no autostart or etc folder.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text.toUtf8());
}

} // namespace

TEST(AutoStartService, RoundTripsAndTheStartUpCheckInATemporaryHome) {
    TempHome home;
    LogCapture logs;
    const QString exe = Platform::executablePath();
    ASSERT_FALSE(exe.isEmpty());
    const QString entry = home.path() + "/.config/autostart/mirohost.desktop";

    // A fresh home has no entry, so the first check finds auto-start off.
    EXPECT_FALSE(awaitBool(AutoStartService::isEnabled()));
    // The start-up check finds it off and switches it on.
    ASSERT_TRUE(runTask(AutoStartService::ensureAutoStart()));
    EXPECT_TRUE(logs.contains("[I][autostart] 开机自启检查: 未启用 (exe=" + exe + ")"));
    EXPECT_TRUE(logs.contains("[I][autostart] 已配置开机自动运行: " + exe));
    EXPECT_EQ(readText(entry), DesktopEntry::autostartEntry(exe));
    EXPECT_TRUE(awaitBool(AutoStartService::isEnabled()));
    ASSERT_TRUE(runTask(AutoStartService::ensureAutoStart()));
    EXPECT_TRUE(logs.contains("[I][autostart] 开机自启检查: 已启用 (exe=" + exe + ")"));

    // An entry that starts another copy of the program is not this one's: the check rewrites it.
    writeText(entry, DesktopEntry::autostartEntry("/opt/old-copy/mirohost"));
    EXPECT_FALSE(awaitBool(AutoStartService::isEnabled()));
    const qsizetype offBefore = logs.matching("开机自启检查: 未启用").size();
    ASSERT_TRUE(runTask(AutoStartService::ensureAutoStart()));
    EXPECT_EQ(logs.matching("开机自启检查: 未启用").size(), offBefore + 1);
    EXPECT_EQ(readText(entry), DesktopEntry::autostartEntry(exe));
    // One switched off by the desktop counts as off too.
    writeText(entry, DesktopEntry::autostartEntry(exe) + "Hidden=true\n");
    EXPECT_FALSE(awaitBool(AutoStartService::isEnabled()));

    EXPECT_TRUE(awaitBool(AutoStartService::disable()));
    EXPECT_TRUE(logs.contains("[I][autostart] 已取消开机自动运行"));
    EXPECT_FALSE(QFile::exists(entry));
    EXPECT_FALSE(awaitBool(AutoStartService::isEnabled()));
    EXPECT_FALSE(awaitBool(AutoStartService::disable()));
    EXPECT_TRUE(logs.contains("[I][autostart] 取消开机自启失败: no autostart entry"));

    // A place that cannot be written: the failure is logged and reported, nothing thrown.
    QDir().mkpath(entry);
    EXPECT_FALSE(awaitBool(AutoStartService::enable()));
    EXPECT_TRUE(logs.contains("[W][autostart] 配置开机自启失败: "));
}

TEST(AutoLoginService, LinuxDisplayManagerThroughTheService) {
    TempHome home;
    QTemporaryDir root;
    const QByteArray savedRoot = qgetenv("MIROHOST_CONFIG_ROOT");
    const QByteArray savedUser = qgetenv("USER");
    // The service reads system files under this root, as the lightdm.conf written under it shows;
    // USER is fixed so the expected autologin line is known.
    qputenv("MIROHOST_CONFIG_ROOT", root.path().toUtf8());
    qputenv("USER", "alice");
    LogCapture logs;

    EXPECT_EQ(awaitBool(AutoLoginService::isElevated()), ::geteuid() == 0);
    // No display manager: enabling fails and says why; disabling has nothing to do.
    EXPECT_FALSE(awaitBool(AutoLoginService::enable("pw-never-logged")));
    EXPECT_TRUE(logs.contains("[W][autologin] 自动登录配置失败: 未找到可设置自动登录的显示管理器（支持 GDM、LightDM、SDDM）"));
    EXPECT_TRUE(awaitBool(AutoLoginService::disable()));

    // A bare seat section is enough for LightDM to be found; enabling adds the autologin line for
    // the current USER.
    writeText(root.path() + "/etc/lightdm/lightdm.conf", "[Seat:*]\n");
    FakeTools tools;
    // A fake pkexec that exits 0, with passThrough set, so calls through it can be counted.
    tools.add("pkexec", 0, /*passThrough=*/true);
    EXPECT_TRUE(awaitBool(AutoLoginService::enable("pw-never-logged")));
    EXPECT_TRUE(awaitBool(AutoLoginService::isEnabled()));
    // Root writes the file itself; anyone else goes through pkexec.
    EXPECT_EQ(tools.calls().size(), ::geteuid() == 0 ? 0 : 1);
    EXPECT_EQ(readText(root.path() + "/etc/lightdm/lightdm.conf"), "[Seat:*]\nautologin-user=alice\n");
    EXPECT_TRUE(awaitBool(AutoLoginService::disable()));
    EXPECT_FALSE(awaitBool(AutoLoginService::isEnabled()));

    // The password passed to enable must never appear in any log line.
    for (const QString& line : logs.lines()) EXPECT_FALSE(line.contains("pw-never-logged")) << line.toStdString();
    EXPECT_EQ(AutoLoginService::_resultFile(), FileTable::autoLoginResultFile(QCoreApplication::applicationPid()));
    EXPECT_TRUE(AutoLoginService::_resultFile().endsWith(QString("/p2p_autologin_%1.out").arg(QCoreApplication::applicationPid())));
    // Restored by hand; an empty saved USER is treated as unset.
    qputenv("MIROHOST_CONFIG_ROOT", savedRoot);
    if (savedUser.isEmpty()) qunsetenv("USER");
    else qputenv("USER", savedUser);
}
