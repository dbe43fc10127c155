/*
 * Exercises how the host admits, records and governs phones. A table drives every admission path
 * through a fresh Host: removed devices, share tokens, known devices, and administrator or
 * transfer codes, including expired and used ones. The HostTest cases then cover the record limit,
 * administrator transfer, claims and their approval or rejection, who may kick and remove, and
 * what each caller sees in user:list. They also cover salted password hashes and
 * connection-password checks with their lockout. Finally they check how the users, admin and
 * removed-devices files round-trip, correct odd records and survive damage. Time moves only
 * through the test clock, and files are read after drain().
 */
#include "host/host_test_support.h"
#include "host/users.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <functional>

#include <gtest/gtest.h>

namespace {

// One day in milliseconds. Advancing a day plus a second puts a code generated at the current time
// past its lifetime in the expiry rows.
constexpr qint64 kDay = 86'400'000;

// One row of the admission tables: how the host looks, how the phone joins, what follows.
struct AdmissionCase {
    // Passed to SCOPED_TRACE, so a failing expectation names its row.
    const char* name;
    // Runs on the fresh Host before the join; an empty function means there is nothing to prepare.
    std::function<void(Host&)> setup;
    // The code and token the phone joins with ("@boot", "@new", ... are filled in by setup).
    std::function<std::optional<QString>(Host&)> code;
    std::function<std::optional<QString>(Host&)> token;
    // The value join must return: true when the phone is admitted.
    bool admitted;
    // A substring that the captured log must contain; an empty value means the log is not checked.
    QString log;
    // Extra checks after the join; this may be empty.
    std::function<void(Host&)> verify;
};

// Used by rows that join without a code or without a token.
std::optional<QString> none(Host&) { return std::nullopt; }

// A directory that exists, for shares.
QString existingFolder(Host& h) {
    // The folder ends in Videos, so shares made on it are named Videos in the log lines the rows
    // expect.
    const QString dir = h.home.path() + "/Videos";
    QDir().mkpath(dir);
    return dir;
}

} // namespace

