#!/bin/sh
# Runs the phone simulator's tests. Peer connections gather candidates on every interface, so the tests run in
# a network namespace that has only loopback (needs root, as CI has).
set -e
if [ -z "${PHONE_SIM_NETNS:-}" ]; then
  exec unshare -n env PHONE_SIM_NETNS=1 sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
cd "$(dirname "$0")/.."
# One file at a time: each starts its own service server and peer connections, and the machine is small.
exec node --test --test-concurrency=1 "$@" test/
