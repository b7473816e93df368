#!/bin/sh
# bob's wait for the real-time monitor to take his malware while alice floods
# it with 20,000 new files a second, holds sparse 1 PiB and 1 TiB files open,
# and leaves 40 .tar.gz bombs (bench/fbmond_turns.py says how).
# Runs as root; re-executes itself inside tests/sandbox.sh.
# Usage: bench/fbmond-turns.sh [BUILD_DIR] [ROUNDS]    (default: build 10)
#   BENCH_CPUS: processors to pin everything to (default: all), e.g. 0,1 for
#   alice's file-making flood on two of them:
#   BENCH_CPUS=0,1 BENCH_LOADS=flood BENCH_FLOOD_RATE=0 BENCH_FLOOD_BYTES=64 BENCH_FLOOD_NAME=240
set -eu
build=$(cd "${1:-build}" && pwd)
[ -x "$build/bin/q8fbmond" ] || { echo "missing $build/bin/q8fbmond (build first)" >&2; exit 2; }
if [ "${Q8_IN_SANDBOX:-}" != 1 ]; then
  if [ -n "${BENCH_CPUS:-}" ]; then
    Q8_BUILD_DIR=$build exec taskset -c "$BENCH_CPUS" "$(dirname "$0")/../tests/sandbox.sh" /bin/sh "$0" "$build" "${2:-10}"
  fi
  Q8_BUILD_DIR=$build exec "$(dirname "$0")/../tests/sandbox.sh" /bin/sh "$0" "$build" "${2:-10}"
fi
exec /usr/bin/python3 "$(dirname "$0")/fbmond_turns.py" "$build" "${2:-10}"
