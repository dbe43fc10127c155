/*
 * Tests remote power and automatic logon requests from phones. Only an authenticated administrator
 * session gets past the refusals; reboot and shutdown are answered at once and run through
 * systemctl 15 seconds later on the fake clock. A cancel or a newer request drops the waiting
 * command, and a failed or unstartable command gets a second reply. Auto-login replies depend on
 * elevation, the password and a display manager config file under a redirected root.
 * ScriptedSystem overrides PowerSystem answers per test, SystemRoot redirects the config root and
 * USER, and PowerTest compares replies as exact text, including key order.
 */
#include "host/host_test_support.h"
#include "host/remote_power.h"
#include "host/users.h"
#include "support/fake_tools.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>
#include <unistd.h>

namespace {

// The host's real system, with the answers a test decides put in front.
class ScriptedSystem : public PowerSystem {
public:
    // When an optional here is empty, the call falls through to the real PowerSystem.
    std::optional<bool> elevated;
    std::optional<bool> enableResult;
    std::optional<bool> disableResult;
    bool throwOnEnable = false;
    int enables = 0;
    int disables = 0;

    QCoro::Task<bool> isElevated() override { return elevated ? value(*elevated) : PowerSystem::isElevated(); }
    QCoro::Task<bool> enableAutoLogin(QString password) override {
        ++enables;
        // Counted before throwing, so a test still sees that enabling was attempted.
        if (throwOnEnable) return boom();
        return enableResult ? value(*enableResult) : PowerSystem::enableAutoLogin(std::move(password));
    }
    QCoro::Task<bool> disableAutoLogin() override {
        ++disables;
        return disableResult ? value(*disableResult) : PowerSystem::disableAutoLogin();
    }

private:
    static QCoro::Task<bool> value(bool v) { co_return v; }
    static QCoro::Task<bool> boom() {
        throw std::runtime_error("boom");
        // The co_return makes boom a coroutine, so the throw is stored in the task and raised when
        // it is awaited rather than escaping the call.
        co_return false;
    }
};

// The display managers' "/" and the user, for one test.
class SystemRoot {
public:
    // Keeps the previous values for the destructor, then points the config root at the temp folder
    // and USER at alice, the name the GDM file is expected to receive.
    SystemRoot() : m_root(qgetenv("MIROHOST_CONFIG_ROOT")), m_user(qgetenv("USER")) {
        qputenv("MIROHOST_CONFIG_ROOT", QDir(dir.path()).absolutePath().toUtf8());
        qputenv("USER", "alice");
    }
    ~SystemRoot() {
        qputenv("MIROHOST_CONFIG_ROOT", m_root);
        // An empty saved USER is restored by unsetting it.
        if (m_user.isEmpty()) qunsetenv("USER");
        else qputenv("USER", m_user);
    }
    void write(const QString& rel, const QByteArray& text) { Host::write(dir.path() + rel, text); }
    QByteArray read(const QString& rel) const { return Host::read(dir.path() + rel); }
    QTemporaryDir dir;

private:
    QByteArray m_root;
    QByteArray m_user;
};

// An administrator ("c-a", named 老板) and a guest ("c-g"), the system scripted, the power tools
// recording stand-ins first on PATH.
struct PowerTest : HostTest {
    FakeTools tools;
    ScriptedSystem* system = nullptr;

    // The admin joins with the boot code, the guest joins without one, systemctl is made to exit
    // with 0, and recorded sends are cleared so each test sees only its own replies.
    void SetUp() override {
        const auto code = controller.codes().ensureBootAdminCode();
        join("c-a", "dev-a", code, std::nullopt, "老板");
        join("c-g", "dev-g", std::nullopt, std::nullopt, "访客");
        ASSERT_TRUE(user("dev-a")->isAdmin);
        auto s = std::make_unique<ScriptedSystem>();
        system = s.get();
        controller.remotePower().setSystem(std::move(s));
        tools.add("systemctl", 0);
        peers->sent.clear();
        peers->texts.clear();
    }
    // A command still running when the host goes away would be abandoned mid-way.
    void TearDown() override { EXPECT_TRUE(spinUntil([&] { return !controller.remotePower().commandRunning(); })); }

