#!/bin/sh
# What the hand-over id costs q8mdd when the real-time monitor hands over an
# outage backlog: q8mdd runs from an install tree inside tests/sandbox.sh at
# the shipped LogLevel (5), and backlog_handover.py plays the monitor: a
# backlog of 2,000 detections (a virus-log and a statistics row each, sent one
# after the other as the monitor sends them) with the id on every row, and the
# same backlog without it (an older monitor's rows), the two taking turns 100
# detections at a time (which goes first alternates by round), over several
# rounds after a warm-up. q8mdd's CPU for each backlog is its threads' run
# time summed over its turns; every row must be stored once.
# Target: the median of the rounds' ratios (CPU per row with the id / without)
# at most 1.2.
#
# Usage: bench/backlog-handover.sh [BUILD_DIR]    (default: build)
# Environment: BENCH_DETECTIONS (default 2000), BENCH_RUNS (counted rounds,
# default 7, at least 3).
# Runs as root; re-executes itself inside tests/sandbox.sh. Exits 1 when a row
# is lost or doubled or the target is missed, 2 when it cannot measure.
set -eu
build=$(cd "${1:-build}" && pwd)
[ -x "$build/bin/q8mdd" ] || { echo "missing $build/bin/q8mdd (build first)" >&2; exit 2; }
if [ "${Q8_IN_SANDBOX:-}" != 1 ]; then
  # The build folder is writable in there only when the sandbox is told which it is.
  Q8_BUILD_DIR=$build exec "$(dirname "$0")/../tests/sandbox.sh" /bin/sh "$0" "$build"
fi

detections=${BENCH_DETECTIONS:-2000}
runs=${BENCH_RUNS:-7}
[ "$runs" -ge 3 ] || { echo "BENCH_RUNS must be at least 3" >&2; exit 2; }
target=1.2
prefix=/opt/q8md
here=$(cd "$(dirname "$0")" && pwd)

fail() { echo "backlog-handover: $*" >&2; exit 2; }
wait_for() {  # wait_for SECONDS COMMAND...: true once COMMAND succeeds
  t=$(($1 * 10)); shift
  while [ $t -gt 0 ]; do "$@" && return 0; sleep 0.1; t=$((t - 1)); done
  return 1
}

cmake --install "$build" --prefix "$prefix" >/dev/null
printf 'InstallPath=%s\nUserName=bench\nCompany=bench\nLanguage=en\n' "$prefix" > /etc/q8md.install.conf
grep -qx 'LogLevel=5' "$prefix/conf/q8mdd.conf" || fail "the installed configuration is not at LogLevel 5"
"$prefix/bin/q8mdd" -f "$prefix/conf/q8mdd.conf" >/dev/null 2>&1
wait_for 60 "$build/bin/q8pkt" 11 >/dev/null 2>&1 || fail "q8mdd did not start"
pid=$(cat /var/run/q8mdd.pid)
[ "$(readlink "/proc/$pid/exe")" = "$prefix/bin/q8mdd" ] || fail "pid $pid is not q8mdd"

echo "q8mdd taking backlogs of $detections detections from the real-time monitor, with and without the" \
     "hand-over id; $runs counted rounds after a warm-up, alternating"
echo "machine: $(nproc) processors; load at the start: $(cut -d ' ' -f 1-3 /proc/loadavg)"
/usr/bin/python3 "$here/backlog_handover.py" "$pid" "$prefix/db/q8md.db" "$detections" "$runs" "$target"
