#include "platform/display_awake.h"
#include "support/fake_screensaver.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

TEST(DisplayAwake, HoldsAndReleasesThroughTheDesktopsScreensaverService) {
    FakeScreenSaver desktop;
    ASSERT_FALSE(desktop.address().isEmpty()) << "dbus-daemon (Debian's dbus-daemon) is needed";
    {
        DisplayAwake awake(QStringLiteral("正在播放视频"), desktop.address());
        awake.setHeld(true);
        awake.setHeld(true);  // already held: asked once
        ASSERT_TRUE(spinUntil([&] { return desktop.held.size() == 1; }));
        EXPECT_EQ(desktop.calls, QStringList({"Inhibit mirohost 正在播放视频 -> 41"}));
        awake.setHeld(false);
        ASSERT_TRUE(spinUntil([&] { return desktop.held.isEmpty(); })) << desktop.calls.join(';').toStdString();
        EXPECT_EQ(desktop.calls.last(), "UnInhibit 41");

        // Released before the desktop answered: the cookie it then gives is handed back at once.
        awake.setHeld(true);
        awake.setHeld(false);
        ASSERT_TRUE(spinUntil([&] { return desktop.calls.size() == 4; }));
        EXPECT_EQ(desktop.calls.mid(2), QStringList({"Inhibit mirohost 正在播放视频 -> 42", "UnInhibit 42"}));
        EXPECT_FALSE(awake.held());

        // Held when it goes away: released too.
        awake.setHeld(true);
        ASSERT_TRUE(spinUntil([&] { return desktop.held.size() == 1; }));
    }
    ASSERT_TRUE(spinUntil([&] { return desktop.held.isEmpty(); }));
    EXPECT_EQ(desktop.calls.last(), "UnInhibit 43");
}

TEST(DisplayAwake, ADesktopWithoutTheServiceOrABusIsReportedNotFatal) {
    FakeScreenSaver bare(false);
    ASSERT_FALSE(bare.address().isEmpty());
    DisplayAwake awake(QStringLiteral("x"), bare.address());
    QStringList errors;
    QObject::connect(&awake, &DisplayAwake::failed, [&](const QString& e) { errors << e; });
    awake.setHeld(true);
    ASSERT_TRUE(spinUntil([&] { return errors.size() == 1; }));
    awake.setHeld(false);
    // No bus at all: nothing to ask, nothing reported, the hold is still tracked.
    DisplayAwake gone(QStringLiteral("x"), QStringLiteral("unix:path=/nonexistent/mirohost-bus"));
    gone.setHeld(true);
    EXPECT_TRUE(gone.held());
    gone.setHeld(false);
    EXPECT_FALSE(gone.held());
}
