#!/usr/bin/env bash
# chronyd takes the simulated card as its reference clock through vzrefclock:
# the real chronyd (Debian's chrony), run with -x so that it never touches
# the host's clock, no NTP servers, its sockets and files in a scratch
# folder. The simulated card's true time is the host's, so chronyd must
# select VYR and find it within BOUND_MS (default 1) of its own clock; with
# the card gone it must mark VYR unreachable.
# Usage: chrony_test.sh BIN_DIR [BOUND_MS]
set -euo pipefail

bin=$1
bound_ms=${2:-1}
for tool in chronyd chronyc; do
  if ! command -v "$tool" >/dev/null && [ ! -x "/usr/sbin/$tool" ]; then
    echo "SKIP: $tool not installed (scripts/deps.sh installs chrony)"
    exit 77
  fi
done
PATH=$PATH:/usr/sbin

root=$(mktemp -d /tmp/vzrefclock-test.XXXXXX)
export VYRZIDI_ROOT=$root
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$root"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for f in card.out feeder.out chronyd.out; do
    echo "== $f"
    tail -20 "$root/$f" 2>/dev/null || true
  done
  exit 1
}

# wait_for SECONDS COMMAND...: until COMMAND succeeds.
wait_for() {
  local limit=$1
  shift
  for _ in $(seq $((limit * 5))); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}

"$bin/vztzprov" --root "$root" >/dev/null
"$bin/vzcard" --root "$root" --port 8 --nmea-port 7 --register --no-stdin --control "$root/card.ctl" \
  >"$root/card.out" 2>&1 &
card=$!
pids+=("$card")
wait_for 10 grep -q '^ready' "$root/card.out" || fail "the simulated card did not start"

chrony=$root/chrony
mkdir -m 0700 "$chrony"
cat >"$chrony/chrony.conf" <<CONF
refclock SOCK $chrony/vyr.sock refid VYR poll 0
bindcmdaddress $chrony/chronyd.sock
cmdport 0
port 0
pidfile $chrony/chronyd.pid
logdir $chrony
log refclocks
CONF
# -u: chronyd drops root for its own account otherwise, which cannot reach
# the scratch folder.
chronyd -x -d -u "$(id -un)" -f "$chrony/chrony.conf" >"$root/chronyd.out" 2>&1 &
pids+=("$!")
wait_for 10 test -S "$chrony/vyr.sock" || fail "chronyd made no SOCK socket"

"$bin/vzrefclock" --socket "$chrony/vyr.sock" >"$root/feeder.out" 2>&1 &
pids+=("$!")

# CSV: mode, state, name, stratum, poll, reach, last rx, offset, measured, error
vyr_source() { chronyc -c -n -h "$chrony/chronyd.sock" sources 2>/dev/null | grep ',VYR,' || true; }
selected() { vyr_source | grep -q '^#,\*,VYR,'; }
wait_for 60 selected || { vyr_source; fail "chronyd did not select VYR"; }
echo "selected: $(vyr_source)"
grep -q 'sending samples' "$root/feeder.out" || fail "vzrefclock says it sends nothing"

# CSV: name, samples, runs, span, frequency, skew, offset, std dev
stats=$(chronyc -c -n -h "$chrony/chronyd.sock" sourcestats | grep '^VYR,') || fail "no sourcestats for VYR"
echo "sourcestats: $stats"
offset=$(cut -d, -f7 <<<"$stats")
within_ms() { awk -v o="$1" -v b="$bound_ms" 'BEGIN { exit !(o < b / 1000 && o > -b / 1000) }'; }
within_ms "$offset" || fail "VYR's estimated offset $offset s is not within $bound_ms ms"
# The raw samples as chronyd logged them (refclocks.log: date, time, refid,
# DP, L, P, raw offset, cooked offset, dispersion): their median, so that one
# late wake of a loaded machine does not decide.
sleep 3
median=$(awk '$3 == "VYR" && $7 ~ /^[-+0-9.e]+$/ { print $7 }' "$chrony/refclocks.log" | sort -g |
  awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }')
count=$(awk '$3 == "VYR" && $7 ~ /^[-+0-9.e]+$/' "$chrony/refclocks.log" | wc -l)
echo "raw samples: $count, median offset $median s; all: $(awk '$3 == "VYR" && $7 ~ /^[-+0-9.e]+$/ { printf "%s ", $7 }' "$chrony/refclocks.log")"
[ "$count" -ge 5 ] || fail "chronyd logged only $count samples of VYR"
within_ms "$median" || fail "VYR's samples (median $median s) are not within $bound_ms ms of the host's clock"

# A card that loses its lock: no samples until it has it again.
card_says() { # COMMAND: to the simulated card's control socket; its reply must end in ok
  python3 - "$root/card.ctl" "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall((sys.argv[2] + "\n").encode())
reply = b""
while not reply.endswith(b"ok\n") and b"error" not in reply:
    chunk = s.recv(4096)
    if not chunk:
        break
    reply += chunk
sys.exit(0 if reply.endswith(b"ok\n") else 1)
PY
}
samples() { awk '$3 == "VYR" && $7 ~ /^[-+0-9.e]+$/' "$chrony/refclocks.log" | wc -l; }
card_says "tc-status 2" || fail "the simulated card took no tc-status"
wait_for 10 grep -q 'not locked' "$root/feeder.out" || fail "vzrefclock did not notice the lost lock"
sleep 1
unlocked=$(samples)
sleep 3
[ "$(samples)" = "$unlocked" ] || fail "chronyd got samples from an unlocked card"
card_says "tc-status 3" || fail "the simulated card took no tc-status"
more() { [ "$(samples)" -gt "$unlocked" ]; }
wait_for 10 more || fail "no samples once the card was locked again"
echo "unlocked: no samples; locked again: samples"

# The card goes away: no more samples, and chronyd stops trusting VYR.
kill "$card"
wait "$card" 2>/dev/null || true
unreachable() { vyr_source | grep -q '^#,?,VYR,'; }
wait_for 40 unreachable || { vyr_source; fail "chronyd did not mark VYR unreachable without the card"; }
echo "without the card: $(vyr_source)"
echo "PASS"
