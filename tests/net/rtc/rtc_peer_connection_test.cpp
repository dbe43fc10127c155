// Two peer connections in one process, connected over loopback without STUN or TURN.
// Runs inside a loopback-only network namespace (see CMakeLists.txt).

#include "net/rtc/rtc_peer_connection.h"

#include "support/test_env.h"

#include <QPointer>
#include <QRegularExpression>

#include <QCoroTimer>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

// A message as one side received it. binary separates sendBinary from sendText, so comparing lists
// of these also checks that each message kept its kind. Text is held as its UTF-8 bytes.
struct Message {
    bool binary = false;
    QByteArray data;
    bool operator==(const Message&) const = default;
};

// One end: its connection, its "p2p" channel and everything they reported.
struct Side {
    // The Side owns its connection. Resetting it is the DestroyPeer path in the close test.
    std::unique_ptr<RtcPeerConnection> pc;
    // Held as a QPointer, so a channel deleted along with its connection reads as null instead of
    // dangling; open() and the close test depend on that.
    QPointer<RtcDataChannel> channel;
    // Every local candidate the connection reported, in order. They are kept so they can be handed
    // over later while holdCandidates is set.
    QList<RtcCandidate> candidates;
    // Set by iceGatheringComplete. negotiate polls it before passing held candidates on.
    bool gathered = false;
    QList<RtcChannelState> channelStates;
    QList<Message> received;
    // Counts bufferedAmountLow signals for the buffer test.
    int lowEvents = 0;
    // The close test compares this count before and after a close to show that the closing side
    // emits nothing more.
    int events = 0;  // every signal of the connection or its channel

    // Stores the channel and connects its four signals. Each handler bumps events as well as its
    // own record.
    void watchChannel(RtcDataChannel* ch) {
        channel = ch;
        QObject::connect(ch, &RtcDataChannel::stateChanged, [this](RtcChannelState s) { ++events; channelStates << s; });
        // Text is stored as UTF-8 bytes so it compares equal to Message values built with toUtf8.
        QObject::connect(ch, &RtcDataChannel::textReceived, [this](const QString& t) { ++events; received << Message{false, t.toUtf8()}; });
        QObject::connect(ch, &RtcDataChannel::binaryReceived, [this](const QByteArray& b) { ++events; received << Message{true, b}; });
        QObject::connect(ch, &RtcDataChannel::bufferedAmountLow, [this] { ++events; ++lowEvents; });
    }
    // False until b's channel arrives through dataChannel, and false once the channel object is
    // gone.
    bool open() const { return channel && channel->isOpen(); }
};

// Runs one offer/answer exchange. The offerer creates and sets its offer, the answerer applies it,
// then creates and sets an answer, and the offerer applies that answer. With trickleLater, it
// first waits for that side to finish gathering and feeds all of its candidates to the answerer
// before the answerer has any remote description. If offerSdp is given, it receives the offer
// text.
QCoro::Task<> negotiate(RtcPeerConnection* offerer, RtcPeerConnection* answerer, Side* trickleLater, QString* offerSdp) {
    auto creatingOffer = offerer->createOffer();
    const RtcDescription offer = co_await creatingOffer;
    // Lets a caller read the offer, for example to compare ICE ufrags across a restart.
    if (offerSdp) *offerSdp = offer.sdp;
    auto settingOffer = offerer->setLocalDescription(offer);
    co_await settingOffer;
    if (trickleLater) {
        // Hand over every candidate before the answerer has the offer: they must be kept.
        while (!trickleLater->gathered) {
            // Polls every 10 ms of real time. Nothing here bounds the wait; only the caller's
            // limit does.
            auto pause = QCoro::sleepFor(10ms);
            co_await pause;
        }
        for (const RtcCandidate& c : trickleLater->candidates) answerer->addIceCandidate(c);
    }
    auto applyingOffer = answerer->setRemoteDescription(offer);
    co_await applyingOffer;
    auto creatingAnswer = answerer->createAnswer();
    const RtcDescription answer = co_await creatingAnswer;
    auto settingAnswer = answerer->setLocalDescription(answer);
    co_await settingAnswer;
    auto applyingAnswer = offerer->setRemoteDescription(answer);
    co_await applyingAnswer;
}

