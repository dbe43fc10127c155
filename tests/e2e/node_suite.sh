#!/bin/sh
# Runs one folder of node end-to-end tests against the real host, the development service
# server and the phone simulator:
#
#   MIROHOST_BIN=build/mirohost sh tests/e2e/node_suite.sh DIR [node --test options, e.g. --test-name-pattern=seek]
#
# Peer connections gather candidates on every interface, so everything runs in a network namespace that has
# only loopback (needs root). E2E_KEEP=1 keeps each test file's temporary folder (host log, server output).
set -e
if [ -z "${E2E_NETNS:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "FAIL: needs root for its loopback-only network namespace (unshare -n)"; exit 1; }
  exec unshare -n env E2E_NETNS=1 sh -c 'ip link set lo up && exec sh "$0" "$@"' "$0" "$@"
fi
DIR=$(cd "$1" && pwd)
shift
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
export MIROHOST_BIN="${MIROHOST_BIN:-$ROOT/build/mirohost}"
[ -x "$MIROHOST_BIN" ] || { echo "FAIL: no host executable at $MIROHOST_BIN (set MIROHOST_BIN)"; exit 1; }
for d in tools/service-server tools/phone-sim; do
  [ -d "$ROOT/$d/node_modules" ] || { echo "FAIL: run npm ci in $d first"; exit 1; }
done
# The hosts find failing stand-ins first on PATH for every tool that could power this machine off.
GUARD=$(mktemp -d)
trap 'rm -rf "$GUARD"' EXIT
for tool in systemctl shutdown poweroff reboot halt loginctl pkexec; do
  printf '#!/bin/sh\nexit 1\n' > "$GUARD/$tool"
  chmod +x "$GUARD/$tool"
done
export PATH="$GUARD:$PATH"
# One file at a time: each starts its own server, host and peer connections, and the machine is small.
# E2E_TEST_TIMEOUT_MS lifts the limit per file for long runs by hand (a long soak).
node --test --test-concurrency=1 --test-timeout="${E2E_TEST_TIMEOUT_MS:-90000}" "$@" "$DIR/"
