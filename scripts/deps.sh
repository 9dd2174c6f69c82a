#!/usr/bin/env bash
# Installs what the builds and tests need on a Debian machine (as root), and
# nothing when it is all there already.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  googletest libgtest-dev libbenchmark-dev
  libsqlite3-dev sqlite3
  g++-mingw-w64-x86-64-posix wine wine64
  clang-14 libclang-rt-14-dev
  tzdata unicode-cldr-core
  python3
  xvfb xauth openbox libgtk-3-dev
  libxml2-utils desktop-file-utils
  wixl msitools
  debhelper dpkg-dev lintian help2man mmdebstrap
  nlohmann-json3-dev libcli11-dev
  chrony prometheus prometheus-node-exporter gnuplot-nox curl
  linux-perf valgrind
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
