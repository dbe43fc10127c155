/*
 * Tests ServerLink, the host's link to its server, against a development server (DevServer), a
 * scripted Node fixture (NodeProcess running sio_fixture.js) and canned HTTP replies. CallbackLog
 * turns each listener callback into one line, so a test can compare the exact sequence. It also
 * holds the TURN offer that the link reads and renews. The tests cover registration and
 * server-pushed events, parsing of malformed payloads, reconnect back-off driven by a FakeClock,
 * TURN credential refresh, share-sync failures and timeouts, and delivery of messages sent just
 * before dispose.
 */
#include "core/machine_id.h"
#include "net/server_link.h"
#include "platform/platform.h"
#include "support/dev_server.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

#include <QDir>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryFile>

#include <gtest/gtest.h>

namespace {

// Every report writes one line, so a test can compare what happened, in order.
struct CallbackLog : ServerLinkListener {
    // One formatted line per callback, in the order they arrived.
    QStringList calls;
    // Returned by currentTurn and replaced by onTurnRenewed, so a test can seed an offer and then
    // read the renewed one.
    std::optional<QJsonObject> turn;
    // The flag prints as 0 or 1, as the expected lines show.
    void onRegistered(const QString& c, bool r) override { calls << QString("registered %1 %2").arg(c).arg(r); }
    void onPairCodeChanged(const QString& c) override { calls << "pair " + c; }
    void onClientJoined(const PhoneJoin& j) override {
        // Absent optional fields print as "-", and the TURN object prints as compact JSON.
        calls << QString("joined id=%1 device=%2 name=%3 code=%4 share=%5 turn=%6 rate=%7")
                     .arg(j.clientId, j.deviceId, j.name, j.activationCode.value_or("-"), j.shareToken.value_or("-"),
                          j.turn ? QString::fromUtf8(QJsonDocument(*j.turn).toJson(QJsonDocument::Compact)) : QString("-"),
                          j.directRate ? QString::number(*j.directRate) : QString("-"));
    }
    void onCodeUsed(const QString& c) override { calls << "code " + c; }
    void onSignal(const QString& from, const QJsonObject& s) override {
        calls << QString("signal %1 %2").arg(from, QString::fromUtf8(QJsonDocument(s).toJson(QJsonDocument::Compact)));
    }
    void onPeerDisconnected(const QString& c, const QString& d) override { calls << QString("peer-gone %1 %2").arg(c, d); }
    void onKicked(const QString& r) override { calls << "kicked " + r; }
    void onMaintenanceNotify(bool e, const QString& m) override { calls << QString("maintenance-notify %1 %2").arg(e).arg(m); }
    void onMaintenance(const QString& m) override { calls << "maintenance " + m; }
    void onVersionBlocked(const QString& v) override { calls << "version-blocked " + v; }
    void onError(const QString& m) override { calls << "error " + m; }
    void onUpgradeNotify() override { calls << "upgrade-notify"; }
    void onUpgradeConfirmed(const QString& v) override { calls << "upgrade-confirmed " + v; }
    void onResetRequested() override { calls << "reset-requested"; }
    std::optional<QJsonObject> currentTurn() const override { return turn; }
    void onTurnRenewed(const QJsonObject& t) override { turn = t; }
    // Looks for an exact line anywhere in calls, not only the last one.
    bool waitFor(const QString& line, int timeoutMs = 5000) {
        return spinUntil([&] { return calls.contains(line); }, timeoutMs);
    }
};

// Returns the first host in the server's state, or an empty object when none has registered.
QJsonObject hostIn(const QJsonObject& state) {
    const QJsonArray hosts = state.value("hosts").toArray();
    return hosts.isEmpty() ? QJsonObject() : hosts.first().toObject();
}

// A loopback HTTP peer that answers every request the same way (or never answers).
class CannedHttpServer : public QObject {
public:
    // Listening on port 0 picks a free loopback port, which baseUrl reads back. Every connection
    // appends to the same m_seen, so seen() returns all bytes received.
    explicit CannedHttpServer(QByteArray response) : m_response(std::move(response)) {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    m_seen += s->readAll();
                    const qsizetype end = m_seen.indexOf("\r\n\r\n");
                    // Waits for the end of the headers. An empty canned response means the server
                    // never replies.
                    if (end < 0 || m_response.isEmpty()) return;
                    // Answer once the whole body has arrived, as a real server would.
                    static const QRegularExpression length(QStringLiteral("(?i)content-length: *(\\d+)"));
                    const auto m = length.match(QString::fromLatin1(m_seen.left(end)));
                    // If Content-Length exceeds the body received so far, the server waits for
                    // more data. With no such header, it replies at once.
                    if (m.hasMatch() && m_seen.size() - (end + 4) < m.captured(1).toLongLong()) return;
                    s->write(m_response);
                    s->disconnectFromHost();
                });
            }
        });
    }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    QByteArray seen() const { return m_seen; }

