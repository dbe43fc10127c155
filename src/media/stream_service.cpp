/*
 * Runs one LAN video stream for a phone. A "file:stream" request is checked in this order:
 * permission, a regular file at the resolved path, then a video file name. A VideoStreamServer is
 * then created as a child of this object and started, and the phone gets its port, token and the
 * PC's IPv4 addresses, or a "stream-error" with a reason. m_server and m_peer hold the running
 * server and the phone it serves, and are always cleared together when it stops by request, by the
 * phone's drop or by its idle callback. Disk checks run on workers through m_tasks, so other
 * messages can be handled while one is awaited.
 */
#include "media/stream_service.h"

#include "core/app_log.h"
#include "core/cancelled.h"
#include "core/models.h"
#include "core/ordered_json.h"
#include "media/video_stream_server.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QNetworkInterface>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <exception>
#include <memory>
#include <optional>

namespace {

const QString kTag = QStringLiteral("stream");

// The part of a phone's path after its last "/" or "\".
QString lastSegment(const QString& path) {
    // When neither separator occurs, lastIndexOf gives -1 and cut + 1 is 0, so the whole path is
    // the name; for "a\b/c.mp4" the cut is at 3 and the result is "c.mp4".
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(cut + 1);
}

// The file's length when it is a regular file; looked at on a worker, as any disk access.
QCoro::Task<std::optional<qint64>> regularFileSize(TaskScope& tasks, const QString& path) {
    // The path is captured by value so the worker holds its own copy. A missing path or a
    // directory yields none.
    return tasks.onWorker([path] {
        const QFileInfo info(path);
        return info.isFile() ? std::optional<qint64>(info.size()) : std::nullopt;
    });
}

// A std::exception's message is decoded in the local 8-bit encoding; any other thrown value
// becomes a fixed "unknown error" text.
QString failureText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
        return QStringLiteral("未知错误");
    }
}

} // namespace

// An exception during enumeration is logged and the addresses gathered so far are returned, so the
// list may be partial or empty but the call itself does not throw.
QStringList lanIPv4Addresses() {
    QStringList ips;
    try {
        const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
        for (const QNetworkInterface& iface : interfaces) {
            const QList<QNetworkAddressEntry> entries = iface.addressEntries();
            for (const QNetworkAddressEntry& entry : entries) {
                const QHostAddress ip = entry.ip();
                if (ip.protocol() != QAbstractSocket::IPv4Protocol || ip.isLoopback() || ip.isLinkLocal()) continue;
                ips.append(ip.toString());
            }
        }
    } catch (const std::exception& e) {
        AppLog::w(kTag, QStringLiteral("枚举局域网 IP 失败"), QString::fromLocal8Bit(e.what()));
    }
    return ips;
}

StreamService::StreamService(MediaAccess& access, QObject* parent) : QObject(parent), m_access(access) {}

// A server still running is a child and goes with this object (its destructor stops it).
StreamService::~StreamService() = default;

void StreamService::registerHandlers(MessageRouter& router) {
    router.onTask(QStringLiteral("file:stream"),
                  [this](QString id, QJsonObject m) { return _handleFileStream(std::move(id), std::move(m)); }, MessageRouter::LockPolicy::refusedByHandler);
    router.on(QStringLiteral("file:stream-stop"), [this](const QString&, const QJsonObject&) { _stopStreamServer(); });
}

void StreamService::sendError(const QString& peerId, const QString& fileName, const QString& reason) {
    m_access.outbox().send(peerId, OrderedJson(JsonFields{{QStringLiteral("type"), QStringLiteral("stream-error")},
                                                   {QStringLiteral("fileName"), fileName},
                                                   {QStringLiteral("reason"), reason}}));
}

// Any running server counts, even one started for the same phone; with none, nothing is sent and
// false is returned.
bool StreamService::refuseIfBusy(const QString& peerId, const QString& fileName) {
    if (!m_server) return false;
    AppLog::e(kTag, QStringLiteral("拒绝串流(busy): %1 [%2]").arg(fileName, peerId));
    sendError(peerId, fileName, QStringLiteral("busy"));
    return true;
}

