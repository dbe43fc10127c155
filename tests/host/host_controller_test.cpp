/*
 * Tests HostController's routing of raw peer data, its per-phone limits, its connection lifecycle
 * and its local thumbnails. It uses a ProbeController subclass that records each control message
 * type and each binary payload. The fixture builds it with a fake clock and a recording link and
 * peers from recordingNet, inside a temporary home. Tests feed input through _onRawData, deliver,
 * or the link listener's callbacks. They then inspect the model, the downloads state, the recorded
 * kicks and sent messages, and the log lines caught by LogCapture.
 */
#include "host/host_controller.h"
#include "host/host_test_support.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>

#include <cstdio>

#include <gtest/gtest.h>

namespace {

// Records which path each raw message took. While recordOnly is true, control messages stop at the
// record, so routing tests see the dispatch without handlers running. Tests that need real
// handling set it to false.
class ProbeController : public TestController {
public:
    using TestController::TestController;
    QStringList controls;
    QList<QByteArray> binaries;
    bool recordOnly = true;

protected:
    void _onControl(const QString& clientId, const ControlMessage& m) override {
        controls << m.type;
        if (!recordOnly) TestController::_onControl(clientId, m);
    }
    // Binary payloads are only ever recorded, never passed on, whatever recordOnly says.
    void _onBinary(const QString&, const QByteArray& bytes) override { binaries << bytes; }
};

struct ControllerFixture : ::testing::Test {
    TempHome home;
    FakeClock clock;
    // Declared before controller, so these nullptr initialisers run first and cannot overwrite
    // what recordingNet sets while controller is being built.
    RecordingLink* link = nullptr;
    RecordingPeers* peers = nullptr;
    ProbeController controller{clock, recordingNet(link, peers)};
    // The session is owned by peerSessions; the returned pointer lets a test change its state
    // later.
    PeerSession* addSession(const QString& id, bool open, PathType type) {
        auto* s = controller.peerSessions().addSession(std::make_unique<PeerSession>(id));
        s->setChannelOpen(open);
        s->setPathType(type);
        return s;
    }
    // Sends the object as compact text, the route a phone's JSON string takes.
    void deliver(const QString& clientId, const QJsonObject& obj) {
        controller._onRawData(clientId, QString::fromUtf8(QJsonDocument(obj).toJson(QJsonDocument::Compact)));
    }
};

} // namespace

TEST_F(ControllerFixture, InitialState) {
    EXPECT_EQ(controller.model().state, HostState::idle);
    EXPECT_EQ(controller.model().pairCode, "");
    EXPECT_FALSE(controller.model().failureReason);
    EXPECT_TRUE(controller.fileBrowser().allDisks);
    EXPECT_FALSE(controller.model().hasAdmin());
    EXPECT_EQ(controller.model().onlineCount(), 0);
    // No open session, so the label for "not connected" and an empty raw type.
    EXPECT_EQ(controller.connTypeLabel(), "未连接");
    EXPECT_EQ(controller.connTypeRaw(), "");
    EXPECT_EQ(link->hostToken().size(), 32);  // the service loaded or created it when built
}

// The QVariant's kind picks the route: a QString is text, a QByteArray is binary. Text that does
// not parse, or whose type is not a string, is dropped. Binary becomes a control message only if
// it is an object of a known type; anything else is upload data.
TEST_F(ControllerFixture, RawDataRouting) {
    struct Case { const char* name; QVariant data; int controls; int binaries; };
    const Case cases[] = {
        {"text not json is ignored", QString("not json"), 0, 0},
        {"binary of the same bytes goes to the upload path", QByteArray("not json"), 0, 1},
        {"binary control object is a control message", QByteArray(R"({"type":"file:list","path":""})"), 1, 0},
        {"binary [ array goes to the upload path", QByteArray(R"([1,2,3])"), 0, 1},
        {"text number type is ignored", QString(R"({"type":42})"), 0, 0},
        {"binary unknown type goes to the upload path", QByteArray(R"({"type":"nope"})"), 0, 1},
        {"text known type without handler is dispatched", QString(R"({"type":"file-meta"})"), 1, 0},
    };
    for (const Case& c : cases) {
        controller.controls.clear();
        controller.binaries.clear();
        controller._onRawData("c1", c.data);
        EXPECT_EQ(controller.controls.size(), c.controls) << c.name;
        EXPECT_EQ(controller.binaries.size(), c.binaries) << c.name;
        if (c.binaries) {
            // Upload data reaches _onBinary byte for byte.
            EXPECT_EQ(controller.binaries.front(), c.data.toByteArray()) << c.name;
        }
    }
}

