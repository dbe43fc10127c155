/*
 * Tests the peer session manager against a live development server and scripted test phones, and
 * separately checks the ICE server list it builds. HostFixture plays the host. It registers a
 * ServerLink, waits for the pair code, and forwards joins and signals from the link into the
 * session manager. The manager's outgoing signals and kicks go back out through the link. Session
 * callbacks become text lines in events, so each test can wait for one exact line with has().
 * Tests built on FakeClock trigger timeouts by advancing the clock, and the live path test uses
 * the system clock.
 */
#include "core/config.h"
#include "core/async.h"
#include "net/peer_session_manager.h"
#include "net/server_link.h"
#include "support/dev_server.h"
#include "support/fake_clock.h"
#include "support/test_env.h"
#include "test_phone.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

// A host registered with a fresh development server, recording what its sessions report.
// It wires the link and the sessions the way the host controller does.
struct HostFixture : ServerLinkListener, PeerSessionListener {
    // Declared first, so it is constructed before the server and managers and destroyed after
    // them.
    TempHome home;
    DevServer server;
    std::unique_ptr<ServerLink> link;
    std::unique_ptr<PeerSessionManager> svc;
    QString pairCode;
    // Lines take the forms "conn <id> <1|0>", "type <id> <path>", "gone <id>" and "data <id>
    // <payload>", and has() matches a whole line exactly.
    QStringList events;
    QStringList errors;
    // When set, replaces the listener's default self-test gate, and a returned string makes the
    // manager refuse the phone.
    std::function<QCoro::Task<std::optional<QString>>()> gate;

    // The constructor returns only after the server has sent a pair code, so phone() always has a
    // code to join with; failed EXPECTs are recorded but do not stop construction.
    explicit HostFixture(Clock& clock) {
        EXPECT_TRUE(server.ok()) << server.output().toStdString();
        link = std::make_unique<ServerLink>(clock, *this);
        svc = std::make_unique<PeerSessionManager>(clock, *this);
        EXPECT_TRUE(runTask(svc->reopen()));
        EXPECT_TRUE(runTask(link->connect(server.baseUrl())));
        EXPECT_TRUE(spinUntil([&] { return !pairCode.isEmpty(); }));
    }
    // The manager calls back into the link through sendSignal and kickClient, so it is torn down
    // first while the link still exists.
    ~HostFixture() override {
        svc.reset();
        link.reset();
    }

    // ---- The link ----
    void onRegistered(const QString& code, bool) override { pairCode = code; }
    void onClientJoined(const PhoneJoin& j) override {
        // The join's TURN offer is left out: these phones connect over STUN only.
        detach(svc->createPeerConnectionAndOffer(j.clientId, j.name, j.deviceId, std::nullopt));
    }
    void onSignal(const QString& from, const QJsonObject& signal) override { svc->_handleSignal(from, signal); }

    // ---- The sessions ----
    void sendSignal(const QString& clientId, const QJsonObject& signal) override { link->_sendSignal(clientId, signal); }
    void kickClient(const QString& clientId, bool permanent) override { link->kickClient(clientId, permanent); }
    QString serverBaseUrl() const override { return link->baseUrl(); }
    // The bool up is formatted as 1 or 0, which is why tests look for "conn <id> 1".
    void onConnectionChanged(const QString& id, bool up) override { events << QString("conn %1 %2").arg(id).arg(up); }
    void onConnType(const QString& id, PathType t) override { events << QString("type %1 %2").arg(id, pathTypeText(t)); }
    void onPeerDisconnected(const QString& id, const QString&) override { events << "gone " + id; }
    void onError(const QString& e) override { errors << e; }
    // Text payloads are recorded verbatim and anything else by size, so a 70000-byte binary
    // message becomes "<70000 bytes>".
    void onData(const QString& id, const QVariant& d) override {
        events << QString("data %1 %2").arg(id, d.typeId() == QMetaType::QString ? d.toString() : QString("<%1 bytes>").arg(d.toByteArray().size()));
    }
    // Without a gate this defers to the base listener's default.
    QCoro::Task<std::optional<QString>> selfTestGate() override { return gate ? gate() : PeerSessionListener::selfTestGate(); }

