#include "net/peer_session.h"
#include "net/send_rate_limiter.h"
#include "core/async.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {
// Reports whether a wait that has already started (an acquire, a session's send permit) is over.
std::shared_ptr<bool> whenDone(QCoro::Task<> wait) {
    auto done = std::make_shared<bool>(false);
    detach([](QCoro::Task<> w, std::shared_ptr<bool> d) -> QCoro::Task<> {
        co_await std::move(w);
        *d = true;
    }(std::move(wait), done));
    return done;
}

std::shared_ptr<bool> start(SendRateLimiter& limiter, qint64 bytes) { return whenDone(limiter.acquire(bytes)); }

// A send permit on the session's pacing, as a download asks for one.
std::shared_ptr<bool> startPermit(PeerSession& session, qint64 bytes) { return whenDone(session.waitSendPermit(bytes)); }

// Advances fake time in 1 ms steps until `done` or `limitMs`; returns the time it took.
qint64 timeUntil(FakeClock& clock, const std::shared_ptr<bool>& done, qint64 limitMs = 60'000) {
    qint64 spent = 0;
    while (!*done && spent < limitMs) {
        clock.advance(1);
        ++spent;
    }
    return spent;
}
} // namespace

TEST(SendRateLimiterTest, ZeroBytesAreGrantedAtOnce) {
    FakeClock clock;
    SendRateLimiter limiter(clock, 512'000);
    EXPECT_TRUE(*start(limiter, 0));
}

TEST(SendRateLimiterTest, FreshFastLimiterWaitsForTheRampAndAnEmptyBucket) {
    FakeClock clock;
    SendRateLimiter limiter(clock, 16'777'216);
    auto done = start(limiter, 262'144);
    EXPECT_FALSE(*done);
    clock.advance(249);
    EXPECT_FALSE(*done);
    clock.advance(1);
    EXPECT_TRUE(*done);  // ⌈262144 / 1 MiB/s⌉ = 250 ms
}

TEST(SendRateLimiterTest, RampDoublesEveryTwoSecondsAndRestartsAfterIdle) {
    FakeClock clock;
    SendRateLimiter limiter(clock, 134'217'728);
    const qint64 t0 = clock.nowMs();
    EXPECT_TRUE(*start(limiter, 0));  // activity starts the ramp
    struct Case { qint64 at; double cap; };
    for (const Case c : {Case{0, 1'048'576}, Case{1999, 1'048'576}, Case{2000, 2'097'152}, Case{6000, 8'388'608}, Case{30'000, 4096.0 * 1'048'576}})
        EXPECT_EQ(limiter.rampCap(t0 + c.at), c.cap) << c.at;
    // Keep requesting every 4 s: the ramp keeps growing.
    clock.advance(4000);
    EXPECT_TRUE(*start(limiter, 0));
    EXPECT_EQ(limiter.rampStart(), t0);
    // More than 5 s without a request: it starts again at 1 MiB/s.
    clock.advance(5001);
    EXPECT_TRUE(*start(limiter, 0));
    EXPECT_EQ(limiter.rampStart(), clock.nowMs());
    EXPECT_EQ(limiter.effectiveRate(clock.nowMs()), 1'048'576);
}

TEST(SendRateLimiterTest, SustainedRateAndBurstCap) {
    FakeClock clock;
    SendRateLimiter limiter(clock, 512'000);
    // Ten pieces of 64 KiB at 512,000 B/s take 1.28 s in all, however they are spread.
    qint64 total = 0;
    for (int n = 0; n < 10; ++n) total += timeUntil(clock, start(limiter, 65'536));
    EXPECT_NEAR(total, 1280, 12);
    // A long pause saves up at most one second's worth.
    clock.advance(4000);
    EXPECT_TRUE(*start(limiter, 512'000));
    EXPECT_FALSE(*start(limiter, 1000));
}

TEST(SendRateLimiterTest, RequestsAboveCapacityAreGrantedAtTheRate) {
    FakeClock clock;
    SendRateLimiter limiter(clock, 102'400);  // a slow relay: capacity 100 KiB
    const qint64 took = timeUntil(clock, start(limiter, 262'144));
    EXPECT_GE(took, 2560);
    EXPECT_LE(took, 2600);
}

TEST(SendRateLimiterTest, SetRateClampsSavedTokens) {
    FakeClock clock;
    SendRateLimiter limiter(clock, 1'048'576);
    EXPECT_TRUE(*start(limiter, 0));
    clock.advance(3000);
    EXPECT_TRUE(*start(limiter, 0));
    EXPECT_EQ(limiter.tokens(), 524'288);
    limiter.setRate(100'000);
    EXPECT_EQ(limiter.tokens(), 100'000);
}

TEST(PeerSessionPacing, RelayAndDirectModes) {
    FakeClock clock;
    struct Case { std::optional<double> relayRate; bool relay; double rate; bool adaptive; QString log; };
    const Case cases[] = {
        {std::nullopt, true, 512'000, false, "[小米] 服务器中转：发送限速 500KB/s（服务器未下发，按兜底值）"},
        {2'097'152.0, true, 2'097'152, false, "[小米] 服务器中转：发送限速 2.00MB/s（服务器下发）"},
        {0.0, true, 1'048'576, false, "[小米] 服务器中转：发送限速 1MB/s（服务器 0=不限速，按客户端安全兜底）"},
        {-5.0, true, 1'048'576, false, "服务器 0=不限速"},
        {2'097'152.0, false, 16'777'216, true, "[小米] P2P 直连：发送限速 16MB/s 已启用（起手缓升+自适应流控待反馈）"},
    };
    for (const Case& c : cases) {
        PeerSession s("c1", clock);
        s.setIdentity({}, "小米", std::nullopt);
        EXPECT_EQ(s.limiter().rate(), 512'000);
        EXPECT_TRUE(*startPermit(s, 0));
        const qint64 ramp = s.limiter().rampStart();
        clock.advance(1000);
        s.setRelayRate(c.relayRate);
        LogCapture logs;
        s.setRelayMode(c.relay);
        EXPECT_EQ(s.limiter().rate(), c.rate);
        EXPECT_EQ(s.adaptive(), c.adaptive);
        EXPECT_EQ(s.limiter().rampStart(), ramp);  // a path change keeps the ramp
        EXPECT_EQ(s.limiter().tokens(), 0);
        EXPECT_TRUE(logs.contains("[I][conn] ") && logs.contains(c.log)) << c.log.toStdString();
    }
}

TEST(PeerSessionPacing, ConsumptionReportsSteerTheDirectRate) {
    FakeClock clock;
    PeerSession s("c1", clock);
    s.setIdentity({}, "p", std::nullopt);
    s.setRelayMode(false);
    s.onConsumeStats(1'000'000, 0);  // the first report only stores
    EXPECT_EQ(s.consumeRate(), 0);
    EXPECT_EQ(s.limiter().rate(), 16'777'216);
    clock.advance(1000);
    s.onConsumeStats(1'000'000, 0);  // nothing consumed: nothing changes
    EXPECT_EQ(s.consumeRate(), 0);

    struct Case { qint64 consumed; qint64 buffered; const char* rule; };
    // Each report covers one second; consumption is smoothed 70/30 after the first sample.
    // "up": the phone keeps up (buffer ≤ 512 KiB), so the pace probes 5 % above the larger of
    // consumption and the pace in force; "hold": follow consumption; "down": 80 % of it.
    double expectedConsume = 0;
    qint64 written = 1'000'000;
    for (const Case c : {Case{4'000'000, 524'288, "up"}, Case{4'000'000, 524'289, "hold"}, Case{4'000'000, 2'097'152, "hold"},
                         Case{4'000'000, 2'097'153, "down"}, Case{4'000'000, 0, "up"}, Case{4'000'000, 100, "up"}}) {
        clock.advance(1000);
        written += c.consumed;
        const double before = s.limiter().rate();
        LogCapture logs;
        s.onConsumeStats(written, c.buffered);
        expectedConsume = expectedConsume == 0 ? c.consumed : 0.7 * expectedConsume + 0.3 * c.consumed;
        EXPECT_DOUBLE_EQ(s.consumeRate(), expectedConsume);
        const QString rule = c.rule;
        const double expected = rule == "up" ? std::max(expectedConsume, before) * 1.05 : rule == "hold" ? expectedConsume : expectedConsume * 0.8;
        EXPECT_DOUBLE_EQ(s.limiter().rate(), expected) << c.buffered;
        EXPECT_TRUE(logs.contains("[I][conn] [p] 自适应限速: 消费=3906KB/s")) << logs.lines().join('\n').toStdString();
    }

    // A phone that keeps up while the start-up ramp caps sending at 1 MiB/s reports 1 MiB/s:
    // the pace must keep climbing, not stay pinned at what the ramp allowed.
    PeerSession fresh("c3", clock);
    fresh.setRelayMode(false);
    qint64 total = 0;
    fresh.onConsumeStats(total, 0);
    for (int n = 0; n < 10; ++n) {
        clock.advance(500);
        total += 524'288;  // 1 MiB/s
        fresh.onConsumeStats(total, 0);
    }
    EXPECT_GT(fresh.limiter().rate(), 16'777'216);

    // A phone that reports crawling never pushes the rate below 512,000 B/s.
    for (int n = 0; n < 20; ++n) {
        clock.advance(1000);
        written += 10;
        s.onConsumeStats(written, 5'000'000);
    }
    EXPECT_EQ(s.limiter().rate(), 512'000);

    // Relayed: reports update the measurement only.
    PeerSession relay("c2", clock);
    relay.setRelayMode(true);
    relay.onConsumeStats(0, 0);
    clock.advance(1000);
    relay.onConsumeStats(3'000'000, 0);
    EXPECT_EQ(relay.consumeRate(), 3'000'000);
    EXPECT_EQ(relay.limiter().rate(), 512'000);
}
