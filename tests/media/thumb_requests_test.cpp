/*
 * Checks how ThumbRequests answers "thumb:req" messages. A MessageRouter dispatches each request,
 * ThumbRequests asks a MediaAccess whether the phone may read the path, gets the thumbnail from a
 * ThumbService and sends one "thumb:result" reply through the access's Outbox. FakeMediaAccess
 * plays the host: it resolves paths under a temporary home and records every message sent, so
 * replies are compared as exact compact JSON text, field order included. The service has no cache
 * folder. Where timing matters, a HeldGenerator keeps generations blocked until released, so
 * per-phone counts and shared decodes can be seen before any answer goes out.
 */
#include "media/thumb_requests.h"

#include "core/message_router.h"
#include "held_generator.h"
#include "media/media_access.h"
#include "media/thumb_service.h"
#include "support/fake_clock.h"
#include "support/test_env.h"
#include "thumb_images.h"

#include <QJsonDocument>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

using namespace thumbimg;

namespace {

// The host as thumbnails see it: administrators, each phone's shares (token → grants
// "download"), files under one root folder, and every message sent.
class FakeMediaAccess final : public MediaAccess, public Outbox {
public:
    // Folder that every requested path is joined to; the fixture sets it to the temporary home.
    QString root;
    QSet<QString> admins;
    // Per phone, share token to whether that share grants download; a token the phone does not
    // hold reads as false, the same as a share without download.
    QHash<QString, QHash<QString, bool>> sharesOf;
    // Every message in the order sent, as recipient and compact JSON text.
    std::vector<std::pair<QString, QByteArray>> sent;
    FakeClock fakeClock;

    // An empty share token asks for the administrator's whole scope, so only phones in admins
    // pass; any other token must be one of the phone's own shares that grants download. Only the
    // parent folder is checked to exist, not the file: "album/gone.png" comes back ok and its
    // refusal comes after this lookup, while "nowhere/sea.png" is notFound because root/nowhere
    // does not exist.
    FileLookup findFile(const QString& clientId, const QString& shareToken, const QString& path) override {
        if (shareToken.isEmpty() ? !admins.contains(clientId) : !sharesOf.value(clientId).value(shareToken, false))
            return {FileLookup::Result::noPermission, {}};
        const QString local = QDir(root).filePath(path);
        if (path.isEmpty() || !QFileInfo(local).dir().exists()) return {FileLookup::Result::notFound, {}};
        return {FileLookup::Result::ok, local};
    }
    // Messages sent through the access's outbox land in sent, like those sent directly.
    Outbox& outbox() override { return *this; }
    using Outbox::send;
    // Serialised compactly so the recorded text matches the exact strings built by jpegOf and
    // refusal.
    void send(const QString& clientId, const QJsonObject& message) override { sendText(clientId, QJsonDocument(message).toJson(QJsonDocument::Compact)); }
    void sendText(const QString& clientId, const QByteArray& json) override { sent.emplace_back(clientId, json); }
    Clock& clock() override { return fakeClock; }

    // A phone's replies in send order; callers compare its size before and after a dispatch to
    // find the new one.
    QList<QByteArray> repliesTo(const QString& clientId) const {
        QList<QByteArray> out;
        for (const auto& [to, text] : sent)
            if (to == clientId) out << text;
        return out;
    }
};

// Marks the fields as a thumbnail request; a type already in fields is overwritten.
QJsonObject request(const QJsonObject& fields) {
    QJsonObject r = fields;
    r.insert(QStringLiteral("type"), QStringLiteral("thumb:req"));
    return r;
}

class ThumbRequestsTest : public ::testing::Test {
protected:
    // admin has no shares and passes by being an administrator; guest holds s-dl with download and
    // s-view without it. The album folder exists so paths under it resolve, and handlers are
    // registered before any test dispatches.
    ThumbRequestsTest() {
        access.root = home.path();
        access.admins << QStringLiteral("admin");
        access.sharesOf[QStringLiteral("guest")] = {{QStringLiteral("s-dl"), true}, {QStringLiteral("s-view"), false}};
        QDir().mkpath(home.file(QStringLiteral("album")));
        requests.registerHandlers(router);
    }

    // Writes a 400 × 300 PNG of four coloured quarters under the home and returns the relative
    // path a request carries.
    QString picture(const QString& relative, QSize size = {400, 300}) {
        EXPECT_TRUE(writeFile(home.file(relative), encode(quarters(size), "png")));
        return relative;
    }
    // Hands the request to the router and returns without waiting for a generation to finish.
    void send(const QString& clientId, const QJsonObject& fields) {
        router.dispatch(clientId, {QStringLiteral("thumb:req"), request(fields)});
    }
    // Dispatches and waits (bounded) for the phone's next reply.
    QByteArray ask(const QString& clientId, const QJsonObject& fields) {
        // Replies already sent to this phone are counted first, so only a new reply ends the wait;
        // an empty array comes back if none arrives within ten seconds.
        const qsizetype before = access.repliesTo(clientId).size();
        send(clientId, fields);
        EXPECT_TRUE(spinUntil([&] { return access.repliesTo(clientId).size() > before; }, 10000));
        const QList<QByteArray> replies = access.repliesTo(clientId);
        return replies.size() > before ? replies.last() : QByteArray();
    }

