#!/bin/sh
# The real-time monitor at work: q8mdd (stand-in engine) and q8fbmond run from
# an install tree in the sandbox with real-time scanning on and cure off, so
# clean files are only scanned and marked. On tmpfs folders under /tmp:
#  (a) first opens: open/read/close of 2,000 clean 4 KiB files the monitor has
#      never seen (written before q8fbmond started), each opened once, so that
#      every open is one the monitor handles; a fresh set each run. This is
#      what the monitor costs an application. As a ratio to the same loop with
#      no monitor: 9 rounds of one run each, the median of the rounds' ratios
#      (single runs swing by a third here, so the median wants that many).
#  (a2) marked opens: 100,000 open/read/close calls over 1,000 clean 4 KiB
#      files the monitor has scanned and marked clean (they are opened until it
#      has scanned them all): every open is answered by the kernel's ignore
#      mark, the monitor is not asked. As a ratio to the loop with no monitor.
#      This machine's speed swings by a third from one second to the next when
#      other work runs, so the runs without a monitor alternate with the
#      monitored ones: they run over the same kind of files on a tmpfs mounted
#      after q8fbmond set its marks, which it does not watch (checked: it reads
#      none of them), so that an open there costs what it costs with no monitor
#      at all. The monitored files sit on a tmpfs of their own too (mounted
#      before q8fbmond starts), so both paths cross one mount point. The marked
#      files' loop before q8fbmond started is printed as a cross-check;
#  (b) 10,000 new 4 KiB files written in a burst: the time from the last write
#      until every one of them has been scanned, and how many never were.
# "Scanned" is seen from outside: a second fanotify listener (q8fbmon_probe
# watchpid) counts the files that q8fbmond read after their last write (each
# file is written with one write(), so a read by the monitor that returned
# data read the file's contents). q8fbmond's CPU (utime+stime over wall time,
# from /proc/PID/stat every 0.25 s; the target is on the highest over any 1 s
# window, the highest 0.25 s is printed too) and peak RSS (VmHWM) are taken
# over its whole run.
# Targets: (a2) >= 0.9 (no target on (a): it is printed as it is); (b) all scanned, the last within 2 s of the last write;
# the monitor under 100 MB. Its CPU is printed with no target: the burst is
# written at some 40,000 files a second and the monitor's five workers keep up
# with it, so its highest second is the burst's rate, not an overhead.
# Exits 1 when a target is missed.
# Runs as root; re-executes itself inside tests/sandbox.sh.
# Usage: bench/fbmond-rate.sh [BUILD_DIR]    (default: build)
set -eu
build=$(cd "${1:-build}" && pwd)
probe=$build/tests/q8fbmon_probe
[ -x "$probe" ] || { echo "missing $probe (build first)" >&2; exit 2; }
[ -x "$build/bin/q8fbmond" ] || { echo "missing $build/bin/q8fbmond (build first)" >&2; exit 2; }
command -v sqlite3 >/dev/null || { echo "needs sqlite3 (apt-get install sqlite3)" >&2; exit 2; }
if [ "${Q8_IN_SANDBOX:-}" != 1 ]; then
  # The build folder is writable in there only when the sandbox is told which it is.
  Q8_BUILD_DIR=$build exec "$(dirname "$0")/../tests/sandbox.sh" /bin/sh "$0" "$build"
fi

prefix=/opt/q8md
db=$prefix/db/q8md.db
work=$(mktemp -d /tmp/q8-fbmond-bench.XXXXXX)
loop_dir=$work/open
plain_dir=$work/plain
burst_dir=$work/burst
mkdir "$loop_dir" "$plain_dir" "$burst_dir"
# Before q8fbmond starts, so that it watches them.
mount -t tmpfs -o size=128m tmpfs "$loop_dir"
mount -t tmpfs -o size=128m tmpfs "$burst_dir"
# The sandbox has q8fbmond mark only the mounts it names: these two as well.
export Q8_FBMOND_MOUNTS="${Q8_FBMOND_MOUNTS:+$Q8_FBMOND_MOUNTS:}$loop_dir:$burst_dir"
files=1000         # (a2)
first_files=2000   # (a), per run
calls=100000
runs=9
burst=10000
size=4096

