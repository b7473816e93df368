#!/bin/sh
# What alice's flood of events costs bob's CPU-bound loop, real-time scanning
# on against off, side by side, everything pinned to two processors
# (bench/fbmond_share.py says how). Runs as root; re-executes itself inside
# tests/sandbox.sh.
# Usage: bench/fbmond-share.sh [BUILD_DIR] [ROUNDS]    (default: build 5)
#   BENCH_CPUS: the two processors (default 0,1).
set -eu
build=$(cd "${1:-build}" && pwd)
[ -x "$build/bin/q8fbmond" ] || { echo "missing $build/bin/q8fbmond (build first)" >&2; exit 2; }
if [ "${Q8_IN_SANDBOX:-}" != 1 ]; then
  Q8_BUILD_DIR=$build exec taskset -c "${BENCH_CPUS:-0,1}" "$(dirname "$0")/../tests/sandbox.sh" /bin/sh "$0" "$build" "${2:-5}"
fi
exec /usr/bin/python3 "$(dirname "$0")/fbmond_share.py" "$build" "${2:-5}"
