#!/bin/sh
# A decoy hit from the writer's side: the monitor's decoy thread (the probe
# of tests/e2e/fbdecoy_test.py, decoy cleaning, kill and quarantine on, a
# scripted q8mdd) and a user's program that notes the time, opens one of its
# user's decoys for writing and writes it. Its parent, waiting on it, times
# that (an open for writing is a hit already) to
# its stop (SIGSTOP, as waitid sees it) and to its death (SIGTERM, or SIGKILL
# after the grace for one that ignores it). Rounds alternate a writer that
# dies on SIGTERM with one that ignores it; the decoys are re-armed between
# rounds. Prints the median and the highest of each over BENCH_RUNS rounds
# (default 20). No target: it is compared with other builds' figures.
# Runs as root; re-executes itself inside tests/sandbox.sh.
# Usage: bench/decoy-hit.sh [BUILD_DIR]    (default: build)
set -eu
build=$(cd "${1:-build}" && pwd)
[ -x "$build/tests/q8fbmon_probe" ] || { echo "missing $build/tests/q8fbmon_probe (build first)" >&2; exit 2; }
if [ "${Q8_IN_SANDBOX:-}" != 1 ]; then
  Q8_BUILD_DIR=$build exec "$(dirname "$0")/../tests/sandbox.sh" /bin/sh "$0" "$build"
fi
exec /usr/bin/python3 "$(dirname "$0")/decoy_hit.py"
