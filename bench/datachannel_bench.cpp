// Raw data-channel throughput from the host to a phone on loopback, and the time from
// createPeerConnectionAndOffer to an open channel, each beside its anchor: a stand-in host
// on Node's WebRTC stack (bench/anchor_host.js) doing the same thing in the same run. Both
// send to the same receiving phone (bench/phone_sink.js, on the phone simulator), so only the
// sending side differs between the two figures.
//
// "Raw" means unpaced: the host's send permits (the session's rate limiter) are not asked,
// so this is the ceiling that paced transfers are measured against. Messages are 256 KiB;
// the sender waits while the channel's bufferedAmount is above 2 MiB.
//
// Environment: BENCH_BYTES (default 1G; suffixes K, M, G are binary), BENCH_JOINS
// (connections timed for opening, default 5; the last one carries the transfer),
// BENCH_ROUNDS (default 1; rounds alternate anchor and host and the median round is shown),
// BENCH_LOG=1 (the host's log on the console).
//
// Opens peer connections, so it refuses to run outside a loopback-only network namespace.

#include "bench_support.h"

#include "core/app_log.h"
#include "core/async.h"
#include "core/clock.h"
#include "net/peer_session_manager.h"
#include "net/server_link.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr qint64 kMessageBytes = 262'144;
constexpr qint64 kHighWater = 2'097'152;

struct Options {
    qint64 bytes = qint64(1) << 30;
    int joins = 5;
    int rounds = 1;
    // Generous: even 2 MB/s finishes; a stuck transfer still ends.
    int transferTimeoutS() const { return 60 + int(bytes / 2'000'000); }
};

struct Figures {
    bool ok = false;
    QString error;
    qint64 bytes = 0;
    double seconds = 0;
    double cpuS = 0;
    long idleRssKiB = 0;  // host only: after the connections opened, before the transfer
    long peakRssKiB = 0;
    std::vector<double> openMs;
    double phoneCpuS = 0;
    double phoneSeconds = 0;
    qint64 sendRefusals = 0;
    qint64 waits = 0;
    qint64 waitTimeouts = 0;
    double mbPerS() const { return seconds > 0 ? double(bytes) / seconds / 1e6 : 0; }
};

QStringList phoneArgs(const Options& o, const QString& server, const QString& pair, const QString& deviceId) {
    return {QStringLiteral("--server"), server, QStringLiteral("--pair"), pair, QStringLiteral("--bytes"), QString::number(o.bytes),
            QStringLiteral("--joins"), QString::number(o.joins), QStringLiteral("--device-id"), deviceId,
            QStringLiteral("--timeout-s"), QString::number(o.transferTimeoutS() + 30 * o.joins)};
}

// Sends `total` bytes as fast as the channel takes them: 256 KiB messages, stopping whenever
// the buffer is above 2 MiB and going on when bufferedAmountLow says it drained. Bounded by
// the message count and the deadline. Callbacks rather than a coroutine: QCoro's
// signal-with-time-out helper awaits a temporary, which g++ 12 mishandles (it crashed here).
class SendPump {
public:
    QString error;
    qint64 refusals = 0;
    qint64 waits = 0;
    qint64 waitTimeouts = 0;  // waits ended by the guard timer rather than bufferedAmountLow
    bool finished = false;

    SendPump(RtcDataChannel* dc, qint64 total, int timeoutMs) : m_dc(dc), m_total(total), m_deadline(timeoutMs) {
        m_chunk = QByteArray(kMessageBytes, Qt::Uninitialized);
        for (qsizetype i = 0; i < m_chunk.size(); ++i) m_chunk[i] = char(i & 0xff);
        m_guard.setSingleShot(true);
        m_guard.setInterval(50);
        QObject::connect(&m_guard, &QTimer::timeout, [this] {
            if (m_waitingForLow) ++waitTimeouts;
            pump();
        });
        if (m_dc) {
            m_dc->setBufferedAmountLowThreshold(kHighWater);
            m_low = QObject::connect(m_dc, &RtcDataChannel::bufferedAmountLow, [this] {
                if (!m_waitingForLow) return;  // not waiting: a late notice
                m_guard.stop();
                pump();
            });
        }
    }
    ~SendPump() { stop(); }
    SendPump(const SendPump&) = delete;
    SendPump& operator=(const SendPump&) = delete;

