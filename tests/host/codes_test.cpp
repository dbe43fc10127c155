/*
 * Exercises the host's activation codes through the HostTest fixture: generating them, expiring
 * them after 24 hours, marking them used, keeping a boot administrator code, loading the codes
 * file, transfer codes, and peer messages that create or revoke codes. Each test drives
 * controller.codes() and then checks several places. These are the model's actCodes list, the
 * payloads recorded in controller.codeSyncs, the link's stored activation codes, and the codes
 * file once drain() has flushed pending saves. The fixture's clock only moves when a test calls
 * advance, so every expiry boundary is hit to the millisecond.
 */
#include "core/config.h"
#include "host/codes.h"
#include "host/host_test_support.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

// Eight characters, anchored at both ends, from an alphabet that leaves out I, O, 0 and 1.
const QRegularExpression kCodePattern("^[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{8}$");
// One day in the milliseconds that clock.nowMs() counts: 24 × 60 × 60 × 1000.
constexpr qint64 kDay = 86'400'000;

// Reduces a sync payload to its codes in order, so a test can compare it with a plain list; an
// entry that is not an object yields an empty string.
QStringList codesOf(const QJsonArray& sync) {
    QStringList out;
    for (const QJsonValue& v : sync) out << v.toObject().value("code").toString();
    return out;
}

} // namespace

TEST_F(HostTest, GeneratedCodesComeFromTheAlphabetAndAreSynchronised) {
    QSet<QString> seen;
    // Only the first call asks for an auto code, so the front and back of the list show one flag
    // each.
    for (int i = 0; i < 200; ++i) {
        const QString code = controller.codes().generateActCode(i == 0);
        EXPECT_TRUE(kCodePattern.match(code).hasMatch()) << code.toStdString();
        seen.insert(code);
    }
    // 200 distinct results out of 200 calls: no code repeats.
    EXPECT_EQ(seen.size(), 200);
    // Codes are appended in creation order, so front() is the auto admin code made at i == 0.
    const ActCodeEntry& first = controller.model().actCodes.front();
    EXPECT_EQ(first.type, "admin");
    EXPECT_EQ(first.createdAt, clock.nowMs());
    EXPECT_TRUE(first.isAuto);
    EXPECT_FALSE(controller.model().actCodes.back().isAuto);
    // Every change reaches the server with exactly code, type and createdAt of each valid code.
    ASSERT_EQ(controller.codeSyncs.size(), 200);
    // The latest sync lists every valid code oldest first; its first element carries only code,
    // type and createdAt, with no auto or used field.
    const QJsonObject entry = controller.codeSyncs.back().first().toObject();
    EXPECT_EQ(entry, (QJsonObject{{"code", first.code}, {"type", "admin"}, {"createdAt", clock.nowMs()}}));
    EXPECT_EQ(link->activationCodes().size(), 200);  // kept for the next registration
    // The save is queued, so the file is read only after drain() has let it finish.
    ASSERT_TRUE(drain());
    EXPECT_EQ(json(FileTable::actCodesFile()).array().size(), 200);
}

// Expiry is strictly older than kDay: a code aged exactly 24 h is still valid, one a second older
// is not, and a used code never expires.
TEST_F(HostTest, CodesExpireAfterTwentyFourHoursUnlessUsed) {
    const QString old = controller.codes().generateActCode();
    const QString used = controller.codes().generateActCode();
    controller.codes().markActCodeUsed(used);
    clock.advance(1000);
    const QString younger = controller.codes().generateActCode();
    clock.advance(kDay - 1000);  // `old` is exactly 24 h old: still valid
    struct Case { QString code; bool expired; };
    auto check = [&](const std::vector<Case>& cases, const char* when) {
        for (const Case& c : cases)
            EXPECT_EQ(controller.codes().isActCodeExpired(*controller.model().actCodeOf(c.code)), c.expired) << when << c.code.toStdString();
    };
    check({{old, false}, {used, false}, {younger, false}}, "at 24 h");
    clock.advance(1000);  // 24 h + 1 s
    check({{old, true}, {used, false}, {younger, false}}, "at 24 h + 1 s");

    // The sync leaves out used and expired codes even before they are purged.
    controller.codes()._syncActCodesToServer();
    EXPECT_EQ(codesOf(controller.codeSyncs.back()), QStringList{younger});

    LogCapture logs;
    // Only `old` is past the limit here; `younger` is exactly 24 h old, so one code goes and the
    // count in the log line is 1.
    controller.codes().purgeExpiredActCodes();
    EXPECT_FALSE(controller.model().actCodeOf(old));
    EXPECT_TRUE(controller.model().actCodeOf(used));
    EXPECT_TRUE(logs.contains("[I][host] 清理已过期激活码: 1 个"));
    // A used code of any age stays.
    clock.advance(30 * kDay);
    controller.codes().purgeExpiredActCodes();
    EXPECT_TRUE(controller.model().actCodeOf(used));
    EXPECT_FALSE(controller.model().actCodeOf(younger));
}

