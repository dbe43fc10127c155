#include "net/rtc/rtc_runtime.h"

#include "core/thread_handover.h"

#include <api/create_peerconnection_factory.h>
#include <api/rtc_event_log/rtc_event_log_factory.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <p2p/base/basic_packet_socket_factory.h>
#include <pc/srtp_session.h>
#include <rtc_base/ssl_stream_adapter.h>
#include <rtc_base/socket.h>
#include <rtc_base/socket_factory.h>
#include <rtc_base/third_party/sigslot/sigslot.h>
#include <rtc_base/logging.h>
#include <rtc_base/ssl_adapter.h>

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QThread>

#include <array>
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

// A UDP socket that costs one system call per datagram, not two or three. Every datagram a
// peer connection sends asks for the socket's local address (getsockname), and every one it
// receives asks the kernel for its arrival time (an ioctl); at tens of thousands of datagrams
// a second those calls cost the network thread more than sending and receiving do. The
// address does not change once bound, and libwebrtc stamps a datagram with the time it reads
// it when no kernel time is given.
class LeanUdpSocket final : public rtc::Socket, public sigslot::has_slots<> {
public:
    explicit LeanUdpSocket(rtc::Socket* inner) : m_inner(inner) {
        m_inner->SignalReadEvent.connect(this, &LeanUdpSocket::forwardRead);
        m_inner->SignalWriteEvent.connect(this, &LeanUdpSocket::forwardWrite);
        m_inner->SignalConnectEvent.connect(this, &LeanUdpSocket::forwardConnect);
        m_inner->SignalCloseEvent.connect(this, &LeanUdpSocket::forwardClose);
    }

    rtc::SocketAddress GetLocalAddress() const override {
        if (m_local.IsNil() || m_local.port() == 0) m_local = m_inner->GetLocalAddress();
        return m_local;
    }
    rtc::SocketAddress GetRemoteAddress() const override { return m_inner->GetRemoteAddress(); }
    int Bind(const rtc::SocketAddress& addr) override {
        m_local.Clear();
        return m_inner->Bind(addr);
    }
    int Connect(const rtc::SocketAddress& addr) override { return m_inner->Connect(addr); }
    int Send(const void* pv, size_t cb) override { return m_inner->Send(pv, cb); }
    int SendTo(const void* pv, size_t cb, const rtc::SocketAddress& addr) override { return m_inner->SendTo(pv, cb, addr); }
    int Recv(void* pv, size_t cb, int64_t* timestamp) override {
        if (timestamp) *timestamp = -1;
        return m_inner->Recv(pv, cb, nullptr);
    }
    int RecvFrom(void* pv, size_t cb, rtc::SocketAddress* paddr, int64_t* timestamp) override {
        if (timestamp) *timestamp = -1;
        return m_inner->RecvFrom(pv, cb, paddr, nullptr);
    }
    int Listen(int backlog) override { return m_inner->Listen(backlog); }
    rtc::Socket* Accept(rtc::SocketAddress* paddr) override { return m_inner->Accept(paddr); }
    int Close() override {
        m_local.Clear();
        return m_inner->Close();
    }
    int GetError() const override { return m_inner->GetError(); }
    void SetError(int error) override { m_inner->SetError(error); }
    ConnState GetState() const override { return m_inner->GetState(); }
    int GetOption(Option opt, int* value) override { return m_inner->GetOption(opt, value); }
    int SetOption(Option opt, int value) override { return m_inner->SetOption(opt, value); }

private:
    void forwardRead(rtc::Socket*) { SignalReadEvent(this); }
    void forwardWrite(rtc::Socket*) { SignalWriteEvent(this); }
    void forwardConnect(rtc::Socket*) { SignalConnectEvent(this); }
    void forwardClose(rtc::Socket*, int error) { SignalCloseEvent(this, error); }

    std::unique_ptr<rtc::Socket> m_inner;
    mutable rtc::SocketAddress m_local;
};

// The network thread's sockets, with UDP ones made lean; TCP ones (TURN over TCP) as they are.
class LeanSocketFactory final : public rtc::SocketFactory {
public:
    explicit LeanSocketFactory(rtc::SocketFactory* inner) : m_inner(inner) {}
    rtc::Socket* CreateSocket(int family, int type) override {
        rtc::Socket* socket = m_inner->CreateSocket(family, type);
        if (!socket || type != SOCK_DGRAM) return socket;
        return new LeanUdpSocket(socket);
    }

private:
    rtc::SocketFactory* m_inner;
};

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
    // libwebrtc initialises libsrtp when a connection's keys are set and shuts it down when
    // the last such connection goes; initialising runs libsrtp's cipher self-tests, which
    // held every new channel's opening back by 60-80 ms here. Phones mostly come one at a
    // time, so each paid it. One idle session held for the program's life keeps it set up.
    {
        std::array<uint32_t, 8> words{};  // 30 bytes used: 16 of key, 14 of salt; it never protects anything
        QRandomGenerator::system()->generate(words.begin(), words.end());
        m_srtpHold = std::make_unique<cricket::SrtpSession>();
        if (!m_srtpHold->SetSend(rtc::kSrtpAes128CmSha1_80, reinterpret_cast<const uint8_t*>(words.data()), 30, {}))
            m_srtpHold.reset();
    }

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
    m_sockets = std::make_unique<LeanSocketFactory>(m_network->socketserver());
    deps.packet_socket_factory = std::make_unique<rtc::BasicPacketSocketFactory>(m_sockets.get());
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
    m_sockets.reset();
    m_srtpHold.reset();
}

void Runtime::shutdown() {
    // Stopping the threads under an open connection would pull them from under it; a
    // connection still open at exit keeps everything alive until the process ends.
    if (!g_runtime || g_runtime->m_livePeers > 0) return;
    delete g_runtime;
    g_runtime = nullptr;
}

} // namespace rtcimpl