fail() { echo "fbmond-rate: $*" >&2; exit 2; }
sql() { sqlite3 -cmd '.timeout 10000' "$db" "$1"; }
wait_for() {  # wait_for SECONDS COMMAND...: true once COMMAND succeeds
  t=$(($1 * 10)); shift
  while [ $t -gt 0 ]; do "$@" && return 0; sleep 0.1; t=$((t - 1)); done
  return 1
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
rate() { "$probe" openloop "$1" ${2:-$calls} | sed -n 's/^opens_per_sec=//p'; }
# fresh DIR: sets of files for the first opens of each run (and a warm-up).
fresh() { for r in $(seq 0 $runs); do mkdir -p "$1/s$r"; "$probe" burst "$1/s$r" $first_files $size >/dev/null; done; }
# first DIR: the first opens of the files of DIR, once their status has been
# read (no open, so no event for the monitor): the sets were written at
# different times, and an open of a file whose inode was just in use costs
# less than one of a file last seen long ago.
first() { stat -c %s "$1"/* >/dev/null; rate "$1" $first_files; }
field() { sed -n "s/^$1=//p" "$2"; }

# Install tree, the daemon and its engine.
cmake --install "$build" --prefix "$prefix" >/dev/null
printf 'InstallPath=%s\nUserName=bench\nCompany=bench\nLanguage=en\n' "$prefix" > /etc/q8md.install.conf
"$prefix/bin/q8mdd" -f "$prefix/conf/q8mdd.conf" >/dev/null 2>&1
# Up once it answers a request (its socket file appears before it listens).
engine_up() {
  "$build/bin/q8pkt" 11 >/dev/null 2>&1 && [ -n "$(sql 'SELECT engine_version FROM server_info' 2>/dev/null)" ]
}
wait_for 60 engine_up || fail "q8mdd or its engine did not start"
sql "UPDATE realtime SET realtime_on = 1, realtime_cure_option = 0, realtime_runningprocess_cure_option = 0,
     realtime_move_quarantine = 0, decoy_on = 0 WHERE no = 1"

# (a2) before the monitor starts; the files of (a), never opened before.
marked_dir=$loop_dir/marked
mkdir "$marked_dir"
"$probe" burst "$marked_dir" $files $size >/dev/null
fresh "$loop_dir/first"
before=$(for r in $(seq $runs); do rate "$marked_dir"; done | median)

# The monitor, and its CPU and memory sampled over its run.
(cd / && exec "$prefix/bin/q8fbmond" </dev/null >/dev/null 2>&1) &
mon=$!
tck=$(getconf CLK_TCK)
# uptime and utime+stime in clock ticks
cpu_now() { read -r up _ < /proc/uptime; set -- $(cat /proc/$mon/stat); echo "$up $((${14} + ${15}))"; }
(
  while read -r up _ < /proc/uptime && stat=$(cat /proc/$mon/stat 2>/dev/null); do
    set -- $stat
    echo "$up ${14} ${15}"
    sleep 0.25
  done
) > "$work/cpu" &
sampler=$!
realtime_on() { [ "$(sql 'SELECT count(*) FROM event_log2_code WHERE code = 2015' 2>/dev/null)" -ge 1 ] 2>/dev/null; }
wait_for 60 realtime_on || fail "q8fbmond did not switch real-time scanning on"

# watch DIR N TIMEOUT OUT: the outside listener, in the background, once ready.
watch() {
  "$probe" watchpid $mon "$1" "$2" "$3" > "$4" &
  watcher=$!
  wait_for 10 grep -q '^ready' "$4" || fail "the listener did not start"
}

# (a2) with the monitor: every file opened (again, until the marks are set)
# until the monitor has scanned each one.
watch "$marked_dir" $files 60 "$work/warm.out"
while kill -0 $watcher 2>/dev/null; do "$probe" openloop "$marked_dir" $files >/dev/null; sleep 0.2; done
wait $watcher || true
warm=$(field scanned "$work/warm.out")
[ "$warm" = $files ] || fail "the monitor scanned $warm of the $files files of (a2) in 60 s"
# The same files on a tmpfs that q8fbmond does not watch: opened once, none is read by it.
mount -t tmpfs -o size=128m tmpfs "$plain_dir"
mkdir "$plain_dir/marked"
"$probe" burst "$plain_dir/marked" $files $size >/dev/null
fresh "$plain_dir/first"
watch "$plain_dir" 1 2 "$work/plain.out"
"$probe" openloop "$plain_dir/marked" $files >/dev/null
"$probe" openloop "$plain_dir/first/s0" $first_files >/dev/null
wait $watcher || true
[ "$(field scanned "$work/plain.out")" = 0 ] || fail "q8fbmond watches the tmpfs mounted after its start"
"$probe" openloop "$loop_dir/first/s0" $first_files >/dev/null  # (a)'s warm-up
sleep 1
a_start=$(cpu_now)
# Alternating, in the order none, monitor, monitor, none, none, ... The marked
# opens first: the monitor scans the files of the first opens after they were
# opened, and those scans would run beside the later loops.
: > "$work/none.out"; : > "$work/monitored.out"; : > "$work/none-first.out"; : > "$work/monitored-first.out"
for r in $(seq $runs); do
  if [ $((r % 2)) = 1 ]; then rate "$plain_dir/marked" >> "$work/none.out"; rate "$marked_dir" >> "$work/monitored.out"
  else rate "$marked_dir" >> "$work/monitored.out"; rate "$plain_dir/marked" >> "$work/none.out"; fi
done
for r in $(seq $runs); do
  if [ $((r % 2)) = 1 ]; then
    first "$plain_dir/first/s$r" >> "$work/none-first.out"
    first "$loop_dir/first/s$r" >> "$work/monitored-first.out"
  else
    first "$loop_dir/first/s$r" >> "$work/monitored-first.out"
    first "$plain_dir/first/s$r" >> "$work/none-first.out"
  fi
done
a_end=$(cpu_now)
none=$(median < "$work/none.out")
monitored=$(median < "$work/monitored.out")
none_first=$(median < "$work/none-first.out")
monitored_first=$(median < "$work/monitored-first.out")
# The ratios: the median of each round's ratio, its two runs next to each
# other in time, so that the machine's drift between rounds cancels out.
round_ratios() { paste -d ' ' "$1" "$2" | awk '$1 > 0 {print $2 / $1}' | median; }
ratio_marked=$(round_ratios "$work/none.out" "$work/monitored.out")
ratio_first=$(round_ratios "$work/none-first.out" "$work/monitored-first.out")

# (b) the burst.
watch "$burst_dir" $burst 30 "$work/scans.out"
"$probe" burst "$burst_dir" $burst $size > "$work/burst.out"
wait $watcher || true
mon_alive=1
kill -0 $mon 2>/dev/null || mon_alive=0
hwm=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' /proc/$mon/status 2>/dev/null || true)
threads=$(ls /proc/$mon/task 2>/dev/null | wc -l)
kill $sampler 2>/dev/null || true
wait $sampler 2>/dev/null || true
cpu_now | awk '{print $1, $2, 0}' >> "$work/cpu"  # the last sample: (b) ends inside a window
kill -TERM $mon 2>/dev/null || true
wait $mon 2>/dev/null || true

first_write=$(field first_write "$work/burst.out")
last_write=$(field last_write "$work/burst.out")
scanned=$(field scanned "$work/scans.out")
all=$(field all "$work/scans.out")
overflow=$(field overflow "$work/scans.out")
[ -n "$last_write" ] || fail "the burst writer failed"
[ -z "$overflow" ] || fail "the listener's queue overflowed: the scan count is not known"

awk -v none="$none" -v mon="$monitored" -v nonefirst="$none_first" -v monfirst="$monitored_first" \
    -v ratio="$ratio_marked" -v ratiofirst="$ratio_first" -v before="$before" -v fw="$first_write" -v lw="$last_write" -v all="$all" \
    -v scanned="$scanned" -v burst=$burst -v hwm="${hwm:-0}" -v alive=$mon_alive -v tck="$tck" \
    -v threads="$threads" -v cpu="$work/cpu" -v a0="$a_start" -v a1="$a_end" '
function line(name, value, target, ok) {
  printf "  %-46s %14s  %-10s %s\n", name, value, target, ok == "" ? "" : (ok ? "ok" : "MISSED")
  if (ok != "" && !ok) missed = 1
}
BEGIN {
  # CPU over sliding windows of at least 1 s of the samples.
  n = 0
  while ((getline l < cpu) > 0) { split(l, f, " "); n++; t[n] = f[1]; c[n] = (f[2] + f[3]) / tck }
  peak = 0; j = 1
  for (i = 2; i <= n; i++) {
    while (j < i && t[i] - t[j + 1] >= 1) j++
    if (t[i] - t[j] >= 1 && (c[i] - c[j]) / (t[i] - t[j]) > peak) peak = (c[i] - c[j]) / (t[i] - t[j])
  }
  short = 0
  for (i = 2; i <= n; i++) if (t[i] > t[i - 1] && (c[i] - c[i - 1]) / (t[i] - t[i - 1]) > short) short = (c[i] - c[i - 1]) / (t[i] - t[i - 1])
  mean = n > 1 && t[n] > t[1] ? (c[n] - c[1]) / (t[n] - t[1]) : 0
  latency = all != "" ? sprintf("%.3f s", all - lw) : "-"
  printf "q8fbmond real-time scanning, stand-in engine, cure off, tmpfs (%d s of monitor samples)\n", t[n] - t[1]
  printf "  %-46s %14s  %-10s %s\n", "figure", "value", "target", ""
  line("(a) first opens per s, no monitor", sprintf("%.0f", nonefirst), "", "")
  line("(a) first opens per s, monitor running", sprintf("%.0f", monfirst), "", "")
  line("(a) ratio, first opens (what the monitor costs)", sprintf("%.3f", ratiofirst), "", "")
  line("(a2) marked opens per s, no monitor", sprintf("%.0f", none), "", "")
  line("(a2) marked opens per s, monitor running", sprintf("%.0f", mon), "", "")
  line("(a2) cross-check: before q8fbmond started", sprintf("%.0f", before), "", "")
  split(a0, s0, " "); split(a1, s1, " ")
  line("(a) monitor CPU during the loops (cores)", sprintf("%.2f", (s1[2] - s0[2]) / tck / (s1[1] - s0[1])), "", "")
  line("(a2) ratio, marked opens (kernel ignore mark)", sprintf("%.3f", ratio), ">= 0.9", ratio >= 0.9)
  line("(b) burst of 4 KiB files written in", sprintf("%.3f s", lw - fw), "", "")
  line("(b) files scanned after their last write", scanned + 0 " of " burst, "all", scanned == burst)
  line("(b) never scanned (30 s)", burst - scanned, "0", "")
  line("(b) last scan after the last write", latency, "<= 2 s", all != "" && all - lw <= 2)
  line("monitor CPU, highest over 1 s (cores)", sprintf("%.2f", peak), "", "")
  line("monitor CPU, highest over 0.25 s (cores)", sprintf("%.2f", short), "", "")
  line("monitor CPU, mean over its run (cores)", sprintf("%.2f", mean), "", "")
  line("monitor peak RSS (VmHWM)", sprintf("%.1f MB", hwm * 1024 / 1e6), "< 100 MB", hwm > 0 && hwm * 1024 < 100e6)
  line("monitor running to the end (threads)", alive ? "yes (" threads ")" : "no", "yes", alive == 1)
  exit missed
}'
