#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 (ASan+UBSan) and runs each for
# SECONDS (default 300) on its seed corpus. The test command runs it briefly.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VZ_BUILD_DIR:-$top/build/ci}/fuzz
seconds=${1:-300}

"$top/scripts/deps.sh"
CC=clang-14 CXX=clang++-14 cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVZ_FUZZ=ON -DVZ_BUILD_TESTS=OFF -DVZ_BUILD_BENCH=OFF -DVZ_WERROR=OFF
targets=()
for corpus in "$top"/tests/fuzz/corpus/*/; do targets+=("fuzz_$(basename "$corpus")"); done
cmake --build "$build" -j "${VZ_JOBS:-2}" --target "${targets[@]}"

for corpus in "$top"/tests/fuzz/corpus/*/; do
  name=$(basename "$corpus")
  work=$(mktemp -d)
  cp "$corpus"/* "$work"/
  echo "fuzz_$name: ${seconds}s"
  "$build/bin/fuzz_$name" -max_total_time="$seconds" -print_final_stats=1 "$work" > "$work.log" 2>&1 \
    || { tail -n 60 "$work.log"; echo "fuzz_$name found a fault"; exit 1; }
  grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$work.log" || true
  rm -f "$work.log"
  rm -rf "$work"
done
