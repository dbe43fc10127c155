// The self-test guard: how a child's end is classified and described, the shared and
// memoised run (with stand-in children from /bin/sh), the stale marker, the TURN file and
// the log upload against the development service server.

#include "guard_test_util.h"

#include "core/machine_id.h"
#include "core/async.h"
#include "support/fake_clock.h"
#include "support/node_process.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

using Kind = SelfTestFailureKind;

// Text that follows the failure's `describe()` in `guard.warning()` after a failing self-test. The
// expected warnings are built as prefix + description + this tail.
const QString kFailWarningTail =
    QStringLiteral("。\n为避免程序直接退出，已暂停接受手机连接。请点击「上传日志」并联系客服。");
const QString kStaleWarning = QStringLiteral(
    "上次使用中，程序在建立 P2P 连接时被强制终止（未能完成建连）。\n常见原因：安全软件拦截或系统组件异常。日志已自动上报，请联系客服处理。");

// Counts the guard's change announcements.
struct ChangeCounter {
    // Counts each `warningChanged` emission through a lambda bound to `this`. Tests compare the
    // count with how many times the warning was set or cleared.
    explicit ChangeCounter(WebRtcGuard& guard) {
        QObject::connect(&guard, &WebRtcGuard::warningChanged, [this] { ++count; });
    }
    int count = 0;
};

// Returns an empty string when the file cannot be opened, so a missing runs file counts as zero
// starts.
QString readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// ---------------------------------------------------------------------------------------
// Pure rules

TEST(SelfTestExitCode, SignalsBecome128PlusSignalAndWindowsCodesStayUnsigned) {
    // A crash exit with signal n maps to 128 + n, for example 11 → 139 and 6 → 134. A normal exit
    // keeps its code. A Windows status cast to int, such as 0xC0000005 (negative as int), comes
    // back as the unsigned 32-bit value 3221225477 whichever the exit status.
    struct Case {
        QProcess::ExitStatus status;
        int code;
        qint64 expected;
    };
    const Case cases[] = {
        {QProcess::NormalExit, 0, 0},
        {QProcess::NormalExit, 2, 2},
        {QProcess::NormalExit, 3, 3},
        {QProcess::CrashExit, 11, 139},  // SIGSEGV
        {QProcess::CrashExit, 6, 134},   // SIGABRT
        {QProcess::CrashExit, 4, 132},   // SIGILL
        {QProcess::CrashExit, 7, 135},   // SIGBUS
        {QProcess::CrashExit, 9, 137},   // SIGKILL
        {QProcess::NormalExit, int(0xC0000005u), 3221225477},
        {QProcess::CrashExit, int(0xC0000409u), 0xC0000409},
    };
    for (const Case& c : cases) EXPECT_EQ(selfTestExitCode(c.status, c.code), c.expected) << c.code;
}

// Known Windows statuses and the 128 + signal codes for SIGILL, SIGABRT, SIGBUS, SIGFPE and
// SIGSEGV have a meaning. Plain 0 and 2, a raw signal number such as 11, and 137 have none.
TEST(SelfTestExitMeaning, WindowsCodesAndLinuxSignals) {
    const std::pair<qint64, const char*> cases[] = {
        {0xC0000005, "内存访问冲突"},
        {0xC0000006, "页面错误（磁盘/内存异常）"},
        {0xC000001D, "非法指令（CPU 指令集不兼容）"},
        {0xC00000FD, "栈溢出"},
        {0xC0000135, "缺少系统组件（DLL 未找到）"},
        {0xC0000142, "组件初始化失败（DLL 初始化）"},
        {0xC0000374, "堆损坏"},
        {0xC0000409, "安全检查失败（快速失败）"},
        {0xC000041D, "用户回调中未处理异常"},
        {0xC06D007E, "组件未找到（延迟加载失败）"},
        {132, "非法指令（SIGILL）"},
        {134, "程序中止（SIGABRT）"},
        {135, "总线错误（SIGBUS）"},
        {136, "算术异常（SIGFPE）"},
        {139, "内存访问冲突（SIGSEGV）"},
        {0, nullptr},
        {2, nullptr},
        {11, nullptr},
        {137, nullptr},
    };
    for (const auto& [code, meaning] : cases) {
        const auto got = selfTestExitMeaning(code);
        // A nullptr meaning expects an empty optional back.
        if (meaning) EXPECT_EQ(got, QString::fromUtf8(meaning)) << code;
        else EXPECT_FALSE(got) << code;
    }
}

