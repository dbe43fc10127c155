/*
 * Tests the Linux platform layer: the autostart desktop entry, reading and editing display-manager
 * ini text, finding whether GDM, LightDM or SDDM is installed, switching automatic login on and
 * off, and the elevation check, power plan and tool runner. Tests that touch the system build a
 * temporary folder standing for "/"; SystemTree points MIROHOST_CONFIG_ROOT at it and sets USER,
 * and the Platform calls are then expected to read and write only there. await drives a Platform
 * coroutine to its end and returns its value, and FakeTools decides what pkexec does when the
 * change is elevated.
 */
#include "platform/linux/desktop_entry.h"
#include "platform/linux/display_manager.h"
#include "platform/system_control.h"
#include "platform/tool_process.h"
#include "support/fake_tools.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

// Sets environment variables for one scope and puts the old values back.
class ScopedEnv {
public:
    // Saves the previous value, or its absence, before overwriting; a name set twice is saved
    // twice.
    void set(const char* name, const QByteArray& value) {
        m_saved.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt);
        qputenv(name, value);
    }
    // Restores in reverse order so a name set twice ends at its original value; a name that was
    // unset before is unset again, not left empty.
    ~ScopedEnv() {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second) qputenv(it->first.constData(), *it->second);
            else qunsetenv(it->first.constData());
        }
    }

private:
    // nullopt means "was not set", which is kept apart from a variable set to the empty string.
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> m_saved;
};

// A folder standing for "/", with the display manager files a test needs, for one user.
struct SystemTree {
    QTemporaryDir dir;
    ScopedEnv env;
    // env is declared after dir, so the variables are restored before the temporary folder is
    // removed.
    explicit SystemTree(const QByteArray& user = "alice") {
        env.set("MIROHOST_CONFIG_ROOT", root().toUtf8());
        env.set("USER", user);
    }
    QString root() const { return QDir(dir.path()).absolutePath(); }
    // Plain concatenation, so rel must begin with "/": "/etc/gdm3/daemon.conf" becomes
    // "<temp>/etc/gdm3/daemon.conf".
    QString path(const QString& rel) const { return root() + rel; }
    // Parent folders are created first; a failed ASSERT here only leaves this helper, and the
    // calling test goes on.
    void write(const QString& rel, const QByteArray& text) const {
        QDir().mkpath(QFileInfo(path(rel)).absolutePath());
        QFile f(path(rel));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }
    void mkdir(const QString& rel) const { QDir().mkpath(path(rel)); }
    // A missing file reads as the empty string, so a comparison with "" cannot tell missing from
    // empty.
    QString read(const QString& rel) const {
        QFile f(path(rel));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
};

// The wrapping coroutine takes the task by value and out by reference; out lives in this frame, so
// runTask must finish the task before returning, and if it never assigns, the default T is
// returned.
template <typename T>
T await(QCoro::Task<T> task) {
    std::optional<T> out;
    EXPECT_TRUE(runTask([](QCoro::Task<T> t, std::optional<T>& result) -> QCoro::Task<> {
        result = co_await std::move(t);
    }(std::move(task), out)));
    return out.value_or(T{});
}

// enabled asks whether automatic login is on for the current USER; in applyChange a password turns
// it on and nullopt turns it off, always with an empty second argument.
bool enabled() { return await(Platform::autoLoginIsEnabled()).yes; }
Platform::SystemChange applyChange(std::optional<QString> password, bool elevate = false) {
    return await(Platform::autoLoginApply(std::move(password), QString(), elevate));
}

// Debian's own daemon.conf, as the gdm3 package installs it.
const QByteArray kDebianGdm = "# GDM configuration storage\n"
                              "#\n"
                              "# See /usr/share/gdm/gdm.schemas for a list of available options.\n"
                              "\n"
                              "[daemon]\n"
                              "# Uncomment the line below to force the login screen to use Xorg\n"
                              "#WaylandEnable=false\n"
                              "\n"
                              "# Enabling automatic login\n"
                              "#  AutomaticLoginEnable = true\n"
                              "#  AutomaticLogin = user1\n"
                              "\n"
                              "[security]\n"
                              "\n"
                              "[debug]\n"
                              "# Uncomment the line below to turn on debugging\n"
                              "#Enable=true\n";

} // namespace

