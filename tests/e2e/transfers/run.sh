#!/bin/sh
# Downloads and uploads between the real host and phone-simulator phones over real data channels.
#   MIROHOST_BIN=build/mirohost sh tests/e2e/transfers/run.sh [node --test options]
exec sh "$(dirname "$0")/../node_suite.sh" "$(dirname "$0")" "$@"
