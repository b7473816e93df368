#!/bin/sh
# Other users' decoy looks against carol's stop: the monitor's decoy thread
# (the probe of tests/e2e/fbdecoy_test.py, decoy cleaning, kill and
# quarantine on, a scripted q8mdd) on two processors, with 0, 30 and 100
# flooding users beside carol. Each flooder is a user of no home (the /opt
# decoys count against him) running one process that holds 19,000
# descriptors for reading and 10,000 mappings and opens an /opt decoy for
# reading every 20-200 ms (through a descriptor of it, so that it reaches
# the same file once it is replaced), while alice (whom the /opt decoys do
# not count against) holds that decoy open for writing: every such open is
# looked at in full (taken up again on the current /opt decoy before each
# of carol's rounds, whose hit replaces the decoys; BENCH_HELD=0: nobody
# holds it, and the opens are harmless, looked at by nobody). Carol's
# ransomware opens her decoy for writing and maps it, writes
# nothing to it (only a look at its open finds it), and rewrites her files
# one every 2 ms. Prints, for each flood, carol's time from her decoy open to
# her end and the files she rewrote (medians and highest of BENCH_ROUNDS
# rounds, default 5), and the monitor's CPU over 10 s with 30 flooders.
# Fails (exit 1) when carol's median time with a flood is more than 0.2 s
# over hers without, she rewrites more than 50 files with 100 flooders, or
# the monitor uses more than half a processor with 30.
# Runs as root; re-executes itself inside tests/sandbox.sh.
# Usage: bench/decoy-flood.sh [BUILD_DIR]    (default: build)
#   BENCH_FLOODS  the floods (default "0 30 100")
set -eu
build=$(cd "${1:-build}" && pwd)
[ -x "$build/tests/q8fbmon_probe" ] || { echo "missing $build/tests/q8fbmon_probe (build first)" >&2; exit 2; }
if [ "${Q8_IN_SANDBOX:-}" != 1 ]; then
  Q8_BUILD_DIR=$build exec "$(dirname "$0")/../tests/sandbox.sh" /bin/sh "$0" "$build"
fi
exec /usr/bin/python3 "$(dirname "$0")/decoy_flood.py"
