#pragma once

// The connection self-test: the child-process body and the checks the host runs around it.
namespace WebRtcGuard {
// The body of the "--webrtc-selftest" child mode; returns the process exit code.
int runSelfTestChild();
// After the first frame: looks for the marker left by a run killed while creating a peer
// connection.
void checkStaleMarker();
} // namespace WebRtcGuard