    void start() { pump(); }
    void stop() {
        m_guard.stop();
        QObject::disconnect(m_low);
        finished = true;
    }

private:
    void pump() {
        m_waitingForLow = false;
        const qint64 messages = (m_total + kMessageBytes - 1) / kMessageBytes;
        while (!finished && m_index < messages) {
            if (!m_dc || !m_dc->isOpen()) return fail(QStringLiteral("channel closed after %1 bytes").arg(m_sent));
            if (m_deadline.hasExpired()) return fail(QStringLiteral("time limit reached after %1 bytes").arg(m_sent));
            if (m_dc->bufferedAmount() > kHighWater) {
                // The signal carries the wake-up; the guard only covers a missed one.
                ++waits;
                m_waitingForLow = true;
                m_guard.start();
                return;
            }
            const qint64 n = std::min(kMessageBytes, m_total - m_sent);
            const QByteArray piece = n == kMessageBytes ? m_chunk : m_chunk.left(n);
            if (!m_dc->sendBinary(piece)) {
                // libwebrtc's own queue (16 MiB) is full: the channel stays usable, try again shortly.
                ++refusals;
                m_guard.start();
                return;
            }
            m_sent += n;
            ++m_index;
        }
        finished = true;
    }
    void fail(const QString& why) {
        error = why;
        stop();
    }

    QPointer<RtcDataChannel> m_dc;
    const qint64 m_total;
    QDeadlineTimer m_deadline;
    QByteArray m_chunk;
    QTimer m_guard;
    QMetaObject::Connection m_low;
    bool m_waitingForLow = false;
    qint64 m_sent = 0;
    qint64 m_index = 0;
};

// The host's server link and sessions, wired as the host controller wires them; what they
// report goes to the handlers the run sets.
struct BenchHost final : ServerLinkListener, PeerSessionListener {
    std::function<void(const QString& pairCode)> registered;
    std::function<void(const PhoneJoin& join)> joined;
    std::function<void(const QString& clientId, bool up)> connectionChanged;
    std::function<void(const QString& clientId, const QVariant& data)> received;
    ServerLink link{Clock::system(), *static_cast<ServerLinkListener*>(this)};
    PeerSessionManager svc{Clock::system(), *static_cast<PeerSessionListener*>(this)};

    void onRegistered(const QString& code, bool) override { registered(code); }
    void onClientJoined(const PhoneJoin& join) override { joined(join); }
    void onSignal(const QString& from, const QJsonObject& signal) override { svc._handleSignal(from, signal); }
    void sendSignal(const QString& clientId, const QJsonObject& signal) override { link._sendSignal(clientId, signal); }
    void kickClient(const QString& clientId, bool permanent) override { link.kickClient(clientId, permanent); }
    QString serverBaseUrl() const override { return link.baseUrl(); }
    void onConnectionChanged(const QString& clientId, bool up) override { connectionChanged(clientId, up); }
    void onData(const QString& clientId, const QVariant& data) override { received(clientId, data); }
};

