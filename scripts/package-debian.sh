#!/usr/bin/env bash
# Builds the Debian package vyrzidi_<version>_amd64.deb with the standard
# Debian tools (dpkg-buildpackage, debhelper) from packaging/debian.
#
#   scripts/package-debian.sh [--version X.Y.Z] [--output DIR]
#
# The version is the project's (top CMakeLists.txt); --version builds the
# package, and the programs in it, at another one (the upgrade test builds a
# newer one). Output folder: DIR, default $VZ_BUILD_DIR/debian (default
# build/ci/debian); it prints the package's path.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
version=""
out=""
while (($#)); do
  case $1 in
    --version) version=$2; shift ;;
    --output) out=$2; shift ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "package-debian.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
out=${out:-${VZ_BUILD_DIR:-$top/build/ci}/debian}
if [ -z "$version" ]; then
  version=$(sed -n 's/^set(VZ_PRODUCT_VERSION \([0-9.]*\))$/\1/p' "$top/CMakeLists.txt")
fi
if ! [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "package-debian.sh: no version X.Y.Z (got '$version')" >&2
  exit 1
fi

# dpkg-buildpackage wants debian/ at the top of the source: a tree of links
# to the sources, with the packaging's debian/ and its changelog.
stage=$out/stage-$version
src=$stage/vyrzidi-$version
rm -rf "$stage"
mkdir -p "$src"
for entry in "$top"/*; do
  case ${entry##*/} in
    build) ;;
    *) ln -s "$entry" "$src/${entry##*/}" ;;
  esac
done
cp -r "$top/packaging/debian" "$src/debian"
when=$(git -C "$top" log -1 --format=%cD 2>/dev/null || date -R)
cat >"$src/debian/changelog" <<CHANGES
vyrzidi ($version) unstable; urgency=medium

  * VyrZidi $version.

 -- Vantrel VyrZidi team <vyrzidi@vantrel.com>  $when
CHANGES

(cd "$src" && dpkg-buildpackage -b -us -uc -j"${VZ_JOBS:-2}") >"$stage/build.log" 2>&1 || {
  tail -40 "$stage/build.log" >&2
  echo "package-debian.sh: dpkg-buildpackage failed (log: $stage/build.log)" >&2
  exit 1
}
deb=vyrzidi_${version}_amd64.deb
mv "$stage/$deb" "$out/$deb"
echo "$out/$deb"
