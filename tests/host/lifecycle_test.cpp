/*
 * Tests the host controller's lifecycle: which HostState each server or session event leads to,
 * what a registration starts, how a reset wipes the local identity while keeping the host token,
 * device name, machine id and transfers file, maintenance mode with its 30-second retry timer, the
 * offline switch, version, upgrade, kick and error handling, and the remembered auto-connect flag.
 * Each test builds a Host on a fresh profile folder and a fake clock. It fires events through the
 * recording link's listener or the session manager's listener, then checks the model, captured
 * logs, recorded calls and files. Work that finishes on a later event-loop turn is awaited with
 * runTask, drain or spinUntil.
 */
#include "core/identity_store.h"
#include "core/machine_id.h"
#include "host/host_test_support.h"
#include "host/users.h"

#include <gtest/gtest.h>

namespace {

// Puts a session straight into the controller's session manager, so a test can have an open or
// closed data channel without any network. The returned pointer stays owned by the manager.
PeerSession* addSession(HostController& c, const QString& id, bool open) {
    auto* s = c.peerSessions().addSession(std::make_unique<PeerSession>(id));
    s->setChannelOpen(open);
    return s;
}

} // namespace

// Each row starts a fresh Host, forces the model to `from`, fires one event and waits up to 2000
// ms for `to`, because setOnline, connect and the reset finish asynchronously. Rows whose two
// states are equal check that the event leaves the state alone. For example, "a connection goes
// down while a user is online" first adds a user holding client id c9, so losing c1 still leaves
// someone online and the host stays peerConnected.
TEST(Lifecycle, TransitionTable) {
    using S = HostState;
    // One transition: a name for the trace, the forced start state, the event and the state
    // expected after it.
    struct Case {
        const char* name;
        S from;
        std::function<void(Host&)> event;
        S to;
    };
    // A service error only moves an offline host to idle. Maintenance and a server-ordered reset
    // drop any online state to idle, and so does an explicit connect, because it starts a fresh
    // registration.
    const Case cases[] = {
        {"registration", S::idle, [](Host& h) { h.link->listener().onRegistered("111111", false); }, S::registered},
        {"registration with reset", S::offline, [](Host& h) { h.link->listener().onRegistered("111111", true); }, S::registered},
        {"a connection comes up", S::registered, [](Host& h) { h.peers->listener().onConnectionChanged("c1", true); }, S::peerConnected},
        {"a connection goes down, nothing open, nobody online", S::peerConnected,
         [](Host& h) { h.peers->listener().onConnectionChanged("c1", false); }, S::registered},
        {"a connection goes down while another channel is open", S::peerConnected,
         [](Host& h) { addSession(h.controller, "c2", true); h.peers->listener().onConnectionChanged("c1", false); }, S::peerConnected},
        {"a connection goes down while a user is online", S::peerConnected,
         [](Host& h) { h.controller.model().users.push_back(makeUser("d", "n", "c9")); h.peers->listener().onConnectionChanged("c1", false); }, S::peerConnected},
        // Decision: late session notices do not move a host that is not online.
        {"a late connection notice while offline", S::offline, [](Host& h) { h.peers->listener().onConnectionChanged("c1", true); }, S::offline},
        {"a late disconnection notice while idle", S::idle, [](Host& h) { h.peers->listener().onConnectionChanged("c1", false); }, S::idle},
        {"the last phone disconnects", S::peerConnected,
         [](Host& h) { h.controller.model().users.push_back(makeUser("d", "n", "c1")); h.link->listener().onPeerDisconnected("c1", "d"); }, S::registered},
        {"one of two phones disconnects", S::peerConnected,
         [](Host& h) {
             h.controller.model().users.push_back(makeUser("d", "n", "c1"));
             h.controller.model().users.push_back(makeUser("e", "n", "c2"));
             h.link->listener().onPeerDisconnected("c1", "d");
         },
         S::peerConnected},
        {"a phone disconnects while offline", S::offline,
         [](Host& h) { h.controller.model().users.push_back(makeUser("d", "n", "c1")); h.link->listener().onPeerDisconnected("c1", "d"); }, S::offline},
        {"a service error while offline", S::offline, [](Host& h) { h.link->listener().onError("x"); }, S::idle},
        {"a service error while registered", S::registered, [](Host& h) { h.link->listener().onError("x"); }, S::registered},
        {"a service error while connected", S::peerConnected, [](Host& h) { h.link->listener().onError("x"); }, S::peerConnected},
        {"maintenance begins", S::peerConnected, [](Host& h) { h.link->listener().onMaintenance("升级中"); }, S::idle},
        {"maintenance broadcast", S::registered, [](Host& h) { h.link->listener().onMaintenanceNotify(true, ""); }, S::idle},
        {"maintenance off broadcast", S::registered, [](Host& h) { h.link->listener().onMaintenanceNotify(false, ""); }, S::registered},
        {"server-ordered reset", S::peerConnected, [](Host& h) { h.link->listener().onResetRequested(); }, S::idle},
        {"going offline", S::registered, [](Host& h) { ASSERT_TRUE(runTask(h.controller.setOnline(false))); }, S::offline},
        {"going offline while idle does nothing", S::idle, [](Host& h) { ASSERT_TRUE(runTask(h.controller.setOnline(false))); }, S::idle},
        {"going online from offline connects", S::offline, [](Host& h) { ASSERT_TRUE(runTask(h.controller.setOnline(true))); }, S::idle},
        {"going online while online does nothing", S::peerConnected,
         [](Host& h) { ASSERT_TRUE(runTask(h.controller.setOnline(true))); }, S::peerConnected},
        {"connect", S::peerConnected, [](Host& h) { ASSERT_TRUE(h.connect()); }, S::idle},
        {"disconnect", S::registered, [](Host& h) { ASSERT_TRUE(runTask(h.controller.disconnect())); }, S::idle},
        {"a refused version leaves the state", S::idle, [](Host& h) { h.link->listener().onVersionBlocked("1.3"); }, S::idle},
        {"a kick leaves the state", S::registered, [](Host& h) { h.link->listener().onKicked("另一台电脑登录"); }, S::registered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Host per row, so no model, file or timer from an earlier row carries over; each
        // Host has its own TempHome.
        Host h;
        // The start state is assigned directly rather than reached through events, so each row
        // exercises exactly one transition.
        h.controller.model().state = c.from;
        c.event(h);
        // On timeout, the message shows the state that was actually reached, as text.
        ASSERT_TRUE(spinUntil([&] { return h.controller.model().state == c.to; }, 2000)) << hostStateText(h.controller.model().state).toStdString();
    }
}

// Connecting hands the server URL to the self-test hook. A registration then moves to registered,
// stores the pair code, logs, syncs shares once, initialises the wall once and runs one self-test.
TEST_F(HostTest, RegistrationStartsSharesWallAndSelfTest) {
    controller.shares().createShare(home.path(), {"download"});
    // Creating the share may already sync; clearing the record makes the later count of one belong
    // to the registration alone.
    controller.shareSyncs.clear();
    ASSERT_TRUE(connect());
    EXPECT_EQ(controller.guardBaseUrl, "http://127.0.0.1:3999");
    // Captures log lines written from here on.
    LogCapture logs;
    // Without a TURN offer from a join, the server's credentials are fetched for the self-test.
    controller.turnToFetch = QJsonObject{{"urls", "turn:127.0.0.1:3478"}};
    link->listener().onRegistered("654321", false);
    EXPECT_EQ(controller.model().state, HostState::registered);
    EXPECT_EQ(controller.model().pairCode, "654321");
    EXPECT_TRUE(logs.contains("[I][host] 注册成功: 配对码=654321"));
    EXPECT_EQ(controller.shareSyncs.size(), 1);
    EXPECT_EQ(controller.wallInits, 1);
    // The self-test is started asynchronously after the registration handler returns, hence the
    // wait.
    ASSERT_TRUE(spinUntil([&] { return controller.selfTests.size() == 1; }));
    EXPECT_EQ(controller.turnFetches, 1);
    // The fetched TURN object reaches the self-test hook unchanged.
    EXPECT_EQ(controller.selfTests.front(), controller.turnToFetch);

    // With a join's TURN offer, that one is used.
    PhoneJoin join;
    join.turn = QJsonObject{{"urls", "turn:from-join"}};
    // Once the session manager holds a join's TURN offer, the second registration uses it: the
    // fetch count stays at one and the self-test gets peers->turn().
    peers->acceptJoinOffer(join);
    link->listener().onRegistered("654321", false);
    ASSERT_TRUE(spinUntil([&] { return controller.selfTests.size() == 2; }));
    EXPECT_EQ(controller.turnFetches, 1);
    EXPECT_EQ(controller.selfTests.back(), peers->turn());
}

// The gate and the PC start and clear markers exposed by the session listener are routed to the
// controller's SelfTestHooks. With gateFailure set, the gate yields that message.
TEST_F(HostTest, SelfTestGuardIsWiredIntoTheService) {
    controller.gateFailure = "自检失败";
    std::optional<QString> result;
    // The gate returns a task, awaited inside a coroutine so that runTask can drive it to
    // completion.
    auto gate = [&]() -> QCoro::Task<> { auto t = peers->listener().selfTestGate();
        result = co_await std::move(t); };
    ASSERT_TRUE(runTask(gate()));
    EXPECT_EQ(result, "自检失败");
    peers->listener().markPcStart("c1");
    peers->listener().clearPcMarker();
    EXPECT_EQ(controller.marks, (QStringList{"start:c1", "clear"}));
}

namespace {
// Fills every identity file and the files that must survive a reset.
void populate(Host& h) {
    // Sets up an admin through the boot code, a share, a removed device, an activation code, a
    // device name and a transfers file, so that a later wipe has something to remove and something
    // to keep.
    h.makeAdmin("c-a", "dev-a");
    h.controller.shares().createShare(h.home.path(), {"download"});
    h.controller.users()._addRemovedDevice("gone");
    h.controller.codes().generateActCode();
    IdentityStore::writeDeviceName("客厅电脑");
    Host::write(FileTable::transfersFile(), "[]");
    // Writes go through the file queue; draining it makes the existence checks below see the files
    // on disk.
    ASSERT_TRUE(h.drain());
    for (const QString& f : FileTable::identityFilesForReset()) ASSERT_TRUE(QFile::exists(f)) << f.toStdString();
}

// Checks that every in-memory identity collection and admin flag is empty. It checks that each
// reset file is gone while the transfers file, the host token, the device name and the machine id
// survive. It also checks that the service's acknowledgement reset ran exactly once.
void expectWiped(Host& h, const QString& token, const QString& machineId) {
    EXPECT_TRUE(h.controller.model().users.empty());
    EXPECT_TRUE(h.controller.model().shares.empty());
    EXPECT_TRUE(h.controller.model().actCodes.empty());
    EXPECT_TRUE(h.controller.model().removedDevices.isEmpty());
    EXPECT_TRUE(h.controller.model().grantedDevices.isEmpty());
    EXPECT_FALSE(h.controller.model().hasAdmin());
    EXPECT_FALSE(h.controller.model().bootAdminCode);
    EXPECT_FALSE(h.controller.model().pendingAdminRequest);
    // Deletions also pass through the queue, so it is drained before the files are checked.
    ASSERT_TRUE(h.drain());
    for (const QString& f : FileTable::identityFilesForReset()) EXPECT_FALSE(QFile::exists(f)) << f.toStdString();
    EXPECT_TRUE(QFile::exists(FileTable::transfersFile()));
    EXPECT_EQ(IdentityStore::loadOrCreateHostToken(), token);
    EXPECT_EQ(IdentityStore::deviceName(), "客厅电脑");
    EXPECT_EQ(MachineId::get(), machineId);
    EXPECT_EQ(h.controller.ackResets, 1);
}
} // namespace

// A registration carrying the reset flag ends in registered with its new pair code, wipes the
// identity and skips the usual registration work: no share sync, no self-test and no success log.
TEST_F(HostTest, RegistrationWithResetWipesTheIdentity) {
    populate(*this);
    // The token and machine id are read before the reset so they can be compared after it.
    const QString token = link->hostToken();
    const QString machineId = MachineId::get();
    controller.shareSyncs.clear();
    LogCapture logs;
    link->listener().onRegistered("777777", true);
    EXPECT_EQ(controller.model().state, HostState::registered);
    // Decision: the code that came with the reset belongs to the fresh host and stays.
    EXPECT_EQ(controller.model().pairCode, "777777");
    expectWiped(*this, token, machineId);
    EXPECT_TRUE(logs.contains("[I][host] 注册响应携带重置标记，清理本地身份（全新状态）"));
    // The deletion summary is logged only after the asynchronous deletion ends, hence spinUntil.
    EXPECT_TRUE(spinUntil([&] { return logs.contains("[I][host] 重置：本地身份文件已删除 5 个（全新状态）"); }));
    // Neither the share synchronisation nor the self-test runs.
    EXPECT_TRUE(controller.shareSyncs.isEmpty());
    EXPECT_TRUE(controller.selfTests.isEmpty());
    EXPECT_FALSE(logs.contains("注册成功"));
}

// A server-ordered reset from peerConnected disposes the link once, returns to idle with a failure
// reason and returnToStart set, clears the pair code and wipes the identity.
TEST_F(HostTest, ServerOrderedResetReturnsToTheStartPage) {
    populate(*this);
    const QString token = link->hostToken();
    const QString machineId = MachineId::get();
    controller.model().state = HostState::peerConnected;
    LogCapture logs;
    link->listener().onResetRequested();
    // returnToStart is the last effect of the asynchronous reset, so waiting on it covers the
    // rest.
    ASSERT_TRUE(spinUntil([&] { return controller.model().returnToStart; }));
    EXPECT_EQ(controller.model().state, HostState::idle);
    EXPECT_EQ(controller.model().failureReason, "本电脑已被后台重置（重新交付），请重新连接进入全新状态");
    EXPECT_EQ(link->disposes, 1);
    EXPECT_EQ(controller.model().pairCode, "");
    EXPECT_TRUE(logs.contains("[I][host] 后台重置本机，清理本地身份并断开信令"));
    expectWiped(*this, token, machineId);

    // The next connect starts a fresh host that offers the boot code again.
    ASSERT_TRUE(connect());
    EXPECT_FALSE(controller.model().hasAdmin());
    EXPECT_TRUE(controller.codes().ensureBootAdminCode());
}

// Deletion follows a fixed order and stops at the first failure. Replacing the users file with a
// non-empty folder makes its removal fail, so adminFile before it is gone, sharesFile after it
// remains and no success summary is logged.
TEST_F(HostTest, ResetDeletionStopsAtTheFirstFailure) {
    populate(*this);
    // users.json (second in the order) is a folder with content: it cannot be removed.
    ASSERT_TRUE(QFile::remove(FileTable::usersFile()));
    ASSERT_TRUE(QDir().mkpath(FileTable::usersFile() + "/inside"));
    LogCapture logs;
    // Calls the lifecycle's deletion directly, so only the deletion behaviour is exercised, not a
    // full reset.
    ASSERT_TRUE(runTask(controller.lifecycle()._deleteIdentityFiles()));
    EXPECT_TRUE(logs.contains("[W][host] 重置：删除本地身份文件失败"));
    EXPECT_FALSE(logs.contains("本地身份文件已删除"));
    EXPECT_FALSE(QFile::exists(FileTable::adminFile()));  // before the failure
    EXPECT_TRUE(QFile::exists(FileTable::sharesFile()));  // after it: left in place
}

// Entering maintenance records the message, clears the failure reason, goes idle, drops every
// phone and session and arms one retry timer.
TEST_F(HostTest, MaintenanceEntersOnceAndRetriesWithoutOverlap) {
    ASSERT_TRUE(connect());
    link->listener().onRegistered("123456", false);
    join("c1", "d1");
    addSession(controller, "c1", true);
    controller.model().failureReason = "old";
    LogCapture logs;
    link->listener().onMaintenance("维护中");
    EXPECT_EQ(controller.model().maintenanceMessage, "维护中");
    EXPECT_EQ(controller.model().state, HostState::idle);
    EXPECT_FALSE(controller.model().failureReason);
    EXPECT_EQ(controller.model().onlineCount(), 0);  // phones dropped
    EXPECT_EQ(controller.peerSessions().session("c1"), nullptr);
    EXPECT_TRUE(logs.contains("[I][host] 服务器维护中: 维护中"));
    EXPECT_TRUE(logs.contains("[W][host] 进入维护态: 维护中"));
    // Snapshot of the active timer count, used to show that a repeated notice arms no second
    // timer.
    const int timers = clock.activeTimers();

    // A second notice keeps the first message and adds no timer; "off" changes nothing.
    link->listener().onMaintenanceNotify(true, "另一条");
    link->listener().onMaintenanceNotify(false, "");
    EXPECT_EQ(controller.model().maintenanceMessage, "维护中");
    EXPECT_EQ(clock.activeTimers(), timers);
    EXPECT_TRUE(logs.contains("[I][host] 服务器维护状态广播: 开启"));
    EXPECT_TRUE(logs.contains("[I][host] 服务器维护状态广播: 关闭"));

    // Each 30 s tick starts one attempt; a running attempt makes the next ticks pass.
    const int connectsBefore = link->connects;
    // While holdConnect is true, the link's connect keeps sleeping in 100 ms steps, so the attempt
    // stays running.
    link->holdConnect = true;
    // 29,999 ms is one short of the 30,000 ms interval, so no attempt yet; the next single
    // millisecond fires the tick.
    clock.advance(29'999);
    EXPECT_EQ(link->connects, connectsBefore);
    clock.advance(1);
    ASSERT_TRUE(spinUntil([&] { return link->connects == connectsBefore + 1; }));
    EXPECT_TRUE(controller.model().maintenanceRetrying);
    EXPECT_EQ(logs.matching("维护模式自动重连尝试（每 30 秒）").size(), 1);
    // Two more ticks while the attempt is held: maintenanceRetrying makes them pass, so neither
    // connects nor the attempt log grow.
    clock.advance(30'000);
    clock.advance(30'000);
    QCoreApplication::processEvents();
    EXPECT_EQ(link->connects, connectsBefore + 1);
    EXPECT_EQ(logs.matching("维护模式自动重连尝试（每 30 秒）").size(), 1);

    // The attempt ends (still in maintenance): the next tick tries again.
    link->holdConnect = false;
    // Releasing the hold lets the connect return after its next 100 ms sleep, which clears
    // maintenanceRetrying.
    clock.advance(100);
    ASSERT_TRUE(spinUntil([&] { return !controller.model().maintenanceRetrying; }));
    // The following tick starts a second attempt, which ends at once because nothing holds it.
    clock.advance(30'000);
    ASSERT_TRUE(spinUntil([&] { return link->connects == connectsBefore + 2; }));
    ASSERT_TRUE(spinUntil([&] { return !controller.model().maintenanceRetrying; }));

    // The first accepted registration ends maintenance and its timer.
    link->listener().onRegistered("222222", false);
    EXPECT_FALSE(controller.model().maintenanceMessage);
    EXPECT_FALSE(controller.model().maintenanceRetryTimer);
    EXPECT_TRUE(logs.contains("[I][host] 维护结束，重连成功，退出维护态"));
    // 120,000 ms covers four intervals; an unchanged connect count shows the timer is gone.
    clock.advance(120'000);
    QCoreApplication::processEvents();
    EXPECT_EQ(link->connects, connectsBefore + 2);
}

// With the message cleared by hand, the timer's next tick removes the timer instead of connecting.
TEST_F(HostTest, ManualReconnectDuringMaintenanceStopsTheTimerAtItsNextTick) {
    // An empty message still sets the optional, so maintenance is on and the timer is armed.
    link->listener().onMaintenance("");
    EXPECT_EQ(controller.model().maintenanceMessage, "");  // set, even if empty
    ASSERT_TRUE(controller.model().maintenanceRetryTimer);
    controller.model().maintenanceMessage.reset();  // what the maintenance screen's button does
    const int connects = link->connects;
    clock.advance(30'000);
    QCoreApplication::processEvents();
    EXPECT_FALSE(controller.model().maintenanceRetryTimer);
    EXPECT_EQ(link->connects, connects);
}

// Going offline sets offline, clears the pair code and active downloads and disposes the link
// once; going online again connects once more.
TEST_F(HostTest, OfflineSwitch) {
    ASSERT_TRUE(connect());
    link->listener().onRegistered("123456", false);
    // A recorded download, so the switch can be seen clearing it.
    controller.downloads().activeDownloads.insert("c1");
    LogCapture logs;
    ASSERT_TRUE(runTask(controller.setOnline(false)));
    EXPECT_EQ(controller.model().state, HostState::offline);
    EXPECT_EQ(controller.model().pairCode, "");
    EXPECT_TRUE(controller.downloads().activeDownloads.isEmpty());
    EXPECT_EQ(link->disposes, 1);  // goOffline disposes
    EXPECT_TRUE(logs.contains("[I][host] 切换为离线，停止接受手机端连接"));
    const int connects = link->connects;
    ASSERT_TRUE(runTask(controller.setOnline(true)));
    EXPECT_EQ(link->connects, connects + 1);
    EXPECT_TRUE(logs.contains("[I][host] 切换为在线，重新注册"));
}

// A refused version and an upgrade notice each run the update-check hook. Without that hook, and
// without an upgrade hook, only log lines report what happens. A kick while not online is only
// logged; a service error becomes the failure reason; a pair code change updates the model.
TEST_F(HostTest, RefusedVersionErrorsKicksAndPairCodes) {
    LogCapture logs;
    link->listener().onVersionBlocked("1.5");
    EXPECT_TRUE(logs.contains("[I][host] 版本已不再支持（最低 v1.5），触发强制升级检查"));
    EXPECT_EQ(controller.updateChecks, 1);
    link->listener().onUpgradeNotify();
    EXPECT_EQ(controller.updateChecks, 2);
    // Without the update service the logs say only what happens.
    controller.setUpdateCheck({});
    link->listener().onVersionBlocked("1.6");
    EXPECT_TRUE(logs.contains("[I][host] 版本已不再支持（最低 v1.6），本版本暂不支持自动升级检查"));
    link->listener().onUpgradeConfirmed("1.6");
    EXPECT_TRUE(logs.contains("[I][host] 管理员已确认升级到 v1.6，本版本暂不支持静默升级"));
    // With the update service the confirmation starts the upgrade, which reports back.
    int upgrades = 0;
    // Once installed, the upgrade hook runs once per confirmation, and its reported result goes to
    // the server link.
    controller.setUpgradeNow([&upgrades](HostController::UpgradeResult onResult) {
        ++upgrades;
        onResult(false, "自动升级失败，请到电脑前手动处理");  // to the server, which is not connected here
    });
    link->listener().onUpgradeConfirmed("1.7");
    EXPECT_EQ(upgrades, 1);
    EXPECT_TRUE(logs.contains("[I][host] 管理员已确认升级到 v1.7，开始静默升级"));
    EXPECT_FALSE(logs.contains("管理员已确认升级到 v1.7，本版本暂不支持静默升级"));

    link->listener().onKicked("x");  // not online: only logged
    EXPECT_FALSE(controller.model().failureReason);
    EXPECT_TRUE(logs.contains("[E][host] 被服务器移出: x"));
    link->listener().onError("无法连接信令服务器，请检查网络后重试");
    EXPECT_EQ(controller.model().failureReason, "无法连接信令服务器，请检查网络后重试");
    EXPECT_TRUE(logs.contains("[E][host] 服务错误: 无法连接信令服务器，请检查网络后重试"));

    link->listener().onPairCodeChanged("999999");
    EXPECT_EQ(controller.model().pairCode, "999999");
}

// The auto-connect flag is kept as a file holding "1". Registrations set it; the offline switch, a
// server-ordered reset and rememberOnline(false) clear it; a service error leaves it set. Clearing
// an already cleared flag stays cleared.
TEST(Lifecycle, RemembersBeingOnlineUntilTheUserTakesTheHostOffline) {
    Host h;
    const QString file = FileTable::autoConnectFile();
    EXPECT_FALSE(IdentityStore::autoConnect());
    struct Step { const char* name; std::function<void()> event; bool remembered; };
    const Step steps[] = {
        {"a registration", [&] { h.link->listener().onRegistered("111111", false); }, true},
        {"the offline switch", [&] { ASSERT_TRUE(runTask(h.controller.setOnline(false))); }, false},
        {"registered again", [&] { h.link->listener().onRegistered("222222", false); }, true},
        {"a reset ordered by the server", [&] { h.link->listener().onResetRequested(); }, false},
        {"a registration that carries the reset flag", [&] { h.link->listener().onRegistered("333333", true); }, true},
        {"a dropped connection is no choice of the user's", [&] { h.link->listener().onError("无法连接信令服务器，请检查网络后重试"); }, true},
        {"the user's 断开", [&] { h.controller.lifecycle().rememberOnline(false); }, false},
        {"said twice", [&] { h.controller.lifecycle().rememberOnline(false); }, false},
    };
    for (const Step& s : steps) {
        s.event();
        // The flag file is written through the file queue, so each step drains before checking it.
        ASSERT_TRUE(h.drain()) << s.name;
        EXPECT_EQ(IdentityStore::autoConnect(), s.remembered) << s.name;
        EXPECT_EQ(QFile::exists(file), s.remembered) << s.name;
        if (s.remembered) {
            EXPECT_EQ(Host::read(file), "1") << s.name;
        }
    }
}

// Only a connect started with true as its second argument makes the link retry until it is
// connected; a plain connect turns that off again.
TEST(Lifecycle, OnlyAConnectionMadeByItselfRetriesAServerItCannotReach) {
    Host h;
    ASSERT_TRUE(runTask(h.controller.connect("http://127.0.0.1:3999", true)));
    EXPECT_TRUE(h.link->retryUntilConnected());
    ASSERT_TRUE(h.connect());  // "开始使用", and every reconnect of the host's own
    EXPECT_FALSE(h.link->retryUntilConnected());
}
