#!/usr/bin/env bash
# The Windows installer as an administrator uses it, under Wine in a fresh
# prefix: a silent install, then a newer MSI over it, a refused downgrade,
# then a silent uninstall. Checks the files, the service's registration and
# that it runs, the event source, the shortcut, that a configuration value
# changed by hand survives the upgrade and the uninstall, and that the
# uninstall leaves nothing else behind.
#
#   scripts/test-package-windows.sh [--no-build]
#
# Build folder: $VZ_BUILD_DIR/windows (default build/ci/windows).
#
# Wine's limits met here, checked as far as Wine goes and said in the output:
# - Wine's services live only while its server runs: the prefix's server is
#   kept running (wineserver -p) for the whole test, as Windows keeps its
#   control manager.
# - The installer registers the service with its key file's path as it
#   stands and then gives the control manager the quoted path with
#   "sc.exe config". Wine's sc.exe has no "config", so under Wine the path
#   stays unquoted (ImagePath C:\Program Files\...\VyrZidiService.exe): the
#   test accepts the bare path and says so.
# - Wine runs every program with administrator rights, so the configuration
#   program's request for them is checked in its manifest only.
# - Wine puts a per-machine shortcut in the installing user's Start menu
#   instead of the common one; either place is accepted.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
export VZ_BUILD_DIR=${VZ_BUILD_DIR:-$top/build/ci}
build=$VZ_BUILD_DIR/windows
work=$VZ_BUILD_DIR/msi-test
build_arg=()
[ "${1:-}" = "--no-build" ] && build_arg=(--no-build)

fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }
note() { echo "Wine limit: $*"; }

rm -rf "$work"
mkdir -p "$work"
"$top/scripts/package-windows.sh" "${build_arg[@]}" --output "$work/old.msi" >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
IFS=. read -r major minor patch <<<"$version"
newer="$major.$minor.$((patch + 1))"
"$top/scripts/package-windows.sh" --no-build --version "$newer" --output "$work/new.msi" >/dev/null

property() { msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' -v p="$2" '$1 == p {print $2}'; }
[ "$(property "$work/old.msi" ProductVersion)" = "$version" ] || fail "the MSI's ProductVersion is not the project's $version"
old_code=$(property "$work/old.msi" ProductCode)
new_code=$(property "$work/new.msi" ProductCode)
[ "$old_code" != "$new_code" ] || fail "two builds share the product code $old_code"
[ "$(property "$work/old.msi" UpgradeCode)" = "$(property "$work/new.msi" UpgradeCode)" ] || fail "the upgrade code changed"

export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d"
wineboot --init >/dev/null 2>&1 || true
wineserver -w || true
wineserver -p
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

win() { winepath -w "$1"; }
msiexec_rc() {
  local rc=0
  wine msiexec "$@" >/dev/null 2>&1 || rc=$?
  echo "$rc"
}
# reg_value KEY NAME: "TYPE<tab>DATA", or nothing when the value is missing.
reg_value() {
  wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
    awk -v n="$2" '{ line = $0; sub(/^ +/, "", line)
      if (index(line, n " ") == 1) { rest = substr(line, length(n) + 1); sub(/^ +/, "", rest)
        type = rest; sub(/ .*/, "", type); data = substr(rest, length(type) + 1); sub(/^ +/, "", data)
        print type "\t" data } }'
}
key_exists() { wine reg query "$1" >/dev/null 2>&1; }

service_key='HKLM\SYSTEM\CurrentControlSet\Services\VyrZidi_x64'
source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\VYRPCI Log - Vantrel\VYRPCI Event - Vantrel'
config_key='HKLM\SOFTWARE\Vantrel\VyrZidiConfiguration\Parameters'
uninstall_key='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall'
dir_win='C:\Program Files\Vantrel\VyrZidi'
dir=$(winepath -u "$dir_win" 2>/dev/null)
user=${USER:-$(id -un)}
files=(VyrZidi_x64.dll VyrZidiService.exe "VYR Zidi Config.exe" vzstatus.exe)
shortcuts=("$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/VYR Zidi Config.lnk"
  "$WINEPREFIX/drive_c/users/$user/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/VYR Zidi Config.lnk"
  "$WINEPREFIX/drive_c/users/$user/Start Menu/Programs/VYR Zidi Config.lnk")

# The FileVersion string of a program's version resource.
file_version() {
  python3 - "$1" <<'EOF'
import sys
data = open(sys.argv[1], "rb").read()
key = "FileVersion\0".encode("utf-16le")
at = data.find(key)
if at < 0:
    sys.exit(1)
at += len(key)
at += (4 - at % 4) % 4
end = at
while data[end:end + 2] != b"\0\0":
    end += 2
print(data[at:end].decode("utf-16le"))
EOF
}

# Waits until the installed vzstatus.exe gets an answer from the service.
service_answers() {
  for _ in $(seq 60); do
    wine "$dir_win\\vzstatus.exe" ping >/dev/null 2>&1 && return 0
    sleep 1
  done
  return 1
}
service_started_at() { wine "$dir_win\\vzstatus.exe" stats 2>/dev/null | tr -d '\r' | grep -i 'start'; }

