#include "media/video_stream_server.h"

#include "core/app_log.h"
#include "core/clock.h"
#include "core/thread_handover.h"

#include <QHash>
#include <QHostAddress>
#include <QRandomGenerator>

#include <microhttpd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

const QString kTag = QStringLiteral("stream");

const QHash<QString, QString>& videoMimeTypes() {
    static const QHash<QString, QString> types{
        {QStringLiteral("mp4"), QStringLiteral("video/mp4")},
        {QStringLiteral("m4v"), QStringLiteral("video/mp4")},
        {QStringLiteral("mkv"), QStringLiteral("video/x-matroska")},
        {QStringLiteral("webm"), QStringLiteral("video/webm")},
        {QStringLiteral("avi"), QStringLiteral("video/x-msvideo")},
        {QStringLiteral("mov"), QStringLiteral("video/quicktime")},
        {QStringLiteral("3gp"), QStringLiteral("video/3gpp")},
        {QStringLiteral("3gpp"), QStringLiteral("video/3gpp")},
        {QStringLiteral("flv"), QStringLiteral("video/x-flv")},
        {QStringLiteral("wmv"), QStringLiteral("video/x-ms-wmv")},
        {QStringLiteral("ts"), QStringLiteral("video/mp2t")},
        {QStringLiteral("mpg"), QStringLiteral("video/mpeg")},
        {QStringLiteral("mpeg"), QStringLiteral("video/mpeg")},
        {QStringLiteral("rm"), QStringLiteral("application/vnd.rn-realmedia")},
        {QStringLiteral("rmvb"), QStringLiteral("application/vnd.rn-realmedia")},
    };
    return types;
}

std::optional<QString> extensionOf(const QString& name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0) return std::nullopt;
    return name.mid(dot + 1).toLower();
}

// The largest number a range may name. One below the 64-bit limit, so that a body length
// (end - start + 1) can never overflow either.
constexpr qint64 kMaxRangeNumber = std::numeric_limits<qint64>::max() - 1;

// The digits at `pos` as a number (clamped), or none when there is no digit; `pos` moves
// past the digits.
std::optional<qint64> readNumber(const QByteArray& text, qsizetype& pos) {
    const qsizetype begin = pos;
    qint64 value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        const int digit = text[pos] - '0';
        value = value > (kMaxRangeNumber - digit) / 10 ? kMaxRangeNumber : value * 10 + digit;
        ++pos;
    }
    if (pos == begin) return std::nullopt;
    return value;
}

} // namespace

bool isStreamVideoFile(const QString& name) {
    const auto ext = extensionOf(name);
    return ext && videoMimeTypes().contains(*ext);
}

QString streamMimeForVideo(const QString& name) {
    const auto ext = extensionOf(name);
    if (!ext) return QStringLiteral("application/octet-stream");
    return videoMimeTypes().value(*ext, QStringLiteral("application/octet-stream"));
}

StreamRange parseStreamRange(const std::optional<QByteArray>& rangeHeader, qint64 size) {
    StreamRange range;
    if (!rangeHeader || !rangeHeader->startsWith("bytes=")) return range;
    const QByteArray& text = *rangeHeader;
    // The first place where "bytes=" is followed by digits, "-" and digits; what follows the
    // second number (further ranges) is not looked at.
    for (qsizetype at = text.indexOf("bytes="); at >= 0; at = text.indexOf("bytes=", at + 1)) {
        qsizetype pos = at + 6;
        const std::optional<qint64> first = readNumber(text, pos);
        if (pos >= text.size() || text[pos] != '-') continue;
        ++pos;
        const std::optional<qint64> second = readNumber(text, pos);
        range.partial = true;
        range.start = first.value_or(0);
        range.end = second ? *second : (size > 0 ? size - 1 : range.start);
        if (range.end < range.start) range.end = range.start;
        if (size > 0 && range.end > size - 1) range.end = size - 1;
        return range;
    }
    return range;
}

// ---------------------------------------------------------------------------------------
// What the HTTP threads see. Everything but the owner link is fixed before the daemon starts;
// the owner link is the only way back to the Qt thread and is cut (under its mutex) before
// the owner goes away.
struct VideoStreamServer::Shared : std::enable_shared_from_this<VideoStreamServer::Shared> {
    std::filesystem::path file;
    QByteArray contentType;
    QByteArray token;

    std::atomic<bool> touchPending{false};
    // Set the moment the server is stopped: its daemon goes away on another thread a little
    // later, and until then it answers nothing more and sends no further byte.
    std::atomic<bool> stopped{false};
    std::mutex ownerMutex;
    VideoStreamServer* owner = nullptr;

