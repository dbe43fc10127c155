// The LAN stream server (VideoStreamServer, in this process) against nginx serving the same
// 1 GiB file on loopback, both driven by wrk in a child process while this process's Qt
// event loop runs:
//   ranges: 16 connections on 2 threads asking for random 1 MiB-aligned 1 MiB ranges, as a
//           player seeking around does (the same Lua script and seeds for both servers);
//   whole:  one connection reading the whole file again and again.
// Beside them, the other way a body can leave the process: the same libmicrohttpd daemon
// handing the file to the kernel (sendfile) instead of reading it in blocks; the product
// reads, because only reading notices a file cut short while it is served.
//
// Figures: MB/s (10^6 bytes, wrk's bytes read over its run time), this process's resident
// size before the runs, its peak during each of our runs (VmHWM, reset before each) and
// after, and the longest gap of a 1 ms timer on the Qt thread during each of our runs (the
// server's requests must not stall the event loop) with the CPU time the Qt thread used
// meanwhile; both also during nginx's runs, where the server is another process, which shows
// what the machine's own load makes of the gap. Goal: ours at least 80 % of nginx.
//
// Each server runs BENCH_ROUNDS times (default 2) per kind of load, the order of the servers
// turning from round to round; the median round is shown (the slower of the middle two for an
// even count), the highest peak and the longest stall.
//
// Every timed answer is checked, after each run and outside its time: wrk must report no
// failed request of any kind (connect, read, write, timeout, a status of 400 or more); the
// server must have given as many answers of the load's status (206 for ranges, 200 for the
// whole file) as wrk counted, plus at most one per connection still under way when wrk
// stopped, and none of another status: nginx by its access log (status and body bytes of
// each request), ours and the sendfile variant by their log lines (each request's status;
// ours also every body sent whole). Then a sample of answers is fetched again and compared
// byte for byte with the file: 16 ranges (the first, the last and 14 random ones, with their
// Content-Range) after a ranges run, the whole file after a whole run. Any miss fails the
// benchmark: it exits non-zero and prints no BENCH line.
//
// Environment: BENCH_SECONDS (per wrk run, default 20), BENCH_BYTES (file size, default 1G),
// BENCH_ROUNDS (default 2), BENCH_LOG=1 (the server's log on the console; it is always written to the log file, as in
// the product).
//
// Listens on 0.0.0.0 like the product, so it refuses to run outside a loopback-only network
// namespace (bench/run provides one).

#include "bench_support.h"

#include "core/app_log.h"
#include "core/clock.h"
#include "media/video_stream_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <microhttpd.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace {

constexpr qint64 kRangeBytes = 1'048'576;

// The longest time between two ticks of a 1 ms timer on the Qt thread, beyond the 1 ms.
class StallWatch {
public:
    StallWatch() {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            m_maxGapNs = std::max(m_maxGapNs, now - m_last);
            m_last = now;
        });
        m_clock.start();
        m_timer.start();
        reset();
    }
    void reset() {
        m_last = m_clock.nsecsElapsed();
        m_maxGapNs = 0;
    }
    double maxStallMs() const { return std::max(0.0, m_maxGapNs / 1e6 - 1.0); }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_maxGapNs = 0;
};

// wrk's script: random aligned ranges or the whole file; each wrk thread seeds its own
// generator from the same base, so both servers get the same sequence of requests.
const char* kWrkScript = R"LUA(
local size = tonumber(os.getenv("BENCH_FILE_BYTES"))
local block = tonumber(os.getenv("BENCH_RANGE_BYTES"))
local target = os.getenv("BENCH_TARGET")
local mode = os.getenv("BENCH_MODE")
local seed = tonumber(os.getenv("BENCH_SEED"))
local count = 0
function setup(thread)
  count = count + 1
  thread:set("id", count)
end
function init(args)
  math.randomseed(seed + id)
end
function request()
  if mode == "whole" then
    return wrk.format("GET", target)
  end
  local first = math.random(0, math.floor(size / block) - 1) * block
  return wrk.format("GET", target, {["Range"] = string.format("bytes=%d-%d", first, first + block - 1)})
end
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("WRK bytes=%d duration_us=%d requests=%d connect=%d read=%d write=%d status=%d timeout=%d\n",
    summary.bytes, summary.duration, summary.requests, e.connect, e.read, e.write, e.status, e.timeout))
end
)LUA";

struct WrkRun {
    bool ok = false;
    QString error;
    qint64 bytes = 0;
    double seconds = 0;
    qint64 requests = 0;
    int connections = 0;
    double mbps() const { return seconds > 0 ? bytes / seconds / 1e6 : 0; }
};