// A parent timeout gives `timeout` whatever the exit code. Exit 0 passes only with result `ok`.
// Result `timeout` gives `timeout` with a fixed detail. Exit 2 gives `appError`, with detail taken
// from the result, else the stderr tail, else empty. Everything else is `nativeCrash` with the
// stderr tail. The hex form has eight digits: 139 → 0x0000008B, 42 → 0x0000002A, and no code gives
// an empty string.
TEST(ClassifySelfTestExit, RulesAndDescriptions) {
    struct Case {
        const char* name;
        std::optional<qint64> code;
        QString phase, result, stderrTail;
        bool timedOut;
        // Expected; an empty description means "passes".
        Kind kind;
        QString hex;
        std::optional<QString> detail;
        QString description;
    };
    const Case cases[] = {
        {"passes", 0, "close", "ok", "", false, Kind::timeout, "", {}, ""},
        {"0 without ok", 0, "close", "", "", false, Kind::nativeCrash, "0x00000000", "",
         "连接组件原生崩溃（错误码 0x00000000，阶段: close）"},
        {"access violation", 3221225477, "createPeerConnection", "", "", false, Kind::nativeCrash, "0xC0000005", "",
         "连接组件原生崩溃（错误码 0xC0000005，内存访问冲突，阶段: createPeerConnection）"},
        {"missing DLL before any phase", 0xC0000135, "", "", "trace", false, Kind::nativeCrash, "0xC0000135", "trace",
         "连接组件原生崩溃（错误码 0xC0000135，缺少系统组件（DLL 未找到），阶段: 程序初始化）"},
        {"SIGSEGV before any phase", 139, "", "", "", false, Kind::nativeCrash, "0x0000008B", "",
         "连接组件原生崩溃（错误码 0x0000008B，内存访问冲突（SIGSEGV），阶段: 程序初始化）"},
        {"unknown code", 42, "waitIce", "", "", false, Kind::nativeCrash, "0x0000002A", "",
         "连接组件原生崩溃（错误码 0x0000002A，阶段: waitIce）"},
        {"no exit code", std::nullopt, "waitIce", "", "err", false, Kind::nativeCrash, "", "err",
         "连接组件原生崩溃（错误码 ，阶段: waitIce）"},
        {"error with result line", 2, "createPeerConnection", "error:injected failure", "noise", false, Kind::appError,
         "", "error:injected failure", "连接组件创建失败（error:injected failure）"},
        {"error without result line", 2, "createOffer", "", "stderr text", false, Kind::appError, "", "stderr text",
         "连接组件创建失败（stderr text）"},
        {"error with nothing said", 2, "start", "", "", false, Kind::appError, "", "", "连接组件创建失败"},
        {"internal timeout", 3, "waitIce", "timeout", "", false, Kind::timeout, "", "子进程内部超时（组件无响应）",
         "连接组件无响应（自检超时）"},
        {"parent timed out, whatever the code", 0, "waitIce", "ok", "", true, Kind::timeout, "", std::nullopt,
         "连接组件无响应（自检超时）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto failure = classifySelfTestExit(c.code, c.phase, c.result, c.stderrTail, c.timedOut);
        if (c.description.isEmpty()) {
            EXPECT_FALSE(failure);
            continue;
        }
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind, c.kind);
        // The phase is returned as given, even when empty. The initialisation text appears only
        // inside `describe()`.
        EXPECT_EQ(failure->phase, c.phase);
        EXPECT_EQ(failure->detail, c.detail);
        EXPECT_EQ(failure->exitCodeHex(), c.hex);
        EXPECT_EQ(failure->describe(), c.description);
    }
    // These names are what the SELFTEST_FAIL log lines carry after `kind=`.
    EXPECT_EQ(selfTestFailureKindName(Kind::nativeCrash), "nativeCrash");
    EXPECT_EQ(selfTestFailureKindName(Kind::appError), "appError");
    EXPECT_EQ(selfTestFailureKindName(Kind::timeout), "timeout");
}

