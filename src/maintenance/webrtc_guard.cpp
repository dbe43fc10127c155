#include "maintenance/webrtc_guard.h"

#include "app/app_log.h"

#include <cstdio>

namespace WebRtcGuard {

int runSelfTestChild() {
    AppLog::instance().init();
    // No WebRTC component is linked into this build yet: report it as the error it is, so
    // the parent refuses peer connections instead of trusting an untested stack.
    const char* line = "P2P_SELFTEST_RESULT=error:not available\n";
    std::fputs(line, stdout);
    std::fflush(stdout);
    AppLog::e(QStringLiteral("selftest"), QStringLiteral("子进程自检不可用: WebRTC 组件未接入"));
    AppLog::instance().flushBlocking(3000);
    return 2;
}

void checkStaleMarker() {}

} // namespace WebRtcGuard
