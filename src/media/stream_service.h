#pragma once

#include "core/message_router.h"
#include "core/task_scope.h"
#include "media/media_access.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoroTask>

class VideoStreamServer;

// Playing a video straight from the PC over the local network: "file:stream" starts the one
// LAN stream server of the host for the phone that asked and answers "stream-ready" (port,
// token, the PC's addresses) or "stream-error"; "file:stream-stop" stops it, whoever asks.
// The server also stops when its phone is dropped and after 10 minutes without a request.
// At most one runs at a time; a stopped server is never reused.
class StreamService : public QObject {
    Q_OBJECT
public:
    static constexpr int kIdleSeconds = 600;

    explicit StreamService(MediaAccess& access, QObject* parent = nullptr);
    ~StreamService() override;

    // "file:stream" and "file:stream-stop".
    void registerHandlers(MessageRouter& router);

    QCoro::Task<> _handleFileStream(QString peerId, QJsonObject request);
    // Starts the server for `filePath`, shown to the phone as `fileName`, and answers the phone
    // itself: "stream-ready", or "stream-error" "busy" / "server-error". Also the video wall's
    // way to play a file.
    QCoro::Task<> _startStreamFor(QString peerId, QString filePath, QString fileName);
    // Stops the running server, if any; it is not waited for.
    void _stopStreamServer();
    // The peer clean-up: the server goes with the phone it was started for.
    void onPeerDropped(const QString& peerId);

    VideoStreamServer* streamServer() const { return m_server; }
    QString streamPeer() const { return m_peer; }

private:
    void sendError(const QString& peerId, const QString& fileName, const QString& reason);
    bool refuseIfBusy(const QString& peerId, const QString& fileName);

    MediaAccess& m_access;
    VideoStreamServer* m_server = nullptr;  // a child of this object while it runs
    QString m_peer;
    TaskScope m_tasks;  // last
};

// The machine's IPv4 addresses a phone on the local network may reach it at: every address
// of every interface, in interface order, except loopback and link-local ones.
QStringList lanIPv4Addresses();
