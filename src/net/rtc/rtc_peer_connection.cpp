/*
 * Wraps libwebrtc peer connections and data channels so they can be used from Qt's main thread.
 * The observers PeerCore and ChannelCore receive libwebrtc callbacks on its signalling thread,
 * turn states, candidates and payloads into Qt types, and post them to the main thread. There
 * RtcPeerConnection and RtcDataChannel update their cached state and emit signals. Each
 * asynchronous call (create offer or answer, set a description, get stats) gets a shared Op that
 * an observer settles on the main thread and a coroutine awaits; PeerCore keeps weak references to
 * pending ops so close() can fail them all. Remote candidates that arrive before the remote
 * description is applied are queued and replayed afterwards.
 */
#include "net/rtc/rtc_peer_connection.h"

#include "net/rtc/rtc_runtime.h"

#include <api/data_channel_interface.h>
#include <api/jsep.h>
#include <api/peer_connection_interface.h>
#include <api/sctp_transport_interface.h>
#include <api/set_local_description_observer_interface.h>
#include <api/set_remote_description_observer_interface.h>
#include <api/stats/rtc_stats_collector_callback.h>
#include <api/stats/rtc_stats_report.h>

#include <QJsonDocument>

#include <atomic>
#include <coroutine>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace rtcimpl {

namespace {

QString fromStd(const std::string& text) { return QString::fromStdString(text); }

// Uses the error's message and falls back to the name of its error type when the message is empty,
// so a failure is not reported as blank text.
QString errorText(const webrtc::RTCError& error) {
    const QString message = QString::fromUtf8(error.message());
    return message.isEmpty() ? QString::fromLatin1(webrtc::ToString(error.type())) : message;
}

// A one-to-one mapping; a value outside the listed enumerators falls through to Closed.
RtcPeerState toPeerState(webrtc::PeerConnectionInterface::PeerConnectionState state) {
    using S = webrtc::PeerConnectionInterface::PeerConnectionState;
    switch (state) {
    case S::kNew: return RtcPeerState::New;
    case S::kConnecting: return RtcPeerState::Connecting;
    case S::kConnected: return RtcPeerState::Connected;
    case S::kDisconnected: return RtcPeerState::Disconnected;
    case S::kFailed: return RtcPeerState::Failed;
    case S::kClosed: return RtcPeerState::Closed;
    }
    return RtcPeerState::Closed;
}

RtcIceState toIceState(webrtc::PeerConnectionInterface::IceConnectionState state) {
    using S = webrtc::PeerConnectionInterface::IceConnectionState;
    switch (state) {
    case S::kIceConnectionNew: return RtcIceState::New;
    case S::kIceConnectionChecking: return RtcIceState::Checking;
    case S::kIceConnectionConnected: return RtcIceState::Connected;
    case S::kIceConnectionCompleted: return RtcIceState::Completed;
    case S::kIceConnectionDisconnected: return RtcIceState::Disconnected;
    case S::kIceConnectionFailed: return RtcIceState::Failed;
    // kIceConnectionMax shares Closed's mapping with the real closed state.
    case S::kIceConnectionClosed:
    case S::kIceConnectionMax: return RtcIceState::Closed;
    }
    return RtcIceState::Closed;
}

// Same pattern for channel states: anything unlisted reads as Closed.
RtcChannelState toChannelState(webrtc::DataChannelInterface::DataState state) {
    using S = webrtc::DataChannelInterface::DataState;
    switch (state) {
    case S::kConnecting: return RtcChannelState::Connecting;
    case S::kOpen: return RtcChannelState::Open;
    case S::kClosing: return RtcChannelState::Closing;
    case S::kClosed: return RtcChannelState::Closed;
    }
    return RtcChannelState::Closed;
}

// ---- Operations awaited by coroutines ---------------------------------------------------
//
// An operation completes on the main thread. Its result reaches the awaiting coroutine even
// when the connection is closed or destroyed meanwhile (then as an error), so no caller is
// left suspended for ever. The coroutines below never touch the connection after resuming.

struct OpBase {
    // Type-erased view of an Op, so PeerCore::pending can hold ops of any result type and close()
    // can fail them without knowing T.
    virtual ~OpBase() = default;
    virtual void fail(const QString& error) = 0;
    // Settles the operation as failed now (a late result is then ignored) and leaves
    // resuming its coroutine to `resume()`.
    virtual void settleFailed(const QString& error) = 0;
    // Resumes the suspended coroutine, if there is one.
    virtual void resume() = 0;
};

// One asynchronous result. `done` latches the first outcome, and every later succeed or fail is
// ignored. For example, if close() settles a stats op as failed while a stats result is already
// queued, that result's succeed() returns at `done` and the awaiter sees the error.
template <class T>
struct Op final : OpBase {
    bool done = false;
    std::optional<T> value;
    QString error;
    // Set by await_suspend; empty before a coroutine suspends and after resume() has used it.
    std::coroutine_handle<> waiter;