// Runs wrk as a child process; the Qt loop keeps running meanwhile.
WrkRun runWrk(const QString& script, quint16 port, const QByteArray& target, const QString& mode, qint64 fileBytes,
              int seconds) {
    WrkRun run;
    QProcess wrk;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("BENCH_FILE_BYTES"), QString::number(fileBytes));
    env.insert(QStringLiteral("BENCH_RANGE_BYTES"), QString::number(kRangeBytes));
    env.insert(QStringLiteral("BENCH_TARGET"), QString::fromLatin1(target));
    env.insert(QStringLiteral("BENCH_MODE"), mode);
    env.insert(QStringLiteral("BENCH_SEED"), QStringLiteral("20240601"));
    wrk.setProcessEnvironment(env);
    const bool whole = mode == QLatin1String("whole");
    run.connections = whole ? 1 : 16;
    const QStringList args{QStringLiteral("-t"), whole ? QStringLiteral("1") : QStringLiteral("2"),
                           QStringLiteral("-c"), whole ? QStringLiteral("1") : QStringLiteral("16"),
                           QStringLiteral("-d"), QStringLiteral("%1s").arg(seconds),
                           QStringLiteral("--timeout"), QStringLiteral("30s"),
                           QStringLiteral("-s"), script,
                           QStringLiteral("http://127.0.0.1:%1/").arg(port)};
    wrk.start(QStringLiteral("wrk"), args);
    if (!wrk.waitForStarted(5000)) {
        run.error = QStringLiteral("wrk did not start: ") + wrk.errorString();
        return run;
    }
    bench::spinUntil([&] { return wrk.state() == QProcess::NotRunning; }, (seconds + 60) * 1000);
    if (wrk.state() != QProcess::NotRunning) {
        wrk.kill();
        wrk.waitForFinished(5000);
        run.error = QStringLiteral("wrk did not finish");
        return run;
    }
    const QString out = QString::fromLocal8Bit(wrk.readAllStandardOutput());
    const auto m = QRegularExpression(QStringLiteral("WRK bytes=(\\d+) duration_us=(\\d+) requests=(\\d+) connect=(\\d+) read=(\\d+) "
                                                     "write=(\\d+) status=(\\d+) timeout=(\\d+)"))
                       .match(out);
    if (!m.hasMatch()) {
        run.error = QStringLiteral("no summary from wrk: ") + out + QString::fromLocal8Bit(wrk.readAllStandardError());
        return run;
    }
    run.bytes = m.captured(1).toLongLong();
    run.seconds = m.captured(2).toLongLong() / 1e6;
    run.requests = m.captured(3).toLongLong();
    // wrk counts an answer of status 400 or more under "status" (its "Non-2xx or 3xx responses").
    QStringList errors;
    const char* kinds[] = {"connect", "read", "write", "status", "timeout"};
    for (int i = 0; i < 5; ++i)
        if (const qint64 n = m.captured(4 + i).toLongLong(); n > 0) errors << QStringLiteral("%1 %2").arg(n).arg(QLatin1String(kinds[i]));
    if (run.requests <= 0) errors << QStringLiteral("no request completed");
    if (!errors.isEmpty()) {
        run.error = QStringLiteral("wrk errors: ") + errors.join(QStringLiteral(", "));
        return run;
    }
    run.ok = true;
    return run;
}

// One request on a fresh connection; true when the answer is a 206 carrying `expected`.
bool checkRange(quint16 port, const QByteArray& target, const QByteArray& expected) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000)) return false;
    socket.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-" + QByteArray::number(expected.size() - 1) +
                 "\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 5000 && socket.waitForReadyRead(1000)) answer += socket.readAll();
    answer += socket.readAll();
    return answer.startsWith("HTTP/1.1 206") && answer.endsWith(expected);
}

