#!/bin/sh
# Scan throughput of the stand-in engine through liboxa_main, against clamscan
# (one-signature database for the same EICAR pattern) and grep -rlF as the
# reading floor. Usage: bench/scan-throughput.sh [BUILD_DIR]   (default: build)
#
# Generates 20,000 files of 0.5-64 KB (a few EICAR test files among them) in a
# temporary folder, runs each scanner once over it and prints times and ratios.
set -eu

build=${1:-build}
# liboxa_main loads the module manager only from an absolute path.
engine_dir=$(cd "$build/system/oxa" && pwd)
client=$build/bin/oxa_scan_bench
[ -x "$client" ] || { echo "missing $client (build first)" >&2; exit 2; }

work=$(mktemp -d /tmp/q8-scan-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
tree=$work/tree

# The EICAR test string, put together here so that no file of the repository holds it.
eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$'"EICAR-STANDARD-"'ANTIVIRUS-TEST-FILE!$H+H*'

/usr/bin/python3 - "$tree" "$eicar" <<'PY'
import os, random, sys
tree, eicar = sys.argv[1], sys.argv[2].encode()
rng = random.Random(20261213)
pool = os.urandom(1 << 17)
for i in range(20000):
    d = os.path.join(tree, "d%03d" % (i // 200))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        if i % 2500 == 17:
            f.write(eicar)
        else:
            size = rng.randint(512, 64 * 1024)
            start = rng.randint(0, len(pool) - size)
            f.write(pool[start:start + size])
PY
sync

now() { date +%s.%N; }
run() {  # run NAME COMMAND...: prints seconds
    name=$1; shift
    t0=$(now)
    "$@" >"$work/$name.out" 2>&1 || true
    t1=$(now)
    echo "$t1 - $t0" | bc -l
}

# Warm the page cache once so every tool reads from memory.
cat "$tree"/*/* >/dev/null

t_engine=$(run engine "$client" "$engine_dir" "$tree")
echo "engine:   ${t_engine}s  ($(cat "$work/engine.out"))"
t_grep=$(run grep grep -rlF -- "$eicar" "$tree")
echo "grep -rlF: ${t_grep}s  ($(wc -l <"$work/grep.out") files)"

# The command-line scanner over the same tree, reporting only (-s), with an
# install configuration that points at the build tree's engine directory.
q8scan=$build/bin/q8scan
t_q8scan=
if [ -x "$q8scan" ]; then
    echo "InstallPath=$(cd "$build" && pwd)" >"$work/install.conf"
    t_q8scan=$(run q8scan "$q8scan" -s -f "$work/install.conf" "$tree")
    echo "q8scan -s: ${t_q8scan}s  ($(grep -c '^Infected Virus Path' "$work/q8scan.out" || true) files)"
else
    echo "q8scan: missing $q8scan, skipped"
fi

if command -v clamscan >/dev/null 2>&1; then
    hex=$(printf '%s' "$eicar" | od -An -tx1 | tr -d ' \n')
    echo "Bench.EICAR:0:*:$hex" >"$work/bench.ndb"
    t_clam=$(run clam clamscan -r --no-summary --infected -d "$work/bench.ndb" "$tree")
    echo "clamscan: ${t_clam}s  ($(grep -c FOUND "$work/clam.out" || true) files)"
    echo "clamscan / engine: $(echo "$t_clam / $t_engine" | bc -l | cut -c1-6)  (target >= 3)"
    [ -n "$t_q8scan" ] && echo "clamscan / q8scan: $(echo "$t_clam / $t_q8scan" | bc -l | cut -c1-6)  (target >= 3)"
else
    echo "clamscan: not installed (Debian package clamav), skipped"
fi
echo "engine / grep:     $(echo "$t_engine / $t_grep" | bc -l | cut -c1-6)  (target <= 3)"
[ -n "$t_q8scan" ] && echo "q8scan / grep:     $(echo "$t_q8scan / $t_grep" | bc -l | cut -c1-6)"
exit 0
