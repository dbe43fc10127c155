#!/usr/bin/env bash
# Starts the real executable in a throw-away profile: the normal mode writes its start line in
# the log format, the self-test flag takes the child path without a window.
set -u
BIN=$1
H=$(mktemp -d)
trap 'kill $PID 2>/dev/null; wait $PID 2>/dev/null; rm -rf "$H"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
LOG="$H/Documents/mirohost_logs/app.log"

HOME="$H" XDG_CONFIG_HOME="$H/.config" QT_QPA_PLATFORM=offscreen MIROHOST_SERVER_URL=http://127.0.0.1:9 "$BIN" >"$H/out" 2>&1 &
PID=$!
for _ in $(seq 1 100); do grep -q '窗口标题已设置' "$LOG" 2>/dev/null && grep -q '开机自启检查' "$LOG" 2>/dev/null && break; sleep 0.1; done
grep -qP '^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[v1\.2\]\[I\]\[app\] 电脑端启动 v1\.2$' "$LOG" || fail "no start line: $(cat "$LOG" 2>/dev/null | head -5)"
grep -q '\[I\]\[log\] === 日志系统启动: ' "$LOG" || fail "no log-start line"
grep -q '\[I\]\[app\] 窗口标题已设置: CorvinaNAS v1.2' "$LOG" || fail "no window-title line"
grep -q '\[I\]\[autostart\] 开机自启检查: 未启用 (exe=' "$LOG" || fail "first start did not find auto-start off"
[ -f "$H/.config/autostart/mirohost.desktop" ] || fail "auto-start entry not created"
kill $PID; wait $PID 2>/dev/null

# The next start finds the entry in place.
HOME="$H" XDG_CONFIG_HOME="$H/.config" QT_QPA_PLATFORM=offscreen "$BIN" >"$H/out2" 2>&1 &
PID=$!
for _ in $(seq 1 100); do grep -q '开机自启检查: 已启用' "$LOG" 2>/dev/null && break; sleep 0.1; done
grep -q '开机自启检查: 已启用' "$LOG" || fail "second start did not see auto-start on"
# Asked to end by the system, it ends as from its window: the line is logged and the exit is clean.
kill -TERM $PID; wait $PID; code=$?
[ "$code" = 0 ] || fail "a terminated host exits with $code"
grep -q '\[I\]\[app\] 收到系统的结束请求，正在退出' "$LOG" || fail "no termination line"

# The flag anywhere in the list selects the child, which needs no display. It gathers
# candidates, so it runs where only loopback exists and every ICE server is on loopback.
out=$(HOME="$H" XDG_CONFIG_HOME="$H/.config" DISPLAY= QT_QPA_PLATFORM= MIROHOST_SERVER_URL=http://127.0.0.1:9 \
  MIROHOST_STUN_HOSTS_19302=127.0.0.1 MIROHOST_STUN_HOSTS_3478=127.0.0.1 \
  timeout 30 sh "$(dirname "$0")/../net/rtc/in_loopback_netns.sh" "$BIN" --x --webrtc-selftest --y)
code=$?
echo "$out" | grep -q '^P2P_SELFTEST_RESULT=ok$' || fail "child printed no ok result line: $out"
[ "$code" = 0 ] || fail "child exit code $code"
# A child whose parent is gone before it could tie its life to it (the host crashed right after starting it) ends
# at once instead of running its check as an orphan.
HOME="$H" XDG_CONFIG_HOME="$H/.config" QT_QPA_PLATFORM= MIROHOST_PARENT_PID=1 timeout 10 "$BIN" --webrtc-selftest >"$H/out4" 2>&1
code=$?
[ "$code" = 1 ] || fail "an orphaned self-test child exits with $code, not 1"
grep -q 'P2P_SELFTEST_RESULT' "$H/out4" && fail "an orphaned self-test child ran its check"
HOME="$H" QT_QPA_PLATFORM=offscreen timeout 5 "$BIN" --WEBRTC-SELFTEST >"$H/out3" 2>&1
[ $? = 124 ] || fail "a capitalised flag must start the normal (windowed, long-running) mode"
echo "ok: start-up"