// nginx (Debian's, as root in the namespace) serving the file at /play on 127.0.0.1.
class Nginx {
public:
    ~Nginx() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000)) m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    bool start(const QString& dir, const QString& file, quint16 port) {
        const QString conf = QDir(dir).filePath(QStringLiteral("nginx.conf"));
        QFile f(conf);
        if (!f.open(QIODevice::WriteOnly)) return false;
        const QString text = QStringLiteral(
                                 "%4"
                                 "worker_processes 2;\n"
                                 "daemon off;\n"
                                 "pid %1/nginx.pid;\n"
                                 "error_log %1/error.log;\n"
                                 "events { worker_connections 256; }\n"
                                 "http {\n"
                                 "  sendfile on;\n"
                                 "  log_format bench '$status $body_bytes_sent';\n"
                                 "  access_log %1/access.log bench;\n"
                                 "  client_body_temp_path %1/client_body;\n"
                                 "  proxy_temp_path %1/proxy;\n"
                                 "  fastcgi_temp_path %1/fastcgi;\n"
                                 "  uwsgi_temp_path %1/uwsgi;\n"
                                 "  scgi_temp_path %1/scgi;\n"
                                 "  server {\n"
                                 "    listen 127.0.0.1:%2;\n"
                                 "    location = /play { alias %3; default_type video/mp4; }\n"
                                 "  }\n"
                                 "}\n")
                                 .arg(dir)
                                 .arg(port)
                                 .arg(file)
                                 // Started as root, nginx's workers would otherwise be "nobody", who may not
                                 // read the private temporary folder.
                                 .arg(::geteuid() == 0 ? QStringLiteral("user root;\n") : QString());
        f.write(text.toUtf8());
        f.close();
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral("/usr/sbin/nginx"), {QStringLiteral("-p"), dir, QStringLiteral("-e"), QDir(dir).filePath(QStringLiteral("error.log")), QStringLiteral("-c"), conf});
        if (!m_process.waitForStarted(5000)) return false;
        // Ready once it answers.
        return bench::spinUntil(
            [&] {
                QTcpSocket probe;
                probe.connectToHost(QHostAddress::LocalHost, port);
                return probe.waitForConnected(200);
            },
            10000);
    }
    QString output() { return QString::fromLocal8Bit(m_process.readAll()); }

private:
    QProcess m_process;
};

// What a server did with the requests of one run, by its own account.
struct Served {
    qint64 expectedStatus = 0;  // requests given the load's status (206 or 200)
    qint64 otherStatus = 0;     // requests given any other status (nginx: but 499)
    qint64 abandoned = 0;       // nginx: requests whose client left before the answer (499)
    qint64 wholeBodies = 0;     // bodies that went out with every byte (nginx, ours)
    QString text() const {
        return QStringLiteral("status ok %1, other %2, abandoned %3, whole bodies %4").arg(expectedStatus).arg(otherStatus).arg(abandoned).arg(wholeBodies);
    }
};

// nginx's access log ("$status $body_bytes_sent" per request), read from where a run began.
class NginxLog {
public:
    explicit NginxLog(QString path) : m_path(std::move(path)) {}
    void mark() { m_offset = QFileInfo(m_path).size(); }
    Served since(int status, qint64 bodyBytes) const {
        Served served;
        QFile f(m_path);
        if (!f.open(QIODevice::ReadOnly) || !f.seek(m_offset)) return served;
        for (const QByteArray& line : f.readAll().split('\n')) {
            const QList<QByteArray> fields = line.trimmed().split(' ');
            if (fields.size() != 2) continue;
            const int code = fields[0].toInt();
            if (code == status) {
                ++served.expectedStatus;
                if (fields[1].toLongLong() == bodyBytes) ++served.wholeBodies;
            } else if (code == 499) {
                ++served.abandoned;
            } else {
                ++served.otherStatus;
            }
        }
        return served;
    }

private:
    QString m_path;
    qint64 m_offset = 0;
};

// The log lines of the stream servers in this process (ours and the sendfile variant), counted:
// each request with the status it was given ("播放请求: … => 206"), and each body of ours at its
// end with the bytes that went out ("播放响应完成: 发送N字节").
class ServerLogCount {
public:
    ServerLogCount() {
        m_listener = AppLog::instance().addListener([this](const QString& line) { note(line); });
    }
    ~ServerLogCount() { AppLog::instance().removeListener(m_listener); }
    void reset(int status, qint64 bodyBytes) {
        std::lock_guard lock(m_mutex);
        m_status = QStringLiteral(" => %1 ").arg(status);
        m_bodyBytes = bodyBytes;
        m_served = {};
    }
    Served served() const {
        std::lock_guard lock(m_mutex);
        return m_served;
    }

private:
    void note(const QString& line) {
        static const QString request = QStringLiteral("播放请求: ");
        static const QString body = QStringLiteral("播放响应完成: 发送");
        std::lock_guard lock(m_mutex);
        if (line.contains(request)) {
            if (line.contains(m_status)) ++m_served.expectedStatus;
            else ++m_served.otherStatus;
            return;
        }
        const qsizetype at = line.indexOf(body);
        if (at < 0) return;
        const qsizetype from = at + body.size();
        const qsizetype to = line.indexOf(QStringLiteral("字节"), from);
        if (to > from && QStringView(line).mid(from, to - from).toLongLong() == m_bodyBytes) ++m_served.wholeBodies;
    }

