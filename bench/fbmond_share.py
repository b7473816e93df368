#!/usr/bin/python3
"""What another user's events cost bob: q8mdd (stand-in engine) and q8fbmond
from an install tree in the sandbox, cure and quarantine on, as installed;
alice's two processes open and close her 200 files for writing in a loop
(each pass two events a file), and bob's CPU-bound loop counts for SECONDS
seconds. Measured with real-time scanning on and off (the monitor running
either way), the two taking turns within each of ROUNDS rounds (which goes
first alternates) so that the machine's load weighs on both alike. Run
pinned to two processors (bench/fbmond-share.sh does that), where alice's
processes, bob's loop and the monitor compete for the same two.

Prints bob's counts with real-time on and off, the monitor's CPU seconds in
each, and the median of the rounds' ratios (on / off). Exits 1 when that
ratio is under 0.75, 2 when it cannot measure.

Usage: fbmond_share.py BUILD_DIR [ROUNDS]    (inside tests/sandbox.sh)
  BENCH_SECONDS: the seconds bob's loop counts each time (5).
  BENCH_PERF: a file for `perf record -g` of the monitor during the first
  count with real-time scanning on (where its time goes).
"""

import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import q8test  # noqa: E402

ALICE, BOB = 4701, 4702
AHOME, BHOME = "/home/alice", "/home/bob"
SECONDS = float(os.environ.get("BENCH_SECONDS", "5"))
FILES = 200
RATIO_MIN = 0.75

# alice's flood: opens each of her files for writing and closes it, over and over.
FLOODER = """import os, sys
files = sys.argv[1:]
while True:
    for p in files:
        os.close(os.open(p, os.O_WRONLY))
"""

# bob's CPU-bound loop: counts for the seconds given, then prints the count.
COUNTER = """import sys, time
end = time.monotonic() + float(sys.argv[1])
n = 0
while True:
    for _ in range(10000):
        n += 1
    if time.monotonic() >= end:
        break
print(n)
"""


def as_uid(uid):
    def drop():
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
    return drop


def thread_times(pid):
    """CPU seconds of each thread of a process."""
    out = {}
    tck = os.sysconf("SC_CLK_TCK")
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            out[t] = (int(fields[11]) + int(fields[12])) / tck
        except OSError:
            pass
    return out


def cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def set_realtime(db, on):
    """Switches real-time scanning and waits until the monitor has followed."""
    code = q8test.CODE_REALTIME_ON if on else q8test.CODE_REALTIME_OFF
    before = q8test.events(db, code)
    q8test.db_execute(db, "UPDATE realtime SET realtime_on = ? WHERE no = 1", (1 if on else 0,))
    if not q8test.wait_for(lambda: q8test.events(db, code) > before, timeout=60):
        print(f"fbmond-share: real-time scanning not switched {'on' if on else 'off'}", file=sys.stderr)
        sys.exit(2)
    time.sleep(1.0)


def count(script, mon, perf=None):
    c0 = cpu(mon.pid)
    t0 = thread_times(mon.pid)
    rec = None
    if perf:
        rec = subprocess.Popen(["perf", "record", "-q", "-g", "-o", perf, "-p", str(mon.pid)],
                               stdout=subprocess.DEVNULL)
    out = subprocess.run(["/usr/bin/python3", script, str(SECONDS)], preexec_fn=as_uid(BOB), check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    if rec is not None:
        rec.send_signal(2)
        rec.wait()
    busy = sorted((v - t0.get(t, 0) for t, v in thread_times(mon.pid).items()), reverse=True)
    return int(out), cpu(mon.pid) - c0, busy[:7]


def main():
    build = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    q8test.BUILD = build
    prefix = q8test.install_tree()
    conf = os.path.join(prefix, "conf", "q8mdd.conf")
    db = os.path.join(prefix, "db", "q8md.db")
    q8test.start_q8mdd(prefix, conf, engine=True)
    q8test.db_execute(db, "UPDATE info SET quarantine_path = ?", (os.path.join(prefix, "quarantine"),))
    for home, uid in ((AHOME, ALICE), (BHOME, BOB)):
        os.makedirs(home, exist_ok=True)
        os.chown(home, uid, uid)
    files = []
    for i in range(FILES):
        p = os.path.join(AHOME, f"f{i}")
        q8test.write_file(p, b"clean %d\n" % i)
        os.chown(p, ALICE, ALICE)
        files.append(p)
    flooder = os.path.join(AHOME, "flood.py")
    q8test.write_file(flooder, FLOODER.encode())
    counter = os.path.join(BHOME, "count.py")
    q8test.write_file(counter, COUNTER.encode())
    mon = q8test.start_monitor(prefix, db, realtime_cure_option=1, realtime_move_quarantine=1)
    floods = []
    got = {True: [], False: []}
    spent = {True: [], False: []}
    threads = []
    try:
        idle, _, _ = count(counter, mon)
        floods = [subprocess.Popen(["/usr/bin/python3", flooder, *files], preexec_fn=as_uid(ALICE),
                                   stdin=subprocess.DEVNULL) for _ in range(2)]
        time.sleep(2.0)
        state = True
        for r in range(rounds):
            order = (True, False) if r % 2 == 0 else (False, True)
            for on in order:
                if on != state:
                    set_realtime(db, on)
                    state = on
                perf = os.environ.get("BENCH_PERF") if on and not got[True] else None
                n, c, busy = count(counter, mon, perf)
                got[on].append(n)
                spent[on].append(c)
                if on:
                    threads.append(busy)
    finally:
        for f in floods:
            f.kill()
            f.wait()
        q8test.stop_monitor(mon)
        q8test.kill_daemon()
    ratios = [a / b for a, b in zip(got[True], got[False]) if b > 0]
    if not ratios:
        print("fbmond-share: nothing measured", file=sys.stderr)
        sys.exit(2)
    ratio = statistics.median(ratios)
    print(f"bob's CPU-bound loop, {SECONDS:g} s a count, alice's 2 processes opening and closing her "
          f"{FILES} files for writing; alone {idle}")
    for on in (True, False):
        print(f"  real-time {'on ' if on else 'off'}  counts {' '.join(map(str, got[on]))}  median "
              f"{statistics.median(got[on])}  monitor CPU s {' '.join(f'{c:.2f}' for c in spent[on])}")
    for busy in threads:
        print("  monitor threads' CPU s, real-time on:", " ".join(f"{v:.2f}" for v in busy))
    ok = ratio >= RATIO_MIN
    print(f"  ratio on/off (median of the rounds' ratios) {ratio:.3f}  target >= {RATIO_MIN}  "
          f"{'ok' if ok else 'MISSED'}")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
