#!/usr/bin/env bash
# Builds the Release configuration and runs every benchmark once; the figures
# go to standard output (and build/ci/bench/*.json). Not part of the tests.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VZ_BUILD_DIR:-$top/build/ci}/linux-release
out=$(dirname "$build")/bench

"$top/scripts/deps.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZ_BUILD_TESTS=OFF -DVZ_BUILD_BENCH=ON
cmake --build "$build" -j "${VZ_JOBS:-2}"
mkdir -p "$out"
for src in "$top"/bench/*.cpp; do
  name=$(basename "$src" .cpp)
  echo "== $name"
  "$build/bin/$name" --benchmark_repetitions="${VZ_BENCH_REPETITIONS:-5}" --benchmark_report_aggregates_only=true \
    --benchmark_out="$out/$name.json" --benchmark_out_format=json
done