// `addLine` appends every line verbatim with a newline. PHASE and RESULT values are trimmed, and
// the last one seen wins.
TEST(SelfTestChildOutput, KeepsEveryLineAndTheLastPhaseAndResult) {
    SelfTestChildOutput out;
    for (const char* line : {"P2P_SELFTEST_PHASE=start", "some log text", "P2P_SELFTEST_PHASE= waitIce ",
                             "P2P_SELFTEST_RESULT= error:boom "})
        out.addLine(QString::fromUtf8(line));
    EXPECT_EQ(out.phase, "waitIce");
    EXPECT_EQ(out.result, "error:boom");
    EXPECT_EQ(out.lines, "P2P_SELFTEST_PHASE=start\nsome log text\nP2P_SELFTEST_PHASE= waitIce \nP2P_SELFTEST_RESULT= error:boom \n");
}

// ---------------------------------------------------------------------------------------
// The guard with stand-in children

class GuardTest : public ::testing::Test {
protected:
    // Runs before each test here and, through GuardServerTest::SetUp, before each server test.
    void SetUp() override { logIntoTempHome(); }

    // A child that runs `script` in /bin/sh; $RUNS counts its starts.
    void useChild(WebRtcGuard& guard, const QString& script) {
        // Prepends a line that appends `run` to the runs file, so every child start is counted
        // before the script's own commands run.
        guard.setChildCommand("/bin/sh", {"-c", "echo run >> '" + runsFile() + "'\n" + script});
    }
    QString runsFile() const { return home.file("runs"); }
    int runs() const { return readFile(runsFile()).count("run\n"); }

    TempHome home;
    LogCapture log;
};

// Reports phases start and close, pauses 0.3 s, then prints the ok result. The pause keeps the run
// in flight while the next test attaches its other callers.
const QString kPassingChild = QStringLiteral(
    "echo P2P_SELFTEST_PHASE=start; echo P2P_SELFTEST_PHASE=close; sleep 0.3; echo P2P_SELFTEST_RESULT=ok");

TEST_F(GuardTest, ConcurrentCallersShareOneChildAndTheOutcomeIsKept) {
    WebRtcGuard guard(Clock::system());
    // Nothing listens on a free loopback port, so any upload from this guard fails locally.
    guard.baseUrl = QStringLiteral("http://127.0.0.1:%1").arg(freeLoopbackPort());
    useChild(guard, kPassingChild);
    ChangeCounter changes(guard);

    // Already holds urls, username and credential, so the saved TURN file must equal it unchanged.
    const QJsonObject turn{{"urls", QJsonArray{"turn:127.0.0.1:3478"}}, {"username", "u"}, {"credential", "c"}};
    auto results = std::make_shared<std::vector<Outcome>>();
    // Awaits the task and stores its Outcome. The shared_ptr keeps the vector alive for coroutines
    // that run detached.
    auto collect = [](QCoro::Task<Outcome> t, std::shared_ptr<std::vector<Outcome>> out) -> QCoro::Task<> {
        out->push_back(co_await std::move(t));
    };
    // `gate`, `runCheck` and `gate` started back to back all join a single child, which is why
    // `runs()` stays at 1.
    detach(collect(guard.gate(), results));
    detach(collect(guard.runCheck(turn), results));
    detach(collect(guard.gate(), results));
    EXPECT_TRUE(guard.hasCheck());
    ASSERT_TRUE(spinUntil([&] { return results->size() == 3; }, 10000));
    // An empty Outcome means the self-test passed.
    for (const Outcome& o : *results) EXPECT_FALSE(o);
    EXPECT_EQ(runs(), 1);
    EXPECT_EQ(log.matching("[I][selftest] SELFTEST_OK 环境自检通过（耗时 ").size(), 1);
    EXPECT_EQ(QJsonDocument::fromJson(readFile(FileTable::selftestTurnFile()).toUtf8()).object(), turn);

    // Later callers get the kept outcome without a new child; rerun starts one.
    EXPECT_EQ(awaitOutcome(guard.gate(), 2000), kPassed);
    EXPECT_EQ(runs(), 1);
    EXPECT_EQ(awaitOutcome(guard.rerun(), 10000), kPassed);
    EXPECT_EQ(runs(), 2);
    // A pass with no earlier warning emits nothing.
    EXPECT_EQ(changes.count, 0);
    EXPECT_FALSE(guard.warning());
}

