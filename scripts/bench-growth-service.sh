#!/usr/bin/env bash
# How the service's CPU grows with its clients, on a machine root with the
# simulated card and a simulated clock at a fine granularity (1 us, so that
# the wait for the next tick adds nothing):
# - against the number of pipe clients each asking for the status once a
#   second (vzstatus status --watch): 0, 1, 2, 5, 10;
# - against the number of extra callback registrations with the library from
#   other processes (the library's client test program): 0, 1, 4, 16, where
#   the library lets another process register while the service runs.
# Writes bench/results/service-cpu.dat and draws bench/results/service-cpu.png.
# Not part of the tests. Usage: bash scripts/bench-growth-service.sh [SECONDS] (default 30 per point)
set -euo pipefail

seconds=${1:-30}
warmup=5
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VZ_BUILD_DIR:-$top/build/ci}/linux-release
tests_build=${VZ_BUILD_DIR:-$top/build/ci}/linux-release-tests
results=$top/bench/results
mkdir -p "$results"

"$top/scripts/deps.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZ_BUILD_TESTS=OFF -DVZ_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${VZ_JOBS:-2}" --target VyrZidiService VyrZidi_x64 sc vzclock vzcard_program vztzprov \
  vzstatus | tail -1
# The library's client program is built with the tests only.
cmake -S "$top" -B "$tests_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZ_BUILD_TESTS=ON -DVZ_BUILD_BENCH=OFF >/dev/null
cmake --build "$tests_build" -j "${VZ_JOBS:-2}" --target apiclient | tail -1
apiclient=$(find "$tests_build" -name apiclient -type f -perm -u+x | head -1)

bin=$build/bin
. "$top/scripts/lib/service-root.sh"
clients=()
stop_clients() {
  local p
  for p in "${clients[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  clients=()
}
cleanup() {
  stop_clients
  vz_root_cleanup
}
trap cleanup EXIT
trap 'exit 130' INT TERM

hz=$(getconf CLK_TCK)
# CPU of process $1 in ns: the run time of its threads (schedstat, to the
# nanosecond), and the thread list, so that a thread that ends within the
# window shows; /proc/PID/stat's figure (in clock ticks, 10 ms) otherwise.
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{s += $1} END {printf "%d", s}'; }
tasks() { ls /proc/"$1"/task | tr '\n' ' '; }
cpu_s() { awk -v hz="$hz" '{print ($14 + $15) / hz}' "/proc/$1/stat"; }
# The service's CPU (ms per second) over $seconds.
measure() {
  local pid=$1 n0 n1 c0 c1 t0 t1 k0 k1
  sleep "$warmup"
  k0=$(tasks "$pid")
  n0=$(cpu_ns "$pid")
  c0=$(cpu_s "$pid")
  t0=$(date +%s.%N)
  sleep "$seconds"
  n1=$(cpu_ns "$pid")
  c1=$(cpu_s "$pid")
  t1=$(date +%s.%N)
  k1=$(tasks "$pid")
  if [ "$k0" = "$k1" ]; then
    awk -v c0="$n0" -v c1="$n1" -v t0="$t0" -v t1="$t1" 'BEGIN {printf "%.3f", (c1 - c0) / 1e6 / (t1 - t0)}'
  else
    awk -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" 'BEGIN {printf "%.3f", (c1 - c0) * 1000 / (t1 - t0)}'
  fi
}

vz_make_root 2500 50 "UTC" 1
vz_start_card --timecode irig4
vz_install_service >/dev/null
vz_start_service
pid=$(vz_service_pid)
sleep 10 # synchronised

dat=$results/service-cpu.dat
{
  echo "# The service's CPU (ms per second) against its clients; $(date -u +%FT%TZ), $(nproc) cores,"
  echo "# load $(cut -d' ' -f1-3 /proc/loadavg) at the start; $seconds s a point. Command:"
  echo "# bash scripts/bench-growth-service.sh $seconds"
  echo "# pipe_clients cpu_ms_per_s"
} >"$dat"
echo "== pipe clients asking for the status once a second"
for n in 0 1 2 5 10; do
  for ((i = 0; i < n; i++)); do
    "$bin/vzstatus" status --watch --json >/dev/null 2>&1 &
    clients+=($!)
  done
  cpu=$(measure "$pid")
  stop_clients
  echo "  $n clients: $cpu ms/s"
  echo "$n $cpu" >>"$dat"
done

echo "== callback registrations from other processes"
{
  echo
  echo
  echo "# registrations cpu_ms_per_s"
} >>"$dat"
answer=$(printf 'load\ninit\nenable 1\nexit\n' | timeout 20 "$apiclient" 2>&1 | tr '\n' ' ' || true)
registrations_ok=0
case "$answer" in
  "ok 1 "* | "ok 0 "*) registrations_ok=1 ;;
esac
if ((registrations_ok)); then
  for n in 0 1 4 16; do
    for ((i = 0; i < n; i++)); do
      { printf 'load\ninit\nenable 1\n'; sleep $((warmup + seconds + 5)); printf 'exit\n'; } |
        "$apiclient" >/dev/null 2>&1 &
      clients+=($!)
    done
    cpu=$(measure "$pid")
    stop_clients
    echo "  $n registrations: $cpu ms/s"
    echo "$n $cpu" >>"$dat"
  done
else
  echo "  another process cannot register while the service runs (its answer: $answer)"
  echo "# none: another process cannot register while the service runs (answer: $answer)" >>"$dat"
  echo "0 nan" >>"$dat"
fi

gnuplot <<GP
set terminal pngcairo size 800,500 noenhanced
set output "$results/service-cpu.png"
set title "The service's CPU against its clients (1 us clock granularity)"
set xlabel "pipe clients polling once a second"
set ylabel "CPU, ms per second"
set yrange [0:*]
set grid
set key top left
plot "$dat" index 0 using 1:2 with linespoints lw 2 pt 7 title "pipe clients"
GP
echo "data: $dat; picture: $results/service-cpu.png"
