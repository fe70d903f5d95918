#!/usr/bin/env bash
# The soak's check of itself: a run with soak_stand_in in place of viewer7, a program that
# keeps one descriptor and one thread more every minute, must fail and name viewer7 with
# both figures. Six minutes (SOAK_MINUTES) leave the stand-in five leaks past its level
# after warm-up, more than the soak's margin of three.
#
# Usage: selfcheck.sh SOAK_BINARY REPORT_FOLDER
# Exits 0 when the soak failed as it should, 1 otherwise.
set -uo pipefail

soak=$1
report=$2
log="$report.log"
mkdir -p "$(dirname "$report")"
SOAK_STAND_IN=1 SOAK_MINUTES=${SOAK_MINUTES:-6} SOAK_REPORT="$report" \
  "$soak" --gtest_color=no >"$log" 2>&1
rc=$?
grep '^soak: ' "$log"

fail=0
if [ "$rc" -eq 0 ]; then
  echo "selfcheck: FAILED: the soak passed with a leaking program in place of viewer7"
  fail=1
fi
for figure in threads descriptors; do
  if ! grep -q "^soak: FAILED growth: viewer7: $figure " "$log"; then
    echo "selfcheck: FAILED: the soak did not name viewer7's $figure"
    fail=1
  fi
done
# The findings only (not the closing count line), less those on viewer7.
others=$(grep '^soak: FAILED [a-z]*: ' "$log" | grep -v '^soak: FAILED \(growth\|hostile\): viewer7: ')
if [ -n "$others" ]; then
  echo "selfcheck: the soak also found, beside the leak:"
  echo "$others"
fi
if [ "$fail" -eq 0 ]; then
  echo "selfcheck: passed: the soak failed, naming viewer7's threads and descriptors (output in $log)"
fi
exit "$fail"
