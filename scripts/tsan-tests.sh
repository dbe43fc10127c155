#!/usr/bin/env bash
# The suites whose code runs on worker threads (CTest prefixes threads., media. and files.) built
# with ThreadSanitizer in build-tsan/ and run there, with scripts/tsan.supp (which says what it
# leaves out and why). Any report fails the test that caused it, and so this command; extra
# arguments go to ctest.
# First the probe (tests/core/tsan_probe.cpp): a race on purpose between a thread of ours and
# our own code run by Qt's event loop. Unless ThreadSanitizer reports exactly that race the
# command fails: the suppressions would be hiding races of our own, or a hand-over mark
# (src/core/thread_handover.h) would have stopped working.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/build_lib.sh
export TSAN_OPTIONS="suppressions=$(pwd -P)/scripts/tsan.supp:halt_on_error=0:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"

configure_build_dir build-tsan -DMIROHOST_SANITIZE=thread -DMIROHOST_WERROR=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
run_build build-tsan -j"${MIROHOST_SANITIZE_JOBS:-2}" \
  mirohost_tsan_probe mirohost_thread_tests mirohost_media_tests mirohost_files_tests

status=0
probe="$(QT_QPA_PLATFORM=offscreen timeout 60 build-tsan/tests/mirohost_tsan_probe 2>&1)" || status=$?
races="$(grep -c '^WARNING: ThreadSanitizer' <<<"$probe" || true)"
if [ "$status" -ne 66 ] || [ "$races" -ne 1 ] || ! grep -q '^SUMMARY: ThreadSanitizer: data race .*tsan_probe\.cpp:[0-9]* in readOnTheEventLoop' <<<"$probe"; then
  printf '%s\n' "$probe" >&2
  echo "tsan probe: expected exactly its own race reported (exit 66), got exit $status and $races report(s)" >&2
  exit 1
fi
echo "tsan probe: its race is reported"

cd build-tsan
ctest -R '^(threads|media|files)\.' --output-on-failure --timeout 300 -j2 "$@"
