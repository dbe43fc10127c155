// The update schedule on a fake clock: periods, snoozes, the prompt's answers and the
// confirmed upgrade's results, with a stand-in server answer and stand-in dialogs.

#include "maintenance/update_service.h"

#include "core/async.h"
#include "core/wakeup.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

namespace {

// Finishes at once with the value it was given. The argument is taken by value, so the checker in
// Rig hands over whatever `reply` held when the check started.
QCoro::Task<std::optional<UpdateInfo>> answerWith(std::optional<UpdateInfo> info) { co_return info; }
QCoro::Task<bool> upgradeWith(bool ok) { co_return ok; }

// Records each UI call the service makes and draws nothing. `prompt` answers with `answer` unless
// `hold` makes it wait on `release` first.
struct FakeUi final : UpdateUi {
    bool context = true;
    // Starts as `later`. A nullopt answer plays a prompt the user dismissed without choosing.
    std::optional<Answer> answer = Answer::later;
    bool hold = false;  // keep the prompt open until `release` fires
    Wakeup release;
    // Counted on entry to `prompt`, before any wait, so a second prompt opened while one is held
    // would show up here.
    int prompts = 0;
    QStringList errors;
    int progressShown = 0;
    int progressClosed = 0;

    bool hasContext() const override { return context; }
    // Counts the call, suspends on `release` only while `hold` is set, then returns `answer` as
    // read after resuming. A test can therefore change the answer while the prompt is held, as the
    // dismissal test does.
    QCoro::Task<std::optional<Answer>> prompt(UpdateInfo) override {
        ++prompts;
        if (hold) co_await release;
        co_return answer;
    }
    void showError(const QString& message) override { errors << message; }
    void showProgress() override { ++progressShown; }
    void setProgress(std::optional<double>, const QString&) override {}
    void closeProgress() override { ++progressClosed; }
};

// Builds a server answer for version 2.0. The defaults carry a url and a 32-hex-digit md5, so a
// download answer goes all the way to the upgrader. Passing nullopt or an empty string for either
// one leads into the other branches.
UpdateInfo info(bool need, bool force = false, bool urgent = false, std::optional<QString> url = QStringLiteral("/releases/2.0/a.zip"),
                std::optional<QString> md5 = QStringLiteral("0123456789abcdef0123456789abcdef")) {
    UpdateInfo i;
    i.latest = QStringLiteral("2.0");
    i.needUpdate = need;
    i.force = force;
    i.urgent = urgent;
    i.url = url;
    i.md5 = md5;
    return i;
}

// The service with everything outside it replaced: the server's answer, the upgrade, the browser.
struct Rig {
    // Declared before `service`, so it is constructed first and outlives the service that holds
    // it. Advancing it fires the service's timers and moves the `nowMs` used for snoozes.
    FakeClock clock;
    FakeUi ui;
    UpdateService service{clock, [] { return QStringLiteral("http://127.0.0.1:9"); }};
    // The answer the replaced checker returns. A nullopt plays a failed check.
    std::optional<UpdateInfo> reply;
    // Counts server requests actually made. The tests use it to tell whether a snooze or an open
    // prompt suppressed a check.
    int checks = 0;
    bool upgradeOk = false;
    int upgrades = 0;
    QStringList opened;
    int exits = 0;