    // With ignoreOffers the phone counts offers but never answers them, which the answer-timeout
    // test relies on.
    std::unique_ptr<TestPhone> phone(const QString& deviceId, bool ignoreOffers = false) {
        auto p = std::make_unique<TestPhone>(server.baseUrl(), QJsonObject{{"pairCode", pairCode}, {"deviceId", deviceId}, {"name", "测试机"}});
        p->ignoreOffers = ignoreOffers;
        EXPECT_TRUE(spinUntil([&] { return p->joined(); })) << "join";
        return p;
    }
    // The default 10 s wait covers a live connection setup; callers pass a shorter or longer wait
    // where a timer is involved.
    bool has(const QString& line, int timeoutMs = 10000) { return spinUntil([&] { return events.contains(line); }, timeoutMs); }
};

} // namespace

// Runs a full live session: join, channel open, data in both directions, path detection, then the
// phone closing.
TEST(PeerSessionLive, PhoneConnectsTalksIsDetectedDirectAndLeaves) {
    HostFixture host(Clock::system());
    LogCapture logs;
    auto phone = host.phone("dev-a");
    const QString id = phone->clientId();
    ASSERT_TRUE(spinUntil([&] { return phone->channelOpen(); }, 10000));
    EXPECT_TRUE(host.has(QString("conn %1 1").arg(id)));
    EXPECT_TRUE(logs.contains(QString("数据通道已创建: p2p [%1]").arg(id)));
    // Five ICE servers matches the STUN-only list, because onClientJoined passes no TURN offer.
    EXPECT_TRUE(logs.contains(QString("PeerConnection 已创建(%1), ICE服务器数=5").arg(id)));
    EXPECT_TRUE(logs.contains(QString("已创建并发送 offer [%1]").arg(id)));

    // Both directions, text and binary.
    phone->channel()->sendText(R"({"type":"client:diag","events":["hi"]})");
    phone->channel()->sendBinary(QByteArray(70'000, 'b'));
    EXPECT_TRUE(host.has(QString(R"(data %1 {"type":"client:diag","events":["hi"]})").arg(id)));
    EXPECT_TRUE(host.has(QString("data %1 <70000 bytes>").arg(id)));
    host.svc->sendJsonTo(id, QJsonObject{{"type", "file-ack"}, {"ok", true}});
    host.svc->sendBinaryTo(id, QByteArray(1000, 'x'));
    // received holds the host's two messages in the order they were sent, so index 0 is the JSON
    // and index 1 is the binary.
    ASSERT_TRUE(spinUntil([&] { return phone->received.size() == 2; }));
    EXPECT_EQ(QJsonDocument::fromJson(phone->received[0].toString().toUtf8()).object().value("type").toString(), "file-ack");
    EXPECT_EQ(phone->received[1].toByteArray(), QByteArray(1000, 'x'));

    // The path probe runs 2.5 s after the channel opens.
    EXPECT_TRUE(host.has(QString("type %1 direct").arg(id), 8000));
    PeerSession* session = host.svc->session(id);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->pathType(), PathType::direct);
    EXPECT_TRUE(session->adaptive());
    // 16'777'216 is 16 × 1024 × 1024, the limiter rate expected once a session is direct and
    // adaptive.
    EXPECT_EQ(session->limiter().rate(), 16'777'216);
    EXPECT_TRUE(logs.contains(QString("[%1] 连接方式: P2P直连").arg(id)));

    phone->closePeer();
    EXPECT_TRUE(host.has("gone " + id));
}

// Every call aimed at an unknown client id must complete without a session existing, and only the
// stray signal leaves a warning in the log.
TEST(PeerSessionLive, SendsToUnknownPhonesAreDropped) {
    FakeClock clock(QDateTime::currentMSecsSinceEpoch());
    HostFixture host(clock);
    host.svc->sendJsonTo("nobody", QJsonObject{{"type", "x"}});
    host.svc->sendBinaryTo("nobody", QByteArray(10, 'x'));
    // The permit for an unknown id still resolves to true, here for 1 << 20 = 1,048,576 bytes, so
    // a caller waiting on it is not left hanging.
    EXPECT_TRUE(runTask(host.svc->waitSendPermit("nobody", 1 << 20)));
    LogCapture logs;
    host.svc->_handleSignal("nobody", QJsonObject{{"type", "answer"}, {"sdp", "v=0"}});
    EXPECT_TRUE(logs.contains("[W][host] 信令来自未知客户端: nobody"));
}

// Trace: offer 1 is sent on join, each of the two advances by kAnswerTimeoutMs rebuilds and sends
// offers 2 and 3, and the third timeout gives up and removes the phone.
TEST(PeerSessionLive, APhoneThatNeverAnswersGetsThreeOffers) {
    FakeClock clock(QDateTime::currentMSecsSinceEpoch());
    HostFixture host(clock);
    LogCapture logs;
    auto phone = host.phone("dev-silent", true);
    const QString id = phone->clientId();
    ASSERT_TRUE(spinUntil([&] { return phone->offersSeen == 1; }));
    for (int retry = 1; retry <= 2; ++retry) {
        clock.advance(PeerSessionManager::kAnswerTimeoutMs);
        ASSERT_TRUE(spinUntil([&] { return phone->offersSeen == retry + 1; })) << retry;
        EXPECT_TRUE(logs.contains(QString("45 秒未收到 answer（第 %1 次重试），重建 PeerConnection [%2]").arg(retry).arg(id)));
        // session(id) is checked before use because the lookup can return null while the
        // connection is being rebuilt.
        EXPECT_TRUE(spinUntil([&] { return host.svc->session(id) && host.svc->session(id)->answerRetries() == retry; }));
    }
    clock.advance(PeerSessionManager::kAnswerTimeoutMs);
    EXPECT_TRUE(host.has("gone " + id, 3000));
    EXPECT_TRUE(logs.contains(QString("offer 发出后连续 3 次未收到 answer，放弃连接 [%1]").arg(id)));
    EXPECT_EQ(phone->offersSeen, 3);
}

// The gate fails, so the session is kept but has no connection, the user sees one error, and no
// offer is ever sent.
TEST(PeerSessionLive, AFailedSelfTestRefusesThePhone) {
    HostFixture host(Clock::system());
    host.gate = []() -> QCoro::Task<std::optional<QString>> { co_return QString("连接组件无响应（自检超时）"); };
    QStringList& errors = host.errors;
    LogCapture logs;
    auto phone = host.phone("dev-b");
    ASSERT_TRUE(spinUntil([&] { return !errors.isEmpty(); }));
    EXPECT_EQ(errors, QStringList{"本机 P2P 连接组件异常，已阻止建连"});
    EXPECT_TRUE(logs.contains(QString("环境自检未通过，拒绝创建 PeerConnection [%1]: 连接组件无响应（自检超时）").arg(phone->clientId())));
    PeerSession* s = host.svc->session(phone->clientId());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->connection(), nullptr);
    EXPECT_EQ(phone->offersSeen, 0);
}