TEST_F(HostTest, MarkingAUsedCodeSavesWithoutSynchronising) {
    const QString code = controller.codes().generateActCode();
    const qsizetype syncs = controller.codeSyncs.size();
    controller.codes().markActCodeUsed(code);
    // An unknown code is ignored without effect on the list.
    controller.codes().markActCodeUsed("NOSUCHCD");
    link->listener().onCodeUsed(code);  // the service's callback reaches the same operation
    EXPECT_TRUE(controller.model().actCodeOf(code)->used);
    // Neither marking changed the sync count: a used code only drops out of the next sync.
    EXPECT_EQ(controller.codeSyncs.size(), syncs);
    ASSERT_TRUE(drain());
    EXPECT_EQ(json(FileTable::actCodesFile()).array().first().toObject().value("used"), QJsonValue(true));
}

// The boot code is handed out again while it is unused and no older than kDay, replaced once used
// or expired, and refused once an administrator exists.
TEST_F(HostTest, BootCodeIsReusedUntilUsedOrExpired) {
    const auto first = controller.codes().ensureBootAdminCode();
    ASSERT_TRUE(first);
    EXPECT_TRUE(controller.model().actCodeOf(*first)->isAuto);
    EXPECT_EQ(controller.codes().ensureBootAdminCode(), first);
    // Total age is now kDay - 1 ms, just inside the limit.
    clock.advance(kDay - 1);
    EXPECT_EQ(controller.codes().ensureBootAdminCode(), first);

    controller.codes().markActCodeUsed(*first);
    const auto second = controller.codes().ensureBootAdminCode();
    EXPECT_NE(second, first);

    // `second` is now more than a day old, so a fresh code replaces it and the model's
    // bootAdminCode follows.
    clock.advance(kDay + 1000);
    const auto third = controller.codes().ensureBootAdminCode();
    EXPECT_NE(third, second);
    EXPECT_EQ(controller.model().bootAdminCode, third);

    controller.model().adminDeviceId = "someone";
    // With an administrator set there is no boot code: the optional is empty.
    EXPECT_FALSE(controller.codes().ensureBootAdminCode());
}