    // Matches a reply by looking for the type's text in the raw JSON.
    QList<QByteArray> texts(const QString& clientId, const QString& type) const {
        QList<QByteArray> out;
        for (const auto& [to, text] : peers->texts)
            if (to == clientId && text.contains("\"type\":\"" + type.toUtf8() + "\"")) out << text;
        return out;
    }
    // Sends a request and waits (bounded) for one more reply of its type; that reply's text.
    QByteArray ask(const QString& clientId, const QJsonObject& message, const QString& replyType) {
        const qsizetype before = texts(clientId, replyType).size();
        deliver(clientId, message);
        if (!spinUntil([&] { return texts(clientId, replyType).size() > before; })) return {};
        return texts(clientId, replyType).back();
    }
    // An undefined action leaves the field out of the request entirely.
    QByteArray power(const QString& clientId, const QJsonValue& action) {
        QJsonObject m{{"type", "user:power"}};
        if (!action.isUndefined()) m["action"] = action;
        return ask(clientId, m, "user:power-result");
    }
    QByteArray autoLogin(const QString& clientId, const QString& action, const QJsonValue& password = QJsonValue::Undefined) {
        QJsonObject m{{"type", "user:auto-login"}, {"action", action}};
        if (!password.isUndefined()) m["password"] = password;
        return ask(clientId, m, "user:auto-login-result");
    }
    // Events already queued run; nothing waits for time that has not come.
    static void settle() {
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }
};

// Exact reply texts, key order included; the delay of 15 seconds is part of the accepted reply.
const QByteArray kAcceptedReboot = R"({"type":"user:power-result","ok":true,"action":"reboot","delaySeconds":15})";
const QByteArray kAcceptedShutdown = R"({"type":"user:power-result","ok":true,"action":"shutdown","delaySeconds":15})";
const QByteArray kCancelled = R"({"type":"user:power-result","ok":true,"action":"cancel"})";

} // namespace

// Both request types are routed to a handler.
TEST_F(PowerTest, TheMessagesAreServedNoLongerReserved) {
    EXPECT_TRUE(controller.router().handles("user:power"));
    EXPECT_TRUE(controller.router().handles("user:auto-login"));
}

