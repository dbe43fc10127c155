/*
 * Tests the Socket.IO client at two levels: pure functions that build the websocket endpoint and
 * parse Engine.IO and Socket.IO frames, and live sessions against a Node fixture server started
 * per test in a named mode ("normal", "silent", "refuse"). Recorder is attached before open() and
 * queues everything the client's signals report. waitFor then takes events from that queue by
 * name. Timeouts that must be hit to the millisecond run on a FakeClock advanced by hand, while
 * round trips with the fixture use the system clock.
 */
#include "net/socketio_client.h"
#include "net/socketio_frames.h"
#include "support/fake_clock.h"
#include "support/node_process.h"
#include "support/test_env.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonObject>
#include <QTcpServer>

#include <gtest/gtest.h>

namespace {

// Counts connects and keeps errors, disconnect reasons and events in arrival order; it must be
// built before open() so nothing raised during the handshake is missed.
struct Recorder {
    int connects = 0;
    QStringList errors;
    QStringList disconnects;
    QList<QPair<QString, QJsonArray>> events;

    explicit Recorder(SocketIoClient& c) {
        QObject::connect(&c, &SocketIoClient::connected, [this] { ++connects; });
        QObject::connect(&c, &SocketIoClient::connectError, [this](const QString& e) { errors << e; });
        QObject::connect(&c, &SocketIoClient::disconnected, [this](const QString& r) { disconnects << r; });
        QObject::connect(&c, &SocketIoClient::event, [this](const QString& n, const QJsonArray& a) { events.append({n, a}); });
    }
    // Takes the oldest queued event with this name and returns its arguments, leaving other events
    // queued, so two waits for "echo" consume two separate echoes; stays empty if spinUntil gives
    // up first.
    std::optional<QJsonArray> waitFor(const QString& name, int timeoutMs = 5000) {
        std::optional<QJsonArray> found;
        spinUntil([&] {
            for (qsizetype i = 0; i < events.size(); ++i)
                if (events[i].first == name) {
                    found = events.takeAt(i).second;
                    return true;
                }
            return false;
        }, timeoutMs);
        return found;
    }
};

// EXPECT rather than ASSERT, because a constructor cannot return early: a failed start records the
// node output and the test then fails at its first wait.
struct FixtureServer {
    NodeProcess node;
    explicit FixtureServer(const QString& mode) { EXPECT_TRUE(node.start("tests/net/sio_fixture.js", {mode})) << node.output().toStdString(); }
};

} // namespace

// http becomes ws and https becomes wss, any path prefix is kept with "socket.io/" under it, a
// trailing slash is not doubled, and the query always asks for protocol 4 over websocket.
TEST(SocketIoEndpoint, SchemeAndPath) {
    struct Case { const char* base; const char* url; };
    const Case cases[] = {
        {"http://127.0.0.1:3000", "ws://127.0.0.1:3000/socket.io/?EIO=4&transport=websocket"},
        {"https://example.test", "wss://example.test/socket.io/?EIO=4&transport=websocket"},
        {"http://127.0.0.1:3000/", "ws://127.0.0.1:3000/socket.io/?EIO=4&transport=websocket"},
        {"http://127.0.0.1:3000/prefix", "ws://127.0.0.1:3000/prefix/socket.io/?EIO=4&transport=websocket"},
    };
    for (const Case& c : cases) EXPECT_EQ(SocketIoClient::endpointFor(QUrl(c.base)).toString(), c.url) << c.base;
}

