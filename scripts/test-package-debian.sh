#!/usr/bin/env bash
# The Debian package, built and checked as Debian checks packages.
#
#   scripts/test-package-debian.sh          build, lintian, the package's contents
#   scripts/test-package-debian.sh --full   also install, upgrade, remove and
#                                           purge it in a throwaway Debian 12 root
#
# The full form makes the root with mmdebstrap from Debian's repository once
# (kept as a tarball beside the packages) and runs dpkg in it under chroot;
# nothing is installed on this machine. Folder: $VZ_BUILD_DIR/debian
# (default build/ci/debian).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
export VZ_BUILD_DIR=${VZ_BUILD_DIR:-$top/build/ci}
out=$VZ_BUILD_DIR/debian
full=0
[ "${1:-}" = "--full" ] && full=1

fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }

version=$(sed -n 's/^set(VZ_PRODUCT_VERSION \([0-9.]*\))$/\1/p' "$top/CMakeLists.txt")
mkdir -p "$out"
deb=$("$top/scripts/package-debian.sh" --output "$out")
[ "$(basename "$deb")" = "vyrzidi_${version}_amd64.deb" ] || fail "the package is $(basename "$deb")"

# Lintian: no error or warning that the override file does not explain.
rc=0
report=$(lintian --fail-on error,warning --display-info "$deb" 2>&1) || rc=$?
grep -v 'running with root privileges' <<<"$report" || true
[ "$rc" = 0 ] || fail "lintian"
ok "lintian is clean"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Version)" = "$version" ] || fail "the package's version $(field Version) is not the project's $version"
[ "$(field Architecture)" = amd64 ] || fail "architecture $(field Architecture)"
depends=$(field Depends)
for dep in adduser tzdata unicode-cldr-core libsqlite3-0; do
  grep -q "\b$dep\b" <<<"$depends" || fail "the package does not depend on $dep"
done
ok "vyrzidi $version for amd64, with its dependencies"

listing=$(dpkg-deb -c "$deb" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }')
has() { grep -qxF "$1" <<<"$listing" || fail "the package lacks $1"; }
programs=./usr/lib/vyrzidi
for f in VyrZidiService VyrZidi_x64.so libvzplatform.so "VYR Zidi Config" vztzprov sc; do
  has "$programs/$f"
done
for tool in vzstatus vzevents vzmsg vzreg; do
  has "$programs/$tool"
  has "./usr/bin/$tool -> ../lib/vyrzidi/$tool"
  has "./usr/share/man/man1/$tool.1.gz"
done
has ./lib/systemd/system/VyrZidi_x64.service
has ./usr/share/polkit-1/actions/com.vantrel.vyrzidi.config.policy
has ./usr/share/applications/vyrzidi-config.desktop
# The state is made at run time, never shipped: dpkg would remove it.
grep -q '^\./var/' <<<"$listing" && fail "the package ships files under /var"
ok "the programs, the tools with their links and man pages, the unit, the polkit action and the desktop entry"

unpacked=$out/unpacked
rm -rf "$unpacked"
dpkg-deb -R "$deb" "$unpacked"
unit=$unpacked/lib/systemd/system/VyrZidi_x64.service
grep -qxF 'ExecStart="/usr/lib/vyrzidi/VyrZidiService"' "$unit" || fail "the unit's ExecStart: $(grep ExecStart "$unit")"
grep -qxF 'User=vyrzidi' "$unit" || fail "the unit's account"
grep -qxF 'Exec=pkexec "/usr/lib/vyrzidi/VYR Zidi Config"' "$unpacked/usr/share/applications/vyrzidi-config.desktop" ||
  fail "the desktop entry's Exec"
for lib in VyrZidi_x64.so libvzplatform.so; do
  [ ! -x "$unpacked/usr/lib/vyrzidi/$lib" ] || fail "$lib is executable"
done
page=$(zcat "$unpacked/usr/share/man/man1/vzstatus.1.gz")
grep -q 'recalibrate' <<<"$page" || fail "vzstatus(1) lacks its commands"
ok "the unit runs the installed service as vyrzidi"

if ((!full)); then
  echo "Debian package: build, lintian and contents checks passed"
  exit 0
fi

IFS=. read -r major minor patch <<<"$version"
newer="$major.$minor.$((patch + 1))"
newdeb=$("$top/scripts/package-debian.sh" --version "$newer" --output "$out")

# The throwaway root: Debian 12 with what the package depends on, made once.
base=$out/bookworm-root.tar
if [ ! -f "$base" ]; then
  mmdebstrap --variant=apt --include=adduser,tzdata,unicode-cldr-core,libgtk-3-0,libsqlite3-0,init-system-helpers \
    bookworm "$base.tmp" >"$out/mmdebstrap.log" 2>&1 || { tail -20 "$out/mmdebstrap.log" >&2; fail "mmdebstrap"; }
  mv "$base.tmp" "$base"