// ---------------------------------------------------------------------------------------
// The autostart entry

TEST(DesktopEntryText, ExecQuotingOfPathsWithBlanksQuotesAndDollars) {
    struct Case { QString path; QString written; };
    const Case cases[] = {
        {"/usr/lib/corvina/mirohost", "\"/usr/lib/corvina/mirohost\""},
        {"/opt/Corvina NAS/mirohost", "\"/opt/Corvina NAS/mirohost\""},
        {"/opt/a\"b/mirohost", "\"/opt/a\\\\\"b/mirohost\""},  // in the file: \\" (quote escape, then string escape)
        {"/opt/$HOME/mirohost", "\"/opt/\\\\$HOME/mirohost\""},
        {"/opt/`x`/mirohost", "\"/opt/\\\\`x\\\\`/mirohost\""},
        {"/opt/back\\slash/mirohost", "\"/opt/back\\\\\\\\slash/mirohost\""},  // a literal backslash is four
        {"/home/用户/程序/mirohost", "\"/home/用户/程序/mirohost\""},
    };
    // Each case checks three ways at once: the written form, parsing it back to exactly one field
    // equal to the path, and recognition of the whole generated entry.
    for (const Case& c : cases) {
        EXPECT_EQ(DesktopEntry::execArgument(c.path), c.written) << c.path.toStdString();
        EXPECT_EQ(DesktopEntry::execFields(c.written), QStringList{c.path}) << c.path.toStdString();
        EXPECT_TRUE(DesktopEntry::startsExecutable(DesktopEntry::autostartEntry(c.path), c.path)) << c.path.toStdString();
    }
    EXPECT_EQ(DesktopEntry::autostartEntry("/opt/Corvina NAS/mirohost"),
              "[Desktop Entry]\nType=Application\nName=CorvinaNAS\nExec=\"/opt/Corvina NAS/mirohost\"\n"
              "X-GNOME-Autostart-enabled=true\nTerminal=false\n");
    // The file's string escapes come first: an escaped blank outside quotes still separates.
    EXPECT_EQ(DesktopEntry::execFields("\"/a b/c\" --connect  x\\sy"), (QStringList{"/a b/c", "--connect", "x", "y"}));
}