TEST_F(PowerTest, AnyoneButTheAdministratorIsRefusedWhateverTheAction) {
    // A session of the administrator's device that has not proved its connection password is
    // no administrator either.
    user("dev-a")->passwordHash = HostUsers::hashPassword("secret123");
    controller._dropPeer("c-a");
    join("c-l", "dev-a");
    system->elevated = true;
    for (const char* sender : {"c-g", "c-l"}) {
        for (const char* action : {"reboot", "shutdown", "cancel", "dance"})
            EXPECT_EQ(power(sender, QString(action)), R"({"type":"user:power-result","ok":false,"error":"仅管理员可执行电源控制"})")
                << sender << " " << action;
        for (const char* action : {"status", "enable", "disable", "x"})
            EXPECT_EQ(autoLogin(sender, action, "pw"), R"({"type":"user:auto-login-result","ok":false,"error":"仅管理员可设置自动登录"})")
                << sender << " " << action;
    }
    // A minute later nothing has run, which shows the refusals scheduled nothing.
    clock.advance(60'000);
    settle();
    EXPECT_TRUE(tools.calls().isEmpty());
    EXPECT_FALSE(controller.remotePower().pending());
    EXPECT_EQ(system->enables + system->disables, 0);
}

// 14,999 ms after acceptance nothing runs; the next millisecond starts "systemctl reboot". A
// success sends no second reply. Shutdown maps to "systemctl poweroff".
TEST_F(PowerTest, RebootIsAnsweredAtOnceAndRunsAfterFifteenSecondsOnTheClock) {
    LogCapture logs;
    EXPECT_EQ(power("c-a", "reboot"), kAcceptedReboot);
    EXPECT_TRUE(logs.contains("[I][host] 远程重启已受理 (15s后执行)"));
    EXPECT_TRUE(controller.remotePower().pending());
    clock.advance(14'999);
    settle();
    EXPECT_TRUE(tools.calls().isEmpty());
    clock.advance(1);
    ASSERT_TRUE(spinUntil([&] { return !tools.calls().isEmpty(); }));
    ASSERT_TRUE(spinUntil([&] { return !controller.remotePower().pending(); }));
    EXPECT_EQ(tools.calls(), QStringList{"systemctl reboot"});
    // It worked: no second reply.
    settle();
    EXPECT_EQ(texts("c-a", "user:power-result"), QList<QByteArray>{kAcceptedReboot});

    EXPECT_EQ(power("c-a", "shutdown"), kAcceptedShutdown);
    EXPECT_TRUE(logs.contains("[I][host] 远程关机已受理 (15s后执行)"));
    clock.advance(15'000);
    ASSERT_TRUE(spinUntil([&] { return tools.calls().size() == 2; }));
    EXPECT_EQ(tools.calls().back(), "systemctl poweroff");
}

// A cancel at 10 s clears the waiting shutdown, so nothing runs even after another 60 s.
TEST_F(PowerTest, ACancelWithinTheDelayRunsNothing) {
    LogCapture logs;
    EXPECT_EQ(power("c-a", "shutdown"), kAcceptedShutdown);
    clock.advance(10'000);
    EXPECT_EQ(power("c-a", "cancel"), kCancelled);
    EXPECT_TRUE(logs.contains("[I][host] 远程电源操作已取消"));
    EXPECT_FALSE(controller.remotePower().pending());
    clock.advance(60'000);
    settle();
    EXPECT_TRUE(tools.calls().isEmpty());
    EXPECT_EQ(texts("c-a", "user:power-result"), (QList<QByteArray>{kAcceptedShutdown, kCancelled}));
    // With nothing pending a cancel is still answered the same way.
    EXPECT_EQ(power("c-a", "cancel"), kCancelled);
}

// The reboot would be due at 15 s; the shutdown sent at 10 s is due at 25 s. At 20 s nothing has
// run, so the reboot was dropped; at 25 s only poweroff runs.
TEST_F(PowerTest, ANewerRequestReplacesTheOneStillWaiting) {
    EXPECT_EQ(power("c-a", "reboot"), kAcceptedReboot);
    clock.advance(10'000);
    EXPECT_EQ(power("c-a", "shutdown"), kAcceptedShutdown);
    clock.advance(10'000);  // the restart's time has come and gone
    settle();
    EXPECT_TRUE(tools.calls().isEmpty());
    clock.advance(5'000);
    ASSERT_TRUE(spinUntil([&] { return !tools.calls().isEmpty(); }));
    settle();
    EXPECT_EQ(tools.calls(), QStringList{"systemctl poweroff"});
}

TEST_F(PowerTest, ACommandThatFailsGetsASecondReplyWithItsExitCode) {
    // The tool now exits with code 1, which becomes a second reply and a warning log that both
    // name the code.
    tools.add("systemctl", 1);
    LogCapture logs;
    EXPECT_EQ(power("c-a", "reboot"), kAcceptedReboot);
    clock.advance(15'000);
    ASSERT_TRUE(spinUntil([&] { return texts("c-a", "user:power-result").size() == 2; }));
    EXPECT_EQ(texts("c-a", "user:power-result").back(), R"({"type":"user:power-result","ok":false,"error":"执行失败（退出码 1），可能权限不足"})");
    EXPECT_TRUE(logs.contains("[W][host] 远程电源执行异常退出: code=1"));
    EXPECT_EQ(tools.calls(), QStringList{"systemctl reboot"});
}

TEST_F(PowerTest, ACommandThatCannotStartGetsASecondReplyWithTheError) {
    // With no systemctl on PATH the process cannot start; the second reply carries a fixed prefix
    // followed by the start error, and the log repeats the error text.
    FakeTools empty(/*only=*/true);  // no systemctl anywhere on PATH
    LogCapture logs;
    EXPECT_EQ(power("c-a", "shutdown"), kAcceptedShutdown);
    clock.advance(15'000);
    ASSERT_TRUE(spinUntil([&] { return texts("c-a", "user:power-result").size() == 2; }));
    const QJsonObject second = QJsonDocument::fromJson(texts("c-a", "user:power-result").back()).object();
    EXPECT_EQ(second.value("ok"), QJsonValue(false));
    const QString error = second.value("error").toString();
    ASSERT_TRUE(error.startsWith("执行失败: ")) << error.toStdString();
    EXPECT_GT(error.size(), QString("执行失败: ").size());
    EXPECT_TRUE(logs.contains("[W][host] 远程电源执行异常: " + error.mid(QString("执行失败: ").size())));
    EXPECT_TRUE(tools.calls().isEmpty());
}

// The action value is echoed as text: an absent action gives an empty name, 5 gives "5", and
// matching is case-sensitive.
TEST_F(PowerTest, AnUnknownActionIsNamedInTheRefusal) {
    struct Case { QJsonValue action; QByteArray reply; };
    const Case cases[] = {
        {"dance", R"({"type":"user:power-result","ok":false,"error":"未知电源操作: dance"})"},
        {QJsonValue::Undefined, R"({"type":"user:power-result","ok":false,"error":"未知电源操作: "})"},
        {5, R"({"type":"user:power-result","ok":false,"error":"未知电源操作: 5"})"},
        {"Reboot", R"({"type":"user:power-result","ok":false,"error":"未知电源操作: Reboot"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(power("c-a", c.action), c.reply);
    EXPECT_FALSE(controller.remotePower().pending());
}

TEST_F(PowerTest, AutomaticLogonReplies) {
    SystemRoot root;
    LogCapture logs;
    // Elevation is not scripted yet, so status reports the real effective user id: true only for
    // root.
    const QByteArray elevatedText = ::geteuid() == 0 ? "true" : "false";
    EXPECT_EQ(autoLogin("c-a", "status"), R"({"type":"user:auto-login-result","ok":true,"enabled":false,"elevated":)" + elevatedText + "}");

    // Not elevated: a remote change never brings up a prompt nobody would answer.
    system->elevated = false;
    const QByteArray notElevated =
        R"({"type":"user:auto-login-result","ok":false,"error":"电脑端未以 root 权限运行，无法远程修改自动登录，请在电脑上以 root 权限运行本程序后重试"})";
    // Without elevation, enable and disable are refused before the password is checked, even an
    // empty one; status still answers.
    EXPECT_EQ(autoLogin("c-a", "enable", "pw"), notElevated);
    EXPECT_EQ(autoLogin("c-a", "enable", ""), notElevated);
    EXPECT_EQ(autoLogin("c-a", "disable"), notElevated);
    EXPECT_EQ(autoLogin("c-a", "status"), R"({"type":"user:auto-login-result","ok":true,"enabled":false,"elevated":false})");

    system->elevated = true;
    const QByteArray emptyPassword = R"({"type":"user:auto-login-result","ok":false,"error":"密码不能为空"})";
    EXPECT_EQ(autoLogin("c-a", "enable", ""), emptyPassword);
    EXPECT_EQ(autoLogin("c-a", "enable"), emptyPassword);
    EXPECT_EQ(autoLogin("c-a", "x"), R"({"type":"user:auto-login-result","ok":false,"error":"未知操作: x"})");
    // Neither an empty password nor an unknown action reaches enableAutoLogin.
    EXPECT_EQ(system->enables, 0);
    // No display manager on this "computer".
    EXPECT_EQ(autoLogin("c-a", "enable", "pw"),
              R"({"type":"user:auto-login-result","ok":false,"enabled":false,"error":"未找到可设置自动登录的显示管理器（支持 GDM、LightDM、SDDM）"})");

    // A GDM config under the redirected root makes a display manager available; enabling appends
    // two keys naming USER, alice.
    root.write("/etc/gdm3/custom.conf", "[daemon]\n");
    EXPECT_EQ(autoLogin("c-a", "enable", "TopSecret-中"), R"({"type":"user:auto-login-result","ok":true,"enabled":true,"error":null})");
    EXPECT_TRUE(logs.contains("[I][host] 远程自动登录已开启（发送者 老板）"));
    EXPECT_EQ(root.read("/etc/gdm3/custom.conf"), "[daemon]\nAutomaticLoginEnable=true\nAutomaticLogin=alice\n");
    EXPECT_EQ(autoLogin("c-a", "status"), R"({"type":"user:auto-login-result","ok":true,"enabled":true,"elevated":true})");
    EXPECT_EQ(autoLogin("c-a", "disable"), R"({"type":"user:auto-login-result","ok":true,"enabled":false,"error":null})");
    EXPECT_TRUE(logs.contains("[I][host] 远程自动登录已关闭（发送者 老板）"));
    EXPECT_EQ(autoLogin("c-a", "status"), R"({"type":"user:auto-login-result","ok":true,"enabled":false,"elevated":true})");

    // Scripted failures give an error reply with enabled false, one wording for writing and one
    // for clearing.
    system->enableResult = false;
    system->disableResult = false;
    EXPECT_EQ(autoLogin("c-a", "enable", "pw"), R"({"type":"user:auto-login-result","ok":false,"enabled":false,"error":"显示管理器配置写入失败，请检查电脑端权限"})");
    EXPECT_EQ(autoLogin("c-a", "disable"), R"({"type":"user:auto-login-result","ok":false,"enabled":false,"error":"显示管理器配置清理失败，请检查电脑端权限"})");

    // The password went nowhere: no log line, no file of the host or of the system.
    ASSERT_TRUE(drain());
    for (const QString& line : logs.lines()) EXPECT_FALSE(line.contains("TopSecret")) << line.toStdString();
    for (const QString& folder : {home.path(), root.dir.path()}) {
        QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) EXPECT_FALSE(Host::read(it.next()).contains("TopSecret")) << it.filePath().toStdString();
    }
}

// An exception thrown while enabling is caught, logged and answered as an error reply that carries
// its message.
TEST_F(PowerTest, AFailureInsideTheAutomaticLogonHandlingIsAnsweredNotThrown) {
    system->elevated = true;
    system->throwOnEnable = true;
    LogCapture logs;
    // Whatever the computer has, the failure of the change itself is what is answered.
    SystemRoot root;
    root.write("/etc/gdm3/custom.conf", "[daemon]\n");
    EXPECT_EQ(autoLogin("c-a", "enable", "pw"), R"({"type":"user:auto-login-result","ok":false,"error":"执行异常: boom"})");
    EXPECT_TRUE(logs.contains("[W][host] 远程自动登录处理异常: boom"));
}