    void succeed(T result) {
        if (done) return;
        done = true;
        value = std::move(result);
        resume();
    }
    void fail(const QString& text) override {
        if (done) return;
        settleFailed(text);
        resume();
    }
    void settleFailed(const QString& text) override {
        if (done) return;
        done = true;
        // An empty text is replaced so the RtcError thrown by await_resume always carries a
        // message.
        error = text.isEmpty() ? QStringLiteral("unknown error") : text;
    }
    void resume() override {
        // The handle is cleared before resuming, so a second resume() does nothing. This covers
        // close()'s posted resume after fail() has already resumed, and the coroutine never runs
        // twice.
        if (auto handle = std::exchange(waiter, {})) handle.resume();
    }
};

template <class T>
struct OpAwaiter {
    std::shared_ptr<Op<T>> op;
    // An op settled before the await skips suspension. This happens when setLocalDescription fails
    // to parse and calls fail() with no waiter yet: resume() finds no handle, and here done is
    // already true.
    bool await_ready() const noexcept { return op->done; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { op->waiter = handle; }
    // A missing value means failure: the stored text is thrown as RtcError. On success the value
    // is moved out.
    T await_resume() {
        if (!op->value) throw RtcError(op->error);
        return std::move(*op->value);
    }
};

template <class T>
QCoro::Task<T> awaitOp(std::shared_ptr<Op<T>> op) {
    // The shared_ptr moved into the awaiter keeps the Op alive while the coroutine waits, even
    // after PeerCore prunes its weak entry.
    OpAwaiter<T> awaiter{std::move(op)};
    T result = co_await awaiter;
    co_return result;
}

// The same for operations without a result; std::monostate stands for "no value" so Op's value
// test still tells success from failure.
QCoro::Task<> awaitVoidOp(std::shared_ptr<Op<std::monostate>> op) {
    OpAwaiter<std::monostate> awaiter{std::move(op)};
    co_await awaiter;
}

QString closedError() { return QStringLiteral("peer connection closed"); }

// ---- libwebrtc observers of one operation -----------------------------------------------

class CreateDescriptionObserver : public webrtc::CreateSessionDescriptionObserver {
public:
    explicit CreateDescriptionObserver(std::shared_ptr<Op<RtcDescription>> op) : m_op(std::move(op)) {}
    // Both the type and the SDP text are copied into Qt strings on the signalling thread. Only
    // those copies are posted to the main thread, where succeed() resumes the awaiting coroutine.
    void OnSuccess(webrtc::SessionDescriptionInterface* raw) override {
        // Descriptions may only be read on the signalling thread, where this runs.
        std::unique_ptr<webrtc::SessionDescriptionInterface> description(raw);
        RtcDescription result;
        result.type = QString::fromLatin1(webrtc::SdpTypeToString(description->GetType()));
        std::string sdp;
        description->ToString(&sdp);
        result.sdp = fromStd(sdp);
        Runtime::postToMain([op = m_op, result] { op->succeed(result); });
    }
    // A failure is also posted to the main thread, so the coroutine always resumes there.
    void OnFailure(webrtc::RTCError error) override {
        Runtime::postToMain([op = m_op, text = errorText(error)] { op->fail(text); });
    }

private:
    std::shared_ptr<Op<RtcDescription>> m_op;
};

// Set-description results; `onApplied` runs on the main thread before the awaiter resumes.
class SetDescriptionObserver : public webrtc::SetLocalDescriptionObserverInterface,
                               public webrtc::SetRemoteDescriptionObserverInterface {
public:
    // One class implements both observer interfaces, so local and remote descriptions share the
    // same completion path.
    SetDescriptionObserver(std::shared_ptr<Op<std::monostate>> op, std::function<void()> onApplied)
        : m_op(std::move(op)), m_onApplied(std::move(onApplied)) {}
    void OnSetLocalDescriptionComplete(webrtc::RTCError error) override { complete(std::move(error)); }
    void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { complete(std::move(error)); }

private:
    // On success, onApplied runs before succeed() inside the same posted task. For a remote
    // description this means queued candidates are already added, and m_remoteDescriptionSet is
    // already true, when the awaiting coroutine resumes.
    void complete(webrtc::RTCError error) {
        if (error.ok()) {
            Runtime::postToMain([op = m_op, applied = m_onApplied] {
                if (applied) applied();
                op->succeed({});
            });
        } else {
            Runtime::postToMain([op = m_op, text = errorText(error)] { op->fail(text); });
        }
    }
    std::shared_ptr<Op<std::monostate>> m_op;
    std::function<void()> m_onApplied;
};

class StatsObserver : public webrtc::RTCStatsCollectorCallback {
public:
    explicit StatsObserver(std::shared_ptr<Op<RtcStats>> op) : m_op(std::move(op)) {}
    // Each stats entry is turned into a JSON object from its own JSON text, in report order, and
    // the whole list is posted as one result.
    void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
        RtcStats stats;
        for (const webrtc::RTCStats& entry : *report)
            stats.reports.append(QJsonDocument::fromJson(QByteArray::fromStdString(entry.ToJson())).object());
        Runtime::postToMain([op = m_op, stats] { op->succeed(stats); });
    }

private:
    std::shared_ptr<Op<RtcStats>> m_op;
};

} // namespace

