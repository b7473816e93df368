#!/bin/sh
# A q8mdd scan job against q8scan on the same tree: q8mdd (stand-in engine)
# runs from an install tree inside tests/sandbox.sh with the corpus "usr" of
# bench/corpus.py (about 20,000 files of this machine's /usr copied with their
# folder layout) and its signature data (100,000 byte patterns + 100,000 MD5,
# 148 planted detections); its scans with the CPU limit off, archives read and
# no cure. Each round times one scan job of the tree, from request 1 until the
# job is back in standby (q8mdd's engine is loaded already), and one q8scan
# run over it (/usr/bin/time; q8scan loads its engine itself), in alternating
# order, both pinned to the same processors. Every job must record exactly the
# planted detections in the virus log, every q8scan run report exactly them.
# Target: the median of each round's job / q8scan ratio <= 1.2.
#
# Usage: bench/scan-job.sh [BUILD_DIR]    (default: build)
# Environment: BENCH_CPUS (taskset list, default 0-3), BENCH_RUNS (counted
# rounds, default 5, at least 3), BENCH_DIR (a folder to keep the corpus in
# between runs, wherever it lives; by default it is made inside the sandbox's
# /tmp).
# Runs as root; re-executes itself inside tests/sandbox.sh. Exits 1 when a
# detection check fails or the target is missed, 2 when it cannot measure.
set -eu
build=$(cd "${1:-build}" && pwd)
[ -x "$build/bin/q8mdd" ] || { echo "missing $build/bin/q8mdd (build first)" >&2; exit 2; }
if [ "${Q8_IN_SANDBOX:-}" != 1 ]; then
  # The build folder is writable in there only when the sandbox is told which
  # it is; the corpus folder stays the machine's, so it outlives the run.
  if [ -n "${BENCH_DIR:-}" ]; then
    mkdir -p "$BENCH_DIR"
    BENCH_DIR=$(cd "$BENCH_DIR" && pwd -P)
    export BENCH_DIR
  fi
  Q8_BUILD_DIR=$build Q8_SANDBOX_KEEP=${BENCH_DIR:-} exec "$(dirname "$0")/../tests/sandbox.sh" /bin/sh "$0" "$build"
fi
Q8_BUILD_DIR=$build exec /usr/bin/python3 "$(dirname "$0")/scan_job.py"
