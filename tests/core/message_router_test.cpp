/*
 * Tests how the host's message router turns raw WebSocket-style data, either text or bytes, into a
 * typed control message, and how it dispatches those messages. One shared router serves file:list
 * and reserves wall:list. parse accepts only a single JSON object whose string "type" is one the
 * router serves, reserves, or knows the host itself sends; anything else yields nothing. dispatch
 * calls the registered handler. It logs a handler's exception once, logs reserved but unserved
 * types as unsupported, and drops the host's own types without a word.
 */
#include "core/message_router.h"
#include "support/test_env.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace {
// A router as the host builds it: one served type, one reserved for a later area.
MessageRouter& router() {
    // Built once by the lambda and shared by every test in this file, so the handlers and
    // reservations are set up before the first parse.
    static MessageRouter r = [] {
        MessageRouter out;
        out.on("file:list", [](const QString&, const QJsonObject&) {});
        out.reserve({"wall:list"});
        return out;
    }();
    return r;
}
// Reduces a parse result to its type, or to nullopt when parse rejected the data.
std::optional<QString> typeOf(const QVariant& data) {
    auto m = router().parse(data);
    return m ? std::optional<QString>(m->type) : std::nullopt;
}
} // namespace

TEST(ControlParser, TextAndBinaryTable) {
    struct Case { const char* name; QVariant data; std::optional<QString> type; };
    // The same bytes go in once as a QString and once as a QByteArray, so both paths must accept
    // one object.
    const QByteArray list = R"({"type":"file:list","path":"C:/","requestId":"r1"})";
    const Case cases[] = {
        {"text control", QString::fromUtf8(list), QString("file:list")},
        {"binary holding a control object", list, QString("file:list")},
        {"not json", QString("hello"), std::nullopt},
        {"binary not json", QByteArray("hello"), std::nullopt},
        {"binary starting with [ decoding to an array", QByteArray(R"(["file:list"])"), std::nullopt},
        {"number type", QString(R"({"type":42})"), std::nullopt},
        {"missing type", QString(R"({"path":"/"})"), std::nullopt},
        {"unknown type", QString(R"({"type":"file:explode"})"), std::nullopt},
        {"known but only sent by the host", QString(R"({"type":"file-meta"})"), QString("file-meta")},
        {"reserved for an area not built in", QString(R"({"type":"wall:list"})"), QString("wall:list")},
        {"a type served by no area of this host", QString(R"({"type":"file:delete"})"), std::nullopt},
        {"json array text", QString(R"([{"type":"file:list"}])"), std::nullopt},
        {"empty binary", QByteArray(), std::nullopt},
        {"binary invalid utf-8 after brace", QByteArray("{\xff\xfe\"type\":\"file:list\"}"), std::nullopt},
        {"string value in type is case-sensitive", QString(R"({"type":"FILE:LIST"})"), std::nullopt},
        {"other variant kinds", QVariant(42), std::nullopt},
        {"trailing garbage", QString(R"({"type":"file:list"} x)"), std::nullopt},
    };
    // The case name is streamed into each failure message, so a failing row can be identified.
    for (const Case& c : cases) EXPECT_EQ(typeOf(c.data), c.type) << c.name;
}

TEST(ControlParser, HostileInputNeverCrashes) {
    QString deep;
    // A hundred thousand unclosed brackets must be rejected without exhausting the stack through
    // recursion.
    for (int n = 0; n < 100'000; ++n) deep += '[';
    EXPECT_FALSE(typeOf(deep));
    QByteArray deepObject = "{\"type\":\"file:list\",\"x\":";
    for (int n = 0; n < 50'000; ++n) deepObject += "{\"a\":";
    EXPECT_FALSE(typeOf(deepObject));
    // Up to the limit a message is read however it is padded; past it, it is not parsed at all,
    // as text or as binary.
    const QByteArray head = "{\"type\":\"file:list\",\"pad\":\"";
    // The padding is sized so the whole message is exactly the limit: head, then limit minus head
    // minus 2 bytes of 'p', then the closing quote and brace, making 2 bytes.
    const QByteArray fits = head + QByteArray(MessageRouter::kMaxMessageBytes - head.size() - 2, 'p') + "\"}";
    ASSERT_EQ(fits.size(), MessageRouter::kMaxMessageBytes);
    EXPECT_EQ(typeOf(QString::fromUtf8(fits)), QString("file:list"));
    EXPECT_EQ(typeOf(fits), QString("file:list"));
    // Eight MiB of padding (8 << 20 = 8,388,608 bytes) puts the message past the limit, so it is
    // refused as text and as bytes.
    const QByteArray big = head + QByteArray(8 << 20, 'p') + "\"}";
    EXPECT_FALSE(typeOf(QString::fromUtf8(big)));
    EXPECT_FALSE(typeOf(big));
}

TEST(MessageRouter, DispatchesLogsFailuresOnceAndNamesUnservedTypes) {
    MessageRouter r;
    QStringList calls;
    r.on("user:list", [&](const QString& id, const QJsonObject& m) { calls << id + ":" + m.value("type").toString(); });
    r.on("user:kick", [](const QString&, const QJsonObject&) { throw std::runtime_error("bad field"); });
    // Reserving a type that already has a handler leaves it served, not merely reserved.
    r.reserve({"user:power", "user:list"});  // a served type stays served
    // handles is true only for served types, while accepts also covers reserved types and the
    // host's own outgoing types such as file-ack.
    EXPECT_TRUE(r.handles("user:list"));
    EXPECT_FALSE(r.handles("user:power"));
    EXPECT_TRUE(r.accepts("user:power"));
    EXPECT_TRUE(r.accepts("file-ack"));
    EXPECT_FALSE(r.accepts("file:explode"));

    LogCapture logs;
    // Each dispatch is called with the client id and the parsed message; only user:list reaches a
    // handler, recorded as "c1:user:list".
    r.dispatch("c1", {"user:list", QJsonObject{{"type", "user:list"}}});
    r.dispatch("c1", {"user:kick", QJsonObject{{"type", "user:kick"}}});
    r.dispatch("c2", {"user:power", QJsonObject{{"type", "user:power"}}});
    r.dispatch("c2", {"file-ack", QJsonObject{{"type", "file-ack"}}});
    EXPECT_EQ(calls, QStringList{"c1:user:list"});
    // The throwing handler's failure is logged exactly once and does not stop the dispatches that
    // follow.
    EXPECT_EQ(logs.matching("处理消息失败: user:kick").size(), 1);
    EXPECT_TRUE(logs.contains("暂不支持的消息: user:power [c2]"));
    EXPECT_EQ(logs.matching("file-ack").size(), 0);  // the host's own types are ignored silently
}