// ---- One data channel --------------------------------------------------------------------

struct ChannelCore : webrtc::DataChannelObserver {
    // Set before the observer is registered and cleared after it is unregistered, so the
    // callbacks (signalling thread) never see it change.
    rtc::scoped_refptr<webrtc::DataChannelInterface> dc;
    // Shared with the RtcDataChannel, whose constructor sets the owner; shutdown() clears it, so a
    // delivery that looks up the owner later finds none.
    std::shared_ptr<Link> link = std::make_shared<Link>();
    // True once RegisterObserver was called, so shutdown() unregisters only a registered observer.
    bool registered = false;
    bool shut = false;
    // Atomic because the main thread writes it while OnBufferedAmountChange reads it on the
    // signalling thread.
    std::atomic<uint64_t> lowThreshold{0};
    // Armed after a send leaves the buffer above the threshold. exchange(false) in
    // notifyLowIfArmed lets only one low event through per arming, whichever thread notices the
    // drain first.
    std::atomic<bool> aboveThreshold{false};

    // Reads the state on the signalling thread; on the main thread deliverState drops a repeat of
    // the cached state.
    void OnStateChange() override {
        const RtcChannelState state = toChannelState(dc->state());
        Runtime::deliver<RtcDataChannel>(link, [state](RtcDataChannel* channel) { channel->deliverState(state); });
    }

    void OnMessage(const webrtc::DataBuffer& buffer) override {
        // The payload is copied because the buffer is only a reference for this call. Binary
        // frames are emitted as bytes; text frames are decoded as UTF-8.
        QByteArray bytes(buffer.data.cdata<char>(), qsizetype(buffer.data.size()));
        if (buffer.binary) {
            Runtime::deliver<RtcDataChannel>(link, [bytes](RtcDataChannel* channel) {
                Q_EMIT channel->binaryReceived(bytes);
            });
        } else {
            Runtime::deliver<RtcDataChannel>(link, [text = QString::fromUtf8(bytes)](RtcDataChannel* channel) {
                Q_EMIT channel->textReceived(text);
            });
        }
    }

    void OnBufferedAmountChange(uint64_t) override {
        // The argument is ignored: the current buffered amount is compared with the threshold
        // instead.
        if (dc->buffered_amount() <= lowThreshold.load()) notifyLowIfArmed();
    }

    void notifyLowIfArmed() {
        if (aboveThreshold.exchange(false))
            Runtime::deliver<RtcDataChannel>(link, [](RtcDataChannel* channel) { channel->deliverBufferedAmountLow(); });
    }

    // Main thread. After this, no callback of the channel runs and nothing is delivered.
    void shutdown() {
        // Idempotent. The owner is cleared first, then the observer is unregistered before
        // Close(), and dc is reset last so sends return false and bufferedAmount() returns 0
        // afterwards.
        if (shut) return;
        shut = true;
        link->owner = nullptr;
        if (!dc) return;
        if (registered) dc->UnregisterObserver();
        dc->Close();
        dc = nullptr;
    }
};