    int m_listener = 0;
    mutable std::mutex m_mutex;
    QString m_status;
    qint64 m_bodyBytes = 0;
    Served m_served;
};

// The server's count against wrk's: every request wrk counted was answered with the load's
// status, and at most one more per connection (the requests under way when wrk stopped);
// nothing else. `bodies`: the server also reports whole bodies, at least one per request counted.
QString compareCounts(const WrkRun& run, const Served& served, bool bodies) {
    QStringList problems;
    const qint64 most = run.requests + run.connections;
    if (served.expectedStatus < run.requests) problems << QStringLiteral("fewer answers of the load's status than wrk's requests");
    if (served.expectedStatus + served.abandoned > most) problems << QStringLiteral("more requests than wrk made");
    if (served.otherStatus > 0) problems << QStringLiteral("answers of another status");
    if (bodies && served.wholeBodies < run.requests) problems << QStringLiteral("fewer whole bodies than wrk's requests");
    if (problems.isEmpty()) return {};
    return problems.join(QStringLiteral("; ")) + QStringLiteral(" (wrk: %1 requests on %2 connections; server: %3)")
                                                     .arg(run.requests)
                                                     .arg(run.connections)
                                                     .arg(served.text());
}

// ---------------------------------------------------------------------------------------
// Answers fetched again and compared with the file

// One GET on a fresh connection (with a Range header when `range` is given); its body is read
// as it arrives and compared with the file from `offset`. Returns what was wrong, or "".
// `refused`: set when the server closed the connection without a byte of answer.
QString fetchAndCompare(quint16 port, const QByteArray& target, int fd, qint64 fileBytes, std::optional<std::pair<qint64, qint64>> range,
                        bool* refused = nullptr) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000)) return QStringLiteral("no connection");
    QByteArray request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (range) request += "Range: bytes=" + QByteArray::number(range->first) + '-' + QByteArray::number(range->second) + "\r\n";
    socket.write(request + "\r\n");
    QElapsedTimer elapsed;
    elapsed.start();
    const qint64 limitMs = 5000 + fileBytes / 20'000;  // 20 MB/s at the least
    QByteArray head;
    while (!head.contains("\r\n\r\n")) {
        if (elapsed.elapsed() > limitMs || (!socket.bytesAvailable() && !socket.waitForReadyRead(5000))) {
            if (refused) *refused = head.isEmpty() && socket.state() != QAbstractSocket::ConnectedState;
            return QStringLiteral("no complete header after %1 ms (%2 bytes; %3)")
                .arg(elapsed.elapsed())
                .arg(head.size())
                .arg(socket.state() == QAbstractSocket::ConnectedState ? QStringLiteral("still connected") : QStringLiteral("closed by the server"));
        }
        head += socket.readAll();
    }
    const qsizetype split = head.indexOf("\r\n\r\n");
    QByteArray pending = head.mid(split + 4);
    const QList<QByteArray> lines = head.left(split).split('\n');
    const int expectedStatus = range ? 206 : 200;
    const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
    if (statusLine.value(1).toInt() != expectedStatus)
        return QStringLiteral("status line \"%1\"").arg(QString::fromLatin1(lines.value(0).trimmed()));
    const qint64 offset = range ? range->first : 0;
    const qint64 length = range ? range->second - range->first + 1 : fileBytes;
    std::optional<qint64> contentLength;
    QByteArray contentRange;
    for (const QByteArray& raw : lines.mid(1)) {
        const qsizetype colon = raw.indexOf(':');
        if (colon < 0) continue;
        const QByteArray name = raw.left(colon).trimmed().toLower();
        const QByteArray value = raw.mid(colon + 1).trimmed();
        if (name == "content-length") contentLength = value.toLongLong();
        if (name == "content-range") contentRange = value;
    }
    if (contentLength && *contentLength != length) return QStringLiteral("Content-Length %1, not %2").arg(*contentLength).arg(length);
    if (range) {
        const QByteArray want = "bytes " + QByteArray::number(range->first) + '-' + QByteArray::number(range->second) + '/' +
                                QByteArray::number(fileBytes);
        if (contentRange != want) return QStringLiteral("Content-Range \"%1\", not \"%2\"").arg(QString::fromLatin1(contentRange), QString::fromLatin1(want));
    }
    qint64 compared = 0;
    QByteArray expected;
    while (compared < length) {
        if (pending.isEmpty()) {
            if (elapsed.elapsed() > limitMs) return QStringLiteral("body too slow: %1 of %2 bytes").arg(compared).arg(length);
            if (!socket.bytesAvailable() && !socket.waitForReadyRead(5000)) break;
            pending = socket.read(std::min<qint64>(4 << 20, length - compared + 1));
            continue;
        }
        const qint64 n = std::min<qint64>(pending.size(), length - compared);
        expected.resize(n);
        if (::pread(fd, expected.data(), static_cast<size_t>(n), static_cast<off_t>(offset + compared)) != n) return QStringLiteral("could not read the file");
        if (std::memcmp(expected.constData(), pending.constData(), static_cast<size_t>(n)) != 0)
            return QStringLiteral("body differs from the file within bytes %1-%2").arg(offset + compared).arg(offset + compared + n - 1);
        compared += n;
        pending.remove(0, n);
    }
    if (compared < length) return QStringLiteral("body cut short: %1 of %2 bytes").arg(compared).arg(length);
    // Nothing beyond the promised length.
    if (!pending.isEmpty() || (socket.waitForReadyRead(200) && socket.bytesAvailable() > 0)) return QStringLiteral("bytes beyond the body");
    return {};
}

