#!/usr/bin/env bash
# The silent upgrade on Linux with the real program in a program folder of its own: the
# development server publishes a package and an administrator's confirmation arrives. A package
# whose checksum never matches changes nothing and is reported to the server; a good one is
# downloaded, verified and unpacked, the host ends, and its script puts the new program in place
# and starts it. Runs where only loopback exists (the host's self-test gathers candidates).
set -u
if [ -z "${UPGRADE_NETNS:-}" ]; then
  exec unshare -n env UPGRADE_NETNS=1 sh -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
BIN=$1
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
H=$(mktemp -d)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$H"; }
trap cleanup EXIT
LOG="$H/home/Documents/mirohost_logs/app.log"
fail() { echo "FAIL: $*"; echo "--- host log"; grep -a '\[update\]\|升级' "$LOG" 2>/dev/null | tail -n 20; echo "--- server"; tail -n 10 "$H/server.out"; exit 1; }
mkdir -p "$H/home" "$H/tmp" "$H/prog" "$H/pkg/corvina-9.9"
prog=$(cd "$H/prog" && pwd -P)
cp "$BIN" "$prog/mirohost"

# The new "program" records where it was started from and ends.
printf '#!/bin/sh\necho "started from $(cd "$(dirname "$0")" && pwd -P)" > "%s/started"\n' "$H" >"$H/pkg/corvina-9.9/mirohost"
echo "new data" >"$H/pkg/corvina-9.9/data.txt"
chmod +x "$H/pkg/corvina-9.9/mirohost"
(cd "$H/pkg" && python3 -c '
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for d, _, files in os.walk("."):
        for f in files:
            p = os.path.join(d, f)
            i = zipfile.ZipInfo(os.path.relpath(p, "."))
            i.external_attr = (os.stat(p).st_mode & 0xFFFF) << 16
            z.writestr(i, open(p, "rb").read())
' "$H/mirohost-9.9.zip")

node "$ROOT/tools/service-server/server.js" --port 0 --data "$H/srv" --no-turn >"$H/server.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 100); do PORT=$(grep -oE 'listening on http://127\.0\.0\.1:[0-9]+' "$H/server.out" | head -1 | sed 's/.*://'); [ -n "$PORT" ] && break; sleep 0.1; done
[ -n "${PORT:-}" ] || fail "service server did not start"
S="http://127.0.0.1:$PORT"
post() { curl -fs -X POST -H 'content-type: application/json' -d "$2" "$S$1" >/dev/null || fail "POST $1 was refused"; }
state() { curl -fs "$S/dev/state"; }

post /dev/release "{\"version\":\"9.9\",\"file\":\"$H/mirohost-9.9.zip\"}"
post /dev/update '{"md5":"00000000000000000000000000000000"}'

HOME="$H/home" XDG_CONFIG_HOME="$H/home/.config" TMPDIR="$H/tmp" MIROHOST_SERVER_URL="$S" QT_QPA_PLATFORM=offscreen \
  MIROHOST_STUN_HOSTS_19302=127.0.0.1 MIROHOST_STUN_HOSTS_3478=127.0.0.1 "$prog/mirohost" --connect >"$H/host.out" 2>&1 &
host=$!
PIDS+=($host)
for _ in $(seq 1 100); do state | grep -q '"online":true' && break; sleep 0.2; done
state | grep -q '"online":true' || fail "host did not register"

# 1. A checksum that never matches: three verifications, then the failure goes to the server.
post /dev/upgrade-confirm '{}'
for _ in $(seq 1 150); do state | grep -q '"upgradeResult":{' && break; sleep 0.2; done
state | grep -q '"upgradeResult":{"ok":false,"error":"自动升级失败，请到电脑前手动处理"' || fail "no failure reported: $(state | grep -o '"upgradeResult":[^}]*}')"
grep -q '\[E\]\[update\] MD5 校验失败（第 3/3 次）: 期望 00000000000000000000000000000000 实际 ' "$LOG" || fail "no third verification"
grep -q '\[I\]\[host\] 升级结果已上报: ok=false 自动升级失败，请到电脑前手动处理' "$LOG" || fail "no report line"
cmp -s "$prog/mirohost" "$BIN" || fail "the program changed after a failed upgrade"
# (The photo-backup default folder "相册" is the host's own, made beside a writable executable.)
listing() { ls -A "$prog" | grep -vx '相册' | sort | tr '\n' ' '; }
[ "$(listing)" = "mirohost " ] || fail "files appeared in the program folder: $(listing)"
[ ! -e "$H/tmp/p2p_updater" ] || fail "the temporary folder stayed"
kill -0 "$host" 2>/dev/null || fail "the host ended after a failed upgrade"

# 2. The right checksum: replaced, restarted, the old host gone.
post /dev/release "{\"version\":\"9.9\",\"file\":\"$H/mirohost-9.9.zip\"}"
post /dev/upgrade-confirm '{}'
for _ in $(seq 1 200); do [ -f "$H/started" ] && break; sleep 0.2; done
[ -f "$H/started" ] || fail "the new program was not started"
grep -qx "started from $prog" "$H/started" || fail "the new program ran from elsewhere: $(cat "$H/started")"
cmp -s "$prog/mirohost" "$H/pkg/corvina-9.9/mirohost" || fail "the program folder does not hold the new program"
cmp -s "$prog/data.txt" "$H/pkg/corvina-9.9/data.txt" || fail "the new data file is missing"
grep -q '\[W\]\[update\] 升级包含外层文件夹 corvina-9.9，已提升内容' "$LOG" || fail "no lift line"
grep -q '\[I\]\[update\] 静默升级成功，主程序退出' "$LOG" || fail "no success line"
for _ in $(seq 1 50); do kill -0 "$host" 2>/dev/null || break; sleep 0.1; done
kill -0 "$host" 2>/dev/null && fail "the old host is still running"
wait "$host"; code=$?
[ "$code" = 0 ] || fail "the old host ended with $code"
for _ in $(seq 1 50); do [ -e "$H/tmp/p2p_updater/new" ] || break; sleep 0.1; done
[ "$(ls -A "$H/tmp/p2p_updater" 2>/dev/null)" = "" ] || fail "temporary files stayed: $(ls -A "$H/tmp/p2p_updater")"
[ "$(listing)" = "corvina-9.9 data.txt mirohost " ] || fail "unexpected program folder: $(listing)"
echo "ok: a bad package changes nothing; a good one replaces and restarts the program"