fi
root=$out/root
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" -xf "$base"
cp "$deb" "$root/tmp/old.deb"
cp "$newdeb" "$root/tmp/new.deb"
cat >"$root/tmp/inside.sh" <<'INSIDE'
set -eu
fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }
config='HKLM\SOFTWARE\Vantrel\VyrZidiConfiguration\Parameters'
zones='HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Time Zones'
snapshot() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /tmp -o -path /var/lib/dpkg -o \
    -path /var/cache -o -path /var/log -o -path /run \) -prune -o -print |
    grep -v -E '^/etc/(passwd|group|shadow|gshadow)-$' | sort
}
snapshot >/tmp/before

echo "== install $OLD"
dpkg -i /tmp/old.deb >/tmp/install.log 2>&1 || { cat /tmp/install.log; fail "dpkg -i"; }
for f in /usr/lib/vyrzidi/VyrZidiService /usr/lib/vyrzidi/VyrZidi_x64.so /lib/systemd/system/VyrZidi_x64.service; do
  [ -f "$f" ] || fail "$f is missing"
done
vzstatus --help >/dev/null || fail "vzstatus does not run"
ok "the files are installed and the tools run"
getent passwd vyrzidi >/dev/null || fail "no account vyrzidi"
[ "$(getent passwd vyrzidi | cut -d: -f3)" -lt 1000 ] || fail "vyrzidi is not a system account"
id -nG vyrzidi | grep -qw dialout || fail "vyrzidi is not in dialout"
ok "the system account vyrzidi, in the serial group dialout"
[ ! -e /etc/systemd/system/multi-user.target.wants/VyrZidi_x64.service ] || fail "the unit was enabled"
ok "the unit is installed, not enabled"
n=$(vzreg query "$zones" | grep -c '^HKEY' || true)
[ "$n" -gt 100 ] || fail "the time zone database has $n keys"
vzreg query "$config" >/dev/null || fail "no configuration key"
[ "$(stat -c %U /var/lib/vyrzidi/registry.db)" = vyrzidi ] || fail "the registry does not belong to the service's account"
ok "the registry is provisioned: $n time zone keys and the configuration key"

vzreg add "$config" /v "Nmea Baud Rate" /t REG_DWORD /d 19200 /f >/dev/null
vzreg add "$zones\\VyrZidi Test Zone" /v Display /d kept /f >/dev/null

echo "== upgrade to $NEW"
dpkg -i /tmp/new.deb >/tmp/upgrade.log 2>&1 || { cat /tmp/upgrade.log; fail "dpkg -i (upgrade)"; }
[ "$(dpkg-query -W -f='${Version}' vyrzidi)" = "$NEW" ] || fail "the installed version is not $NEW"
vzreg query "$config" /v "Nmea Baud Rate" | grep -q '0x4b00' || fail "the changed configuration value did not survive"
vzreg query "$zones\\VyrZidi Test Zone" >/dev/null 2>&1 || fail "the upgrade provisioned the registry again"
ok "after the upgrade the configuration and the registry are as they were"

echo "== remove"
dpkg -r vyrzidi >/tmp/remove.log 2>&1 || { cat /tmp/remove.log; fail "dpkg -r"; }
[ ! -e /usr/lib/vyrzidi ] || fail "the programs are still there"
[ -f /var/lib/vyrzidi/registry.db ] || fail "remove deleted the registry"
getent passwd vyrzidi >/dev/null || fail "remove deleted the account"
ok "remove takes the programs and keeps the registry and the account"

echo "== install $NEW again, then purge"
dpkg -i /tmp/new.deb >/tmp/reinstall.log 2>&1 || { cat /tmp/reinstall.log; fail "dpkg -i (again)"; }
vzreg query "$config" /v "Nmea Baud Rate" | grep -q '0x4b00' || fail "the reinstallation lost the configuration"
ok "a reinstallation finds the configuration"
dpkg -P vyrzidi >/tmp/purge.log 2>&1 || { cat /tmp/purge.log; fail "dpkg -P"; }
getent passwd vyrzidi >/dev/null && fail "purge left the account"
getent group vyrzidi >/dev/null && fail "purge left the group"
[ ! -e /var/lib/vyrzidi ] || fail "purge left /var/lib/vyrzidi"
[ ! -e /var/log/vyrzidi ] || fail "purge left /var/log/vyrzidi"
snapshot >/tmp/after
diff /tmp/before /tmp/after >/tmp/left || { cat /tmp/left; fail "purge left files behind"; }
ok "purge leaves nothing behind"
INSIDE

unshare --mount --fork /bin/sh -s "$root" "$version" "$newer" <<'RUN'
set -e
root=$1
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/run"
OLD=$2 NEW=$3 chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin OLD="$2" NEW="$3" /bin/sh /tmp/inside.sh
RUN
rm -rf "$root"
echo "Debian package: install, upgrade, remove and purge checks passed"
