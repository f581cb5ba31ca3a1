#!/usr/bin/env bash
# Reads the output of one run of the .phpt suite and fails if a test was
# skipped for anything but a condition the run chose: a skip because a tool,
# library or extension is missing means the suite did not cover what it
# claims for this engine.
#   scripts/phpt-skips.sh LOG [ALLOWED-REASON...]
# Prints the skips it found. An allowed reason is matched as a substring.
set -uo pipefail
log=$1; shift
# Tests that run one configuration on purpose say so with this reason.
set -- "$@" "once is enough"
bad=0
while IFS= read -r line; do
  reason=${line##*reason: }
  [ "$reason" = "$line" ] && reason=""
  ok=0
  for a in "$@"; do
    case $reason in *"$a"*) ok=1 ;; esac
  done
  if [ $ok = 1 ]; then
    echo "skipped (expected in this run): $line"
  else
    echo "SKIPPED, counted as a failure: $line"
    bad=1
  fi
done < <(tr '\r' '\n' <"$log" | sed 's/\x1b\[[0-9;]*m//g' | grep -E '^SKIP ')
exit $bad
