#!/usr/bin/env bash
# The card link end to end, as a person would watch it: a fresh machine root
# with the Windows time zone database, the simulated card registered with the
# device installer (command port COM8, its NMEA port COM7) and nothing
# configured, so that the library must find the card by itself; then every
# event the library delivers, second by second, and what it stored.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: bash scripts/demo.sh [--seconds N] [--timecode TYPE] [--offset MS] [--drift PPM]
                            [--alarm-period MS] [--fault FAULT] [--help]

Builds the Linux Release build (installing what is missing), makes a machine
root of its own, starts the simulated time code card on a virtual null-modem
and loads the card access library as a client does (vzwatch). Shows the
library finding the card (discovery and probing), the configuration it
stored, and for N seconds every event: each top of second with the card's
time and the decoded time code, frame alarms, lock and link changes. Stops
everything it started and removes the root at the end or on Ctrl-C.

  --seconds N        how long to watch, in tops of second (default 30)
  --timecode TYPE    irig4 (default), irig5, smpte30, smpte25, smpte24
  --offset MS        the card's true time = host clock + MS (default 0)
  --drift PPM        the card's true time runs PPM faster (default 0)
  --alarm-period MS  the card sends a frame alarm every MS (default 5000; 0: none)
  --fault FAULT      misbehaviour of the card: silence, garbage, drop, corrupt
  --help             this text
EOF
}

seconds=30 timecode=irig4 offset=0 drift=0 alarm=5000 fault=""
while (($#)); do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --timecode) timecode=$2; shift 2 ;;
    --offset) offset=$2; shift 2 ;;
    --drift) drift=$2; shift 2 ;;
    --alarm-period) alarm=$2; shift 2 ;;
    --fault) fault=$2; shift 2 ;;
    --help|-h) usage; exit 0 ;;
    *) echo "demo.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
done

faultArgs=()
case "$fault" in
  "") ;;
  silence) faultArgs=(--silence on) ;;
  garbage) faultArgs=(--garbage 8) ;;
  drop) faultArgs=(--drop-every 3) ;;
  corrupt) faultArgs=(--corrupt k) ;;
  *) echo "demo.sh: unknown fault '$fault'" >&2; exit 2 ;;
esac

top=$(cd "$(dirname "$0")/.." && pwd)
build=${VZ_BUILD_DIR:-$top/build/demo}

"$top/scripts/deps.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZ_BUILD_TESTS=OFF -DVZ_BUILD_BENCH=OFF >/dev/null
echo "== building (Release)"
cmake --build "$build" -j "${VZ_JOBS:-2}" --target vzwatch vzcard_program vztzprov vzreg vzdev | tail -1

bin=$build/bin
root=$(mktemp -d /tmp/vyrzidi-demo.XXXXXX)
export VYRZIDI_ROOT=$root
card_pid=""
cleanup() {
  if [ -n "$card_pid" ]; then
    kill "$card_pid" 2>/dev/null || true
    wait "$card_pid" 2>/dev/null || true
  fi
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== machine root $root"
"$bin/vztzprov" --root "$root" >/dev/null
echo "time zone database: $("$bin/vzreg" query 'HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Time Zones' | grep -c '^HKEY') zones"

"$bin/vzcard" --root "$root" --port 8 --nmea-port 7 --register --no-stdin --timecode "$timecode" \
  --offset "$offset" --drift "$drift" --alarm-period "$alarm" "${faultArgs[@]}" >"$root/card.out" 2>&1 &
card_pid=$!
for _ in $(seq 50); do
  grep -q '^ready' "$root/card.out" 2>/dev/null && break
  sleep 0.1
done
grep -q '^ready' "$root/card.out" || { echo "the simulated card did not start:"; cat "$root/card.out"; exit 1; }
echo "== the device installer lists"
"$bin/vzdev" --root "$root" list

echo "== the library finds the card and delivers (vzwatch, $seconds seconds)"
"$bin/vzwatch" --seconds "$seconds" || true

echo "== the ports the library found and stored"
"$bin/vzreg" query 'HKLM\SOFTWARE\Vantrel\VyrZidiConfiguration\Parameters' | grep -E 'COM Port Number|Nmea Com Port' || true
