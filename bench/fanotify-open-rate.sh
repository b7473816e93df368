#!/bin/sh
# Open rate under real-time monitoring: open/read/close calls with no monitor,
# with a bare fanotify listener, and with the monitor's event handler (each file
# it is told about queued and marked clean, as the workers do for a clean file),
# as ratios measured in one run. Runs as root inside tests/sandbox.sh.
#
# Two kinds of opens are timed, each round on files of their own:
#   first opens   files the listener has never seen (written before it started),
#                 each opened once: every open is an event the listener handles.
#                 This is what the monitor costs.
#   marked opens  files opened before and marked clean by the handler, each
#                 opened many times: every open is answered by the kernel's
#                 ignore mark, the monitor is not asked.
# Usage: bench/fanotify-open-rate.sh [BUILD_DIR]    (default: build)
set -eu
build=$(cd "${1:-build}" && pwd)
probe=$build/tests/q8fbmon_probe
[ -x "$probe" ] || { echo "missing $probe (build first)" >&2; exit 2; }
if [ "${Q8_IN_SANDBOX:-}" != 1 ]; then
  exec "$(dirname "$0")/../tests/sandbox.sh" /bin/sh "$0" "$build"
fi
dir=$(mktemp -d /tmp/q8-open-bench.XXXXXX)
runs=5
files=2000          # first opens: files per round
marked_files=1000   # marked opens: 100 opens of each
calls=100000

rate() { "$probe" openloop "$1" "$2" | sed -n 's/^opens_per_sec=//p'; }
# The first opens of the files of a set, once their status has been read (no
# open, so no event): an open of a file whose inode was just in use costs less
# than one of a file last seen long ago, and the sets are written at different times.
first() { stat -c %s "$1"/* >/dev/null; rate "$1" $files; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# sets NAME: fresh files for each round (and a warm-up), and the files opened again and again.
sets() {
  for r in $(seq 0 $runs); do mkdir -p "$dir/$1/s$r"; "$probe" burst "$dir/$1/s$r" $files 4096 >/dev/null; done
  mkdir -p "$dir/$1/marked"; "$probe" burst "$dir/$1/marked" $marked_files 4096 >/dev/null
}

# Each monitor runs while its loops run; its standard input keeps it alive.
# Prints "FIRST MARKED", the medians of the two kinds of opens.
with_monitor() {
  name=$1; shift
  sets "$name"
  if [ "$name" != none ]; then
    fifo=$dir.fifo; rm -f "$fifo"; mkfifo "$fifo"
    "$probe" "$@" < "$fifo" > "$dir.out" & pid=$!
    exec 3> "$fifo"
    until grep -q ready "$dir.out" 2>/dev/null; do sleep 0.1; done
    "$probe" openloop "$dir/$name/marked" $marked_files >/dev/null   # each opened once: queued, then marked clean
    sleep 1
  fi
  first "$dir/$name/s0" >/dev/null   # warm-up round
  : > "$dir/$name.first"; : > "$dir/$name.marked"
  for r in $(seq $runs); do
    first "$dir/$name/s$r" >> "$dir/$name.first"
    rate "$dir/$name/marked" $calls >> "$dir/$name.marked"
  done
  if [ "$name" != none ]; then
    exec 3>&-; wait $pid; rm -f "$fifo" "$dir.out"
  fi
  echo "$(median < "$dir/$name.first") $(median < "$dir/$name.marked")"
}

set -- $(with_monitor none)
none_first=$1 none_marked=$2
set -- $(with_monitor bare bare)
bare_first=$1 bare_marked=$2
set -- $(with_monitor handler rt --mark-clean)
handler_first=$1 handler_marked=$2
awk -v nf="$none_first" -v nm="$none_marked" -v bf="$bare_first" -v bm="$bare_marked" \
    -v hf="$handler_first" -v hm="$handler_marked" -v files=$files -v calls=$calls 'BEGIN {
  printf "open/read/close calls per second, median of 5 runs\n"
  printf "  %-18s %22s %8s %26s %8s\n", "", "first opens (" files ")", "ratio", "marked opens (" calls ")", "ratio"
  printf "  %-18s %22.0f %8s %26.0f %8s\n", "no monitor", nf, "", nm, ""
  printf "  %-18s %22.0f %8.2f %26.0f %8.2f\n", "bare fanotify", bf, bf / nf, bm, bm / nm
  printf "  %-18s %22.0f %8.2f %26.0f %8.2f\n", "monitor handler", hf, hf / nf, hm, hm / nm
}'
rm -rf "$dir"