// A sample of a run's answers fetched again: after ranges, 16 ranges of kRangeBytes (the first,
// the last and 14 random ones, aligned as wrk's); after the whole file, the whole file. A fresh
// connection that the server closes without a byte is tried again (up to 5 times, 100 ms apart)
// and counted in `refusals`: libmicrohttpd may still count the load's closed connections
// against its limit per address for a moment. Anything else wrong fails at once.
QString checkSample(quint16 port, const QByteArray& target, const QString& mode, int fd, qint64 fileBytes, quint32 seed, int& refusals) {
    const auto fetch = [&](std::optional<std::pair<qint64, qint64>> range) {
        QString wrong;
        for (int attempt = 0; attempt < 5; ++attempt) {
            bool refused = false;
            wrong = fetchAndCompare(port, target, fd, fileBytes, range, &refused);
            if (!refused) break;
            ++refusals;
            bench::spinUntil([] { return false; }, 100);
        }
        return wrong;
    };
    if (mode == QLatin1String("whole")) {
        const QString wrong = fetch(std::nullopt);
        return wrong.isEmpty() ? QString() : QStringLiteral("whole file: ") + wrong;
    }
    const qint64 blocks = fileBytes / kRangeBytes;
    QRandomGenerator gen(seed);
    std::vector<qint64> starts{0, (blocks - 1) * kRangeBytes};
    while (starts.size() < 16) starts.push_back(static_cast<qint64>(gen.bounded(static_cast<quint64>(blocks))) * kRangeBytes);
    for (const qint64 start : starts) {
        const QString wrong = fetch(std::pair{start, start + kRangeBytes - 1});
        if (!wrong.isEmpty()) return QStringLiteral("range %1-%2: %3").arg(start).arg(start + kRangeBytes - 1).arg(wrong);
    }
    return {};
}

quint16 freeLoopbackPort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
    return probe.serverPort();
}

// ---------------------------------------------------------------------------------------
// The same daemon as VideoStreamServer's (threads, limits, checks, headers, log lines), with
// each body handed to the kernel: libmicrohttpd sends a file response with sendfile.
class SendfileServer {
public:
    ~SendfileServer() {
        if (m_daemon) MHD_stop_daemon(m_daemon);
    }
    std::optional<quint16> start(const QString& path) {
        m_path = QFile::encodeName(path);
        m_token = "0123456789ab";
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        m_daemon = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL | MHD_USE_ITC |
                                        MHD_USE_SUPPRESS_DATE_NO_CLOCK,
                                    0, nullptr, nullptr, &SendfileServer::handle, this, MHD_OPTION_SOCK_ADDR,
                                    reinterpret_cast<sockaddr*>(&any), MHD_OPTION_CONNECTION_LIMIT, 64u,
                                    MHD_OPTION_PER_IP_CONNECTION_LIMIT, 16u, MHD_OPTION_CONNECTION_TIMEOUT, 120u, MHD_OPTION_END);
        if (!m_daemon) return std::nullopt;
        const MHD_DaemonInfo* info = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_BIND_PORT);
        if (!info) return std::nullopt;
        return info->port;
    }
    QByteArray token() const { return m_token; }

