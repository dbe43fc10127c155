#!/usr/bin/env bash
# Configures once and builds incrementally into build/. A failed build fails this command and
# shows the compiler's errors; the binaries of an earlier build are never used in its place.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/build_lib.sh
configure_build_dir build -DMIROHOST_WERROR="${MIROHOST_WERROR:-OFF}"
run_build build -j"$(nproc)"