private:
    QTcpServer m_server;
    QByteArray m_response;
    QByteArray m_seen;
};

// Builds a complete HTTP/1.1 reply with a JSON content type, an exact Content-Length and a fixed
// reason phrase.
QByteArray httpResponse(int status, const QByteArray& body) {
    return QStringLiteral("HTTP/1.1 %1 X\r\nContent-Type: application/json\r\nContent-Length: %2\r\nConnection: close\r\n\r\n")
               .arg(status).arg(body.size()).toUtf8() + body;
}

} // namespace

TEST(ServerLinkLive, RegistersAndFollowsTheServersEvents) {
    TempHome home;
    DevServer server;
    ASSERT_TRUE(server.ok()) << server.output().toStdString();
    CallbackLog cb;
    ServerLink svc(Clock::system(), cb);
    LogCapture logs;
    // A trailing slash on the URL is dropped, as the next check shows.
    ASSERT_TRUE(runTask(svc.connect(server.baseUrl() + "/")));
    EXPECT_EQ(svc.baseUrl(), server.baseUrl());
    ASSERT_TRUE(spinUntil([&] { return !cb.calls.isEmpty(); }));
    ASSERT_TRUE(cb.calls.first().startsWith("registered ")) << cb.calls.join('|').toStdString();
    // The pair code is the second word of the first line, and a fresh registration reports the
    // flag 0.
    const QString code = cb.calls.first().section(' ', 1, 1);
    EXPECT_EQ(cb.calls.first(), "registered " + code + " 0");
    EXPECT_TRUE(logs.contains("[I][host] 信令服务器已连接，发送 host:register (name=电脑-桌面)"));
    EXPECT_TRUE(logs.contains("[I][host] 收到 host:registered: " + code));

    QJsonObject host = hostIn(server.state());
    EXPECT_EQ(host.value("deviceId").toString(), MachineId::get());
    EXPECT_EQ(host.value("version").toString(), "1.2");
    EXPECT_EQ(host.value("name").toString(), "电脑-桌面");
    EXPECT_EQ(host.value("pairCode").toString(), code);
    EXPECT_TRUE(host.value("online").toBool());
    const QJsonObject id{{"deviceId", MachineId::get()}};

    // What the server's administrator can make the host hear.
    ASSERT_EQ(server.post("/dev/pair-code", id), 200);
    ASSERT_TRUE(spinUntil([&] { return cb.calls.last().startsWith("pair "); }));
    EXPECT_EQ(cb.calls.last(), "pair " + hostIn(server.state()).value("pairCode").toString());
    struct Step { const char* path; QJsonObject body; QString expected; };
    // Each POST to a /dev endpoint makes the server push one event. A kick without a reason gets a
    // default reason text.
    const Step steps[] = {
        Step{"/dev/kick-host", QJsonObject{{"deviceId", MachineId::get()}, {"reason", "另一台电脑登录"}}, "kicked 另一台电脑登录"},
        Step{"/dev/kick-host", id, "kicked 已被移出"},
        Step{"/dev/upgrade-notify", QJsonObject{{"latest", "1.3"}}, "upgrade-notify"},
        Step{"/dev/upgrade-confirm", QJsonObject{{"latest", "1.4"}}, "upgrade-confirmed 1.4"},
        Step{"/dev/maintenance", QJsonObject{{"enabled", true}, {"message", "系统升级中"}}, "maintenance-notify 1 系统升级中"},
        Step{"/dev/maintenance", QJsonObject{{"enabled", false}, {"message", ""}}, "maintenance-notify 0 "},
        Step{"/dev/reset", id, "reset-requested"},
    };
    for (const Step& s : steps) {
        ASSERT_EQ(server.post(s.path, s.body), 200) << s.path;
        EXPECT_TRUE(cb.waitFor(s.expected)) << s.expected.toStdString() << " in " << cb.calls.join('|').toStdString();
    }
    EXPECT_TRUE(logs.contains("收到 host:reset-requested（后台重置本机，清理本地身份）"));
    EXPECT_TRUE(hostIn(server.state()).value("resetPending").toBool());
    // The acknowledgement must clear resetPending on the server.
    svc.ackReset();
    EXPECT_TRUE(logs.contains("已回执重置完成 (host:reset-ack)"));
    EXPECT_TRUE(spinUntil([&] { return !hostIn(server.state()).value("resetPending").toBool(); }));

    // Codes and shares reach the server.
    const QJsonArray codes{QJsonObject{{"code", "K7P3M2"}, {"type", "join"}, {"createdAt", 1}}};
    svc.syncActCodes(codes);
    EXPECT_TRUE(logs.contains("激活码已同步服务器: 1 个"));
    EXPECT_TRUE(spinUntil([&] { return hostIn(server.state()).value("codes").toArray().size() == 1; }));
    QJsonObject synced;
    const QJsonArray shares{QJsonObject{{"token", "t1"}, {"name", "照片"}}};
    // syncSharesToServer returns the server's JSON reply.
    ASSERT_TRUE(runTask([](ServerLink& s, QJsonObject& out, QJsonArray list) -> QCoro::Task<> {
        out = co_await s.syncSharesToServer(list);
    }(svc, synced, shares)));
    EXPECT_TRUE(synced.value("ok").toBool()) << QJsonDocument(synced).toJson().constData();
    EXPECT_TRUE(logs.contains("共享已同步到服务器: 1 条"));
    EXPECT_EQ(hostIn(server.state()).value("shares").toArray().size(), 1);

    svc.reportUpgradeResult("下载失败");
    EXPECT_TRUE(logs.contains("升级结果已上报: ok=false 下载失败"));

    // A version refusal blocks: the following drop schedules no reconnect.
    ASSERT_EQ(server.post("/dev/version-block", QJsonObject{{"minVersion", "9.0"}}), 200);
    ASSERT_TRUE(cb.waitFor("version-blocked 9.0"));
    EXPECT_TRUE(logs.contains("[W][host] 服务器拒绝注册: 版本已停用（最低 v9.0）"));
    EXPECT_TRUE(svc.blocked());
    ASSERT_TRUE(spinUntil([&] { return !svc.socketConnected(); }));
    spinUntil([] { return false; }, 200);
    EXPECT_FALSE(svc.pendingReconnectDelay());

    // Going offline tells the server and stops everything.
    ASSERT_EQ(server.post("/dev/version-block", QJsonObject()), 200);
    ASSERT_TRUE(runTask(svc.connect(server.baseUrl())));
    EXPECT_FALSE(svc.blocked());
    ASSERT_TRUE(spinUntil([&] { return hostIn(server.state()).value("online").toBool(); }));
    // After goOffline, the link is disposed and has no socket, the server marks the host offline,
    // and a later upgrade report is neither sent nor logged.
    ASSERT_TRUE(runTask(svc.goOffline()));
    EXPECT_TRUE(svc.disposed());
    EXPECT_FALSE(svc.hasSocket());
    EXPECT_TRUE(spinUntil([&] { return !hostIn(server.state()).value("online").toBool(); }));
    svc.reportUpgradeResult("离线时不发送");
    EXPECT_FALSE(logs.contains("离线时不发送"));
}

