#!/usr/bin/env bash
# Configures once and builds incrementally into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIROHOST_WERROR="${MIROHOST_WERROR:-OFF}" >/dev/null
fi
cmake --build build -- -j"$(nproc)" | grep -vE '^\[[0-9]+/[0-9]+\] ' || true
test "${PIPESTATUS[0]}" -eq 0
