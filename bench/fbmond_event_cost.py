#!/usr/bin/python3
"""The real-time monitor's CPU per file of a write burst, this build against
another (the build before), side by side: q8mdd (stand-in engine) and
q8fbmond from each build's install tree in turn, real-time scanning on and
cure off (clean files are scanned and marked), and a burst of FILES new
4 KiB files written as fast as one process can on /tmp (a tmpfs the monitor
watches). q8fbmond's CPU (user and system time of all its threads, from
/proc/PID/stat) from just before the burst until it has been idle for a
second, divided by FILES, is its cost per written file (each raising an open
and a close-after-writing event). ROUNDS rounds, the two builds taking turns
within each (which goes first alternates), so that the machine's load weighs
on both alike; prints each build's median and the median of the rounds'
ratios (this / other). Exits 1 when that ratio is above 1.10, 2 when it
cannot measure.

Usage: fbmond_event_cost.py THIS_BUILD OTHER_BUILD [FILES] [ROUNDS]   (in tests/sandbox.sh)
"""

import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import q8test  # noqa: E402


def cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def one(build, probe, files, n):
    q8test.BUILD = build
    prefix = q8test.install_tree()
    conf = os.path.join(prefix, "conf", "q8mdd.conf")
    db = os.path.join(prefix, "db", "q8md.db")
    q8test.start_q8mdd(prefix, conf, engine=True)
    mon = None
    try:
        mon = q8test.start_monitor(prefix, db, realtime_cure_option=0, realtime_move_quarantine=0)
        time.sleep(1.0)
        folder = f"/tmp/burst-{n}"
        os.makedirs(folder)
        before = cpu(mon.pid)
        subprocess.run([probe, "burst", folder, str(files), "4096"], check=True, stdout=subprocess.DEVNULL)
        last, quiet = cpu(mon.pid), 0
        while quiet < 4:  # a second with no tick of CPU
            time.sleep(0.25)
            now = cpu(mon.pid)
            quiet = quiet + 1 if now == last else 0
            last = now
        subprocess.run(["rm", "-rf", folder], check=True)
        return (last - before) / files
    finally:
        q8test.stop_monitor(mon)
        q8test.kill_daemon()


def main():
    this, other = sys.argv[1], sys.argv[2]
    files = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    probe = os.path.join(this, "tests", "q8fbmon_probe")
    costs = {this: [], other: []}
    n = 0
    for r in range(rounds + 1):  # the first round warms up
        order = (this, other) if r % 2 else (other, this)
        got = {}
        for build in order:
            n += 1
            got[build] = one(build, probe, files, n)
        if r > 0:
            for build in order:
                costs[build].append(got[build])
    ratios = [a / b for a, b in zip(costs[this], costs[other]) if b > 0]
    if not ratios:
        print("fbmond-event-cost: no CPU measured", file=sys.stderr)
        sys.exit(2)
    ratio = statistics.median(ratios)
    print(f"q8fbmond CPU per written file, a burst of {files} 4 KiB files, {rounds} rounds (microseconds)")
    for name, build in (("this build", this), ("the other", other)):
        print(f"  {name:<12} {build:<40} median {statistics.median(costs[build]) * 1e6:8.1f}  "
              f"rounds {' '.join(f'{c * 1e6:.1f}' for c in costs[build])}")
    ok = ratio <= 1.10
    print(f"  ratio (median of the rounds' ratios) {ratio:.3f}  target <= 1.10  {'ok' if ok else 'MISSED'}")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
