/*
 * Support code for the benchmarks: waits that run the Qt event loop until a condition holds or a
 * deadline passes, a `node` child process whose standard output is split into lines and held until
 * waitLine consumes them, and a development server started through such a child on the port it
 * reports. It also reads this process's CPU time and resident memory from getrusage and /proc. The
 * pattern functions and PatternCheck share one layout: make fills bytes with j & 0xff, stamp
 * overwrites the first bytes with a message number, and PatternCheck restamps its own copy for
 * each arrival and compares.
 */
#include "bench_support.h"

#include "core/async.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <memory>

#include <csignal>

#include <sys/prctl.h>
#include <sys/resource.h>

namespace bench {

// MIROHOST_SOURCE_DIR must be defined as a string literal when this is compiled.
QString sourceDir() { return QStringLiteral(MIROHOST_SOURCE_DIR); }

bool spinUntil(const std::function<bool()>& done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    // Sleeps until an event arrives instead of polling, so the waiting itself costs no CPU
    // time that would be charged to the host's figures; the tick bounds each sleep so the
    // deadline is noticed.
    QTimer tick;
    tick.start(10);
    while (!done()) {
        // done() is asked once more after the deadline, so a condition that became true during the
        // last sleep still counts.
        if (deadline.hasExpired()) return done();
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

bool runTask(QCoro::Task<> task, int timeoutMs) {
    // The flag is shared with the detached wrapper, which may still finish after a timed-out
    // runTask has returned.
    auto finished = std::make_shared<bool>(false);
    detach([](QCoro::Task<> t, std::shared_ptr<bool> flag) -> QCoro::Task<> {
        co_await std::move(t);
        *flag = true;
    }(std::move(task), finished));
    // False on timeout, while the task keeps running detached.
    return spinUntil([&] { return *finished; }, timeoutMs);
}

NodeChild::~NodeChild() { stop(); }

bool NodeChild::start(const QString& script, const QStringList& args) {
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { readLines(); });
    QObject::connect(&m_process, &QProcess::readyReadStandardError,
                     [this] { m_stderr += QString::fromUtf8(m_process.readAllStandardError()); });
    // A benchmark that crashes must not leave its servers and phones running.
    m_process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_process.start(QStringLiteral("node"), QStringList{sourceDir() + QLatin1Char('/') + script} + args);
    // False when node has not started within 5 s.
    return m_process.waitForStarted(5000);
}

void NodeChild::readLines() {
    m_partial += m_process.readAllStandardOutput();
    qsizetype nl;
    // Bytes after the last newline wait in m_partial for the rest of their line: "a\nb" yields "a"
    // and keeps "b".
    while ((nl = m_partial.indexOf('\n')) >= 0) {
        m_lines << QString::fromUtf8(m_partial.left(nl)).trimmed();
        m_partial.remove(0, nl + 1);
    }
}

std::optional<QString> NodeChild::waitLine(const QString& prefix, int timeoutMs) {
    std::optional<QString> found;
    // A process that has ended stops the wait early; the result is judged by `found`, not by the
    // return value.
    spinUntil(
        [&] {
            for (qsizetype i = 0; i < m_lines.size(); ++i) {
                // Only the first matching line is removed, so other lines stay for later calls
                // whatever order they came in.
                if (m_lines[i].startsWith(prefix)) {
                    found = m_lines[i].mid(prefix.size());
                    m_lines.removeAt(i);
                    return true;
                }
            }
            return !running();
        },
        timeoutMs);
    if (!found) {
        // The process may have ended with the line still unread in its pipe.
        readLines();
        for (qsizetype i = 0; i < m_lines.size(); ++i)
            if (m_lines[i].startsWith(prefix)) {
                found = m_lines[i].mid(prefix.size());
                m_lines.removeAt(i);
                break;
            }
    }
    return found;
}

bool NodeChild::waitExit(int timeoutMs) { return spinUntil([this] { return !running(); }, timeoutMs); }

QString NodeChild::diagnostics() {
    m_stderr += QString::fromUtf8(m_process.readAllStandardError());
    readLines();
    // Output lines first, then standard error; trimming drops blank edges when either is empty.
    return (m_lines.join(QLatin1Char('\n')) + QLatin1Char('\n') + m_stderr).trimmed();
}

void NodeChild::stop() {
    // Nothing to do when never started or already ended, so the destructor can always call this.
    if (m_process.state() == QProcess::NotRunning) return;
    m_process.terminate();
    // SIGTERM first; kill only when the process is still there after 3 s.
    if (!m_process.waitForFinished(3000)) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

bool DevServer::start() {
    // The throw-away data folder could not be created.
    if (!m_data.isValid()) return false;
    // Port 0 lets the server choose a free port, which it reports on its listening line.
    if (!m_node.start(QStringLiteral("tools/service-server/server.js"),
                      {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data"), m_data.path(),
                       QStringLiteral("--no-turn")}))
        return false;
    static const QRegularExpression url(QStringLiteral(R"(listening on (http://127\.0\.0\.1:\d+))"));
    const std::optional<QString> line = m_node.waitLine(QStringLiteral("service server listening on "), 15000);
    if (!line) return false;
    m_url = line->trimmed();
    return url.match(QStringLiteral("listening on ") + m_url).hasMatch();
}

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // 2 s and 500000 µs give 2.5.
    const auto seconds = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

namespace {
// A "Vm…:" figure of /proc/self/status in KiB; 0 when unreadable.
long statusKiB(const QByteArray& key) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(key + ':')) return line.mid(key.size() + 1).trimmed().split(' ').value(0).toLong();
    return 0;
}
} // namespace

long peakRssKiB() {
    // 0 means /proc was unreadable or lacked the figure, so getrusage's lifetime peak is used.
    if (const long hwm = statusKiB("VmHWM")) return hwm;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;  // KiB on Linux; never reset
}

bool resetPeakRss() {
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    // Success only when the single byte was written.
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

long currentRssKiB() { return statusKiB("VmRSS"); }

QStringList nonLoopbackInterfaces() {
    QStringList names;
    for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces()) {
        const auto flags = nic.flags();
        // An interface that is up but has no address is not counted.
        if ((flags & QNetworkInterface::IsUp) && !(flags & QNetworkInterface::IsLoopBack) && !nic.addressEntries().isEmpty())
            names << nic.name();
    }
    return names;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // For an even count the lower middle value: {1, 2, 3, 4} gives 2.
    return values[(values.size() - 1) / 2];
}

namespace pattern {

QByteArray make(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    // Byte 256 wraps back to 0.
    for (qsizetype j = 0; j < size; ++j) bytes[j] = char(j & 0xff);
    return bytes;
}

void stamp(char* data, qsizetype size, quint64 index) {
    // A last message shorter than 8 bytes carries the stamp's first bytes only.
    for (qsizetype i = 0; i < std::min<qsizetype>(8, size); ++i) data[i] = char((index >> (8 * i)) & 0xff);
}

} // namespace pattern

void PatternCheck::add(const QByteArray& message) {
    const qsizetype n = message.size();
    // An empty or oversized message is bad without comparing, which also keeps memcmp inside
    // m_want.
    bool good = n > 0 && n <= pattern::kMaxMessage;
    if (good) {
        // Stamped with the number of messages seen so far, so after a lost message every later
        // stamp differs.
        pattern::stamp(m_want.data(), m_want.size(), quint64(m_messages));
        good = std::memcmp(message.constData(), m_want.constData(), size_t(n)) == 0;
    }
    // Only the first bad message is described; later ones only raise the count.
    if (!good && m_bad++ == 0)
        m_firstBad = QStringLiteral("message %1 (%2 bytes at offset %3)").arg(m_messages).arg(n).arg(m_bytes);
    // Counts advance for bad messages too, so reported offsets stay those of arrival.
    m_bytes += n;
    ++m_messages;
}

std::optional<qint64> parseBytes(const QString& text) {
    // Accepts "100", "64M", "64 MiB", "1gb" or "5B"; spaces around the number and unit are
    // allowed.
    static const QRegularExpression form(QStringLiteral(R"(^\s*(\d+)\s*([KkMmGg]?)(?:i?[Bb])?\s*$)"));
    const auto m = form.match(text);
    if (!m.hasMatch()) return std::nullopt;
    bool ok = false;
    qint64 value = m.captured(1).toLongLong(&ok);
    // Zero is refused; a number too large for qint64 fails toLongLong.
    if (!ok || value <= 0) return std::nullopt;
    const QChar unit = m.captured(2).isEmpty() ? QChar() : m.captured(2).at(0).toUpper();
    const int shift = unit == QLatin1Char('K') ? 10 : unit == QLatin1Char('M') ? 20 : unit == QLatin1Char('G') ? 30 : 0;
    // The total is capped at 2^62, so with G the value may be at most 2^32 and the shift cannot
    // overflow.
    if (value > (qint64(1) << (62 - shift))) return std::nullopt;
    return value << shift;
}

} // namespace bench
