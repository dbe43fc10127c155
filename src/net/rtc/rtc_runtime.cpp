#include "net/rtc/rtc_runtime.h"

#include "core/thread_handover.h"

#include <api/create_peerconnection_factory.h>
#include <api/rtc_event_log/rtc_event_log_factory.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <rtc_base/logging.h>
#include <rtc_base/ssl_adapter.h>

#include <QCoreApplication>
#include <QThread>

#include <atomic>

namespace rtcimpl {

namespace {

Runtime* g_runtime = nullptr;
// Receiver of every event posted from libwebrtc's threads. It is never deleted: a late
// post must always find a live object, and Qt drops events of objects that are gone.
std::atomic<QObject*> g_mainDispatcher{nullptr};

// libwebrtc logs to stderr at info level by default. The self-test's parent reads the
// child's stderr as the failure detail, so it stays quiet unless asked for:
// MIROHOST_RTC_LOG = verbose | info | warning | error.
void configureLogging() {
    const QByteArray wanted = qgetenv("MIROHOST_RTC_LOG").trimmed().toLower();
    rtc::LoggingSeverity severity = rtc::LS_NONE;
    if (wanted == "verbose") severity = rtc::LS_VERBOSE;
    else if (wanted == "info") severity = rtc::LS_INFO;
    else if (wanted == "warning") severity = rtc::LS_WARNING;
    else if (wanted == "error") severity = rtc::LS_ERROR;
    rtc::LogMessage::LogToDebug(severity);
    rtc::LogMessage::LogTimestamps(severity != rtc::LS_NONE);
}

} // namespace

Runtime& Runtime::instance() {
    if (!g_runtime) {
        if (!g_mainDispatcher.load()) {
            auto* dispatcher = new QObject;
            if (QCoreApplication* app = QCoreApplication::instance()) dispatcher->moveToThread(app->thread());
            g_mainDispatcher.store(dispatcher);
        }
        g_runtime = new Runtime;
        qAddPostRoutine(&Runtime::shutdown);
    }
    return *g_runtime;
}

void Runtime::postToMain(std::function<void()> fn) {
    Handover::postQueued(g_mainDispatcher.load(), std::move(fn));
}

Runtime::Runtime() {
    configureLogging();
    rtc::InitializeSSL();

    m_network = rtc::Thread::CreateWithSocketServer();
    m_network->SetName("rtc-network", nullptr);
    m_network->Start();
    m_worker = rtc::Thread::Create();
    m_worker->SetName("rtc-worker", nullptr);
    m_worker->Start();
    m_signaling = rtc::Thread::Create();
    m_signaling->SetName("rtc-signaling", nullptr);
    m_signaling->Start();

    // Data channels only: no media engine, no call factory, no audio or video devices.
    webrtc::PeerConnectionFactoryDependencies deps;
    deps.network_thread = m_network.get();
    deps.worker_thread = m_worker.get();
    deps.signaling_thread = m_signaling.get();
    deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
    deps.event_log_factory = std::make_unique<webrtc::RtcEventLogFactory>(deps.task_queue_factory.get());
    m_factory = webrtc::CreateModularPeerConnectionFactory(std::move(deps));

    // libwebrtc skips loopback interfaces by default. Gathering on every interface is what
    // browsers do, and it keeps a machine whose only network is loopback reachable.
    if (m_factory) {
        webrtc::PeerConnectionFactoryInterface::Options options;
        options.network_ignore_mask = 0;
        m_factory->SetOptions(options);
    }
}

Runtime::~Runtime() {
    // The factory is released on its signalling thread, so the threads stop after it.
    m_factory = nullptr;
    m_signaling.reset();
    m_worker.reset();
    m_network.reset();
}

void Runtime::shutdown() {
    // Stopping the threads under an open connection would pull them from under it; a
    // connection still open at exit keeps everything alive until the process ends.
    if (!g_runtime || g_runtime->m_livePeers > 0) return;
    delete g_runtime;
    g_runtime = nullptr;
}

} // namespace rtcimpl
