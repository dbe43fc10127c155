#include "core/async.h"
#include "host/host_test_support.h"
#include "ui/connect_page.h"
#include "ui_test_support.h"

#include <QPushButton>

#include <gtest/gtest.h>

namespace {
QPushButton* button(QWidget& page, const QString& text) {
    for (QPushButton* b : page.findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}
} // namespace

TEST(ConnectPageStart, AStartByItselfRetriesAndDisconnectingForgetsIt) {
    Host h;
    RecordingEnv r;
    ConnectPage page(h.controller, r.env);
    // The host was online when it last ran: it connects by itself and keeps trying.
    detach(page.startConnect(/*automatic=*/true));
    ASSERT_TRUE(spinUntil([&] { return h.link->connects == 1; }));
    EXPECT_TRUE(h.link->retryUntilConnected());
    h.link->listener().onRegistered("123456", false);
    // Registered without an administrator: the page waits on the boot code for the first phone.
    ASSERT_TRUE(spinUntil([&] { return page.bootCodeCard()->isVisibleTo(&page); }));
    EXPECT_TRUE(page.connecting());
    ASSERT_TRUE(h.drain());
    EXPECT_TRUE(IdentityStore::autoConnect());

    // "断开": the next start waits for the user again.
    QPushButton* disconnect = button(page, "断开");
    ASSERT_TRUE(disconnect);
    disconnect->click();
    ASSERT_TRUE(spinUntil([&] { return h.link->disposes > 0 && h.controller.model().state == HostState::idle && !page.connecting(); }));
    ASSERT_TRUE(h.drain());
    EXPECT_FALSE(IdentityStore::autoConnect());

    // "开始使用" reports a server it cannot reach, as it always did.
    button(page, "开始使用")->click();
    ASSERT_TRUE(spinUntil([&] { return h.link->connects == 2; }));
    EXPECT_FALSE(h.link->retryUntilConnected());
    h.link->listener().onError("无法连接信令服务器，请检查网络后重试");
    ASSERT_TRUE(spinUntil([&] { return !page.connecting(); }));
}
