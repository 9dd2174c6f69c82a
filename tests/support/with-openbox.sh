#!/bin/sh
# Runs a command on the current (virtual) display with openbox managing its
# windows, so that they get real title bars and the keyboard focus as on a
# desktop; answers the command's status. Openbox announces itself ready by
# running its start-up command.
set -u
if [ -z "${DISPLAY:-}" ]; then
  echo "with-openbox: no DISPLAY" >&2
  exit 2
fi
if ! command -v openbox >/dev/null 2>&1; then
  echo "with-openbox: openbox is not installed (scripts/deps.sh installs it)" >&2
  exit 2
fi
ready=$(mktemp -d)
# A configuration of its own: no desktop session, nothing from the user's.
export XDG_CONFIG_HOME="$ready/config"
openbox --sm-disable --startup "touch '$ready/up'" >"$ready/log" 2>&1 &
wm=$!
tries=0
while [ ! -e "$ready/up" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 300 ] || ! kill -0 "$wm" 2>/dev/null; then
    echo "with-openbox: openbox did not start" >&2
    cat "$ready/log" >&2
    kill "$wm" 2>/dev/null
    rm -rf "$ready"
    exit 2
  fi
  sleep 0.1
done
"$@"
status=$?
kill "$wm" 2>/dev/null
wait "$wm" 2>/dev/null
rm -rf "$ready"
exit "$status"
