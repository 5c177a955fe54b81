#!/usr/bin/env bash
# Sets up, configures, builds (AddressSanitizer + UndefinedBehaviorSanitizer,
# warnings as errors) and runs every test with CTest, then runs every fuzz
# target for a bounded time (scripts/fuzz.sh, its own build in build/fuzz).
#   scripts/test.sh [ctest arguments...]
# FUZZ_SECONDS (default 20) is each target's time, JOBS targets at a time;
# FUZZ_SECONDS=0 leaves the fuzzing out.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

BUILD_DIR=${BUILD_DIR:-build/asan}
JOBS=${JOBS:-$(nproc)}

cmake -S . -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DQUENZO_SANITIZE=ON \
  -DQUENZO_WERROR=ON \
  -DQUENZO_TESTS=ON \
  -DQUENZO_ALLOC_FAILURES=ON
cmake --build "$BUILD_DIR" -j "$JOBS"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 300 "$@"

FUZZ_SECONDS=${FUZZ_SECONDS:-20}
if [ "$FUZZ_SECONDS" != 0 ]; then
  JOBS=$JOBS bash scripts/fuzz.sh --time "$FUZZ_SECONDS" --parallel "$JOBS"
fi
