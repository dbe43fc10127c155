#include "platform/platform.h"

#include <QSocketNotifier>

#include <csignal>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Platform {

namespace {
// A signal handler may do almost nothing: it writes one byte into a socket pair, and the
// event loop reads it like any other input.
int g_signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}
} // namespace

void onTerminationRequest(QObject* context, std::function<void()> handler) {
    if (g_signalPipe[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signalPipe) != 0) return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [handler = std::move(handler)] {
        char bytes[64];
        while (::read(g_signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        handler();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

void endWithParent() {
    // The parent names itself: one that ended before this process even started to look has already
    // handed it to another parent.
    bool named = false;
    const qint64 expected = qEnvironmentVariableIntValue("MIROHOST_PARENT_PID", &named);
    const pid_t parent = named ? static_cast<pid_t>(expected) : ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended before the link was made.
    if (::getppid() != parent) ::_exit(1);
}

} // namespace Platform
