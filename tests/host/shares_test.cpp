/*
 * Exercises the host's share records and the share messages phones send. ShareConfig is first
 * checked on its own for display names, permission filtering, ordered JSON and tolerant reading.
 * The HostTest cases then drive the controller's shares() service directly, or by delivering
 * user:* messages from a client id. They check the model's share table, each user's bound list,
 * the replies, log lines, the shares file and the recorded share syncs. Saved files are read only
 * after drain() succeeds, and the reload tests go through disconnect() and connect() so the
 * loaders run on what was just written.
 */
#include "core/config.h"
#include "host/host_test_support.h"
#include "host/shares.h"

#include <QRegularExpression>

#include <QDir>

#include <gtest/gtest.h>

namespace {
// Every generated token must match as a whole: eight characters drawn from the uppercase letters
// and the digits 2 to 9, with I, O, 0 and 1 left out of the class.
const QRegularExpression kTokenPattern("^[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{8}$");

// Builds the expected user:share-result reply for comparison with last(). The share key is set
// only when a share is passed, so a refusal matches only a reply that has no share key at all.
// Error is a QJsonValue so that successes can pass QJsonValue::Null.
QJsonObject shareResult(bool ok, const QJsonValue& error, const std::optional<QJsonObject>& share = std::nullopt) {
    QJsonObject r{{"type", "user:share-result"}, {"ok", ok}, {"error", error}};
    if (share) r["share"] = *share;
    return r;
}
} // namespace

// The constructor order used throughout is token, folder, perms, targetDeviceId, targetPhone,
// remark. name() takes a non-empty remark first, otherwise the text after the last forward slash
// of the folder. A folder with no forward slash, such as the backslash path or "plain", is kept
// whole.
TEST(ShareConfigRecord, NamesPermsAndForms) {
    struct Case { QString folder; QString remark; QString name; };
    const Case cases[] = {
        {"C:\\Movies", "", "C:\\Movies"},  // backslashes only: the whole text
        {"C:/Movies", "", "Movies"},
        {"/home/u/Videos", "", "Videos"},
        {"/home/u/Videos", "电影", "电影"},
        {"plain", "", "plain"},
    };
    // Each case streams its folder on failure, so the failing row is visible.
    for (const Case& c : cases) EXPECT_EQ((ShareConfig{"T", c.folder, {}, {}, {}, c.remark}.name()), c.name) << c.folder.toStdString();

    // Only download, delete and upload survive, in their input order; rename and the unknown "x"
    // are dropped.
    EXPECT_EQ(ShareConfig::filterPerms({"download", "rename", "delete", "upload", "x"}), (QStringList{"download", "delete", "upload"}));

    const ShareConfig full{"ABCDEFGH", "/v", {"download"}, QString("dev"), QString("138"), "备注"};
    // orderedText keeps the declared key order. The optional target fields and the remark appear
    // only when set, while perms is always written, as the next check shows with an empty list and
    // an empty remark.
    EXPECT_EQ(Json::orderedText(full.fields()),
              R"({"token":"ABCDEFGH","folder":"/v","perms":["download"],"targetDeviceId":"dev","targetPhone":"138","remark":"备注"})");
    EXPECT_EQ(Json::orderedText(ShareConfig{"ABCDEFGH", "/v", {}, {}, {}, ""}.fields()), R"({"token":"ABCDEFGH","folder":"/v","perms":[]})");

    // Reading keeps whatever permissions were stored, and never turns a target public.
    const ShareConfig read = ShareConfig::fromJson(QJsonObject{{"token", "T"}, {"perms", QJsonArray{"rename", 1}}, {"targetDeviceId", 5}});
    // fromJson does not filter perms, and a non-string entry such as 1 comes back as its text.
    EXPECT_EQ(read.perms, (QStringList{"rename", "1"}));
    EXPECT_EQ(read.targetDeviceId, "5");
    // A JSON null target reads as absent, which makes the share public; a number such as 5 above
    // is read as the text "5".
    EXPECT_FALSE(ShareConfig::fromJson(QJsonObject{{"targetDeviceId", QJsonValue::Null}}).targetDeviceId);
    // A targeted share binds for the device it names and not for another.
    EXPECT_TRUE(read._canBind("5"));
    EXPECT_FALSE(read._canBind("6"));
}