// Two connections, a and b, are wired to each other through their candidate signals. a creates the
// "p2p" channel in SetUp, and b picks up its end through the dataChannel signal.
class RtcPeerConnectionTest : public ::testing::Test {
protected:
    Side a, b;  // a offers and creates the channel

    // Every signal is connected before any negotiation starts, so no candidate and no incoming
    // channel can be missed. SetUp is also called again by the close test after the Sides are
    // reset.
    void SetUp() override {
        a.pc = RtcPeerConnection::create({});
        b.pc = RtcPeerConnection::create({});
        wire(a, b);
        wire(b, a);
        a.watchChannel(a.pc->createDataChannel(QStringLiteral("p2p")));
        QObject::connect(b.pc.get(), &RtcPeerConnection::dataChannel, [this](RtcDataChannel* ch) { b.watchChannel(ch); });
    }

    // Forwards self's candidates to other as they appear, unless holdCandidates is set. The
    // lambdas capture both Sides by reference, so they rely on the Sides being fixture members
    // that outlive the connections.
    void wire(Side& self, Side& other) {
        QObject::connect(self.pc.get(), &RtcPeerConnection::localCandidate, [&self, &other](const RtcCandidate& c) {
            ++self.events;
            self.candidates << c;
            // The other.pc check skips forwarding once the other connection has been reset.
            // holdCandidates is read when the signal fires, so changing it affects only candidates
            // emitted afterwards.
            if (other.pc && !holdCandidates) other.pc->addIceCandidate(c);
        });
        QObject::connect(self.pc.get(), &RtcPeerConnection::iceGatheringComplete, [&self] { ++self.events; self.gathered = true; });
        QObject::connect(self.pc.get(), &RtcPeerConnection::connectionStateChanged, [&self] { ++self.events; });
        QObject::connect(self.pc.get(), &RtcPeerConnection::iceConnectionStateChanged, [&self] { ++self.events; });
    }