// With maintenance already on, registration is refused with a maintenance callback, and the link
// is left blocked.
TEST(ServerLinkLive, MaintenanceRefusesTheRegistration) {
    TempHome home;
    DevServer server;
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(server.post("/dev/maintenance", QJsonObject{{"enabled", true}, {"message", "今晚维护"}}), 200);
    CallbackLog cb;
    ServerLink svc(Clock::system(), cb);
    ASSERT_TRUE(runTask(svc.connect(server.baseUrl())));
    ASSERT_TRUE(cb.waitFor("maintenance 今晚维护")) << cb.calls.join('|').toStdString();
    EXPECT_TRUE(svc.blocked());
}

TEST(ServerLinkScripted, EventPayloadsOfEveryShape) {
    TempHome home;
    QDir().mkpath(home.file("Desktop"));
    // Each element is an event name with an optional payload, replayed by the fixture in order.
    // Malformed payloads are either dropped or read with defaults. The four host:registered events
    // yield three lines, and only a boolean true sets the reset flag. The two code-changed events
    // yield one line. Client fields fall back to defaults or the client id, and values of the
    // wrong type print as "-". Empty or missing codes are dropped, the string "true" is not an
    // enabled flag, a non-object signal is dropped, and unknown events are ignored.
    const QJsonArray script{
        QJsonArray{"host:registered", "not an object"},
        QJsonArray{"host:registered", QJsonObject{{"pairCode", 123}}},
        QJsonArray{"host:registered", QJsonObject{{"pairCode", "AB"}, {"reset", true}}},
        QJsonArray{"host:registered", QJsonObject{{"pairCode", "CD"}, {"reset", "yes"}}},
        QJsonArray{"pair:code-changed", 5},
        QJsonArray{"pair:code-changed", QJsonObject()},
        QJsonArray{"host:client-joined", "x"},
        QJsonArray{"host:client-joined", QJsonObject{{"clientInfo", QJsonObject{{"id", "c1"}}}}},
        QJsonArray{"host:client-joined", QJsonObject{{"clientInfo", QJsonObject{{"id", "c2"}, {"deviceId", 7}, {"name", "小米"},
                                                                            {"activationCode", "AB12"}, {"shareToken", false}}},
                                                     {"turn", QJsonObject{{"urls", "turn:x"}}}, {"directRate", 0.4}}},
        QJsonArray{"host:client-joined", QJsonObject{{"clientInfo", QJsonObject{{"id", "c3"}, {"deviceId", "d3"}, {"name", 5},
                                                                            {"shareToken", "t1"}}},
                                                     {"turn", "x"}, {"directRate", "0.3"}}},
        QJsonArray{"host:code-used", QJsonObject{{"code", ""}}},
        QJsonArray{"host:code-used"},
        QJsonArray{"host:code-used", QJsonObject{{"code", "K1"}}},
        QJsonArray{"peer:disconnected", QJsonObject{{"clientId", "c9"}}},
        QJsonArray{"peer:kicked", QJsonValue()},
        QJsonArray{"maintenance:notify", QJsonObject{{"enabled", "true"}, {"message", "m"}}},
        QJsonArray{"signal:server→host", QJsonObject{{"signal", "x"}, {"from", "c1"}}},
        QJsonArray{"signal:server→host", QJsonObject{{"signal", QJsonObject{{"type", "answer"}, {"sdp", "v=0"}}}, {"from", "c1"}}},
        QJsonArray{"host:error", QJsonObject{{"reason", "HOST_TOKEN_MISMATCH"}}},
        QJsonArray{"host:error", "junk"},
        QJsonArray{"host:error", QJsonObject{{"reason", "VERSION_NOT_SUPPORTED"}, {"minVersion", 2}}},
        QJsonArray{"host:error", QJsonObject{{"reason", "MAINTENANCE"}, {"message", "维护"}}},
        QJsonArray{"no:such-event", QJsonObject()},
        QJsonArray{"upgrade:notify", QJsonObject{{"latest", "2.0"}}},
    };
    // The script is flushed so the fixture can read it while the file stays open.
    QTemporaryFile scriptFile;
    ASSERT_TRUE(scriptFile.open());
    scriptFile.write(QJsonDocument(script).toJson());
    scriptFile.flush();
    NodeProcess fixture;
    ASSERT_TRUE(fixture.start("tests/net/sio_fixture.js", {"script", scriptFile.fileName()})) << fixture.output().toStdString();

    CallbackLog cb;
    ServerLink svc(Clock::system(), cb);
    LogCapture logs;
    ASSERT_TRUE(runTask(svc.connect(fixture.baseUrl())));
    // upgrade:notify is the last scripted event, so its arrival marks the end of the replay.
    ASSERT_TRUE(cb.waitFor("upgrade-notify"));
    const QStringList expected{
        "registered 123 0",
        "registered AB 1",
        "registered CD 0",
        "pair ",
        "joined id= device= name=手机 code=- share=- turn=- rate=-",
        "joined id=c1 device=c1 name=手机 code=- share=- turn=- rate=-",
        R"(joined id=c2 device=c2 name=小米 code=AB12 share=- turn={"urls":"turn:x"} rate=0.4)",
        "joined id=c3 device=d3 name=手机 code=- share=t1 turn=- rate=-",
        "code K1",
        "peer-gone c9 ",
        "kicked 已被移出",
        "maintenance-notify 0 m",
        R"(signal c1 {"sdp":"v=0","type":"answer"})",
        "error HOST_TOKEN_MISMATCH",
        "error ",
        "version-blocked 2",
        "maintenance 维护",
        "upgrade-notify",
    };
    EXPECT_EQ(cb.calls, expected);
    EXPECT_TRUE(logs.contains("收到 host:registered: AB (reset)"));
    EXPECT_TRUE(logs.contains("[W][host] 服务器拒绝注册: 版本已不再支持（最低 v2）"));
    EXPECT_TRUE(logs.contains("收到信令: answer from=c1"));
    // Only the signal with an object payload reaches the log.
    EXPECT_EQ(logs.matching("收到信令").size(), 1);
    // The version and maintenance errors leave the link blocked.
    EXPECT_TRUE(svc.blocked());
}