// Each row gets its own Host, so no state carries over between rows.
TEST(Admission, EveryRowOfTheTables) {
    // Shared setup helpers.
    auto removedAt = [](Host& h, qint64 at) { h.controller.model().removedDevices.insert("dev", at); };
    auto adminPresent = [](Host& h) {
        h.makeAdmin("c-admin", "admin-dev");
        // An ASSERT inside a lambda returns only from the lambda, so a failure here ends the setup
        // but the row still runs.
        ASSERT_EQ(h.controller.model().adminDeviceId, "admin-dev");
    };
    // The newest entry of actCodes. Both generateActCode and generateTransferCode add to it, as
    // the transfer rows rely on.
    auto lastCode = [](Host& h) -> std::optional<QString> { return h.controller.model().actCodes.back().code; };
    // Filled in by one row's setup and read by the same row's code function, so both lambdas
    // capture it by reference.
    QString reportedCode;

    const AdmissionCase cases[] = {
        // ---- Step A: a device without a user record ----
        {"removed device without a code is refused", [&](Host& h) { removedAt(h, h.clock.nowMs()); }, none, none, false,
         "[W][host] 拒绝已移除设备加入: 手机 (dev)，需新激活码",
         [](Host& h) { EXPECT_TRUE(h.controller.model().removedDevices.contains("dev")); }},
        {"removed device with a code older than its removal is refused",
         [&](Host& h) { h.controller.codes().generateActCode(); h.clock.advance(1000); removedAt(h, h.clock.nowMs()); }, lastCode, none, false,
         "拒绝已移除设备加入", {}},
        {"removed device with a code of its removal's millisecond is refused",
         [&](Host& h) { removedAt(h, h.clock.nowMs()); h.controller.codes().generateActCode(); }, lastCode, none, false, "拒绝已移除设备加入", {}},
        {"removed device with a newer code is admitted and forgiven",
         [&](Host& h) { removedAt(h, h.clock.nowMs()); h.clock.advance(1); h.controller.codes().generateActCode(); }, lastCode, none, true,
         "[I][host] 已移除设备凭新激活码重新加入: 手机 (dev)",
         [](Host& h) {
             // The newer code lifts the removal, and the saved removed-devices file becomes an
             // empty object.
             EXPECT_FALSE(h.controller.model().removedDevices.contains("dev"));
             ASSERT_TRUE(h.drain());
             EXPECT_EQ(Host::json(FileTable::removedDevicesFile()).object(), QJsonObject());
         }},
        {"removed device with a newer but used code is refused",
         [&](Host& h) {
             // The removal, then a newer code reported as used, then more than the grace for
             // reported-used codes: the code no longer admits.
             removedAt(h, h.clock.nowMs());
             h.clock.advance(1);
             h.controller.codes().markActCodeUsed(h.controller.codes().generateActCode());
             // One millisecond past the grace; a boot-code row below shows that exactly the grace
             // still admits.
             h.clock.advance(HostModel::kReportedUsedGraceMs + 1);
         },
         lastCode, none, false, "拒绝已移除设备加入", {}},
        {"removed device with a newer but expired code is refused",
         [&](Host& h) { removedAt(h, h.clock.nowMs()); h.clock.advance(1); h.controller.codes().generateActCode(); h.clock.advance(kDay + 1000); },
         lastCode, none, false, "拒绝已移除设备加入", {}},
        {"removed device with a valid share token is a share user and stays listed",
         [&](Host& h) { removedAt(h, h.clock.nowMs()); h.controller.shares().createShare(existingFolder(h), {"download"}); }, none,
         [](Host& h) -> std::optional<QString> { return h.controller.model().shares.front()->token; }, true,
         "[I][host] 共享码用户绑定共享: Videos",
         [](Host& h) {
             // A valid share token admits even a removed device, as a share-only user, and leaves
             // it on the removed list.
             EXPECT_TRUE(h.user("dev")->shareOnly);
             EXPECT_TRUE(h.controller.model().removedDevices.contains("dev"));
         }},
        {"a token naming no share is refused", {}, none, [](Host&) -> std::optional<QString> { return "ZZZZZZZZ"; }, false,
         "[W][host] 拒绝无效共享码加入: 手机 (dev)", [](Host& h) { EXPECT_FALSE(h.user("dev")); }},
        {"a share targeted at another device is refused",
         [&](Host& h) {
             // other-dev must already be a user for the targeted share to be created.
             h.join("c-other", "other-dev");
             h.controller.shares().createShare(existingFolder(h), {"download"}, QString("other-dev"));
         },
         none, [](Host& h) -> std::optional<QString> { return h.controller.model().shares.front()->token; }, false, "拒绝无效共享码加入",
         [](Host& h) { EXPECT_FALSE(h.user("dev")); }},
        {"a new device without anything is an ordinary user", {}, none, none, true, "",
         [](Host& h) {
             // A plain join creates an ordinary record with the joining client id and the clock's
             // current time, and saves it.
             const HostUser* u = h.user("dev");
             ASSERT_TRUE(u);
             EXPECT_EQ(u->clientId, "c1");
             EXPECT_FALSE(u->isAdmin);
             EXPECT_FALSE(u->shareOnly);
             EXPECT_EQ(u->joinedAt, h.clock.nowMs());
             ASSERT_TRUE(h.drain());
             EXPECT_EQ(Host::json(FileTable::usersFile()).array().size(), 1);
         }},
        {"a share targeted at this device binds",
         [](Host& h) {
             // Pushed into the model directly, bypassing createShare, because dev has no user yet
             // and createShare refuses an unknown target.
             h.controller.model().shares.push_back(std::make_shared<ShareConfig>(
                 ShareConfig{"TARGET23", existingFolder(h), {"download"}, QString("dev"), std::nullopt, ""}));
         },
         none, [](Host&) -> std::optional<QString> { return "TARGET23"; }, true, "[I][host] 共享码用户绑定共享: Videos",
         [](Host& h) {
             ASSERT_EQ(h.user("dev")->shares.size(), 1u);
             // The user holds the model's own share object, not a copy of it.
             EXPECT_EQ(h.user("dev")->shares.front(), h.controller.model().shares.front());  // the same object
         }},
        // ---- Step B: a known device ----
        {"a known device is refreshed and binds a new public token",
         [&](Host& h) {
             // A first join under another name; the second join must refresh this same record
             // rather than add another.
             h.join("c-old", "dev", std::nullopt, std::nullopt, "旧名");
             h.controller.shares().createShare(existingFolder(h), {"upload"});
         },
         none, [](Host& h) -> std::optional<QString> { return h.controller.model().shares.front()->token; }, true,
         "[I][host] 老用户共享码绑定共享: Videos",
         [](Host& h) {
             const HostUser* u = h.user("dev");
             // The name and the client id now come from the latest join.
             EXPECT_EQ(u->name, "手机");
             EXPECT_EQ(u->clientId, "c1");
             EXPECT_FALSE(u->shareOnly);
             EXPECT_EQ(u->shares.size(), 1u);
             EXPECT_EQ(h.controller.model().users.size(), 1u);
         }},
        {"a known device ignores an invalid token", [](Host& h) { h.join("c-old", "dev"); }, none,
         [](Host&) -> std::optional<QString> { return "NOSHARE1"; }, true, "",
         [](Host& h) { EXPECT_TRUE(h.user("dev")->shares.empty()); }},
        // ---- Step D: administrator codes ----
        {"the boot code with no administrator grants it",
         [](Host& h) { h.controller.codes().ensureBootAdminCode(); h.controller.codes().generateTransferCode(); },
         [](Host& h) { return h.controller.model().bootAdminCode; }, none, true, "[I][host] 管理员码激活，自动授权: 手机 (dev)",
         [](Host& h) {
             // The boot code makes dev administrator and the only granted device, and the boot
             // code itself is cleared.
             EXPECT_TRUE(h.user("dev")->isAdmin);
             EXPECT_EQ(h.controller.model().adminDeviceId, "dev");
             EXPECT_EQ(h.controller.model().grantedDevices, QStringList{"dev"});
             EXPECT_FALSE(h.controller.model().bootAdminCode);
             EXPECT_TRUE(h.controller.model().actCodes.empty());  // boot, used and transfer codes are gone
             EXPECT_TRUE(h.controller.model().transferCodes.isEmpty());
             // The new administrator is pushed a list that says so.
             EXPECT_EQ(h.last("c1", "user:list-result").value("isAdmin"), QJsonValue(true));
         }},
        {"an administrator code with a share token is no administrator code",
         [](Host& h) { h.controller.shares().createShare(existingFolder(h), {"download"}); h.controller.codes().ensureBootAdminCode(); },
         [](Host& h) { return h.controller.model().bootAdminCode; },
         [](Host& h) -> std::optional<QString> { return h.controller.model().shares.front()->token; }, true, "",
         [](Host& h) {
             // The share token takes precedence: the administrator code is ignored, and the device
             // joins as a share-only user.
             EXPECT_FALSE(h.controller.model().hasAdmin());
             EXPECT_TRUE(h.user("dev")->shareOnly);
         }},
        {"an unknown code admits an ordinary user", {}, [](Host&) -> std::optional<QString> { return "WRONGCD2"; }, none, true, "",
         [](Host& h) { EXPECT_FALSE(h.controller.model().hasAdmin()); }},
        {"an expired boot code admits an ordinary user",
         [](Host& h) { h.controller.codes().ensureBootAdminCode(); h.clock.advance(kDay + 1000); },
         [](Host& h) { return h.controller.model().bootAdminCode; }, none, true, "", [](Host& h) { EXPECT_FALSE(h.controller.model().hasAdmin()); }},
        {"a code used more than five minutes ago admits an ordinary user",
         [](Host& h) {
             // markActCodeUsed records the server's report; once more than the grace has passed,
             // the boot code admits an ordinary user.
             h.controller.codes().markActCodeUsed(*h.controller.codes().ensureBootAdminCode());
             h.clock.advance(HostModel::kReportedUsedGraceMs + 1);
         },
         [](Host& h) { return h.controller.model().bootAdminCode; }, none, true, "", [](Host& h) { EXPECT_FALSE(h.controller.model().hasAdmin()); }},
        {"the boot code the server reported used just before the join still makes the administrator",
         [](Host& h) {
             // Exactly the grace after the report still counts, so the boundary is inclusive.
             h.controller.codes().markActCodeUsed(*h.controller.codes().ensureBootAdminCode());
             h.clock.advance(HostModel::kReportedUsedGraceMs);
         },
         [](Host& h) { return h.controller.model().bootAdminCode; }, none, true, "",
         [](Host& h) { EXPECT_EQ(h.controller.model().adminDeviceId, "dev"); }},
        {"a code reported used admits late only one join",
         [&](Host& h) {
             // The first join consumes the reported-used code and becomes administrator. After
             // that user is removed, the same code admits only an ordinary user, so the grace
             // covers a single late join.
             reportedCode = h.controller.codes().generateActCode();
             h.controller.codes().markActCodeUsed(reportedCode);
             h.join("c-first", "first", reportedCode);
             EXPECT_EQ(h.controller.model().adminDeviceId, "first");
             h.controller.users().removeUser("first");
         },
         [&](Host&) -> std::optional<QString> { return reportedCode; }, none, true, "",
         [](Host& h) { EXPECT_FALSE(h.controller.model().hasAdmin()); }},
        {"an old-style normal code admits an ordinary user",
         [](Host& h) { h.controller.model().actCodes.push_back({"NORMAL23", "normal", h.clock.nowMs(), false, false}); },
         [](Host&) -> std::optional<QString> { return "NORMAL23"; }, none, true, "", [](Host& h) { EXPECT_FALSE(h.controller.model().hasAdmin()); }},
        {"an administrator code while a request is pending is ordinary",
         [&](Host& h) {
             // With an administrator present and a claim pending, a new administrator code is
             // handled as an ordinary join, and the pending claim stays as it was.
             adminPresent(h);
             h.join("c-claim", "claimer");
             h.controller.model().pendingAdminRequest = QJsonObject{{"deviceId", "claimer"}, {"name", "x"}, {"claim", true}};
             h.controller.codes().generateActCode();
         },
         lastCode, none, true, "[W][host] 已有管理员或存在待确认申请，管理员码按普通用户处理: 手机",
         [](Host& h) { EXPECT_EQ(h.controller.model().pendingAdminRequest->value("deviceId"), "claimer"); }},
        {"an administrator code from a formerly granted device is ordinary",
         [&](Host& h) { adminPresent(h); h.controller.model().grantedDevices << "dev"; h.controller.codes().generateActCode(); }, lastCode, none, true,
         "已有管理员或存在待确认申请，管理员码按普通用户处理", [](Host& h) { EXPECT_FALSE(h.controller.model().pendingAdminRequest); }},
        {"an administrator code from a new device raises a claim",
         [&](Host& h) { adminPresent(h); h.controller.codes().generateActCode(); }, lastCode, none, true,
         "[I][host] 已有管理员，管理员码激活转更换申请: 手机 (dev)",
         [](Host& h) {
             // The claim carries the joining device id and its name, and the current administrator
             // stays in place.
             EXPECT_EQ(h.controller.model().pendingAdminRequest, (QJsonObject{{"deviceId", "dev"}, {"name", "手机"}, {"claim", true}}));
             EXPECT_EQ(h.controller.model().adminDeviceId, "admin-dev");
         }},
        {"a transfer code scanned by the administrator is ignored",
         [&](Host& h) {
             // dev is already the administrator, so scanning a transfer code changes nothing.
             h.makeAdmin("c-old", "dev");
             h.controller.codes().generateTransferCode();
         },
         lastCode, none, true, "[I][host] 更换码扫描设备当前已是管理员，忽略: 手机 (dev)",
         [](Host& h) { EXPECT_FALSE(h.controller.model().pendingAdminRequest); }},
        {"a transfer code while a request is pending is ordinary",
         [&](Host& h) {
             adminPresent(h);
             // Any pending request, whoever raised it, turns a transfer code into an ordinary
             // join.
             h.controller.model().pendingAdminRequest = QJsonObject{{"deviceId", "x"}, {"name", "x"}, {"claim", true}};
             h.controller.codes().generateTransferCode();
         },
         lastCode, none, true, "[W][host] 已有待确认申请，更换码按普通用户处理: 手机 (dev)", {}},
        {"a transfer code otherwise waits for the PC",
         [&](Host& h) { adminPresent(h); h.controller.codes().generateTransferCode(); }, lastCode, none, true,
         "[I][host] 更换码待电脑端确认: 手机 (dev)",
         [](Host& h) {
             // A transfer code raises a manual request that records the code for the PC to
             // confirm.
             const QString code = h.controller.model().actCodes.back().code;
             EXPECT_EQ(h.controller.model().pendingAdminRequest, (QJsonObject{{"deviceId", "dev"}, {"name", "手机"}, {"claim", true},
                                                                      {"manual", true}, {"code", code}}));
         }},
        {"a transfer code without an administrator is a manual request without claim",
         [](Host& h) { h.controller.codes().generateTransferCode(); }, [](Host& h) { return std::optional<QString>(h.controller.model().actCodes.back().code); },
         none, true, "更换码待电脑端确认",
         [](Host& h) { EXPECT_EQ(h.controller.model().pendingAdminRequest->value("claim"), QJsonValue(false)); }},
    };

    // Every row checks the return value, the peers or kicks, and the log; verify then adds its own
    // checks.
    for (const AdmissionCase& c : cases) {
        SCOPED_TRACE(c.name);
        Host h;
        if (c.setup) c.setup(h);
        // The code and token are computed after setup, because they read what setup generated.
        const auto code = c.code(h);
        const auto token = c.token(h);
        // Joins made during setup leave kicks and peers behind; clearing them keeps only this
        // join's effects.
        h.controller.kicks.clear();
        h.controller.peers.clear();
        LogCapture logs;
        // The joining device is always "dev" on client "c1", which the rows' expectations rely on.
        const bool admitted = h.join("c1", "dev", code, token);
        EXPECT_EQ(admitted, c.admitted);
        if (c.admitted) {
            // An admitted join adds exactly one peer, whose fourth element is the token it joined
            // with.
            ASSERT_EQ(h.controller.peers.size(), 1);
            EXPECT_EQ(std::get<0>(h.controller.peers.front()), "c1");
            EXPECT_EQ(std::get<3>(h.controller.peers.front()), token);
        } else {
            EXPECT_TRUE(h.controller.peers.isEmpty());
            EXPECT_EQ(h.controller.kicks, (QList<QPair<QString, bool>>{{"c1", true}}));  // permanently, through the server
            // A refused phone receives no message at all.
            EXPECT_TRUE(h.sent("c1").isEmpty());
        }
        if (!c.log.isEmpty()) {
            // On failure the whole captured log is printed.
            EXPECT_TRUE(logs.contains(c.log)) << logs.lines().join("\n").toStdString();
        }
        if (c.verify) c.verify(h);
    }
}