// While the flag file exists, the child reports phase createOffer, writes `broken` to stderr and
// exits 2. That is an appError whose detail is the stderr text.
TEST_F(GuardTest, AFailingRunWarnsAndAPassingRerunClearsItsWarning) {
    WebRtcGuard guard(Clock::system());
    guard.baseUrl = QStringLiteral("http://127.0.0.1:%1").arg(freeLoopbackPort());
    const QString flag = home.file("fail");
    useChild(guard, "if [ -f '" + flag + "' ]; then echo P2P_SELFTEST_PHASE=createOffer; echo 'broken' >&2; exit 2; fi\n" +
                        kPassingChild);
    ChangeCounter changes(guard);
    // Creates the empty flag file. The temporary QFile closes at the end of the statement.
    QFile(flag).open(QIODevice::WriteOnly);

    const auto failed = awaitOutcome(guard.runCheck(), 10000);
    ASSERT_TRUE(failed && *failed);
    EXPECT_EQ((*failed)->describe(), "连接组件创建失败（broken）");
    EXPECT_EQ(guard.warning(), "本机 P2P 连接组件自检未通过：连接组件创建失败（broken）" + kFailWarningTail);
    EXPECT_EQ(guard.warningSource(), "selftest");
    // `code=` is empty because an appError's hex code is empty (see ClassifySelfTestExit).
    EXPECT_TRUE(log.contains("[E][selftest] SELFTEST_FAIL kind=appError code= phase=createOffer detail=broken"));
    EXPECT_TRUE(log.contains("[E][selftest] 自检子进程输出: P2P_SELFTEST_PHASE=createOffer"));
    // The upload goes to a closed port here: it fails, logged, and nothing else happens.
    EXPECT_TRUE(spinUntil([&] { return log.contains("[W][selftest] 日志自动上报失败(selftest-fail  phase=createOffer) | 异常: "); }));
    // Kept: the next phone is refused without a new child.
    EXPECT_EQ(awaitOutcome(guard.gate(), 2000), failed);
    EXPECT_EQ(runs(), 1);

    QFile::remove(flag);
    EXPECT_EQ(awaitOutcome(guard.rerun(), 10000), kPassed);
    EXPECT_FALSE(guard.warning());
    // Two changes: the warning set by the failure and its clearing by the passing rerun.
    EXPECT_EQ(changes.count, 2);
}

// A program that cannot start is logged and treated as a pass, and it sets no warning.
TEST_F(GuardTest, AChildThatCannotStartCountsAsPassed) {
    WebRtcGuard guard(Clock::system());
    guard.setChildCommand(home.file("no-such-program"), {});
    EXPECT_EQ(awaitOutcome(guard.gate(), 5000), kPassed);
    EXPECT_TRUE(log.contains("[W][selftest] 自检子进程启动失败（跳过自检）"));
    EXPECT_FALSE(guard.warning());
}

// The fake clock drives the child limit. The test waits for the `started` file so the waitIce
// phase line is already read before time moves.
TEST_F(GuardTest, AHangingChildIsKilledAfter25Seconds) {
    FakeClock clock;
    WebRtcGuard guard(clock);
    guard.baseUrl = QStringLiteral("http://127.0.0.1:%1").arg(freeLoopbackPort());
    const QString started = home.file("started");
    // `exec` replaces the shell with `sleep`, so killing the child's process stops the sleep
    // itself.
    useChild(guard, "echo P2P_SELFTEST_PHASE=waitIce; touch '" + started + "'; exec sleep 60");

    auto result = std::make_shared<std::optional<Outcome>>();
    auto collect = [](QCoro::Task<Outcome> t, std::shared_ptr<std::optional<Outcome>> out) -> QCoro::Task<> {
        *out = co_await std::move(t);
    };
    detach(collect(guard.gate(), result));
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(started); }, 5000));
    clock.advance(WebRtcGuard::kChildLimitMs - 1);
    // Runs the loop for 100 ms to show that nothing ends the check one millisecond early.
    spinUntil([] { return false; }, 100);
    EXPECT_FALSE(*result);

    clock.advance(1);
    ASSERT_TRUE(spinUntil([&] { return result->has_value(); }, 5000));
    ASSERT_TRUE(**result);
    // Unwraps the shared_ptr, the optional that says the outcome arrived, and the Outcome's
    // failure.
    const SelfTestFailure& failure = ***result;
    EXPECT_EQ(failure.kind, Kind::timeout);
    EXPECT_EQ(failure.phase, "waitIce");
    EXPECT_FALSE(failure.exitCode);
    EXPECT_FALSE(failure.detail);
    EXPECT_EQ(guard.warning(), "本机 P2P 连接组件自检未通过：连接组件无响应（自检超时）" + kFailWarningTail);
    EXPECT_TRUE(log.contains("[E][selftest] SELFTEST_FAIL kind=timeout code= phase=waitIce detail="));
    EXPECT_TRUE(spinUntil([&] { return log.contains("[W][selftest] 日志自动上报失败(selftest-fail  phase=waitIce) | 异常: "); }));
}