// Builds the payload without connecting. keys() is sorted, so it must list exactly these six keys.
// The host token is 32 characters long, and desktop is the Desktop folder under the temporary
// home, or an empty string once that folder is gone.
TEST(ServerLinkScripted, RegistrationPayload) {
    TempHome home;
    QDir().mkpath(home.file("Desktop"));
    ServerLinkListener quiet;
    ServerLink svc(Clock::system(), quiet);
    svc.setDeviceName("书房");
    svc.syncActCodes(QJsonArray{QJsonObject{{"code", "ABC123"}}});
    const QJsonObject p = svc.registrationPayload();
    EXPECT_EQ(p.keys(), QStringList({"activationCodes", "desktop", "deviceId", "deviceName", "hostToken", "version"}));
    EXPECT_EQ(p.value("deviceName").toString(), "书房");
    EXPECT_EQ(p.value("version").toString(), "1.2");
    EXPECT_EQ(p.value("desktop").toString(), home.path() + "/Desktop");
    EXPECT_EQ(p.value("deviceId").toString(), MachineId::get());
    EXPECT_EQ(p.value("hostToken").toString().size(), 32);
    EXPECT_EQ(p.value("activationCodes").toArray().size(), 1);
    QDir(home.file("Desktop")).removeRecursively();
    EXPECT_EQ(svc.registrationPayload().value("desktop").toString(), "");
}