// A seek is stored only for a running download and only when the offset is a non-negative number.
// A fractional offset is cut, so 1234.9 becomes 1234.
TEST_F(ControllerFixture, DownloadSeekOnlyForRunningDownloadsAndValidOffsets) {
    controller.recordOnly = false;
    struct Case { QJsonValue offset; bool active; std::optional<qint64> stored; };
    const Case cases[] = {
        {QJsonValue(1234.9), true, 1234},
        {QJsonValue(0), true, 0},
        {QJsonValue(-5), true, std::nullopt},
        {QJsonValue(), true, std::nullopt},
        {QJsonValue("100"), true, std::nullopt},  // wrong kind: the message ends there
        {QJsonValue(500), false, std::nullopt},
    };
    for (const Case& c : cases) {
        controller.downloads().seekOffsets.clear();
        controller.downloads().activeDownloads.clear();
        if (c.active) controller.downloads().activeDownloads.insert("c1");
        QJsonObject m{{"type", "download:seek"}};
        // An undefined value stands for leaving the field out entirely.
        if (!c.offset.isUndefined()) m["offset"] = c.offset;
        deliver("c1", m);
        // -99 as the fallback makes an absent entry fail the comparison instead of reading as 0.
        if (c.stored) EXPECT_EQ(controller.downloads().seekOffsets.value("c1", -99), *c.stored);
        else EXPECT_FALSE(controller.downloads().seekOffsets.contains("c1")) << QJsonDocument(m).toJson().constData();
    }
    EXPECT_TRUE(peers->sent.isEmpty());  // no reply in any case
}

// Twenty-five events are sent and only the first twenty are logged. The 301-character event is cut
// to 300 plus an ellipsis, the newline becomes a space, and the object is logged as compact JSON.
TEST_F(ControllerFixture, ClientDiagLogsAtMostTwentyShortenedEvents) {
    controller.recordOnly = false;
    QJsonArray events;
    events.append(QString(301, 'x'));
    events.append("two\nlines");
    events.append(QJsonObject{{"k", 1}});
    for (int n = 3; n < 25; ++n) events.append(QString("e%1").arg(n));
    LogCapture logs;
    deliver("c7", {{"type", "client:diag"}, {"events", events}});
    const QStringList lines = logs.matching("[I][webdiag] 浏览器端诊断: ");
    ASSERT_EQ(lines.size(), 20);
    EXPECT_TRUE(lines[0].endsWith("浏览器端诊断: " + QString(300, 'x') + "… [c7]"));
    EXPECT_TRUE(lines[1].endsWith("浏览器端诊断: two lines [c7]"));
    EXPECT_TRUE(lines[2].endsWith(R"(浏览器端诊断: {"k":1} [c7])"));
    EXPECT_TRUE(lines[19].endsWith("e19 [c7]"));

    // Events that are a string, an empty array or a number log nothing at all.
    for (const QJsonValue& bad : {QJsonValue("x"), QJsonValue(QJsonArray()), QJsonValue(3)}) {
        LogCapture none;
        deliver("c7", {{"type", "client:diag"}, {"events", bad}});
        EXPECT_TRUE(none.matching("webdiag").isEmpty());
    }
}