// ---- One peer connection -----------------------------------------------------------------

struct PeerCore : webrtc::PeerConnectionObserver {
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
    std::shared_ptr<Link> link = std::make_shared<Link>();
    // Weak references, so finished ops are not kept alive; close() fails the ones still alive.
    std::vector<std::weak_ptr<OpBase>> pending;
    bool closed = false;
    // True once runtime.peerOpened() was called for this connection, so peerClosed() is called at
    // most once per counted connection.
    bool counted = false;

    template <class T>
    std::shared_ptr<Op<T>> newOp() {
        auto op = std::make_shared<Op<T>>();
        std::erase_if(pending, [](const std::weak_ptr<OpBase>& p) { return p.expired(); });
        pending.push_back(op);
        if (closed || !pc) Runtime::postToMain([op] { op->fail(closedError()); });
        return op;
    }

    void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}

    void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState raw) override {
        const RtcPeerState state = toPeerState(raw);
        // Repeats of the cached state are dropped, so connectionStateChanged fires only on a real
        // change.
        Runtime::deliver<RtcPeerConnection>(link, [state](RtcPeerConnection* self) {
            if (self->m_state == state) return;
            self->m_state = state;
            Q_EMIT self->connectionStateChanged(state);
        });
    }

    void OnStandardizedIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState raw) override {
        const RtcIceState state = toIceState(raw);
        Runtime::deliver<RtcPeerConnection>(link, [state](RtcPeerConnection* self) {
            if (self->m_iceState == state) return;
            self->m_iceState = state;
            Q_EMIT self->iceConnectionStateChanged(state);
        });
    }

    void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override {
        // Only completed gathering is reported; other gathering states are dropped.
        if (state != webrtc::PeerConnectionInterface::kIceGatheringComplete) return;
        Runtime::deliver<RtcPeerConnection>(link, [](RtcPeerConnection* self) { Q_EMIT self->iceGatheringComplete(); });
    }

    void OnIceCandidate(const webrtc::IceCandidateInterface* raw) override {
        // The candidate line, its mid and its m-line index are copied on the signalling thread
        // before posting.
        RtcCandidate candidate;
        std::string text;
        raw->ToString(&text);
        candidate.candidate = fromStd(text);
        candidate.sdpMid = fromStd(raw->sdp_mid());
        candidate.sdpMLineIndex = raw->sdp_mline_index();
        Runtime::deliver<RtcPeerConnection>(link, [candidate](RtcPeerConnection* self) {
            Q_EMIT self->localCandidate(candidate);
        });
    }

    void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override {
        // A channel opened by the remote side. `registered` is set ahead of the RegisterObserver
        // call that ends this method.
        auto core = std::make_shared<ChannelCore>();
        core->dc = channel;
        core->registered = true;
        const RtcChannelState initial = toChannelState(channel->state());
        // The channel object is made on the main thread before any of the channel's own
        // events arrive there: this post comes first, and registering the observer (which
        // hands over messages that arrived early) comes after it.
        Runtime::postToMain([peerLink = link, core, initial] {
            auto* self = static_cast<RtcPeerConnection*>(peerLink->owner);
            // The connection was closed before this post ran, so the channel is shut down instead
            // of being wrapped.
            if (!self) {
                core->shutdown();
                return;
            }
            // Parented to the connection; adoptChannel records it so close() can close it too.
            auto* wrapped = new RtcDataChannel(core, self);
            wrapped->m_state = initial;
            self->adoptChannel(wrapped);
            Q_EMIT self->dataChannel(wrapped);
        });
        channel->RegisterObserver(core.get());
    }
};

} // namespace rtcimpl

using rtcimpl::ChannelCore;
using rtcimpl::Op;
using rtcimpl::PeerCore;
using rtcimpl::Runtime;

// ---- RtcDataChannel ----------------------------------------------------------------------

RtcDataChannel::RtcDataChannel(std::shared_ptr<ChannelCore> core, QObject* parent)
    : QObject(parent), m_core(std::move(core)) {
    // Requires core->dc to be set. The label and protocol are read once and cached.
    m_core->link->owner = this;
    m_label = QString::fromStdString(m_core->dc->label());
    m_protocol = QString::fromStdString(m_core->dc->protocol());
}

// Closing on destruction stops callbacks and deliveries that would target this object.
RtcDataChannel::~RtcDataChannel() { close(); }

