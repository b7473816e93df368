#!/bin/sh
# Scan throughput of the stand-in engine through q8scan, against clamscan and
# grep given the same signatures, on a generated corpus read from the page cache.
#
# Usage: bench/scan-throughput.sh [BUILD_DIR]        (default: build)
# Environment:
#   BENCH_DIR   keep the corpus and signature sets here between runs (default: a
#               temporary folder removed at the end)
#   BENCH_CPUS  the processors every measured command is pinned to, the same set
#               for every tool (taskset list, default: 0-3)
#   BENCH_RUNS  runs per command, the median is reported (default: 5, at least 5)
#   BENCH_GREP_SETS  the sets also given to grep -F -f (default: "1 10k"; GNU grep
#               takes minutes per run with 100,000 binary patterns, so "100k" is
#               left out unless named here; no target depends on it)
#
# Needs hyperfine, /usr/bin/time, taskset, python3 and clamscan (Debian packages
# hyperfine, time, util-linux, python3, clamav). Exits 1 when a target is
# missed, 2 when it cannot measure.
#
# What is measured:
#   corpus    20,000 files of 512 B to 34 KiB of pseudo-random bytes (fixed
#             seed), about 350 MB; every 100th file (200 in all) holds the EICAR
#             test string somewhere inside, so no file is the EICAR test file
#             itself and every byte of the rest must be read to clear it.
#   sets      "1":    EICAR as a byte pattern + 1 random 16-byte pattern
#             "10k":  EICAR + 10,000 random 16-byte patterns
#             "100k": EICAR + 100,000 random 16-byte patterns + 100,000 MD5
#                     signatures of random digests and random sizes (1 B-1 MiB,
#                     so about one corpus file in ten has a listed size and is hashed)
#             The same signatures go to clamscan (.ndb/.hdb) and the same
#             patterns to grep -F -f (random patterns hold no newline byte).
#   timing    hyperfine, median of BENCH_RUNS runs after one warm-up run, every
#             command pinned to the same processors. grep and clamscan scan on
#             one thread; q8scan's engine reads and matches the files of a folder
#             on helper threads ahead of its walk (one fewer than the processors,
#             at most 3). Throughput is corpus bytes over the whole run's wall
#             time, start-up included; the processor time (user + system) of each
#             command is shown beside it, and q8scan with the helpers turned off
#             ("1 thread") is measured too, for reference.
#   start-up  q8scan over an empty folder with the compiled pattern cache present.
#   memory    peak resident set size of one q8scan run over the corpus (/usr/bin/time).
set -eu

