#!/usr/bin/env bash
# The service and the card link under one fault after another: a machine
# root with a simulated clock (Windows granularity, 2.5 s off, drifting as
# scripts/soak/faults.py says) and the simulated card, the service installed and started the
# ordinary way, then the schedule of scripts/soak/faults.py with quiet time
# between the faults, sampled throughout. At the end the report (markdown and
# a gnuplot picture) and the pass rule, printed last; the exit status is 0
# only when it passed.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: bash scripts/soak.sh [--minutes N] [--build DIR] [--out DIR] [--keep-root] [--help]

  --minutes N   how long the whole schedule takes (default 60; longer when
                the clock needs it to come back). Below 20 the short form:
                every fault but the 200 s silence once, each at most 5 s (the
                10 s silence and the card's clock jump 10 s), each followed
                by 4 s of quiet and on until the clock is back (about 5 minutes)
  --build DIR   the build to soak (default build/linux-release; built first,
                with the library's test client apiclient)
  --out DIR     where the run's samples and its report go
                (default build/soak/<time>)
  --keep-root   leave the machine root in place
EOF
}

minutes=60 build="" out="" keep=0
while (($#)); do
  case "$1" in
    --minutes) minutes=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --keep-root) keep=1; shift ;;
    --help|-h) usage; exit 0 ;;
    *) echo "soak.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
done

top=$(cd "$(dirname "$0")/.." && pwd)
build=${build:-$top/build/linux-release}
out=${out:-$top/build/soak/$(date -u +%Y%m%dT%H%M%SZ)}
mkdir -p "$out"
out=$(cd "$out" && pwd)

"$top/scripts/deps.sh"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZ_BUILD_BENCH=OFF >/dev/null
fi
echo "== building $build"
cmake --build "$build" -j "${VZ_JOBS:-2}" --target VyrZidiService VyrZidi_x64 sc vzsyncmon vzclock vzevents \
  vzmsg vzcard_program vztzprov vzreg vzdev vzstatus apiclient | tail -1

bin=$build/bin
. "$top/scripts/lib/service-root.sh"
driver=""
finish() {
  [ -n "$driver" ] && kill "$driver" 2>/dev/null && wait "$driver" 2>/dev/null
  # The driver may have replugged the card: that one is stopped here too.
  if [ -s "$out/card.pid" ]; then vz_card_pid=$(cat "$out/card.pid"); fi
  if [ -n "${root:-}" ] && [ -d "$root" ]; then
    cp "$root"/var/log/vyrzidi/*.jsonl "$out/" 2>/dev/null || true
    cp "$root/card.out" "$out/card.out" 2>/dev/null || true
  fi
  vz_root_cleanup "$keep"
  ((keep)) && echo "== the machine root stays at $root"
  return 0
}
trap finish EXIT
trap 'exit 130' INT TERM

# Sanitizer reports of the service go to files of the run folder.
export ASAN_OPTIONS=${ASAN_OPTIONS:-log_path=$out/asan} TSAN_OPTIONS=${TSAN_OPTIONS:-log_path=$out/tsan}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-log_path=$out/ubsan}
drift=$(cd "$top/scripts/soak" && python3 -c "import faults; print(faults.DRIFT_PPM)")
vz_make_root 2500 "$drift" "UTC"
card_args=(--root "$root" --port 8 --nmea-port 7 --register --no-stdin --control "$root/card.ctl" --timecode irig4)
vz_start_card --timecode irig4
vz_install_service >/dev/null
vz_start_service
echo "$root" >"$out/root"
echo "== machine root $root, service pid $(vz_service_pid); run folder $out"

export VZ_BIN=$bin VZ_SOAK_RUN=$out VZ_SOAK_MINUTES=$minutes VZ_CARD_PID=$vz_card_pid
export VZ_CARD_ARGS="${card_args[*]}"
rm -f "$out"/timeline.jsonl "$out"/samples.jsonl "$out"/sanitized
# A sanitizer's allocator holds freed memory back (ASan's quarantine), so the
# memory rule is the Release build's; the report leaves it out here.
grep -Eq '^VZ_(SANITIZE|TSAN):BOOL=ON' "$build/CMakeCache.txt" && touch "$out/sanitized"
python3 "$top/scripts/soak/soak.py" &
driver=$!
wait "$driver" || true
driver=""
echo "== the service at the end: $("$bin/sc" query VyrZidi_x64 | awk '/STATE/ {print $4}')"
"$bin/sc" queryex VyrZidi_x64 >"$out/service-end.txt" 2>&1 || true
finish
trap - EXIT
python3 "$top/scripts/soak/report.py" "$out"
