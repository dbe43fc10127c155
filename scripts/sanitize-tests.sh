#!/usr/bin/env bash
# The unit and integration tests (the GoogleTest executables, CTest label "gtest") built with
# AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer in build-asan/, and run there.
# Any report fails the test that caused it, and so this command; extra arguments go to ctest.
# The compiler is gcc, like the normal build; -O1 keeps the build and the run quick.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/build_lib.sh
. scripts/sanitizer_env.sh

configure_build_dir build-asan -DMIROHOST_SANITIZE=ON -DMIROHOST_WERROR=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
# The test discovery runs each test executable while building: the same options apply there.
run_build build-asan -j"${MIROHOST_SANITIZE_JOBS:-2}"
cd build-asan
ctest -L gtest --output-on-failure --timeout 300 -j2 "$@"
