#!/bin/sh
# Scenario tests of the real host with the development service server and the phone simulator.
#   MIROHOST_BIN=build/mirohost sh tests/e2e/scenarios/run.sh [node --test options]
exec sh "$(dirname "$0")/../node_suite.sh" "$(dirname "$0")" "$@"