private:
    static MHD_Result queueEmpty(MHD_Connection* c, unsigned status) {
        MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        const MHD_Result queued = MHD_queue_response(c, status, r);
        MHD_destroy_response(r);
        return queued;
    }
    static MHD_Result handle(void* cls, MHD_Connection* c, const char* url, const char* method, const char*, const char*,
                             size_t* uploadSize, void** conCls) {
        static char received;
        auto* self = static_cast<SendfileServer*>(cls);
        if (!*conCls) {
            *conCls = &received;
            return MHD_YES;
        }
        if (*uploadSize > 0) {
            *uploadSize = 0;
            return MHD_YES;
        }
        const char* token = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "token");
        if (!token || self->m_token != token) return queueEmpty(c, MHD_HTTP_FORBIDDEN);
        if (std::strcmp(url, "/play") != 0) return queueEmpty(c, MHD_HTTP_NOT_FOUND);
        const int fd = ::open(self->m_path.constData(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) return queueEmpty(c, MHD_HTTP_INTERNAL_SERVER_ERROR);
        const char* rangeText = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_RANGE);
        const std::optional<QByteArray> header = rangeText ? std::optional(QByteArray(rangeText)) : std::nullopt;
        const StreamRange range = parseStreamRange(header, st.st_size);
        AppLog::i(QStringLiteral("stream"), QStringLiteral("播放请求: method=%1 range=%2 => %3 start=%4 end=%5 total=%6")
                                                .arg(QString::fromLatin1(method), header ? QString::fromLatin1(*header) : QStringLiteral("无"),
                                                     range.partial ? QStringLiteral("206") : QStringLiteral("200"))
                                                .arg(range.start)
                                                .arg(range.end)
                                                .arg(st.st_size));
        if (range.unsatisfiable(st.st_size)) {
            ::close(fd);
            return queueEmpty(c, MHD_HTTP_RANGE_NOT_SATISFIABLE);
        }
        MHD_Response* r = MHD_create_response_from_fd_at_offset64(static_cast<uint64_t>(range.length(st.st_size)), fd,
                                                                  static_cast<uint64_t>(range.start));
        MHD_add_response_header(r, "accept-ranges", "bytes");
        if (range.partial) {
            const QByteArray contentRange = "bytes " + QByteArray::number(range.start) + '-' + QByteArray::number(range.end) + '/' +
                                            QByteArray::number(static_cast<qint64>(st.st_size));
            MHD_add_response_header(r, "content-range", contentRange.constData());
        }
        MHD_add_response_header(r, "content-type", "video/mp4");
        MHD_add_response_header(r, "cache-control", "no-store");
        const MHD_Result queued = MHD_queue_response(c, range.partial ? MHD_HTTP_PARTIAL_CONTENT : MHD_HTTP_OK, r);
        MHD_destroy_response(r);
        return queued;
    }

    MHD_Daemon* m_daemon = nullptr;
    QByteArray m_path;
    QByteArray m_token;
};

// ---------------------------------------------------------------------------------------

// CPU time of the calling thread (the Qt thread, where it is asked), ms.
double threadCpuMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

QString figure(double v) { return QString::number(v, 'f', 1); }
QString ratioText(double ours, double anchor) { return anchor > 0 ? QString::number(ours / anchor, 'f', 2) : QStringLiteral("?"); }

