#!/usr/bin/env bash
# Builds the Windows installer VyrZidi-<version>-x64.msi with wixl from the
# Windows build (which it configures and builds first unless --no-build).
#
#   scripts/package-windows.sh [--no-build] [--version X.Y.Z] [--output FILE]
#
# The version is the project's (top CMakeLists.txt); --version gives the
# MSI another one (the upgrade test makes a newer installer of one build).
# Build folder: $VZ_BUILD_DIR/windows (default build/ci/windows).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${VZ_BUILD_DIR:-$top/build/ci}/windows
jobs=${VZ_JOBS:-2}
do_build=1
version=""
output=""
while (($#)); do
  case $1 in
    --no-build) do_build=0 ;;
    --version) version=$2; shift ;;
    --output) output=$2; shift ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "package-windows.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

if ((do_build)); then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" -DVZ_WERROR=ON >/dev/null
  cmake --build "$build" -j "$jobs" --target VyrZidi_x64 VyrZidiService vzconfigprogram vzstatus
fi
if [ -z "$version" ]; then
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
fi
if ! [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "package-windows.sh: no version X.Y.Z (got '$version')" >&2
  exit 1
fi
output=${output:-$build/VyrZidi-$version-x64.msi}
for f in VyrZidi_x64.dll VyrZidiService.exe "VYR Zidi Config.exe" vzstatus.exe; do
  [ -f "$build/bin/$f" ] || { echo "package-windows.sh: $build/bin/$f is missing" >&2; exit 1; }
done
# wixl takes sources relative to the .wxs file's folder only.
bindir=$(realpath --relative-to="$top/packaging/windows" "$build/bin")
wixl -a x64 -D Version="$version" -D BinDir="$bindir" -o "$output" "$top/packaging/windows/VyrZidi.wxs"
# The event source's message file is a REG_EXPAND_SZ value, as the event log
# reads it; wixl writes every string value as REG_SZ, so the Registry table's
# row gets the "#%" prefix that marks an expandable string.
msibuild "$output" -q "UPDATE Registry SET Value='#%[#VyrZidiService.exe]' WHERE Name='EventMessageFile'"
echo "$output"
