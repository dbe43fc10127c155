// Raw data-channel throughput between the host and a phone on loopback, in both directions
// (host -> phone and phone -> host), and the time from createPeerConnectionAndOffer to an
// open channel, each beside its anchor: a stand-in host on Node's WebRTC stack
// (bench/anchor_host.js) doing the same thing in the same run, with the same ICE servers.
// Both talk to the same phone (bench/bench_phone.js, on the phone simulator), so only the
// host's side differs between the two figures of a direction.
//
// "Raw" means unpaced: the host's send permits (the session's rate limiter) are not asked,
// so these are the ceilings that transfers are measured against: host -> phone for
// downloads, phone -> host for uploads. Messages are 256 KiB; the sender waits while the
// channel's bufferedAmount is above 2 MiB. Every message carries the pattern of
// bench/pattern.js and the receiver compares every byte with it: a run whose content
// differs fails.
//
// Environment: BENCH_BYTES (default 1G; suffixes K, M, G are binary), BENCH_JOINS
// (connections timed for opening, default 5; the last one carries the transfer),
// BENCH_ROUNDS (default 5; rounds alternate which of anchor and host goes first, and which
// direction; the median round is shown with the spread of all rounds beside it, since one
// figure hides how far a side swings from round to round), BENCH_LOG=1 (the host's log on the
// console).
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
#include <QFile>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr qint64 kMessageBytes = bench::pattern::kMaxMessage;
constexpr qint64 kHighWater = 2'097'152;

// down: host -> phone, the direction of downloads; up: phone -> host, that of uploads.
enum class Direction { down, up };
constexpr std::array kDirections{Direction::down, Direction::up};

const char* directionName(Direction d) { return d == Direction::down ? "down" : "up"; }
const char* directionText(Direction d) { return d == Direction::down ? "host -> phone" : "phone -> host"; }

struct Options {
    qint64 bytes = qint64(1) << 30;
    int joins = 5;
    int rounds = 5;
    QJsonArray iceServers;  // what the host's connections use, given to the anchor as well
    // Generous: even 2 MB/s finishes; a stuck transfer still ends.
    int transferTimeoutS() const { return 60 + int(bytes / 2'000'000); }
};

struct Figures {
    bool ok = false;
    QString error;
    qint64 bytes = 0;
    qint64 messages = 0;
    double seconds = 0;
    double cpuS = 0;      // the host's side: sending (down) or receiving (up)
    long idleRssKiB = 0;  // host only: after the connections opened, before the transfer
    long peakRssKiB = 0;
    std::vector<double> openMs;
    double phoneCpuS = 0;
    qint64 sendRefusals = 0;
    qint64 waits = 0;
    qint64 waitTimeouts = 0;
    qint64 drops = -1;  // datagrams dropped on a full receive buffer, either side (-1: unknown)
    double mbPerS() const { return seconds > 0 ? double(bytes) / seconds / 1e6 : 0; }
};

// The receiver's account of the content, judged the same way for every side: every byte
// arrived and every message matched the pattern.
void judge(Figures& f, const Options& o, qint64 badMessages, const QString& firstBad) {
    if (f.bytes < o.bytes) {
        f.error = QStringLiteral("%1 of %2 bytes arrived").arg(f.bytes).arg(o.bytes);
    } else if (badMessages > 0) {
        f.error = QStringLiteral("%1 of %2 messages differed from the pattern, the first: %3")
                      .arg(badMessages).arg(f.messages).arg(firstBad);
    }
    f.ok = f.error.isEmpty();
}

// Datagrams the namespace's UDP dropped because a receiver's buffer was full, IPv4 and IPv6:
// every one is an SCTP loss, and the sender's window halves for it, so they explain rounds
// that fall far below the others. -1 when the counters cannot be read.
qint64 udpReceiveDrops() {
    qint64 total = 0;
    bool seen = false;
    QFile v4(QStringLiteral("/proc/net/snmp"));
    if (v4.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = v4.readAll().split('\n');
        for (int i = 0; i + 1 < lines.size(); ++i) {
            if (!lines[i].startsWith("Udp: ") || !lines[i + 1].startsWith("Udp: ")) continue;
            const QList<QByteArray> names = lines[i].simplified().split(' ');
            const QList<QByteArray> values = lines[i + 1].simplified().split(' ');
            const qsizetype at = names.indexOf("RcvbufErrors");
            if (at > 0 && at < values.size()) total += values[at].toLongLong(), seen = true;
            break;
        }
    }
    QFile v6(QStringLiteral("/proc/net/snmp6"));
    if (v6.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : v6.readAll().split('\n')) {
            const QList<QByteArray> kv = line.simplified().split(' ');
            if (kv.size() == 2 && kv[0] == "Udp6RcvbufErrors") total += kv[1].toLongLong(), seen = true;
        }
    }
    return seen ? total : -1;
}