// Of nine file entries, five have a string code that is not empty (A to E), giving the restore
// count of 5. D, created kDay + 1 s ago, is then purged. E survives although its createdAt becomes
// 0, because it is used.
TEST_F(HostTest, LoadingCodesReadsTolerantlyAndCleansUp) {
    const qint64 now = clock.nowMs();
    const QJsonArray file{
        QJsonObject{{"code", "AAAAAAAA"}, {"type", "admin"}, {"createdAt", now}, {"auto", false}, {"used", false}},
        QJsonObject{{"code", "BBBBBBBB"}, {"type", "vip"}, {"createdAt", now}, {"auto", false}},       // other type -> normal
        QJsonObject{{"code", "CCCCCCCC"}, {"type", "admin"}, {"createdAt", now}},                     // no "auto": a boot code
        QJsonObject{{"code", "DDDDDDDD"}, {"type", "admin"}, {"createdAt", now - kDay - 1000}, {"auto", false}},  // expired
        QJsonObject{{"code", "EEEEEEEE"}, {"type", "admin"}, {"createdAt", "x"}, {"auto", false}, {"used", true}},  // used, createdAt 0
        QJsonObject{{"code", ""}, {"type", "admin"}},
        QJsonObject{{"type", "admin"}},
        QJsonValue("not an object"),
        QJsonObject{{"code", 12345678}, {"type", "admin"}},
    };
    write(FileTable::actCodesFile(), QJsonDocument(file).toJson());
    LogCapture logs;
    ASSERT_TRUE(connect());
    EXPECT_TRUE(logs.contains("[I][host] 恢复激活码: 5 个"));
    EXPECT_TRUE(logs.contains("[I][host] 清理已过期激活码: 1 个"));
    QStringList codes;
    for (const ActCodeEntry& e : controller.model().actCodes) codes << e.code;
    EXPECT_EQ(codes, (QStringList{"AAAAAAAA", "BBBBBBBB", "CCCCCCCC", "EEEEEEEE"}));
    EXPECT_EQ(controller.model().actCodeOf("BBBBBBBB")->type, "normal");
    EXPECT_TRUE(controller.model().actCodeOf("CCCCCCCC")->isAuto);
    EXPECT_EQ(controller.model().actCodeOf("EEEEEEEE")->createdAt, 0);
    // The link gets only codes still usable: E is used and D is gone.
    EXPECT_EQ(codesOf(link->activationCodes()), (QStringList{"AAAAAAAA", "BBBBBBBB", "CCCCCCCC"}));

    // With an administrator, boot codes and used codes go at load.
    Host withAdmin;
    write(FileTable::actCodesFile(), QJsonDocument(file).toJson());
    write(FileTable::adminFile(), R"({"adminDeviceId":"boss","grantedDevices":["boss"]})");
    ASSERT_TRUE(withAdmin.connect());
    codes.clear();
    for (const ActCodeEntry& e : withAdmin.controller.model().actCodes) codes << e.code;
    EXPECT_EQ(codes, (QStringList{"AAAAAAAA", "BBBBBBBB"}));
}

// Three unreadable contents: text that is not JSON, an object instead of an array, and a bare
// number. None of them changes the in-memory list. Only the parse failure logs a warning; the
// other two are passed over silently.
TEST_F(HostTest, UnreadableCodeFilesLeaveMemoryAsItWas) {
    const QString kept = controller.codes().generateActCode();
    ASSERT_TRUE(drain());
    struct Case { QByteArray content; bool logged; };
    for (const Case& c : {Case{"{not json", true}, Case{R"({"code":"X"})", false}, Case{"42", false}}) {
        write(FileTable::actCodesFile(), c.content);
        LogCapture logs;
        ASSERT_TRUE(runTask(controller.codes()._loadActCodes()));
        ASSERT_EQ(controller.model().actCodes.size(), 1u) << c.content.constData();
        EXPECT_EQ(controller.model().actCodes.front().code, kept);
        EXPECT_EQ(logs.contains("[W][host] 读取激活码文件失败"), c.logged) << c.content.constData();
    }
}

// A transfer code is both an entry in actCodes and an item in the model's transferCodes. It is
// active only while both hold.
TEST_F(HostTest, TransferCodesLifeAndCancel) {
    LogCapture logs;
    const QString code = controller.codes().generateTransferCode();
    EXPECT_TRUE(logs.contains("[I][host] 生成更换管理员码: " + code));
    EXPECT_TRUE(controller.codes().isTransferCodeActive(code));
    EXPECT_FALSE(controller.model().actCodeOf(code)->isAuto);
    // Closing the dialog with no request pending revokes the code.
    controller.users().cancelTransfer(code);
    EXPECT_FALSE(controller.codes().isTransferCodeActive(code));
    EXPECT_FALSE(controller.model().actCodeOf(code));
    EXPECT_FALSE(controller.model().transferCodes.contains(code));

    // A transfer code revoked through its entry alone stays listed, inert, until the purge.
    const QString other = controller.codes().generateTransferCode();
    // Revoking removes only the entry; the transferCodes item is left behind until
    // purgeExpiredActCodes sweeps it.
    controller.codes().revokeActCode(other);
    EXPECT_TRUE(controller.model().transferCodes.contains(other));
    EXPECT_FALSE(controller.codes().isTransferCodeActive(other));
    controller.codes().purgeExpiredActCodes();
    EXPECT_FALSE(controller.model().transferCodes.contains(other));
}