Figures runHost(const Options& o, const QString& server) {
    Figures f;
    BenchHost host;
    PeerSessionManager& svc = host.svc;
    QElapsedTimer clock;
    clock.start();
    QString pairCode;
    QHash<QString, qint64> joinedAtNs;
    QString transferId;
    int opened = 0;
    std::optional<QJsonObject> report;
    double reportAtS = 0;
    double cpuAtReport = 0;

    host.registered = [&](const QString& code) { pairCode = code; };
    host.joined = [&](const PhoneJoin& join) {
        joinedAtNs.insert(join.clientId, clock.nsecsElapsed());
        // As the host does for every joining phone until admission decides otherwise.
        detach(svc.createPeerConnectionAndOffer(join.clientId, join.name, join.deviceId, std::nullopt));
    };
    host.connectionChanged = [&](const QString& id, bool up) {
        // Called for the peer connection's state too: only the channel's opening counts.
        PeerSession* s = svc.session(id);
        if (!up || !s || !s->dc || !s->dc->isOpen() || !joinedAtNs.contains(id)) return;
        f.openMs.push_back(double(clock.nsecsElapsed() - joinedAtNs.take(id)) / 1e6);
        transferId = id;
        ++opened;
    };
    host.received = [&](const QString& id, const QVariant& data) {
        if (id != transferId || data.typeId() != QMetaType::QString) return;
        const QJsonObject msg = QJsonDocument::fromJson(data.toString().toUtf8()).object();
        if (msg.value(QStringLiteral("type")).toString() != QLatin1String("bench-done")) return;
        reportAtS = double(clock.nsecsElapsed()) / 1e9;
        cpuAtReport = bench::processCpuSeconds();
        report = msg;
    };

    if (!bench::runTask(host.link.connect(server), 15000) || !bench::spinUntil([&] { return !pairCode.isEmpty(); }, 15000)) {
        f.error = QStringLiteral("the host did not register with the service server");
        return f;
    }
    bench::NodeChild phone;
    if (!phone.start(QStringLiteral("bench/phone_sink.js"), phoneArgs(o, server, pairCode, QStringLiteral("bench-host-phone")))) {
        f.error = QStringLiteral("node bench/phone_sink.js did not start");
        return f;
    }
    if (!bench::spinUntil([&] { return opened >= o.joins || !phone.running(); }, 30000 * o.joins) || opened < o.joins) {
        f.error = QStringLiteral("%1 of %2 channels opened; phone: %3").arg(opened).arg(o.joins).arg(phone.diagnostics());
        return f;
    }
    // Let the last opening's follow-ups (path probe, statistics) pass before taking the idle figure.
    bench::spinUntil([] { return false; }, 3000);
    f.idleRssKiB = bench::currentRssKiB();

    PeerSession* s = svc.session(transferId);
    const double cpu0 = bench::processCpuSeconds();
    const double t0 = double(clock.nsecsElapsed()) / 1e9;
    SendPump sending(s ? s->dc.data() : nullptr, o.bytes, o.transferTimeoutS() * 1000);
    sending.start();
    bench::spinUntil([&] { return report.has_value() || !sending.error.isEmpty() || !phone.running(); },
                     o.transferTimeoutS() * 1000 + 10000);
    sending.stop();
    f.sendRefusals = sending.refusals;
    f.waits = sending.waits;
    f.waitTimeouts = sending.waitTimeouts;
    if (!report) {
        f.error = !sending.error.isEmpty() ? sending.error
                                            : QStringLiteral("no report from the phone; phone: %1").arg(phone.diagnostics());
        return f;
    }
    f.bytes = qint64(report->value(QStringLiteral("bytes")).toDouble());
    f.seconds = reportAtS - t0;
    f.cpuS = cpuAtReport - cpu0;
    f.peakRssKiB = bench::peakRssKiB();
    f.phoneCpuS = report->value(QStringLiteral("cpuMs")).toDouble() / 1000;
    f.phoneSeconds = report->value(QStringLiteral("elapsedMs")).toDouble() / 1000;
    f.ok = f.bytes >= o.bytes;
    if (!f.ok) f.error = QStringLiteral("the phone reported %1 bytes").arg(f.bytes);
    phone.waitLine(QStringLiteral("DONE "), 1000);
    bench::runTask(svc.dispose(), 10000);
    bench::runTask(host.link.dispose(), 10000);
    return f;
}