QStringList phoneArgs(const Options& o, Direction d, const QString& server, const QString& pair, const QString& deviceId) {
    return {QStringLiteral("--server"), server, QStringLiteral("--pair"), pair, QStringLiteral("--bytes"), QString::number(o.bytes),
            QStringLiteral("--direction"), QString::fromLatin1(directionName(d)),
            QStringLiteral("--message"), QString::number(kMessageBytes), QStringLiteral("--high"), QString::number(kHighWater),
            QStringLiteral("--joins"), QString::number(o.joins), QStringLiteral("--device-id"), deviceId,
            QStringLiteral("--timeout-s"), QString::number(o.transferTimeoutS() + 30 * o.joins)};
}

// Sends `total` bytes as fast as the channel takes them: 256 KiB pattern messages, stopping
// whenever the buffer is above 2 MiB and going on when bufferedAmountLow says it drained.
// Bounded by the message count and the deadline. Callbacks rather than a coroutine: QCoro's
// signal-with-time-out helper awaits a temporary, which g++ 12 mishandles (it crashed here).
class SendPump {
public:
    QString error;
    qint64 refusals = 0;
    qint64 waits = 0;
    qint64 waitTimeouts = 0;  // waits ended by the guard timer rather than bufferedAmountLow
    bool finished = false;

