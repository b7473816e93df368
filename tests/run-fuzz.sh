#!/usr/bin/env bash
# Runs every fuzz target of a Q8_FUZZ build for a bounded time, from its seed
# corpus and kept regression inputs (listed in BUILD/fuzz/targets.txt), as many
# at a time as there are processors. Prints one line per target with the
# coverage edges it reached; exits 1 when any target found something (a crash,
# a sanitizer report, a leak, a slow input or an out-of-memory), whose input is
# kept under BUILD/fuzz-run/NAME/.
#
# usage: tests/run-fuzz.sh BUILD [SECONDS-PER-TARGET]   (default 30)
set -uo pipefail
build=${1:?usage: run-fuzz.sh BUILD [SECONDS]}
seconds=${2:-30}
jobs=${FUZZ_JOBS:-$(nproc)}
out=$build/fuzz-run
list=$build/fuzz/targets.txt
[ -r "$list" ] || { echo "no fuzz targets listed in $list (configure with -DQ8_FUZZ=ON)" >&2; exit 2; }

rm -rf "$out"
mkdir -p "$out"
# Targets that write and sync files do it in a folder of this run's own, on a
# tmpfs when there is one; it goes when the run ends.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  scratch=$(mktemp -d /dev/shm/q8fuzz.XXXXXX)
else
  scratch=$(mktemp -d "$out/tmp.XXXXXX")
fi
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch
# The engine front-end's init log too.
export Q8_TEST_INIT_LOG_DIR=$scratch
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# run_one NAME DIR...: fuzzes NAME into a work corpus of its own (the first
# folder, where new inputs go); the tree's folders are only read.
run_one() {
  local name=$1
  shift
  local dir=$out/$name
  mkdir -p "$dir/corpus"
  timeout --kill-after=10 $((seconds + 120)) "$build/fuzz/$name" \
    -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/" "$dir/corpus" "$@" >"$dir/log" 2>&1
  echo $? >"$dir/rc"
}

names=()
while read -r name dirs; do
  [ -n "$name" ] || continue
  names+=("$name")
  # shellcheck disable=SC2086  # the folders are separate words
  run_one "$name" $dirs &
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n
  done
done <"$list"
wait

failed=0
for name in "${names[@]}"; do
  dir=$out/$name
  rc=$(cat "$dir/rc" 2>/dev/null || echo 1)
  cov=$(grep -o 'cov: [0-9]*' "$dir/log" | tail -1 | cut -d' ' -f2)
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$')
  if [ "$rc" = 0 ]; then
    printf 'fuzz %-28s cov: %5s edges  runs: %s\n' "$name" "${cov:-?}" "${runs:-?}"
  else
    failed=1
    printf 'fuzz %-28s cov: %5s edges  FAILED (exit %s)\n' "$name" "${cov:-?}" "$rc"
    grep -E 'ERROR:|runtime error|SUMMARY:|Test unit written|deadly signal' "$dir/log" | head -8 | sed 's/^/    /'
    echo "    log: $dir/log"
  fi
done
exit $failed