TEST_F(ControllerFixture, RecvStatsAndRecvErrorReachTheSession) {
    controller.recordOnly = false;
    struct StatsSession : PeerSession {
        using PeerSession::PeerSession;
        QList<QPair<qint64, qint64>> reports;
        void onConsumeStats(qint64 w, qint64 b) override { reports.append({w, b}); }
    };
    // Cast back to reach the reports list of the session that was just added.
    auto* s = static_cast<StatsSession*>(controller.peerSessions().addSession(std::make_unique<StatsSession>("c1")));
    s->setChannelOpen(true);
    deliver("c1", {{"type", "recv-stats"}, {"written", 1000}, {"buffered", 24}});
    // Values that are not integers are read as 0, giving the {0, 0} report; c9 has no session, so
    // its report goes nowhere.
    deliver("c1", {{"type", "recv-stats"}, {"written", "lots"}, {"buffered", 1.5}});
    deliver("c9", {{"type", "recv-stats"}, {"written", 5}});
    EXPECT_EQ(s->reports, (QList<QPair<qint64, qint64>>{{1000, 24}, {0, 0}}));

    LogCapture logs;
    deliver("c2", {{"type", "recv-error"}, {"reason", "disk"}});  // no session: nothing
    EXPECT_TRUE(logs.lines().isEmpty());
    // With no send running (the report crossed a send that already ended) it stops nothing, so
    // the next download is not failed by it.
    deliver("c1", {{"type", "recv-error"}, {"reason", "已停止播放"}, {"fileName", "a.mp4"}});
    EXPECT_FALSE(controller.downloads().recvAborted.contains("c1"));
    EXPECT_TRUE(logs.contains("[W][download] 手机端接收失败(已停止播放) a.mp4 → 中止发送 [c1]"));
    // With a send running, the same report now marks the download as aborted.
    controller.downloads().activeDownloads.insert("c1");
    deliver("c1", {{"type", "recv-error"}, {"reason", "disk full"}, {"fileName", "a.mp4"}});
    EXPECT_TRUE(controller.downloads().recvAborted.contains("c1"));
    EXPECT_TRUE(logs.contains("[W][download] 手机端接收失败(disk full) a.mp4 → 中止发送 [c1]"));
    controller.downloads().activeDownloads.remove("c1");
}

// The label follows the first open session in the sessions' order: with only b open it is relay.
// Opening a makes it direct, since a comes first.
TEST_F(ControllerFixture, ConnTypeOfTheFirstOpenSession) {
    addSession("a", false, PathType::direct);
    addSession("b", true, PathType::relay);
    EXPECT_EQ(controller.connTypeLabel(), "服务器中转");
    EXPECT_EQ(controller.connTypeRaw(), "relay");
    controller.peerSessions().session("a")->setChannelOpen(true);
    EXPECT_EQ(controller.connTypeLabel(), "P2P直连");
    controller.peerSessions().session("a")->setPathType(PathType::unknown);
    EXPECT_EQ(controller.connTypeLabel(), "探测中…");
    EXPECT_EQ(controller.connTypeRaw(), "unknown");
}

TEST_F(ControllerFixture, ConnectAndDisconnect) {
    int changes = 0;
    QObject::connect(&controller, &HostController::changes, [&] { ++changes; });
    controller.model().failureReason = "old";
    // The trailing slash is trimmed before the URL reaches the model and the link; connecting also
    // clears an old failure reason.
    ASSERT_TRUE(runTask(controller.connect("http://127.0.0.1:3999/")));
    EXPECT_EQ(controller.model().serverUrl, "http://127.0.0.1:3999");
    EXPECT_EQ(link->baseUrl(), "http://127.0.0.1:3999");
    EXPECT_EQ(link->deviceName(), "电脑-桌面");
    EXPECT_FALSE(controller.model().failureReason);
    EXPECT_GE(changes, 1);

    link->listener().onRegistered("123456", false);
    EXPECT_EQ(controller.model().state, HostState::registered);
    EXPECT_EQ(controller.model().pairCode, "123456");

    controller.model().users.push_back(makeUser("dev1", "手机", "c1"));
    controller.model().adminDeviceId = "dev1";
    controller.downloads().activeDownloads.insert("c1");
    // Disconnecting clears the state, pair code, users, administrator and running downloads, and
    // disposes the link once.
    ASSERT_TRUE(runTask(controller.disconnect()));
    EXPECT_EQ(controller.model().state, HostState::idle);
    EXPECT_EQ(controller.model().pairCode, "");
    EXPECT_TRUE(controller.model().users.empty());
    EXPECT_FALSE(controller.model().hasAdmin());
    EXPECT_TRUE(controller.downloads().activeDownloads.isEmpty());
    EXPECT_EQ(link->disposes, 1);
}

