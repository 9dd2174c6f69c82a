#!/usr/bin/env bash
# The main job end to end, as a person would watch it: a fresh machine root
# with the Windows time zone database, a simulated system clock started off
# true time and drifting, the simulated card registered with the device
# installer (command port COM8, its NMEA port COM7, nothing configured), and
# the time synchronization service installed and started as a service of
# that root. Second by second: the clock's error against true time, each
# step and slew, the adjustment in force, the card's lock and the link; then
# a summary, the event log of the run, the service's own view asked over its
# pipe (vzstatus), and everything stopped.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: bash scripts/demo.sh [--seconds N] [--timecode TYPE] [--clock-offset MS] [--clock-drift PPM]
                            [--zone NAME] [--card-offset MS] [--alarm-period MS] [--fault FAULT]
                            [--plot FILE.png] [--keep-root] [--help]

Builds the Linux Release build (installing what is missing) and makes a
machine root of its own: the registry with the Windows time zone database, a
simulated system clock (its true time is the host's; the clock starts
--clock-offset off and drifts --clock-drift), and the simulated time code
card on a virtual null-modem, registered with the device installer. Then it
installs the service with "VyrZidiService -Install" (the root's service
records stand in for the control manager), starts it, and shows once a
second (vzsyncmon):

  error    the clock's reading minus true time, in ms
  action   "step" when the service set the clock, "slew" and the rate in ppm
           while its time adjustment is in force
  adj      the adjustment in force (100-ns units per 15.625 ms tick)
  lock     the card's time code lock; link: the service's card link

The service waits 4 s after loading the card access library and steps a
large offset on the fourth second that finds it, then slews. At the end (or
on Ctrl-C): the time to synchronise and the error once synchronised
(median, p99), the service's event log entries of the run, the service's
own view over its pipe (vzstatus: status, history, stats), the service
stopped and the root removed. It ends with a picture of the run (gnuplot):
the clock's error against true time with the step and the slews marked,
and the adjustment in force.

  --seconds N          how long to watch (default 30)
  --timecode TYPE      irig4 (default), irig5, smpte30, smpte25, smpte24
  --clock-offset MS    the system clock's start error (default 2500)
  --clock-drift PPM    the system clock's drift, + runs fast (default 50)
  --zone NAME          the root's time zone, a Windows zone key name
                       (default "W. Europe Standard Time")
  --card-offset MS     the card's time code = true time + MS (default 0)
  --alarm-period MS    the card sends a frame alarm every MS (default 0: none)
  --fault FAULT        misbehaviour of the card: silence, garbage, drop, corrupt
  --plot FILE.png      where the picture of the run goes (default: demo-run.png
                       in the build folder)
  --keep-root          leave the machine root in place (its path is shown)
  --help               this text
EOF
}

seconds=30 timecode=irig4 clockOffset=2500 clockDrift=50 zone="W. Europe Standard Time"
cardOffset=0 alarm=0 fault="" keep=0 plot=""
while (($#)); do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --timecode) timecode=$2; shift 2 ;;
    --clock-offset) clockOffset=$2; shift 2 ;;
    --clock-drift) clockDrift=$2; shift 2 ;;
    --zone) zone=$2; shift 2 ;;
    --card-offset) cardOffset=$2; shift 2 ;;
    --alarm-period) alarm=$2; shift 2 ;;
    --fault) fault=$2; shift 2 ;;
    --plot) plot=$2; shift 2 ;;
    --keep-root) keep=1; shift ;;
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
plot=${plot:-$build/demo-run.png}

"$top/scripts/deps.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZ_BUILD_TESTS=OFF -DVZ_BUILD_BENCH=OFF >/dev/null
echo "== building (Release)"
cmake --build "$build" -j "${VZ_JOBS:-2}" --target VyrZidiService VyrZidi_x64 sc vzsyncmon vzclock vzevents \
  vzmsg vzcard_program vztzprov vzreg vzdev vzstatus | tail -1

bin=$build/bin
. "$top/scripts/lib/service-root.sh"
trap 'vz_root_cleanup "$keep"; ((keep)) && echo "== the machine root stays at $root"' EXIT
trap 'exit 130' INT TERM

vz_make_root "$clockOffset" "$clockDrift" "$zone"
echo "== machine root $root"
echo "time zone database: $("$bin/vzreg" query 'HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Time Zones' | grep -c '^HKEY') zones"
echo "simulated clock: $clockOffset ms off true time, drifting $clockDrift ppm; time zone \"$zone\""

vz_start_card --timecode "$timecode" --offset "$cardOffset" --alarm-period "$alarm" "${faultArgs[@]}"
echo "== the device installer lists"
"$bin/vzdev" --root "$root" list

echo "== installing the service: VyrZidiService -Install"
vz_install_service
"$bin/sc" query VyrZidi_x64 | grep -E 'SERVICE_NAME|STATE' | sed 's/^ */   /'
echo "== starting the service"
vz_start_service
"$bin/sc" queryex VyrZidi_x64 | grep -E 'STATE|PID' | sed 's/^ */   /'

echo "== the clock, second by second ($seconds seconds)"
"$bin/vzsyncmon" --seconds "$seconds" --card-control "$root/card.ctl" --plot "$plot" || true

echo "== the service's event log entries of the run"
"$bin/vzevents" --log "VYRPCI Log - Vantrel" || true

echo "== the service's own view, asked over its pipe: vzstatus, vzstatus history, vzstatus stats"
"$bin/vzstatus" || true
echo
"$bin/vzstatus" history || true
echo
"$bin/vzstatus" stats || true

echo "== stopping the service"
vz_stop_service || echo "the service did not stop within 15 s"
"$bin/sc" query VyrZidi_x64 | grep -E 'STATE' | sed 's/^ */   /'
echo "the clock after the stop: $("$bin/vzclock" | grep -iE 'adjust' | head -1 | sed 's/^ *//')"
echo "== the run's picture: $plot"