QCoro::Task<> StreamService::_handleFileStream(QString peerId, QJsonObject request) {
    const QString requestedName = Field::text(request, "fileName");
    std::exception_ptr failure;
    try {
        const QString path = Field::text(request, "path");
        const QString share = Field::text(request, "share");
        const QString name = lastSegment(path);

        // A refused permission is answered with the name the phone sent; every later error uses
        // the name cut from the path.
        const MediaAccess::FileLookup found = m_access.findFile(peerId, share, path);
        if (found.result == MediaAccess::FileLookup::Result::noPermission) {
            sendError(peerId, requestedName, QStringLiteral("no-perm"));
            co_return;
        }
        if (found.result != MediaAccess::FileLookup::Result::ok) {
            sendError(peerId, name, QStringLiteral("not-found"));
            co_return;
        }
        // A successful lookup is not taken as proof of a regular file: a directory or a vanished
        // file yields no size and is answered "not-found".
        auto sizing = regularFileSize(m_tasks, found.localPath);
        const std::optional<qint64> size = co_await std::move(sizing);
        if (!size) {
            sendError(peerId, name, QStringLiteral("not-found"));
            co_return;
        }
        if (!isStreamVideoFile(name)) {
            sendError(peerId, name, QStringLiteral("not-video"));
            co_return;
        }
        // _startStreamFor sends its own answer on every route, so nothing more is sent here.
        auto starting = _startStreamFor(peerId, found.localPath, name);
        co_await std::move(starting);
        co_return;
    } catch (...) {
        rethrowCancellation();
        // The exception is only stored, and the log entry and the "server-error" answer are made
        // after the catch block.
        failure = std::current_exception();
    }
    AppLog::e(kTag, QStringLiteral("启动串流服务失败"), failureText(failure));
    sendError(peerId, requestedName, QStringLiteral("server-error"));
}

QCoro::Task<> StreamService::_startStreamFor(QString peerId, QString filePath, QString fileName) {
    // A busy host is refused before any disk access, then checked again after the await below.
    if (refuseIfBusy(peerId, fileName)) co_return;
    std::optional<QString> failure;
    try {
        auto sizing = regularFileSize(m_tasks, filePath);
        const std::optional<qint64> size = co_await std::move(sizing);
        // Another stream may have started while the file was looked at.
        if (refuseIfBusy(peerId, fileName)) co_return;
        // A file removed between the two size checks ends as a logged "server-error", not
        // "not-found".
        if (!size) {
            failure = QStringLiteral("文件不存在: ") + filePath;
        } else {
            // An idle stop: the host forgets the server unless another has taken its place. It
            // is deleted later, as this runs inside the server's own timer.
            auto stopped = std::make_shared<QPointer<VideoStreamServer>>();
            // The callback is built before the server exists, so it reaches the server through the
            // shared QPointer. The QPointer turns null once that server is destroyed, so a late
            // call does nothing.
            auto onStop = [this, stopped] {
                VideoStreamServer* server = *stopped;
                if (!server) return;
                if (m_server == server) {
                    m_server = nullptr;
                    m_peer.clear();
                }
                server->deleteLater();
            };
            // kIdleSeconds (600) is the idle time after which the server calls onStop. With this
            // object as parent, the server is destroyed with it.
            auto* server = new VideoStreamServer(m_access.clock(), filePath, streamMimeForVideo(fileName), kIdleSeconds,
                                                 std::move(onStop), this);
            *stopped = server;
            const std::optional<quint16> port = server->start();
            if (!port) {
                failure = server->startError();
                // Deleted at once: it never became m_server, so nothing else refers to it.
                delete server;
            } else {
                m_server = server;
                m_peer = peerId;
                const QStringList ips = lanIPv4Addresses();
                AppLog::i(kTag, QStringLiteral("直连串流就绪: %1 size=%2B port=%3 ips=[%4] [%5]")
                                    .arg(fileName)
                                    .arg(*size)
                                    .arg(*port)
                                    .arg(ips.join(QStringLiteral(", ")), peerId));
                m_access.outbox().send(peerId, OrderedJson(JsonFields{{QStringLiteral("type"), QStringLiteral("stream-ready")},
                                                               {QStringLiteral("fileName"), fileName},
                                                               {QStringLiteral("fileSize"), *size},
                                                               {QStringLiteral("port"), static_cast<int>(*port)},
                                                               {QStringLiteral("token"), server->token()},
                                                               {QStringLiteral("lanIps"), QJsonArray::fromStringList(ips)}}));
                // The "stream-ready" answer is the only route that skips the error answer below.
                co_return;
            }
        }
    } catch (...) {
        rethrowCancellation();
        failure = failureText(std::current_exception());
    }
    // Three routes reach here: the file vanished, the server failed to start, or an exception was
    // thrown.
    AppLog::e(kTag, QStringLiteral("启动串流服务失败"), failure);
    sendError(peerId, fileName, QStringLiteral("server-error"));
}

void StreamService::_stopStreamServer() {
    // m_server is null before stop() runs, so nothing that happens during stop() sees this server
    // as the current one.
    VideoStreamServer* server = std::exchange(m_server, nullptr);
    m_peer.clear();
    if (!server) return;
    server->stop();
    server->deleteLater();
}

void StreamService::onPeerDropped(const QString& peerId) {
    // A drop of any other phone leaves the running server alone.
    if (m_server && peerId == m_peer) _stopStreamServer();
}
