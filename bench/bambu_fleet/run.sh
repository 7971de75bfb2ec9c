#!/usr/bin/env bash
# The full fleet measurement: 200 printer sessions, 30 s after all are up. Extra arguments go to
# the benchmark (for example: run.sh --seconds 60).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KORVANE_BUILD_DIR:-$root/build}
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja
fi
ninja -C "$build" korvane_bambu_fleet_bench
exec "$build/bench/bambu_fleet/korvane_bambu_fleet_bench" --sessions 200 --seconds 30 "$@"
