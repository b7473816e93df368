#!/bin/sh
# What a quarantine copy costs as the quarantine fills: q8mdd (stand-in
# engine) runs from an install tree inside tests/sandbox.sh with auto cure and
# quarantine on; each job is one scan job (request 1) of a folder of 300 EICAR
# files, from the request until the job is back in standby (/usr/bin/time), and
# cures and quarantines every one of them. The jobs alternate between a
# quarantine table holding 1 row and one holding 20,000 rows (put there with
# sqlite3 before the job, each weighing 4 KiB, far below the default 500 MiB
# limit, so no job has to trim). Before each job the table holds only those
# rows, and the quarantine folder no copy. Every job must leave the folder
# empty and add exactly one quarantine row and copy per file.
# Target: the median of each round's ratio (job with 20,000 rows / job with 1
# row) < 1.5.
#
# Usage: bench/quarantine-copy.sh [BUILD_DIR]    (default: build)
# Environment: BENCH_FILES (files per job, default 300), BENCH_ROWS (rows of the
# full quarantine, default 20000), BENCH_RUNS (counted rounds, default 5, at
# least 3).
# Runs as root; re-executes itself inside tests/sandbox.sh. Exits 1 when a job's
# result is wrong or the target is missed, 2 when it cannot measure.
set -eu
if [ "${1:-}" = job ]; then
  # job Q8PKT FOLDER: one scan job of FOLDER, until q8mdd stands by again (timed by the caller).
  q8pkt=$2
  folder=$3
  body=$(printf '%s|' "$folder" | od -An -tx1 | tr -d ' \n')
  reply=$("$q8pkt" 1 "0000000001000000$body" | sed -n 2p)
  [ "$reply" = 00000000 ] || { echo "quarantine-copy: q8mdd refused the scan request ($reply)" >&2; exit 2; }
  # The second number of request 11's answer is the scan state: 1 is standby.
  until [ "$("$q8pkt" 11 | sed -n '2s/^.\{8\}\(.\{8\}\).*/\1/p')" = 01000000 ]; do sleep 0.005; done
  exit 0
fi

