#!/usr/bin/python3
"""bob's wait for his malware to be taken while alice keeps the real-time
monitor's workers busy: q8mdd (stand-in engine) and q8fbmond from an install
tree in the sandbox, cure and quarantine on, as installed.

bob (a process of his own uid) writes an EICAR file in his folder and closes
it; the time from that close until the file is gone is his wait. Each load
is measured ROUNDS times (a new file of his each round, one every 0.3 s),
in this order:
  alone      nothing of alice's;
  flood      alice writes 20,000 new 4 KiB files a second (paced every
             10 ms) in her folder, from 20 s before bob's rounds to their
             end (with BENCH_FLOODERS=3, three processes of hers do; with
             BENCH_FLOOD_RATE=0 as fast as they can, with BENCH_FLOOD_BYTES
             and BENCH_FLOOD_NAME files of that many bytes and names of that
             many characters);
  sparse     alice's five sparse files of 1 PiB and five of 1 TiB (one byte
             of data at the end of each), made, then opened again and again;
  bombs      alice's 40 copies of a .tar.gz bomb (41 members of 100 MiB of
             zeros, 4 MiB packed).
Prints each load's median and highest wait, and the highest minus alone's
median. Exits 1 when a load's median is more than 1 s over alone's, or any
wait of bob's is over 3 s (or his file is never taken); 2 when it cannot
measure.

Usage: fbmond_turns.py BUILD_DIR [ROUNDS]    (inside tests/sandbox.sh)
  BENCH_FLOODERS, BENCH_FLOOD_RATE, BENCH_FLOOD_WARMUP: alice's flooding
  processes (1), each one's files a second (20000; 0: unpaced), and the
  seconds her flood runs before bob's rounds (20).
  BENCH_FLOOD_BYTES, BENCH_FLOOD_NAME: the size of each of her files (4096)
  and the length of its name (short when 0, the default).
  BENCH_LOADS: the loads to measure after alone, comma-separated (all:
  flood,sparse,bombs).
  BENCH_PERF: a file for `perf record -g` of the monitor during the flood's
  rounds (where its time goes).
"""

import gzip
import io
import os
import statistics
import subprocess
import sys
import tarfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import q8test  # noqa: E402

ALICE, BOB = 4401, 4402
# The flood: this many of alice's processes, each writing this many files a second.
FLOODERS = int(os.environ.get("BENCH_FLOODERS", "1"))
FLOOD_RATE = int(os.environ.get("BENCH_FLOOD_RATE", "20000"))
LOADS = os.environ.get("BENCH_LOADS", "flood,sparse,bombs").split(",")
# Seconds the flood runs before bob's rounds (a backlog that grows shows).
WARMUP = float(os.environ.get("BENCH_FLOOD_WARMUP", "20"))
FLOOD_BYTES = int(os.environ.get("BENCH_FLOOD_BYTES", "4096"))
FLOOD_NAME = int(os.environ.get("BENCH_FLOOD_NAME", "0"))
AHOME, BHOME = "/home/alice", "/home/bob"

# bob's writer: for each line read, writes a new EICAR file, closes it and
# prints the monotonic time of the close.
BOB_WRITER = """import os, sys, time
eicar = sys.argv[1].encode()
for line in sys.stdin:
    path = line.strip()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    os.write(fd, eicar)
    os.close(fd)
    print(time.monotonic(), flush=True)
"""

FLOODER = """import os, sys, time
folder, rate, size, name = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
data = b"x" * size
def path(i):
    return f"{folder}/f{i}".ljust(len(folder) + 1 + name, "n") if name else f"{folder}/f{i}"
i = 0
step = rate // 100 if rate else 500
t = time.monotonic()
while True:
    for _ in range(step):
        fd = os.open(path(i), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.write(fd, data)
        os.close(fd)
        i += 1
        if i % 50000 == 0:
            for j in range(i - 50000, i):
                os.unlink(path(j))
    t += 0.01
    if i % 2000 < step:
        with open(folder + ".count.new", "w") as f:
            f.write(f"{time.monotonic()} {i}")
        os.replace(folder + ".count.new", folder + ".count")
    d = t - time.monotonic()
    if rate and d > 0:
        time.sleep(d)
"""

OPENER = """import os, sys, time
while True:
    for p in sys.argv[1:]:
        with open(p, "rb") as f:
            f.read(1)
    time.sleep(0.2)
"""


def fail(text, code=2):
    print(f"fbmond-turns: {text}", file=sys.stderr)
    sys.exit(code)


def as_uid(uid):
    def drop():
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
    return drop


def as_alice(argv, **kw):
    return subprocess.Popen(argv, preexec_fn=as_uid(ALICE), stdin=subprocess.DEVNULL, **kw)


def bomb(path):
    """A .tar.gz of 41 members of 100 MiB of zeros."""
    zeros = bytes(1 << 20)

    class Zeros(io.RawIOBase):
        def __init__(self, n):
            self.left = n

        def readable(self):
            return True

        def readinto(self, b):
            n = min(len(b), self.left, len(zeros))
            b[:n] = zeros[:n]
            self.left -= n
            return n

    with gzip.open(path, "wb", compresslevel=1) as gz, tarfile.open(fileobj=gz, mode="w") as tar:
        for i in range(41):
            info = tarfile.TarInfo(f"m{i}")
            info.size = 100 << 20
            tar.addfile(info, io.BufferedReader(Zeros(info.size)))