// The join handler reads clientInfo, turn and directRate from the server's message and passes the
// network settings on to peers.
TEST_F(HostTest, JoinLogAndTolerantClientInfo) {
    LogCapture logs;
    // turn.urls may be given as a single string.
    link->serverSays("host:client-joined", QJsonObject{{"clientInfo", QJsonObject{{"id", "c1"}, {"activationCode", "ABC"}}},
                                        {"turn", QJsonObject{{"urls", "turn:127.0.0.1"}}}, {"directRate", 0.3}});
    EXPECT_TRUE(logs.contains("[I][host] 手机端加入: 手机 (deviceId=c1 激活码=有 share=null)"));
    // turn() and directRate() report what the last join passed on.
    EXPECT_TRUE(peers->turn());
    EXPECT_EQ(peers->directRate(), 0.3);
    ASSERT_TRUE(user("c1"));  // the client id stands in for a missing device id

    // Fields of other kinds count as missing; the join's extras are cleared when absent.
    link->serverSays("host:client-joined", QJsonObject{{"clientInfo", QJsonObject{{"id", "c2"}, {"deviceId", 7}, {"name", QJsonArray{}},
                                                                   {"activationCode", 5}, {"shareToken", false}}},
                                        {"turn", "x"}});
    // The non-string activation code counts as absent, and the log says so.
    EXPECT_TRUE(logs.contains("手机端加入: 手机 (deviceId=c2 激活码=无 share=null)"));
    EXPECT_FALSE(peers->turn());
    EXPECT_FALSE(peers->directRate());
    ASSERT_TRUE(user("c2"));

    // A clientInfo that is not an object is ignored, and no record is added.
    link->serverSays("host:client-joined", QJsonObject{{"clientInfo", "nope"}});
    EXPECT_EQ(controller.model().users.size(), 2u);
}

