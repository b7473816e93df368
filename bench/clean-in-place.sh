#!/bin/sh
# What cleaning a member out of a large tar in place costs next to scanning
# it: q8scan (stand-in engine) from an install tree inside tests/sandbox.sh, on
# a tar of BENCH_SIZE_MB MiB of pseudo-random members with the EICAR test file
# as the second last member (1 MiB follows it). Each round copies the tar
# afresh (cp, timed: one pass over the tar at copy speed; then synced,
# untimed), times q8scan over the copy (the scan that finds the member) and
# then q8scan -a over it (the scan again, and the clean in place), all with
# /usr/bin/time. Every clean must
# report "Clean Result - Success!" and leave exactly the tar without the
# member (its header and one block), with no journal behind.
# Target: the median of each round's clean / (scan + copy) <= 1: the clean
# costs no more than the scan plus one copy of the tar.
#
# Usage: bench/clean-in-place.sh [BUILD_DIR]    (default: build)
# Environment: BENCH_SIZE_MB (the tar's size, default 1024), BENCH_RUNS
# (counted rounds, default 5, at least 3), BENCH_DIR (the folder the tar and
# its copies are written in, wherever it lives, for a file system other than
# the sandbox's /tmp, a tmpfs; it must have room for three times the tar).
# Runs as root; re-executes itself inside tests/sandbox.sh. Exits 1 when a
# clean's result is wrong or the target is missed, 2 when it cannot measure.
set -eu
build=$(cd "${1:-build}" && pwd)
[ -x "$build/bin/q8scan" ] || { echo "missing $build/bin/q8scan (build first)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 2; }
if [ "${Q8_IN_SANDBOX:-}" != 1 ]; then
  if [ -n "${BENCH_DIR:-}" ]; then
    mkdir -p "$BENCH_DIR"
    BENCH_DIR=$(cd "$BENCH_DIR" && pwd -P)
    export BENCH_DIR
  fi
  Q8_BUILD_DIR=$build Q8_SANDBOX_KEEP=${BENCH_DIR:-} exec "$(dirname "$0")/../tests/sandbox.sh" /bin/sh "$0" "$build"
fi

size_mb=${BENCH_SIZE_MB:-1024}
runs=${BENCH_RUNS:-5}
[ "$runs" -ge 3 ] || { echo "BENCH_RUNS must be at least 3" >&2; exit 2; }
[ "$size_mb" -ge 16 ] || { echo "BENCH_SIZE_MB must be at least 16" >&2; exit 2; }
prefix=/opt/q8md
work=$(mktemp -d "${BENCH_DIR:-/tmp}/q8-clean-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() { echo "clean-in-place: $*" >&2; exit "${2:-2}"; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
load() { cut -d ' ' -f 1-3 /proc/loadavg; }

cmake --install "$build" --prefix "$prefix" >/dev/null
printf 'InstallPath=%s\n' "$prefix" > "$work/install.conf"

# The tar: 1 MiB members of pseudo-random bytes (a fixed seed), EICAR, one
# more. Written by python3's tarfile; the cleaned tar it should become beside it.
/usr/bin/python3 - "$work" "$size_mb" <<'EOF' || fail "cannot write the tar"
import io, random, sys, tarfile
work, size_mb = sys.argv[1], int(sys.argv[2])
rnd = random.Random(97)
block = rnd.randbytes(1 << 20)
eicar = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + b"EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
with open(f"{work}/pack.tar", "wb") as f, tarfile.open(fileobj=f, mode="w", format=tarfile.USTAR_FORMAT) as t:
    def add(name, data):
        info = tarfile.TarInfo(name)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
    for i in range(size_mb - 1):
        add(f"part{i:05d}.bin", block[i % 4096:] + block[:i % 4096])
    add("bad.com", eicar)
    add("last.bin", block)
with open(f"{work}/pack.tar", "rb") as f:
    data = f.read()
with tarfile.open(fileobj=io.BytesIO(data)) as t:
    bad = t.getmember("bad.com")
with open(f"{work}/cleaned.tar", "wb") as f:
    f.write(data[:bad.offset] + data[bad.offset + 1024:])
EOF
bytes=$(stat -c %s "$work/pack.tar")

# timed OUT COMMAND...: runs COMMAND under /usr/bin/time, its output to OUT
# (q8scan's exit status says what it found: its output is checked instead);
# prints its wall seconds.
timed() {
  out=$1
  shift
  /usr/bin/time -f %e -o "$work/time" "$@" > "$out" 2>&1 || true
  tail -n 1 "$work/time"
}

echo "q8scan over a tar of $bytes bytes, EICAR as its second last member: copy, scan, clean in place;" \
     "$runs counted rounds after a warm-up"
echo "machine: $(nproc) processors; load at the start: $(load)"
: > "$work/copies"; : > "$work/scans"; : > "$work/cleans"; : > "$work/ratios"
r=0
while [ $r -le "$runs" ]; do
  rm -f "$work/run.tar"
  sync
  c=$(timed "$work/cp.out" cp "$work/pack.tar" "$work/run.tar")
  cmp -s "$work/run.tar" "$work/pack.tar" || fail "the copy failed: $(cat "$work/cp.out")"
  # On a disk the copy is still in the page cache: written back here, so
  # that the clean's sync of its own rewrite does not pay for it.
  sync
  s=$(timed "$work/scan.out" "$prefix/bin/q8scan" -f "$work/install.conf" "$work/run.tar")
  grep -q "bad.com" "$work/scan.out" || fail "the scan did not find the member: $(tail -n 5 "$work/scan.out")" 1
  k=$(timed "$work/clean.out" "$prefix/bin/q8scan" -f "$work/install.conf" -a "$work/run.tar")
  grep -q "Clean Result - Success!" "$work/clean.out" ||
    fail "the clean did not succeed: $(grep 'Clean Result' "$work/clean.out")" 1
  cmp -s "$work/run.tar" "$work/cleaned.tar" || fail "the cleaned tar is not the tar without the member" 1
  if [ -n "$(ls -A "$prefix/system/oxa/clean_journal" 2>/dev/null)" ]; then
    fail "a journal was left behind" 1
  fi
  if [ $r -gt 0 ]; then  # round 0 warms up
    echo "$c" >> "$work/copies"
    echo "$s" >> "$work/scans"
    echo "$k" >> "$work/cleans"
    echo "$k $s $c" | awk '{printf "%.3f\n", $1 / ($2 + $3)}' >> "$work/ratios"
    echo "  round $r: copy $c s, scan $s s, clean $k s"
  fi
  r=$((r + 1))
done
copy=$(median < "$work/copies")
scan=$(median < "$work/scans")
clean=$(median < "$work/cleans")
ratio=$(median < "$work/ratios")
echo "  median copy $copy s, scan $scan s, clean $clean s"
echo "load at the end: $(load)"
if echo "$ratio" | awk '{exit !($1 <= 1)}'; then
  echo "target: clean / (scan + copy) (median of the rounds' ratios) $ratio (target <= 1)  met"
  exit 0
fi
echo "target: clean / (scan + copy) (median of the rounds' ratios) $ratio (target <= 1)  MISSED"
exit 1
