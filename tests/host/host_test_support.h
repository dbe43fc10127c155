#pragma once

#include "core/file_queue.h"
#include "core/file_table.h"
#include "host/host_controller.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <tuple>

#include <gtest/gtest.h>

// A user record as the admission would leave it for a phone (client id "" = offline).
inline HostUser makeUser(const QString& deviceId, const QString& name, const QString& clientId) {
    HostUser u;
    u.deviceId = deviceId;
    u.name = name;
    u.clientId = clientId;
    return u;
}

// A server link that records what the controller asks of it instead of using the network.
class RecordingLink : public ServerLink {
public:
    using ServerLink::ServerLink;
    QCoro::Task<> connect(QString url) override {
        ++connects;
        setBaseUrl(url);
        // A test may hold the connection open to see what happens meanwhile.
        while (holdConnect) {
            auto pause = m_pauses.sleep(m_clock, 100);
            co_await std::move(pause);
        }
    }
    QCoro::Task<> dispose() override {
        ++disposes;
        co_return;
    }
    // A server event, as the socket would deliver it.
    void serverSays(const QString& name, const QJsonValue& payload) { _onEvent(name, QJsonArray{payload}); }
    int connects = 0;
    int disposes = 0;
    bool holdConnect = false;

private:
    TaskScope m_pauses;  // last
};

// Sessions that record what the controller sends instead of using data channels.
class RecordingPeers : public PeerSessionManager {
public:
    using PeerSessionManager::PeerSessionManager;
    void sendJsonTo(const QString& clientId, const QJsonObject& message) override { sent.append({clientId, message}); }
    void sendJsonTextTo(const QString& clientId, const QByteArray& json) override {
        sent.append({clientId, QJsonDocument::fromJson(json).object()});
        texts.append({clientId, json});
    }
    QList<QPair<QString, QJsonObject>> sent;
    // Replies sent as ready text, exactly as written (their key order).
    QList<QPair<QString, QByteArray>> texts;
};

// Builds the controller's link and sessions as the recording kinds above and hands them out.
inline HostController::ServiceFactory recordingNet(RecordingLink*& link, RecordingPeers*& peers) {
    return [&link, &peers](Clock& clock, ServerLinkListener& server, PeerSessionListener& sessions) {
        auto l = std::make_unique<RecordingLink>(clock, server);
        auto p = std::make_unique<RecordingPeers>(clock, sessions);
        link = l.get();
        peers = p.get();
        return HostController::Net{std::move(l), std::move(p)};
    };
}

// A controller whose ties to the network and to the self-test child are recorded.
class TestController : public HostController {
public:
    TestController(Clock& clock, ServiceFactory factory) : HostController(clock, std::move(factory)) {
        SelfTestHooks hooks;
        hooks.setBaseUrl = [this](const QString& url) { guardBaseUrl = url; };
        hooks.runCheck = [this](std::optional<QJsonObject> turn) -> QCoro::Task<> {
            selfTests.append(turn);
            return done();
        };
        hooks.gate = [this]() { return gateResult(gateFailure); };
        hooks.markPcStart = [this](const QString& id) { marks << ("start:" + id); };
        hooks.clearPcMarker = [this] { marks << "clear"; };
        setSelfTestHooks(std::move(hooks));
        setUpdateCheck([this] { ++updateChecks; });
        setWallInit([this] { ++wallInits; });
    }

    QList<QPair<QString, bool>> kicks;
    QList<QJsonArray> codeSyncs;
    QList<QJsonArray> shareSyncs;
    QList<std::tuple<QString, QString, QString, std::optional<QString>>> peers;
    QList<std::optional<QJsonObject>> selfTests;
    QStringList marks;
    QString guardBaseUrl;
    std::optional<QString> gateFailure;
    std::optional<QJsonObject> turnToFetch;
    int turnFetches = 0;
    int ackResets = 0;
    int updateChecks = 0;
    int wallInits = 0;

    void kickClient(const QString& clientId, bool permanent) override { kicks.append({clientId, permanent}); }
    void syncActCodes(const QJsonArray& codes) override {
        codeSyncs.append(codes);
        HostController::syncActCodes(codes);
    }
    void syncSharesToServer(const QJsonArray& shares) override { shareSyncs.append(shares); }
    void serviceAckReset() override { ++ackResets; }
    QCoro::Task<std::optional<QJsonObject>> fetchTurnConfig() override {
        ++turnFetches;
        return turnResult(turnToFetch);
    }

protected:
    QCoro::Task<> _createPeer(QString clientId, QString name, QString deviceId, std::optional<QString> shareToken) override {
        peers.append({clientId, name, deviceId, shareToken});
        return done();
    }

private:
    static QCoro::Task<> done() { co_return; }
    static QCoro::Task<std::optional<QString>> gateResult(std::optional<QString> r) { co_return r; }
    static QCoro::Task<std::optional<QJsonObject>> turnResult(std::optional<QJsonObject> r) { co_return r; }
};

// One host on a fresh profile folder and a fake clock. Not a fixture itself, so that a table
// of cases can build a fresh host per row.
struct Host {
    TempHome home;
    FakeClock clock;
    RecordingLink* link = nullptr;
    RecordingPeers* peers = nullptr;
    TestController controller{clock, recordingNet(link, peers)};

    // A phone joins through the server.
    bool join(const QString& clientId, const QString& deviceId, std::optional<QString> code = std::nullopt,
              std::optional<QString> token = std::nullopt, const QString& name = "手机") {
        QJsonObject info{{"id", clientId}, {"deviceId", deviceId}, {"name", name}};
        if (code) info["activationCode"] = *code;
        if (token) info["shareToken"] = *token;
        const qsizetype kicksBefore = controller.kicks.size();
        link->serverSays("host:client-joined", QJsonObject{{"clientInfo", info}});
        return controller.kicks.size() == kicksBefore;
    }
    void deliver(const QString& clientId, const QJsonObject& obj) {
        controller._onRawData(clientId, QString::fromUtf8(QJsonDocument(obj).toJson(QJsonDocument::Compact)));
    }
    QList<QJsonObject> sent(const QString& clientId, const QString& type = {}) const {
        QList<QJsonObject> out;
        for (const auto& [to, m] : peers->sent)
            if (to == clientId && (type.isEmpty() || m.value("type").toString() == type)) out << m;
        return out;
    }
    // The last message of a type sent to a phone; an empty object when there is none.
    QJsonObject last(const QString& clientId, const QString& type) const {
        const auto all = sent(clientId, type);
        return all.isEmpty() ? QJsonObject() : all.back();
    }
    HostUser* user(const QString& deviceId) { return controller.model().userOfDevice(deviceId); }
    // Makes a phone the administrator the way a newcomer does: with the boot code.
    void makeAdmin(const QString& clientId, const QString& deviceId) {
        const auto code = controller.codes().ensureBootAdminCode();
        join(clientId, deviceId, code);
    }
    bool drain() { return runTask(controller.fileQueue().drained()); }
    bool connect() { return runTask(controller.connect("http://127.0.0.1:3999")); }

    static QByteArray read(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static void write(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    static QJsonDocument json(const QString& path) { return QJsonDocument::fromJson(read(path)); }
};

// The usual gtest form for tests that need a single host.
struct HostTest : ::testing::Test, Host {};