// With four records at most, a full table forgets the record with the earliest joinedAt among
// those that are offline, not the administrator and without a remark.
TEST_F(HostTest, UserRecordsStayWithinTheirLimitByForgettingTheOldestPlainOne) {
    LogCapture logs;
    // Lowers the limit so that a few joins fill it.
    controller.users()._setMaxUsers(4);
    makeAdmin("c-admin", "admin-dev");
    ASSERT_TRUE(join("c-old", "old-dev"));
    clock.advance(1000);
    ASSERT_TRUE(join("c-noted", "noted-dev"));
    clock.advance(1000);
    ASSERT_TRUE(join("c-older", "older-dev"));
    user("noted-dev")->remark = "书房";
    // Dropping the peers takes the three phones offline so that they can be forgotten.
    for (const char* c : {"c-old", "c-noted", "c-older"}) controller._dropPeer(c);
    user("old-dev")->joinedAt = user("older-dev")->joinedAt + 1;  // joined order is not what counts

    // Full: the oldest record holding nothing of value goes; the remark keeps noted-dev.
    ASSERT_TRUE(join("c-new", "new-dev"));
    EXPECT_EQ(user("older-dev"), nullptr);
    EXPECT_TRUE(logs.contains("[I][host] 用户记录已达上限(4)，移除最早的闲置记录: 手机 (older-dev)"));
    // The next join forgets old-dev, the last plain offline record.
    ASSERT_TRUE(join("c-new2", "new2-dev"));
    EXPECT_EQ(user("old-dev"), nullptr);
    // Nothing left to forget (administrator, remark, two phones online): refused for now.
    EXPECT_FALSE(join("c-new3", "new3-dev"));
    // The refused new device is kicked, but not permanently, so it can try again later.
    EXPECT_EQ(controller.kicks.last(), (QPair<QString, bool>{"c-new3", false}));
    EXPECT_TRUE(logs.contains("[W][host] 用户记录已达上限(4)，拒绝新设备加入: new3-dev"));
    // A known device always comes back.
    EXPECT_TRUE(join("c-noted2", "noted-dev"));
    // The returning known device took no new record.
    EXPECT_EQ(controller.model().users.size(), 4u);
    ASSERT_TRUE(drain());
    EXPECT_EQ(json(FileTable::usersFile()).array().size(), 4);
    // The administrator record survives every eviction.
    EXPECT_TRUE(user("admin-dev") && user("admin-dev")->isAdmin);
}

// Approving a transfer makes the requester administrator and removes the old administrator as
// though it had been deleted.
TEST_F(HostTest, ApprovedTransferReplacesTheAdministratorForGood) {
    makeAdmin("c-a", "dev-a");
    const QString code = controller.codes().generateTransferCode();
    // A transfer code used while an administrator exists raises a pending request for dev-b.
    join("c-b", "dev-b", code, std::nullopt, "新手机");
    ASSERT_TRUE(controller.model().pendingAdminRequest);
    peers->sent.clear();
    controller.kicks.clear();
    LogCapture logs;
    // approveAdmin takes the device id named in the pending request.
    controller.users().approveAdmin("dev-b");

    EXPECT_FALSE(controller.model().pendingAdminRequest);
    EXPECT_EQ(controller.model().adminDeviceId, "dev-b");
    EXPECT_TRUE(user("dev-b")->isAdmin);
    // The old administrator's record goes, its device is listed as removed, and its phone is
    // kicked permanently.
    EXPECT_FALSE(user("dev-a"));
    EXPECT_TRUE(controller.model().removedDevices.contains("dev-a"));
    // The granted list now holds only the new administrator, and the transfer code is gone from
    // both tables.
    EXPECT_EQ(controller.model().grantedDevices, QStringList{"dev-b"});
    EXPECT_TRUE(controller.model().transferCodes.isEmpty());
    EXPECT_FALSE(controller.model().actCodeOf(code));
    EXPECT_EQ(controller.kicks, (QList<QPair<QString, bool>>{{"c-a", true}}));
    EXPECT_TRUE(logs.contains("[I][host] 原管理员已自动删除并断开: dev-a"));
    EXPECT_TRUE(logs.contains("[I][host] 管理员确认: 新手机 (dev-b)"));
    // The new administrator learns it from the pushed list (which has no adminDeviceId key).
    const QJsonObject pushed = last("c-b", "user:list-result");
    EXPECT_EQ(pushed.value("isAdmin"), QJsonValue(true));
    EXPECT_EQ(pushed.value("myDeviceId"), "dev-b");
    EXPECT_FALSE(pushed.contains("adminDeviceId"));
    EXPECT_TRUE(pushed.contains("shares"));

    ASSERT_TRUE(drain());
    // The admin file is rewritten with the new administrator.
    EXPECT_EQ(json(FileTable::adminFile()).object(), (QJsonObject{{"adminDeviceId", "dev-b"}, {"grantedDevices", QJsonArray{"dev-b"}}}));
    // The old administrator is refused without a new code.
    EXPECT_FALSE(join("c-a2", "dev-a"));
}

TEST_F(HostTest, ApprovingAnUnknownDeviceChangesNothing) {
    makeAdmin("c-a", "dev-a");
    controller.model().pendingAdminRequest = QJsonObject{{"deviceId", "gone"}, {"name", "x"}, {"claim", true}};
    // A device id with no user record is not approved, and the pending request stays.
    controller.users().approveAdmin("gone");
    EXPECT_TRUE(controller.model().pendingAdminRequest);
    EXPECT_EQ(controller.model().adminDeviceId, "dev-a");
}

// A claim from an ordinary user becomes the pending request; the other claims are answered at
// once.
TEST_F(HostTest, ClaimsAreRaisedRefusedAndRejected) {
    makeAdmin("c-a", "dev-a");
    join("c-u", "dev-u", std::nullopt, std::nullopt, "小米");
    join("c-v", "dev-v");
    controller.shares().createShare(home.path(), {"download"});
    // dev-s joins with a public share token, which makes it a share-only user.
    join("c-s", "dev-s", std::nullopt, controller.model().shares.front()->token);
    peers->sent.clear();

    LogCapture logs;
    // The claim takes its name from the name given at join.
    deliver("c-u", {{"type", "user:claim-admin"}});
    EXPECT_TRUE(sent("c-u").isEmpty());  // no answer while the PC decides
    EXPECT_EQ(controller.model().pendingAdminRequest, (QJsonObject{{"deviceId", "dev-u"}, {"name", "小米"}, {"claim", true}}));
    EXPECT_TRUE(logs.contains("[I][host] 管理员更换申请待确认: 小米 (dev-u)"));

    struct Case { QString from; QJsonObject reply; };
    // These rows run while dev-u's claim is pending. Another ordinary user is told to wait, a
    // share-only user and an unknown client are refused, and the administrator gets ok.
    const Case cases[] = {
        {"c-v", {{"type", "user:claim-result"}, {"ok", false}, {"error", "已有待确认的申请，请稍后再试"}}},
        {"c-s", {{"type", "user:claim-result"}, {"ok", false}, {"error", "仅正式用户可申请成为管理员"}}},
        {"nobody", {{"type", "user:claim-result"}, {"ok", false}, {"error", "仅正式用户可申请成为管理员"}}},
        {"c-a", {{"type", "user:claim-result"}, {"ok", true}}},
    };
    for (const Case& c : cases) {
        deliver(c.from, {{"type", "user:claim-admin"}});
        EXPECT_EQ(last(c.from, "user:claim-result"), c.reply) << c.from.toStdString();
    }

    // Rejecting sends the claimer a refusal but keeps its user record and the current
    // administrator.
    controller.users().rejectAdmin("dev-u");
    EXPECT_FALSE(controller.model().pendingAdminRequest);
    EXPECT_EQ(last("c-u", "user:claim-result"), (QJsonObject{{"type", "user:claim-result"}, {"ok", false}, {"error", "管理员申请已被电脑端拒绝"}}));
    EXPECT_TRUE(user("dev-u"));
    EXPECT_EQ(controller.model().adminDeviceId, "dev-a");
}

