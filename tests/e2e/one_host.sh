#!/usr/bin/env bash
# One host per profile, with or without a window: a second start on the same profile ends at once with a line
# that says so, whichever kind runs first; another profile starts beside it; the lock of a host that was killed
# is taken over. Throw-away profiles; the server address is a loopback port where nothing answers.
set -u
BIN=$1
T=$(mktemp -d)
PIDS=""
cleanup() { for p in $PIDS; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; rm -rf "$T"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# run PROFILE ARGS...: the host in profile PROFILE (its own HOME, settings and runtime folder).
run() {
  local p="$T/$1"; shift
  mkdir -p "$p/run" && chmod 700 "$p/run"
  # exec: the pid started in the background is the host's own.
  exec env HOME="$p" XDG_CONFIG_HOME="$p/.config" XDG_RUNTIME_DIR="$p/run" QT_QPA_PLATFORM=offscreen \
    MIROHOST_SERVER_URL=http://127.0.0.1:9 "$BIN" "$@"
}
# started PROFILE NAME ARGS...: a host left running; its pid in $STARTED once its start line is in the log.
started() {
  local prof=$1 name=$2; shift 2
  (run "$prof" "$@") >"$T/$name.out" 2>&1 &
  STARTED=$!
  PIDS="$PIDS $STARTED"
  for _ in $(seq 1 100); do grep -q '电脑端启动' "$T/$prof/Documents/mirohost_logs/app.log" 2>/dev/null && break; sleep 0.1; done
  sleep 0.5
  kill -0 "$STARTED" 2>/dev/null || fail "$name did not keep running: $(cat "$T/$name.out")"
}
# refused PROFILE NAME HOLDER ARGS...: a second host ends within 10 s with exit code 1 and names the holder.
refused() {
  local prof=$1 name=$2 holder=$3; shift 3
  timeout 10 bash -c "$(declare -f run); T='$T' BIN='$BIN' run $prof $*" >"$T/$name.out" 2>&1
  local code=$?
  [ "$code" = 1 ] || fail "$name: exit code $code, not 1: $(cat "$T/$name.out")"
  grep -q "^cannot start: another host already runs on this profile (process $holder, settings folder $T/$prof/.config/mirohost): one host per profile$" \
    "$T/$name.out" || fail "$name: no clear refusal: $(cat "$T/$name.out")"
  grep -q "\[E\]\[[a-z]*\] 本机此用户的电脑端已在运行，本次启动退出 | 异常: another host already runs on this profile (process $holder," \
    "$T/$prof/Documents/mirohost_logs/app.log" || fail "$name: the refusal is not in the log"
}

# A window first: neither a host without a window nor a second window starts on its profile.
started a window-a
A=$STARTED
refused a headless-beside-window "$A" --headless
refused a window-beside-window "$A"
# Another profile is another host.
started b headless-b --headless
B=$STARTED
grep -q '^mirohost 1.2 without a window' "$T/headless-b.out" || fail "headless host b did not start: $(cat "$T/headless-b.out")"
kill -0 "$A" 2>/dev/null || fail "the first window ended"

# Killed without a word: its lock is the system's to drop, and the next host takes the profile.
kill -9 "$A"; wait "$A" 2>/dev/null
started a headless-a --headless
C=$STARTED
# A host without a window first: a window refuses to start beside it, as does a second one without.
refused a window-beside-headless "$C"
refused a headless-beside-headless "$C" --headless
kill -0 "$C" 2>/dev/null || fail "the host without a window ended"
kill -TERM "$C" "$B"; wait "$C" "$B" 2>/dev/null
# Ended cleanly, it leaves the profile free.
started a window-after
echo "ok: one host per profile"
