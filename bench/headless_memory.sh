#!/bin/sh
# Runs bench/headless_memory.js in a network namespace with only loopback (needs root), against build/mirohost
# unless MIROHOST_BIN says otherwise.
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
export MIROHOST_BIN="${MIROHOST_BIN:-$ROOT/build/mirohost}"
exec unshare -n sh -c 'ip link set lo up && exec node "$0"' "$ROOT/bench/headless_memory.js"