// Unlike a rejected claim, cancelTransfer removes the requesting phone's record together with its
// code.
TEST_F(HostTest, RejectedTransferRemovesThePhoneAndItsCode) {
    makeAdmin("c-a", "dev-a");
    const QString code = controller.codes().generateTransferCode();
    join("c-b", "dev-b", code, std::nullopt, "新手机");
    controller.kicks.clear();
    LogCapture logs;
    controller.users().cancelTransfer(code);  // the dialog closes while the request is pending
    EXPECT_FALSE(controller.model().pendingAdminRequest);
    // The requesting phone is kicked permanently.
    EXPECT_EQ(controller.kicks, (QList<QPair<QString, bool>>{{"c-b", true}}));
    EXPECT_FALSE(user("dev-b"));
    EXPECT_FALSE(controller.model().actCodeOf(code));
    EXPECT_FALSE(controller.model().transferCodes.contains(code));
    EXPECT_TRUE(logs.contains("[I][host] 更换申请已拒绝: 新手机"));
    EXPECT_EQ(controller.model().adminDeviceId, "dev-a");
}

// kick and remove from anyone other than the administrator get no reply and change nothing.
TEST_F(HostTest, KickAndRemoveComeOnlyFromTheAdministrator) {
    makeAdmin("c-a", "dev-a");
    join("c-u", "dev-u");
    // dev-u holds a share targeted at it and a public share it attached.
    controller.shares().createShare(home.path(), {"download"}, QString("dev-u"));
    controller.shares().createShare(home.path(), {"upload"});
    ASSERT_TRUE(controller.shares().attachShare("c-u", controller.model().shares.back()->token));
    peers->sent.clear();
    controller.kicks.clear();

    // From anybody else: nothing at all.
    for (const char* type : {"user:kick", "user:remove"}) {
        deliver("c-u", {{"type", type}, {"deviceId", "dev-a"}});
        // "stranger" is a client id with no user.
        deliver("stranger", {{"type", type}, {"deviceId", "dev-u"}});
    }
    EXPECT_TRUE(peers->sent.isEmpty());
    EXPECT_TRUE(controller.kicks.isEmpty());
    EXPECT_EQ(controller.model().users.size(), 2u);

    // The administrator cannot kick itself; a kick is temporary.
    deliver("c-a", {{"type", "user:kick"}, {"deviceId", "dev-a"}});
    deliver("c-a", {{"type", "user:kick"}});
    deliver("c-a", {{"type", "user:kick"}, {"deviceId", "dev-u"}});
    EXPECT_EQ(controller.kicks, (QList<QPair<QString, bool>>{{"c-u", false}}));
    EXPECT_EQ(sent("c-a", "user:kick-result").size(), 3);
    EXPECT_EQ(last("c-a", "user:kick-result"), (QJsonObject{{"type", "user:kick-result"}, {"ok", true}}));
    // The kicked phone is offline, but its record stays.
    EXPECT_FALSE(user("dev-u")->online());

    // Removal: forgotten, listed as removed, its shares leave the host's table.
    join("c-u2", "dev-u");
    controller.kicks.clear();
    LogCapture logs;
    // Removal kicks permanently, forgets the record, notes the removal time as the clock's now,
    // and takes both shares dev-u held off the host's table.
    deliver("c-a", {{"type", "user:remove"}, {"deviceId", "dev-u"}});
    EXPECT_EQ(last("c-a", "user:remove-result"), (QJsonObject{{"type", "user:remove-result"}, {"ok", true}}));
    EXPECT_EQ(controller.kicks, (QList<QPair<QString, bool>>{{"c-u2", true}}));
    EXPECT_FALSE(user("dev-u"));
    EXPECT_EQ(controller.model().removedDevices.value("dev-u"), clock.nowMs());
    EXPECT_TRUE(controller.model().shares.empty());
    EXPECT_TRUE(logs.contains("[I][host] 已移除设备记录: dev-u（需新激活码或有效共享码再次加入）"));
    // The share sync is sent with the now-empty table.
    EXPECT_FALSE(controller.shareSyncs.isEmpty());
    EXPECT_TRUE(controller.shareSyncs.back().isEmpty());
    ASSERT_TRUE(drain());
    EXPECT_TRUE(json(FileTable::removedDevicesFile()).object().contains("dev-u"));
    EXPECT_EQ(json(FileTable::sharesFile()).array().size(), 0);
}

// Removing the administrator's own device leaves no administrator, clears the granted list and
// deletes the admin file.
TEST_F(HostTest, RemovingTheAdministratorReturnsToNoAdministrator) {
    makeAdmin("c-a", "dev-a");
    join("c-u", "dev-u");
    ASSERT_TRUE(drain());
    ASSERT_TRUE(QFile::exists(FileTable::adminFile()));
    peers->sent.clear();
    LogCapture logs;
    deliver("c-a", {{"type", "user:remove"}, {"deviceId", "dev-a"}});
    EXPECT_FALSE(controller.model().hasAdmin());
    EXPECT_TRUE(controller.model().grantedDevices.isEmpty());
    EXPECT_TRUE(logs.contains("[I][host] 管理员已删除，回到无管理员状态"));
    // The remaining phones are pushed a list in which they are not administrator.
    EXPECT_EQ(last("c-u", "user:list-result").value("isAdmin"), QJsonValue(false));
    ASSERT_TRUE(drain());
    EXPECT_FALSE(QFile::exists(FileTable::adminFile()));
    // The file is already gone; spinUntil waits for the deletion's log line, which arrives
    // afterwards.
    EXPECT_TRUE(spinUntil([&] { return logs.contains("[I][host] admin.json 已删除"); }));
    // The boot code is offered again.
    EXPECT_TRUE(controller.codes().ensureBootAdminCode());
}

// The administrator sees every record and the share table, a plain user sees only its own record,
// and an unknown client sees nothing.
TEST_F(HostTest, UserListShowsEverythingOnlyToTheAdministrator) {
    makeAdmin("c-a", "dev-a");
    join("c-u", "dev-u");
    controller.shares().createShare(home.path(), {"download"});
    peers->sent.clear();
    deliver("c-a", {{"type", "user:list"}});
    deliver("c-u", {{"type", "user:list"}});
    deliver("nobody", {{"type", "user:list"}});

    const QJsonObject admin = last("c-a", "user:list-result");
    EXPECT_EQ(admin.value("users").toArray().size(), 2);
    // adminDeviceId is null in the administrator's own reply.
    EXPECT_EQ(admin.value("adminDeviceId"), QJsonValue(QJsonValue::Null));
    EXPECT_EQ(admin.value("shares").toArray().size(), 1);
    EXPECT_EQ(admin.value("isAdmin"), QJsonValue(true));
    const QJsonObject first = admin.value("users").toArray().first().toObject();
    // QJsonObject keeps its keys sorted, so this checks the set of fields in each record: online
    // is included and clientId is not.
    EXPECT_EQ(QStringList(first.keys()), (QStringList{"deviceId", "isAdmin", "joinedAt", "name", "online", "passwordHash", "pendingReset",
                                                      "phone", "remark", "shareOnly", "shares"}));
    // The administrator's own record shows it online.
    EXPECT_EQ(first.value("online"), QJsonValue(true));

    const QJsonObject plain = last("c-u", "user:list-result");
    EXPECT_EQ(plain.value("users").toArray().size(), 1);
    EXPECT_EQ(plain.value("users").toArray().first().toObject().value("deviceId"), "dev-u");
    EXPECT_EQ(plain.value("myDeviceId"), "dev-u");
    // The administrator's device id would let a join pass for the administrator: a stand-in.
    EXPECT_EQ(plain.value("adminDeviceId"), HostUsers::kAdminIdStandIn);
    // Only the administrator receives the share table.
    EXPECT_FALSE(plain.contains("shares"));

    const QJsonObject stranger = last("nobody", "user:list-result");
    EXPECT_TRUE(stranger.value("users").toArray().isEmpty());
    // An unknown client gets an empty device id and is not administrator.
    EXPECT_EQ(stranger.value("myDeviceId"), "");
    EXPECT_EQ(stranger.value("isAdmin"), QJsonValue(false));
}

