#!/usr/bin/env bash
# The tools whose options CLI11 reads: --help is their usage on standard
# output with status 0; an unknown option, a missing or malformed value is
# refused with status 2 and the usage on standard error, before the tool
# does anything.
set -uo pipefail
bin=$1
failed=0
check() { # PROGRAM EXPECTED_STATUS STREAM ARGS...
  local program=$1 expected=$2 stream=$3
  shift 3
  local out err status
  out=$(mktemp) err=$(mktemp)
  "$bin/$program" "$@" >"$out" 2>"$err"
  status=$?
  local where=$out
  [ "$stream" = err ] && where=$err
  if [ "$status" != "$expected" ] || ! grep -q "^Usage: $program \[OPTIONS\]" "$where"; then
    echo "FAIL: $program $* gave status $status (wanted $expected), usage on std$stream expected:"
    cat "$out" "$err"
    failed=1
  fi
  rm -f "$out" "$err"
}
for program in vzwatch vzrefclock vzsyncmon; do
  check "$program" 0 out --help
  check "$program" 2 err --no-such-option
  check "$program" 2 err --seconds
  check "$program" 2 err --seconds soon
  check "$program" 2 err stray-argument
done
check vzsyncmon 2 err --seconds -1
check vzsyncmon 2 err --sync-ms 0
((failed)) && exit 1
echo PASS
