#!/usr/bin/python3
"""The body of bench/scan-job.sh (its header says what it measures); runs as
root inside tests/sandbox.sh."""

import os
import shutil
import statistics
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import corpus  # noqa: E402
import q8test  # noqa: E402
from scan_throughput import check, load_line, parse_q8scan, read_tree  # noqa: E402

PREFIX = "/opt/q8md"
SCAN_STANDBY = 1
TARGET = 1.2


def fail(message, status=2):
    print("scan-job: " + message, file=sys.stderr)
    sys.exit(status)


def state():
    c = q8test.Client()
    try:
        _, _, body = c.request(11)
    finally:
        c.close()
    return struct.unpack_from("=2i", body)[1]


def job(tree, db, expected, label):
    """One scan job of the tree through request 1: its wall time, from the request
    to the job back in standby; exits when its detections are not the planted set."""
    before = q8test.db_query(db, "SELECT COALESCE(MAX(no), 0) FROM virus_log")[0][0]
    body = struct.pack("=ii", 0, 1) + (tree + "|").encode()
    began = time.monotonic()
    c = q8test.Client()
    try:
        _, _, reply = c.request(1, body)
    finally:
        c.close()
    if struct.unpack_from("=i", reply)[0] != 0:
        fail("q8mdd refused the scan request (%d)" % struct.unpack_from("=i", reply)[0])
    # The request set the job up (out of standby) before it answered.
    while state() != SCAN_STANDBY:
        time.sleep(0.002)
    took = time.monotonic() - began
    # The detections reach the database through the daemon's queue thread.
    def rows_now():
        return q8test.db_query(db, "SELECT file_name, virus_name FROM virus_log WHERE no > ?", (before,))
    q8test.wait_for(lambda: len(rows_now()) >= len(expected), timeout=60, step=0.2)
    rows = rows_now()
    found = {path: name for path, name in rows}
    problems = check(expected, found)
    if problems or len(rows) != len(found):
        print("\nFAILED: the q8mdd scan job (%s) did not find exactly the planted set" % label)
        for p in problems[:20]:
            print("  " + p)
        if len(rows) != len(found):
            print("  %d rows for %d files" % (len(rows), len(found)))
        sys.exit(1)
    return took


def q8scan(conf, tree, cpus, work, expected, label):
    out = os.path.join(work, "q8scan.out")
    times = os.path.join(work, "q8scan.time")
    with open(out, "wb") as f:
        status = subprocess.call(["/usr/bin/time", "-f", "%e", "-o", times, "taskset", "-c", cpus,
                                  os.path.join(PREFIX, "bin", "q8scan"), "-s", "-f", conf, tree], stdout=f)
    if status != 0:
        fail("q8scan exited with %d" % status)
    with open(out, errors="surrogateescape") as f:
        problems = check(expected, parse_q8scan(f.read()))
    if problems:
        print("\nFAILED: q8scan (%s) did not find exactly the planted set" % label)
        for p in problems[:20]:
            print("  " + p)
        sys.exit(1)
    with open(times) as f:
        return float(f.read().split()[-1])


def main():
    if os.environ.get("Q8_IN_SANDBOX") != "1" or os.geteuid() != 0:
        fail("runs as root inside tests/sandbox.sh (bench/scan-job.sh does that)")
    cpus = os.environ.get("BENCH_CPUS", "0-3")
    runs = int(os.environ.get("BENCH_RUNS", "5"))
    if runs < 3:
        fail("BENCH_RUNS must be at least 3")
    work = os.environ.get("BENCH_DIR") or "/tmp/q8-scan-job"
    os.makedirs(work, exist_ok=True)
    corpus.build(work, "usr")
    base = os.path.join(work, "usr")
    tree = os.path.join(base, "tree")
    expected = {}
    with open(os.path.join(base, "expected.tsv")) as f:
        for line in f:
            path, name, _ = line.rstrip("\n").split("\t")
            expected[path] = name

    q8test.install_tree(PREFIX)
    oxa = os.path.join(PREFIX, "system", "oxa")
    shutil.copy(os.path.join(base, "sig", "oxa_sig.dat"), os.path.join(oxa, "oxa_sig.dat"))
    os.chmod(os.path.join(oxa, "oxa_sig.dat"), 0o644)
    conf = os.path.join(PREFIX, "conf", "q8mdd.conf")
    install_conf = "/etc/q8md.install.conf"
    # The compiled signature data is kept once the data file has not changed for
    # 2 s; q8scan's first start makes it for both.
    time.sleep(2.5)
    empty = os.path.join(work, "empty")
    os.makedirs(empty, exist_ok=True)
    subprocess.check_call([os.path.join(PREFIX, "bin", "q8scan"), "-s", "-f", install_conf, empty],
                          stdout=subprocess.DEVNULL)
    if not os.path.isfile(os.path.join(oxa, "oxa_sig.dat.cache")):
        fail("q8scan left no compiled signature data")

    # q8mdd on the same processors as q8scan, its scans with the CPU limit off,
    # archives read and nothing cured (the corpus stays as planted).
    subprocess.run(["taskset", "-c", cpus, os.path.join(PREFIX, "bin", "q8mdd"), "-f", conf],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60, check=True)
    db = os.path.join(PREFIX, "db", "q8md.db")
    if not q8test.wait_for(lambda: q8test.can_connect(q8test.DAEMON_SOCK), timeout=60) or not q8test.wait_for(
            lambda: q8test.db_query(db, "SELECT engine_version FROM server_info")[:1] not in ([], [("",)], [(None,)]),
            timeout=120):
        fail("q8mdd or its engine did not start")
    q8test.db_execute(db, "UPDATE scan_option SET cpu_usage = 100, compress_use = 1, auto_cure = 0, "
                          "extension_on = 0, filesize_use = 0 WHERE no = 1")

    read_tree(tree)
    with open(os.path.join(base, "info.txt")) as f:
        files, folders, single, size = (int(x) for x in f.read().split())
    print("q8mdd scan job (request 1, CPU limit off, archives read, no cure) against q8scan, the same stand-in "
          "engine and signature data (100,000 byte patterns + 100,000 MD5), both pinned to processors %s; "
          "%d counted runs after a warm-up, alternating" % (cpus, runs))
    print("corpus usr: %d files in %d folders (%d holding one file), %.0f MB, %d planted detections"
          % (files, folders, single, size / 1e6, len(expected)))
    print("machine: %d processors; at the start: %s" % (os.cpu_count(), load_line()))
    jobs, scans, ratios = [], [], []
    for r in range(-1, runs):
        label = "warm-up" if r < 0 else "run %d" % (r + 1)
        if r % 2:
            s = q8scan(install_conf, tree, cpus, work, expected, label)
            j = job(tree, db, expected, label)
        else:
            j = job(tree, db, expected, label)
            s = q8scan(install_conf, tree, cpus, work, expected, label)
        if r >= 0:
            jobs.append(j)
            scans.append(s)
            ratios.append(j / s)
    q8test.kill_daemon()
    ratio = statistics.median(ratios)
    print("  %-34s %8.3f s" % ("q8mdd scan job, median wall", statistics.median(jobs)))
    print("  %-34s %8.3f s" % ("q8scan, median wall", statistics.median(scans)))
    print("  every run found exactly the %d planted detections" % len(expected))
    print("at the end: %s" % load_line())
    ok = ratio <= TARGET
    print("target: q8mdd scan job / q8scan (median of each round's ratio) %.3f (target <= %g)  %s"
          % (ratio, TARGET, "met" if ok else "MISSED"))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