// Time comes from a FakeClock that starts at the current time. After the fixture stops, the delays
// go 1, 2, 4, 8, 16 and then 30 s, doubling up to a 30 s ceiling. Each step advances to 1 ms short
// of the delay and checks that nothing has fired, then advances the final millisecond to trigger
// the attempt.
TEST(ServerLinkBackoff, DelaysDoubleUpToThirtySecondsAndStopAfterDispose) {
    TempHome home;
    NodeProcess fixture;
    ASSERT_TRUE(fixture.start("tests/net/sio_fixture.js", {"normal"}));
    FakeClock clock(QDateTime::currentMSecsSinceEpoch());
    CallbackLog cb;
    ServerLink svc(clock, cb);
    ASSERT_TRUE(runTask(svc.connect(fixture.baseUrl())));
    ASSERT_TRUE(spinUntil([&] { return svc.socketConnected(); }));
    fixture.stop();
    ASSERT_TRUE(spinUntil([&] { return svc.pendingReconnectDelay().has_value(); }));
    for (const qint64 delay : {1000, 2000, 4000, 8000, 16000, 30000, 30000}) {
        ASSERT_EQ(svc.pendingReconnectDelay().value_or(-1), delay);
        clock.advance(delay - 1);
        EXPECT_EQ(svc.pendingReconnectDelay().value_or(-1), delay);  // not a moment early
        clock.advance(1);
        // The attempt fails (nothing listens any more) and the next step is scheduled.
        ASSERT_TRUE(spinUntil([&] { return svc.pendingReconnectDelay().has_value(); })) << delay;
    }
    // There are seven error reports, matching the seven delays stepped through.
    EXPECT_EQ(cb.calls.filter(QRegularExpression("^error ")).size(), 7);
    // dispose cancels the pending reconnect. Two minutes of fake time then open no socket.
    ASSERT_TRUE(runTask(svc.dispose()));
    EXPECT_FALSE(svc.pendingReconnectDelay());
    clock.advance(120'000);
    EXPECT_FALSE(svc.hasSocket());
}

TEST(ServerLinkBackoff, AFirstConnectionThatFailsIsReportedNotRetried) {
    TempHome home;
    FakeClock clock;
    CallbackLog cb;
    ServerLink svc(clock, cb);
    LogCapture logs;
    // Nothing listens on the free port. A first connect made without the retry flag reports one
    // error and schedules no retry.
    ASSERT_TRUE(runTask(svc.connect(QStringLiteral("http://127.0.0.1:%1").arg(freeLoopbackPort()))));
    ASSERT_TRUE(spinUntil([&] { return !cb.calls.isEmpty(); }));
    EXPECT_EQ(cb.calls, QStringList{"error 无法连接信令服务器，请检查网络后重试"});
    EXPECT_TRUE(logs.contains("[E][host] 无法连接信令服务器 | 异常: "));
    EXPECT_FALSE(svc.pendingReconnectDelay());
}

// A host that connects by itself at start (it was online when it last ran) may find the server,
// or its own network, not up yet: it keeps trying with the back-off of a dropped connection.
TEST(ServerLinkBackoff, AnAutomaticFirstConnectionRetriesUntilTheServerIsUp) {
    TempHome home;
    FakeClock clock(QDateTime::currentMSecsSinceEpoch());
    CallbackLog cb;
    ServerLink svc(clock, cb);
    const int port = freeLoopbackPort();
    // With this flag, a failed first connect follows the back-off of a dropped connection: 1, 2
    // and then 4 s, each with an error.
    svc.setRetryUntilConnected(true);
    ASSERT_TRUE(runTask(svc.connect(QStringLiteral("http://127.0.0.1:%1").arg(port))));
    for (const qint64 delay : {1000, 2000, 4000}) {
        ASSERT_TRUE(spinUntil([&] { return svc.pendingReconnectDelay().has_value(); })) << delay;
        ASSERT_EQ(svc.pendingReconnectDelay().value_or(-1), delay);
        // The loop stops before advancing past the 4 s delay, so the server can be started on that
        // port first.
        if (delay == 4000) break;
        clock.advance(delay);
    }
    EXPECT_EQ(cb.calls, QStringList(3, "error 无法连接信令服务器，请检查网络后重试"));
    DevServer server({"--no-turn", "--port", QString::number(port)});
    ASSERT_TRUE(server.ok()) << server.output().toStdString();
    clock.advance(4000);
    // Registration must follow within 15 s of the attempt, and success clears the retry flag.
    ASSERT_TRUE(spinUntil([&] { return !cb.calls.filter(QRegularExpression("^registered ")).isEmpty(); }, 15000)) << cb.calls.join('|').toStdString();
    EXPECT_FALSE(svc.retryUntilConnected());
    ASSERT_TRUE(runTask(svc.dispose()));
}

TEST(ServerLinkTurn, RefreshOnlyWhenExpiringWithinSixHundredOneSeconds) {
    TempHome home;
    DevServer server({"--turn-url", "turn:127.0.0.1:3478", "--relay-rate", "2000000"});
    ASSERT_TRUE(server.ok()) << server.output().toStdString();
    FakeClock clock(QDateTime::currentMSecsSinceEpoch());
    CallbackLog cb;
    ServerLink svc(clock, cb);
    svc.setBaseUrl(server.baseUrl());
    // The fake clock's time, in seconds. The usernames start with a Unix time in seconds followed
    // by a colon.
    const qint64 now = clock.nowMs() / 1000;
    struct Case { QString username; bool refreshed; };
    // An offer expiring at now+600, or already expired, is refreshed. One expiring at now+601, one
    // without a numeric prefix, or an empty username is left alone and nothing is logged.
    const Case cases[] = {
        {QString::number(now + 600) + ":old", true},
        {QString::number(now + 601) + ":old", false},
        {QString::number(now - 5) + ":old", true},
        {"mirohost:old", false},
        {"", false},
    };
    for (const Case& c : cases) {
        cb.turn = QJsonObject{{"urls", QJsonArray{"turn:old"}}, {"username", c.username}, {"credential", "old"}, {"relayRate", 1}};
        LogCapture logs;
        ASSERT_TRUE(runTask(svc._refreshTurnIfExpiring()));
        const QJsonObject t = *cb.turn;
        if (c.refreshed) {
            EXPECT_NE(t.value("username").toString(), c.username);
            EXPECT_TRUE(t.value("username").toString().endsWith(":mirohost"));
            EXPECT_NE(t.value("credential").toString(), "old");
            // The whole offer is renewed, the server's relay rate with the credentials.
            EXPECT_EQ(t.value("urls").toArray(), QJsonArray{"turn:127.0.0.1:3478"});
            EXPECT_EQ(t.value("relayRate"), QJsonValue(2'000'000));
            EXPECT_TRUE(logs.contains("TURN 凭证已续期（下次连接生效）"));
            EXPECT_TRUE(logs.contains("静默续期")) << c.username.toStdString();
        } else {
            EXPECT_EQ(t.value("username").toString(), c.username);
            EXPECT_TRUE(logs.lines().isEmpty()) << c.username.toStdString();
        }
    }
    std::optional<QJsonObject> fetched;
    ASSERT_TRUE(runTask([](ServerLink& s, std::optional<QJsonObject>& out) -> QCoro::Task<> { out = co_await s.fetchTurnConfig(); }(svc, fetched)));
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->value("urls").toArray(), QJsonArray{"turn:127.0.0.1:3478"});

    // A default DevServer offers no TURN, so fetchTurnConfig gives nullopt.
    DevServer noTurn;
    svc.setBaseUrl(noTurn.baseUrl());
    ASSERT_TRUE(runTask([](ServerLink& s, std::optional<QJsonObject>& out) -> QCoro::Task<> { out = co_await s.fetchTurnConfig(); }(svc, fetched)));
    EXPECT_FALSE(fetched);
}

