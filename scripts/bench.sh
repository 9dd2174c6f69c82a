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

# The receive framing's instructions per received byte, counted by callgrind
# over 1000 seconds of the card's traffic (framing alone, then with the
# library's report parsers).
if command -v valgrind >/dev/null; then
  echo "== receive framing, instructions per byte (callgrind)"
  for mode in "" --parsers; do
    log=$(mktemp)
    bytes=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null --toggle-collect='FeedReceivedBytes*' \
      "$build/bin/framing_bench" --seconds=1000 $mode 2>"$log" | awk '{print $3}')
    collected=$(awk '/Collected/ {print $4}' "$log")
    rm -f "$log"
    awk -v i="$collected" -v b="$bytes" -v m="${mode:-alone}" \
      'BEGIN {printf "  %-10s %d instructions / %d bytes = %.2f per byte\n", m, i, b, i / b}'
  done
fi
