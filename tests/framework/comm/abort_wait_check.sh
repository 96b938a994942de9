#!/bin/sh
# Runs the abort-wait check: the scenario first, then the launcher with the
# program last. Passes when the launcher returns the failing process's code,
# 77, and process 0 wrote all its files ("working") or never woke
# ("stuck").
scenario=$1
shift
output=$("$@" "$scenario" 2>&1)
status=$?
printf '%s\nlauncher status %s\n' "$output" "$status"
[ "$status" -eq 77 ] || exit 1
case $scenario in
  working) printf '%s\n' "$output" | grep -q "rank 0: wrote its 40 files after the failure (code 77)" ;;
  stuck) ! printf '%s\n' "$output" | grep -q "rank 0: woke up" ;;
  *) exit 1 ;;
esac
