#!/bin/sh
# Runs a command in a fresh network namespace whose only interface is loopback, so a WebRTC
# stack gathers loopback candidates only and nothing leaves the machine. Needs root.
exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