// Each kind of bad input returns a null share and adds nothing: a folder that does not exist, a
// relative path, and a target device with no user record.
TEST_F(HostTest, CreatingShares) {
    join("c-u", "dev-u", std::nullopt, std::nullopt, "小米");
    const QString folder = home.path();
    LogCapture logs;
    EXPECT_FALSE(controller.shares().createShare(home.path() + "/missing", {"download"}));
    EXPECT_FALSE(controller.shares().createShare("relative/dir", {"download"}));
    EXPECT_FALSE(controller.shares().createShare(folder, {"download"}, QString("unknown-dev")));
    EXPECT_TRUE(controller.model().shares.empty());

    // The remark is trimmed of surrounding spaces before it is kept and logged.
    const SharePtr pub = controller.shares().createShare(folder, {"download", "upload"}, std::nullopt, "  相册 ");
    ASSERT_TRUE(pub);
    EXPECT_TRUE(kTokenPattern.match(pub->token).hasMatch());
    EXPECT_EQ(pub->remark, "相册");
    EXPECT_FALSE(pub->targetDeviceId);
    // The log line gives the target (public here), the folder, the token, the permissions and the
    // remark.
    EXPECT_TRUE(logs.contains(QString("[I][host] 创建共享: 公开二维码 -> %1 token=%2 perms=[download, upload] 备注=相册").arg(folder, pub->token)));

    const SharePtr targeted = controller.shares().createShare(folder, {"delete"}, QString("dev-u"));
    ASSERT_TRUE(targeted);
    EXPECT_EQ(targeted->targetDeviceId, "dev-u");
    // For a targeted share the log names the user by the name given at join, and no remark part
    // appears when the remark is empty.
    EXPECT_TRUE(logs.contains(QString("[I][host] 创建共享: 小米 -> %1 token=%2 perms=[delete]").arg(folder, targeted->token)));
    // A targeted share is bound to its device's user at creation, with no attach needed.
    EXPECT_EQ(user("dev-u")->shares, std::vector<SharePtr>{targeted});
    // The same folder text for the same device gives the first share back, unchanged.
    EXPECT_EQ(controller.shares().createShare(folder, {"download"}, QString("dev-u")), targeted);
    EXPECT_EQ(targeted->perms, QStringList{"delete"});
    // The repeated request added no third share.
    EXPECT_EQ(controller.model().shares.size(), 2u);

    // Each change is saved and synchronised with the host's name and each share's name.
    ASSERT_TRUE(drain());
    // Both shares reached the shares file.
    EXPECT_EQ(json(FileTable::sharesFile()).array().size(), 2);
    // shareSyncs records each sync payload. The first entry of the latest payload is the public
    // share, created first, and it carries the host name, the share's display name (its remark)
    // and its token.
    const QJsonObject entry = controller.shareSyncs.back().first().toObject();
    EXPECT_EQ(entry.value("hostName"), "电脑-桌面");
    EXPECT_EQ(entry.value("name"), "相册");
    EXPECT_EQ(entry.value("token"), pub->token);
}