TEST_F(ControllerFixture, SetDeviceNameReconnectsOnlyOnARealChange) {
    ASSERT_TRUE(runTask(controller.connect("http://127.0.0.1:3999")));
    ASSERT_EQ(link->connects, 1);
    // A blank name, or the current name with spaces around it, counts as no change and does not
    // reconnect.
    for (const QString& same : {QString("电脑-桌面"), QString("   "), QString(" 电脑-桌面 ")}) ASSERT_TRUE(runTask(controller.setDeviceName(same)));
    EXPECT_EQ(link->connects, 1);
    // Only a real change, trimmed first, reconnects, so the count goes from 1 to 2.
    ASSERT_TRUE(runTask(controller.setDeviceName("  客厅电脑 ")));
    EXPECT_EQ(controller.deviceName(), "客厅电脑");
    EXPECT_EQ(link->connects, 2);
    EXPECT_EQ(link->deviceName(), "客厅电脑");
}

TEST_F(ControllerFixture, PeerDisconnectDropsThePhoneOnlyWhileOnline) {
    controller.model().users.push_back(makeUser("d1", "小米", "c1"));
    controller.model().users.push_back(makeUser("d2", "华为", "c2"));
    addSession("c1", true, PathType::direct);
    LogCapture logs;
    // In the idle state a disconnect is only logged; both users stay online.
    link->listener().onPeerDisconnected("c1", "d1");  // idle: logged, nothing dropped
    EXPECT_EQ(controller.model().onlineCount(), 2);
    EXPECT_TRUE(logs.contains("手机端断开: clientId=c1 deviceId=d1 (state=HostState.idle)"));

    controller.model().state = HostState::peerConnected;
    controller.model().failureReason = "x";
    // While connected, the phone goes offline and its session is removed. The state stays
    // peerConnected while another user is still online and drops to registered after the last one.
    link->listener().onPeerDisconnected("c1", "d1");
    EXPECT_EQ(controller.model().onlineCount(), 1);
    EXPECT_EQ(controller.model().state, HostState::peerConnected);
    EXPECT_FALSE(controller.model().failureReason);
    EXPECT_EQ(controller.peerSessions().session("c1"), nullptr);
    EXPECT_TRUE(logs.contains("用户离线: 小米 (d1)"));
    link->listener().onPeerDisconnected("c2", "d2");
    EXPECT_EQ(controller.model().state, HostState::registered);
}

// An error or kick while registered only records the reason. From offline, an error sends the
// controller back to idle.
TEST_F(ControllerFixture, ErrorsAndKicksKeepAnOnlineState) {
    controller.model().state = HostState::registered;
    link->listener().onError("boom");
    EXPECT_EQ(controller.model().state, HostState::registered);
    EXPECT_EQ(controller.model().failureReason, "boom");
    link->listener().onKicked("已被移出");
    EXPECT_EQ(controller.model().failureReason, "已被移出");
    controller.model().state = HostState::offline;
    link->listener().onError("down");
    EXPECT_EQ(controller.model().state, HostState::idle);
}

// Tries each accepted type with random subsets of fields holding awkward values: null, huge
// numbers, wrong kinds and a 5000-character string. It runs with the real handlers and a running
// download in place.
TEST_F(ControllerFixture, RandomMessagesOfEveryTypeNeverCrash) {
    controller.recordOnly = false;
    // A fixed seed, so every run tries the same messages; MIROHOST_TEST_SEED tries others (the seed is printed).
    const quint32 seed = qEnvironmentVariableIsSet("MIROHOST_TEST_SEED") ? quint32(qEnvironmentVariableIntValue("MIROHOST_TEST_SEED")) : 20261217u;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::printf("RandomMessagesOfEveryTypeNeverCrash seed %u\n", seed);
    QRandomGenerator generator(seed);
    auto* rng = &generator;
    const QJsonValue values[] = {QJsonValue(), QJsonValue(true), QJsonValue(-1), QJsonValue(1e300), QJsonValue("x"),
                                 QJsonValue(QJsonArray{1, "a"}), QJsonValue(QJsonObject{{"a", 1}}), QJsonValue(QString(5000, 'z'))};
    const char* fields[] = {"path", "requestId", "offset", "events", "written", "buffered", "reason", "fileName", "share", "id"};
    addSession("c1", true, PathType::relay);
    controller.downloads().activeDownloads.insert("c1");
    for (const QString& type : controller.router().acceptedTypes()) {
        clock.advance(200);  // a pace the flood limit lets through
        for (int round = 0; round < 20; ++round) {
            QJsonObject m{{"type", type}};
            for (const char* f : fields)
                if (rng->bounded(2)) m[f] = values[rng->bounded(int(std::size(values)))];
            deliver("c1", m);
            // toJson returns a QByteArray, so the same message also goes through the binary route.
            controller._onRawData("c1", QJsonDocument(m).toJson());
        }
    }
    // The controller still handles the next message normally.
    LogCapture logs;
    deliver("c1", {{"type", "client:diag"}, {"events", QJsonArray{"still alive"}}});
    EXPECT_TRUE(logs.contains("浏览器端诊断: still alive [c1]"));
}

