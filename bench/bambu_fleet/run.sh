#!/usr/bin/env bash
# The full fleet measurement: 50, 100 and 200 printer sessions, 30 s each after all are up, every
# run with the broker measured beside the driver; a summary of the per-report figures and their
# ratio follows. Extra arguments go to every run (for example: run.sh --seconds 60).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KORVANE_BUILD_DIR:-$root/build}
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja
fi
ninja -C "$build" korvane_bambu_fleet_bench
bench="$build/bench/bambu_fleet/korvane_bambu_fleet_bench"

summary=()
status=0
for sessions in 50 100 200; do
  echo "== $sessions printers"
  out=$("$bench" --sessions "$sessions" --seconds 30 "$@") || status=$?
  echo "$out"
  field() { sed -n "s/^$1 *//p" <<< "$out" | head -n 1; }
  summary+=("$(printf '%-9s %-18s %-18s %s' "$sessions" "$(field 'driver CPU per report')" \
    "$(field 'broker CPU per report')" "$(field 'driver CPU \/ broker CPU')")")
  [[ $status -eq 0 ]] || break
done

echo
printf '%-9s %-18s %-18s %s\n' printers "driver per report" "broker per report" "driver / broker"
printf '%s\n' "${summary[@]}"
exit "$status"
