#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <memory>
#include <optional>

class Clock;
class ClockTimer;
struct MHD_Daemon;

// Whether a file name names a video the LAN player can be given: the text after its last
// "." (lower-cased) is one of the known video extensions. A name without "." is not a video.
bool isStreamVideoFile(const QString& name);
// The MIME type a video is served with, "application/octet-stream" for anything unknown.
QString streamMimeForVideo(const QString& name);

// What a "range" header asks of a file of `size` bytes. Only "bytes=" headers count, and of
// those only the first "bytes={start}-{end}" (either number may be empty); "bytes=-500" means
// bytes 0 to 500, not the last 500, and a reversed range shrinks to its start byte, as the
// players this serves expect. Numbers too long for 64 bits are taken as the largest usable
// value instead of wrapping, so they end up past the end of any file (a start: 416) or at
// its last byte (an end).
struct StreamRange {
    bool partial = false;  // 206; otherwise the whole file (200)
    qint64 start = 0;
    qint64 end = -1;  // inclusive; -1 for the whole file

    // Nothing of the file can be served from `start` (416). An empty file never is.
    bool unsatisfiable(qint64 size) const { return size >= 1 && start >= size; }
    // The body's length for a file of `size` bytes.
    qint64 length(qint64 size) const { return partial ? end - start + 1 : size; }
};
StreamRange parseStreamRange(const std::optional<QByteArray>& rangeHeader, qint64 size);

// One file on the local network over HTTP for one phone's player: GET and HEAD of
// /play?token={token}, with byte ranges. Requests are served on libmicrohttpd's own threads,
// which see only what is fixed when the server starts (file, type, token) and post the
// "a request came" notice to the Qt thread, where the idle timer lives. Nothing here blocks
// the Qt thread: file bodies are read on the HTTP threads in blocks, and stopping cuts the
// connections and lets the HTTP threads wind down in the background.
//
// Bodies are read from the file in blocks of kBlockBytes into libmicrohttpd's buffer rather
// than handed to the kernel with sendfile: on loopback the two move bytes about equally fast
// (bench/stream_bench.cpp), and only reading sees the file's length change between blocks.
// With sendfile, a file cut short while it is served leaves the connection's thread spinning
// on zero-byte sends and the player waiting, past the connection timeout and even after the
// player gave up.
//
// Answers carry only the listed headers ("accept-ranges", "content-range", "content-type",
// "cache-control"; "content-range" alone on 416) and the "Content-Length" libmicrohttpd
// writes itself, last, on every answer (0 on 403, 404, 416 and 500). No "Date": the daemon
// is told to leave it out. libmicrohttpd adds "Connection: close" only where HTTP requires it
// (an HTTP/1.0 client that did not ask to keep the connection).
//
// A stopped server is not started again; each stream gets a new server, port and token.
class VideoStreamServer : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kBlockBytes = 262'144;

    // `onStop` runs after an idle stop, from the server's own timer: it may schedule the
    // server's deletion (deleteLater), not delete it there and then.
    VideoStreamServer(Clock& clock, QString filePath, QString contentType, int idleSeconds = 600,
                      std::function<void()> onStop = {}, QObject* parent = nullptr);
    ~VideoStreamServer() override;

    // Draws a new token and listens on 0.0.0.0 at a port the system chooses; that port, or
    // none when the server cannot listen. The idle timer starts with the first request.
    std::optional<quint16> start();
    // Cuts every open connection and stops listening; the idle timer stops. `onStop` is not
    // run: it is for stops the server decides itself.
    void stop();

    QString token() const { return m_token; }
    quint16 port() const { return m_port; }
    bool running() const { return m_daemon != nullptr; }
    QString filePath() const { return m_filePath; }
    QString contentType() const { return m_contentType; }
    int idleSeconds() const { return m_idleSeconds; }
    // Why the last start() failed.
    QString startError() const { return m_startError; }

    // A request came: the idle timer starts over.
    void _touchIdle();

    // What the HTTP threads share with this object; defined in the source.
    struct Shared;

private:
    void idleTimeout();

    Clock& m_clock;
    const QString m_filePath;
    const QString m_contentType;
    const int m_idleSeconds;
    std::function<void()> m_onStop;

    QString m_token;
    QString m_startError;
    quint16 m_port = 0;
    MHD_Daemon* m_daemon = nullptr;
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<ClockTimer> m_idle;
};