void RtcDataChannel::deliverState(RtcChannelState state) {
    if (state == m_state) return;
    m_state = state;
    Q_EMIT stateChanged(state);
}

void RtcDataChannel::deliverBufferedAmountLow() {
    // The event may have waited in the queue while more was sent: it only counts if the
    // buffer is still low now. Otherwise wait for the next drain, which re-checks as sends do.
    if (bufferedAmount() <= qint64(m_core->lowThreshold.load())) {
        Q_EMIT bufferedAmountLow();
        return;
    }
    // The buffer grew again after the drain: re-arm so the next drain reports it.
    armBufferedAmountLow();
}

void RtcDataChannel::armBufferedAmountLow() {
    // Arms only while the buffer is above the threshold. Example: with a threshold of 65536 and
    // 200000 bytes buffered after a send, the flag is armed; a later drain to 60000 triggers
    // OnBufferedAmountChange, which emits once.
    if (!m_core->dc || m_core->dc->buffered_amount() <= m_core->lowThreshold.load()) return;
    m_core->aboveThreshold = true;
    // The buffer may have drained between the two reads, with no change event left to
    // notice it.
    if (m_core->dc->buffered_amount() <= m_core->lowThreshold.load()) m_core->notifyLowIfArmed();
}

bool RtcDataChannel::sendText(const QString& text) {
    // Refuses unless the cached state is Open. The text is sent as UTF-8, and the buffer check is
    // armed only after a successful send.
    if (!m_core->dc || m_state != RtcChannelState::Open) return false;
    if (!m_core->dc->Send(webrtc::DataBuffer(text.toStdString()))) return false;
    armBufferedAmountLow();
    return true;
}

bool RtcDataChannel::sendBinary(const QByteArray& bytes) {
    if (!m_core->dc || m_state != RtcChannelState::Open) return false;
    // The bytes are copied into libwebrtc's buffer; `true` marks the frame as binary.
    rtc::CopyOnWriteBuffer buffer(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size()));
    if (!m_core->dc->Send(webrtc::DataBuffer(buffer, true))) return false;
    armBufferedAmountLow();
    return true;
}

qint64 RtcDataChannel::bufferedAmount() const { return m_core->dc ? qint64(m_core->dc->buffered_amount()) : 0; }

// Negative values are clamped: -5 becomes 0.
void RtcDataChannel::setBufferedAmountLowThreshold(qint64 bytes) { m_core->lowThreshold = uint64_t(qMax<qint64>(0, bytes)); }

void RtcDataChannel::close() {
    // Does nothing once the core is shut. The state is set to Closed without emitting
    // stateChanged.
    if (!m_core || m_core->shut) return;
    m_core->shutdown();
    m_state = RtcChannelState::Closed;
}

// ---- RtcPeerConnection -------------------------------------------------------------------

RtcPeerConnection::RtcPeerConnection(QObject* parent) : QObject(parent), m_core(std::make_shared<PeerCore>()) {
    m_core->link->owner = this;
}

RtcPeerConnection::~RtcPeerConnection() { close(); }

// Throws RtcError when the factory is missing or creation fails. In that case the half-built
// wrapper is destroyed with `counted` still false, so its close() does not call peerClosed().
std::unique_ptr<RtcPeerConnection> RtcPeerConnection::create(const QList<RtcIceServer>& iceServers, QObject* parent) {
    Runtime& runtime = Runtime::instance();
    if (!runtime.factory()) throw RtcError(QStringLiteral("WebRTC factory unavailable"));

    webrtc::PeerConnectionInterface::RTCConfiguration config;
    config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    for (const RtcIceServer& server : iceServers) {
        webrtc::PeerConnectionInterface::IceServer entry;
        // Every URL and the credentials of each server are copied into libwebrtc's configuration
        // entry.
        for (const QString& url : server.urls) entry.urls.push_back(url.toStdString());
        entry.username = server.username.toStdString();
        entry.password = server.credential.toStdString();
        config.servers.push_back(std::move(entry));
    }

    std::unique_ptr<RtcPeerConnection> self(new RtcPeerConnection(parent));
    // The PeerCore is the observer. It is held by shared_ptr and lives as long as this wrapper.
    webrtc::PeerConnectionDependencies deps(self->m_core.get());
    auto result = runtime.factory()->CreatePeerConnectionOrError(config, std::move(deps));
    if (!result.ok()) throw RtcError(rtcimpl::errorText(result.error()));
    self->m_core->pc = result.MoveValue();
    self->m_core->counted = true;
    runtime.peerOpened();
    return self;
}