TEST(ServerLinkShares, SyncFailuresAreReportedNotThrown) {
    TempHome home;
    FakeClock clock;
    ServerLinkListener quiet;
    ServerLink svc(clock, quiet);
    auto sync = [&] {
        QJsonObject out;
        EXPECT_TRUE(runTask([](ServerLink& s, QJsonObject& o) -> QCoro::Task<> { QJsonArray none;
            o = co_await s.syncSharesToServer(none); }(svc, out)));
        return out;
    };
    // With no base URL set, the call returns ok false at once instead of throwing.
    EXPECT_EQ(sync(), QJsonObject({{"ok", false}, {"error", "未配置服务器"}}));

    // A 500 reply is reported with its raw body as the error and logged with the status code. The
    // request must be a POST to /api/shares/sync that carries the host token.
    CannedHttpServer failing(httpResponse(500, R"({"error":"boom"})"));
    svc.setBaseUrl(failing.baseUrl());
    LogCapture logs;
    EXPECT_EQ(sync(), QJsonObject({{"ok", false}, {"error", R"({"error":"boom"})"}}));
    EXPECT_TRUE(logs.contains(R"([W][host] 共享同步失败: 500 {"error":"boom"})"));
    EXPECT_TRUE(failing.seen().contains("POST /api/shares/sync"));
    EXPECT_TRUE(failing.seen().contains("\"hostToken\":\"" + svc.hostToken().toUtf8() + "\""));

    // A 200 reply that is not JSON gives ok false with an invalid-JSON error.
    CannedHttpServer notJson(httpResponse(200, "hello"));
    svc.setBaseUrl(notJson.baseUrl());
    const QJsonObject r = sync();
    EXPECT_FALSE(r.value("ok").toBool());
    EXPECT_TRUE(r.value("error").toString().startsWith("无效的 JSON 响应"));
    EXPECT_TRUE(logs.contains("[W][host] 共享同步异常 | 异常: 无效的 JSON 响应"));

    // When the server answers ok:false, the raw body becomes the error text.
    CannedHttpServer refused(httpResponse(200, R"({"ok":false,"error":"denied"})"));
    svc.setBaseUrl(refused.baseUrl());
    EXPECT_EQ(sync().value("error").toString(), R"({"ok":false,"error":"denied"})");

    // A server that never answers: the 10-second limit ends the call.
    CannedHttpServer silent{QByteArray()};
    svc.setBaseUrl(silent.baseUrl());
    QJsonObject out;
    bool done = false;
    // The coroutine holds svc, out and done by reference, so they must outlive it.
    auto task = [](ServerLink& s, QJsonObject& o, bool& d) -> QCoro::Task<> {
        QJsonArray none;
        o = co_await s.syncSharesToServer(none);
        d = true;
    }(svc, out, done);
    ASSERT_TRUE(spinUntil([&] { return silent.seen().contains("\r\n\r\n"); }));
    clock.advance(ServerLink::kShareSyncTimeoutMs - 1);
    spinUntil([] { return false; }, 50);
    EXPECT_FALSE(done);
    clock.advance(1);
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_EQ(out.value("error").toString(), "请求超时");
}

// ackReset followed at once by dispose must still deliver the acknowledgement, which shows as
// resetPending clearing on the server within 5 s.
TEST(ServerLinkLive, EventsEmittedRightBeforeDisposeStillReachTheServer) {
    TempHome home;
    DevServer server;
    ASSERT_TRUE(server.ok());
    CallbackLog cb;
    ServerLink svc(Clock::system(), cb);
    ASSERT_TRUE(runTask(svc.connect(server.baseUrl())));
    ASSERT_TRUE(spinUntil([&] { return !cb.calls.filter(QRegularExpression("^registered ")).isEmpty(); }));
    ASSERT_EQ(server.post("/dev/reset", QJsonObject{{"deviceId", MachineId::get()}}), 200);
    ASSERT_TRUE(spinUntil([&] { return hostIn(server.state()).value("resetPending").toBool(); }));
    // What a server-ordered reset does: acknowledge, then close everything at once.
    svc.ackReset();
    ASSERT_TRUE(runTask(svc.dispose()));
    EXPECT_TRUE(spinUntil([&] { return !hostIn(server.state()).value("resetPending").toBool(); }, 5000)) << server.output().toStdString();
}