    SendPump(RtcDataChannel* dc, qint64 total, int timeoutMs) : m_dc(dc), m_total(total), m_deadline(timeoutMs) {
        m_chunk = bench::pattern::make(kMessageBytes);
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
            // Stamped in place: sendBinary copies the bytes, and m_chunk is shared with
            // nothing, so this writes no copy of its own.
            bench::pattern::stamp(m_chunk.data(), n, quint64(m_index));
            const QByteArray piece = n == kMessageBytes ? m_chunk : QByteArray::fromRawData(m_chunk.constData(), n);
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

QString messageType(const QVariant& data) {
    if (data.typeId() != QMetaType::QString) return {};
    return QJsonDocument::fromJson(data.toString().toUtf8()).object().value(QStringLiteral("type")).toString();
}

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
    QString serverBaseUrl() const override { return baseUrl.isEmpty() ? link.baseUrl() : baseUrl; }
    void onConnectionChanged(const QString& clientId, bool up) override { connectionChanged(clientId, up); }
    // The server's base before the link has connected (the ICE list names its host).
    QString baseUrl;
    void onData(const QString& clientId, const QVariant& data) override { received(clientId, data); }
};

Figures runHost(const Options& o, Direction dir, const QString& server) {
    Figures f;
    BenchHost host;
    PeerSessionManager& svc = host.svc;
    QElapsedTimer clock;
    clock.start();
    const auto nowS = [&clock] { return double(clock.nsecsElapsed()) / 1e9; };
    QString pairCode;
    QHash<QString, qint64> joinedAtNs;
    QString transferId;
    int opened = 0;
    // The phone's report: "bench-done" (down: what it received) or "bench-sent" (up).
    std::optional<QJsonObject> report;
    double endS = 0;  // down: the report's arrival; up: the last byte's
    double cpuAtEnd = 0;
    bench::PatternCheck check;  // up: what the host received
    bool receiving = false;

    host.registered = [&](const QString& code) { pairCode = code; };
    host.joined = [&](const PhoneJoin& join) {
        joinedAtNs.insert(join.clientId, clock.nsecsElapsed());
        // As the host does for every joining phone until admission decides otherwise.
        detach(svc.createPeerConnectionAndOffer(join.clientId, join.name, join.deviceId, std::nullopt));
    };
    host.connectionChanged = [&](const QString& id, bool up) {
        // Called for the peer connection's state too: only the channel's opening counts.
        PeerSession* s = svc.session(id);
        if (!up || !s || !s->channel() || !s->channel()->isOpen() || !joinedAtNs.contains(id)) return;
        f.openMs.push_back(double(clock.nsecsElapsed() - joinedAtNs.take(id)) / 1e6);
        transferId = id;
        ++opened;
    };
    host.received = [&](const QString& id, const QVariant& data) {
        if (id != transferId) return;
        if (data.typeId() == QMetaType::QByteArray) {
            if (!receiving) return;
            check.add(data.toByteArray());
            if (check.bytes() >= o.bytes) {
                endS = nowS();
                cpuAtEnd = bench::processCpuSeconds();
                receiving = false;
            }
            return;
        }
        const QString type = messageType(data);
        if (dir == Direction::down && type == QLatin1String("bench-done")) {
            endS = nowS();
            cpuAtEnd = bench::processCpuSeconds();
            report = QJsonDocument::fromJson(data.toString().toUtf8()).object();
        } else if (dir == Direction::up && type == QLatin1String("bench-sent")) {
            report = QJsonDocument::fromJson(data.toString().toUtf8()).object();
            if (PeerSession* s = svc.session(id); s && s->channel()) s->channel()->sendText(QStringLiteral(R"({"type":"bench-bye"})"));
        }
    };

    if (!bench::runTask(host.link.connect(server), 15000) || !bench::spinUntil([&] { return !pairCode.isEmpty(); }, 15000)) {
        f.error = QStringLiteral("the host did not register with the service server");
        return f;
    }
    bench::NodeChild phone;
    if (!phone.start(QStringLiteral("bench/bench_phone.js"),
                     phoneArgs(o, dir, server, pairCode, QStringLiteral("bench-host-phone-%1").arg(QLatin1String(directionName(dir)))))) {
        f.error = QStringLiteral("node bench/bench_phone.js did not start");
        return f;
    }
    if (!bench::spinUntil([&] { return opened >= o.joins || !phone.running(); }, 30000 * o.joins) || opened < o.joins) {
        f.error = QStringLiteral("%1 of %2 channels opened; phone: %3").arg(opened).arg(o.joins).arg(phone.diagnostics());
        return f;
    }
    // Let the last opening's follow-ups (path probe, statistics) pass before taking the idle figure.
    bench::spinUntil([] { return false; }, 3000);
    f.idleRssKiB = bench::currentRssKiB();
    bench::resetPeakRss();

    PeerSession* s = svc.session(transferId);
    RtcDataChannel* dc = s ? s->channel() : nullptr;
    const double cpu0 = bench::processCpuSeconds();
    const qint64 drops0 = udpReceiveDrops();
    const double t0 = nowS();
    SendPump sending(dir == Direction::down ? dc : nullptr, dir == Direction::down ? o.bytes : 0, o.transferTimeoutS() * 1000);
    if (dir == Direction::down) {
        sending.start();
    } else {
        // The window runs from asking the phone to send to the last byte's arrival.
        receiving = true;
        if (!dc || !dc->sendText(QStringLiteral(R"({"type":"bench-go"})"))) {
            f.error = QStringLiteral("the channel closed before the transfer");
            return f;
        }
    }
    // The channel is ordered: the phone's report comes after everything it received or sent.
    bench::spinUntil([&] { return report.has_value() || !sending.error.isEmpty() || !phone.running(); },
                     o.transferTimeoutS() * 1000 + 10000);
    // A phone that left at once after its report: the report may still be on its way.
    if (!report && sending.error.isEmpty()) bench::spinUntil([&] { return report.has_value(); }, 2000);
    sending.stop();
    receiving = false;
    if (const qint64 drops1 = udpReceiveDrops(); drops0 >= 0 && drops1 >= 0) f.drops = drops1 - drops0;
    f.sendRefusals = sending.refusals;
    f.waits = sending.waits;
    f.waitTimeouts = sending.waitTimeouts;
    f.peakRssKiB = bench::peakRssKiB();
    if (!report || endS <= 0) {
        f.error = !sending.error.isEmpty() ? sending.error
                  : report                 ? QStringLiteral("the phone sent everything, %1 bytes arrived").arg(check.bytes())
                                           : QStringLiteral("no report from the phone; phone: %1").arg(phone.diagnostics());
        return f;
    }
    f.seconds = endS - t0;
    f.cpuS = cpuAtEnd - cpu0;
    f.phoneCpuS = report->value(QStringLiteral("cpuMs")).toDouble() / 1000;
    if (dir == Direction::down) {
        f.bytes = qint64(report->value(QStringLiteral("bytes")).toDouble());
        f.messages = qint64(report->value(QStringLiteral("messages")).toDouble());
        judge(f, o, qint64(report->value(QStringLiteral("badMessages")).toDouble()),
              QString::fromUtf8(QJsonDocument(report->value(QStringLiteral("firstBad")).toObject()).toJson(QJsonDocument::Compact)));
    } else {
        f.bytes = check.bytes();
        f.messages = check.messages();
        judge(f, o, check.badMessages(), check.firstBad());
    }
    phone.waitLine(QStringLiteral("DONE "), 1000);
    // The phone leaves by itself once the last message (the report, or "bench-bye") is through.
    phone.waitExit(3000);
    bench::runTask(svc.dispose(), 10000);
    bench::runTask(host.link.dispose(), 10000);
    return f;
}

Figures runAnchor(const Options& o, Direction dir, const QString& server) {
    Figures f;
    bench::NodeChild anchor;
    const qint64 drops0 = udpReceiveDrops();
    const QStringList args{QStringLiteral("--server"), server, QStringLiteral("--bytes"), QString::number(o.bytes),
                           QStringLiteral("--direction"), QString::fromLatin1(directionName(dir)),
                           QStringLiteral("--ice"), QString::fromUtf8(QJsonDocument(o.iceServers).toJson(QJsonDocument::Compact)),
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
    if (!phone.start(QStringLiteral("bench/bench_phone.js"),
                     phoneArgs(o, dir, server, pair->trimmed(), QStringLiteral("bench-anchor-phone-%1").arg(QLatin1String(directionName(dir)))))) {
        f.error = QStringLiteral("node bench/bench_phone.js did not start");
        return f;
    }
    const std::optional<QString> line = anchor.waitLine(QStringLiteral("RESULT "), (o.transferTimeoutS() + 30 * o.joins + 10) * 1000);
    if (!line) {
        f.error = QStringLiteral("no result from the anchor: %1 / phone: %2").arg(anchor.diagnostics(), phone.diagnostics());
        return f;
    }
    if (const qint64 drops1 = udpReceiveDrops(); drops0 >= 0 && drops1 >= 0) f.drops = drops1 - drops0;
    const QJsonObject r = QJsonDocument::fromJson(line->toUtf8()).object();
    f.bytes = qint64(r.value(QStringLiteral("bytes")).toDouble());
    f.seconds = r.value(QStringLiteral("seconds")).toDouble();
    f.cpuS = r.value(QStringLiteral("cpuS")).toDouble();
    f.peakRssKiB = long(r.value(QStringLiteral("maxRssKiB")).toDouble());
    for (const QJsonValue& v : r.value(QStringLiteral("openMs")).toArray()) f.openMs.push_back(v.toDouble());
    f.phoneCpuS = r.value(QStringLiteral("phone")).toObject().value(QStringLiteral("cpuMs")).toDouble() / 1000;
    const QJsonObject content = r.value(QStringLiteral("content")).toObject();
    f.messages = qint64(content.value(QStringLiteral("messages")).toDouble());
    judge(f, o, qint64(content.value(QStringLiteral("badMessages")).toDouble(1)),
          QString::fromUtf8(QJsonDocument(content.value(QStringLiteral("firstBad")).toObject()).toJson(QJsonDocument::Compact)));
    phone.waitLine(QStringLiteral("DONE "), 1000);
    anchor.waitExit(3000);
    return f;
}

// The round with the median throughput (the slower of the middle two for an even count), so
// one disturbed round does not decide the figure.
Figures medianRound(std::vector<Figures> rounds) {
    std::sort(rounds.begin(), rounds.end(), [](const Figures& a, const Figures& b) { return a.mbPerS() < b.mbPerS(); });
    return rounds[(rounds.size() - 1) / 2];
}

// "min–max" of the rounds' throughput, and that width as a share of the median.
struct Spread {
    double lo = 0, hi = 0, median = 0;
    double width() const { return median > 0 ? (hi - lo) / median : 0; }
    QString text() const { return QStringLiteral("%1–%2").arg(lo, 0, 'f', 1).arg(hi, 0, 'f', 1); }
};
Spread spreadOf(const std::vector<Figures>& rounds) {
    std::vector<double> v;
    for (const Figures& f : rounds) v.push_back(f.mbPerS());
    if (v.empty()) return {};
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return {*lo, *hi, bench::median(v)};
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

QJsonArray iceServersJson(const QList<RtcIceServer>& servers) {
    QJsonArray out;
    for (const RtcIceServer& s : servers) {
        QJsonObject entry{{QStringLiteral("urls"), QJsonArray::fromStringList(s.urls)}};
        if (!s.username.isEmpty()) entry.insert(QStringLiteral("username"), s.username);
        if (!s.credential.isEmpty()) entry.insert(QStringLiteral("credential"), s.credential);
        out.append(entry);
    }
    return out;
}

struct Results {
    std::vector<Figures> host, anchor;
};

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
    o.rounds = envInt("BENCH_ROUNDS", 2, 1, 9);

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
    {
        // The list the host's own connections are made with (no TURN: the server has none).
        BenchHost probe;
        probe.baseUrl = server.baseUrl();
        o.iceServers = iceServersJson(probe.svc.iceServers(false));
    }
    QStringList iceText;
    for (const QJsonValue& v : o.iceServers) iceText << v.toObject().value(QStringLiteral("urls")).toVariant().toStringList();
    std::printf("data channel, host -> phone and phone -> host, with the phone simulator on loopback: %.0f MiB in %lld KiB "
                "messages (every byte checked), waiting while bufferedAmount > %lld MiB, unpaced; %d connection(s) timed, "
                "%d round(s); ICE servers of both hosts: %s\n",
                double(o.bytes) / 1048576, kMessageBytes / 1024, kHighWater / 1048576, o.joins, o.rounds,
                qPrintable(iceText.join(QStringLiteral(" "))));

    std::array<Results, kDirections.size()> results;
    for (int round = 0; round < o.rounds; ++round) {
        // Alternating the order of the directions, and of anchor and host within each, spreads
        // any drift in the machine's load over every figure.
        for (size_t step = 0; step < kDirections.size(); ++step) {
            const size_t index = round % 2 == 0 ? step : kDirections.size() - 1 - step;
            const Direction dir = kDirections[index];
            for (int side = 0; side < 2; ++side) {
                const bool hostTurn = (side == 0) == (round % 2 == 1);
                Figures f = hostTurn ? runHost(o, dir, server.baseUrl()) : runAnchor(o, dir, server.baseUrl());
                const double fgib = double(f.bytes) / double(qint64(1) << 30);
                std::printf("  round %d %-13s %-6s %s\n", round + 1, directionText(dir), hostTurn ? "host" : "anchor",
                            f.ok ? qPrintable(QStringLiteral("%1 MB/s, %2 s, CPU s/GiB host side %3 phone %4, %5 datagrams dropped, content ok")
                                                  .arg(f.mbPerS(), 0, 'f', 1).arg(f.seconds, 0, 'f', 1)
                                                  .arg(fgib > 0 ? f.cpuS / fgib : 0, 0, 'f', 2)
                                                  .arg(fgib > 0 ? f.phoneCpuS / fgib : 0, 0, 'f', 2)
                                                  .arg(f.drops))
                                 : qPrintable(QStringLiteral("FAILED: ") + f.error));
                if (!f.ok) return 1;
                (hostTurn ? results[index].host : results[index].anchor).push_back(std::move(f));
            }
        }
    }

    const double gib = double(o.bytes) / double(qint64(1) << 30);
    const auto row = [](const char* what, const QString& host, const QString& anchor) {
        std::printf("%-36s %22s %22s\n", what, qPrintable(host), qPrintable(anchor));
    };
    const auto num = [](double v, int decimals) { return QString::number(v, 'f', decimals); };
    QStringList benchLines;
    for (size_t index = 0; index < kDirections.size(); ++index) {
        const Direction dir = kDirections[index];
        const Results& r = results[index];
        const Figures h = medianRound(r.host);
        const Figures a = medianRound(r.anchor);
        std::vector<double> hostOpen, anchorOpen;
        for (const Figures& f : r.host) hostOpen.insert(hostOpen.end(), f.openMs.begin(), f.openMs.end());
        for (const Figures& f : r.anchor) anchorOpen.insert(anchorOpen.end(), f.openMs.begin(), f.openMs.end());
        const Spread hs = spreadOf(r.host);
        const Spread as = spreadOf(r.anchor);
        const double ratio = a.mbPerS() > 0 ? h.mbPerS() / a.mbPerS() : 0;
        const bool hostSends = dir == Direction::down;

        std::printf("\n%s (%s)\n", directionText(dir), hostSends ? "the host sends: the ceiling of downloads"
                                                                 : "the host receives: the ceiling of uploads");
        std::printf("%-36s %22s %22s\n", "", "host (mirohost_net)", "anchor (node wrtc)");
        row("throughput, MB/s (1e6 B/s), median", num(h.mbPerS(), 1), num(a.mbPerS(), 1));
        row("  spread of the rounds, MB/s", hs.text(), as.text());
        row("  spread as a share of the median", QStringLiteral("%1 %").arg(hs.width() * 100, 0, 'f', 0),
            QStringLiteral("%1 %").arg(as.width() * 100, 0, 'f', 0));
        row("transfer time, s", num(h.seconds, 2), num(a.seconds, 2));
        row(hostSends ? "host-side CPU (sending), s" : "host-side CPU (receiving), s", num(h.cpuS, 2), num(a.cpuS, 2));
        row("host-side CPU, s per GiB", num(h.cpuS / gib, 2), num(a.cpuS / gib, 2));
        row("host-side peak RSS, MiB", num(h.peakRssKiB / 1024.0, 1), num(a.peakRssKiB / 1024.0, 1));
        row("host-side RSS before transfer, MiB", num(h.idleRssKiB / 1024.0, 1), QStringLiteral("-"));
        row(hostSends ? "phone CPU while receiving, s" : "phone CPU while sending, s", num(h.phoneCpuS, 2), num(a.phoneCpuS, 2));
        row("phone CPU, s per GiB", num(h.phoneCpuS / gib, 2), num(a.phoneCpuS / gib, 2));
        const auto dropsText = [](const std::vector<Figures>& rounds) {
            QStringList parts;
            for (const Figures& f : rounds) parts << QString::number(f.drops);
            return parts.join(QLatin1Char(' '));
        };
        row("datagrams dropped, each round", dropsText(r.host), dropsText(r.anchor));
        row("messages, all matching the pattern", QString::number(h.messages), QString::number(a.messages));
        row("offer to channel open, ms median", openText(hostOpen), openText(anchorOpen));
        if (hostSends) {
            row("drain waits (ended by time-out)", QStringLiteral("%1 (%2)").arg(h.waits).arg(h.waitTimeouts), QStringLiteral("-"));
            if (h.sendRefusals) row("sends refused (queue full)", QString::number(h.sendRefusals), QStringLiteral("-"));
        }
        std::printf("ratio host/anchor throughput, %s: %.2f\n", directionText(dir), ratio);

        // One line per direction for bench/run's summary table.
        benchLines << QString::asprintf(
            "BENCH datachannel.%s figure=%.1f anchor=%.1f ratio=%.2f unit=MB/s content=ok spread=%s anchor_spread=%s "
            "cpu_s=%.2f cpu_s_per_gib=%.2f anchor_cpu_s_per_gib=%.2f phone_cpu_s_per_gib=%.2f peak_rss_mib=%.1f "
            "idle_rss_mib=%.1f open_ms=%.0f anchor_open_ms=%.0f rounds=%d bytes=%lld",
            directionName(dir), h.mbPerS(), a.mbPerS(), ratio, qPrintable(hs.text()), qPrintable(as.text()), h.cpuS,
            h.cpuS / gib, a.cpuS / gib, h.phoneCpuS / gib, h.peakRssKiB / 1024.0, h.idleRssKiB / 1024.0,
            bench::median(hostOpen), bench::median(anchorOpen), o.rounds, static_cast<long long>(o.bytes));
    }
    std::printf("\n");
    for (const QString& line : benchLines) std::printf("%s\n", qPrintable(line));
    return 0;
}