bool RtcPeerConnection::isClosed() const { return m_core->closed; }

RtcDataChannel* RtcPeerConnection::createDataChannel(const QString& label) {
    // Throws once the connection is closed, so no channel is created on a dead connection.
    if (isClosed() || !m_core->pc) throw RtcError(rtcimpl::closedError());
    webrtc::DataChannelInit init;
    init.ordered = true;        // no maxRetransmits / maxPacketLifeTime: reliable
    init.negotiated = false;    // announced in-band, the remote learns it from the SDP
    init.protocol = "sctp";
    auto result = m_core->pc->CreateDataChannelOrError(label.toStdString(), &init);
    if (!result.ok()) throw RtcError(rtcimpl::errorText(result.error()));

    auto core = std::make_shared<ChannelCore>();
    core->dc = result.MoveValue();
    auto* channel = new RtcDataChannel(core, this);
    // The initial state is read before the observer is registered; later changes arrive through
    // deliverState.
    channel->m_state = rtcimpl::toChannelState(core->dc->state());
    core->dc->RegisterObserver(core.get());
    core->registered = true;
    adoptChannel(channel);
    return channel;
}

void RtcPeerConnection::adoptChannel(RtcDataChannel* channel) {
    // Null entries, left by channels that were deleted, are pruned on each adoption.
    m_channels.removeAll(nullptr);
    m_channels.append(channel);
}

