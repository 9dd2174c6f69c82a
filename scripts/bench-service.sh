#!/usr/bin/env bash
# The service's benchmark, end to end on machine roots with the simulated
# card and a simulated clock started 2.5 s off and drifting 50 ppm:
# - the clock's error once synchronised (median, p99) against the clock's own
#   granularity (15.625 ms, as Windows);
# - the time from the card's second mark to the service's correction of the
#   clock, against the wire time of one second's exchange with the card;
# - the service's CPU time and resident memory over the steady part of the
#   run, measured with a fine clock granularity (1 us), and the cost of the
#   spin until the next tick at 15.625 ms reported apart (the difference);
# - an idle chronyd with one reference clock (SHM, fed by nobody, the system
#   clock left alone with -x), measured over the same time in the same run;
# - where in its tick each set lands: a third run at 15.625 ms with the clock
#   drifting 400 ppm (so the tick schedule sweeps the card's second in 40 s),
#   the simulated clock's record read every 50 ms for 30 s.
# Each run's picture (vzsyncmon --plot): service-coarse.png, service-fine.png
# beside service.json.
# Not part of the tests. Usage: bash scripts/bench-service.sh [SECONDS] (default 180)
set -euo pipefail

seconds=${1:-180}
warmup=15
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VZ_BUILD_DIR:-$top/build/ci}/linux-release
out=$(dirname "$build")/bench
mkdir -p "$out"

"$top/scripts/deps.sh"
if ! command -v chronyd >/dev/null; then
  echo "Installing chrony (for the comparison only; it is run with -x and never steers the clock)"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends chrony >/dev/null
fi
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZ_BUILD_TESTS=OFF -DVZ_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${VZ_JOBS:-2}" --target VyrZidiService VyrZidi_x64 sc vzsyncmon vzclock vzcard_program \
  vztzprov | tail -1