build=$(cd "${1:-build}" && pwd)
[ -x "$build/bin/q8mdd" ] || { echo "missing $build/bin/q8mdd (build first)" >&2; exit 2; }
command -v sqlite3 >/dev/null || { echo "needs sqlite3 (apt-get install sqlite3)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 2; }
if [ "${Q8_IN_SANDBOX:-}" != 1 ]; then
  # The build folder is writable in there only when the sandbox is told which it is.
  Q8_BUILD_DIR=$build exec "$(dirname "$0")/../tests/sandbox.sh" /bin/sh "$0" "$build"
fi

files=${BENCH_FILES:-300}
rows=${BENCH_ROWS:-20000}
runs=${BENCH_RUNS:-5}
[ "$runs" -ge 3 ] || { echo "BENCH_RUNS must be at least 3" >&2; exit 2; }
target=1.5
prefix=/opt/q8md
db=$prefix/db/q8md.db
quarantine=$prefix/quarantine
q8pkt=$build/bin/q8pkt
work=$(mktemp -d /tmp/q8-quarantine-bench.XXXXXX)
script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

fail() { echo "quarantine-copy: $*" >&2; exit "${2:-2}"; }
sql() { sqlite3 -batch -noheader -cmd '.timeout 30000' "$db" "$1"; }
wait_for() {  # wait_for SECONDS COMMAND...: true once COMMAND succeeds
  t=$(($1 * 10)); shift
  while [ $t -gt 0 ]; do "$@" && return 0; sleep 0.1; t=$((t - 1)); done
  return 1
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
load() { cut -d ' ' -f 1-3 /proc/loadavg; }

# The EICAR test file, put together here so that no file of the tree holds it.
printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$' 'EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' > "$work/eicar"

cmake --install "$build" --prefix "$prefix" >/dev/null
printf 'InstallPath=%s\nUserName=bench\nCompany=bench\nLanguage=en\n' "$prefix" > /etc/q8md.install.conf
"$prefix/bin/q8mdd" -f "$prefix/conf/q8mdd.conf" >/dev/null 2>&1
engine_up() { "$q8pkt" 11 >/dev/null 2>&1 && [ -n "$(sql 'SELECT engine_version FROM server_info' 2>/dev/null)" ]; }
wait_for 60 engine_up || fail "q8mdd or its engine did not start"
mkdir -p "$quarantine"
sql "UPDATE info SET quarantine_path = '$quarantine' WHERE no = 1;
     UPDATE scan_option SET auto_cure = 1, move_quarantine = 1, cure_option = 2, cpu_usage = 100,
       extension_on = 0, filesize_use = 0 WHERE no = 1;"

# fill N: the quarantine table holds N rows of earlier copies (4 KiB each) and
# nothing else; the folder holds no copy (the rows' copies are not needed:
# only a trim would look for them).
fill() {
  sql "DELETE FROM quarantine;
       WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $1)
       INSERT INTO quarantine (time, file_time, file_name, file_path, file_size, userid, groupid, virus_name,
         status, target, backup_file, permission, encode, backup_disk_size)
       SELECT '2026-01-01 00:00:00', '2026-01-01 00:00:00', 'old' || i || '.com', '/var/old', 68, 'root', 'root',
         'EICAR-Test-File', 3, 1, 'ORG_old' || i, 'rw-r--r--', 'utf-8', 4096 FROM n;"
  find "$quarantine" -mindepth 1 -delete
  [ "$(sql 'SELECT count(*) FROM quarantine')" = "$1" ] || fail "the quarantine table does not hold $1 rows"
}

# job LABEL N: fills the table with N rows, writes the files and times one job
# of them; prints its wall seconds; exits 1 when the job did not cure and
# quarantine every file once.
n_job=0
job() {
  fill "$2"
  n_job=$((n_job + 1))
  folder=$work/job$n_job
  mkdir "$folder"
  i=0
  while [ $i -lt $files ]; do cp "$work/eicar" "$folder/eicar$i.com"; i=$((i + 1)); done
  /usr/bin/time -f %e -o "$work/time" /bin/sh "$script" job "$q8pkt" "$folder" || fail "the job of $1 did not run"
  left=$(find "$folder" -type f | wc -l)
  copied=$(sql "SELECT count(*) FROM quarantine WHERE file_path = '$folder'")
  stored=$(find "$quarantine" -type f | wc -l)
  if [ "$left" != 0 ] || [ "$copied" != "$files" ] || [ "$stored" != "$files" ] ||
     [ "$(sql 'SELECT count(*) FROM quarantine')" != $(($2 + files)) ]; then
    fail "the job of $1 left $left of $files files, wrote $copied rows and $stored copies" 1
  fi
  rmdir "$folder"
  tail -n 1 "$work/time"
}

echo "q8mdd scan jobs that cure and quarantine $files EICAR files each, with 1 and with $rows rows in the" \
     "quarantine table; $runs counted rounds after a warm-up, alternating"
echo "machine: $(nproc) processors; load at the start: $(load)"
: > "$work/small"
: > "$work/large"
: > "$work/ratios"
r=0
while [ $r -le "$runs" ]; do
  if [ $((r % 2)) = 0 ]; then
    s=$(job "1 row" 1); l=$(job "$rows rows" "$rows")
  else
    l=$(job "$rows rows" "$rows"); s=$(job "1 row" 1)
  fi
  if [ $r -gt 0 ]; then  # round 0 warms up
    echo "$s" >> "$work/small"
    echo "$l" >> "$work/large"
    echo "$s $l" | awk '{printf "%.3f\n", $2 / $1}' >> "$work/ratios"
    echo "  round $r: 1 row $s s, $rows rows $l s"
  fi
  r=$((r + 1))
done
kill -KILL "$(head -c 32 /var/run/q8mdd.pid)" 2>/dev/null || true
small=$(median < "$work/small")
large=$(median < "$work/large")
ratio=$(median < "$work/ratios")
echo "  median job with 1 row:       $small s ($(echo "$files $small" | awk '{printf "%.0f", $1 / $2}') files/s)"
echo "  median job with $rows rows: $large s ($(echo "$files $large" | awk '{printf "%.0f", $1 / $2}') files/s)"
echo "  every job cured $files files, each with one quarantine row and copy"
echo "load at the end: $(load)"
if echo "$ratio $target" | awk '{exit !($1 < $2)}'; then
  echo "target: job with $rows rows / job with 1 row (median of the rounds' ratios) $ratio (target < $target)  met"
  exit 0
fi
echo "target: job with $rows rows / job with 1 row (median of the rounds' ratios) $ratio (target < $target)  MISSED"
exit 1