    TempHome home;
    FakeMediaAccess access;
    // No cache folder, so thumbnails stay in memory and nothing is written under the home.
    ThumbService thumbs{std::nullopt};
    // Holds references to access and thumbs, which is why both are declared, and so constructed,
    // before it.
    ThumbRequests requests{access, thumbs};
    MessageRouter router;
};

// The JPEG carried by an ok reply, after checking the reply's fields and their order.
QByteArray jpegOf(const QByteArray& reply, const QString& requestId) {
    // The exact prefix of an ok reply: type, requestId, ok, mime, then dataBase64, in that order.
    // The Base64 text runs from the end of this prefix up to the closing quote and brace, the two
    // characters that the size minus 2 leaves off.
    const QByteArray head = R"({"type":"thumb:result","requestId":")" + requestId.toUtf8() +
                            R"(","ok":true,"mime":"image/jpeg","dataBase64":")";
    EXPECT_TRUE(reply.startsWith(head)) << reply.left(160).toStdString();
    EXPECT_TRUE(reply.endsWith("\"}"));
    // On a mismatch the caller gets empty bytes, which decode to a null image or fail an isEmpty
    // check.
    if (!reply.startsWith(head) || !reply.endsWith("\"}")) return {};
    // With AbortOnBase64DecodingErrors, any invalid character makes the result empty instead of
    // partly decoded.
    return QByteArray::fromBase64(reply.mid(head.size(), reply.size() - head.size() - 2),
                                  QByteArray::AbortOnBase64DecodingErrors);
}

// A refused request's whole reply: no mime and no data follow ok:false.
QByteArray refusal(const QString& requestId) {
    return R"({"type":"thumb:result","requestId":")" + requestId.toUtf8() + R"(","ok":false})";
}

