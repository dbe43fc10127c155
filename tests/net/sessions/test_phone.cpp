/*
 * Acts as a scripted phone for the session tests. It opens a Socket.IO client to the server, sends
 * client:join once connected, and records the join result and client id. Signals from the server
 * reach onSignal, which counts offers and, unless ignoreOffers is set, answers them through
 * answer(). answer() creates the peer connection on first use, applies the remote offer, creates
 * and sets the local answer, then sends it back. Local candidates go out as candidate signals, and
 * the data channel opened by the host is captured so every message it delivers is appended to
 * received in arrival order.
 */
#include "test_phone.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/models.h"

// Both handlers are connected before open(), so the connected signal cannot fire before the join
// is wired.
TestPhone::TestPhone(const QString& serverUrl, QJsonObject join) : m_socket(Clock::system(), QUrl(serverUrl)), m_join(std::move(join)) {
    connect(&m_socket, &SocketIoClient::connected, this, [this] { m_socket.emitEvent("client:join", m_join); });
    connect(&m_socket, &SocketIoClient::event, this, [this](const QString& name, const QJsonArray& args) {
        // Only the first argument is read, and an empty argument list yields an empty object.
        const QJsonObject p = args.isEmpty() ? QJsonObject() : args.at(0).toObject();
        if (name == "client:join-result") {
            m_joined = p.value("ok").toBool();
            m_clientId = p.value("clientId").toString();
        } else if (name == QStringLiteral("signal:server→client")) {
            onSignal(p.value("signal").toObject());
        }
    });
    m_socket.open();
}

TestPhone::~TestPhone() {
    closePeer();
    m_socket.close();
}

// Only the connection is closed; m_pc stays set, so onSignal keeps accepting candidates
// afterwards.
void TestPhone::closePeer() {
    if (m_channel) m_channel->close();
    m_channel = nullptr;
    if (m_pc) m_pc->close();
}

void TestPhone::onSignal(const QJsonObject& signal) {
    const QString type = signal.value("type").toString();
    if (type == "offer") {
        ++offersSeen;
        if (!ignoreOffers) detach(answer(signal.value("sdp").toString()));
    } else if (type == "candidate" && m_pc && !ignoreOffers) {
        const QJsonObject c = signal.value("candidate").toObject();
        m_pc->addIceCandidate({c.value("candidate").toString(), c.value("sdpMid").toString(), c.value("sdpMLineIndex").toInt()});
    }
}

QCoro::Task<> TestPhone::answer(QString sdp) {
    if (!m_pc) {
        m_pc = RtcPeerConnection::create({});
        connect(m_pc.get(), &RtcPeerConnection::localCandidate, this, [this](const RtcCandidate& c) {
            const QJsonObject candidate{{"candidate", c.candidate}, {"sdpMid", c.sdpMid}, {"sdpMLineIndex", c.sdpMLineIndex}};
            m_socket.emitEvent(QStringLiteral("signal:client→server"),
                               QJsonObject{{"signal", QJsonObject{{"type", "candidate"}, {"candidate", candidate}}}});
        });
        connect(m_pc.get(), &RtcPeerConnection::dataChannel, this, [this](RtcDataChannel* channel) {
            m_channel = channel;
            connect(channel, &RtcDataChannel::textReceived, this, [this](const QString& t) { received << QVariant(t); });
            connect(channel, &RtcDataChannel::binaryReceived, this, [this](const QByteArray& b) { received << QVariant(b); });
        });
    }
    RtcPeerConnection* pc = m_pc.get();
    // The three steps must finish in order, since the answer can only be created after the remote
    // offer is applied and is only sent once it is set locally.
    auto remote = pc->setRemoteDescription({"offer", sdp});
    co_await std::move(remote);
    auto answerTask = pc->createAnswer();
    const RtcDescription answer = co_await std::move(answerTask);
    auto local = pc->setLocalDescription(answer);
    co_await std::move(local);
    m_socket.emitEvent(QStringLiteral("signal:client→server"), QJsonObject{{"signal", QJsonObject{{"type", "answer"}, {"sdp", answer.sdp}}}});
}
