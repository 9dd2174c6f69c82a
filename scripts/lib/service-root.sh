# Shared by the demo and the service benchmark: a machine root with the
# Windows time zone database, a simulated system clock, the simulated card
# registered with the device installer (command port COM8, NMEA port COM7),
# and the service installed with "VyrZidiService -Install" and started as a
# service of that root. Source it; set bin first. Everything started here is
# stopped by vz_root_cleanup.

vz_card_pid=""
vz_installed=0

# vz_make_root OFFSET_MS DRIFT_PPM ZONE [GRANULARITY_US]
vz_make_root() {
  root=$(mktemp -d /tmp/vyrzidi-root.XXXXXX)
  export VYRZIDI_ROOT=$root
  "$bin/vztzprov" --root "$root" >/dev/null
  "$bin/vzclock" --provision --offset-ms "$1" --drift-ppm "$2" --zone "$3" \
    --granularity-us "${4:-15625}" --increment 156250 >/dev/null
}

# vz_start_card ARGS...: the simulated card, with its control socket at
# $root/card.ctl.
vz_start_card() {
  "$bin/vzcard" --root "$root" --port 8 --nmea-port 7 --register --no-stdin --control "$root/card.ctl" \
    "$@" >"$root/card.out" 2>&1 &
  vz_card_pid=$!
  for _ in $(seq 50); do
    grep -q '^ready' "$root/card.out" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the simulated card did not start:" >&2
  cat "$root/card.out" >&2
  return 1
}

vz_install_service() {
  "$bin/VyrZidiService" -Install
  vz_installed=1
}

vz_start_service() {
  "$bin/sc" start VyrZidi_x64 >/dev/null
}

vz_service_pid() {
  "$bin/sc" queryex VyrZidi_x64 | awk '/PID/ {print $3}'
}

vz_stop_service() {
  "$bin/sc" stop VyrZidi_x64 >/dev/null 2>&1 || true
  for _ in $(seq 150); do
    "$bin/sc" query VyrZidi_x64 2>/dev/null | grep -q 'STOPPED' && return 0
    sleep 0.1
  done
  return 1
}

# vz_root_cleanup [KEEP]: stops what was started; removes the root unless
# KEEP is 1.
vz_root_cleanup() {
  if ((vz_installed)); then
    vz_stop_service || true
    vz_installed=0
  fi
  if [ -n "$vz_card_pid" ]; then
    kill "$vz_card_pid" 2>/dev/null || true
    wait "$vz_card_pid" 2>/dev/null || true
    vz_card_pid=""
  fi
  if [ -n "${root:-}" ] && [ "${1:-0}" != 1 ]; then
    rm -rf "$root"
  fi
}
