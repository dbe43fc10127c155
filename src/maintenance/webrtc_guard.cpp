#include "maintenance/webrtc_guard.h"

namespace WebRtcGuard {

void checkStaleMarker() {}

} // namespace WebRtcGuard