QCoro::Task<RtcDescription> RtcPeerConnection::createOffer() {
    // When newOp has already failed or pc is gone, no libwebrtc call is made and the awaiter
    // receives the posted failure.
    auto op = m_core->newOp<RtcDescription>();
    if (!op->done && m_core->pc) {
        auto observer = rtc::make_ref_counted<rtcimpl::CreateDescriptionObserver>(op);
        m_core->pc->CreateOffer(observer.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
    }
    return rtcimpl::awaitOp(std::move(op));
}

QCoro::Task<RtcDescription> RtcPeerConnection::createAnswer() {
    auto op = m_core->newOp<RtcDescription>();
    if (!op->done && m_core->pc) {
        auto observer = rtc::make_ref_counted<rtcimpl::CreateDescriptionObserver>(op);
        m_core->pc->CreateAnswer(observer.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
    }
    return rtcimpl::awaitOp(std::move(op));
}

namespace {
std::unique_ptr<webrtc::SessionDescriptionInterface> parseDescription(const RtcDescription& description,
                                                                      QString* error) {
    // The type must be a libwebrtc SDP type name such as "offer" or "answer". On failure, null is
    // returned and `error` describes the problem.
    const absl::optional<webrtc::SdpType> type = webrtc::SdpTypeFromString(description.type.toStdString());
    if (!type) {
        *error = QStringLiteral("unknown description type: ") + description.type;
        return nullptr;
    }
    webrtc::SdpParseError parseError;
    auto parsed = webrtc::CreateSessionDescription(*type, description.sdp.toStdString(), &parseError);
    if (!parsed) *error = QStringLiteral("invalid SDP: ") + QString::fromStdString(parseError.description);
    return parsed;
}
} // namespace

QCoro::Task<> RtcPeerConnection::setLocalDescription(const RtcDescription& description) {
    auto op = m_core->newOp<std::monostate>();
    if (!op->done && m_core->pc) {
        QString error;
        if (auto parsed = parseDescription(description, &error)) {
            auto observer = rtc::make_ref_counted<rtcimpl::SetDescriptionObserver>(op, nullptr);
            m_core->pc->SetLocalDescription(std::move(parsed), observer);
        } else {
            // A parse failure settles the op at once; the awaiter then does not suspend and throws
            // the parse error.
            op->fail(error);
        }
    }
    return rtcimpl::awaitVoidOp(std::move(op));
}

QCoro::Task<> RtcPeerConnection::setRemoteDescription(const RtcDescription& description) {
    auto op = m_core->newOp<std::monostate>();
    if (!op->done && m_core->pc) {
        QString error;
        if (auto parsed = parseDescription(description, &error)) {
            // Looks up the owner through the link, so the callback does nothing after close().
            std::function<void()> applied = [link = m_core->link] {
                if (auto* self = static_cast<RtcPeerConnection*>(link->owner)) self->remoteDescriptionApplied();
            };
            auto observer = rtc::make_ref_counted<rtcimpl::SetDescriptionObserver>(op, std::move(applied));
            m_core->pc->SetRemoteDescription(std::move(parsed), observer);
        } else {
            op->fail(error);
        }
    }
    return rtcimpl::awaitVoidOp(std::move(op));
}

void RtcPeerConnection::remoteDescriptionApplied() {
    m_remoteDescriptionSet = true;
    // The queue is emptied before replay. Each queued candidate now passes the
    // m_remoteDescriptionSet test and goes straight to libwebrtc.
    const QList<RtcCandidate> queued = std::exchange(m_pendingCandidates, {});
    for (const RtcCandidate& candidate : queued) addIceCandidate(candidate);
}

// Returns false when the connection is closed or the candidate does not parse. Parsing happens
// before queueing, so a malformed candidate is refused even before the remote description arrives.
// The result of libwebrtc's add is ignored.
bool RtcPeerConnection::addIceCandidate(const RtcCandidate& candidate) {
    if (isClosed() || !m_core->pc) return false;
    // An empty candidate is a peer's end-of-candidates marker; there is nothing to add.
    if (candidate.candidate.trimmed().isEmpty()) return true;
    webrtc::SdpParseError parseError;
    std::unique_ptr<webrtc::IceCandidateInterface> parsed(webrtc::CreateIceCandidate(
        candidate.sdpMid.toStdString(), candidate.sdpMLineIndex, candidate.candidate.toStdString(), &parseError));
    if (!parsed) return false;
    // Candidates that arrive early are queued as text and added by remoteDescriptionApplied().
    if (!m_remoteDescriptionSet) {
        m_pendingCandidates.append(candidate);
        return true;
    }
    m_core->pc->AddIceCandidate(std::move(parsed), [](webrtc::RTCError) {});
    return true;
}

QCoro::Task<RtcStats> RtcPeerConnection::getStats() {
    auto op = m_core->newOp<RtcStats>();
    if (!op->done && m_core->pc) {
        auto observer = rtc::make_ref_counted<rtcimpl::StatsObserver>(op);
        m_core->pc->GetStats(observer.get());
    }
    return rtcimpl::awaitOp(std::move(op));
}

void RtcPeerConnection::restartIce() {
    // Does nothing once the connection is closed.
    if (!isClosed() && m_core->pc) m_core->pc->RestartIce();
}

qint64 RtcPeerConnection::remoteMaxMessageSize() const {
    constexpr qint64 kDefault = 65536;
    if (isClosed() || !m_core->pc) return kDefault;
    const auto sctp = m_core->pc->GetSctpTransport();
    if (!sctp) return kDefault;
    const absl::optional<double> size = sctp->Information().MaxMessageSize();
    // Falls back to 65536 when there is no SCTP transport or no positive size. A reported size of
    // 262144 is returned as is, while 0 gives 65536.
    return size && *size > 0 ? qint64(*size) : kDefault;
}

void RtcPeerConnection::close() {
    // Idempotent; the destructor calls it too.
    if (m_core->closed) return;
    m_core->closed = true;
    // Cleared first, so posted work that looks up the owner, such as OnDataChannel's post or
    // remoteDescriptionApplied, does nothing from now on.
    m_core->link->owner = nullptr;
    for (const QPointer<RtcDataChannel>& channel : std::as_const(m_channels))
        if (channel) channel->close();
    m_pendingCandidates.clear();
    // Every pending operation fails, even one whose result is already on its way; the
    // waiting coroutines resume from the event loop, not from inside close().
    for (const std::weak_ptr<rtcimpl::OpBase>& weak : std::as_const(m_core->pending)) {
        if (auto op = weak.lock()) {
            op->settleFailed(rtcimpl::closedError());
            Runtime::postToMain([op] { op->resume(); });
        }
    }
    m_core->pending.clear();
    if (m_core->pc) {
        // Blocks until libwebrtc has stopped using the observer (m_core), which stays alive
        // with this object anyway.
        m_core->pc->Close();
        m_core->pc = nullptr;
    }
    // std::exchange makes the runtime count drop only once, and only for a connection that
    // create() counted.
    if (std::exchange(m_core->counted, false)) Runtime::instance().peerClosed();
    // The cached states are set directly; no state signal is emitted for this close.
    m_state = RtcPeerState::Closed;
    m_iceState = RtcIceState::Closed;
}
