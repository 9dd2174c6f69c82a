#!/usr/bin/env bash
# The pipe's command 22 round trip against the number of clients, 1 to 10,
# beside a raw SOCK_SEQPACKET ping-pong measured in the same run
# (pipe_bench --growth): the table goes to bench/results/pipe-clients.dat
# and to standard output, the picture to bench/results/pipe-clients.png.
# Not part of the tests. Usage: bash scripts/bench-growth-pipe.sh [ROUNDS]
# (default 3: each count measured that many times, the pipe and the raw
# socket alternately, 20000 round trips each time).
set -euo pipefail

rounds=${1:-3}
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VZ_BUILD_DIR:-$top/build/ci}/linux-release
results=$top/bench/results
mkdir -p "$results"

"$top/scripts/deps.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZ_BUILD_TESTS=OFF -DVZ_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${VZ_JOBS:-2}" --target pipe_bench | tail -1

dat=$results/pipe-clients.dat
{
  echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), nproc $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg)"
  "$build/bin/pipe_bench" --growth="$rounds"
} >"$dat.new"
mv "$dat.new" "$dat"
cat "$dat"

gnuplot <<EOF
set terminal pngcairo size 1000,700 font ",10" noenhanced
set output "$results/pipe-clients.png"
set multiplot layout 2,1 title "Command 22 round trips: named pipe and raw SOCK_SEQPACKET ($(head -1 "$dat" | cut -c3-))"
set key left top
set grid
set xrange [0.5:10.5]
set xtics 1
set xlabel "clients"
set ylabel "round trips per second"
set y2label "pipe / raw"
set y2range [0:1.5]
set y2tics 0.1
set ytics nomirror
plot "$dat" using 1:2 with linespoints title "pipe", \
     "$dat" using 1:5 with linespoints title "raw", \
     "$dat" using 1:8 axes x1y2 with lines dashtype 2 title "pipe / raw (rate)"
unset y2label
unset y2tics
set ylabel "latency (us)"
plot "$dat" using 1:3 with linespoints title "pipe median", \
     "$dat" using 1:4 with linespoints title "pipe p99", \
     "$dat" using 1:6 with linespoints title "raw median", \
     "$dat" using 1:7 with linespoints title "raw p99"
unset multiplot
EOF
echo "wrote $dat and $results/pipe-clients.png"
