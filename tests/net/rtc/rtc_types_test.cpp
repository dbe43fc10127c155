/*
 * Checks the RTC value types without any network. RtcStats::selectedPair chooses the candidate
 * pair in use from a list of JSON stats reports and resolves the kinds of its local and remote
 * candidates, report finds a report by id, and state names and STUN URLs are formatted. statsFrom
 * turns a JSON array into the reports list, and CANDIDATES supplies four candidate reports that
 * the cases share.
 */
#include "net/rtc/rtc_types.h"

#include <QJsonDocument>
#include <QJsonArray>

#include <gtest/gtest.h>

namespace {

// Invalid JSON gives an empty array, and therefore no reports. Elements that are not objects
// become empty objects.
RtcStats statsFrom(const char* json) {
    RtcStats stats;
    for (const QJsonValue& v : QJsonDocument::fromJson(json).array()) stats.reports << v.toObject();
    return stats;
}

// Candidates shared by the cases: one host and one relay on each side.
#define CANDIDATES                                                                   \
    R"({"type":"local-candidate","id":"L-host","candidateType":"host"},)"           \
    R"({"type":"local-candidate","id":"L-relay","candidateType":"relay"},)"         \
    R"({"type":"remote-candidate","id":"R-host","candidateType":"host"},)"          \
    R"({"type":"remote-candidate","id":"R-srflx","candidateType":"srflx"})"

TEST(RtcStatsTest, SelectsThePairInUseAndItsKinds) {
    struct Case {
        const char* name;
        const char* json;
        std::optional<QString> pair;  // nullopt: no pair qualifies
        QString local, remote;
        bool relay;
    };
    // As the cases show, a transport's selectedCandidatePairId wins when that pair exists.
    // Otherwise the first pair in report order with selected or nominated set to true or 1 is
    // chosen. Kinds come from the candidate reports by id, or from the pair's own fields. relay is
    // true when either side is a relay. A pair whose candidates are missing is still returned,
    // with empty kinds.
    const Case cases[] = {
        {"transport names the pair, over an older nominated one",
         "[" CANDIDATES R"(,{"type":"candidate-pair","id":"old","nominated":true,"localCandidateId":"L-relay","remoteCandidateId":"R-host"},
          {"type":"candidate-pair","id":"new","nominated":false,"localCandidateId":"L-host","remoteCandidateId":"R-srflx"},
          {"type":"transport","id":"T","selectedCandidatePairId":"new"}])",
         QStringLiteral("new"), QStringLiteral("host"), QStringLiteral("srflx"), false},
        {"selected as the integer 1",
         "[" CANDIDATES R"(,{"type":"candidate-pair","id":"a","localCandidateId":"L-host","remoteCandidateId":"R-host"},
          {"type":"candidate-pair","id":"b","selected":1,"localCandidateId":"L-relay","remoteCandidateId":"R-host"}])",
         QStringLiteral("b"), QStringLiteral("relay"), QStringLiteral("host"), true},
        {"nominated true, first one wins",
         "[" CANDIDATES R"(,{"type":"candidate-pair","id":"a","nominated":true,"localCandidateId":"L-host","remoteCandidateId":"R-host"},
          {"type":"candidate-pair","id":"b","nominated":true,"localCandidateId":"L-relay","remoteCandidateId":"R-host"}])",
         QStringLiteral("a"), QStringLiteral("host"), QStringLiteral("host"), false},
        {"kinds carried on the pair itself",
         R"([{"type":"candidate-pair","id":"p","selected":true,"localCandidateType":"host","remoteCandidateType":"relay"}])",
         QStringLiteral("p"), QStringLiteral("host"), QStringLiteral("relay"), true},
        {"transport names a pair that is missing: fall back to the flags",
         "[" CANDIDATES R"(,{"type":"candidate-pair","id":"a","nominated":true,"localCandidateId":"L-host","remoteCandidateId":"R-host"},
          {"type":"transport","id":"T","selectedCandidatePairId":"gone"}])",
         QStringLiteral("a"), QStringLiteral("host"), QStringLiteral("host"), false},
        {"neither flag set, or false, or 0",
         "[" CANDIDATES R"(,{"type":"candidate-pair","id":"a","localCandidateId":"L-host","remoteCandidateId":"R-host"},
          {"type":"candidate-pair","id":"b","selected":false,"nominated":0,"localCandidateId":"L-host","remoteCandidateId":"R-host"}])",
         std::nullopt, {}, {}, false},
        {"candidate reports missing", R"([{"type":"candidate-pair","id":"a","nominated":true,"localCandidateId":"x"}])",
         QStringLiteral("a"), QString(), QString(), false},
        {"no reports", "[]", std::nullopt, {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<RtcSelectedPair> got = statsFrom(c.json).selectedPair();
        // Presence must match first. When both are absent, the field comparisons are skipped.
        ASSERT_EQ(got.has_value(), c.pair.has_value());
        if (!got) continue;
        EXPECT_EQ(got->pairId, *c.pair);
        EXPECT_EQ(got->localCandidateType, c.local);
        EXPECT_EQ(got->remoteCandidateType, c.remote);
        EXPECT_EQ(got->relay, c.relay);
    }
}

// An unknown id returns an empty object, not an error.
TEST(RtcStatsTest, FindsReportById) {
    const RtcStats stats = statsFrom("[" CANDIDATES "]");
    EXPECT_EQ(stats.report(QStringLiteral("R-srflx")).value(QLatin1String("candidateType")).toString(), QStringLiteral("srflx"));
    EXPECT_TRUE(stats.report(QStringLiteral("nope")).isEmpty());
}

// State names are lowercase words. stun(host, port) builds a single URL of the form
// "stun:host:port".
TEST(RtcTypesTest, StateNamesAreTheBrowserNames) {
    EXPECT_EQ(rtcStateName(RtcPeerState::Disconnected), QStringLiteral("disconnected"));
    EXPECT_EQ(rtcStateName(RtcIceState::Completed), QStringLiteral("completed"));
    EXPECT_EQ(rtcStateName(RtcChannelState::Closing), QStringLiteral("closing"));
    EXPECT_EQ(RtcIceServer::stun(QStringLiteral("stun.example"), 3478).urls, QStringList{QStringLiteral("stun:stun.example:3478")});
}

} // namespace