bin=$build/bin
. "$top/scripts/lib/service-root.sh"
chrony_pid="" chrony_dir=""
cleanup() {
  vz_root_cleanup
  if [ -n "$chrony_pid" ]; then
    kill "$chrony_pid" 2>/dev/null || true
    wait "$chrony_pid" 2>/dev/null || true
  fi
  [ -n "$chrony_dir" ] && rm -rf "$chrony_dir"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM

hz=$(getconf CLK_TCK)
# CPU seconds (user + system, all threads) of process $1.
cpu_s() { awk -v hz="$hz" '{print ($14 + $15) / hz}' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

start_chronyd() {
  chrony_dir=$(mktemp -d /tmp/vyrzidi-chrony.XXXXXX)
  cat >"$chrony_dir/chrony.conf" <<EOF
refclock SHM 0 refid VZ poll 0
driftfile $chrony_dir/drift
pidfile $chrony_dir/chronyd.pid
port 0
cmdport 0
EOF
  chronyd -d -x -f "$chrony_dir/chrony.conf" >"$chrony_dir/log" 2>&1 &
  chrony_pid=$!
  sleep 1
  kill -0 "$chrony_pid" 2>/dev/null || { echo "chronyd did not start:"; cat "$chrony_dir/log"; chrony_pid=""; }
}

# The time from each set's tick to the set (ms), read from the simulated
# clock's record every 50 ms for $1 s: a set re-anchors the record at the tick
# it falls in, so the set's true time less the anchor is where in its tick it
# landed. Prints min, median, max and the count.
set_after_tick() {
  python3 - "$root/run/vyrzidi/simclock" "$1" <<'PY'
import mmap, struct, sys, time
path, seconds = sys.argv[1], float(sys.argv[2])
fields = ("granularity adjustment disabled driftPpb held heldTrueNs anchorTrueNs anchorClockNs "
          "counterShiftNs lastSetTrueNs increment").split()
seen, last = [], None
end = time.monotonic() + seconds
with open(path, "rb") as f:
    m = mmap.mmap(f.fileno(), 4096, prot=mmap.PROT_READ)
    while time.monotonic() < end:
        seq = struct.unpack_from("<I", m, 8)[0]
        r = dict(zip(fields, struct.unpack_from("<11q", m, 16)))
        if seq % 2 == 0 and seq == struct.unpack_from("<I", m, 8)[0]:
            period = r["granularity"] * 100 * 1e9 / (1e9 + r["driftPpb"])
            since = r["lastSetTrueNs"] - r["anchorTrueNs"]
            if r["lastSetTrueNs"] != last and 0 <= since < period:
                seen.append(since / 1e6)
            last = r["lastSetTrueNs"]
        time.sleep(0.05)
seen.sort()
if seen:
    print(f"{seen[0]:.3f} {seen[len(seen) // 2]:.3f} {seen[-1]:.3f} {len(seen)}")
else:
    print("nan nan nan 0")
PY
}

# run GRANULARITY_US NAME [with-chrony] [DRIFT_PPM]: one service run; prints a
# JSON line.
run() {
  local granularity=$1 name=$2 with_chrony=${3:-} drift=${4:-50}
  vz_make_root 2500 "$drift" "UTC" "$granularity"
  vz_start_card --timecode irig4
  vz_install_service >/dev/null
  vz_start_service
  local pid
  pid=$(vz_service_pid)
  "$bin/vzsyncmon" --seconds "$seconds" --card-control "$root/card.ctl" --json --summary-only \
    --plot "$out/service-$name.png" >"$root/sync.json" &
  local mon=$!
  sleep "$warmup"
  [ -n "$with_chrony" ] && start_chronyd
  local c0 t0 k0=""
  c0=$(cpu_s "$pid")
  t0=$(date +%s.%N)
  [ -n "$chrony_pid" ] && k0=$(cpu_s "$chrony_pid")
  local sweep=""
  [ "$name" = sweep ] && sweep=$(set_after_tick 30)
  wait "$mon" || true
  local c1 t1 rss k1="" krss=""
  c1=$(cpu_s "$pid")
  t1=$(date +%s.%N)
  rss=$(rss_kb "$pid")
  if [ -n "$chrony_pid" ]; then
    k1=$(cpu_s "$chrony_pid")
    krss=$(rss_kb "$chrony_pid")
    kill "$chrony_pid" 2>/dev/null || true
    wait "$chrony_pid" 2>/dev/null || true
    chrony_pid=""
  fi
  local summary
  summary=$(tail -1 "$root/sync.json")
  vz_root_cleanup
  python3 - "$name" "$granularity" "$c0" "$c1" "$t0" "$t1" "$rss" "${k0:-}" "${k1:-}" "${krss:-}" "$summary" \
    "$sweep" <<'PY'
import json, sys
name, gran, c0, c1, t0, t1, rss, k0, k1, krss, summary, sweep = sys.argv[1:]
wall = float(t1) - float(t0)
r = {"run": name, "granularity_us": int(gran), "window_s": round(wall, 1),
     "service_cpu_ms_per_s": round((float(c1) - float(c0)) * 1000 / wall, 3),
     "service_rss_kb": int(rss)}
if k0:
    r["chronyd_cpu_ms_per_s"] = round((float(k1) - float(k0)) * 1000 / wall, 3)
    r["chronyd_rss_kb"] = int(krss)
r.update({k: v for k, v in json.loads(summary).items() if k != "summary"})
if sweep:
    lo, mid, hi, n = sweep.split()
    r.update({"set_after_tick_min_ms": float(lo), "set_after_tick_median_ms": float(mid),
              "set_after_tick_max_ms": float(hi), "sets_seen": int(n)})
print(json.dumps(r))
PY
}

echo "== service at the clock granularity of Windows (15.625 ms), $seconds s"
coarse=$(run 15625 coarse)
echo "$coarse"
echo "== service at a fine clock granularity (1 us), $seconds s, beside an idle chronyd"
fine=$(run 1 fine with-chrony)
echo "$fine"
echo "== service at 15.625 ms with the clock drifting 400 ppm: where in its tick each set lands, $seconds s"
sweep=$(run 15625 sweep "" 400)
echo "$sweep"

python3 - "$coarse" "$fine" "$out/service.json" "$sweep" <<'PY'
import json, sys
coarse, fine, sweep = json.loads(sys.argv[1]), json.loads(sys.argv[2]), json.loads(sys.argv[4])
json.dump({"coarse": coarse, "fine": fine, "sweep": sweep}, open(sys.argv[3], "w"), indent=1)
print()
print("clock error once synchronised (|error|, ms):")
for r in (coarse, fine):
    print(f"  granularity {r['granularity_us']:>6} us: median {r['medianMs']:.3f}, p99 {r['p99Ms']:.3f}"
          f"  (synchronised after {r['timeToSyncS']:.0f} s; granularity {r['granularity_us'] / 1000:.3f} ms)")
print("second mark to clock correction (ms), against one second's exchange on the wire:")
for r in (coarse, fine):
    ratio = r['correctionMedianMs'] / r['wireMs'] if r['wireMs'] else 0
    print(f"  granularity {r['granularity_us']:>6} us: median {r['correctionMedianMs']:.3f}, "
          f"p99 {r['correctionP99Ms']:.3f}, wire {r['wireMs']:.3f} (median ratio {ratio:.2f})")
print("CPU (ms per second) and resident memory (KiB), steady state:")
print(f"  service, fine granularity:  {fine['service_cpu_ms_per_s']:.3f} ms/s, {fine['service_rss_kb']} KiB")
print(f"  idle chronyd, one refclock: {fine.get('chronyd_cpu_ms_per_s', float('nan')):.3f} ms/s, "
      f"{fine.get('chronyd_rss_kb', 0)} KiB")
if fine.get('chronyd_cpu_ms_per_s'):
    print(f"  ratio service / chronyd:   CPU {fine['service_cpu_ms_per_s'] / fine['chronyd_cpu_ms_per_s']:.2f}, "
          f"memory {fine['service_rss_kb'] / fine['chronyd_rss_kb']:.2f}")
print(f"  service, 15.625 ms granularity: {coarse['service_cpu_ms_per_s']:.3f} ms/s, {coarse['service_rss_kb']} KiB")
print(f"  the spin until the next tick at 15.625 ms costs "
      f"{coarse['service_cpu_ms_per_s'] - fine['service_cpu_ms_per_s']:.3f} ms/s more "
      f"({coarse['service_cpu_ms_per_s']:.3f} against {fine['service_cpu_ms_per_s']:.3f})")
PY
python3 - "$sweep" <<'PY'
import json, sys
r = json.loads(sys.argv[1])
print(f"set after its tick at 15.625 ms, drift 400 ppm: min {r['set_after_tick_min_ms']:.3f}, "
      f"median {r['set_after_tick_median_ms']:.3f}, max {r['set_after_tick_max_ms']:.3f} ms "
      f"({r['sets_seen']} sets; CPU {r['service_cpu_ms_per_s']:.3f} ms/s)")
PY
echo "pictures of the runs: $out/service-coarse.png, $out/service-fine.png"