TEST(DesktopEntryText, StartsOnlyThisExecutable) {
    const QString exe = "/usr/lib/corvina/mirohost";
    const QString head = "[Desktop Entry]\nType=Application\nName=CorvinaNAS\n";
    struct Case { const char* name; QString text; bool starts; };
    // Only an exact match of the first Exec field in the [Desktop Entry] group counts; a shared
    // prefix is not enough, and Hidden=true or X-GNOME-Autostart-enabled=false stops it.
    const Case cases[] = {
        {"the entry as written", DesktopEntry::autostartEntry(exe), true},
        {"unquoted, with arguments", head + "Exec=/usr/lib/corvina/mirohost --connect\n", true},
        {"another copy of the program", DesktopEntry::autostartEntry("/opt/old/mirohost"), false},
        {"a longer name in the same folder", DesktopEntry::autostartEntry(exe + "2"), false},
        {"the folder only", DesktopEntry::autostartEntry("/usr/lib/corvina"), false},
        {"hidden", DesktopEntry::autostartEntry(exe) + "Hidden=true\n", false},
        {"switched off", head + "Exec=\"" + exe + "\"\nX-GNOME-Autostart-enabled=false\n", false},
        {"Exec in another group only", "[Desktop Action x]\nExec=" + exe + "\n", false},
        {"no Exec", head, false},
        {"empty file", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(DesktopEntry::startsExecutable(c.text, exe), c.starts) << c.name;
}

// ---------------------------------------------------------------------------------------
// ini text of the display managers

TEST(DisplayManagerText, ReadingAndEditingKeepsEverythingElse) {
    // LightDM accepts both section names for the seat settings.
    const QStringList seat{"Seat:*", "SeatDefaults"};
    struct Case {
        const char* name;
        QString text;
        QStringList sections;
        std::optional<QString> value;
        QString expected;
    };
    // A new key goes directly under the first matching header, an existing one is rewritten in
    // place as key=value without blanks, a missing section is appended after a blank line except
    // in an empty file, and the output always ends in a newline.
    const Case cases[] = {
        {"a new key goes right under its section", "[daemon]\n#x=1\n\n[security]\n", {"daemon"}, "alice", "[daemon]\nAutomaticLogin=alice\n#x=1\n\n[security]\n"},
        {"an existing key is replaced where it stands", "[daemon]\nWaylandEnable=false\nAutomaticLogin = bob\n[debug]\n", {"daemon"}, "alice",
         "[daemon]\nWaylandEnable=false\nAutomaticLogin=alice\n[debug]\n"},
        {"the same key in another section stays", "[debug]\nAutomaticLogin=x\n", {"daemon"}, "alice",
         "[debug]\nAutomaticLogin=x\n\n[daemon]\nAutomaticLogin=alice\n"},
        {"an empty file gets the section", "", {"daemon"}, "alice", "[daemon]\nAutomaticLogin=alice\n"},
        {"no trailing newline", "[daemon]\nA=1", {"daemon"}, "alice", "[daemon]\nAutomaticLogin=alice\nA=1\n"},
        {"removal takes every assignment", "[daemon]\nAutomaticLogin=a\n# AutomaticLogin=b\nAutomaticLogin=c\n", {"daemon"}, std::nullopt,
         "[daemon]\n# AutomaticLogin=b\n"},
        {"removal of a missing key changes nothing", "[daemon]\nA=1\n", {"daemon"}, std::nullopt, "[daemon]\nA=1\n"},
        {"the older section name counts too", "[SeatDefaults]\nautologin-user=bob\n", seat, "alice", "[SeatDefaults]\nautologin-user=alice\n"},
        {"a new key prefers the first section name", "[SeatDefaults]\nx=1\n[Seat:*]\ny=2\n", seat, "alice",
         "[SeatDefaults]\nx=1\n[Seat:*]\nautologin-user=alice\ny=2\n"},
        {"an empty value", "[Seat:*]\nautologin-user=bob\n", seat, QString(), "[Seat:*]\nautologin-user=\n"},
    };
    for (const Case& c : cases) {
        // A "daemon" section means GDM's key; otherwise the LightDM key is used.
        const QString key = c.sections.contains("daemon") ? "AutomaticLogin" : "autologin-user";
        const QString edited = DisplayManager::iniWithValue(c.text, c.sections, key, c.value);
        EXPECT_EQ(edited, c.expected) << c.name;
        // Round trip: reading the edited text gives back the value written, and nullopt after a
        // removal.
        EXPECT_EQ(DisplayManager::iniValue(edited, c.sections, key), c.value) << c.name;
    }
    // Blanks around key and value are trimmed and the last assignment wins; lines starting with
    // ";" and keys outside any listed section are not read.
    EXPECT_EQ(DisplayManager::iniValue("[Autologin]\nUser = alice \nUser=bob\n", {"Autologin"}, "User"), "bob");  // the last one wins
    EXPECT_EQ(DisplayManager::iniValue("[Autologin]\n;User=alice\n", {"Autologin"}, "User"), std::nullopt);
    EXPECT_EQ(DisplayManager::iniValue("User=alice\n", {"Autologin"}, "User"), std::nullopt);
}

TEST(DisplayManagerFind, InstalledAndPreferred) {
    struct Case {
        const char* name;
        std::function<void(SystemTree&)> build;
        std::optional<QString> found;
    };
    // A display manager counts as installed if its configuration folder or file exists; with
    // several, the name in /etc/X11/default-display-manager or the display-manager.service link
    // decides, and a named one that is absent falls back to the one installed.
    const Case cases[] = {
        {"none", [](SystemTree&) {}, std::nullopt},
        {"GDM (Debian)", [](SystemTree& t) { t.write("/etc/gdm3/daemon.conf", kDebianGdm); }, "GDM"},
        {"GDM (other systems)", [](SystemTree& t) { t.mkdir("/etc/gdm"); }, "GDM"},
        {"LightDM", [](SystemTree& t) { t.write("/etc/lightdm/lightdm.conf", "[Seat:*]\n"); }, "LightDM"},
        {"SDDM drop-in folder", [](SystemTree& t) { t.mkdir("/etc/sddm.conf.d"); }, "SDDM"},
        {"SDDM main file", [](SystemTree& t) { t.write("/etc/sddm.conf", ""); }, "SDDM"},
        {"several, the system names LightDM",
         [](SystemTree& t) {
             t.mkdir("/etc/gdm3");
             t.mkdir("/etc/lightdm");
             t.write("/etc/X11/default-display-manager", "/usr/sbin/lightdm\n");
         },
         "LightDM"},
        {"several, systemd starts SDDM",
         [](SystemTree& t) {
             t.mkdir("/etc/gdm3");
             t.mkdir("/etc/sddm.conf.d");
             t.mkdir("/etc/systemd/system");
             // The link's target lies outside the tree and need not exist there; the case shows
             // that the name in the link decides.
             QFile::link("/lib/systemd/system/sddm.service", t.path("/etc/systemd/system/display-manager.service"));
         },
         "SDDM"},
        {"the named one is not installed",
         [](SystemTree& t) {
             t.mkdir("/etc/lightdm");
             t.write("/etc/X11/default-display-manager", "/usr/sbin/gdm3\n");
         },
         "LightDM"},
    };
    for (const Case& c : cases) {
        SystemTree tree;
        c.build(tree);
        const auto layout = DisplayManager::find(tree.root());
        EXPECT_EQ(layout ? std::optional<QString>(layout->name) : std::nullopt, c.found) << c.name;
        // autoLoginUnavailable gives a reason exactly when find finds nothing.
        EXPECT_EQ(await(Platform::autoLoginUnavailable()).has_value(), !c.found) << c.name;
    }
}

// GDM's file: Debian's gdm3 reads daemon.conf, every other build custom.conf.
TEST(DisplayManagerFind, GdmFileFollowsTheSystemsBuild) {
    struct Case {
        const char* name;
        std::function<void(SystemTree&)> build;
        const char* file;
    };
    // A numeric /etc/debian_version picks daemon.conf even before that file exists; "bookworm/sid"
    // picks custom.conf, as does a /etc/gdm folder on other systems. files holds just that one
    // path.
    const Case cases[] = {
        {"Debian", [](SystemTree& t) { t.write("/etc/debian_version", "12.8\n"); t.write("/etc/gdm3/daemon.conf", kDebianGdm); },
         "/etc/gdm3/daemon.conf"},
        {"Ubuntu", [](SystemTree& t) { t.write("/etc/debian_version", "bookworm/sid\n"); t.write("/etc/gdm3/custom.conf", "[daemon]\n"); },
         "/etc/gdm3/custom.conf"},
        {"Debian without the file yet", [](SystemTree& t) { t.write("/etc/debian_version", "12.8\n"); t.mkdir("/etc/gdm3"); },
         "/etc/gdm3/daemon.conf"},
        {"another system", [](SystemTree& t) { t.mkdir("/etc/gdm"); }, "/etc/gdm/custom.conf"},
    };
    for (const Case& c : cases) {
        SystemTree tree;
        c.build(tree);
        const auto layout = DisplayManager::find(tree.root());
        ASSERT_TRUE(layout.has_value()) << c.name;
        EXPECT_EQ(layout->defaultTarget, tree.path(c.file)) << c.name;
        EXPECT_EQ(layout->files, QStringList{tree.path(c.file)}) << c.name;
    }
}

// ---------------------------------------------------------------------------------------
// Automatic logon through the display manager, on a tree of its files

TEST(LinuxAutoLogin, GdmOnAndOffForTheCurrentUser) {
    SystemTree tree("alice");
    tree.write("/etc/gdm3/daemon.conf", kDebianGdm);
    EXPECT_FALSE(enabled());
    const auto on = applyChange(QString("the password is not needed"));
    EXPECT_TRUE(on.ok) << on.refusal.toStdString();
    const QString conf = tree.read("/etc/gdm3/daemon.conf");
    // Both keys go right under [daemon] and the commented examples stay; the password given is
    // never written.
    EXPECT_EQ(conf, QString::fromUtf8(kDebianGdm).replace("[daemon]\n", "[daemon]\nAutomaticLoginEnable=true\nAutomaticLogin=alice\n"));
    EXPECT_FALSE(conf.contains("password"));
    EXPECT_TRUE(enabled());
    {
        ScopedEnv other;
        other.set("USER", "bob");
        EXPECT_FALSE(enabled());  // on, but for another user
    }
    // A second identical change must leave the file byte for byte the same.
    EXPECT_TRUE(applyChange(QString("x")).ok);  // again: nothing to change
    EXPECT_EQ(tree.read("/etc/gdm3/daemon.conf"), conf);

    EXPECT_TRUE(applyChange(std::nullopt).ok);
    // Off removes AutomaticLogin but writes AutomaticLoginEnable=false rather than removing it.
    EXPECT_EQ(tree.read("/etc/gdm3/daemon.conf"), QString::fromUtf8(kDebianGdm).replace("[daemon]\n", "[daemon]\nAutomaticLoginEnable=false\n"));
    EXPECT_FALSE(enabled());
    EXPECT_TRUE(applyChange(std::nullopt).ok);  // already off
}

TEST(LinuxAutoLogin, LightDmWritesWhereTheSettingCounts) {
    {
        SystemTree tree("alice");
        tree.write("/usr/share/lightdm/lightdm.conf.d/50-ubuntu.conf", "[Seat:*]\nuser-session=ubuntu\n");
        tree.write("/etc/lightdm/lightdm.conf", "[LightDM]\n[Seat:*]\n#autologin-user=\n");
        ASSERT_TRUE(applyChange(QString("pw")).ok);
        // The key goes into /etc/lightdm/lightdm.conf above the commented line; the file under
        // /usr/share is left alone.
        EXPECT_EQ(tree.read("/etc/lightdm/lightdm.conf"), "[LightDM]\n[Seat:*]\nautologin-user=alice\n#autologin-user=\n");
        EXPECT_EQ(tree.read("/usr/share/lightdm/lightdm.conf.d/50-ubuntu.conf"), "[Seat:*]\nuser-session=ubuntu\n");
        EXPECT_TRUE(enabled());
        ASSERT_TRUE(applyChange(std::nullopt).ok);
        // Off here removes the line, since no other file names a user.
        EXPECT_EQ(tree.read("/etc/lightdm/lightdm.conf"), "[LightDM]\n[Seat:*]\n#autologin-user=\n");
        EXPECT_FALSE(enabled());
    }
    {
        // A drop-in already decides: it is the file that changes.
        SystemTree tree("alice");
        tree.write("/etc/lightdm/lightdm.conf", "[Seat:*]\ngreeter-session=x\n");
        tree.write("/etc/lightdm/lightdm.conf.d/60-autologin.conf", "[Seat:*]\nautologin-user=carol\n");
        // The drop-in names carol and lightdm.conf names nobody, so the drop-in decides and it is
        // the file changed.
        EXPECT_FALSE(enabled());
        ASSERT_TRUE(applyChange(QString("pw")).ok);
        EXPECT_EQ(tree.read("/etc/lightdm/lightdm.conf.d/60-autologin.conf"), "[Seat:*]\nautologin-user=alice\n");
        EXPECT_EQ(tree.read("/etc/lightdm/lightdm.conf"), "[Seat:*]\ngreeter-session=x\n");
        EXPECT_TRUE(enabled());
    }
    {
        // Off while an earlier file names a user: the deciding file says "nobody" instead of
        // handing the decision back.
        SystemTree tree("alice");
        tree.write("/etc/lightdm/lightdm.conf.d/60-autologin.conf", "[Seat:*]\nautologin-user=carol\n");
        tree.write("/etc/lightdm/lightdm.conf", "[SeatDefaults]\nautologin-user=alice\n");
        // lightdm.conf naming alice outranks the drop-in naming carol, so automatic login reads as
        // on.
        EXPECT_TRUE(enabled());
        ASSERT_TRUE(applyChange(std::nullopt).ok);
        // An empty value keeps lightdm.conf deciding; removing the line would hand the decision to
        // carol's drop-in, which the check for carol below rules out.
        EXPECT_EQ(tree.read("/etc/lightdm/lightdm.conf"), "[SeatDefaults]\nautologin-user=\n");
        EXPECT_FALSE(enabled());
        ScopedEnv other;
        other.set("USER", "carol");
        EXPECT_FALSE(enabled());
    }
}

TEST(LinuxAutoLogin, SddmDropInOrTheFileKdeKeeps) {
    {
        SystemTree tree("alice");
        tree.mkdir("/etc/sddm.conf.d");
        tree.write("/usr/lib/sddm/sddm.conf.d/default.conf", "[Autologin]\nRelogin=false\nUser=\n");
        // Writes a drop-in of its own under /etc/sddm.conf.d, which outranks the file under
        // /usr/lib.
        ASSERT_TRUE(applyChange(QString("pw")).ok);
        // The distribution's file is never edited: a drop-in of ours outranks it.
        EXPECT_EQ(tree.read("/usr/lib/sddm/sddm.conf.d/default.conf"), "[Autologin]\nRelogin=false\nUser=\n");
        EXPECT_EQ(tree.read("/etc/sddm.conf.d/mirohost-autologin.conf"), "[Autologin]\nUser=alice\n");
        EXPECT_TRUE(enabled());
    }
    {
        // Off where the distribution's own file names the user: outranked by an empty one.
        SystemTree tree("alice");
        tree.mkdir("/etc/sddm.conf.d");
        tree.write("/usr/lib/sddm/sddm.conf.d/default.conf", "[Autologin]\nUser=alice\n");
        EXPECT_TRUE(enabled());
        ASSERT_TRUE(applyChange(std::nullopt).ok);
        EXPECT_EQ(tree.read("/usr/lib/sddm/sddm.conf.d/default.conf"), "[Autologin]\nUser=alice\n");
        // Off writes an empty User into that drop-in so it outranks the distribution's alice.
        EXPECT_EQ(tree.read("/etc/sddm.conf.d/mirohost-autologin.conf"), "[Autologin]\nUser=\n");
        EXPECT_FALSE(enabled());
    }
    {
        SystemTree tree("alice");
        tree.mkdir("/etc/sddm.conf.d");
        ASSERT_TRUE(applyChange(QString("pw")).ok);
        EXPECT_EQ(tree.read("/etc/sddm.conf.d/mirohost-autologin.conf"), "[Autologin]\nUser=alice\n");
        // The new drop-in must carry the read-for-others bit.
        EXPECT_EQ(QFileInfo(tree.path("/etc/sddm.conf.d/mirohost-autologin.conf")).permissions() & QFile::ReadOther, QFile::ReadOther);
        EXPECT_TRUE(enabled());
        ASSERT_TRUE(applyChange(std::nullopt).ok);
        // With no other file naming a user, off removes the User line and keeps the empty section.
        EXPECT_EQ(tree.read("/etc/sddm.conf.d/mirohost-autologin.conf"), "[Autologin]\n");
        EXPECT_FALSE(enabled());
    }
    {
        SystemTree tree("alice");
        // An existing kde_settings.conf with an [Autologin] section is edited in place, keeping
        // its other keys, and no drop-in is created.
        tree.write("/etc/sddm.conf.d/kde_settings.conf", "[Autologin]\nRelogin=false\nSession=plasma\nUser=\n\n[General]\nHaltCommand=\n");
        ASSERT_TRUE(applyChange(QString("pw")).ok);
        EXPECT_EQ(tree.read("/etc/sddm.conf.d/kde_settings.conf"), "[Autologin]\nRelogin=false\nSession=plasma\nUser=alice\n\n[General]\nHaltCommand=\n");
        EXPECT_FALSE(QFile::exists(tree.path("/etc/sddm.conf.d/mirohost-autologin.conf")));
    }
}

TEST(LinuxAutoLogin, WithoutADisplayManagerOnlyOffSucceeds) {
    SystemTree tree("alice");
    const auto on = applyChange(QString("pw"));
    EXPECT_FALSE(on.ok);
    // Switching on is refused with the same text autoLoginUnavailable gives; switching off
    // succeeds because there is nothing to undo, and the tree stays empty.
    EXPECT_EQ(on.refusal, "未找到可设置自动登录的显示管理器（支持 GDM、LightDM、SDDM）");
    EXPECT_EQ(await(Platform::autoLoginUnavailable()), on.refusal);
    EXPECT_TRUE(applyChange(std::nullopt).ok);
    EXPECT_FALSE(enabled());
    EXPECT_TRUE(QDir(tree.root()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());  // nothing written
}

TEST(LinuxAutoLogin, WithoutRootTheChangeGoesThroughPkexecTee) {
    SystemTree tree("alice");
    tree.write("/etc/gdm3/custom.conf", "[daemon]\n");
    FakeTools tools;
    // passThrough lets the tee run, so the file gets the new text; the single recorded call shows
    // the file path as the only argument and no password.
    tools.add("pkexec", 0, /*passThrough=*/true);
    const auto on = applyChange(QString("secret-pw"), /*elevate=*/true);
    EXPECT_TRUE(on.ok) << on.refusal.toStdString();
    EXPECT_EQ(tools.calls(), QStringList{"pkexec tee " + tree.path("/etc/gdm3/custom.conf")});
    EXPECT_EQ(tree.read("/etc/gdm3/custom.conf"), "[daemon]\nAutomaticLoginEnable=true\nAutomaticLogin=alice\n");

    // A refused prompt (pkexec's 126) changes nothing and says why.
    FakeTools refusing;
    refusing.add("pkexec", 126);
    const auto off = applyChange(std::nullopt, true);
    EXPECT_FALSE(off.ok);
    EXPECT_FALSE(off.error);
    EXPECT_TRUE(off.refusal.contains("exit=126")) << off.refusal.toStdString();
    EXPECT_TRUE(enabled());
    // Without pkexec at all the change cannot even be attempted.
    FakeTools none(/*only=*/true);
    const auto missing = applyChange(std::nullopt, true);
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(missing.error.has_value());
}

TEST(LinuxSystem, ElevationIsRootAndPowerIsSystemdAfterTheHostsOwnWait) {
    // Elevated means the effective user id is 0.
    EXPECT_EQ(await(Platform::isElevated()).yes, ::geteuid() == 0);
    // The host waits the delay itself, 15 s giving 15000 ms, then runs systemctl poweroff or
    // reboot; there is no cancel command.
    const auto off = Platform::powerPlan(Platform::PowerAction::shutdown, 15);
    EXPECT_EQ(off.hostWaitMs, 15000);
    EXPECT_EQ(off.command.program, "systemctl");
    EXPECT_EQ(off.command.arguments, QStringList{"poweroff"});
    EXPECT_EQ(Platform::powerPlan(Platform::PowerAction::reboot, 15).command.arguments, QStringList{"reboot"});
    EXPECT_FALSE(Platform::powerCancelCommand());
}

TEST(ToolProcess, OutputExitCodeInputAndStartFailures) {
    bool started = false;
    // The input "hello" goes to cat's stdin and comes back as out, stderr is collected separately
    // with errText giving "err" without its newline, the exit code is kept, and the callback runs
    // once the tool has started.
    const Platform::ToolRun run = await(Platform::runTool("/bin/sh", {"-c", "cat; echo err >&2; exit 3"}, "hello", [&] { started = true; }));
    EXPECT_TRUE(started);
    EXPECT_TRUE(run.ran());
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.out, "hello");
    EXPECT_EQ(run.errText(), "err");

    const Platform::ToolRun quick = await(Platform::runTool("/bin/true", {}));
    EXPECT_EQ(quick.exitCode, 0);

    bool called = false;
    // A program that cannot start has ran() false, a non-empty startError and never calls the
    // started callback.
    const Platform::ToolRun missing = await(Platform::runTool("/nonexistent/mirohost-tool", {}, {}, [&] { called = true; }));
    EXPECT_FALSE(missing.ran());
    EXPECT_FALSE(missing.startError.value_or(QString()).isEmpty());
    EXPECT_FALSE(called);
}
