#!/usr/bin/env bash
# A phone that may only use TURN: the host must notice the relayed path and pace it by the
# relay rate the server hands out. Runs where only loopback exists, with coturn beside the
# development service server.
set -u
if [ -z "${RELAY_NETNS:-}" ]; then
  exec unshare -n env RELAY_NETNS=1 sh -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
BIN=$1
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
command -v turnserver >/dev/null || { echo "skip: coturn is not installed"; exit 77; }
H=$(mktemp -d)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$H"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- host log"; tail -n 30 "$LOG" 2>/dev/null; echo "--- server"; tail -n 10 "$H/server.out"; echo "--- phone"; tail -n 10 "$H/phone.out"; exit 1; }
LOG="$H/home/Documents/mirohost_logs/app.log"
mkdir -p "$H/home"

# 2 MiB/s relay rate: the host must install exactly that pace.
node "$ROOT/tools/service-server/server.js" --port 0 --data "$H/srv" --relay-rate 2097152 >"$H/server.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 100); do PORT=$(grep -oE 'listening on http://127\.0\.0\.1:[0-9]+' "$H/server.out" | head -1 | sed 's/.*://'); [ -n "$PORT" ] && break; sleep 0.1; done
[ -n "${PORT:-}" ] || fail "service server did not start"
for _ in $(seq 1 100); do curl -fs "http://127.0.0.1:$PORT/dev/state" | grep -q '"running":true' && break; sleep 0.1; done

HOME="$H/home" XDG_CONFIG_HOME="$H/home/.config" MIROHOST_SERVER_URL="http://127.0.0.1:$PORT" QT_QPA_PLATFORM=offscreen \
  MIROHOST_STUN_HOSTS_19302=127.0.0.1 MIROHOST_STUN_HOSTS_3478=127.0.0.1 "$BIN" --connect >"$H/host.out" 2>&1 &
PIDS+=($!)
PAIR=
for _ in $(seq 1 150); do
  PAIR=$(curl -fs "http://127.0.0.1:$PORT/dev/state" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{const h=(JSON.parse(s).hosts||[])[0]||{};process.stdout.write(String(h.pairCode||""))})')
  [ -n "$PAIR" ] && break; sleep 0.2
done
[ -n "$PAIR" ] || fail "host did not register"
CODE=
for _ in $(seq 1 50); do
  CODE=$(node -e 'const a=JSON.parse(require("fs").readFileSync(process.argv[1],"utf8"));const e=a.find(x=>x.auto!==false&&!x.used);process.stdout.write(e?e.code:"")' "$H/home/Documents/mirohost_logs/act-codes.json" 2>/dev/null)
  [ -n "$CODE" ] && break; sleep 0.2
done
[ -n "$CODE" ] || fail "no administrator code"

( sleep 8; echo '{"type":"client:diag","events":["relay-probe"]}'; sleep 2 ) | \
  timeout 40 node "$ROOT/tools/phone-sim/cli.js" --server "http://127.0.0.1:$PORT" --pair "$PAIR" --code "$CODE" \
    --device-id relay-phone --name relay --relay >"$H/phone.out" 2>&1 &
PIDS+=($!)
ok=
for _ in $(seq 1 150); do grep -q '连接方式: 服务器中转(TURN)' "$LOG" 2>/dev/null && ok=1 && break; sleep 0.2; done
[ -n "$ok" ] || fail "the host never saw the relayed path"
grep -q '\[relay\] 服务器中转：发送限速 2.00MB/s（服务器下发）' "$LOG" || fail "relay pace not taken from the server"
grep -q 'ICE服务器数=' "$LOG" || fail "no peer connection"
for _ in $(seq 1 100); do grep -q '浏览器端诊断: relay-probe' "$LOG" && break; sleep 0.2; done
grep -q '浏览器端诊断: relay-probe' "$LOG" || fail "control message over the relay never arrived"
echo "ok: relayed path detected, paced at the server's rate, messages flow"