TEST(Passwords, SaltedFormAndComparison) {
    // Eight decimal digits of salt, a colon, then 64 lowercase hex digits.
    const QRegularExpression form("^[0-9]{8}:[0-9a-f]{64}$");
    const QString a = HostUsers::hashPassword("secret1");
    const QString b = HostUsers::hashPassword("secret1");
    EXPECT_TRUE(form.match(a).hasMatch()) << a.toStdString();
    // Two hashes of the same password differ because each one draws its own salt.
    EXPECT_NE(a, b);  // a fresh salt each time
    const QString salt = a.section(':', 0, 0);
    // The digest is SHA-256 over the salt, a colon and the password, written as lowercase hex.
    EXPECT_EQ(a.section(':', 1), QCryptographicHash::hash((salt + ":secret1").toUtf8(), QCryptographicHash::Sha256).toHex());

    struct Case { QString stored; QString password; bool match; };
    // A changed digest digit, a shorter digest, a third part, a missing colon, or a made-up salt
    // and digest all fail the match.
    const Case cases[] = {
        {a, "secret1", true},
        {b, "secret1", true},
        {a, "secret2", false},
        {a, "", false},
        {a.left(a.size() - 1) + (a.endsWith('0') ? "1" : "0"), "secret1", false},  // one digit off, same length
        {a.left(20), "secret1", false},                                            // shorter digest
        {a + ":x", "secret1", false},                                              // three parts
        {"nocolon", "secret1", false},
        {"12345678:" + QString(64, 'A'), "secret1", false},
    };
    // Each row prints its stored text on failure.
    for (const Case& c : cases) EXPECT_EQ(HostUsers::passwordMatches(c.stored, c.password), c.match) << c.stored.toStdString();
}

// With no password set, every auth:verify is accepted. auth:change-pwd enforces 6 to 16
// characters, and checks the old password once one exists.
TEST_F(HostTest, AuthVerifyAndChangePassword) {
    join("c1", "dev");
    // Without a password anything passes, the empty password included.
    for (const QJsonObject& m : {QJsonObject{{"type", "auth:verify"}}, QJsonObject{{"type", "auth:verify"}, {"password", ""}},
                                 QJsonObject{{"type", "auth:verify"}, {"password", "whatever"}}})
        deliver("c1", m);
    // The acceptance reply carries nothing but its type.
    EXPECT_EQ(sent("c1", "auth:ok").size(), 3);
    EXPECT_EQ(sent("c1", "auth:ok").front(), (QJsonObject{{"type", "auth:ok"}}));

    struct Case { QJsonObject message; QJsonObject reply; };
    // Rows run in order against the same user, so each one sees the password the previous row
    // left.
    const Case cases[] = {
        {{{"oldPassword", ""}, {"newPassword", "12345"}}, {{"ok", false}, {"error", "新密码需 6-16 位"}}},
        {{{"newPassword", QString(17, 'x')}}, {{"ok", false}, {"error", "新密码需 6-16 位"}}},
        {{{"oldPassword", "anything"}, {"newPassword", "first-pass"}}, {{"ok", true}}},  // no password yet: any old one
        {{{"oldPassword", "wrong"}, {"newPassword", "second-pass"}}, {{"ok", false}, {"error", "原密码错误"}}},
        {{{"oldPassword", "first-pass"}, {"newPassword", QString(16, 'y')}}, {{"ok", true}}},
        {{{"newPassword", "密码密码密码"}}, {{"ok", false}, {"error", "原密码错误"}}},
    };
    for (const Case& c : cases) {
        // The rows leave out the type, so each message and its expected reply have it added here.
        QJsonObject m = c.message;
        m["type"] = "auth:change-pwd";
        deliver("c1", m);
        QJsonObject expected = c.reply;
        expected["type"] = "auth:pwd-result";
        EXPECT_EQ(last("c1", "auth:pwd-result"), expected) << Json::compact(c.message).toStdString();
    }
    // After the rows, the 16-character password is in force and the first one no longer matches.
    EXPECT_TRUE(controller.users().verifyUserPassword("dev", QString(16, 'y')));
    EXPECT_FALSE(controller.users().verifyUserPassword("dev", "first-pass"));
    // A device with no record passes the check.
    EXPECT_TRUE(controller.users().verifyUserPassword("unknown", "x"));

    // A wrong password is denied, and the phone is kicked (not permanently) half a second later.
    controller.kicks.clear();
    LogCapture logs;
    deliver("c1", {{"type", "auth:verify"}, {"password", "nope"}});
    EXPECT_EQ(last("c1", "auth:denied"), (QJsonObject{{"type", "auth:denied"}, {"error", "连接密码错误"}}));
    EXPECT_TRUE(logs.contains("[W][host] 连接密码校验失败: 手机 (dev)"));
    // The kick comes 500 ms after the denial: not at 499, but exactly at 500, and not permanently.
    clock.advance(499);
    EXPECT_TRUE(controller.kicks.isEmpty());
    clock.advance(1);
    EXPECT_EQ(controller.kicks, (QList<QPair<QString, bool>>{{"c1", false}}));

    // After a reset by the administrator the denial says so; the right password clears it.
    user("dev")->pendingReset = true;
    deliver("c1", {{"type", "auth:verify"}, {"password", "nope"}});
    // While pendingReset is set, the denial text tells the phone that its password was reset.
    EXPECT_EQ(last("c1", "auth:denied").value("error"), "连接密码已被管理员重置，请获取新密码");
    deliver("c1", {{"type", "auth:verify"}, {"password", QString(16, 'y')}});
    // A correct verify clears pendingReset.
    EXPECT_FALSE(user("dev")->pendingReset);

    // A number is read as its text and an array as missing, so the phone gets its answer;
    // strangers get nothing.
    peers->sent.clear();
    // The number is read as the text "123456", which is wrong, so the phone is denied rather than
    // ignored.
    deliver("c1", {{"type", "auth:verify"}, {"password", 123456}});
    EXPECT_EQ(last("c1", "auth:denied").value("error"), "连接密码错误");
    // An array counts as a missing new password, which fails the length rule.
    deliver("c1", {{"type", "auth:change-pwd"}, {"newPassword", QJsonArray{}}});
    EXPECT_EQ(last("c1", "auth:pwd-result").value("ok"), QJsonValue(false));
    peers->sent.clear();
    deliver("nobody", {{"type", "auth:verify"}, {"password", "x"}});
    deliver("nobody", {{"type", "auth:change-pwd"}, {"newPassword", "abcdefg"}});
    // Messages from a client with no user get no reply.
    EXPECT_TRUE(peers->sent.isEmpty());
}

