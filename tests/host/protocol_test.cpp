/*
 * Checks Protocol::tryParseControlMessage on text and byte-array input. Only a single JSON object
 * whose "type" is a string in the known set, matched case-sensitively, is accepted. Deep nesting,
 * arrays, trailing text, invalid UTF-8 and other QVariant kinds yield nothing, while a large valid
 * object still parses.
 */
#include "host/protocol.h"

#include <gtest/gtest.h>

namespace {
// Reduces a parse to its type alone, or nullopt when parsing is refused.
std::optional<QString> typeOf(const QVariant& data) {
    auto m = Protocol::tryParseControlMessage(data);
    return m ? std::optional<QString>(m->type) : std::nullopt;
}
} // namespace

// "file-meta" is accepted because the parser checks known types rather than handled ones. A
// leading '[' or a trailing " x" makes the whole input fail.
TEST(ControlParser, TextAndBinaryTable) {
    struct Case { const char* name; QVariant data; std::optional<QString> type; };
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
        {"json array text", QString(R"([{"type":"file:list"}])"), std::nullopt},
        {"empty binary", QByteArray(), std::nullopt},
        {"binary invalid utf-8 after brace", QByteArray("{\xff\xfe\"type\":\"file:list\"}"), std::nullopt},
        {"string value in type is case-sensitive", QString(R"({"type":"FILE:LIST"})"), std::nullopt},
        {"other variant kinds", QVariant(42), std::nullopt},
        {"trailing garbage", QString(R"({"type":"file:list"} x)"), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(typeOf(c.data), c.type) << c.name;
}

// 100,000 opening brackets and 50,000 nested objects must be refused without a crash, while an
// object padded with 8 MiB (8 << 20 bytes) of text still parses.
TEST(ControlParser, HostileInputNeverCrashes) {
    QString deep;
    for (int n = 0; n < 100'000; ++n) deep += '[';
    EXPECT_FALSE(typeOf(deep));
    QByteArray deepObject = "{\"type\":\"file:list\",\"x\":";
    for (int n = 0; n < 50'000; ++n) deepObject += "{\"a\":";
    EXPECT_FALSE(typeOf(deepObject));
    QByteArray big = "{\"type\":\"file:list\",\"pad\":\"" + QByteArray(8 << 20, 'p') + "\"}";
    EXPECT_EQ(typeOf(big), QString("file:list"));
    EXPECT_TRUE(Protocol::knownTypes().contains("user:auto-login"));
    EXPECT_TRUE(Protocol::knownTypes().contains("backup:list-dirs-result"));
    // A type can be known without being handled; "file-ack" is outside the handled set.
    EXPECT_FALSE(Protocol::handledTypes().contains("file-ack"));
}