    // Posts one "a request came" notice to the Qt thread; notices that arrive while one is
    // still queued fold into it, so a burst of requests never floods the event loop.
    void touch() {
        if (touchPending.exchange(true)) return;
        std::lock_guard lock(ownerMutex);
        if (!owner) return;
        VideoStreamServer* target = owner;
        Handover::postQueued(target, [target] {
            target->m_shared->touchPending = false;
            target->_touchIdle();
        });
    }
};

namespace {

using Shared = VideoStreamServer::Shared;

// The daemons being stopped. MHD_stop_daemon joins the daemon's threads, which may be inside
// a read of a slow disk, so it runs on a thread of its own; the process waits for those
// threads when it ends, so no daemon thread outlives what it uses.
class DaemonReaper {
public:
    static DaemonReaper& instance() {
        static DaemonReaper reaper;
        return reaper;
    }
    ~DaemonReaper() {
        std::lock_guard lock(m_mutex);
        for (auto& job : m_jobs) job.thread.join();
    }
    void stop(MHD_Daemon* daemon, std::shared_ptr<Shared> shared) {
        std::lock_guard lock(m_mutex);
        // Threads that have finished are joined here, so the list stays short.
        std::erase_if(m_jobs, [](Job& job) {
            if (!job.done->load()) return false;
            job.thread.join();
            return true;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([daemon, shared = std::move(shared), done] {
            MHD_stop_daemon(daemon);
            done->store(true);
        });
        m_jobs.push_back(Job{std::move(thread), std::move(done)});
    }

private:
    struct Job {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex m_mutex;
    std::vector<Job> m_jobs;
};

// One body being sent from the file: where it starts, how long it is, how much went out.
struct BodyReader {
    std::shared_ptr<Shared> shared;
    std::ifstream file;
    qint64 start = 0;
    qint64 length = 0;
    qint64 count = 0;
};

// Hands the next block of the body to libmicrohttpd. The file's length is looked at again for
// every block (by its path: a deleted file has none), so a file that grows is read as far as
// it goes, and one that shrank below what the answer promised ends the response, which then
// cuts the connection.
ssize_t readBlock(void* cls, uint64_t pos, char* buf, size_t max) {
    auto* reader = static_cast<BodyReader*>(cls);
    if (reader->shared->stopped) return MHD_CONTENT_READER_END_WITH_ERROR;
    const qint64 position = reader->start + static_cast<qint64>(pos);
    std::error_code error;
    const std::uintmax_t fileSize = std::filesystem::file_size(reader->shared->file, error);
    if (error) return MHD_CONTENT_READER_END_WITH_ERROR;
    qint64 n = std::clamp<qint64>(static_cast<qint64>(fileSize) - position, 1, VideoStreamServer::kBlockBytes);
    n = std::min<qint64>(n, static_cast<qint64>(max));
    n = std::min<qint64>(n, reader->length - static_cast<qint64>(pos));
    if (n <= 0) return MHD_CONTENT_READER_END_OF_STREAM;
    reader->file.clear();
    reader->file.seekg(position);
    reader->file.read(buf, n);
    const qint64 got = reader->file.gcount();
    if (got <= 0) return MHD_CONTENT_READER_END_WITH_ERROR;
    reader->count += got;
    return static_cast<ssize_t>(got);
}

// The body's end, complete or not: the response is released once its connection is done with it.
void freeReader(void* cls) {
    auto* reader = static_cast<BodyReader*>(cls);
    AppLog::i(kTag, QStringLiteral("播放响应完成: 发送%1字节 (请求start=%2)").arg(reader->count).arg(reader->start));
    delete reader;
}

// Where a request is: its headers are in, or it has been answered.
char g_received;
char g_answered;

bool queueEmpty(MHD_Connection* connection, unsigned status, const char* header = nullptr, const QByteArray& value = {}) {
    MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (!response) return false;
    if (header) MHD_add_response_header(response, header, value.constData());
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued == MHD_YES;
}

QString remoteAddress(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr) return QStringLiteral("?");
    return QHostAddress(info->client_addr).toString();
}

// Compares without stopping at the first difference, so the answer's timing does not tell a
// stranger how much of a guessed token was right.
bool sameToken(const char* given, const QByteArray& token) {
    if (!given) return false;
    const size_t length = std::strlen(given);
    unsigned char diff = length == static_cast<size_t>(token.size()) ? 0 : 1;
    for (qsizetype i = 0; i < token.size(); ++i)
        diff |= static_cast<unsigned char>(token[i]) ^ static_cast<unsigned char>(i < static_cast<qsizetype>(length) ? given[i] : 0);
    return diff == 0;
}

MHD_Result answer(Shared& shared, MHD_Connection* connection, const char* url, const char* method) {
    shared.touch();

    if (!sameToken(MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "token"), shared.token)) {
        AppLog::w(kTag, QStringLiteral("流媒体请求 token 校验失败: ") + remoteAddress(connection));
        return queueEmpty(connection, MHD_HTTP_FORBIDDEN) ? MHD_YES : MHD_NO;
    }
    const QString path = QString::fromUtf8(url);
    if (path != QLatin1String("/play")) {
        AppLog::w(kTag, QStringLiteral("未知请求路径: ") + path);
        return queueEmpty(connection, MHD_HTTP_NOT_FOUND) ? MHD_YES : MHD_NO;
    }

    std::error_code error;
    const std::uintmax_t fileSize = std::filesystem::file_size(shared.file, error);
    if (error) {
        AppLog::w(kTag, QStringLiteral("流媒体请求处理异常: %1 %2").arg(path, QString::fromLocal8Bit(error.message())));
        return queueEmpty(connection, MHD_HTTP_INTERNAL_SERVER_ERROR) ? MHD_YES : MHD_NO;
    }
    const qint64 size = static_cast<qint64>(fileSize);

    const char* rangeText = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_RANGE);
    const std::optional<QByteArray> rangeHeader = rangeText ? std::optional(QByteArray(rangeText)) : std::nullopt;
    const StreamRange range = parseStreamRange(rangeHeader, size);
    AppLog::i(kTag, QStringLiteral("播放请求: method=%1 range=%2 => %3 start=%4 end=%5 total=%6")
                        .arg(QString::fromLatin1(method), rangeHeader ? QString::fromLatin1(*rangeHeader) : QStringLiteral("无"),
                             range.partial ? QStringLiteral("206") : QStringLiteral("200"))
                        .arg(range.start)
                        .arg(range.end)
                        .arg(size));

