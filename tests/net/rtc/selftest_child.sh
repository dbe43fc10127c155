#!/usr/bin/env bash
# The self-test child's stdout protocol and exit codes, for a passing run and for each way a
# broken component ends: error (2), internal timeout (3), native crash (a signal).
# Usage: selftest_child.sh <executable>  (started with "--webrtc-selftest", inside a
# loopback-only network namespace).
set -u
BIN=$1
H=$(mktemp -d)
trap 'rm -rf "$H"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
LOG="$H/Documents/mirohost_logs/app.log"
export HOME="$H" XDG_CONFIG_HOME="$H/.config"
unset USERPROFILE APPDATA
# Every ICE server the child could contact is on loopback.
export MIROHOST_SERVER_URL=http://127.0.0.1:9 MIROHOST_STUN_HOSTS_19302=127.0.0.1,127.0.0.2 MIROHOST_STUN_HOSTS_3478=127.0.0.3,127.0.0.4

PHASES='P2P_SELFTEST_PHASE=start
P2P_SELFTEST_PHASE=createPeerConnection
P2P_SELFTEST_PHASE=createDataChannel
P2P_SELFTEST_PHASE=createOffer
P2P_SELFTEST_PHASE=setLocalDescription
P2P_SELFTEST_PHASE=waitIce
P2P_SELFTEST_PHASE=close'

# run FAULT -> sets OUT (protocol lines only), CODE
run() {
  MIROHOST_SELFTEST_FAULT=$1 timeout 60 "$BIN" --webrtc-selftest >"$H/out" 2>"$H/err"
  CODE=$?
  OUT=$(grep '^P2P_SELFTEST_' "$H/out")
}

# ms_between FIRST SECOND -> milliseconds between the last log lines ending in FIRST and in
# SECOND, by the child's own time stamps: the process's start-up, slow on a loaded machine,
# is not counted, and load can only lengthen a gap, never shorten it.
log_ms() {
  local line
  line=$(grep -F -- "$1" "$LOG" | tail -n1)
  [ -n "$line" ] || { echo "no log line with: $1" >&2; echo 0; return; }
  date -d "${line:0:23}" +%s%3N
}
ms_between() { echo $(( $(log_ms "$2") - $(log_ms "$1") )); }

# Passing run, with a saved TURN configuration to read (nothing listens there).
mkdir -p "$H/Documents/mirohost_logs"
echo '{"urls":["turn:127.0.0.1:3478?transport=udp"],"username":"u","credential":"c"}' >"$H/Documents/mirohost_logs/selftest_turn.json"
run ""
[ "$CODE" = 0 ] || fail "passing run exited $CODE: $OUT $(tail -c 500 "$H/err")"
[ "$OUT" = "$PHASES
P2P_SELFTEST_RESULT=ok" ] || fail "passing run printed: $OUT"
# Qt's coarse timers may fire up to 5 % early.
GATHERED=$(ms_between "子进程阶段: waitIce" "子进程阶段: close")
[ "$GATHERED" -ge 2850 ] || fail "candidates were gathered for ${GATHERED} ms, less than 3 s"
[ -s "$H/err" ] && fail "passing run wrote to stderr: $(head -c 500 "$H/err")"
for phase in start createPeerConnection createDataChannel createOffer setLocalDescription waitIce close; do
  grep -q "\[I\]\[selftest\] 子进程阶段: $phase\$" "$LOG" || fail "phase $phase not logged"
done

# An error inside a phase: its text after "error:", exit code 2.
run error
[ "$CODE" = 2 ] || fail "error run exited $CODE"
[ "$OUT" = "P2P_SELFTEST_PHASE=start
P2P_SELFTEST_PHASE=createPeerConnection
P2P_SELFTEST_RESULT=error:injected failure" ] || fail "error run printed: $OUT"
grep -q '\[E\]\[selftest\] 自检子进程执行失败 | 异常: injected failure' "$LOG" || fail "error not logged"

# A component that does not answer: the child's own 12 s limit, exit code 3.
run hang
[ "$CODE" = 3 ] || fail "hanging run exited $CODE"
[ "$OUT" = "$(echo "$PHASES" | head -6)
P2P_SELFTEST_RESULT=timeout" ] || fail "hanging run printed: $OUT"
# From the first phase (logged as the limit starts) to the limit's own line: 12 s, with room
# below for the moment between the two starts and above for a late wake-up under load; a
# longer limit (the parent's 25 s) would still fall outside.
LIMIT=$(ms_between "子进程阶段: start" "子进程内部超时（12s）")
[ "$LIMIT" -ge 11000 ] && [ "$LIMIT" -le 18000 ] || fail "internal timeout after ${LIMIT} ms"
grep -q '\[E\]\[selftest\] 子进程内部超时（12s）' "$LOG" || fail "timeout not logged"

# A native crash: no result line, the phase it died in, and the signal's code.
run crash
[ "$CODE" = 134 ] || fail "crashing run exited $CODE"
[ "$OUT" = "P2P_SELFTEST_PHASE=start
P2P_SELFTEST_PHASE=createPeerConnection" ] || fail "crashing run printed: $OUT"
echo "ok"
