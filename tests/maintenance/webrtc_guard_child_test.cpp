// The guard with the real "--webrtc-selftest" child of the program: a passing run, an error
// and a native crash (the child's test switch MIROHOST_SELFTEST_FAULT). The child gathers
// ICE candidates, so this runs inside a loopback-only network namespace (see CMakeLists.txt)
// with every STUN host on loopback.

#include "guard_test_util.h"

#include "core/clock.h"

#include <QNetworkInterface>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

bool onlyLoopback() {
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        if (!(iface.flags() & QNetworkInterface::IsUp)) continue;
        if (!(iface.flags() & QNetworkInterface::IsLoopBack)) return false;
    }
    return true;
}

class GuardChildTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Inherited by the child: nothing it could contact lies off this machine.
        qputenv("MIROHOST_STUN_HOSTS_19302", "127.0.0.1");
        qputenv("MIROHOST_STUN_HOSTS_3478", "127.0.0.1");
        qputenv("MIROHOST_SERVER_URL", "http://127.0.0.1:9");
        server = new DevServer();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
        qunsetenv("MIROHOST_SELFTEST_FAULT");
    }
    void SetUp() override {
        ASSERT_TRUE(onlyLoopback()) << "run inside tests/net/rtc/in_loopback_netns.sh";
        ASSERT_TRUE(server->ok()) << server->output().toStdString();
        logIntoTempHome();
    }

    static DevServer* server;
    TempHome home;
    LogCapture log;
};
DevServer* GuardChildTest::server = nullptr;

TEST_F(GuardChildTest, RealChildPassesFailsAndCrashes) {
    struct Case {
        const char* fault;
        bool passes;
        SelfTestFailureKind kind;
        std::optional<qint64> code;
        QString description;
        QString failLine;  // after "SELFTEST_FAIL "; detail of a crash is not compared
        QString reason;
    };
    const Case cases[] = {
        {"", true, {}, {}, "", "", ""},
        {"error", false, SelfTestFailureKind::appError, std::nullopt, "连接组件创建失败（error:injected failure）",
         "kind=appError code= phase=createPeerConnection detail=error:injected failure",
         "selftest-fail  phase=createPeerConnection"},
        {"crash", false, SelfTestFailureKind::nativeCrash, 134,
         "连接组件原生崩溃（错误码 0x00000086，程序中止（SIGABRT），阶段: createPeerConnection）",
         "kind=nativeCrash code=0x00000086 phase=createPeerConnection detail=",
         "selftest-fail 0x00000086 phase=createPeerConnection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        qputenv("MIROHOST_SELFTEST_FAULT", c.fault);
        const qsizetype uploadsBefore = uploadedLogs(*server).size();
        WebRtcGuard guard(Clock::system());
        guard.baseUrl = server->baseUrl();
        guard.setChildCommand(QStringLiteral(MIROHOST_EXECUTABLE), {"--webrtc-selftest"});
        LogCapture lines;

        const auto outcome = awaitOutcome(guard.runCheck(), 40000);
        ASSERT_TRUE(outcome) << "no outcome in time";
        if (c.passes) {
            EXPECT_FALSE(*outcome) << (*outcome)->describe().toStdString();
            static const QRegularExpression ok(R"(\[I\]\[selftest\] SELFTEST_OK 环境自检通过（耗时 \d+ms）$)");
            EXPECT_EQ(lines.lines().filter(ok).size(), 1);
            EXPECT_FALSE(guard.warning());
            continue;
        }
        ASSERT_TRUE(*outcome);
        const SelfTestFailure& failure = **outcome;
        EXPECT_EQ(failure.kind, c.kind);
        EXPECT_EQ(failure.exitCode, c.code);
        EXPECT_EQ(failure.phase, "createPeerConnection");
        EXPECT_EQ(failure.describe(), c.description);
        EXPECT_EQ(guard.warning(), "本机 P2P 连接组件自检未通过：" + c.description +
                                       "。\n为避免程序直接退出，已暂停接受手机连接。请点击「上传日志」并联系客服。");
        EXPECT_EQ(guard.warningSource(), "selftest");
        EXPECT_FALSE(lines.matching("[E][selftest] SELFTEST_FAIL " + c.failLine).isEmpty())
            << lines.lines().join('\n').toStdString();
        // The child's stdout, its console log lines among the protocol lines.
        const QStringList output = lines.matching("[E][selftest] 自检子进程输出: ");
        ASSERT_EQ(output.size(), 1);
        EXPECT_TRUE(output.first().contains("\nP2P_SELFTEST_PHASE=start\n")) << output.first().toStdString();
        EXPECT_TRUE(output.first().contains("\nP2P_SELFTEST_PHASE=createPeerConnection")) << output.first().toStdString();

        // The log goes up by itself, with the child's own lines (it writes into the same file).
        const QJsonObject uploaded = waitForUpload(*server, uploadsBefore + 1);
        const QString tail = uploaded.value("tail").toString();
        EXPECT_TRUE(tail.endsWith("\n===== 自动上报原因: " + c.reason + " =====\n")) << tail.toStdString();
        EXPECT_TRUE(tail.contains("[I][selftest] 子进程阶段: createPeerConnection")) << tail.toStdString();
        EXPECT_TRUE(tail.contains("[E][selftest] SELFTEST_FAIL " + c.failLine)) << tail.toStdString();
    }
}

} // namespace
