#pragma once

#include <QObject>
#include <QString>

// One phone's connection. The WebRTC side, offer/answer and pacing arrive with the peer
// layer; the controller relies on what is declared here.
class PeerSession : public QObject {
    Q_OBJECT
public:
    explicit PeerSession(QString clientId, QObject* parent = nullptr) : QObject(parent), clientId(std::move(clientId)) {}
    ~PeerSession() override = default;

    const QString clientId;
    // "unknown" until the first probe, then "direct" or "relay".
    QString connType = QStringLiteral("unknown");
    // Set by the phone's "recv-error": a running download send stops.
    bool recvAborted = false;

    virtual bool channelOpen() const { return m_channelOpen; }
    void setChannelOpen(bool open) { m_channelOpen = open; }

    // The phone's report of what it has written and what it still buffers.
    virtual void onConsumeStats(qint64 written, qint64 buffered) {
        lastWritten = written;
        lastBuffered = buffered;
    }
    qint64 lastWritten = 0;
    qint64 lastBuffered = 0;

private:
    bool m_channelOpen = false;
};
