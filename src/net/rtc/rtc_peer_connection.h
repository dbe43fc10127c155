#pragma once

#include "net/rtc/rtc_types.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <memory>

// The program's view of a WebRTC peer connection and its data channels. libwebrtc runs on
// its own threads; everything it reports is posted to the Qt main thread and delivered
// there as signals, in the order it happened. All methods must be called on the main
// thread. Once close() has been called (or the object destroyed), none of that
// connection's or channel's signals is delivered any more, even for events libwebrtc had
// already queued.

namespace rtcimpl {
struct Link;
struct ChannelCore;
struct PeerCore;
} // namespace rtcimpl

class RtcDataChannel : public QObject {
    Q_OBJECT
public:
    ~RtcDataChannel() override;

    QString label() const { return m_label; }
    QString protocol() const { return m_protocol; }
    // The state as last delivered on the main thread (Closed after close()).
    RtcChannelState state() const { return m_state; }
    bool isOpen() const { return m_state == RtcChannelState::Open; }

    // One message each. False when the channel is not open or libwebrtc's send queue is
    // full (about 16 MiB); the channel stays usable, so wait for the buffer to drain and retry.
    bool sendText(const QString& text);
    bool sendBinary(const QByteArray& bytes);
    // Bytes queued for sending and not yet handed to the SCTP stack; 0 when closed.
    qint64 bufferedAmount() const;
    // bufferedAmountLow() fires when the buffer drains to this value or below after a send
    // left it above; when it arrives, the buffer is still at or below it. Default 0.
    void setBufferedAmountLowThreshold(qint64 bytes);

    // Closes the channel (the remote sees it close); idempotent, safe at any time.
    void close();

Q_SIGNALS:
    void stateChanged(RtcChannelState state);
    void textReceived(const QString& text);
    void binaryReceived(const QByteArray& bytes);
    void bufferedAmountLow();

private:
    friend class RtcPeerConnection;
    friend struct rtcimpl::ChannelCore;
    friend struct rtcimpl::PeerCore;
    RtcDataChannel(std::shared_ptr<rtcimpl::ChannelCore> core, QObject* parent);
    void deliverState(RtcChannelState state);
    void deliverBufferedAmountLow();
    void armBufferedAmountLow();

    std::shared_ptr<rtcimpl::ChannelCore> m_core;
    QString m_label;
    QString m_protocol;
    RtcChannelState m_state = RtcChannelState::Connecting;
};

class RtcPeerConnection : public QObject {
    Q_OBJECT
public:
    // A connection whose configuration holds nothing but `iceServers`. Throws RtcError when
    // libwebrtc refuses it (for example an unparsable server URL).
    static std::unique_ptr<RtcPeerConnection> create(const QList<RtcIceServer>& iceServers,
                                                     QObject* parent = nullptr);
    ~RtcPeerConnection() override;

    // An ordered, reliable channel negotiated in-band (announced to the remote through
    // SDP), sub-protocol "sctp": the only kind the program uses. Create it before the
    // offer. The channel is a child of this object. Throws RtcError.
    RtcDataChannel* createDataChannel(const QString& label);

    // Each completes on the main thread and throws RtcError on failure, including when the
    // connection is closed while the operation is pending.
    QCoro::Task<RtcDescription> createOffer();
    QCoro::Task<RtcDescription> createAnswer();
    QCoro::Task<> setLocalDescription(const RtcDescription& description);
    QCoro::Task<> setRemoteDescription(const RtcDescription& description);
    QCoro::Task<RtcStats> getStats();

    // Candidates that arrive before the remote description has been applied are kept and
    // added right after it. Returns false when the candidate does not parse; a parsed
    // candidate that the ICE agent rejects is dropped silently, as browsers do.
    bool addIceCandidate(const RtcCandidate& candidate);

    // Asks for new ICE credentials; the next offer carries them.
    void restartIce();

    // The largest message the remote accepts (its SDP "max-message-size"), 65536 until the
    // SCTP transport knows it.
    qint64 remoteMaxMessageSize() const;

    // States as last delivered on the main thread.
    RtcPeerState connectionState() const { return m_state; }
    RtcIceState iceConnectionState() const { return m_iceState; }
    bool isClosed() const;

    // Closes this connection's channels, then the connection; idempotent.
    void close();

Q_SIGNALS:
    void localCandidate(const RtcCandidate& candidate);
    void iceGatheringComplete();
    void connectionStateChanged(RtcPeerState state);
    void iceConnectionStateChanged(RtcIceState state);
    // A channel the remote side opened; it is a child of this object.
    void dataChannel(RtcDataChannel* channel);

private:
    friend struct rtcimpl::PeerCore;
    explicit RtcPeerConnection(QObject* parent);
    void adoptChannel(RtcDataChannel* channel);
    void remoteDescriptionApplied();

    std::shared_ptr<rtcimpl::PeerCore> m_core;
    QList<QPointer<RtcDataChannel>> m_channels;
    QList<RtcCandidate> m_pendingCandidates;
    bool m_remoteDescriptionSet = false;
    RtcPeerState m_state = RtcPeerState::New;
    RtcIceState m_iceState = RtcIceState::New;
};