// ---------------------------------------------------------------------------------------
// Files

TEST_F(GuardTest, TurnConfigIsSavedOnlyWithUrls) {
    // A file is saved only when `urls` is a non-empty array. Only urls, username and credential
    // are kept, so `ttl` is dropped. Missing values become null, and a numeric username such as 17
    // is saved as the string "17".
    struct Case {
        const char* input;
        const char* saved;  // nullptr: no file
    };
    const Case cases[] = {
        {R"({"urls":["turn:127.0.0.1:3478?transport=udp"],"username":"u","credential":"c","ttl":600})",
         R"({"urls":["turn:127.0.0.1:3478?transport=udp"],"username":"u","credential":"c"})"},
        {R"({"urls":["turn:a","turns:b"]})", R"({"urls":["turn:a","turns:b"],"username":null,"credential":null})"},
        {R"({"urls":["turn:a"],"username":17,"credential":null})", R"({"urls":["turn:a"],"username":"17","credential":null})"},
        {R"({"urls":[]})", nullptr},
        {R"({"urls":"turn:a"})", nullptr},
        {R"({})", nullptr},
    };
    WebRtcGuard guard(Clock::system());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // Removed first so that a no-file case cannot pass on a file left by the previous case.
        QFile::remove(FileTable::selftestTurnFile());
        guard._saveTurnConfig(QJsonDocument::fromJson(c.input).object());
        if (c.saved)
            EXPECT_EQ(QJsonDocument::fromJson(readFile(FileTable::selftestTurnFile()).toUtf8()).object(),
                      QJsonDocument::fromJson(c.saved).object());
        else
            EXPECT_FALSE(QFile::exists(FileTable::selftestTurnFile()));
    }

    // An unwritable place is logged and ignored.
    QDir(FileTable::selftestTurnFile()).mkpath(".");
    // A directory now occupies the file's path, so writing fails. The failure is logged and the
    // call returns normally.
    guard._saveTurnConfig(QJsonDocument::fromJson(cases[0].input).object());
    EXPECT_TRUE(log.contains("[W][selftest] 写入自检 TURN 配置失败（忽略） | 异常: "));
}

// `markPcStart` writes a timestamp with milliseconds followed by ` clientId=` and the id.
// `clearPcMarker` deletes the file, and a second clear on a missing file does nothing.
TEST_F(GuardTest, MarkerIsWrittenAndCleared) {
    WebRtcGuard guard(Clock::system());
    guard.markPcStart("c-42");
    static const QRegularExpression form(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} clientId=c-42$)");
    EXPECT_TRUE(form.match(readFile(FileTable::peerCreateMarkerFile())).hasMatch()) << readFile(FileTable::peerCreateMarkerFile()).toStdString();
    guard.clearPcMarker();
    EXPECT_FALSE(QFile::exists(FileTable::peerCreateMarkerFile()));
    guard.clearPcMarker();  // nothing to delete: ignored
}

// ---------------------------------------------------------------------------------------
// Against the development service server