// Every code message gets exactly one code-result reply. The administrator check comes before the
// code is looked at, so an unknown peer with a numeric code gets the permission error, not the
// missing-code one.
TEST_F(HostTest, CodeMessagesAnswerTheAdministratorOnly) {
    makeAdmin("ca", "admin-dev");
    join("cu", "user-dev");
    const QString existing = controller.codes().generateActCode();
    struct Case { QString from; QJsonObject message; QJsonObject reply; };
    const Case cases[] = {
        {"cu", {{"type", "user:create-code"}}, {{"type", "user:code-result"}, {"ok", false}, {"error", "仅管理员可生成激活码"}}},
        {"cu", {{"type", "user:revoke-code"}, {"code", existing}}, {{"type", "user:code-result"}, {"ok", false}, {"error", "仅管理员可撤销激活码"}}},
        {"zz", {{"type", "user:revoke-code"}, {"code", 5}}, {{"type", "user:code-result"}, {"ok", false}, {"error", "仅管理员可撤销激活码"}}},
        {"ca", {{"type", "user:revoke-code"}, {"code", "NOSUCHCD"}}, {{"type", "user:code-result"}, {"ok", false}, {"error", "激活码不存在或已使用"}}},
        {"ca", {{"type", "user:revoke-code"}}, {{"type", "user:code-result"}, {"ok", false}, {"error", "激活码不存在或已使用"}}},
        {"ca", {{"type", "user:revoke-code"}, {"code", existing}}, {{"type", "user:code-result"}, {"ok", true}}},
    };
    for (const Case& c : cases) {
        peers->sent.clear();
        deliver(c.from, c.message);
        ASSERT_EQ(sent(c.from).size(), 1) << Json::compact(c.message).toStdString();
        EXPECT_EQ(sent(c.from).front(), c.reply) << Json::compact(c.message).toStdString();
    }
    EXPECT_FALSE(controller.model().actCodeOf(existing));

    peers->sent.clear();
    const size_t before = controller.model().actCodes.size();
    // Creating by the administrator returns the new code in the reply and adds one entry that is
    // not auto.
    deliver("ca", {{"type", "user:create-code"}});
    const QJsonObject reply = last("ca", "user:code-result");
    EXPECT_EQ(reply.value("ok"), QJsonValue(true));
    EXPECT_TRUE(kCodePattern.match(reply.value("code").toString()).hasMatch());
    EXPECT_EQ(controller.model().actCodes.size(), before + 1);
    EXPECT_FALSE(controller.model().actCodeOf(reply.value("code").toString())->isAuto);

    // A code of the wrong kind counts as missing: nothing is revoked, and the phone is answered.
    peers->sent.clear();
    const size_t codesBefore = controller.model().actCodes.size();
    // An array where the code should be is treated like a missing code.
    deliver("ca", {{"type", "user:revoke-code"}, {"code", QJsonArray{1}}});
    EXPECT_FALSE(sent("ca").isEmpty());
    EXPECT_EQ(controller.model().actCodes.size(), codesBefore);
}

TEST(ActCodePayload, NamesTheWebsiteAndTheCode) {
    TempHome home;
    // The trailing slash of the configured URL is dropped in the payload, which joins the website
    // and the code with a bar.
    qputenv("MIROHOST_WEBSITE_URL", "http://127.0.0.1:8080/");
    AppConfig::reloadForTests();
    EXPECT_EQ(HostCodes::actCodePayload("ABCDEFGH"), "p2p-act:http://127.0.0.1:8080|ABCDEFGH");
    // The variable is cleared and the config reloaded, so later tests see the default website
    // again.
    qunsetenv("MIROHOST_WEBSITE_URL");
    AppConfig::reloadForTests();
}