    // Replaces the checker, upgrader, browser and exit hooks with lambdas that capture `this`. A
    // copied Rig would still update the original's counters.
    Rig() {
        service.setUi(&ui);
        service.checker = [this] {
            ++checks;
            return answerWith(reply);
        };
        // Ignores the info, the phase callback and the refetch. It counts the call and resolves to
        // `upgradeOk`.
        service.upgrader = [this](UpdateInfo, UpdatePhaseCallback, UpdateRefetch) {
            ++upgrades;
            return upgradeWith(upgradeOk);
        };
        service.browser = [this](const QString& path) { opened << path; };
        // Counted, so that a launched upgrade does not end the test process.
        service.exitProcess = [this] { ++exits; };
    }
    // Runs one `_checkUpdate` to completion. The test stops if `runTask` reports it did not
    // finish.
    void check() { ASSERT_TRUE(runTask(service._checkUpdate())); }
};

// A `later` answer gives a snooze of 300'000 ms for any forced upgrade, urgent or not. An
// urgent-only upgrade gets 3'600'000 ms and an ordinary one gets 86'400'000 ms. The snooze ends
// exactly at `snoozeUntil`, not one millisecond later.
TEST(UpdateSchedule, LaterSilencesEveryCheckForFiveMinutesAnHourOrADay) {
    struct Case {
        const char* what;
        bool force;
        bool urgent;
        qint64 snoozeMs;
    };
    const Case cases[] = {
        {"a forced upgrade", true, false, 300'000},
        {"an important upgrade", false, true, 3'600'000},
        {"a forced and important upgrade", true, true, 300'000},
        {"an ordinary upgrade", false, false, 86'400'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.reply = info(true, c.force, c.urgent);
        rig.check();
        EXPECT_EQ(rig.ui.prompts, 1);
        // Set by the `later` answer. The clock has not moved since the check, so the expected
        // value is now plus the case's length.
        ASSERT_TRUE(rig.service.snoozeUntil);
        EXPECT_EQ(*rig.service.snoozeUntil, rig.clock.nowMs() + c.snoozeMs);
        // The server announces the version again just before the snooze ends: no request.
        rig.clock.advance(c.snoozeMs - 1);
        const int before = rig.checks;
        rig.check();
        // At snoozeMs - 1 the check returns before asking the server.
        EXPECT_EQ(rig.checks, before);
        // At now == snoozeUntil the snooze has ended, so this check makes a request and prompts
        // again.
        rig.clock.advance(1);
        rig.check();
        EXPECT_EQ(rig.checks, before + 1);
        EXPECT_EQ(rig.ui.prompts, 2);
    }
}

// After `start`, the period is 21'600'000 ms. An urgent answer switches it to 300'000 ms, and it
// stays there until a check reports no new version. A failed check (nullopt) keeps the current
// period. A line is logged only when the mode actually switches.
TEST(UpdateSchedule, PeriodFollowsTheServersUrgency) {
    struct Step {
        const char* what;
        std::optional<UpdateInfo> reply;
        qint64 periodMs;
        // `""` means the step expects no `[I][update]` line at all.
        const char* logged;  // "" = nothing about the period
    };
    const Step steps[] = {
        {"an ordinary new version keeps 6 hours", info(true), 21'600'000, ""},
        {"an important one switches to 5 minutes", info(true, false, true), 300'000, "[I][update] 重要升级模式：切换为每 5 分钟高频检查"},
        {"an ordinary one in urgent mode keeps 5 minutes", info(true), 300'000, ""},
        {"a failed check changes nothing", std::nullopt, 300'000, ""},
        {"a forced one stays at 5 minutes", info(true, true), 300'000, ""},
        {"no new version restores 6 hours", info(false), 21'600'000, "[I][update] 服务器已无重要升级，恢复每 6 小时常规检查"},
    };
    Rig rig;
    rig.reply = info(false);
    // `start` checks once immediately, then arms the periodic timer at the ordinary period.
    rig.service.start();
    EXPECT_EQ(rig.checks, 1);
    EXPECT_EQ(rig.service.timerPeriodMs(), 21'600'000);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        LogCapture log;
        rig.reply = s.reply;
        // Each step prompts with `later`, which sets a snooze that could outlast the period, for
        // example 24 h against 6 h. Clearing it lets the timer's check reach the server.
        rig.service.snoozeUntil.reset();
        const int before = rig.checks;
        // The periodic timer makes the check.
        rig.clock.advance(rig.service.timerPeriodMs());
        // The condition is never true, so this just runs the event loop for 10 ms while the
        // timer-driven check completes.
        spinUntil([] { return false; }, 10);
        EXPECT_EQ(rig.checks, before + 1);
        EXPECT_EQ(rig.service.timerPeriodMs(), s.periodMs);
        // `*s.logged` is nonzero only for a non-empty expected line.
        if (*s.logged) EXPECT_TRUE(log.contains(QString::fromUtf8(s.logged)));
        else EXPECT_FALSE(log.contains(QStringLiteral("[I][update]")));
    }
}

TEST(UpdateSchedule, NoCheckWhilePromptIsOpenAndAReopenedPromptAfterADismissal) {
    Rig rig;
    rig.reply = info(true);
    rig.ui.hold = true;
    // Started without waiting. With `hold` set, the prompt suspends and the service keeps
    // `dialogShowing` true.
    detach(rig.service._checkUpdate());
    EXPECT_TRUE(rig.service.dialogShowing);
    // A check while the prompt is open makes no request and opens no second prompt.
    rig.check();  // the server's notice while the prompt is open
    EXPECT_EQ(rig.checks, 1);
    EXPECT_EQ(rig.ui.prompts, 1);

    LogCapture log;
    rig.ui.answer.reset();  // dismissed
    rig.ui.hold = false;
    // The expectation right after relies on `fire` resuming the held prompt before it returns. A
    // nullopt answer clears `dialogShowing`, logs the warning and schedules a reopen.
    rig.ui.release.fire();
    EXPECT_FALSE(rig.service.dialogShowing);
    EXPECT_TRUE(log.contains(QStringLiteral("[W][update] 升级弹窗被关闭/顶掉，延迟后重新弹出")));
    // The reopen is delayed by 800 ms. At 799 ms no new check has run yet.
    rig.clock.advance(799);
    EXPECT_EQ(rig.checks, 1);
    // Switched back to `later` before the delay ends, so the reopened prompt does not get
    // dismissed again.
    rig.ui.answer = UpdateUi::Answer::later;
    rig.clock.advance(1);
    spinUntil([&] { return rig.checks == 2; }, 1000);
    // The reopen goes through a fresh check, so the request count rises with the prompt count.
    EXPECT_EQ(rig.checks, 2);
    EXPECT_EQ(rig.ui.prompts, 2);
}

// Without a navigation context the prompt is skipped and a warning is logged. The forced answer
// still switches the service into urgent mode.
TEST(UpdateSchedule, WithoutAWindowThePromptIsSkipped) {
    Rig rig;
    rig.reply = info(true, true);
    rig.ui.context = false;
    LogCapture log;
    rig.check();
    EXPECT_EQ(rig.ui.prompts, 0);
    EXPECT_TRUE(rig.service.urgentMode);
    EXPECT_TRUE(log.contains(QStringLiteral("[W][update] 导航上下文不可用，升级弹窗被跳过")));
}

// With a download answer, a missing url does nothing. A missing or empty md5 opens the download
// page with an error and never calls the upgrader. A failed upgrade opens the page with an error.
// A successful one requests process exit.
TEST(UpdatePrompt, UpgradeAnswer) {
    struct Case {
        const char* what;
        UpdateInfo reply;
        bool upgradeOk;
        int upgrades;
        QStringList opened;
        QStringList errors;
        int exits;
    };
    const QString url = QStringLiteral("/releases/2.0/a.zip");
    const Case cases[] = {
        {"no url: nothing", info(true, false, false, std::nullopt), false, 0, {}, {}, 0},
        {"no checksum: the download page", info(true, false, false, url, std::nullopt), false, 0, {url},
         {QStringLiteral("服务器未提供升级包校验信息，已为你打开下载页面，请手动下载并解压覆盖程序目录")}, 0},
        {"an empty checksum: the download page", info(true, false, false, url, QString()), false, 0, {url},
         {QStringLiteral("服务器未提供升级包校验信息，已为你打开下载页面，请手动下载并解压覆盖程序目录")}, 0},
        {"a failed upgrade: the download page", info(true), false, 1, {url},
         {QStringLiteral("自动升级失败，已为你打开下载页面，请手动下载并解压覆盖程序目录")}, 0},
        {"a launched upgrade ends the process", info(true), true, 1, {}, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.reply = c.reply;
        rig.upgradeOk = c.upgradeOk;
        rig.ui.answer = UpdateUi::Answer::download;
        rig.check();
        EXPECT_EQ(rig.ui.prompts, 1);
        EXPECT_EQ(rig.upgrades, c.upgrades);
        EXPECT_EQ(rig.opened, c.opened);
        EXPECT_EQ(rig.ui.errors, c.errors);
        EXPECT_EQ(rig.exits, c.exits);
        // The progress dialog is shown and closed once per upgrader call, and never when the
        // upgrader is not reached.
        EXPECT_EQ(rig.ui.progressShown, c.upgrades);
        EXPECT_EQ(rig.ui.progressClosed, c.upgrades);
        // `upgrading` is still set afterwards only when the upgrade launched and exit was
        // requested.
        EXPECT_EQ(rig.service.upgrading, c.exits == 1);
    }
}

// `upgradeNow` never prompts. Each outcome that does not end the process reaches the callback
// exactly once as (false, message), and a launched upgrade calls back nothing. A missing url is
// reported as already up to date. A missing window is refused before the upgrader runs.
TEST(UpgradeNow, EveryOutcomeThatDoesNotEndTheProcessIsReported) {
    struct Case {
        const char* what;
        std::optional<UpdateInfo> reply;
        bool upgradeOk;
        bool window;
        QStringList results;
        QStringList opened;
    };
    const QString url = QStringLiteral("/releases/2.0/a.zip");
    const Case cases[] = {
        {"no answer", std::nullopt, false, true, {QStringLiteral("false 无法连接服务器，请稍后再试")}, {}},
        {"up to date", info(false), false, true, {QStringLiteral("false 当前已是最新版本，无需升级")}, {}},
        {"no url", info(true, false, false, std::nullopt), false, true, {QStringLiteral("false 当前已是最新版本，无需升级")}, {}},
        {"no checksum", info(true, false, false, url, std::nullopt), false, true,
         {QStringLiteral("false 服务器未提供升级包校验信息，已打开下载页面")}, {url}},
        {"no window", info(true), false, false, {QStringLiteral("false 界面未就绪，无法执行升级")}, {}},
        {"the upgrade failed", info(true), false, true, {QStringLiteral("false 自动升级失败，请到电脑前手动处理")}, {url}},
        {"the upgrade launched", info(true), true, true, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.reply = c.reply;
        rig.upgradeOk = c.upgradeOk;
        rig.ui.context = c.window;
        QStringList results;
        // Joins ok and message into one string, so each case can list the exact calls in order.
        ASSERT_TRUE(runTask(rig.service.upgradeNow([&results](bool ok, const QString& m) {
            results << (ok ? QStringLiteral("true ") : QStringLiteral("false ")) + m;
        })));
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(rig.opened, c.opened);
        EXPECT_EQ(rig.ui.prompts, 0);
    }
}

// When `upgrading` is already set, `upgradeNow` returns at once without contacting the server or
// calling back.
TEST(UpgradeNow, WhileAnUpgradeRunsNeitherChecksNorCallsBack) {
    Rig rig;
    rig.reply = info(true);
    rig.service.upgrading = true;
    int calls = 0;
    ASSERT_TRUE(runTask(rig.service.upgradeNow([&calls](bool, const QString&) { ++calls; })));
    EXPECT_EQ(rig.checks, 0);
    EXPECT_EQ(calls, 0);
}

} // namespace
