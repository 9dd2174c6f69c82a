#!/usr/bin/env bash
# Where the service's CPU goes: the service on a machine root with the
# simulated card and a simulated clock (as in bench-service.sh), sampled by
# perf (cpu-clock, 999 Hz, every thread) over the steady part of a run at the
# clock granularity of Windows (15.625 ms) and at a fine one (1 us). Prints
# the busiest symbols and threads of each run; the full reports go to
# build/ci/bench/profile-{coarse,fine}.txt. perf needs root (or a
# perf_event_paranoid of 1 or less); where the machine has no hardware
# counters, cpu-clock still samples.
# Not part of the tests. Usage: bash scripts/bench-profile.sh [SECONDS] (default 30)
set -euo pipefail

seconds=${1:-30}
warmup=15
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VZ_BUILD_DIR:-$top/build/ci}/linux-release
out=$(dirname "$build")/bench
mkdir -p "$out"

"$top/scripts/deps.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZ_BUILD_TESTS=OFF -DVZ_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${VZ_JOBS:-2}" --target VyrZidiService VyrZidi_x64 sc vzsyncmon vzclock vzcard_program \
  vztzprov | tail -1

bin=$build/bin
. "$top/scripts/lib/service-root.sh"
trap vz_root_cleanup EXIT
trap 'exit 130' INT TERM

# profile GRANULARITY_US NAME
profile() {
  local granularity=$1 name=$2 data
  vz_make_root 2500 50 "UTC" "$granularity"
  vz_start_card --timecode irig4
  vz_install_service >/dev/null
  vz_start_service
  local pid
  pid=$(vz_service_pid)
  sleep "$warmup"
  data=$root/perf.data
  perf record -q -e cpu-clock -F 999 -g -p "$pid" -o "$data" -- sleep "$seconds" >/dev/null 2>&1
  {
    echo "== service at granularity $granularity us, $seconds s, pid $pid"
    perf report -i "$data" --stdio --no-children --sort comm,tid -g none 2>/dev/null | sed -n '/^ /p'
    perf report -i "$data" --stdio --no-children --sort dso,sym -g caller,0.5,callee --percent-limit 0.5 2>/dev/null |
      sed '/^$/d'
  } >"$out/profile-$name.txt" || true
  echo "== granularity $granularity us (full report: $out/profile-$name.txt)"
  perf report -i "$data" --stdio --no-children --sort dso,sym -g none --percent-limit 2 2>/dev/null |
    sed -n '/Samples\|Event count\|^ *[0-9]/p'
  vz_root_cleanup
}

profile 15625 coarse
profile 1 fine