// Each case gets its own request id and exactly one reply; a 400 × 300 picture comes back as a 200
// × 150 JPEG with its quarters in place. notes.txt is refused by its name, and notes.png because
// it holds text. After every reply the phone has no request left in progress.
TEST_F(ThumbRequestsTest, AnswersByPermissionScopeAndKindOfFile) {
    picture(QStringLiteral("album/sea.png"));
    writeFile(home.file(QStringLiteral("album/notes.png")), "Remember to buy milk.\n");
    writeFile(home.file(QStringLiteral("album/notes.txt")), "plain text");
    const struct {
        const char* name;
        QString clientId;
        QJsonObject fields;
        bool ok;
    } cases[] = {
        {"the administrator without a share", "admin", {{"path", "album/sea.png"}}, true},
        {"a share that grants download", "guest", {{"share", "s-dl"}, {"path", "album/sea.png"}}, true},
        {"an empty share means the whole scope", "admin", {{"share", ""}, {"path", "album/sea.png"}}, true},
        {"a share without the download permission", "guest", {{"share", "s-view"}, {"path", "album/sea.png"}}, false},
        {"a share that is not the phone's", "admin", {{"share", "s-dl"}, {"path", "album/sea.png"}}, false},
        {"no share from a phone that is not the administrator", "guest", {{"path", "album/sea.png"}}, false},
        {"not an image by its name", "admin", {{"path", "album/notes.txt"}}, false},
        {"an image name holding text", "admin", {{"path", "album/notes.png"}}, false},
        {"a file that does not exist", "admin", {{"path", "album/gone.png"}}, false},
        {"a path that does not resolve", "admin", {{"path", "nowhere/sea.png"}}, false},
        {"no path", "admin", {}, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Ids r0, r1, … keep each case's reply apart from the earlier ones.
        const QString id = QStringLiteral("r%1").arg(n++);
        QJsonObject fields = c.fields;
        fields.insert(QStringLiteral("requestId"), id);
        const QByteArray reply = ask(c.clientId, fields);
        if (c.ok) {
            const QImage image = decodeJpeg(jpegOf(reply, id));
            EXPECT_EQ(image.size(), QSize(200, 150));
            EXPECT_TRUE(hasQuarters(image));
        } else {
            EXPECT_EQ(reply, refusal(id));
        }
        EXPECT_EQ(requests.inProgress(c.clientId), 0);
    }
}

// A numeric id comes back as text, 7 as "7", and a missing id as an empty string, in ok replies
// and refusals alike; the refused request differs only by its .txt name.
TEST_F(ThumbRequestsTest, RequestIdIsEchoedAsText) {
    picture(QStringLiteral("album/sea.png"));
    const struct {
        const char* name;
        QJsonValue requestId;  // undefined: left out
        QString echoed;
    } cases[] = {
        {"text", QStringLiteral("abc-1"), QStringLiteral("abc-1")},
        {"a number", 7, QStringLiteral("7")},
        {"missing", QJsonValue::Undefined, QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject ok{{"path", "album/sea.png"}};
        QJsonObject refused{{"path", "album/sea.txt"}};
        if (!c.requestId.isUndefined()) {
            ok.insert(QStringLiteral("requestId"), c.requestId);
            refused.insert(QStringLiteral("requestId"), c.requestId);
        }
        EXPECT_FALSE(jpegOf(ask(QStringLiteral("admin"), ok), c.echoed).isEmpty());
        EXPECT_EQ(ask(QStringLiteral("admin"), refused), refusal(c.echoed));
    }
}

// The service runs two generations and queues the rest, so eight requests from admin fill both
// slots and leave six waiting, all held until released.
TEST_F(ThumbRequestsTest, NinthRequestOfAPhoneIsRefusedAtOnceWhileOtherPhonesAreServed) {
    HeldGenerator held;
    thumbs.setGenerator(held.function());
    access.admins << QStringLiteral("other");
    for (int i = 0; i < 9; ++i) picture(QStringLiteral("album/p%1.png").arg(i));

    for (int i = 0; i < 8; ++i)
        send(QStringLiteral("admin"), {{"requestId", QString::number(i)}, {"path", QStringLiteral("album/p%1.png").arg(i)}});
    ASSERT_TRUE(spinUntil([&] { return thumbs.runningCount() == 2 && thumbs.waitingCount() == 6; }));
    EXPECT_EQ(requests.inProgress(QStringLiteral("admin")), 8);
    EXPECT_TRUE(access.sent.empty());

    // Answered inside the dispatch, before anything else runs.
    send(QStringLiteral("admin"), {{"requestId", "9th"}, {"path", "album/p8.png"}});
    // The refusal is already in sent right after dispatch, with no spinning, and the ninth request
    // was never counted, so admin stays at eight.
    ASSERT_EQ(access.sent.size(), 1u);
    EXPECT_EQ(access.sent[0].second, refusal(QStringLiteral("9th")));
    EXPECT_EQ(requests.inProgress(QStringLiteral("admin")), 8);

    // The limit is per phone: other is accepted and counted although the service already holds
    // eight requests, and no reply goes out while its generation is held.
    send(QStringLiteral("other"), {{"requestId", "o"}, {"path", "album/p8.png"}});
    EXPECT_EQ(requests.inProgress(QStringLiteral("other")), 1);
    EXPECT_EQ(access.sent.size(), 1u);

    held.releaseAll();
    // Ten replies: the ninth request's refusal, admin's eight thumbnails and other's one.
    ASSERT_TRUE(spinUntil([&] { return access.sent.size() == 10; }, 20000));
    // Generations end in any order once released; each reply is found by its request id.
    const QList<QByteArray> replies = access.repliesTo(QStringLiteral("admin"));
    for (int i = 0; i < 8; ++i) {
        const QByteArray marker = R"("requestId":")" + QByteArray::number(i) + '"';
        // The search starts after the first reply to admin, which is the ninth request's refusal.
        const auto reply = std::find_if(replies.begin() + 1, replies.end(), [&](const QByteArray& r) { return r.contains(marker); });
        ASSERT_NE(reply, replies.end()) << i;
        EXPECT_FALSE(jpegOf(*reply, QString::number(i)).isEmpty());
    }
    EXPECT_FALSE(jpegOf(access.repliesTo("other").value(0), QStringLiteral("o")).isEmpty());
    EXPECT_EQ(requests.inProgress(QStringLiteral("admin")), 0);
    EXPECT_EQ(requests.inProgress(QStringLiteral("other")), 0);

    // Counts go down also for requests that end without a thumbnail.
    writeFile(home.file(QStringLiteral("album/bad.png")), "no picture");
    // bad.png holds text, so its generation fails; the refusal still brings admin's count back to
    // zero.
    EXPECT_EQ(ask(QStringLiteral("admin"), {{"requestId", "bad"}, {"path", "album/bad.png"}}), refusal(QStringLiteral("bad")));
    EXPECT_EQ(requests.inProgress(QStringLiteral("admin")), 0);
}

// Both requests arrive while the first generation is held, so the second joins it: one generation,
// one join, and both phones get byte-identical JPEGs.
TEST_F(ThumbRequestsTest, TwoPhonesAskingForOnePictureCauseOneDecode) {
    HeldGenerator held;
    thumbs.setGenerator(held.function());
    access.admins << QStringLiteral("other");
    picture(QStringLiteral("album/same.png"));
    send(QStringLiteral("admin"), {{"requestId", "a"}, {"path", "album/same.png"}});
    send(QStringLiteral("other"), {{"requestId", "b"}, {"path", "album/same.png"}});
    ASSERT_TRUE(spinUntil([&] { return thumbs.generationCount() == 1 && thumbs.joinedCount() == 1; }));
    held.releaseAll();
    ASSERT_TRUE(spinUntil([&] { return access.sent.size() == 2; }));
    const QByteArray a = jpegOf(access.repliesTo(QStringLiteral("admin")).value(0), QStringLiteral("a"));
    const QByteArray b = jpegOf(access.repliesTo(QStringLiteral("other")).value(0), QStringLiteral("b"));
    EXPECT_FALSE(a.isEmpty());
    EXPECT_EQ(a, b);
    EXPECT_EQ(thumbs.generationCount(), 1);
}

} // namespace
