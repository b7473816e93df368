#!/bin/sh
# The decoy burst with its tight bound: tests/e2e/fbdecoy_burst_test.py (a
# burst of 1,000 to 5,000 of alice's decoy writers, then bob's ransomware)
# run BENCH_RUNS times (default 3) with bob's stop due within 1 s of his
# first decoy write, and the next writer stopped within one file of his
# (the test's own bounds are looser, for busy CI machines, and its bursts
# smaller). BENCH_ROUNDS overrides the bursts, as
# "WRITERS:DELAY,..." (bob started DELAY seconds after the burst's gate).
# Prints each of bob's times; exits 1 when a run misses the second or fails.
# Run it on a quiet machine: it measures the monitor, not the machine's load.
# Runs as root; the test runs inside tests/sandbox.sh.
# Usage: bench/decoy-burst.sh [BUILD_DIR]    (default: build)
set -eu
build=$(cd "${1:-build}" && pwd)
[ -x "$build/tests/q8fbmon_probe" ] || { echo "missing $build/tests/q8fbmon_probe (build first)" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
runs=${BENCH_RUNS:-3}
rounds=${BENCH_ROUNDS:-1000:0.05,3000:0.3,5000:0.05}
failed=0
for r in $(seq "$runs"); do
  out=$(Q8_BUILD_DIR=$build Q8_BURST_BOUND=${BENCH_BOUND:-1} Q8_BURST_FILES_AFTER=${BENCH_FILES_AFTER:-1} \
        Q8_BURST_ROUNDS=$rounds PYTHONDONTWRITEBYTECODE=1 \
        "$here/../tests/sandbox.sh" /usr/bin/python3 "$here/../tests/e2e/fbdecoy_burst_test.py" 2>&1) || failed=1
  echo "$out" | sed -n 's/^burst: /run '"$r"': /p'
  echo "$out" | grep -q '^OK' || { echo "run $r failed:"; echo "$out" | tail -20; failed=1; }
done
[ "$failed" = 0 ] && echo "decoy-burst: every run within ${BENCH_BOUND:-1} s" || echo "decoy-burst: MISSED"
exit $failed