class Bob:
    def __init__(self):
        script = os.path.join(BHOME, "writer.py")
        q8test.write_file(script, BOB_WRITER.encode())
        self.p = subprocess.Popen(["/usr/bin/python3", script, q8test.EICAR.decode()], preexec_fn=as_uid(BOB),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.n = 0

    def wait(self, timeout=30.0):
        """bob's wait for one new file of his to be taken (None: never)."""
        self.n += 1
        path = os.path.join(BHOME, f"m{self.n}.com")
        self.p.stdin.write(path + "\n")
        self.p.stdin.flush()
        closed = float(self.p.stdout.readline())
        end = closed + timeout
        while os.path.exists(path):
            if time.monotonic() > end:
                os.unlink(path)
                return None
            time.sleep(0.002)
        return time.monotonic() - closed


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


def measure(bob, rounds):
    waits = []
    for _ in range(rounds):
        waits.append(bob.wait())
        time.sleep(0.3)
    return waits


def main():
    build = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    os.environ["Q8_BUILD_DIR"] = build
    q8test.BUILD = build
    prefix = q8test.install_tree()
    conf = os.path.join(prefix, "conf", "q8mdd.conf")
    db = os.path.join(prefix, "db", "q8md.db")
    q8test.start_q8mdd(prefix, conf, engine=True)
    q8test.db_execute(db, "UPDATE info SET quarantine_path = ?", (os.path.join(prefix, "quarantine"),))
    for home, uid in ((AHOME, ALICE), (BHOME, BOB)):
        os.makedirs(home, exist_ok=True)
        os.chown(home, uid, uid)
    mon = q8test.start_monitor(prefix, db, realtime_cure_option=1, realtime_move_quarantine=1)
    time.sleep(1.0)
    bob = Bob()
    results = {}
    procs = []
    try:
        results["alone"] = measure(bob, rounds)

        if "flood" in LOADS:
            flood_dir = os.path.join(AHOME, "flood")
            script = os.path.join(AHOME, "flood.py")
            q8test.write_file(script, FLOODER.encode())
            floods, dirs = [], []
            for k in range(FLOODERS):
                d = f"{flood_dir}{k}"
                os.makedirs(d, exist_ok=True)
                os.chown(d, ALICE, ALICE)
                dirs.append(d)
                floods.append(as_alice(["/usr/bin/python3", script, d, str(FLOOD_RATE), str(FLOOD_BYTES),
                                        str(FLOOD_NAME)]))
            procs.extend(floods)
            time.sleep(WARMUP)
            end = time.monotonic() + 30
            while not all(os.path.exists(d + ".count") for d in dirs):
                if time.monotonic() > end:
                    fail("alice's flood did not start")
                time.sleep(0.1)
            threads = thread_times(mon.pid)
            perf = None
            if os.environ.get("BENCH_PERF"):
                perf = subprocess.Popen(["perf", "record", "-q", "-g", "-o", os.environ["BENCH_PERF"],
                                         "-p", str(mon.pid)], stdout=subprocess.DEVNULL)
                time.sleep(0.5)
            before = [tuple(map(float, open(d + ".count").read().split())) for d in dirs]
            results["flood"] = measure(bob, rounds)
            after = [tuple(map(float, open(d + ".count").read().split())) for d in dirs]
            if perf is not None:
                perf.send_signal(2)
                perf.wait()
            rate = sum((n1 - n0) / (t1 - t0) for (t0, n0), (t1, n1) in zip(before, after))
            print(f"alice's flood: {FLOODERS} process(es), {rate:.0f} files a second in all during bob's rounds")
            busy = {t: v - threads.get(t, 0) for t, v in thread_times(mon.pid).items()}
            print("monitor threads' CPU seconds during the flood's rounds:",
                  " ".join(f"{v:.2f}" for v in sorted(busy.values(), reverse=True)[:8]))
            for f in floods:
                f.kill()
                f.wait()
            time.sleep(2.0)

        if "sparse" in LOADS:
            sparse = []
            for i in range(5):
                for size in ("1P", "1T"):
                    p = os.path.join(AHOME, f"sparse-{size}-{i}")
                    subprocess.run(["truncate", "-s", size, p], check=True, preexec_fn=as_uid(ALICE))
                    with open(p, "ab") as f:
                        f.write(b"x")
                    os.chown(p, ALICE, ALICE)
                    sparse.append(p)
            opener = os.path.join(AHOME, "opener.py")
            q8test.write_file(opener, OPENER.encode())
            o = as_alice(["/usr/bin/python3", opener, *sparse])
            procs.append(o)
            time.sleep(1.0)
            results["sparse"] = measure(bob, rounds)
            o.kill()
            o.wait()

        if "bombs" in LOADS:
            one = os.path.join(AHOME, "bomb.tgz")
            bomb(one)
            for i in range(40):
                subprocess.run(["cp", one, os.path.join(AHOME, f"bomb{i}.tgz")], check=True,
                               preexec_fn=as_uid(ALICE))
            time.sleep(0.5)
            results["bombs"] = measure(bob, rounds)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
        bob.p.stdin.close()
        q8test.stop_monitor(mon)
        q8test.kill_daemon()

    alone = statistics.median(w for w in results["alone"] if w is not None)
    missed = False
    print(f"bob's wait from his close to his file's removal, {rounds} rounds per load (seconds)")
    print(f"  {'load':<8} {'median':>8} {'highest':>8} {'median-alone':>13}")
    for load, waits in results.items():
        taken = [w for w in waits if w is not None]
        if len(taken) < len(waits):
            missed = True
            print(f"  {load:<8} {len(waits) - len(taken)} of bob's files never taken (30 s)")
        if not taken:
            continue
        med, top = statistics.median(taken), max(taken)
        ok = med - alone <= 1.0 and top <= 3.0
        missed |= not ok
        print(f"  {load:<8} {med:8.3f} {top:8.3f} {med - alone:13.3f}  {'ok' if ok else 'MISSED'}")
    print("targets: each load's median within 1 s of alone's, every wait within 3 s")
    sys.exit(1 if missed else 0)


if __name__ == "__main__":
    main()