bool writeBenchFile(const QString& path, qint64 size) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    QByteArray block(4 * 1024 * 1024, Qt::Uninitialized);
    QRandomGenerator gen(7);
    for (qint64 written = 0; written < size;) {
        gen.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        const qint64 n = std::min<qint64>(block.size(), size - written);
        if (f.write(block.constData(), n) != n) return false;
        written += n;
    }
    return f.flush();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const QStringList outside = bench::nonLoopbackInterfaces();
    if (!outside.isEmpty()) {
        std::fprintf(stderr,
                     "refusing to listen on 0.0.0.0 with interfaces besides loopback up (%s);\n"
                     "run inside a loopback-only namespace (bench/run does this).\n",
                     qPrintable(outside.join(QStringLiteral(", "))));
        return 2;
    }
    const int seconds = qEnvironmentVariableIsSet("BENCH_SECONDS") ? std::clamp(qEnvironmentVariableIntValue("BENCH_SECONDS"), 1, 600) : 20;
    const int rounds = qEnvironmentVariableIsSet("BENCH_ROUNDS") ? std::clamp(qEnvironmentVariableIntValue("BENCH_ROUNDS"), 1, 9) : 2;
    qint64 fileBytes = qint64(1) << 30;
    if (qEnvironmentVariableIsSet("BENCH_BYTES")) {
        const auto bytes = bench::parseBytes(qEnvironmentVariable("BENCH_BYTES"));
        if (!bytes || *bytes < 2 * kRangeBytes) {
            std::fprintf(stderr, "BENCH_BYTES: a byte count of at least 2M (e.g. 1G)\n");
            return 2;
        }
        fileBytes = *bytes / kRangeBytes * kRangeBytes;
    }

    QTemporaryDir dir;
    const QString root = QDir(dir.path()).absolutePath();
    qputenv("HOME", root.toUtf8());
    AppLog::instance().setConsoleEnabled(qEnvironmentVariableIsSet("BENCH_LOG"));
    AppLog::instance().init(QDir(root).filePath(QStringLiteral("logs")));

    const QString file = QDir(root).filePath(QStringLiteral("movie.mp4"));
    std::printf("writing a %lld-byte file (not timed)\n", static_cast<long long>(fileBytes));
    if (!writeBenchFile(file, fileBytes)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(file));
        return 1;
    }
    QByteArray head;
    {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly)) return 1;
        head = f.read(4096);
    }
    const QString script = QDir(root).filePath(QStringLiteral("stream.lua"));
    {
        QFile f(script);
        if (!f.open(QIODevice::WriteOnly) || f.write(kWrkScript) < 0) return 1;
    }

    StallWatch stalls;
    const long rssStartKiB = bench::currentRssKiB();

    VideoStreamServer ours(Clock::system(), file, QStringLiteral("video/mp4"));
    const auto ourPort = ours.start();
    if (!ourPort) {
        std::fprintf(stderr, "our server did not start: %s\n", qPrintable(ours.startError()));
        return 1;
    }
    const QByteArray ourTarget = "/play?token=" + ours.token().toLatin1();

    SendfileServer sendfile;
    const auto sendfilePort = sendfile.start(file);
    if (!sendfilePort) {
        std::fprintf(stderr, "the sendfile variant did not start\n");
        return 1;
    }
    const QByteArray sendfileTarget = "/play?token=" + sendfile.token();

    const QString nginxDir = QDir(root).filePath(QStringLiteral("nginx"));
    QDir().mkpath(nginxDir);
    const quint16 nginxPort = freeLoopbackPort();
    Nginx nginx;
    if (!nginxPort || !nginx.start(nginxDir, file, nginxPort)) {
        std::fprintf(stderr, "nginx did not start: %s\n", qPrintable(nginx.output()));
        return 1;
    }
    const QByteArray nginxTarget = "/play?token=none";

    if (!checkRange(*ourPort, ourTarget, head) || !checkRange(*sendfilePort, sendfileTarget, head) ||
        !checkRange(nginxPort, nginxTarget, head)) {
        std::fprintf(stderr, "a server did not answer a range request with the file's bytes\n");
        return 1;
    }
    const long rssBeforeKiB = bench::currentRssKiB();
    std::printf("resident size: %ld KiB at start, %ld KiB with the servers up\n", rssStartKiB, rssBeforeKiB);

    // The checks of the answers, outside the timed runs.
    ServerLogCount ourLog;
    NginxLog nginxLog(QDir(nginxDir).filePath(QStringLiteral("access.log")));
    const int fileFd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
    if (fileFd < 0) {
        std::fprintf(stderr, "could not open %s\n", qPrintable(file));
        return 1;
    }
    QStringList failures;

    struct Target {
        const char* name;
        quint16 port;
        QByteArray path;
    };
    const std::vector<Target> targets{{"nginx", nginxPort, nginxTarget}, {"ours", *ourPort, ourTarget}, {"sendfile", *sendfilePort, sendfileTarget}};
    // Per mode and server: every round's MB/s, the highest peak and the longest stall.
    struct Summary {
        std::vector<double> mbps;
        long peakRssKiB = 0;
        double stallMs = 0;
        double qtCpuMs = 0;  // the most the Qt thread worked in one run
        double median() const { return bench::median(mbps); }
    };
    QHash<QString, Summary> results;
    bool failed = false;
    for (const QString& mode : {QStringLiteral("ranges"), QStringLiteral("whole")}) {
        for (int round = 0; round < rounds; ++round) {
            // The order turns round by round, so a drift in the machine's load falls on all.
            std::vector<Target> order = targets;
            if (round % 2 == 1) std::reverse(order.begin(), order.end());
            for (const Target& t : order) {
                const bool whole = mode == QLatin1String("whole");
                const int status = whole ? 200 : 206;
                const qint64 bodyBytes = whole ? fileBytes : kRangeBytes;
                const bool isNginx = std::strcmp(t.name, "nginx") == 0;
                ourLog.reset(status, bodyBytes);
                nginxLog.mark();
                bench::resetPeakRss();
                stalls.reset();
                const double cpuBefore = threadCpuMs();
                const WrkRun run = runWrk(script, t.port, t.path, mode, fileBytes, seconds);
                const double qtCpu = threadCpuMs() - cpuBefore;
                const long peak = bench::peakRssKiB();
                const double stall = stalls.maxStallMs();

                // Not timed from here: the server's own count of what it answered (the lines of
                // requests cut off at wrk's end arrive a moment later), then a sample fetched again.
                QString wrong = run.ok ? QString() : run.error;
                Served served;
                const auto count = [&] { return isNginx ? nginxLog.since(status, bodyBytes) : ourLog.served(); };
                if (wrong.isEmpty()) {
                    QElapsedTimer waited;
                    waited.start();
                    served = count();
                    for (qint64 stableSince = 0; waited.elapsed() < 5000;) {
                        bench::spinUntil([] { return false; }, 100);
                        const Served now = count();
                        if (now.text() != served.text()) {
                            served = now;
                            stableSince = waited.elapsed();
                        } else if (served.expectedStatus >= run.requests && waited.elapsed() - stableSince >= 300) {
                            break;
                        }
                    }
                    // The sendfile variant logs no body, so only its requests are counted.
                    wrong = compareCounts(run, served, std::strcmp(t.name, "sendfile") != 0);
                }
                int refusals = 0;
                if (wrong.isEmpty()) {
                    const quint32 seed = static_cast<quint32>(20240601 + round * 7 + (whole ? 1 : 0));
                    wrong = checkSample(t.port, t.path, mode, fileFd, fileBytes, seed, refusals);
                }
                if (!wrong.isEmpty()) {
                    failed = true;
                    failures << QStringLiteral("%1 round %2 %3: %4").arg(mode).arg(round + 1).arg(QLatin1String(t.name), wrong);
                }
                std::printf("%-6s round %d %-8s %9s MB/s  %lld requests in %.1f s  peak RSS %ld KiB  longest loop stall %.1f ms  "
                            "Qt thread CPU %.0f ms  %s%s\n",
                            qPrintable(mode), round + 1, t.name, qPrintable(figure(run.mbps())), static_cast<long long>(run.requests),
                            run.seconds, peak, stall, qtCpu, wrong.isEmpty() ? "checked: " : "FAILED: ",
                            qPrintable(wrong.isEmpty() ? served.text() +
                                                             (whole ? QStringLiteral("; the whole file fetched again matches")
                                                                    : QStringLiteral("; 16 ranges fetched again match")) +
                                                             (refusals ? QStringLiteral(" (%1 fresh connection(s) refused first)").arg(refusals)
                                                                       : QString())
                                                       : wrong));
                Summary& sum = results[mode + QLatin1Char('/') + QLatin1String(t.name)];
                sum.mbps.push_back(run.mbps());
                sum.peakRssKiB = std::max(sum.peakRssKiB, peak);
                sum.stallMs = std::max(sum.stallMs, stall);
                sum.qtCpuMs = std::max(sum.qtCpuMs, qtCpu);
            }
        }
    }

    stalls.reset();
    QElapsedTimer stopping;
    stopping.start();
    ours.stop();
    const double stopMs = stopping.nsecsElapsed() / 1e6;
    bench::spinUntil([] { return false; }, 200);
    const long rssAfterKiB = bench::currentRssKiB();
    std::printf("stop(): %.2f ms on the Qt thread; resident size after the runs: %ld KiB\n", stopMs, rssAfterKiB);

    ::close(fileFd);
    // A run whose answers were not all right measured nothing: no figure at all.
    if (failed) {
        for (const QString& f : failures) std::fprintf(stderr, "FAILED: %s\n", qPrintable(f));
        std::fprintf(stderr, "stream benchmark failed: %lld run(s) with answers not as they should be; no figures\n",
                     static_cast<long long>(failures.size()));
        return 1;
    }
    for (const QString& mode : {QStringLiteral("ranges"), QStringLiteral("whole")}) {
        const Summary& o = results[mode + QStringLiteral("/ours")];
        const Summary& n = results[mode + QStringLiteral("/nginx")];
        const Summary& s = results[mode + QStringLiteral("/sendfile")];
        std::printf("BENCH stream.%s figure=%s anchor=%s ratio=%s unit=MB/s rss_kib=%ld rss_before_kib=%ld rss_after_kib=%ld "
                    "stall_ms=%.1f stall_nginx_ms=%.1f qt_cpu_ms=%.0f qt_cpu_nginx_ms=%.0f sendfile=%s sendfile_ratio=%s\n",
                    qPrintable(mode), qPrintable(figure(o.median())), qPrintable(figure(n.median())),
                    qPrintable(ratioText(o.median(), n.median())), o.peakRssKiB, rssBeforeKiB, rssAfterKiB, o.stallMs, n.stallMs, o.qtCpuMs, n.qtCpuMs,
                    qPrintable(figure(s.median())), qPrintable(ratioText(s.median(), n.median())));
    }
    return 0;
}