Figures runAnchor(const Options& o, const QString& server) {
    Figures f;
    bench::NodeChild anchor;
    const QStringList args{QStringLiteral("--server"), server, QStringLiteral("--bytes"), QString::number(o.bytes),
                           QStringLiteral("--joins"), QString::number(o.joins), QStringLiteral("--message"),
                           QString::number(kMessageBytes), QStringLiteral("--high"), QString::number(kHighWater),
                           QStringLiteral("--timeout-s"), QString::number(o.transferTimeoutS() + 30 * o.joins)};
    if (!anchor.start(QStringLiteral("bench/anchor_host.js"), args)) {
        f.error = QStringLiteral("node bench/anchor_host.js did not start");
        return f;
    }
    const std::optional<QString> pair = anchor.waitLine(QStringLiteral("PAIR "), 15000);
    if (!pair) {
        f.error = QStringLiteral("the anchor did not register: %1").arg(anchor.diagnostics());
        return f;
    }
    bench::NodeChild phone;
    if (!phone.start(QStringLiteral("bench/phone_sink.js"), phoneArgs(o, server, pair->trimmed(), QStringLiteral("bench-anchor-phone")))) {
        f.error = QStringLiteral("node bench/phone_sink.js did not start");
        return f;
    }
    const std::optional<QString> line = anchor.waitLine(QStringLiteral("RESULT "), (o.transferTimeoutS() + 30 * o.joins + 10) * 1000);
    if (!line) {
        f.error = QStringLiteral("no result from the anchor: %1 / phone: %2").arg(anchor.diagnostics(), phone.diagnostics());
        return f;
    }
    const QJsonObject r = QJsonDocument::fromJson(line->toUtf8()).object();
    f.bytes = qint64(r.value(QStringLiteral("bytes")).toDouble());
    f.seconds = r.value(QStringLiteral("seconds")).toDouble();
    f.cpuS = r.value(QStringLiteral("cpuS")).toDouble();
    f.peakRssKiB = long(r.value(QStringLiteral("maxRssKiB")).toDouble());
    for (const QJsonValue& v : r.value(QStringLiteral("openMs")).toArray()) f.openMs.push_back(v.toDouble());
    const QJsonObject p = r.value(QStringLiteral("phone")).toObject();
    f.phoneCpuS = p.value(QStringLiteral("cpuMs")).toDouble() / 1000;
    f.phoneSeconds = p.value(QStringLiteral("elapsedMs")).toDouble() / 1000;
    f.ok = f.bytes >= o.bytes;
    if (!f.ok) f.error = QStringLiteral("the phone reported %1 bytes").arg(f.bytes);
    phone.waitLine(QStringLiteral("DONE "), 1000);
    return f;
}

// The round with the median throughput, so one disturbed round does not decide the figure.
Figures medianRound(std::vector<Figures> rounds) {
    std::sort(rounds.begin(), rounds.end(), [](const Figures& a, const Figures& b) { return a.mbPerS() < b.mbPerS(); });
    return rounds[(rounds.size() - 1) / 2];
}

QString openText(const std::vector<double>& ms) {
    if (ms.empty()) return QStringLiteral("-");
    const auto [lo, hi] = std::minmax_element(ms.begin(), ms.end());
    return QStringLiteral("%1 (%2–%3, n=%4)").arg(bench::median(ms), 0, 'f', 0).arg(*lo, 0, 'f', 0).arg(*hi, 0, 'f', 0).arg(ms.size());
}

