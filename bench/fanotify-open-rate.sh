#!/bin/sh
# Open rate under real-time monitoring: 100,000 open/read/close calls over 1,000
# files with no monitor, with a bare fanotify listener, and with the monitor's
# event handler (clean files get their ignore mark, as the workers do), as
# ratios measured in one run. Runs as root inside tests/sandbox.sh.
# Usage: bench/fanotify-open-rate.sh [BUILD_DIR]    (default: build)
set -eu
build=$(cd "${1:-build}" && pwd)
probe=$build/tests/q8fbmon_probe
[ -x "$probe" ] || { echo "missing $probe (build first)" >&2; exit 2; }
if [ "${Q8_IN_SANDBOX:-}" != 1 ]; then
  exec "$(dirname "$0")/../tests/sandbox.sh" /bin/sh "$0" "$build"
fi
dir=$(mktemp -d /tmp/q8-open-bench.XXXXXX)
i=0
while [ $i -lt 1000 ]; do head -c 4096 /dev/urandom > "$dir/f$i"; i=$((i + 1)); done
calls=100000
runs=5

rate() { "$probe" openloop "$dir" $calls | sed -n 's/^opens_per_sec=//p'; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# Each monitor runs while its loops run; its standard input keeps it alive.
with_monitor() {
  fifo=$dir.fifo; rm -f "$fifo"; mkfifo "$fifo"
  "$probe" "$@" < "$fifo" > "$dir.out" & pid=$!
  exec 3> "$fifo"
  until grep -q ready "$dir.out" 2>/dev/null; do sleep 0.1; done
  "$probe" openloop "$dir" 2000 >/dev/null   # first opens: queued once, then marked clean
  sleep 1
  for r in $(seq $runs); do rate; done | median
  exec 3>&-; wait $pid; rm -f "$fifo" "$dir.out"
}

none=$(for r in $(seq $runs); do rate; done | median)
bare=$(with_monitor bare)
handler=$(with_monitor rt --mark-clean)
awk -v n="$none" -v b="$bare" -v h="$handler" 'BEGIN {
  printf "open/read/close calls per second (median of 5 runs of 100,000)\n"
  printf "  no monitor       %10.0f\n", n
  printf "  bare fanotify    %10.0f  ratio %.2f\n", b, b / n
  printf "  monitor handler  %10.0f  ratio %.2f\n", h, h / n
}'
rm -rf "$dir"
