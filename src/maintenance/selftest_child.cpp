// The "--webrtc-selftest" child: exercises the WebRTC component once, the way a phone's
// connection would start, and reports on stdout. The parent judges it by its lines and
// exit code, so the protocol here must stay exact.

#include "maintenance/webrtc_guard.h"

#include "core/app_log.h"
#include "core/cancelled.h"
#include "core/config.h"
#include "core/file_table.h"
#include "net/rtc/rtc_peer_connection.h"

#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <QCoroTask>
#include <QCoroTimer>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

const QString kTag = QStringLiteral("selftest");
constexpr auto kInternalTimeout = 12s;
constexpr auto kGatherTime = 3s;

// Protocol lines go out whole and at once: the parent reads them live, and after a native
// crash only what was flushed remains.
std::mutex g_stdoutMutex;

void printLineLocked(const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void printLine(const QString& line) {
    std::lock_guard lock(g_stdoutMutex);
    printLineLocked(line);
}

void beginPhase(const QString& phase) {
    AppLog::i(kTag, QStringLiteral("子进程阶段: ") + phase);
    printLine(QStringLiteral("P2P_SELFTEST_PHASE=") + phase);
}

// The 12-second limit runs on its own thread rather than on the event loop: a WebRTC call
// that hangs blocks the main thread, and the limit must still fire then.
class Watchdog {
public:
    Watchdog() : m_thread([this] { run(); }) {}
    ~Watchdog() { cancel(); }

    void cancel() {
        {
            std::lock_guard lock(m_mutex);
            m_cancelled = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

private:
    void run() {
        std::unique_lock lock(m_mutex);
        if (m_wake.wait_for(lock, kInternalTimeout, [this] { return m_cancelled; })) return;
        // Held until the process ends, so no phase line follows the result.
        std::lock_guard out(g_stdoutMutex);
        printLineLocked(QStringLiteral("P2P_SELFTEST_RESULT=timeout"));
        AppLog::e(kTag, QStringLiteral("子进程内部超时（12s）"));
        AppLog::instance().flushBlocking(2000);
        std::fflush(stdout);
        // At once: the component may be stuck in a call that would never return.
        std::_Exit(3);
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_cancelled = false;
    std::thread m_thread;
};

// Test switch for the guard's end-to-end tests, which need a child that fails in each of
// the ways a broken component does: MIROHOST_SELFTEST_FAULT = error | crash | hang.
QByteArray injectedFault() { return qgetenv("MIROHOST_SELFTEST_FAULT").trimmed().toLower(); }

// The same public STUN entries a phone's connection starts with, then the TURN servers the
// host saved from its last configuration.
QList<RtcIceServer> selfTestIceServers() {
    const AppConfig& config = AppConfig::current();
    QList<RtcIceServer> servers;
    for (const QString& host : config.stunHosts19302) servers << RtcIceServer::stun(host, 19302);
    const QString serverHost = QUrl(config.serverUrl).host();
    if (!serverHost.isEmpty()) servers << RtcIceServer::stun(serverHost, 3478);
    for (const QString& host : config.stunHosts3478) servers << RtcIceServer::stun(host, 3478);

    try {
        QFile file(FileTable::selftestTurnFile());
        if (!file.open(QIODevice::ReadOnly)) return servers;
        const QJsonObject turn = QJsonDocument::fromJson(file.readAll()).object();
        const QString username = turn.value(QLatin1String("username")).toString();
        const QString credential = turn.value(QLatin1String("credential")).toString();
        for (const QJsonValue& url : turn.value(QLatin1String("urls")).toArray()) {
            const QString text = url.isString() ? url.toString() : url.toVariant().toString();
            if (!text.isEmpty()) servers << RtcIceServer{{text}, username, credential};
        }
    } catch (...) {
        // A missing or unreadable TURN file leaves the test on the STUN servers.
    }
    return servers;
}

struct Outcome {
    bool finished = false;
    bool ok = false;
    QString error;
};

QCoro::Task<> runPhases(Outcome* outcome, QEventLoop* loop) {
    const QByteArray fault = injectedFault();
    std::unique_ptr<RtcPeerConnection> pc;
    try {
        beginPhase(QStringLiteral("start"));
        const QList<RtcIceServer> servers = selfTestIceServers();

        beginPhase(QStringLiteral("createPeerConnection"));
        if (fault == "error") throw RtcError(QStringLiteral("injected failure"));
        if (fault == "crash") std::abort();
        pc = RtcPeerConnection::create(servers);

        beginPhase(QStringLiteral("createDataChannel"));
        pc->createDataChannel(QStringLiteral("selftest"));

        beginPhase(QStringLiteral("createOffer"));
        auto creating = pc->createOffer();
        const RtcDescription offer = co_await creating;

        // Setting the offer starts gathering against the STUN and TURN servers.
        beginPhase(QStringLiteral("setLocalDescription"));
        auto setting = pc->setLocalDescription(offer);
        co_await setting;

        beginPhase(QStringLiteral("waitIce"));
        auto gathering = QCoro::sleepFor(fault == "hang" ? 4 * kInternalTimeout : kGatherTime);
        co_await gathering;

        beginPhase(QStringLiteral("close"));
        pc->close();
        pc.reset();
        outcome->ok = true;
    } catch (const std::exception& e) {
        outcome->error = QString::fromUtf8(e.what());
    } catch (...) {
        rethrowCancellation();
        outcome->error = QStringLiteral("unknown error");
    }
    if (!outcome->ok && outcome->error.isEmpty()) outcome->error = QStringLiteral("unknown error");
    outcome->finished = true;
    loop->quit();
}

} // namespace

int WebRtcGuard::runSelfTestChild() {
    AppLog::instance().init();
    Watchdog watchdog;

    Outcome outcome;
    QEventLoop loop;
    // Started here and driven by the loop below; quitting before exec() would be lost,
    // hence the check.
    runPhases(&outcome, &loop);
    if (!outcome.finished) loop.exec();

    watchdog.cancel();
    if (outcome.ok) {
        AppLog::instance().flushBlocking(3000);
        printLine(QStringLiteral("P2P_SELFTEST_RESULT=ok"));
        return 0;
    }
    AppLog::e(kTag, QStringLiteral("自检子进程执行失败"), outcome.error);
    AppLog::instance().flushBlocking(3000);
    printLine(QStringLiteral("P2P_SELFTEST_RESULT=error:") + outcome.error);
    return 2;
}