TEST(SocketIoFrames, EnginePacketsAndHandshake) {
    using Kind = SocketIoFrames::Packet::Kind;
    struct Case {
        const char* name;
        const char* packet;
        Kind kind;
        const char* text;  // sid, message or event name
        qsizetype args;
    };
    // The first digit is the Socket.IO packet type; an event's name is not counted in args, so
    // "2[\"ev\",1,{}]" has 2 args, and the ack id 12 in "212[\"ev\"]" still leaves a plain event
    // named ev.
    const Case cases[] = {
        {"a namespace acknowledgement carries the session id", "0{\"sid\":\"abc\"}", Kind::connect, "abc", 0},
        {"an acknowledgement of the default namespace written out", "0/,{\"sid\":\"d\"}", Kind::connect, "d", 0},
        {"another namespace is not ours", "0/admin,{\"sid\":\"x\"}", Kind::otherNamespace, "", 0},
        {"an event with its arguments", "2[\"ev\",1,{}]", Kind::event, "ev", 2},
        {"an event with an acknowledgement id", "212[\"ev\"]", Kind::event, "ev", 0},
        {"an event without a name", "2[1,2]", Kind::invalidEvent, "", 0},
        {"an event that is not JSON", "2[\"ev\"", Kind::invalidEvent, "", 0},
        {"a refusal keeps the server's message", "4{\"message\":\"denied\"}", Kind::connectError, "denied", 0},
        {"a refusal without a message", "4{}", Kind::connectError, "connect_error", 0},
        {"a refusal as plain text", "4nope", Kind::connectError, "nope", 0},
        {"a disconnect", "1", Kind::disconnect, "", 0},
        {"an acknowledgement", "30[]", Kind::ack, "", 0},
        {"a binary event is not spoken", "51-[\"ev\"]", Kind::unsupported, "", 0},
        {"nothing at all", "", Kind::empty, "", 0},
    };
    for (const Case& c : cases) {
        const SocketIoFrames::Packet p = SocketIoFrames::parsePacket(QString::fromUtf8(c.packet));
        EXPECT_EQ(p.kind, c.kind) << c.name;
        // The expected text lives in a different field per kind: sid for connect, message for
        // connectError, name for every other kind.
        const QString text = c.kind == Kind::connect ? p.sid : c.kind == Kind::connectError ? p.message : p.name;
        EXPECT_EQ(text, QString::fromUtf8(c.text)) << c.name;
        EXPECT_EQ(p.args.size(), c.args) << c.name;
    }

    using FrameKind = SocketIoFrames::EngineFrame::Kind;
    // The first character is the Engine.IO frame type and the rest is the payload, so "2probe" is
    // a ping carrying "probe" and "42[]" is a message.
    EXPECT_EQ(SocketIoFrames::parseEngineFrame(QString()).kind, FrameKind::empty);
    EXPECT_EQ(SocketIoFrames::parseEngineFrame(QStringLiteral("2probe")).kind, FrameKind::ping);
    EXPECT_EQ(SocketIoFrames::parseEngineFrame(QStringLiteral("2probe")).payload, QStringLiteral("probe"));
    EXPECT_EQ(SocketIoFrames::parseEngineFrame(QStringLiteral("42[]")).kind, FrameKind::message);
    EXPECT_EQ(SocketIoFrames::parseEngineFrame(QStringLiteral("5")).kind, FrameKind::unknown);

    // Each ping value is checked on its own: the valid interval 1000 is kept while the negative
    // timeout falls back to 20000, and input that is not a JSON object gives no result.
    const auto open = SocketIoFrames::parseEngineOpen(QStringLiteral("{\"pingInterval\":1000,\"pingTimeout\":-5}"));
    ASSERT_TRUE(open);
    EXPECT_EQ(open->pingInterval, 1000);
    EXPECT_EQ(open->pingTimeout, 20'000) << "an impossible timeout takes the default";
    EXPECT_FALSE(SocketIoFrames::parseEngineOpen(QStringLiteral("[1]")));
    // 0.25 and 0.5 are under one millisecond, so both values take their defaults, 25000 and 20000.
    const auto fraction = SocketIoFrames::parseEngineOpen(QStringLiteral("{\"pingInterval\":0.25,\"pingTimeout\":0.5}"));
    ASSERT_TRUE(fraction);
    EXPECT_EQ(fraction->pingInterval, 25'000) << "less than a millisecond takes the default";
    EXPECT_EQ(fraction->pingTimeout, 20'000);
}

TEST(SocketIoClientTest, HandshakeEventsBothWaysAndPings) {
    FixtureServer server("normal");
    SocketIoClient client(Clock::system(), QUrl(server.node.baseUrl()));
    Recorder rec(client);
    client.open();
    ASSERT_TRUE(spinUntil([&] { return rec.connects == 1; }));
    EXPECT_FALSE(client.sid().isEmpty());

    // Non-ASCII text in both the event name and the sdp checks that UTF-8 survives the trip; the
    // fixture answers each event with an "echo" event carrying the name and the arguments.
    const QJsonObject payload{{"signal", QJsonObject{{"type", "offer"}, {"sdp", "v=0 中文"}}}, {"to", "c1"}};
    EXPECT_TRUE(client.emitEvent("signal:host→client", payload));
    auto echo = rec.waitFor("echo");
    ASSERT_TRUE(echo);
    EXPECT_EQ(*echo, QJsonArray({"signal:host→client", payload}));

    EXPECT_TRUE(client.emitEvent("host:offline"));
    echo = rec.waitFor("echo");
    ASSERT_TRUE(echo);
    EXPECT_EQ(*echo, QJsonArray({"host:offline"}));

    // Server events with no payload, a non-object payload and several arguments.
    client.emitEvent("please:emit", QJsonObject{{"name", "host:reset-requested"}, {"args", QJsonArray()}});
    client.emitEvent("please:emit", QJsonObject{{"name", "host:registered"}, {"args", QJsonArray{"just text", 7}}});
    auto none = rec.waitFor("host:reset-requested");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->isEmpty());
    auto two = rec.waitFor("host:registered");
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, QJsonArray({"just text", 7}));

    // The fixture pings every 300 ms and counts the pongs: three answered pings prove the
    // answering, whatever the machine's load makes of the timing.
    int pongs = 0;
    const QDeadlineTimer deadline(30000);
    // Bounded three ways, by 100 rounds, a 30 s deadline and three pongs; each round asks the
    // fixture for its pong count, and the spinUntil with a predicate that is never true is a 100
    // ms pause.
    for (int attempt = 0; attempt < 100 && pongs < 3 && !deadline.hasExpired(); ++attempt) {
        client.emitEvent("please:pongs");
        const auto count = rec.waitFor("pongs", 10000);
        ASSERT_TRUE(count);
        pongs = count->at(0).toInt();
        if (pongs < 3) spinUntil([] { return false; }, 100);
    }
    EXPECT_GE(pongs, 3);
    // Answered pings must also have kept the session up the whole time.
    EXPECT_TRUE(rec.disconnects.isEmpty());
    EXPECT_TRUE(client.isConnected());
}

TEST(SocketIoClientTest, MalformedFramesAreIgnored) {
    FixtureServer server("normal");
    SocketIoClient client(Clock::system(), QUrl(server.node.baseUrl()));
    Recorder rec(client);
    LogCapture logs;
    client.open();
    ASSERT_TRUE(spinUntil([&] { return rec.connects == 1; }));
    // The fixture sends each of these raw as an Engine.IO frame; none may close the connection,
    // and at least four must leave a log line with the marker checked below.
    for (const char* frame : {"42not json", "4", "9zzz", "42[1,2]", "42{}", "42[]", "0{\"sid\":1}", "43", "45-[\"x\"]", ""})
        client.emitEvent("please:raw", QJsonObject{{"frame", frame}});
    // Sent after the raw frames; its echo is the point at which the checks below are made.
    client.emitEvent("after");
    ASSERT_TRUE(rec.waitFor("echo"));
    EXPECT_TRUE(client.isConnected());
    EXPECT_TRUE(rec.disconnects.isEmpty());
    EXPECT_GE(logs.matching("已忽略").size(), 4);
}

// A server-side disconnect reports its reason, makes emitEvent fail, and the same client can open
// again.
TEST(SocketIoClientTest, ServerSideDisconnectAndReopen) {
    FixtureServer server("normal");
    SocketIoClient client(Clock::system(), QUrl(server.node.baseUrl()));
    Recorder rec(client);
    client.open();
    ASSERT_TRUE(spinUntil([&] { return rec.connects == 1; }));
    client.emitEvent("please:disconnect");
    ASSERT_TRUE(spinUntil([&] { return !rec.disconnects.isEmpty(); }));
    EXPECT_EQ(rec.disconnects, QStringList{"io server disconnect"});
    EXPECT_FALSE(client.emitEvent("x"));
    client.open();
    ASSERT_TRUE(spinUntil([&] { return rec.connects == 2; }));
    client.close();
    // A 200 ms pause gives a late disconnected signal time to arrive before the count is checked.
    spinUntil([] { return false; }, 200);
    EXPECT_EQ(rec.disconnects.size(), 1);  // our own close raises nothing
}

// The limit is interval plus timeout, 300 + 200 = 500 ms, counted on the fake clock only.
TEST(SocketIoClientTest, MissingPingsDropTheConnection) {
    // The fixture's handshake says pingInterval 300 and pingTimeout 200, then it falls silent:
    // 500 ms on the client's clock without a ping end the connection.
    FixtureServer server("silent");
    FakeClock clock;
    SocketIoClient client(clock, QUrl(server.node.baseUrl()));
    Recorder rec(client);
    client.open();
    ASSERT_TRUE(spinUntil([&] { return rec.connects == 1; }));
    clock.advance(499);
    // Lets any work queued by the clock advance run before the connection is checked as still
    // alive.
    QCoreApplication::processEvents();
    EXPECT_TRUE(rec.disconnects.isEmpty());
    EXPECT_TRUE(client.isConnected());
    clock.advance(1);
    ASSERT_TRUE(spinUntil([&] { return !rec.disconnects.isEmpty(); }, 5000));
    EXPECT_EQ(rec.disconnects, QStringList{"ping timeout"});
}

// Three failures, each reported through connectError and never as a connect: nothing listening, a
// server-side refusal carried through verbatim, and a handshake that never completes.
TEST(SocketIoClientTest, ConnectErrors) {
    {
        SocketIoClient client(Clock::system(), QUrl(QStringLiteral("http://127.0.0.1:%1").arg(freeLoopbackPort())));
        Recorder rec(client);
        client.open();
        ASSERT_TRUE(spinUntil([&] { return !rec.errors.isEmpty(); }));
        EXPECT_EQ(rec.connects, 0);
        EXPECT_FALSE(client.isActive());
    }
    {
        FixtureServer server("refuse");
        SocketIoClient client(Clock::system(), QUrl(server.node.baseUrl()));
        Recorder rec(client);
        client.open();
        ASSERT_TRUE(spinUntil([&] { return !rec.errors.isEmpty(); }));
        EXPECT_EQ(rec.errors, QStringList{"refused by fixture"});
        EXPECT_EQ(rec.connects, 0);
    }
    {
        // A peer that accepts the TCP connection and never answers: the handshake times out.
        QTcpServer mute;
        ASSERT_TRUE(mute.listen(QHostAddress::LocalHost, 0));
        FakeClock clock;
        SocketIoClient client(clock, QUrl(QStringLiteral("http://127.0.0.1:%1").arg(mute.serverPort())));
        Recorder rec(client);
        client.open();
        // Waits until the TCP connection has reached the mute server, so the timeout runs on a
        // connection that actually started; the result is not checked.
        spinUntil([&] { return mute.hasPendingConnections(); }, 2000);
        clock.advance(SocketIoClient::kConnectTimeoutMs - 1);
        EXPECT_TRUE(rec.errors.isEmpty());
        // The error is checked straight after the advance, with no event loop spin, so the timeout
        // must be reported from within advance itself.
        clock.advance(1);
        EXPECT_EQ(rec.errors, QStringList{"timeout"});
    }
}
