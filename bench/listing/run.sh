#!/usr/bin/env bash
# Folder-listing benchmark: "file:list" handling of a 100,000-entry folder (list, stat,
# sort, JSON reply) against the system's own walk, `find DIR -maxdepth 1 -printf '%s %p\n' | sort`,
# measured in the same run on the same folder. Goal: ratio <= 2.
#
#   bench/listing/run.sh [ENTRIES] [RUNS]
# Environment: BENCH_BUILD_DIR (default build-bench, shared with bench/run).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$(cd "$here/../.." && pwd)"
entries="${1:-100000}"
runs="${2:-5}"
build="${BENCH_BUILD_DIR:-$src/build-bench}"
bin="$build/bench/mirohost_bench_listing"

if [ ! -x "$bin" ] || [ "$here/listing_bench.cpp" -nt "$bin" ]; then
  if [ ! -f "$build/build.ninja" ] || ! grep -q mirohost_bench_listing "$build/build.ninja"; then
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIROHOST_BENCH=ON >/dev/null
  fi
  nice -n 10 ninja -C "$build" -j1 mirohost_bench_listing >/dev/null
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/listing_bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
dir="$work/big"
mkdir -p "$dir"
# 1 in 20 entries a folder, the rest files of varied sizes and mixed-case names.
python3 - "$dir" "$entries" <<'PY'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    name = ("Photo_%06d.JPG" if i % 3 == 0 else "file-%06d.txt") % i
    p = os.path.join(d, name)
    if i % 20 == 0:
        os.mkdir(p + ".d")
    else:
        with open(p, "wb") as f:
            f.write(b"x" * (i % 97))
PY

now_ns() { date +%s%N; }
best_find=""
for _ in $(seq "$runs"); do
  t0=$(now_ns)
  find "$dir" -maxdepth 1 -printf '%s %p\n' | sort >/dev/null
  t1=$(now_ns)
  ms=$(( (t1 - t0) / 1000000 ))
  if [ -z "$best_find" ] || [ "$ms" -lt "$best_find" ]; then best_find=$ms; fi
done

out="$("$bin" "$dir" "$runs")"
echo "$out"
handler=$(echo "$out" | sed -n 's/^handler_best_ms=//p')
echo "find_sort_best_ms=$best_find"
awk -v h="$handler" -v f="$best_find" 'BEGIN { if (f < 1) f = 1; printf "ratio=%.2f (goal <= 2.00)\n", h / f }'