TEST_F(ControllerFixture, AFloodingPhoneIsThrottledAloneAndHugeTextsAreNotParsed) {
    LogCapture logs;
    const QJsonObject ping{{"type", "file-meta"}};
    // Fifty more than the burst: only kControlBurst reach dispatch, and the whole flood leaves a
    // single drop log line.
    for (int i = 0; i < int(PeerLimits::kControlBurst) + 50; ++i) deliver("flood", ping);
    EXPECT_EQ(controller.controls.size(), int(PeerLimits::kControlBurst));
    EXPECT_EQ(logs.matching("控制消息过于频繁，已丢弃（1 条）[flood]").size(), 1);  // once per window, not per message
    // Another phone is not held back by it.
    deliver("calm", ping);
    EXPECT_EQ(controller.controls.size(), int(PeerLimits::kControlBurst) + 1);
    // The bucket refills with time, at its rate.
    clock.advance(1000);
    // One second later, 400 tries let through only kControlPerSecond more.
    for (int i = 0; i < 400; ++i) deliver("flood", ping);
    EXPECT_EQ(controller.controls.size(), int(PeerLimits::kControlBurst) + 1 + int(PeerLimits::kControlPerSecond));
    // A new session of the phone starts with a full bucket.
    controller._dropPeer("flood");
    deliver("flood", ping);
    EXPECT_EQ(controller.controls.size(), int(PeerLimits::kControlBurst) + 2 + int(PeerLimits::kControlPerSecond));

    // Ten megabytes of valid JSON are neither parsed nor taken for upload data.
    controller.controls.clear();
    // 10 << 20 is 10,485,760 characters of padding. The text is rejected for its size before any
    // parse; the second copy adds no log line in the same window.
    const QString huge = QStringLiteral(R"({"type":"file-meta","pad":"%1"})").arg(QString(10 << 20, QLatin1Char('x')));
    controller._onRawData("big", huge);
    controller._onRawData("big", huge);
    EXPECT_TRUE(controller.controls.isEmpty());
    EXPECT_TRUE(controller.binaries.isEmpty());
    EXPECT_EQ(logs.matching(QString("控制消息过大(%1 字符)，已忽略 [big]").arg(huge.size())).size(), 1);
    // Just under the limit is still a message.
    const QString fits = QStringLiteral(R"({"type":"file-meta","pad":"%1"})").arg(QString(MessageRouter::kMaxMessageBytes - 40, QLatin1Char('x')));
    controller._onRawData("big", fits);
    EXPECT_EQ(controller.controls.size(), 1);

    // Text that does not parse is dropped with one line per window, giving its size and not its content.
    for (const QString& text : {QStringLiteral(R"({"type":"client:diag","events":["secret)"), QStringLiteral("secret")})
        controller._onRawData("garbled", text);
    EXPECT_EQ(controller.controls.size(), 1);
    // The first text is 39 characters and is logged. The second, in the same window, is dropped
    // silently, and neither log line contains the text itself.
    EXPECT_EQ(logs.matching("控制消息无法解析(39 字符)，已忽略 [garbled]").size(), 1);
    EXPECT_TRUE(logs.matching("secret").isEmpty());
}

// All kMaxSessions slots are filled. A newcomer first displaces the earliest session whose channel
// never opened, s3 then s5. Once all remaining sessions are working, the newcomer itself is
// kicked.
TEST_F(ControllerFixture, SessionsAreCappedAndAStaleOneMakesRoom) {
    LogCapture logs;
    for (int i = 0; i < PeerLimits::kMaxSessions; ++i) addSession(QString("s%1").arg(i), true, PathType::direct);
    // s3 never got its channel open: it is the first to go for a newcomer.
    controller.peerSessions().session("s3")->setChannelOpen(false);
    controller.peerSessions().session("s5")->setChannelOpen(false);
    auto join = [&](const QString& id) {
        link->serverSays("host:client-joined", QJsonObject{{"clientInfo", QJsonObject{{"id", id}, {"deviceId", "dev-" + id}}}});
    };
    join("new1");
    // Each kick records the client id and the false flag this path passes.
    EXPECT_EQ(controller.kicks, (QList<QPair<QString, bool>>{{"s3", false}}));
    EXPECT_EQ(controller.peers.size(), 1);
    EXPECT_TRUE(logs.contains("[W][host] 连接数已达上限，关闭最早未建立的连接 [s3]"));
    // The test's session factory builds nothing, so stand the newcomer in for its session.
    addSession("new1", false, PathType::unknown)->markConnected();
    join("new2");
    EXPECT_EQ(controller.kicks.last(), (QPair<QString, bool>{"s5", false}));
    addSession("new2", true, PathType::direct);
    // All held by working phones: the next one is refused for now, with no user record made.
    join("new3");
    EXPECT_EQ(controller.kicks.last(), (QPair<QString, bool>{"new3", false}));
    EXPECT_TRUE(logs.contains("[W][host] 连接数已达上限(64)，拒绝加入: 手机 (dev-new3)"));
    EXPECT_EQ(controller.model().userOfDevice("dev-new3"), nullptr);
    EXPECT_EQ(controller.peers.size(), 2);
    // A phone that already has a session may always build it again.
    join("s10");
    EXPECT_EQ(controller.peers.size(), 3);
}

namespace {
// Waits for localThumb and stores its result through `out`, since runTask is handed a Task<> that
// yields nothing.
QCoro::Task<> localThumbOf(HostController& controller, FileEntry entry, std::optional<QByteArray>* out) {
    auto thumb = controller.localThumb(std::move(entry));
    *out = co_await std::move(thumb);
}
} // namespace

// A thumbnail is made only for an existing file with an image extension. A 400 × 300 picture comes
// back at 200 × 150, keeping its 4:3 shape.
TEST_F(ControllerFixture, LocalThumbnailsOnlyForImageFiles) {
    const QString dir = home.file(QStringLiteral("pictures"));
    ASSERT_TRUE(QDir().mkpath(dir));
    QImage picture(400, 300, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    ASSERT_TRUE(picture.save(dir + QStringLiteral("/photo.jpg"), "JPEG"));
    // JPEG content under a .txt name: the extension, not the content, decides.
    ASSERT_TRUE(picture.save(dir + QStringLiteral("/picture.txt"), "JPEG"));
    const struct {
        const char* what;
        FileEntry entry;
        bool thumbnail;
    } cases[] = {
        {"an image file", {QStringLiteral("photo.jpg"), false, 1, dir + QStringLiteral("/photo.jpg")}, true},
        {"a picture under another extension", {QStringLiteral("picture.txt"), false, 1, dir + QStringLiteral("/picture.txt")}, false},
        {"a folder", FileEntry::directory(QStringLiteral("pictures.jpg"), dir), false},
        {"a missing file", {QStringLiteral("gone.jpg"), false, 1, dir + QStringLiteral("/gone.jpg")}, false},
    };
    for (const auto& c : cases) {
        std::optional<QByteArray> thumb;
        ASSERT_TRUE(runTask(localThumbOf(controller, c.entry, &thumb))) << c.what;
        EXPECT_EQ(thumb.has_value(), c.thumbnail) << c.what;
        if (thumb) {
            EXPECT_EQ(QImage::fromData(*thumb).size(), QSize(200, 150)) << c.what;
        }
    }
}
