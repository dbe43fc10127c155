#pragma once

// Small helpers shared by the benchmarks: child Node processes read line by line, the
// development service server, bounded waits on the Qt loop, and the process's own CPU and
// memory figures. The test suite has similar helpers, but they come bundled with GoogleTest
// and its main(); a benchmark is its own program.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <QCoroTask>

#include <functional>
#include <optional>
#include <vector>

namespace bench {

// The source tree (scripts, node_modules).
QString sourceDir();

// Runs the event loop until `done` is true or `timeoutMs` passed; returns `done()`.
bool spinUntil(const std::function<bool()>& done, int timeoutMs);
// Runs a coroutine to completion on the event loop, bounded by `timeoutMs`.
bool runTask(QCoro::Task<> task, int timeoutMs);

// A `node` child process whose standard output is read as lines; standard error is kept
// for error messages. Killed when this object goes.
class NodeChild {
public:
    NodeChild() = default;
    NodeChild(const NodeChild&) = delete;
    NodeChild& operator=(const NodeChild&) = delete;
    ~NodeChild();

    bool start(const QString& scriptRelativeToSource, const QStringList& args);
    // The first line (already read or arriving within `timeoutMs`) that starts with
    // `prefix`, without the prefix; consumed. Empty when none came or the process ended.
    std::optional<QString> waitLine(const QString& prefix, int timeoutMs);
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    // Waits up to `timeoutMs` for the process to end by itself; true when it did.
    bool waitExit(int timeoutMs);
    // Standard error and unconsumed output so far, for diagnostics.
    QString diagnostics();
    void stop();

private:
    void readLines();

    QProcess m_process;
    QByteArray m_partial;
    QStringList m_lines;
    QString m_stderr;
};

// The development service server on a free loopback port with a throw-away data folder.
class DevServer {
public:
    bool start();
    QString baseUrl() const { return m_url; }
    QString diagnostics() { return m_node.diagnostics(); }

private:
    QTemporaryDir m_data;
    NodeChild m_node;
    QString m_url;
};

// CPU seconds (user + system) of this process, all threads, so far.
double processCpuSeconds();
// Peak resident set size of this process (VmHWM), KiB: since the last resetPeakRss(), or
// since the start when that failed.
long peakRssKiB();
// Sets the peak back to the current resident size (through /proc/self/clear_refs), so the
// next peak belongs to what follows; false when the kernel refused.
bool resetPeakRss();
// Current resident set size, KiB (0 when /proc is unreadable).
long currentRssKiB();

// Names of interfaces that are up and are not loopback; empty inside a loopback-only
// network namespace.
QStringList nonLoopbackInterfaces();

double median(std::vector<double> values);

// The content of the raw data-channel benchmark's messages, as bench/pattern.js makes it for
// the Node side (the two must stay the same): message k of a transfer carries k as an
// unsigned 64-bit little-endian number in its first 8 bytes, and byte j (j >= 8) of every
// message is j & 0xff. The stamp makes a lost, repeated or reordered message visible;
// comparing every byte makes a corrupted one visible.
namespace pattern {
constexpr qint64 kMaxMessage = 262'144;
// A message-sized buffer holding the pattern; stamp() writes a message's number into it
// before each send (the channel copies the bytes when sending, so one buffer serves all).
QByteArray make(qsizetype size = kMaxMessage);
void stamp(char* data, qsizetype size, quint64 index);
} // namespace pattern

// Checks every received message against the pattern, in order of arrival.
class PatternCheck {
public:
    void add(const QByteArray& message);
    qint64 bytes() const { return m_bytes; }
    qint64 messages() const { return m_messages; }
    qint64 badMessages() const { return m_bad; }
    bool ok() const { return m_bad == 0; }
    // The first message that differed, for the error text; empty while none did.
    QString firstBad() const { return m_firstBad; }

private:
    QByteArray m_want = pattern::make();
    qint64 m_bytes = 0;
    qint64 m_messages = 0;
    qint64 m_bad = 0;
    QString m_firstBad;
};

// Reads a byte count such as "1073741824", "64M", "1G" (binary multiples); nullopt when invalid.
std::optional<qint64> parseBytes(const QString& text);

} // namespace bench