    if (range.unsatisfiable(size)) {
        return queueEmpty(connection, MHD_HTTP_RANGE_NOT_SATISFIABLE, "content-range",
                          "bytes */" + QByteArray::number(size))
                   ? MHD_YES
                   : MHD_NO;
    }

    const qint64 length = range.length(size);
    const bool head = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    MHD_Response* response = nullptr;
    if (head) {
        // libmicrohttpd answers HEAD with the headers of the body it would send, without it.
        response = MHD_create_response_from_callback(static_cast<uint64_t>(length), 1,
                                                     [](void*, uint64_t, char*, size_t) -> ssize_t { return MHD_CONTENT_READER_END_WITH_ERROR; },
                                                     nullptr, nullptr);
    } else {
        auto reader = std::make_unique<BodyReader>();
        reader->shared = shared.shared_from_this();
        reader->file.open(shared.file, std::ios::binary);
        reader->start = range.start;
        reader->length = length;
        if (!reader->file) {
            AppLog::w(kTag, QStringLiteral("流媒体请求处理异常: %1 %2").arg(path, QStringLiteral("无法打开文件")));
            return queueEmpty(connection, MHD_HTTP_INTERNAL_SERVER_ERROR) ? MHD_YES : MHD_NO;
        }
        response = MHD_create_response_from_callback(static_cast<uint64_t>(length), static_cast<size_t>(VideoStreamServer::kBlockBytes),
                                                     readBlock, reader.get(), freeReader);
        if (response) reader.release();  // the response frees it
    }
    MHD_add_response_header(response, "accept-ranges", "bytes");
    if (range.partial) {
        const QByteArray contentRange = "bytes " + QByteArray::number(range.start) + '-' + QByteArray::number(range.end) + '/' + QByteArray::number(size);
        MHD_add_response_header(response, "content-range", contentRange.constData());
    }
    // "Content-Length" comes from libmicrohttpd itself (one of its own would be sent twice).
    MHD_add_response_header(response, "content-type", shared.contentType.constData());
    MHD_add_response_header(response, "cache-control", "no-store");
    const MHD_Result queued = MHD_queue_response(connection, range.partial ? MHD_HTTP_PARTIAL_CONTENT : MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result handleRequest(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                         const char* uploadData, size_t* uploadDataSize, void** conCls) {
    auto& shared = *static_cast<Shared*>(cls);
    if (shared.stopped) return MHD_NO;  // closes the connection unanswered
    // libmicrohttpd calls once when the headers are in, once per piece of a request body and
    // once more when the request is complete. Answering before that last call would make it
    // close the connection after the answer, so every request is answered only then; a body
    // (of a method answered like GET) is read and dropped.
    if (!*conCls) {
        *conCls = &g_received;
        return MHD_YES;
    }
    if (*conCls != &g_received) return MHD_YES;  // answered already
    if (uploadData && *uploadDataSize > 0) {
        *uploadDataSize = 0;
        return MHD_YES;
    }
    *conCls = &g_answered;
    try {
        return answer(shared, connection, url, method);
    } catch (const std::exception& e) {
        AppLog::w(kTag, QStringLiteral("流媒体请求处理异常: %1 %2").arg(QString::fromUtf8(url), QString::fromLocal8Bit(e.what())));
    } catch (...) {
        AppLog::w(kTag, QStringLiteral("流媒体请求处理异常: %1 %2").arg(QString::fromUtf8(url), QStringLiteral("未知错误")));
    }
    return queueEmpty(connection, MHD_HTTP_INTERNAL_SERVER_ERROR) ? MHD_YES : MHD_NO;
}

} // namespace

// ---------------------------------------------------------------------------------------

VideoStreamServer::VideoStreamServer(Clock& clock, QString filePath, QString contentType, int idleSeconds,
                                     std::function<void()> onStop, QObject* parent)
    : QObject(parent),
      m_clock(clock),
      m_filePath(std::move(filePath)),
      m_contentType(std::move(contentType)),
      m_idleSeconds(idleSeconds),
      m_onStop(std::move(onStop)) {}

VideoStreamServer::~VideoStreamServer() { stop(); }

std::optional<quint16> VideoStreamServer::start() {
    if (m_daemon || m_shared) {
        m_startError = QStringLiteral("服务器已启动过");  // never started twice
        return std::nullopt;
    }

    static const char kHex[] = "0123456789abcdef";
    QByteArray token(12, '0');
    for (char& c : token) c = kHex[QRandomGenerator::system()->bounded(16)];

    auto shared = std::make_shared<Shared>();
    shared->file = std::filesystem::path(m_filePath.toStdU16String());
    shared->contentType = m_contentType.toUtf8();
    shared->token = token;
    shared->owner = this;

    // One thread per connection, so a slow disk read or a client that stops reading holds
    // only its own connection. The limits keep a stranger on the network from piling up
    // threads: 64 connections in all, 16 from one address, and a connection that moves no
    // byte for 2 minutes (a paused player, a half-sent request) is closed; a player then
    // simply asks again from where it was. Port 0 without an address: every IPv4 interface
    // (0.0.0.0), at a port the system chooses.
    const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL | MHD_USE_SUPPRESS_DATE_NO_CLOCK;
    MHD_Daemon* daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &handleRequest, shared.get(),
                                          MHD_OPTION_CONNECTION_LIMIT, 64u,
                                          MHD_OPTION_PER_IP_CONNECTION_LIMIT, 16u,
                                          MHD_OPTION_CONNECTION_TIMEOUT, 120u,
                                          MHD_OPTION_END);
    if (!daemon) {
        m_startError = QStringLiteral("无法在 0.0.0.0 上监听: ") + QString::fromLocal8Bit(std::strerror(errno));
        return std::nullopt;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    if (!info || info->port == 0) {
        m_startError = QStringLiteral("无法取得监听端口");
        MHD_stop_daemon(daemon);
        return std::nullopt;
    }
    m_daemon = daemon;
    m_shared = std::move(shared);
    m_token = QString::fromLatin1(token);
    m_port = info->port;
    m_idle = m_clock.createTimer();
    m_idle->setSingleShot(true);
    connect(m_idle.get(), &ClockTimer::timeout, this, &VideoStreamServer::idleTimeout);
    AppLog::i(kTag, QStringLiteral("流媒体服务器已绑定: 0.0.0.0:%1 (文件=%2)").arg(m_port).arg(m_filePath));
    return m_port;
}

void VideoStreamServer::stop() {
    if (!m_daemon) return;
    m_idle->stop();
    m_shared->stopped = true;
    {
        std::lock_guard lock(m_shared->ownerMutex);
        m_shared->owner = nullptr;
    }
    // The daemon closes its port and cuts the open connections on a thread of its own; from
    // here on nothing reaches this object any more.
    DaemonReaper::instance().stop(std::exchange(m_daemon, nullptr), m_shared);
    AppLog::i(kTag, QStringLiteral("流媒体服务器已停止"));
}

void VideoStreamServer::_touchIdle() {
    if (!m_daemon) return;
    m_idle->start(static_cast<qint64>(m_idleSeconds) * 1000);
}

void VideoStreamServer::idleTimeout() {
    AppLog::i(kTag, QStringLiteral("流媒体服务器空闲超时(%1s)，自动关闭").arg(m_idleSeconds));
    // Copied first: the callback may schedule this object's deletion.
    const std::function<void()> onStop = m_onStop;
    stop();
    if (onStop) onStop();
}
