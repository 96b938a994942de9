#!/bin/sh
# Runs the ended-wait check under the launcher given as the arguments (the
# program last) and passes when the launcher returns the failing process's
# code, 77, and the waiting process found the memory it reused untouched
# after each ended wait and lived on after unmapping what it had sent from.
output=$("$@" 2>&1)
status=$?
printf '%s\nlauncher status %s\n' "$output" "$status"
[ "$status" -eq 77 ] || exit 1
for wait in "a reduction" "a set of receives" "a large reduction" "a large set of receives"; do
  printf '%s\n' "$output" | grep -q "after the ended wait in $wait, .*; memory untouched" || exit 1
done
printf '%s\n' "$output" | grep -q "the wait in a set of sends ended" || exit 1
for wait in "a send" "a set of sends"; do
  printf '%s\n' "$output" | grep -q "after the wait in $wait, its memory unmapped" || exit 1
done
