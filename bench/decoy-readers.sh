#!/bin/sh
# The decoy readers with their tight bound: tests/e2e/fbdecoy_readers_test.py
# (alice's readers holding thousands of descriptors each, opening her decoys
# in a loop, then bob's ransomware) run BENCH_RUNS times (default 3) with
# bob's stop due within 1 s of his first decoy write (the test's own bound is
# looser, for busy CI machines). Prints each of bob's times; exits 1 when a
# run misses the second or fails. Run it on a quiet machine: it measures the
# monitor, not the machine's load. Runs as root; the test runs inside
# tests/sandbox.sh.
# Usage: bench/decoy-readers.sh [BUILD_DIR]    (default: build)
set -eu
build=$(cd "${1:-build}" && pwd)
[ -x "$build/tests/q8fbmon_probe" ] || { echo "missing $build/tests/q8fbmon_probe (build first)" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
runs=${BENCH_RUNS:-3}
failed=0
for r in $(seq "$runs"); do
  out=$(Q8_BUILD_DIR=$build Q8_READERS_BOUND=${BENCH_BOUND:-1} PYTHONDONTWRITEBYTECODE=1 \
        "$here/../tests/sandbox.sh" /usr/bin/python3 "$here/../tests/e2e/fbdecoy_readers_test.py" 2>&1) || failed=1
  echo "$out" | sed -n 's/^readers: /run '"$r"': /p'
  echo "$out" | grep -q '^OK' || { echo "run $r failed:"; echo "$out" | tail -20; failed=1; }
done
[ "$failed" = 0 ] && echo "decoy-readers: every run within ${BENCH_BOUND:-1} s" || echo "decoy-readers: MISSED"
exit $failed