// Only the administrator may create, update or remove shares, and every reply is a
// user:share-result.
TEST_F(HostTest, ShareMessages) {
    makeAdmin("c-a", "dev-a");
    join("c-u", "dev-u");
    join("c-v", "dev-v");
    const QString folder = home.path();
    const QJsonObject refusal = shareResult(false, "仅管理员可执行此操作");

    // Not the administrator: exactly the refusal, and nothing changes.
    for (const char* type : {"user:create-share", "user:remove-share", "user:update-share"}) {
        // The message carries every field any of the three handlers reads, so the reply can only
        // come from the administrator check.
        deliver("c-u", {{"type", type}, {"folder", folder}, {"token", "X"}, {"perms", QJsonArray{"download"}}});
        EXPECT_EQ(last("c-u", "user:share-result"), refusal) << type;
    }
    EXPECT_TRUE(controller.model().shares.empty());

    // A missing folder and an unknown target device give the same error text, so the phone cannot
    // tell which one failed.
    deliver("c-a", {{"type", "user:create-share"}, {"folder", folder + "/nope"}, {"perms", QJsonArray{"download"}}});
    EXPECT_EQ(last("c-a", "user:share-result"), shareResult(false, "目录不存在或用户无效"));
    deliver("c-a", {{"type", "user:create-share"}, {"folder", folder}, {"deviceId", "ghost"}});
    EXPECT_EQ(last("c-a", "user:share-result"), shareResult(false, "目录不存在或用户无效"));

    // The list is filtered as filterPerms does: rename and the number 3 are dropped.
    deliver("c-a", {{"type", "user:create-share"}, {"folder", folder}, {"deviceId", "dev-u"},
                    {"perms", QJsonArray{"download", "rename", "delete", 3}}});
    ASSERT_EQ(controller.model().shares.size(), 1u);
    const SharePtr share = controller.model().shares.front();
    EXPECT_EQ(share->perms, (QStringList{"download", "delete"}));
    // On success the reply carries the share's own toJson form.
    EXPECT_EQ(last("c-a", "user:share-result"), shareResult(true, QJsonValue::Null, share->toJson().toObject()));

    // Empty target: a public share.
    deliver("c-a", {{"type", "user:create-share"}, {"folder", folder}, {"deviceId", ""}});
    ASSERT_EQ(controller.model().shares.size(), 2u);
    EXPECT_FALSE(controller.model().shares.back()->targetDeviceId);
    // With no perms key, the share gets an empty permission list.
    EXPECT_TRUE(controller.model().shares.back()->perms.isEmpty());

    // Permission changes reach the phones holding the share, and only them.
    peers->sent.clear();
    // An update filters the new list the same way, so "bogus" is dropped.
    deliver("c-a", {{"type", "user:update-share"}, {"token", share->token}, {"perms", QJsonArray{"upload", "bogus"}}});
    EXPECT_EQ(share->perms, QStringList{"upload"});
    // The update's success reply has no error key, unlike the create reply.
    EXPECT_EQ(last("c-a", "user:share-result"), (QJsonObject{{"type", "user:share-result"}, {"ok", true}}));
    // user:share-updated, with no other fields, goes to c-u, whose user holds this targeted share;
    // c-v holds no share and gets nothing.
    EXPECT_EQ(sent("c-u", "user:share-updated"), (QList<QJsonObject>{{{"type", "user:share-updated"}}}));
    EXPECT_TRUE(sent("c-v", "user:share-updated").isEmpty());
    // An unknown token on update still answers ok.
    deliver("c-a", {{"type", "user:update-share"}, {"token", "UNKNOWN1"}, {"perms", QJsonArray{"upload"}}});
    EXPECT_EQ(last("c-a", "user:share-result").value("ok"), QJsonValue(true));

    // A list of the wrong kind ends the message unanswered; a text field of the wrong kind is
    // read as its text (a number) or as missing (an object), and the phone gets its answer.
    peers->sent.clear();
    // perms given as a string rather than an array stops the handler before any reply and before
    // the perms change, as the last check of this block confirms.
    deliver("c-a", {{"type", "user:update-share"}, {"token", share->token}, {"perms", "upload"}});
    EXPECT_TRUE(peers->sent.isEmpty());
    // The number 5 becomes the folder text "5", a relative path, so the create fails with the
    // usual error.
    deliver("c-a", {{"type", "user:create-share"}, {"folder", 5}});
    EXPECT_EQ(last("c-a", "user:share-result"), shareResult(false, "目录不存在或用户无效"));
    // An object token counts as missing, which is reported as an invalid share code.
    deliver("c-a", {{"type", "user:attach-share"}, {"token", QJsonObject{}}});
    EXPECT_EQ(last("c-a", "user:share-result"), shareResult(false, "共享码无效"));
    EXPECT_EQ(share->perms, QStringList{"upload"});

    // Removal takes the share off the table and every list.
    deliver("c-a", {{"type", "user:remove-share"}, {"token", share->token}});
    EXPECT_EQ(last("c-a", "user:share-result"), (QJsonObject{{"type", "user:share-result"}, {"ok", true}}));
    EXPECT_EQ(controller.model().shares.size(), 1u);
    EXPECT_TRUE(user("dev-u")->shares.empty());
    // Removing an unknown token also answers ok.
    deliver("c-a", {{"type", "user:remove-share"}, {"token", "UNKNOWN1"}});
    EXPECT_EQ(last("c-a", "user:share-result").value("ok"), QJsonValue(true));
}

