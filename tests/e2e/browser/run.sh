#!/usr/bin/env bash
# A real browser as the phone: headless Chromium joins the host through the development service server, answers
# the host's offer with its own WebRTC stack and talks over the "p2p" data channel. This proves the host
# interoperates with a browser's WebRTC, not only with the phone simulator's.
#
#   bash tests/e2e/browser/run.sh PATH/TO/mirohost
#
# Needs root (network namespace), node with `npm ci` done in tools/service-server, and Debian's chromium.
# Exit 0: passed; 1: failed; 77: Chromium is not installed (nothing was run).
# BROWSER_E2E_KEEP=1 keeps the temporary folder (host log, server, Chromium and driver output) for a look.
set -u

# WebRTC gathers candidates on every interface and Chromium would reach out to the network: run everything in a
# namespace that has nothing but loopback.
if [ -z "${BROWSER_E2E_NETNS:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "FAIL: needs root for its loopback-only network namespace (unshare -n)"; exit 1; }
  exec unshare -n env BROWSER_E2E_NETNS=1 sh -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../../.." && pwd)
CHROMIUM=${CHROMIUM:-/usr/lib/chromium/chromium}
START=$(date +%s.%N)

fail() { echo "FAIL: $*"; exit 1; }
[ $# -ge 1 ] || fail "usage: run.sh PATH/TO/mirohost"
BIN=$(realpath "$1" 2>/dev/null) && [ -x "$BIN" ] || fail "no host executable at $1"
if [ ! -x "$CHROMIUM" ]; then
  echo "SKIP: no Chromium at $CHROMIUM (apt-get install -y chromium)"
  exit 77
fi
command -v node >/dev/null || fail "node is not on the PATH"
[ -f "$ROOT/tools/service-server/node_modules/socket.io/package.json" ] || fail "run npm ci in tools/service-server first"

H=$(mktemp -d /tmp/browser-e2e.XXXXXX)
LOG="$H/home/Documents/mirohost_logs/app.log"
SERVER_PID= HOST_PID= CHROME_PID=

stop() { # stop PID [GROUP]: TERM, a short grace, then KILL; with GROUP the whole process group
  local pid=$1 target=$1
  [ -n "$pid" ] || return 0
  [ "${2:-}" = group ] && target="-$pid"
  kill -TERM -- "$target" 2>/dev/null || return 0
  for _ in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "$target" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  # Chromium first: its renderer holds the phone's connection, and the browser process has a family of helpers.
  stop "$CHROME_PID" group
  # Chromium's crash handlers put themselves in sessions of their own; they normally leave with the browser.
  # Any that stayed are found by this run's own folder in their command line.
  # (The search lists itself too; by then it has exited, and killing it finds nothing.)
  for f in $(grep -lsF -- "$H/" /proc/[0-9]*/cmdline); do
    f=${f#/proc/}; kill -KILL "${f%/cmdline}" 2>/dev/null
  done
  stop "$HOST_PID"
  stop "$SERVER_PID"
  if [ "$rc" != 0 ]; then
    echo "--- host log (last 40 lines) ---"; tail -n 40 "$LOG" 2>/dev/null
    echo "--- host output ---"; tail -n 15 "$H/host.out" 2>/dev/null
    echo "--- service server ---"; tail -n 15 "$H/server.out" 2>/dev/null
    echo "--- chromium ---"; grep -v -e 'dbus' -e 'Fontconfig' "$H/chrome.out" 2>/dev/null | tail -n 15
  fi
  if [ "${BROWSER_E2E_KEEP:-}" = 1 ]; then echo "kept: $H"; else rm -rf "$H"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The service server, without TURN (a direct path on loopback is what a browser phone on the LAN gets), on a port
# of the kernel's choosing, read back from its start line.
node "$ROOT/tools/service-server/server.js" --port 0 --host 127.0.0.1 --no-turn --data "$H/srv" >"$H/server.out" 2>&1 &
SERVER_PID=$!
URL=
for _ in $(seq 1 100); do
  URL=$(sed -n 's/^service server listening on \(http:[^ ]*\).*/\1/p' "$H/server.out" | head -n 1)
  [ -n "$URL" ] && break
  kill -0 "$SERVER_PID" 2>/dev/null || fail "service server exited: $(tail -n 5 "$H/server.out")"
  sleep 0.1
done
[ -n "$URL" ] || fail "service server did not start within 10 s"
echo "service server: $URL"

# The host in a throw-away profile; its STUN names point at loopback so nothing is looked up outside.
mkdir -p "$H/home"
HOME="$H/home" XDG_CONFIG_HOME="$H/home/.config" MIROHOST_SERVER_URL="$URL" QT_QPA_PLATFORM=offscreen \
  MIROHOST_STUN_HOSTS_19302=127.0.0.1 MIROHOST_STUN_HOSTS_3478=127.0.0.1 \
  "$BIN" --connect >"$H/host.out" 2>&1 &
HOST_PID=$!

# Chromium in its own process group, so its helpers go with it. The flags keep it offline and quiet, let it use
# loopback for peer connections and stop it hiding local addresses behind mDNS names nobody here could resolve.
mkdir -p "$H/chrome-home"
HOME="$H/chrome-home" XDG_CONFIG_HOME="$H/chrome-home/.config" XDG_CACHE_HOME="$H/chrome-home/.cache" \
  setsid "$CHROMIUM" \
  --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --allow-loopback-in-peer-connection --disable-features=WebRtcHideLocalIpsWithMdns \
  --user-data-dir="$H/chrome" --remote-debugging-address=127.0.0.1 --remote-debugging-port=0 \
  about:blank >"$H/chrome.out" 2>&1 &
CHROME_PID=$!

timeout 110 node "$HERE/drive.js" --server "$URL" --devtools-file "$H/chrome/DevToolsActivePort" \
  --log "$LOG" --codes "$H/home/Documents/mirohost_logs/act-codes.json" --root "$ROOT" 2>&1 | tee "$H/drive.out"
rc=${PIPESTATUS[0]}
kill -0 "$HOST_PID" 2>/dev/null || fail "the host exited during the run: $(tail -n 5 "$H/host.out")"
[ "$rc" = 0 ] || fail "browser phone run failed (driver exit $rc)"
grep -q '^RESULT ok' "$H/drive.out" || fail "the driver reported no result"
echo "ok: browser phone end to end ($(awk -v s="$START" -v e="$(date +%s.%N)" 'BEGIN{printf "%.1f", e-s}') s)"
