#!/bin/sh
# The real host and phones on two service server processes that share one Redis (needs redis-server).
#   MIROHOST_BIN=build/mirohost sh tests/e2e/cluster/run.sh [node --test options]
command -v redis-server >/dev/null 2>&1 || { echo "SKIP: redis-server is not installed (scripts/install-deps.sh installs it)"; exit 77; }
exec sh "$(dirname "$0")/../node_suite.sh" "$(dirname "$0")" "$@"