// Checks what is saved and how loading corrects it.
TEST_F(HostTest, UsersFilesRoundTripWithTheirCorrections) {
    makeAdmin("c-a", "dev-a");
    controller.shares().createShare(home.path(), {"download"});
    join("c-s", "dev-s", std::nullopt, controller.model().shares.front()->token);
    join("c-o", "dev-o");  // ordinary, never granted: not kept
    user("dev-a")->remark = "老板";
    // Saved explicitly, so the file reflects the remark and the share-only user.
    controller.users()._saveUsers();
    // Removed devices map a device id to its removal time.
    controller.model().removedDevices.insert("gone", 42);
    controller.users()._saveRemovedDevices();
    ASSERT_TRUE(drain());

    // The stored form: fixed key order, no client id, no shares.
    const QByteArray text = read(FileTable::usersFile());
    // Records are stored in a fixed key order, with the administrator first here.
    EXPECT_TRUE(text.startsWith(R"([{"deviceId":"dev-a","name":"手机","phone":"","isAdmin":true,"shareOnly":false,"passwordHash":"","pendingReset":false,"remark":"老板","joinedAt":)"))
        << text.constData();
    // The client id is never written; a reloaded record gets it again from the next join.
    EXPECT_FALSE(text.contains("clientId"));
    // The admin file holds the administrator and then the granted list.
    EXPECT_EQ(read(FileTable::adminFile()), R"({"adminDeviceId":"dev-a","grantedDevices":["dev-a"]})");
    EXPECT_EQ(read(FileTable::removedDevicesFile()), R"({"gone":42})");

    LogCapture logs;
    // Reconnecting runs every loader on the files just written.
    ASSERT_TRUE(runTask(controller.disconnect()));
    ASSERT_TRUE(connect());
    EXPECT_TRUE(logs.contains("[I][host] 恢复曾授权设备: 1 台"));
    EXPECT_TRUE(logs.contains("[I][host] 从本地文件恢复管理员设备: dev-a"));
    // dev-o was never granted and is not share-only, so loading drops it and logs it.
    EXPECT_TRUE(logs.contains("[I][host] 清除历史普通用户记录: dev-o (手机)"));
    // The two kept devices are dev-a and dev-s.
    EXPECT_TRUE(logs.contains("[I][host] 从本地文件恢复用户列表: 2 台设备"));
    EXPECT_TRUE(logs.contains("[I][host] 恢复已移除设备名单: 1 台"));
    ASSERT_EQ(controller.model().users.size(), 2u);
    EXPECT_EQ(user("dev-a")->remark, "老板");
    // Loaded records start offline until their phones join.
    EXPECT_FALSE(user("dev-a")->online());
    EXPECT_TRUE(user("dev-s")->shareOnly);
    EXPECT_TRUE(user("dev-s")->shares.empty());  // public shares bind again on the next join
    EXPECT_EQ(controller.model().removedDevices.value("gone"), 42);
}

// Covers an admin file that records the administrator by phone number, an odd granted list, and
// user records with fields of the wrong kind.
TEST_F(HostTest, LoadingCorrectsAdministratorMarksAndMatchesOldPhoneRecords) {
    // The phone number is matched against the user records once they load; the granted list holds
    // an empty id and a number.
    write(FileTable::adminFile(), R"({"adminPhone":"13800000000","grantedDevices":["g1","",5,"old"]})");
    write(FileTable::usersFile(), R"([
        {"deviceId":"old","name":"旧手机","phone":"13800000000","isAdmin":false,"shareOnly":false},
        {"deviceId":"fake","isAdmin":true,"shareOnly":true,"clientId":"c9"},
        {"deviceId":"g1","name":7,"isAdmin":"yes","joinedAt":"soon"},
        {"deviceId":"","isAdmin":true},
        "junk"
    ])");
    // Only the entry with an integer time survives; the string and the fraction are dropped.
    write(FileTable::removedDevicesFile(), R"({"a":1,"b":"2","c":1.5})");
    LogCapture logs;
    ASSERT_TRUE(connect());
    EXPECT_TRUE(logs.contains("[I][host] 检测到旧版管理员手机号记录: 13800000000（用户加载后匹配）"));
    EXPECT_TRUE(logs.contains("[I][host] 旧版管理员手机号匹配，恢复管理员身份: old"));
    // A share-only record cannot be administrator, so its mark is cleared with a warning.
    EXPECT_TRUE(logs.contains("[W][host] 校正管理员标记: fake (shareOnly=true)"));
    // The phone number matched old, which becomes administrator.
    EXPECT_EQ(controller.model().adminDeviceId, "old");
    EXPECT_TRUE(user("old")->isAdmin);
    EXPECT_FALSE(user("fake")->isAdmin);
    // A stored client id is not read back.
    EXPECT_EQ(user("fake")->clientId, "");
    // Fields of the wrong kind fall back: the name to the default, isAdmin to false and joinedAt
    // to 0.
    EXPECT_EQ(user("g1")->name, "手机");
    EXPECT_FALSE(user("g1")->isAdmin);
    EXPECT_EQ(user("g1")->joinedAt, 0);
    // The empty id and the number are dropped from the granted list, and the stored order is kept.
    EXPECT_EQ(controller.model().grantedDevices, (QStringList{"g1", "old"}));
    // The record with an empty device id and the string entry are skipped, which leaves three
    // records.
    EXPECT_TRUE(logs.contains("[I][host] 从本地文件恢复用户列表: 3 台设备"));
    EXPECT_EQ(controller.model().removedDevices.keys(), QStringList{"a"});
}

// A damaged file leaves memory untouched and is kept as a copy, and the next save writes good data
// again.
TEST_F(HostTest, UnreadableUserFilesLeaveMemoryAsItWas) {
    makeAdmin("c-a", "dev-a");
    controller.model().removedDevices.insert("r", 1);
    ASSERT_TRUE(drain());
    struct Case { QString path; QByteArray content; QString log; };
    const Case cases[] = {
        {FileTable::adminFile(), "{broken", "[W][host] 读取管理员文件失败"},
        {FileTable::usersFile(), "[{broken", "[W][host] 读取用户列表文件失败"},
        {FileTable::removedDevicesFile(), "nope", "[W][host] 读取已移除设备名单失败"},
        {FileTable::usersFile(), R"({"deviceId":"x"})", ""},  // wrong top-level kind: skipped quietly
        {FileTable::removedDevicesFile(), "[1,2]", ""},
    };
    for (const Case& c : cases) {
        write(c.path, c.content);
        LogCapture logs;
        // All three loaders run for each row, so one unreadable file must not disturb the other
        // two.
        ASSERT_TRUE(runTask(controller.users()._loadAdminState()));
        ASSERT_TRUE(runTask(controller.users()._loadUsers()));
        ASSERT_TRUE(runTask(controller.users()._loadRemovedDevices()));
        EXPECT_EQ(controller.model().adminDeviceId, "dev-a");
        EXPECT_EQ(controller.model().users.size(), 1u);
        EXPECT_EQ(controller.model().removedDevices.value("r"), 1);
        // Quiet rows must log no warning at all; the others must log their own warning.
        const bool logged = c.log.isEmpty() ? logs.matching("[W]").isEmpty() : logs.contains(c.log);
        EXPECT_TRUE(logged) << c.content.constData();
        ASSERT_TRUE(drain());
        // What could not be read is kept beside the file before a save replaces it.
        const QString damaged = c.path + ".damaged";
        if (c.log.isEmpty()) {
            EXPECT_FALSE(QFile::exists(damaged)) << c.content.constData();
        } else {
            // The copy holds exactly the unreadable bytes.
            EXPECT_EQ(read(damaged), c.content);
            EXPECT_TRUE(logs.contains("[W][host] 已保留损坏文件的副本: " + damaged));
        }
        // Removing the copy and saving the good state restores valid files before the next row.
        QFile::remove(damaged);
        controller.users()._saveUsers();
        controller.users()._saveAdminState();
        controller.users()._saveRemovedDevices();
        ASSERT_TRUE(drain());
    }
}