check_installed() {
  for f in "${files[@]}"; do
    [ -f "$dir/$f" ] || fail "$dir_win\\$f is missing"
  done
  # Both MSIs carry the one build, whose version resources say the project's
  # version; the newer MSI differs in its ProductVersion only.
  for f in "${files[@]}"; do
    [ "$(file_version "$dir/$f")" = "$version" ] || fail "$f's version resource is not $version"
  done
  ok "the four files are in $dir_win, each of version $version (MSI $1)"
  # Wine runs every program with administrator rights: what can be checked
  # is the manifest that asks Windows for them, in the one program that
  # needs them.
  for f in "${files[@]}"; do
    asks=no
    grep -q 'level="requireAdministrator"' "$dir/$f" && asks=yes
    want=no
    [ "$f" = "VYR Zidi Config.exe" ] && want=yes
    [ "$asks" = "$want" ] || fail "$f asks for administrator rights: $asks"
  done
  ok "only the configuration program asks for administrator rights"

  local image start
  image=$(reg_value "$service_key" ImagePath | cut -f2)
  start=$(reg_value "$service_key" Start | cut -f2)
  if [ "$image" = "\"$dir_win\\VyrZidiService.exe\"" ]; then
    ok "the service's path is quoted: $image"
  elif [ "$image" = "$dir_win\\VyrZidiService.exe" ]; then
    note "the service's path stays without quotes (no sc.exe config): $image"
  else
    fail "the service's path is $image"
  fi
  [ "$start" = 0x2 ] || fail "the service's start type is $start, not automatic (0x2)"
  [ "$(reg_value "$service_key" DisplayName | cut -f2)" = "VYR Zidi Time Synchronization" ] ||
    fail "the service's display name"
  ok "the service VyrZidi_x64 starts automatically"

  [ "$(reg_value "$source_key" EventMessageFile)" = "REG_EXPAND_SZ	$dir_win\\VyrZidiService.exe" ] ||
    fail "the event source's message file: $(reg_value "$source_key" EventMessageFile)"
  [ "$(reg_value "$source_key" TypesSupported | cut -f2)" = 0x7 ] || fail "the event source's types"
  ok "the event source names the service's message table"

  local found=""
  for s in "${shortcuts[@]}"; do
    [ -f "$s" ] && found=$s
  done
  [ -n "$found" ] || fail "no Start menu shortcut"
  case $found in
    */ProgramData/*) ok "the Start menu shortcut is in the common Start menu" ;;
    *) note "the per-machine shortcut went to the user's Start menu: ${found#"$WINEPREFIX"/}" ;;
  esac

  local query
  query=$(wine sc query VyrZidi_x64 2>/dev/null || true)
  grep -q 'RUNNING' <<<"$query" || fail "the service is not running"
  service_answers || fail "the installed service does not answer vzstatus"
  ok "the service runs and answers vzstatus"
}

echo "== install $version"
rc=$(msiexec_rc /i "$(win "$work/old.msi")" /qn /l*v "$(win "$work/install.log")")
[ "$rc" = 0 ] || fail "msiexec /i ended with $rc (log: $work/install.log)"
check_installed "$version"
key_exists "$uninstall_key\\$old_code" || fail "the product is not registered for uninstall"

# The service made the configuration with its defaults; an administrator
# changes one value.
for _ in $(seq 30); do
  [ -n "$(reg_value "$config_key" "Nmea Baud Rate")" ] && break
  sleep 1
done
[ "$(reg_value "$config_key" "Nmea Baud Rate" | cut -f2)" = 0x2580 ] || fail "the service made no configuration"
wine reg add "$config_key" /v "Nmea Baud Rate" /t REG_DWORD /d 19200 /f >/dev/null 2>&1
started_before=$(service_started_at)

echo "== upgrade to $newer"
rc=$(msiexec_rc /i "$(win "$work/new.msi")" /qn /l*v "$(win "$work/upgrade.log")")
[ "$rc" = 0 ] || fail "msiexec /i of the newer MSI ended with $rc (log: $work/upgrade.log)"
check_installed "$newer"
key_exists "$uninstall_key\\$old_code" && fail "the older product is still installed beside the newer"
key_exists "$uninstall_key\\$new_code" || fail "the newer product is not registered"
ok "the newer product replaced the older one"
[ "$(reg_value "$config_key" "Nmea Baud Rate" | cut -f2)" = 0x4b00 ] ||
  fail "the changed configuration value did not survive the upgrade"
ok "the changed configuration value survived the upgrade"
started_after=$(service_started_at)
[ -n "$started_after" ] && [ "$started_after" != "$started_before" ] ||
  fail "the service was not started again (before: $started_before, after: $started_after)"
ok "the service was stopped and started again ($started_after)"

echo "== downgrade to $version"
rc=$(msiexec_rc /i "$(win "$work/old.msi")" /qn /l*v "$(win "$work/downgrade.log")")
[ "$rc" != 0 ] || fail "the older MSI installed over the newer"
key_exists "$uninstall_key\\$new_code" || fail "the refused downgrade removed the newer product"
ok "the older MSI is refused ($rc) and the newer product stays"

echo "== uninstall"
rc=$(msiexec_rc /x "$(win "$work/new.msi")" /qn /l*v "$(win "$work/uninstall.log")")
[ "$rc" = 0 ] || fail "msiexec /x ended with $rc (log: $work/uninstall.log)"
key_exists "$service_key" && fail "the service is still registered"
wine sc query VyrZidi_x64 >/dev/null 2>&1 && fail "the control manager still knows the service"
ok "the service is gone"
for f in "${files[@]}"; do
  [ -e "$dir/$f" ] && fail "$f is still installed"
done
[ -d "$dir" ] && fail "$dir_win is still there"
ok "the files are gone"
key_exists "$source_key" && fail "the event source is still registered"
for s in "${shortcuts[@]}"; do
  [ -e "$s" ] && fail "the shortcut is still there: $s"
done
key_exists "$uninstall_key\\$new_code" && fail "the product is still registered"
ok "the event source, the shortcut and the product's registration are gone"
[ "$(reg_value "$config_key" "Nmea Baud Rate" | cut -f2)" = 0x4b00 ] || fail "the uninstall removed the configuration"
ok "the configuration is kept"
echo "Windows installer: all checks passed"