// The rows cover a token targeted at another device, an unknown token, a missing token, a client
// with no user, and successful attaches for a public share and for a share targeted at the sender.
TEST_F(HostTest, AttachingAndCheckingSharesStayConfined) {
    join("c-u", "dev-u");
    join("c-v", "dev-v");
    const SharePtr pub = controller.shares().createShare(home.path(), {"download"});
    const SharePtr forV = controller.shares().createShare(home.path(), {"upload"}, QString("dev-v"));
    const QJsonObject invalid = shareResult(false, "共享码无效");

    struct Case { QString from; QJsonValue token; QJsonObject reply; };
    const Case cases[] = {
        {"c-u", forV->token, invalid},           // targeted at another device
        {"c-u", "NOSUCH23", invalid},
        {"c-u", QJsonValue(), invalid},          // missing token
        {"stranger", pub->token, invalid},       // no user
        {"c-u", pub->token, shareResult(true, QJsonValue::Null, pub->toJson().toObject())},
        {"c-u", pub->token, shareResult(true, QJsonValue::Null, pub->toJson().toObject())},  // again: still fine, bound once
        {"c-v", forV->token, shareResult(true, QJsonValue::Null, forV->toJson().toObject())},
    };
    // Cases run in order, so the repeated attach of pub finds it already bound.
    for (const Case& c : cases) {
        QJsonObject m{{"type", "user:attach-share"}};
        // An undefined QJsonValue in a row means the token key is left out of the message.
        if (!c.token.isUndefined()) m["token"] = c.token;
        deliver(c.from, m);
        EXPECT_EQ(last(c.from, "user:share-result"), c.reply) << c.from.toStdString() << " " << Json::text(c.token).toStdString();
    }
    // Two successful attaches of pub left a single entry, and the refused tokens left nothing.
    EXPECT_EQ(user("dev-u")->shares, std::vector<SharePtr>{pub});
    EXPECT_EQ(user("dev-v")->shares, std::vector<SharePtr>{forV});

    // A phone may use exactly the shares in its own list.
    EXPECT_EQ(controller.shares()._checkShare("c-u", pub->token), pub);
    EXPECT_FALSE(controller.shares()._checkShare("c-u", forV->token));
    EXPECT_FALSE(controller.shares()._checkShare("c-u", ""));
    EXPECT_FALSE(controller.shares()._checkShare("stranger", pub->token));
    EXPECT_EQ(controller.shares()._checkShare("c-v", forV->token), forV);
}