namespace {
// An administrator with a connection password whose phone joins again, not yet verified.
struct LockedAdmin : HostTest {
    // The administrator sets a connection password and goes offline, then a new session, c-b,
    // joins with its device id. peers->sent is cleared so each test starts with an empty outbox.
    void SetUp() override {
        makeAdmin("c-a", "dev-a");
        user("dev-a")->passwordHash = HostUsers::hashPassword("secret123");
        controller._dropPeer("c-a");
        join("c-b", "dev-a");  // the same device id: maybe the administrator, maybe not
        peers->sent.clear();
    }
};
} // namespace

// Until it verifies, the session gets refusals for requests that expect a reply and nothing for
// the rest, and none of them changes any state.
TEST_F(LockedAdmin, ALockedSessionGetsRefusalsOrNothingUntilItVerifies) {
    const QString folder = home.path();
    controller.shares().createShare(folder, {"download", "upload", "delete"});
    const QString token = controller.model().shares.front()->token;
    peers->sent.clear();
    LogCapture logs;
    struct Case { QJsonObject message; QString replyType; std::function<void(const QJsonObject&)> check; };
    const Case cases[] = {
        {{{"type", "file:list"}, {"path", "/"}, {"requestId", "r1"}}, "file-list-result",
         [](const QJsonObject& r) { EXPECT_TRUE(r.value("files").toArray().isEmpty()); EXPECT_FALSE(r.value("error").toString().isEmpty()); }},
        {{{"type", "file:list"}, {"path", ""}, {"share", token}, {"requestId", "r2"}}, "file-list-result",
         [](const QJsonObject& r) { EXPECT_FALSE(r.value("error").toString().isEmpty()); }},
        {{{"type", "user:list"}}, "user:list-result",
         [](const QJsonObject& r) {
             EXPECT_EQ(r.value("users").toArray().size(), 1);
             EXPECT_FALSE(r.contains("shares"));
             EXPECT_EQ(r.value("isAdmin"), QJsonValue(false));
         }},
        {{{"type", "user:create-share"}, {"folder", folder}}, "user:share-result",
         [](const QJsonObject& r) { EXPECT_EQ(r.value("error"), "仅管理员可执行此操作"); }},
        {{{"type", "user:create-code"}}, "user:code-result", [](const QJsonObject& r) { EXPECT_EQ(r.value("ok"), QJsonValue(false)); }},
        {{{"type", "user:kick"}, {"deviceId", "dev-x"}}, "", {}},
        {{{"type", "user:claim-admin"}}, "", {}},
        {{{"type", "user:attach-share"}, {"token", token}}, "", {}},
        {{{"type", "download:seek"}, {"offset", 5}}, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.value("type").toString().toStdString());
        peers->sent.clear();
        deliver("c-b", c.message);
        // Rows with an empty reply type expect no message at all.
        if (c.replyType.isEmpty()) {
            EXPECT_TRUE(peers->sent.isEmpty());
        } else {
            ASSERT_EQ(sent("c-b", c.replyType).size(), 1);
            c.check(last("c-b", c.replyType));
        }
    }
    // The attach bound no share, and the claim raised no request.
    EXPECT_TRUE(user("dev-a")->shares.empty());
    EXPECT_FALSE(controller.model().pendingAdminRequest);
    // Each refused type is logged once for the session, with the sender.
    deliver("c-b", {{"type", "user:create-code"}});
    // Two create-code requests produced a single log line.
    EXPECT_EQ(logs.matching("未验证连接密码，拒绝请求: user:create-code [c-b]").size(), 1);

    // Proving the password unlocks this session only.
    deliver("c-b", {{"type", "auth:verify"}, {"password", "secret123"}});
    ASSERT_FALSE(sent("c-b", "auth:ok").isEmpty());
    deliver("c-b", {{"type", "user:list"}});
    // After the right password, this same session is the administrator again.
    EXPECT_EQ(last("c-b", "user:list-result").value("isAdmin"), QJsonValue(true));
    controller._dropPeer("c-b");
    join("c-c", "dev-a");
    deliver("c-c", {{"type", "user:list"}});
    // A later session from the same device starts locked again.
    EXPECT_EQ(last("c-c", "user:list-result").value("isAdmin"), QJsonValue(false));
}

// After kMaxWrongVerifies wrong passwords, the device's checks pause for kVerifyPauseMs.
TEST_F(LockedAdmin, RepeatedWrongPasswordsPauseTheChecksForTheDevice) {
    LogCapture logs;
    // Each wrong guess is denied.
    for (int n = 0; n < HostUsers::kMaxWrongVerifies; ++n) deliver("c-b", {{"type", "auth:verify"}, {"password", "guess" + QString::number(n)}});
    EXPECT_EQ(sent("c-b", "auth:denied").size(), HostUsers::kMaxWrongVerifies);
    // Even the right password is denied now, without a check.
    deliver("c-b", {{"type", "auth:verify"}, {"password", "secret123"}});
    EXPECT_TRUE(sent("c-b", "auth:ok").isEmpty());
    // The paused denial uses the ordinary wrong-password text.
    EXPECT_EQ(last("c-b", "auth:denied").value("error"), "连接密码错误");
    EXPECT_TRUE(logs.contains("连接密码错误次数过多，暂停校验"));
    // Once the pause has passed, the right password is accepted.
    clock.advance(HostUsers::kVerifyPauseMs + 1);
    deliver("c-b", {{"type", "auth:verify"}, {"password", "secret123"}});
    EXPECT_FALSE(sent("c-b", "auth:ok").isEmpty());
}

// No message sent to any phone contains the salted hash, while the users file keeps it.
TEST_F(HostTest, NoPasswordHashLeavesTheHost) {
    makeAdmin("c-a", "dev-a");
    join("c-u", "dev-u");
    // No password is set yet, so an empty old password is accepted.
    deliver("c-a", {{"type", "auth:change-pwd"}, {"oldPassword", ""}, {"newPassword", "secret123"}});
    ASSERT_EQ(last("c-a", "auth:pwd-result").value("ok"), QJsonValue(true));
    peers->sent.clear();
    deliver("c-a", {{"type", "user:list"}});  // the session that set it stays usable
    deliver("c-u", {{"type", "user:list"}});
    const QJsonArray all = last("c-a", "user:list-result").value("users").toArray();
    ASSERT_EQ(all.size(), 2);
    // The administrator's record shows HostUser::kPasswordMarker where the hash would be; a user
    // without a password shows an empty string.
    EXPECT_EQ(all.at(0).toObject().value("passwordHash"), HostUser::kPasswordMarker);
    EXPECT_EQ(all.at(1).toObject().value("passwordHash"), "");
    // Every text sent to any recipient is searched for the hash.
    for (const auto& [to, text] : peers->texts) EXPECT_FALSE(text.contains(user("dev-a")->passwordHash.toUtf8())) << to.toStdString();
    // The stored form keeps the salted hash.
    controller.users()._saveUsers();
    ASSERT_TRUE(drain());
    // The saved users file does hold the hash.
    EXPECT_TRUE(read(FileTable::usersFile()).contains(user("dev-a")->passwordHash.toUtf8()));
}