build=${1:-build}
cpus=${BENCH_CPUS:-0-3}
runs=${BENCH_RUNS:-5}
[ "$runs" -ge 5 ] || { echo "BENCH_RUNS must be at least 5" >&2; exit 2; }
q8scan=$(cd "$build" && pwd)/bin/q8scan
engine_src=$(cd "$build/system/oxa" && pwd)
[ -x "$q8scan" ] || { echo "missing $q8scan (build first)" >&2; exit 2; }
for tool in hyperfine taskset python3 clamscan grep; do
    command -v "$tool" >/dev/null 2>&1 || { echo "missing $tool" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (Debian package time)" >&2; exit 2; }

if [ -n "${BENCH_DIR:-}" ]; then
    work=$BENCH_DIR
    mkdir -p "$work"
else
    work=$(mktemp -d /tmp/q8-scan-bench.XXXXXX)
    trap 'rm -rf "$work"' EXIT INT TERM
fi
tree=$work/tree
export LC_ALL=C

# The EICAR test string, put together here so that no file of the repository holds it.
eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$'"EICAR-STANDARD-"'ANTIVIRUS-TEST-FILE!$H+H*'

# Corpus and signature sets (deterministic; kept when BENCH_DIR is reused).
/usr/bin/python3 - "$work" "$eicar" <<'PY'
import os, random, sys
work, eicar = sys.argv[1], sys.argv[2].encode()
tree = os.path.join(work, "tree")
if not os.path.exists(os.path.join(work, "corpus.done")):
    rng = random.Random(20261213)
    pool = rng.randbytes(64 << 20)
    planted = []
    for i in range(20000):
        d = os.path.join(tree, "d%03d" % (i // 200))
        os.makedirs(d, exist_ok=True)
        path = os.path.join(d, "f%05d.bin" % i)
        size = rng.randint(512, 34 * 1024)
        start = rng.randint(0, len(pool) - size)
        data = bytearray(pool[start:start + size])
        if i % 100 == 37:
            at = rng.randint(1, size - len(eicar) - 1)
            data[at:at + len(eicar)] = eicar
            planted.append(path)
        with open(path, "wb") as f:
            f.write(data)
    with open(os.path.join(work, "planted.txt"), "w") as f:
        f.write("\n".join(sorted(planted)) + "\n")
    open(os.path.join(work, "corpus.done"), "w").close()

def pattern(rng):
    while True:
        p = rng.randbytes(16)
        if b"\n" not in p:
            return p

for name, count, hashes in (("1", 1, 0), ("10k", 10000, 0), ("100k", 100000, 100000)):
    sdir = os.path.join(work, "set-" + name)
    if os.path.exists(os.path.join(sdir, "done")):
        continue
    os.makedirs(sdir, exist_ok=True)
    rng = random.Random(58000 + count)
    pats = [eicar] + [pattern(rng) for _ in range(count)]
    sig, ndb, grep = [], [], []
    for i, p in enumerate(pats):
        sig.append("signature = Bench-P%06d | 0x%08x | 0x23000000 | 0 | 1 | hex:%s\n" % (i, 0x23000000 + i, p.hex()))
        ndb.append("Bench.P%06d:0:*:%s\n" % (i, p.hex()))
    hdb = []
    for i in range(hashes):
        digest, size = rng.randbytes(16).hex(), rng.randint(1, 1 << 20)
        sig.append("signature = Bench-H%06d | 0x%08x | 0x31000000 | 0 | 3 | md5:%s:%d\n" % (i, 0x31000000 + i, digest, size))
        hdb.append("%s:%d:Bench.H%06d\n" % (digest, size, i))
    with open(os.path.join(sdir, "oxa_sig.dat"), "w") as f:
        f.writelines(sig)
    with open(os.path.join(sdir, "bench.ndb"), "w") as f:
        f.writelines(ndb)
    if hdb:
        with open(os.path.join(sdir, "bench.hdb"), "w") as f:
            f.writelines(hdb)
    with open(os.path.join(sdir, "patterns.txt"), "wb") as f:
        f.write(b"\n".join(pats) + b"\n")
    open(os.path.join(sdir, "done"), "w").close()
PY

corpus_bytes=$(find "$tree" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
mkdir -p "$work/empty"

# One engine directory per set, a copy of the build tree's with the set's data,
# and its compiled pattern cache made by a first start (timed: it compiles).
for s in 1 10k 100k 100k-1t; do
    inst=$work/inst-$s
    rm -rf "$inst"
    mkdir -p "$inst/system/oxa"
    cp "$engine_src"/oxa_mmgr.so "$engine_src"/moduler.scd "$engine_src"/optionx.scd "$engine_src"/oxa_mmgr.cfg "$inst/system/oxa/"
    if [ "$s" = 100k-1t ]; then
        # The same data with the read-ahead helpers off (a plain-text engine configuration).
        printf 'read_ahead_threads = 0\n' >"$inst/system/oxa/oxa_mmgr.cfg"
        chmod 0644 "$inst/system/oxa/oxa_mmgr.cfg"
    fi
    cp "$work/set-${s%-1t}/oxa_sig.dat" "$inst/system/oxa/"
    chmod 0644 "$inst/system/oxa/oxa_sig.dat"
    echo "InstallPath=$inst" >"$work/install-$s.conf"
    /usr/bin/time -f '%e %M' -o "$work/first-$s.time" taskset -c "$cpus" "$q8scan" -s -f "$work/install-$s.conf" "$work/empty" >/dev/null
    [ -f "$inst/system/oxa/oxa_sig.dat.cache" ] || { echo "q8scan left no pattern cache for set $s" >&2; exit 2; }
done

# Warm the page cache so every tool reads from memory.
find "$tree" -type f -exec cat {} + >/dev/null

# measure NAME COMMAND...: median seconds of the command (output discarded);
# its mean processor seconds (user + system) are left in $work/NAME.cpu.
measure() {
    name=$1
    shift
    taskset -c "$cpus" hyperfine --shell=none --ignore-failure --style=none --warmup 1 --runs "$runs" \
        --export-json "$work/$name.json" -- "$(python3 -c 'import shlex,sys; print(shlex.join(sys.argv[1:]))' "$@")" \
        >/dev/null 2>"$work/$name.err" ||
        { echo "hyperfine failed for $name:" >&2; cat "$work/$name.err" >&2; exit 2; }
    python3 -c 'import json,sys; r = json.load(open(sys.argv[1]))["results"][0]; print("%.3f" % (r["user"] + r["system"]), file=open(sys.argv[2], "w")); print("%.4f" % r["median"])' \
        "$work/$name.json" "$work/$name.cpu"
}
# found NAME FILE: how many of the planted files FILE lists, and how many others.
found() {
    sort -u "$2" >"$work/$1.found"
    hits=$(comm -12 "$work/planted.txt" "$work/$1.found" | wc -l)
    extra=$(comm -13 "$work/planted.txt" "$work/$1.found" | wc -l)
    echo "$hits $extra"
}

echo "corpus: $(find "$tree" -type f | wc -l) files, $corpus_bytes bytes; every command pinned to processors $cpus; median of $runs runs"
printf '%-6s %-22s %9s %9s %7s %7s %6s\n' set tool "median s" "MB/s" "cpu s" found extra
row() {  # row SET TOOL SECONDS FOUND EXTRA (processor time from the last measure)
    printf '%-6s %-22s %9s %9s %7s %7s %6s\n' "$1" "$2" "$3" "$(echo "$corpus_bytes / $3 / 1000000" | bc -l | xargs printf '%.0f')" \
        "$(cat "$work/$last.cpu")" "$4" "$5"
}

last=grep-one
t_grep1=$(measure grep-one grep -rlF -e "$eicar" "$tree")
grep -rlF -e "$eicar" "$tree" >"$work/grep-one.out" || true
set -- $(found grep-one "$work/grep-one.out")
row - "grep -rlF (EICAR)" "$t_grep1" "$1" "$2"
all_found=1
[ "$1" -eq 200 ] || all_found=0

for s in 1 10k 100k; do
    conf=$work/install-$s.conf
    sdir=$work/set-$s
    last=q8scan-$s
    eval "t_q8_$s=\$(measure q8scan-$s \"\$q8scan\" -s -f \"\$conf\" \"\$tree\")"
    taskset -c "$cpus" "$q8scan" -s -f "$conf" "$tree" | sed -n 's/^Infected Virus Path: //p' >"$work/q8scan-$s.out"
    set -- $(found q8scan-$s "$work/q8scan-$s.out")
    eval "row $s q8scan \$t_q8_$s $1 $2"
    [ "$1" -eq 200 ] || all_found=0
    if [ "$s" = 100k ]; then
        last=q8scan-100k-1t
        t_q8_1t=$(measure q8scan-100k-1t "$q8scan" -s -f "$work/install-100k-1t.conf" "$tree")
        taskset -c "$cpus" "$q8scan" -s -f "$work/install-100k-1t.conf" "$tree" | sed -n 's/^Infected Virus Path: //p' >"$work/q8scan-100k-1t.out"
        set -- $(found q8scan-100k-1t "$work/q8scan-100k-1t.out")
        row "$s" "q8scan 1 thread" "$t_q8_1t" "$1" "$2"
        [ "$1" -eq 200 ] || all_found=0
    fi

    clamdb="-d $sdir/bench.ndb"
    [ -f "$sdir/bench.hdb" ] && clamdb="$clamdb -d $sdir/bench.hdb"
    # shellcheck disable=SC2086 # clamdb is a list of options
    last=clamscan-$s
    eval "t_clam_$s=\$(measure clamscan-$s clamscan -r --no-summary --infected $clamdb \"\$tree\")"
    # shellcheck disable=SC2086
    taskset -c "$cpus" clamscan -r --no-summary --infected $clamdb "$tree" 2>/dev/null | sed -n 's/: Bench\..* FOUND$//p' >"$work/clamscan-$s.out" || true
    set -- $(found clamscan-$s "$work/clamscan-$s.out")
    eval "row $s clamscan \$t_clam_$s $1 $2"
    [ "$1" -eq 200 ] || all_found=0

    case " ${BENCH_GREP_SETS:-1 10k} " in
    *" $s "*)
        last=grep-$s
        eval "t_grepf_$s=\$(measure grep-$s grep -rlF -f \"\$sdir/patterns.txt\" \"\$tree\")"
        grep -rlF -f "$sdir/patterns.txt" "$tree" >"$work/grep-$s.out" || true
        set -- $(found grep-$s "$work/grep-$s.out")
        eval "row $s \"grep -rlF -f\" \$t_grepf_$s $1 $2"
        [ "$1" -eq 200 ] || all_found=0
        ;;
    *) printf '%-6s %-22s %9s\n' "$s" "grep -rlF -f" "not run" ;;
    esac
done

t_start=$(measure start-100k "$q8scan" -s -f "$work/install-100k.conf" "$work/empty")
t_clam_start=$(measure clam-start-100k clamscan -r --no-summary -d "$work/set-100k/bench.ndb" -d "$work/set-100k/bench.hdb" "$work/empty")
/usr/bin/time -f '%M' -o "$work/rss-100k" taskset -c "$cpus" "$q8scan" -s -f "$work/install-100k.conf" "$tree" >/dev/null
rss_kb=$(tail -n 1 "$work/rss-100k")
set -- $(cat "$work/first-100k.time")
echo
echo "start-up, set 100k: q8scan $t_start s with the compiled cache ($1 s and $(($2 / 1024)) MB on the first start, which compiles); clamscan $t_clam_start s"
echo "peak RSS, q8scan set 100k over the corpus: $((rss_kb / 1024)) MB"
echo

status=0
check() {  # check TEXT VALUE OP LIMIT
    if [ "$(echo "$2 $3 $4" | bc -l)" -eq 1 ]; then verdict=met; else verdict=MISSED; status=1; fi
    printf '%-58s %10s  (target %s %s)  %s\n' "$1" "$(printf '%.3f' "$2")" "$3" "$4" "$verdict"
}
check "q8scan 100k+100k throughput, MB/s" "$(echo "$corpus_bytes / $t_q8_100k / 1000000" | bc -l)" ">=" 500
check "clamscan / q8scan, 100k+100k" "$(echo "$t_clam_100k / $t_q8_100k" | bc -l)" ">=" 20
check "q8scan 100k+100k / grep -rlF one pattern" "$(echo "$t_q8_100k / $t_grep1" | bc -l)" "<=" 2
check "q8scan 1 pattern (+EICAR) / grep -rlF one pattern" "$(echo "$t_q8_1 / $t_grep1" | bc -l)" "<=" 1.2
check "q8scan start-up with the cache, s" "$t_start" "<=" 1
check "q8scan peak RSS, MB" "$(echo "$rss_kb / 1024" | bc -l)" "<=" 300
check "all 200 planted files found by every tool and set" "$all_found" "==" 1
echo "for reference: q8scan 1 thread / grep -rlF one pattern, 100k+100k: $(echo "$t_q8_1t / $t_grep1" | bc -l | xargs printf '%.2f');" \
    "clamscan / q8scan: set 1 $(echo "$t_clam_1 / $t_q8_1" | bc -l | xargs printf '%.1f')," \
    "set 10k $(echo "$t_clam_10k / $t_q8_10k" | bc -l | xargs printf '%.1f')"
exit $status