TEST(PeerSessionIce, ServerListForEachTurnCase) {
    TempHome home;
    // The configuration is reloaded only after TempHome is in place, so it is read from the
    // temporary home.
    AppConfig::reloadForTests();
    FakeClock clock;
    struct Server : PeerSessionListener {
        void sendSignal(const QString&, const QJsonObject&) override {}
        void kickClient(const QString&, bool) override {}
        QString serverBaseUrl() const override { return "http://127.0.0.9:3000"; }
    } server;
    PeerSessionManager svc(clock, server);
    const QList<RtcIceServer> stunOnly = svc.iceServers(false);
    ASSERT_EQ(stunOnly.size(), 5);
    EXPECT_EQ(stunOnly[2].urls, QStringList{"stun:127.0.0.9:3478"});
    EXPECT_TRUE(stunOnly[0].urls.first().endsWith(":19302"));
    EXPECT_TRUE(stunOnly[4].urls.first().endsWith(":3478"));
    // Asking for TURN when none has been accepted returns the same five STUN entries.
    EXPECT_EQ(svc.iceServers(true).size(), 5);  // no TURN offered: STUN only
    PhoneJoin join;
    join.turn = QJsonObject{{"urls", QJsonArray{"turn:127.0.0.1:3478?transport=udp", "turn:127.0.0.1:3478?transport=tcp"}},
                            {"username", "9:x"}, {"credential", "c"}};
    svc.acceptJoinOffer(join);
    const QList<RtcIceServer> withTurn = svc.iceServers(true);
    ASSERT_EQ(withTurn.size(), 7);
    // Each TURN url becomes its own entry carrying the shared username and credential, so two urls
    // give 5 + 2 = 7 entries.
    EXPECT_EQ(withTurn[5], (RtcIceServer{{"turn:127.0.0.1:3478?transport=udp"}, "9:x", "c"}));
    // A renewal replaces the credentials new sessions get; a join without an offer takes it away.
    svc.renewTurn(QJsonObject{{"urls", "turn:127.0.0.1:3479"}, {"username", "10:y"}, {"credential", "d"}});
    EXPECT_EQ(svc.iceServers(true).last(), (RtcIceServer{{"turn:127.0.0.1:3479"}, "10:y", "d"}));
    // A join with no turn field clears the stored credentials, so the list drops back to the five
    // STUN entries.
    svc.acceptJoinOffer(PhoneJoin{});
    EXPECT_EQ(svc.iceServers(true).size(), 5);
}
