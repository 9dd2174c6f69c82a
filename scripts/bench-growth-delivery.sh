#!/usr/bin/env bash
# How the top-of-second delivery grows with the number of registrations:
# cardlink_bench's BM_DeliveryAgainstRegistrations at 1 to 64 registrations
# (the real library and the simulated card at 115200 baud, in one process),
# written to bench/results/delivery-registrations.dat and drawn (gnuplot) as
# bench/results/delivery-registrations.png: mark -> return of the first and
# of the last callback, and the CPU per second of the delivering thread and
# of the process. Not part of the tests.
# Usage: bash scripts/bench-growth-delivery.sh [SECONDS per point] (default 10)
set -euo pipefail

seconds=${1:-10}
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VZ_BUILD_DIR:-$top/build/ci}/linux-release
results=$top/bench/results
mkdir -p "$results"

"$top/scripts/deps.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZ_BUILD_TESTS=OFF -DVZ_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${VZ_JOBS:-2}" --target cardlink_bench VyrZidi_x64 | tail -1

json=$(mktemp)
trap 'rm -f "$json"' EXIT
VZ_BENCH_SECONDS=$seconds "$build/bin/cardlink_bench" --benchmark_filter=BM_DeliveryAgainstRegistrations \
  --benchmark_out="$json" --benchmark_out_format=json

dat=$results/delivery-registrations.dat
{
  echo "# $(date -u +%Y-%m-%dT%H:%MZ), nproc $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg), $seconds s a point"
  echo "# registrations first_ms last_ms last_p99_ms spread_us delivery_cpu_ms_per_s process_cpu_ms_per_s"
  python3 - "$json" <<'EOF'
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if "registrations" not in b:
        continue
    print("%d %.3f %.3f %.3f %.1f %.3f %.3f" % (b["registrations"], b["first_ms"], b["last_ms"], b["last_p99_ms"],
                                                b["spread_us"], b["delivery_cpu_ms_per_s"], b["process_cpu_ms_per_s"]))
EOF
} >"$dat"
cat "$dat"

gnuplot <<EOF
set terminal pngcairo size 900,520 noenhanced
set output "$results/delivery-registrations.png"
set title "Top-of-second delivery against registrations (cardlink_bench, 115200 baud)"
set xlabel "registrations"
set logscale x 2
set xtics (1, 2, 4, 8, 16, 32, 64)
set ylabel "ms after the second mark"
set y2label "CPU ms per second"
set y2tics
set ytics nomirror
set key below
set xrange [0.8:80]
set grid
plot "$dat" using 1:2 with linespoints title "mark -> first callback returns", \
     "$dat" using 1:3 with linespoints title "mark -> last callback returns (median)", \
     "$dat" using 1:4 with linespoints title "mark -> last callback returns (p99)", \
     "$dat" using 1:6 axes x1y2 with linespoints title "delivering thread CPU (ms/s)", \
     "$dat" using 1:7 axes x1y2 with linespoints title "process CPU, card included (ms/s)"
EOF
echo "wrote $results/delivery-registrations.png"