class GuardServerTest : public GuardTest {
protected:
    // One development server serves the whole suite. SetUp stops each test with the server's
    // output if it did not come up.
    static void SetUpTestSuite() { server = new DevServer(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        GuardTest::SetUp();
        ASSERT_TRUE(server->ok()) << server->output().toStdString();
    }
    static DevServer* server;
};
DevServer* GuardServerTest::server = nullptr;

// An HTTP 200 returns true. A 404 returns false but is logged at info level. A connection failure
// returns false with a warning. Only the first case adds an entry to the server's uploaded logs.
TEST_F(GuardServerTest, UploadLogSendsTheLogWithItsReason) {
    AppLog::i("test", "line before the upload");
    const qsizetype before = uploadedLogs(*server).size();
    struct Case {
        QString baseUrl;
        bool ok;
        QString logLine;
    };
    const Case cases[] = {
        {server->baseUrl(), true, R"(^.*\[I\]\[selftest\] 日志自动上报\(manual-banner\): HTTP 200 \{"ok":true,"logId":"[^"]+"\}$)"},
        {server->baseUrl() + "/elsewhere", false, R"(^.*\[I\]\[selftest\] 日志自动上报\(manual-banner\): HTTP 404 \S.*$)"},
        {QStringLiteral("http://127.0.0.1:%1").arg(freeLoopbackPort()), false,
         R"(^.*\[W\]\[selftest\] 日志自动上报失败\(manual-banner\) \| 异常: \S.*$)"},
    };
    WebRtcGuard guard(Clock::system());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baseUrl.toStdString());
        LogCapture lines;
        guard.baseUrl = c.baseUrl;
        // Starts as the opposite of the expected value, so a result that is never written cannot
        // pass.
        auto result = std::make_shared<bool>(!c.ok);
        auto collect = [](QCoro::Task<bool> t, std::shared_ptr<bool> out) -> QCoro::Task<> { *out = co_await std::move(t); };
        ASSERT_TRUE(runTask(collect(guard.uploadLog("manual-banner"), result), 12000));
        EXPECT_EQ(*result, c.ok);
        EXPECT_FALSE(lines.lines().filter(QRegularExpression(c.logLine)).isEmpty()) << lines.lines().join('\n').toStdString();
    }

    const QJsonArray logs = uploadedLogs(*server);
    ASSERT_EQ(logs.size(), before + 1);
    const QJsonObject uploaded = logs.last().toObject();
    // The upload carries the machine id, version `1.2`, platform `desktop`, and a tail ending with
    // the last log line, a blank line and the reason banner.
    EXPECT_EQ(uploaded.value("deviceId").toString(), MachineId::get());
    EXPECT_EQ(uploaded.value("version").toString(), "1.2");
    EXPECT_EQ(uploaded.value("platform").toString(), "desktop");
    const QString tail = uploaded.value("tail").toString();
    EXPECT_TRUE(tail.endsWith("[I][test] line before the upload\n\n===== 自动上报原因: manual-banner =====\n")) << tail.toStdString();
}

// A guard destroyed after `markPcStart` leaves the marker behind, as a run killed mid-connection
// would. `checkStaleMarker` logs its contents, deletes it, sets the stale warning once and uploads
// with reason `stale-marker`.
TEST_F(GuardServerTest, StaleMarkerWarnsUploadsAndSurvivesAPassingSelfTest) {
    const qsizetype before = uploadedLogs(*server).size();
    {
        // The previous run: died between marking and clearing.
        WebRtcGuard previous(Clock::system());
        previous.markPcStart("phone-1");
    }
    // Trimmed so the log comparison uses the marker text without surrounding whitespace.
    const QString marker = readFile(FileTable::peerCreateMarkerFile()).trimmed();
    ASSERT_TRUE(marker.endsWith(" clientId=phone-1"));

    WebRtcGuard guard(Clock::system());
    guard.baseUrl = server->baseUrl();
    ChangeCounter changes(guard);
    ASSERT_TRUE(runTask(guard.checkStaleMarker(), 12000));
    EXPECT_EQ(guard.warning(), kStaleWarning);
    EXPECT_EQ(guard.warningSource(), "stale");
    EXPECT_EQ(changes.count, 1);
    EXPECT_FALSE(QFile::exists(FileTable::peerCreateMarkerFile()));
    EXPECT_TRUE(log.contains("[E][selftest] SELFTEST_STALE 上次建连异常终止: " + marker));
    const QJsonArray logs = uploadedLogs(*server);
    ASSERT_EQ(logs.size(), before + 1);
    EXPECT_TRUE(logs.last().toObject().value("tail").toString().endsWith("\n===== 自动上报原因: stale-marker =====\n"));

    // It does not block phones, and a passing self-test leaves it.
    useChild(guard, kPassingChild);
    EXPECT_EQ(awaitOutcome(guard.gate(), 10000), kPassed);
    // A passing self-test leaves the stale warning in place, while the failing-run test shows a
    // pass clearing a selftest warning.
    EXPECT_EQ(guard.warning(), kStaleWarning);

    // Without a marker nothing happens.
    WebRtcGuard next(Clock::system());
    next.baseUrl = server->baseUrl();
    ASSERT_TRUE(runTask(next.checkStaleMarker(), 5000));
    EXPECT_FALSE(next.warning());
    EXPECT_EQ(next.warningSource(), "");
    // The second guard found no marker, so the upload count stays where the stale upload left it.
    EXPECT_EQ(uploadedLogs(*server).size(), before + 1);
}

} // namespace