// Shares saved before a reconnect load back with their remark, and the targeted ones are bound to
// their device again.
TEST_F(HostTest, SharesLoadWithTargetedBindings) {
    makeAdmin("c-a", "dev-a");
    controller.model().grantedDevices << "dev-t";  // kept across the reload
    join("c-t", "dev-t");
    const SharePtr targeted = controller.shares().createShare(home.path(), {"download"}, QString("dev-t"));
    const SharePtr pub = controller.shares().createShare(home.path(), {"upload"}, std::nullopt, "公开");
    // pub is public, so dev-t holds it only through this attach; users are saved so that dev-t
    // survives the reload.
    ASSERT_TRUE(controller.shares().attachShare("c-t", pub->token));
    controller.users()._saveUsers();
    ASSERT_TRUE(drain());

    // disconnect() and connect() reload shares and users from the files just written.
    ASSERT_TRUE(runTask(controller.disconnect()));
    LogCapture logs;
    ASSERT_TRUE(connect());
    EXPECT_TRUE(logs.contains("[I][host] 恢复共享配置: 2 条"));
    ASSERT_EQ(controller.model().shares.size(), 2u);
    // Targeted shares are bound at once, public ones when the phone comes back with the token.
    ASSERT_EQ(user("dev-t")->shares.size(), 1u);
    // Loading makes new share objects, so the comparison is with the one shareOf finds by token.
    EXPECT_EQ(user("dev-t")->shares.front(), controller.model().shareOf(targeted->token));
    EXPECT_EQ(controller.model().shares.back()->remark, "公开");
    // Rejoining with the public token binds it again, after the targeted one.
    join("c-t2", "dev-t", std::nullopt, pub->token);
    EXPECT_EQ(user("dev-t")->shares.size(), 2u);
    EXPECT_EQ(user("dev-t")->shares.back(), controller.model().shareOf(pub->token));
}

// Loading replaces the share table only when the file holds a JSON array.
TEST_F(HostTest, ShareFilesAreReadTolerantly) {
    makeAdmin("c-a", "dev-a");
    const SharePtr kept = controller.shares().createShare(home.path(), {"download"});
    ASSERT_TRUE(drain());

    // Unreadable or of the wrong kind: memory stays as it was.
    struct Bad { QByteArray content; bool logged; };
    // "[{" is unreadable JSON and logs a warning. A well-formed object is of the wrong kind and is
    // skipped without a warning. Both leave kept in place.
    for (const Bad& b : {Bad{"[{", true}, Bad{R"({"token":"X"})", false}}) {
        write(FileTable::sharesFile(), b.content);
        LogCapture logs;
        ASSERT_TRUE(runTask(controller.shares()._loadShares()));
        EXPECT_EQ(controller.model().shares, std::vector<SharePtr>{kept});
        EXPECT_EQ(logs.contains("[W][host] 读取共享配置失败"), b.logged);
    }

    // Odd entries: later duplicates replace earlier ones, empty tokens never load.
    write(FileTable::sharesFile(), R"([
        {"token":"AAAAAAAA","folder":"/first","perms":["download"]},
        {"token":"","folder":"/anyone"},
        {"folder":"/no-token"},
        7,
        {"token":"BBBBBBBB","folder":"/b","targetDeviceId":"dev-a","perms":"x"},
        {"token":"AAAAAAAA","folder":"/second","perms":["upload"]}
    ])");
    // Of the six entries, the empty token, the missing token and the number 7 are skipped, and the
    // second AAAAAAAA replaces the first one in the first one's position.
    ASSERT_TRUE(runTask(controller.shares()._loadShares()));
    ASSERT_EQ(controller.model().shares.size(), 2u);
    EXPECT_EQ(controller.model().shares[0]->folder, "/second");
    // BBBBBBBB's perms is a string rather than an array, so it loads with an empty list.
    EXPECT_EQ(controller.model().shares[1]->perms, QStringList());
    // A lookup by an empty token finds nothing.
    EXPECT_FALSE(controller.model().shareOf(""));
    // The old object is gone from the admin's list; the targeted one is bound.
    EXPECT_EQ(user("dev-a")->shares, std::vector<SharePtr>{controller.model().shares[1]});
}

// Uses a plain Host without the fixture; the website address is taken from the environment when
// reloadForTests runs.
TEST(ShareLink, WebsitePairCodeAndToken) {
    Host h;
    qputenv("MIROHOST_WEBSITE_URL", "http://127.0.0.1:8080");
    AppConfig::reloadForTests();
    h.controller.model().pairCode = "123456";
    // The link is the website address, then /tool, with the pair code as p and the token as s.
    EXPECT_EQ(h.controller.shares().shareLink("ABCDEFGH"), "http://127.0.0.1:8080/tool?p=123456&s=ABCDEFGH");
    // The variable is cleared and the configuration reloaded, so later tests see the default.
    qunsetenv("MIROHOST_WEBSITE_URL");
    AppConfig::reloadForTests();
}

