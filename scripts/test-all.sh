#!/usr/bin/env bash
# Every test of the project, from a fresh Debian machine (as root):
# installs what is missing, builds the Linux (Debug with ASan+UBSan, and
# Release) and Windows (mingw-w64) builds warning-free, runs the Linux suites
# with CTest, runs the Windows build's suites under Wine, and builds and
# checks the two installers.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${VZ_BUILD_DIR:-$top/build/ci}
jobs=${VZ_JOBS:-2}
start=$(date +%s)

step() { printf '\n==== %s (%ds)\n' "$*" $(( $(date +%s) - start )); }

step "dependencies"
"$top/scripts/deps.sh"

step "Linux Debug (ASan+UBSan): configure and build"
cmake -S "$top" -B "$build/linux-debug" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVZ_SANITIZE=ON -DVZ_WERROR=ON -DVZ_BUILD_BENCH=OFF
cmake --build "$build/linux-debug" -j "$jobs"

step "Linux Release: configure and build"
cmake -S "$top" -B "$build/linux-release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVZ_WERROR=ON -DVZ_BUILD_TESTS=OFF
cmake --build "$build/linux-release" -j "$jobs"

step "Windows (mingw-w64): configure and build"
cmake -S "$top" -B "$build/windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" -DVZ_WERROR=ON
cmake --build "$build/windows" -j "$jobs"

step "Linux suites"
# Sanitizer reports fail the run; leaks are checked too.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build/linux-debug" --output-on-failure -j "$jobs"

step "chrony takes the card as its reference clock: the Release build, within 1 ms"
bash "$top/tools/vzrefclock/chrony_test.sh" "$build/linux-release/bin" 1

step "ThreadSanitizer: the library under the stress client, a short run"
VZ_BUILD_DIR="$build" "$top/scripts/tsan.sh" "${VZ_TSAN_SECONDS:-60}"

step "the soak's short form on the ThreadSanitizer build: the service through every fault once"
# The hour is its own command: scripts/soak.sh (bench/soak/ keeps its runs).
bash "$top/scripts/soak.sh" --minutes 3 --build "$build/linux-tsan" --out "$build/soak-short"

step "fuzz targets, a short run each"
VZ_BUILD_DIR="$build" "$top/scripts/fuzz.sh" "${VZ_FUZZ_SECONDS:-30}"

step "Windows suites under Wine"
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init >/dev/null 2>&1 || true
  # The session that made the prefix can run two control managers: the
  # tests start in a new one.
  wineserver -w || true
fi
# One at a time: Wine's named objects and registry are machine-wide.
ctest --test-dir "$build/windows" --output-on-failure -j 1
wineserver -k >/dev/null 2>&1 || true

step "installers: the MSI under Wine, the Debian package (build, lintian, contents)"
# The MSI from the Windows build above, installed, upgraded and removed in a
# fresh Wine prefix of its own; the full Debian test (install, upgrade and
# purge in a throwaway Debian root) is its own command:
# scripts/test-package-debian.sh --full.
VZ_BUILD_DIR="$build" "$top/scripts/test-package-windows.sh" --no-build
VZ_BUILD_DIR="$build" "$top/scripts/test-package-debian.sh"

step "all tests passed"
