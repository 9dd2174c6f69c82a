#!/usr/bin/env bash
# Builds the library, its client and the stress test with ThreadSanitizer
# and runs the stress for SECONDS (default 300); a race report fails it.
#   scripts/tsan.sh [SECONDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VZ_BUILD_DIR:-$top/build/ci}/linux-tsan
seconds=${1:-300}

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVZ_TSAN=ON -DVZ_WERROR=ON -DVZ_BUILD_BENCH=OFF
cmake --build "$build" -j "${VZ_JOBS:-2}" --target VyrZidi_x64 apiclient library_api_stress
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} VZ_STRESS_SECONDS="$seconds" \
  "$build/bin/library_api_stress"