int envInt(const char* name, int fallback, int lo, int hi) {
    bool ok = false;
    const int v = qEnvironmentVariableIntValue(name, &ok);
    return ok ? std::clamp(v, lo, hi) : fallback;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const QStringList outside = bench::nonLoopbackInterfaces();
    if (!outside.isEmpty()) {
        std::fprintf(stderr,
                     "refusing to open peer connections with interfaces besides loopback up (%s);\n"
                     "run inside a loopback-only namespace (bench/run does this).\n",
                     qPrintable(outside.join(QStringLiteral(", "))));
        return 2;
    }

    Options o;
    if (qEnvironmentVariableIsSet("BENCH_BYTES")) {
        const auto bytes = bench::parseBytes(qEnvironmentVariable("BENCH_BYTES"));
        if (!bytes) {
            std::fprintf(stderr, "BENCH_BYTES: not a byte count (e.g. 1073741824, 64M, 1G)\n");
            return 2;
        }
        o.bytes = *bytes;
    }
    o.joins = envInt("BENCH_JOINS", 5, 1, 50);
    o.rounds = envInt("BENCH_ROUNDS", 1, 1, 9);

    // A throw-away profile, so the run writes no identity, settings or log into the real
    // one; STUN entries on loopback, so nothing is even looked up outside.
    QTemporaryDir home;
    const QByteArray homePath = QDir(home.path()).absolutePath().toUtf8();
    qputenv("HOME", homePath);
    qputenv("XDG_CONFIG_HOME", homePath + "/.config");
    qputenv("MIROHOST_STUN_HOSTS_19302", "127.0.0.1");
    qputenv("MIROHOST_STUN_HOSTS_3478", "127.0.0.1");
    AppLog::instance().setConsoleEnabled(qEnvironmentVariableIsSet("BENCH_LOG"));

    bench::DevServer server;
    if (!server.start()) {
        std::fprintf(stderr, "the development service server did not start:\n%s\n", qPrintable(server.diagnostics()));
        return 1;
    }
    std::printf("data channel host -> phone simulator on loopback: %.0f MiB in %lld KiB messages, waiting while "
                "bufferedAmount > %lld MiB, unpaced; %d connection(s) timed, %d round(s)\n",
                double(o.bytes) / 1048576, kMessageBytes / 1024, kHighWater / 1048576, o.joins, o.rounds);

    std::vector<Figures> hostRounds, anchorRounds;
    for (int round = 0; round < o.rounds; ++round) {
        // Alternating the order spreads any drift in the machine's load over both sides.
        for (int side = 0; side < 2; ++side) {
            const bool hostTurn = (side == 0) == (round % 2 == 1);
            Figures f = hostTurn ? runHost(o, server.baseUrl()) : runAnchor(o, server.baseUrl());
            std::printf("  round %d %-6s %s\n", round + 1, hostTurn ? "host" : "anchor",
                        f.ok ? qPrintable(QStringLiteral("%1 MB/s, %2 s").arg(f.mbPerS(), 0, 'f', 1).arg(f.seconds, 0, 'f', 1))
                             : qPrintable(QStringLiteral("FAILED: ") + f.error));
            if (!f.ok) return 1;
            (hostTurn ? hostRounds : anchorRounds).push_back(std::move(f));
        }
    }
    const Figures h = medianRound(hostRounds);
    const Figures a = medianRound(anchorRounds);
    std::vector<double> hostOpen, anchorOpen;
    for (const Figures& f : hostRounds) hostOpen.insert(hostOpen.end(), f.openMs.begin(), f.openMs.end());
    for (const Figures& f : anchorRounds) anchorOpen.insert(anchorOpen.end(), f.openMs.begin(), f.openMs.end());
    const double gib = double(o.bytes) / double(qint64(1) << 30);
    const double ratio = a.mbPerS() > 0 ? h.mbPerS() / a.mbPerS() : 0;

    std::printf("\n%-34s %22s %22s\n", "", "host (mirohost_net)", "anchor (node wrtc)");
    const auto row = [](const char* what, const QString& host, const QString& anchor) {
        std::printf("%-34s %22s %22s\n", what, qPrintable(host), qPrintable(anchor));
    };
    const auto num = [](double v, int decimals) { return QString::number(v, 'f', decimals); };
    row("throughput, MB/s (1e6 B/s)", num(h.mbPerS(), 1), num(a.mbPerS(), 1));
    row("transfer time, s", num(h.seconds, 2), num(a.seconds, 2));
    row("sender CPU, s", num(h.cpuS, 2), num(a.cpuS, 2));
    row("sender CPU, s per GiB", num(h.cpuS / gib, 2), num(a.cpuS / gib, 2));
    row("sender peak RSS, MiB", num(h.peakRssKiB / 1024.0, 1), num(a.peakRssKiB / 1024.0, 1));
    row("sender RSS before transfer, MiB", num(h.idleRssKiB / 1024.0, 1), QStringLiteral("-"));
    row("phone CPU while receiving, s", num(h.phoneCpuS, 2), num(a.phoneCpuS, 2));
    row("offer to channel open, ms median", openText(hostOpen), openText(anchorOpen));
    row("drain waits (ended by time-out)", QStringLiteral("%1 (%2)").arg(h.waits).arg(h.waitTimeouts), QStringLiteral("-"));
    if (h.sendRefusals) row("sends refused (queue full)", QString::number(h.sendRefusals), QStringLiteral("-"));
    std::printf("ratio host/anchor throughput: %.2f\n", ratio);

    // One line for bench/run's summary table.
    std::printf("BENCH datachannel figure=%.1f anchor=%.1f ratio=%.2f unit=MB/s cpu_s=%.2f peak_rss_mib=%.1f "
                "idle_rss_mib=%.1f open_ms=%.0f anchor_open_ms=%.0f bytes=%lld\n",
                h.mbPerS(), a.mbPerS(), ratio, h.cpuS, h.peakRssKiB / 1024.0, h.idleRssKiB / 1024.0,
                bench::median(hostOpen), bench::median(anchorOpen), static_cast<long long>(o.bytes));
    return 0;
}
