#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang in build-fuzz/ and runs each one for a
# while: `scripts/fuzz.sh [seconds per target] [target...]` (default 10 seconds, every target).
# Each run starts from the target's seed inputs in fuzz/corpus/<target>/ plus what earlier
# runs on this machine found (build-fuzz/corpus/<target>/). Any crash, leak, undefined
# behaviour, time-out or memory blow-up fails this command; the input that caused it is kept
# as build-fuzz/artifacts/<target>-crash-… (add it to the seeds once the cause is fixed).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/build_lib.sh
. scripts/sanitizer_env.sh

seconds="${1:-10}"
shift || true
configure_build_dir build-fuzz -DMIROHOST_FUZZ=ON -DMIROHOST_WERROR=OFF \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
run_build build-fuzz -j"${MIROHOST_FUZZ_JOBS:-2}"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

mkdir -p build-fuzz/artifacts build-fuzz/logs
failed=()
for t in "${targets[@]}"; do
  exe="build-fuzz/fuzz/${t}_fuzz"
  [ -x "$exe" ] || { echo "fuzz: no target $t" >&2; failed+=("$t"); continue; }
  mkdir -p "build-fuzz/corpus/$t"
  log="build-fuzz/logs/$t.log"
  # One input may take at most 10 s and 2 GiB; anything more is a finding too.
  if "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
       -artifact_prefix="build-fuzz/artifacts/$t-" -print_final_stats=1 \
       "build-fuzz/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1; then
    echo "fuzz: $t ok ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs in ${seconds}s)"
  else
    echo "fuzz: $t FAILED, last lines of $log:" >&2
    tail -n 60 "$log" >&2
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failures in: ${failed[*]}" >&2
  exit 1
fi
