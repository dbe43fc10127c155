#include "core/identity_store.h"
#include "host/host_controller.h"
#include "support/fake_clock.h"
#include "support/test_env.h"
#include "ui/connect_page.h"
#include "ui/window_shell.h"
#include "ui_test_support.h"

#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

TEST(WindowShellTest, TitleSetterRefusesAnEmptyTitle) {
    WindowShell shell([] { return CloseAction::quit; });
    EXPECT_EQ(shell.setTitle("CorvinaNAS v1.2"), "");
    EXPECT_EQ(shell.windowTitle(), "CorvinaNAS v1.2");
    EXPECT_NE(shell.setTitle(""), "");
    EXPECT_EQ(shell.windowTitle(), "CorvinaNAS v1.2");
}

TEST(WindowShellTest, CloseButtonFollowsTheStoredChoice) {
    TempHome home;
    struct Case { QString stored; std::optional<CloseAction> asked; WindowShell::CloseOutcome outcome; bool visibleAfter; };
    // Offscreen has no tray: "minimise to tray" minimises the window instead.
    const Case cases[] = {
        {"quit", std::nullopt, WindowShell::CloseOutcome::quit, false},
        {"minimize", std::nullopt, WindowShell::CloseOutcome::minimized, true},
        {"ask", std::nullopt, WindowShell::CloseOutcome::cancelled, true},
        {"ask", CloseAction::quit, WindowShell::CloseOutcome::quit, false},
        {"ask", CloseAction::minimize, WindowShell::CloseOutcome::minimized, true},
    };
    for (const Case& c : cases) {
        IdentityStore::setCloseAction(c.stored);
        WindowShell shell([] { return IdentityStore::closeAction(); });
        int asked = 0;
        shell.askCloseChoice = [&] { ++asked; return c.asked; };
        shell.show();
        shell.close();
        EXPECT_EQ(shell.lastCloseOutcome(), c.outcome) << c.stored.toStdString() << "/" << (c.asked ? IdentityStore::closeActionText(*c.asked) : QString()).toStdString();
        EXPECT_EQ(asked, c.stored == "ask" ? 1 : 0);
        EXPECT_EQ(shell.isVisible(), c.visibleAfter);
    }
    // A quit leaves a queued quit request behind; the test's event loop must not run it.
    QCoreApplication::removePostedEvents(nullptr);
}

TEST(WindowShellTest, FirstFrameCallbackRunsOnce) {
    WindowShell shell([] { return CloseAction::quit; });
    int calls = 0;
    shell.afterFirstFrame([&] { ++calls; });
    shell.show();
    ASSERT_TRUE(spinUntil([&] { return calls == 1; }, 3000));
    shell.update();
    shell.repaint();
    spinUntil([] { return false; }, 100);
    EXPECT_EQ(calls, 1);
}

namespace {
// A controller whose registration does not start the real self-test child.
struct QuietController : HostController {
    explicit QuietController(Clock& clock) : HostController(clock) { setSelfTestHooks({}); }
};
} // namespace

TEST(ConnectPageTest, ShowsStateCodeAndReason) {
    TempHome home;
    FakeClock clock;
    QuietController controller(clock);
    RecordingEnv r;
    ConnectPage page(controller, r.env);
    EXPECT_TRUE(page.startButton()->isVisibleTo(&page));
    EXPECT_EQ(page.startButton()->text(), "开始使用");
    controller.link().listener().onRegistered("482913", false);
    // The page redraws once per event-loop turn, after the changes of that turn.
    ASSERT_TRUE(spinUntil([&] { return page.bootCodeLabel()->text().size() == 8; }));
    EXPECT_FALSE(page.startButton()->isVisibleTo(&page));
    // Registered without an administrator: one boot code, made by the host, shown and kept
    // across redraws.
    EXPECT_TRUE(page.bootCodeCard()->isVisibleTo(&page));
    const QString code = page.bootCodeLabel()->text();
    EXPECT_EQ(controller.model().bootAdminCode, code);
    spinUntil([] { return false; }, 50);  // what earlier steps announced is drawn by now
    int redraws = 0;
    QObject::connect(&controller, &HostController::changes, [&] { ++redraws; });
    controller.notify(HostChange::all);
    controller.notify(HostChange::all);
    controller.notify(HostChange::all);
    spinUntil([] { return false; }, 50);
    EXPECT_EQ(redraws, 1);
    EXPECT_EQ(page.bootCodeLabel()->text(), code);
    EXPECT_EQ(controller.model().actCodes.size(), 1u);
    controller.link().listener().onError("无法连接信令服务器，请检查网络后重试");
    ASSERT_TRUE(spinUntil([&] { return page.failureLabel()->isVisibleTo(&page); }));
    EXPECT_EQ(page.failureLabel()->text(), "无法连接信令服务器，请检查网络后重试");
}