    // Offer, answer and candidates until both ends of "p2p" are open.
    void connectPair(bool candidatesBeforeOffer = false) {
        // With candidatesBeforeOffer, neither side forwards candidates live. a's reach b through
        // negotiate's trickleLater path, and b's are added to a only after the answer has been
        // applied.
        holdCandidates = candidatesBeforeOffer;
        ASSERT_TRUE(runTask(negotiate(a.pc.get(), b.pc.get(), candidatesBeforeOffer ? &a : nullptr, nullptr), 10'000));
        if (candidatesBeforeOffer) {
            // b's candidates gathered during negotiation reach a now. Any candidates b reports
            // after holdCandidates is cleared go straight to a.
            for (const RtcCandidate& c : b.candidates) a.pc->addIceCandidate(c);
            holdCandidates = false;
        }
        // Both ends of the channel must report open within 10 s.
        ASSERT_TRUE(spinUntil([&] { return a.open() && b.open(); }, 10'000)) << "channel did not open";
    }

    // Deterministic bytes: byte i is (i*31 + seed) mod 256, so seed 0 gives 0, 31, 62, and so on.
    // Because 31 is odd, 256 bytes with seed 0 contain every byte value exactly once. Different
    // seeds give different chunks, so a reordering shows up.
    static QByteArray pattern(int size, int seed) {
        QByteArray bytes(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i) bytes[i] = char((i * 31 + seed) & 0xff);
        return bytes;
    }

    // Static, so it is shared by every fixture instance and read by the lambdas that wire
    // installs.
    inline static bool holdCandidates = false;
};

TEST_F(RtcPeerConnectionTest, ConnectsOverLoopbackWithHostCandidates) {
    connectPair();
    EXPECT_EQ(b.channel->label(), QStringLiteral("p2p"));
    EXPECT_EQ(b.channel->protocol(), QStringLiteral("sctp"));
    EXPECT_EQ(a.channel->protocol(), QStringLiteral("sctp"));
    // The connection state and the end of gathering can arrive after the channel opens, so the
    // test waits for them instead of asserting at once.
    ASSERT_TRUE(spinUntil([&] { return a.pc->connectionState() == RtcPeerState::Connected &&
                                       b.pc->connectionState() == RtcPeerState::Connected && a.gathered && b.gathered; }));
    for (Side* side : {&a, &b}) {
        EXPECT_TRUE(side->pc->iceConnectionState() == RtcIceState::Connected ||
                    side->pc->iceConnectionState() == RtcIceState::Completed);
        ASSERT_FALSE(side->candidates.isEmpty());
        // Without STUN or TURN, every candidate must be a host candidate of media section "0".
        for (const RtcCandidate& c : side->candidates) {
            EXPECT_TRUE(c.candidate.startsWith(QLatin1String("candidate:"))) << c.candidate.toStdString();
            EXPECT_TRUE(c.candidate.contains(QLatin1String(" typ host"))) << c.candidate.toStdString();
            EXPECT_EQ(c.sdpMid, QStringLiteral("0"));
        }
        // libwebrtc advertises 256 KiB as its largest message.
        EXPECT_EQ(side->pc->remoteMaxMessageSize(), 262144);

        RtcStats stats;
        // getStats is asynchronous. A small coroutine copies its result into stats so that runTask
        // can drive it to completion.
        ASSERT_TRUE(runTask([](RtcPeerConnection* pc, RtcStats* out) -> QCoro::Task<> {
            auto reading = pc->getStats();
            *out = co_await reading;
        }(side->pc.get(), &stats)));
        // On loopback, the pair in use must be host to host and must not be relayed.
        const std::optional<RtcSelectedPair> pair = stats.selectedPair();
        ASSERT_TRUE(pair.has_value());
        EXPECT_EQ(pair->localCandidateType, QStringLiteral("host"));
        EXPECT_EQ(pair->remoteCandidateType, QStringLiteral("host"));
        EXPECT_FALSE(pair->relay);
    }
}

// All of a's candidates reach b before b has the offer, and b's reach a after the answer. The
// delivered message shows that a working path formed from those queued candidates.
TEST_F(RtcPeerConnectionTest, CandidatesArrivingBeforeTheOfferAreKept) {
    connectPair(/*candidatesBeforeOffer=*/true);
    EXPECT_TRUE(a.channel->sendText(QStringLiteral("after queued candidates")));
    EXPECT_TRUE(spinUntil([&] { return b.received.size() == 1; }));
}

// Every case runs in both directions over the same connection. The receiver's list is cleared
// before each run.
TEST_F(RtcPeerConnectionTest, DeliversEveryMessageWholeAndInOrder) {
    connectPair();
    QList<Message> many;
    // Odd i sends binary of 1 + i%1500 bytes seeded with i, so i=1501 sends 2 bytes. Even i sends
    // the decimal text of i.
    for (int i = 0; i < 2000; ++i)
        many << (i % 2 ? Message{true, pattern(1 + i % 1500, i)} : Message{false, QByteArray::number(i)});
    struct Case {
        const char* name;
        QList<Message> messages;
    };
    const Case cases[] = {
        {"text, including multi-byte UTF-8", {{false, "hello"}, {false, QStringLiteral("你好，世界 ✓").toUtf8()}, {false, "{\"type\":\"file:list\"}"}}},
        {"binary, every byte value", {{true, pattern(256, 0)}, {true, QByteArray(1, '\0')}}},
        {"one 256 KiB binary message", {{true, pattern(256 * 1024, 7)}}},
        {"2000 mixed messages", many},
    };
    for (const Case& c : cases) {
        for (bool fromOfferer : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (fromOfferer ? ", offerer to answerer" : ", answerer to offerer"));
            Side& from = fromOfferer ? a : b;
            Side& to = fromOfferer ? b : a;
            to.received.clear();
            // Text goes through QString::fromUtf8 and comes back as UTF-8 bytes, so the multi-byte
            // case checks that round trip.
            for (const Message& m : c.messages)
                ASSERT_TRUE(m.binary ? from.channel->sendBinary(m.data) : from.channel->sendText(QString::fromUtf8(m.data)));
            // The wait is for at least as many messages as were sent. The equality check that
            // follows then catches extra, missing, reordered or split messages.
            ASSERT_TRUE(spinUntil([&] { return to.received.size() >= c.messages.size(); }, 20'000));
            EXPECT_TRUE(to.received == c.messages);
        }
    }
}

TEST_F(RtcPeerConnectionTest, BufferFillsRefusesAndDrains) {
    connectPair();
    EXPECT_EQ(a.channel->bufferedAmount(), 0);
    // Chunks are 256 KiB. Once the queue drains to 1 MiB or below, bufferedAmountLow must fire.
    constexpr int kChunk = 256 * 1024;
    constexpr qint64 kLow = 1024 * 1024;
    a.channel->setBufferedAmountLowThreshold(kLow);

    // Faster than loopback drains it: the queue fills up and refuses without closing.
    int accepted = 0;
    bool refused = false;
    // Sends until the first refusal. 200 chunks would be 50 MiB, so this bound only stops a loop
    // that never gets refused.
    while (!refused && accepted < 200) {
        if (a.channel->sendBinary(pattern(kChunk, accepted))) ++accepted;
        else refused = true;
    }
    ASSERT_TRUE(refused) << "16 MiB queue never filled";
    // More than 15 MiB queued means more than 60 chunks of 256 KiB were accepted.
    EXPECT_GT(a.channel->bufferedAmount(), 15 * 1024 * 1024);
    EXPECT_TRUE(a.channel->isOpen());

    // Draining past kLow must raise bufferedAmountLow at least once, and the channel must then
    // accept again.
    ASSERT_TRUE(spinUntil([&] { return a.lowEvents > 0; }, 30'000));
    EXPECT_LE(a.channel->bufferedAmount(), kLow);
    EXPECT_TRUE(a.channel->sendBinary(pattern(kChunk, accepted)));
    ++accepted;
    ASSERT_TRUE(spinUntil([&] { return b.received.size() == accepted; }, 30'000));
    // The refused chunk was never queued. The next accepted chunk reuses seed accepted, so b must
    // hold seeds 0 to accepted-1, in order.
    for (int i = 0; i < accepted; ++i) ASSERT_EQ(b.received[i].data, pattern(kChunk, i)) << "message " << i;
    EXPECT_TRUE(spinUntil([&] { return a.channel->bufferedAmount() == 0; }));
}

TEST_F(RtcPeerConnectionTest, IceRestartKeepsTheChannel) {
    connectPair();
    QString firstOffer, secondOffer;
    // captured(1) is the first a=ice-ufrag value found in each offer.
    const QRegularExpression ufrag(QStringLiteral("a=ice-ufrag:(\\S+)"));
    // The first offer is only created, never set, to read the current ufrag. After restartIce, a
    // full negotiation must produce a different ufrag while the existing channel keeps working.
    ASSERT_TRUE(runTask([](RtcPeerConnection* pc, QString* sdp) -> QCoro::Task<> {
        auto reading = pc->createOffer();
        const RtcDescription offer = co_await reading;
        *sdp = offer.sdp;
    }(a.pc.get(), &firstOffer)));
    a.pc->restartIce();
    ASSERT_TRUE(runTask(negotiate(a.pc.get(), b.pc.get(), nullptr, &secondOffer)));
    EXPECT_NE(ufrag.match(firstOffer).captured(1), ufrag.match(secondOffer).captured(1));
    EXPECT_TRUE(a.channel->sendText(QStringLiteral("still here")));
    EXPECT_TRUE(spinUntil([&] { return b.received.size() == 1; }));
    EXPECT_EQ(a.pc->connectionState(), RtcPeerState::Connected);
}

TEST_F(RtcPeerConnectionTest, CloseOnOneSideIsSeenOnTheOtherAndSilencesTheCloser) {
    enum How { CloseChannel, ClosePeer, DestroyPeer };
    for (How how : {CloseChannel, ClosePeer, DestroyPeer}) {
        SCOPED_TRACE(how == CloseChannel ? "channel closed" : how == ClosePeer ? "connection closed" : "connection destroyed");
        // CloseChannel runs first, on the pair SetUp already made. The other two cases replace
        // both Sides, which drops their connections, and build a fresh pair.
        if (how != CloseChannel) {  // a fresh pair for each case
            a = Side();
            b = Side();
            SetUp();
        }
        connectPair();
        // The remote keeps talking while the close happens.
        for (int i = 0; i < 50; ++i) b.channel->sendBinary(pattern(64 * 1024, i));
        // Snapshot of a's signal count. No signal may follow the close.
        const int before = a.events;
        if (how == CloseChannel) a.channel->close();
        else if (how == ClosePeer) a.pc->close();
        else a.pc.reset();

        EXPECT_TRUE(spinUntil([&] { return b.channel->state() == RtcChannelState::Closed; }));
        EXPECT_TRUE(b.channelStates.contains(RtcChannelState::Closed));
        EXPECT_FALSE(b.channel->sendText(QStringLiteral("into the void")));
        // The condition never holds, so this just spins for 500 ms to let any late signals arrive.
        spinUntil([] { return false; }, 500);
        EXPECT_EQ(a.events, before) << "a signal arrived after close";
        // After DestroyPeer the QPointer may be null, so these checks run only while the channel
        // object still exists.
        if (a.channel) {
            EXPECT_EQ(a.channel->state(), RtcChannelState::Closed);
            EXPECT_FALSE(a.channel->sendBinary("x"));
            EXPECT_EQ(a.channel->bufferedAmount(), 0);
            a.channel->close();  // twice is harmless
        }
        // a's connection is closed here in every case where it still exists. The isClosed result
        // is checked only for the cases other than CloseChannel.
        if (a.pc) {
            a.pc->close();
            EXPECT_TRUE(a.pc->isClosed() || how == CloseChannel);
        }
    }
}

TEST_F(RtcPeerConnectionTest, OperationsOnAClosedConnectionFail) {
    connectPair();
    // Started before the close, completed after it: the awaiting coroutine still resumes.
    bool statsFailed = false;
    // pending holds a stats request issued before the close. runTask then waits for it to finish
    // with RtcError.
    auto pending = [](RtcPeerConnection* pc, bool* failed) -> QCoro::Task<> {
        auto reading = pc->getStats();
        try {
            co_await reading;
        } catch (const RtcError&) {
            *failed = true;
        }
    }(a.pc.get(), &statsFailed);
    a.pc->close();
    ASSERT_TRUE(runTask(std::move(pending)));
    EXPECT_TRUE(statsFailed);

    EXPECT_THROW(a.pc->createDataChannel(QStringLiteral("late")), RtcError);
    // value(0) yields a default candidate if b has none. Either way, a closed connection must
    // refuse it.
    EXPECT_FALSE(a.pc->addIceCandidate(b.candidates.value(0)));
    // On a closed connection, restartIce must not throw and must leave the state at Closed.
    a.pc->restartIce();
    EXPECT_EQ(a.pc->connectionState(), RtcPeerState::Closed);
    bool offerFailed = false;
    ASSERT_TRUE(runTask([](RtcPeerConnection* pc, bool* failed) -> QCoro::Task<> {
        auto creating = pc->createOffer();
        try {
            co_await creating;
        } catch (const RtcError& e) {
            *failed = e.text() == QStringLiteral("peer connection closed");
        }
    }(a.pc.get(), &offerFailed)));
    EXPECT_TRUE(offerFailed);
}

TEST(RtcPeerConnectionInputTest, RejectsMalformedInput) {
    // An ICE server URL with an unknown scheme makes create throw.
    EXPECT_THROW(RtcPeerConnection::create({RtcIceServer{{QStringLiteral("bogus:127.0.0.1")}, {}, {}}}), RtcError);

    auto pc = RtcPeerConnection::create({RtcIceServer::stun(QStringLiteral("127.0.0.1"), 3478)});
    EXPECT_FALSE(pc->addIceCandidate({QStringLiteral("not a candidate"), QStringLiteral("0"), 0}));
    // An empty candidate string means end-of-candidates and is accepted even without a remote
    // description.
    EXPECT_TRUE(pc->addIceCandidate({QString(), QStringLiteral("0"), 0})) << "end-of-candidates is accepted";
    // Three descriptions that must fail: unparseable SDP, an unknown type, and an answer with
    // empty SDP. Each must produce non-empty error text.
    const RtcDescription bad[] = {{QStringLiteral("offer"), QStringLiteral("garbage")},
                                  {QStringLiteral("bogus"), QString()},
                                  {QStringLiteral("answer"), QString()}};
    for (const RtcDescription& d : bad) {
        SCOPED_TRACE(d.type.toStdString());
        QString error;
        ASSERT_TRUE(runTask([](RtcPeerConnection* pc, RtcDescription d, QString* error) -> QCoro::Task<> {
            auto applying = pc->setRemoteDescription(d);
            try {
                co_await applying;
            } catch (const RtcError& e) {
                *error = e.text();
            }
        }(pc.get(), d, &error)));
        EXPECT_FALSE(error.isEmpty());
    }
}

} // namespace
