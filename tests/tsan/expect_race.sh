#!/bin/sh
# Runs one case of the planted-race program with the project's ThreadSanitizer suppressions and
# passes only if ThreadSanitizer reports that race: every name given after the case (the planted
# functions of both sides, a library whose frame is in the report) must appear in the report.
# Usage: expect_race.sh SUPPRESSIONS PROGRAM CASE NAME...
set -u
supp=$1 program=$2 case=$3
shift 3
if [ ! -r "$supp" ]; then
  echo "expect_race.sh: cannot read the suppressions $supp" >&2
  exit 1
fi
# The suppressions given here come last, so that no TSAN_OPTIONS set around the test replaces
# them; the suppressions that matched are listed, to show which entry hid a missing report.
out=$(TSAN_OPTIONS="${TSAN_OPTIONS:-}:suppressions=$supp:print_suppressions=1:exitcode=66" \
  "$program" "$case" 2>&1)
rc=$?
printf '%s\n' "$out"
fail() {
  echo "expect_race.sh: $case: $1" >&2
  exit 1
}
[ "$rc" -eq 66 ] || fail "ThreadSanitizer reported nothing (exit status $rc, not 66): the race was left out"
report=$(printf '%s\n' "$out" | sed -n '/^WARNING: ThreadSanitizer:/,/^SUMMARY: ThreadSanitizer:/p')
[ -n "$report" ] || fail "no ThreadSanitizer report in the output"
for name in "$@"; do
  printf '%s\n' "$report" | grep -q -- "$name" || fail "the report does not name $name"
done
echo "expect_race.sh: $case: reported as planted"