// Shares sent to a guest show only their display name in the folder field, while the
// administrator's list and the host's record keep the real path.
TEST_F(HostTest, AGuestReadsItsSharesByNameNeverByThePCsPath) {
    makeAdmin("c-a", "dev-a");
    QDir(home.path()).mkpath("家庭/相册");
    QDir(home.path()).mkpath("工作");
    const QString photos = home.path() + "/家庭/相册";
    const SharePtr plain = controller.shares().createShare(photos, {"download"});
    const SharePtr named = controller.shares().createShare(home.path() + "/工作", {"download", "upload"}, std::nullopt, "资料");
    ASSERT_TRUE(plain && named);
    // join returns whether the phone was admitted. Its token binds plain to the new guest, and
    // named is then attached by message.
    ASSERT_TRUE(join("c-g", "dev-g", std::nullopt, plain->token));
    deliver("c-g", {{"type", "user:attach-share"}, {"token", named->token}});
    deliver("c-g", {{"type", "user:list"}});
    // texts holds each sent message as raw bytes together with its recipient; the last one is the
    // guest's list reply.
    const QByteArray guest = peers->texts.back().second;
    // The same keys in the same order; the folder is the display name.
    EXPECT_TRUE(guest.contains(R"("shares":[{"token":")" + plain->token.toUtf8() + R"(","folder":"相册","perms":["download"]})")) << guest.constData();
    EXPECT_TRUE(guest.contains(R"({"token":")" + named->token.toUtf8() + R"(","folder":"资料","perms":["download","upload"],"remark":"资料"})"))
        << guest.constData();
    // No part of the host's home path appears anywhere in the guest's reply.
    EXPECT_FALSE(guest.contains(home.path().toUtf8())) << guest.constData();
    // The administrator still reads where they lie.
    deliver("c-a", {{"type", "user:list"}});
    const QByteArray admin = peers->texts.back().second;
    EXPECT_TRUE(admin.contains(photos.toUtf8())) << admin.constData();
    EXPECT_EQ(plain->folder, photos) << "the host's own record keeps the path";
}

// Replies are compared as raw text, so the keys must come out in the order each reply declares
// them.
TEST_F(HostTest, RepliesKeepTheirDeclaredKeyOrder) {
    makeAdmin("c-a", "dev-a");
    const QString folder = home.path();
    deliver("c-a", {{"type", "user:create-share"}, {"folder", folder}, {"perms", QJsonArray{"download"}}});
    ASSERT_FALSE(peers->texts.isEmpty());
    const QByteArray created = peers->texts.back().second;
    const QString token = controller.model().shares.front()->token;
    // The create reply keeps error as an explicit null and places the share after it, with token
    // first.
    EXPECT_TRUE(created.startsWith(R"({"type":"user:share-result","ok":true,"error":null,"share":{"token":")" + token.toUtf8() +
                                   R"(","folder":)"))
        << created.constData();

    deliver("c-a", {{"type", "user:list"}});
    const QByteArray list = peers->texts.back().second;
    // The administrator is the only user here, so the users array starts with its record, with its
    // fields in a fixed order.
    EXPECT_TRUE(list.startsWith(R"({"type":"user:list-result","ok":true,"users":[{"deviceId":"dev-a","name":"手机","phone":"","isAdmin":true,"shareOnly":false,"passwordHash":"","pendingReset":false,"remark":"","online":true,"joinedAt":)"))
        << list.constData();
    // After the user records come the administrator view's myDeviceId, isAdmin, a null
    // adminDeviceId and then the share table.
    EXPECT_TRUE(list.contains(R"(,"shares":[]}],"myDeviceId":"dev-a","isAdmin":true,"adminDeviceId":null,"shares":[{"token":")"))
        << list.constData();

    deliver("c-a", {{"type", "user:attach-share"}, {"token", "NOSUCH23"}});
    // A refused attach has no share key, like the refusal helper builds when no share is passed.
    EXPECT_EQ(peers->texts.back().second, R"({"type":"user:share-result","ok":false,"error":"共享码无效"})");
}
