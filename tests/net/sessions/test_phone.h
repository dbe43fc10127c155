#pragma once

#include "net/rtc/rtc_peer_connection.h"
#include "net/socketio_client.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QVariant>

#include <memory>

// A phone as the service server sees one: joins a host by pairing code, answers the host's
// offers, trickles candidates, and talks over the "p2p" channel the host opens.
class TestPhone : public QObject {
    Q_OBJECT
public:
    TestPhone(const QString& serverUrl, QJsonObject join);
    ~TestPhone() override;

    bool ignoreOffers = false;
    int offersSeen = 0;
    bool joined() const { return m_joined; }
    QString clientId() const { return m_clientId; }
    RtcDataChannel* channel() const { return m_channel; }
    bool channelOpen() const { return m_channel && m_channel->isOpen(); }
    QList<QVariant> received;  // QString for text, QByteArray for binary
    // Closes the peer connection without leaving the server.
    void closePeer();

private:
    QCoro::Task<> answer(QString sdp);
    void onSignal(const QJsonObject& signal);

    SocketIoClient m_socket;
    QJsonObject m_join;
    std::unique_ptr<RtcPeerConnection> m_pc;
    RtcDataChannel* m_channel = nullptr;
    bool m_joined = false;
    QString m_clientId;
};
