#!/bin/sh
# Open rate under real-time monitoring: open/read/close calls with a bare
# fanotify listener and with the monitor's event handler (each file it is told
# about queued and marked clean, as the workers do for a clean file), each as a
# ratio to the same calls with no monitor. Runs as root inside tests/sandbox.sh.
#
# Two kinds of opens are timed, each round on files of their own:
#   first opens   files the listener has never seen (written before it started),
#                 each opened once: every open is an event the listener handles.
#                 This is what the monitor costs.
#   marked opens  files opened before and marked clean by the handler, each
#                 opened many times: every open is answered by the kernel's
#                 ignore mark, the monitor is not asked.
# The machine's speed drifts from second to second, so the runs without a
# monitor alternate with the monitored ones, while the listener runs: they
# use the same kind of files on a tmpfs mounted after the listener started,
# which it does not watch.
# Usage: bench/fanotify-open-rate.sh [BUILD_DIR]    (default: build)
set -eu
build=$(cd "${1:-build}" && pwd)
probe=$build/tests/q8fbmon_probe
[ -x "$probe" ] || { echo "missing $probe (build first)" >&2; exit 2; }
if [ "${Q8_IN_SANDBOX:-}" != 1 ]; then
  # The build folder is writable in there only when the sandbox is told which it is.
  Q8_BUILD_DIR=$build exec "$(dirname "$0")/../tests/sandbox.sh" /bin/sh "$0" "$build"
fi
dir=$(mktemp -d /tmp/q8-open-bench.XXXXXX)
runs=9
files=2000          # first opens: files per round
marked_files=1000   # marked opens: 100 opens of each
calls=100000

rate() { "$probe" openloop "$1" "$2" | sed -n 's/^opens_per_sec=//p'; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
round_ratio() { paste -d ' ' "$1" "$2" | awk '$1 > 0 {print $2 / $1}' | median; }
# sets DIR: fresh files for each round (and a warm-up), and the files opened again and again.
sets() {
  for r in $(seq 0 $runs); do mkdir -p "$1/s$r"; "$probe" burst "$1/s$r" $files 4096 >/dev/null; done
  mkdir -p "$1/marked"; "$probe" burst "$1/marked" $marked_files 4096 >/dev/null
}
# The first opens of the files of a set, once their status has been read (no
# open, so no event): an open of a file whose inode was just in use costs less
# than one of a file last seen long ago, and the sets are written at different times.
first() { stat -c %s "$1"/* >/dev/null; rate "$1" $files; }

# measure NAME PROBE-ARGS...: with the listener running, alternating runs on
# its files and on an unwatched tmpfs; prints "FIRST-NONE FIRST MARKED-NONE MARKED".
measure() {
  name=$1; shift
  watched=$dir/$name; plain=$dir/$name-plain
  sets "$watched"
  fifo=$dir.fifo; rm -f "$fifo"; mkfifo "$fifo"
  "$probe" "$@" < "$fifo" > "$dir.out" & pid=$!
  exec 3> "$fifo"
  until grep -q ready "$dir.out" 2>/dev/null; do sleep 0.1; done
  mkdir -p "$plain"; mount -t tmpfs -o size=128m tmpfs "$plain"
  sets "$plain"
  "$probe" openloop "$watched/marked" $marked_files >/dev/null   # each opened once: queued, then marked clean
  "$probe" openloop "$plain/marked" $marked_files >/dev/null
  sleep 1
  first "$plain/s0" >/dev/null; first "$watched/s0" >/dev/null   # warm-up round
  : > "$dir/fn"; : > "$dir/fm"; : > "$dir/mn"; : > "$dir/mm"
  for r in $(seq $runs); do
    if [ $((r % 2)) = 1 ]; then
      first "$plain/s$r" >> "$dir/fn"; first "$watched/s$r" >> "$dir/fm"
      rate "$plain/marked" $calls >> "$dir/mn"; rate "$watched/marked" $calls >> "$dir/mm"
    else
      first "$watched/s$r" >> "$dir/fm"; first "$plain/s$r" >> "$dir/fn"
      rate "$watched/marked" $calls >> "$dir/mm"; rate "$plain/marked" $calls >> "$dir/mn"
    fi
  done
  exec 3>&-; wait $pid
  # (The handler names every file it is told about: none of the unwatched ones.)
  if grep -q "^queued=$plain/" "$dir.out"; then echo "fanotify-open-rate: the $name listener watched $plain" >&2; exit 2; fi
  rm -f "$fifo" "$dir.out"
  umount "$plain"
  # Each ratio: the median of the rounds' ratios (the two runs of a round
  # are next to each other in time, so the machine's drift cancels out).
  echo "$(median < "$dir/fn") $(median < "$dir/fm") $(round_ratio "$dir/fn" "$dir/fm")" \
       "$(median < "$dir/mn") $(median < "$dir/mm") $(round_ratio "$dir/mn" "$dir/mm")"
}

bare=$(measure bare bare)
handler=$(measure handler rt --mark-clean)
echo "$bare $handler" | awk -v files=$files -v calls=$calls -v runs=$runs '{
  printf "open/read/close calls per second, median of %d runs each, no monitor alternating with the monitored runs;\n", runs
  printf "ratios: the median of the rounds\x27 ratios\n"
  printf "  %-16s %34s %34s\n", "", "first opens (" files " files, once)", "marked opens (" calls " calls)"
  printf "  %-16s %12s %12s %8s %12s %12s %8s\n", "", "no monitor", "monitored", "ratio", "no monitor", "monitored", "ratio"
  printf "  %-16s %12.0f %12.0f %8.2f %12.0f %12.0f %8.2f\n", "bare fanotify", $1, $2, $3, $4, $5, $6
  printf "  %-16s %12.0f %12.0f %8.2f %12.0f %12.0f %8.2f\n", "monitor handler", $7, $8, $9, $10, $11, $12
}'
rm -rf "$dir"
