#!/bin/sh
# What a reader of a decoy costs the monitor: the monitor's decoy thread (the
# probe of tests/e2e/fbdecoy_test.py, decoy cleaning, kill and quarantine on,
# a scripted q8mdd) and 4 of a user's loops reading her decoys, each read a
# cat of its own (a new process per open, as a backup tool or an indexer
# makes them: the kernel merges no two opens), with a CPU-bound job of
# another user's beside them, all on the same two processors. Prints the
# monitor's CPU time per open (all its threads): beyond its time beside the
# same 4 loops reading files of hers that are no decoys, as long (what it
# spends meanwhile anyway, its threads' timers), and all told; and the job's
# time against its time beside those loops. Rounds of the two alternate (the
# machine's speed drifts). Twice: her home a folder of its own (the test for writers made
# through the decoy), then an overlay whose upper folder the monitor cannot
# reach (the test made through a mapping of the file beneath; BENCH_KINDS
# "plain" or "overlay" runs one). Fails (exit 1) when the monitor takes more
# than 50 us per open beyond its time beside reads of no decoy, or the job
# more than 1.1 times its time, in either.
# Runs as root; re-executes itself inside tests/sandbox.sh.
# Usage: bench/decoy-read-cost.sh [BUILD_DIR]    (default: build)
#   BENCH_SECONDS  seconds of each round's loops (default 30)
#   BENCH_ROUNDS   rounds of each kind (default 2)
set -eu
build=$(cd "${1:-build}" && pwd)
[ -x "$build/tests/q8fbmon_probe" ] || { echo "missing $build/tests/q8fbmon_probe (build first)" >&2; exit 2; }
if [ "${Q8_IN_SANDBOX:-}" != 1 ]; then
  Q8_BUILD_DIR=$build exec "$(dirname "$0")/../tests/sandbox.sh" /bin/sh "$0" "$build"
fi
exec /usr/bin/python3 "$(dirname "$0")/decoy_read_cost.py"
