#pragma once

// Internal to the WebRTC layer: the one libwebrtc factory of the process, its threads, and
// the road from libwebrtc's threads to the Qt main thread. Includes libwebrtc headers, so
// it is only included by this folder's sources (built with QT_NO_KEYWORDS, since Qt's
// "emit" and friends collide with libwebrtc's sigslot).

#include <api/peer_connection_interface.h>
#include <rtc_base/thread.h>

#include <QObject>

#include <functional>
#include <memory>

namespace cricket {
class SrtpSession;
}

namespace rtcimpl {

// Which object a queued event is for. Only the main thread reads or writes `owner`; the
// object clears it when it closes, which drops every event still in the queue for it.
struct Link {
    QObject* owner = nullptr;
};

class Runtime {
public:
    // Created on first use, on the main thread: the factory and its network, worker and
    // signalling threads. Torn down when the QCoreApplication ends, provided no peer
    // connection is still open (a connection left open keeps them alive until exit).
    static Runtime& instance();

    webrtc::PeerConnectionFactoryInterface* factory() const { return m_factory.get(); }
    void peerOpened() { ++m_livePeers; }
    void peerClosed() { --m_livePeers; }

    // Runs `fn` on the Qt main thread, after everything posted before it. Callable from any
    // thread at any time.
    static void postToMain(std::function<void()> fn);

    // Posts `fn(owner)` to the main thread; it runs only if `link` still has its owner then.
    template <class Owner, class Fn>
    static void deliver(const std::shared_ptr<Link>& link, Fn fn) {
        postToMain([link, fn = std::move(fn)]() mutable {
            if (QObject* owner = link->owner) fn(static_cast<Owner*>(owner));
        });
    }

private:
    Runtime();
    ~Runtime();
    static void shutdown();

    std::unique_ptr<cricket::SrtpSession> m_srtpHold;
    std::unique_ptr<rtc::SocketFactory> m_sockets;  // used by the network thread; outlives it
    std::unique_ptr<rtc::Thread> m_network;
    std::unique_ptr<rtc::Thread> m_worker;
    std::unique_ptr<rtc::Thread> m_signaling;
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> m_factory;
    int m_livePeers = 0;
};

} // namespace rtcimpl
