"""The timing of bench/decoy-read-cost.sh (run inside the sandbox): see there."""

import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import q8test  # noqa: E402
from fbdecoy_test import PYTHON, DecoyProbe, as_uid, reply  # noqa: E402
from q8test import FakeServer  # noqa: E402
from decoy_hit import set_up_user  # noqa: E402

READER, READER_UID, READER_HOME = "q8bench", 1700, "/home/q8bench"
OTHER_UID = 1701
SECONDS = float(os.environ.get("BENCH_SECONDS", "30"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "2"))
PER_OPEN_MAX_US = 50
JOB_RATIO_MAX = 1.1
# The reader's home: her own folder, where the monitor asks the kernel
# whether anybody holds a decoy for writing through the file itself; and an
# overlay whose upper folder the monitor cannot reach, where it asks through
# a mapping of the file beneath (the build before looked at every opener).
KINDS = os.environ.get("BENCH_KINDS", "plain overlay").split()

# Reads each file given (one a line after the seconds) with a cat of its
# own, a new process per open as a backup tool or an indexer makes them,
# for SECONDS, then prints how many opens it made.
LOOP = """seconds=$1; shift
opens=0
while [ "$SECONDS" -lt "$seconds" ]; do
    for f in "$@"; do
        /bin/cat "$f" > /dev/null
        opens=$((opens + 1))
    done
done
echo "$opens"
"""

# A CPU-bound job: the same sum over and over until SECONDS have gone by;
# prints the median time of one sum.
JOB = """import statistics, sys, time
seconds = float(sys.argv[1])
end = time.monotonic() + seconds
times = []
while time.monotonic() < end:
    t = time.monotonic()
    sum(i * i for i in range(300000))
    times.append(time.monotonic() - t)
print(statistics.median(times))
"""


def cpu_seconds(pid):
    """The processor time of pid's threads, as the scheduler counts it to the
    nanosecond (a thread woken by a timer is running as the tick comes, so
    the tick-sampled times of its stat would charge it whole ticks)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total / 1e9


def round_of(files, cpus, probe):
    """(opens, the monitor's CPU seconds, the job's median time) of one round."""
    work = "/tmp/q8benchw"
    loops = []
    before = cpu_seconds(probe.pid)
    pin = lambda uid: lambda: (os.sched_setaffinity(0, cpus), as_uid(uid)())  # noqa: E731
    for _ in range(4):
        loops.append(subprocess.Popen(["/bin/bash", os.path.join(work, "loop.sh"), str(int(SECONDS))] + files,
                                      preexec_fn=pin(READER_UID), stdout=subprocess.PIPE))
    job = subprocess.Popen([PYTHON, os.path.join(work, "job.py"), str(SECONDS - 2)], preexec_fn=pin(OTHER_UID),
                           stdout=subprocess.PIPE)
    opens = sum(int(p.communicate(timeout=SECONDS + 120)[0]) for p in loops)
    job_time = float(job.communicate(timeout=SECONDS + 120)[0])
    return opens, cpu_seconds(probe.pid) - before, job_time


def overlay_home(base):
    """READER_HOME as an overlay whose upper folder the monitor cannot reach
    (a mount over the folder that holds it), so that the test for writers is
    not made through it; undone by the function returned."""
    for sub in ("lower", "upper", "upper/u", "work"):
        os.makedirs(os.path.join(base, sub), exist_ok=True)
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    f"lowerdir={base}/lower,upperdir={base}/upper/u,workdir={base}/work", READER_HOME],
                   check=True, timeout=30)
    os.chown(READER_HOME, READER_UID, READER_UID)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0700", "q8hide", os.path.join(base, "upper")],
                   check=True, timeout=30)

    def undo():
        subprocess.run(["umount", "-l", os.path.join(base, "upper")], timeout=30)
        subprocess.run(["umount", "-l", READER_HOME], timeout=30)
    return undo


def measure(kind, cpus, work):
    """(opens, the monitor's CPU per open in us, the job's ratio) with the
    reader's home as kind says."""
    undo = overlay_home(os.path.join(work, "ov")) if kind == "overlay" else (lambda: None)
    try:
        # Files of hers that are no decoys, as many and as large.
        plain = []
        for i in range(2):
            path = os.path.join(READER_HOME, f"plain{i}.jpg")
            with open(path, "wb") as f:
                f.truncate(10 << 20)
            os.chown(path, READER_UID, READER_UID)
            plain.append(path)
        server = FakeServer(reply)
        probe = DecoyProbe()
        try:
            # The monitor on the same processors as the loops and the job.
            for tid in os.listdir(f"/proc/{probe.pid}/task"):
                os.sched_setaffinity(int(tid), cpus)
            decoys = [f for f in probe.decoys()[1] if f.startswith(READER_HOME + "/")]
            looked, plain_rounds = [], []
            for _ in range(ROUNDS):
                plain_rounds.append(round_of(plain, cpus, probe))
                looked.append(round_of(decoys, cpus, probe))
            if probe.p.poll() is not None:
                raise SystemExit("the monitor ended")
            still = [f for f in probe.decoys()[1] if f.startswith(READER_HOME + "/")]
            if sorted(still) != sorted(decoys):
                raise SystemExit("a reader's opens were taken for writes: the decoys were replaced")
        finally:
            probe.off()
            server.close()
    finally:
        undo()
    opens = sum(r[0] for r in looked)
    # What the opens of decoys cost: the monitor's time beside them, less
    # its time beside as many rounds of reads of no decoy (what it spends
    # meanwhile anyway: its threads' own timers), per open.
    total_us = sum(r[1] for r in looked) / opens * 1e6
    plain_per_open_us = sum(r[1] for r in plain_rounds) / max(1, sum(r[0] for r in plain_rounds)) * 1e6
    per_open_us = (sum(r[1] for r in looked) - sum(r[1] for r in plain_rounds)) / opens * 1e6
    job_plain = statistics.median(r[2] for r in plain_rounds)
    job_looked = statistics.median(r[2] for r in looked)
    ratio = job_looked / job_plain
    print(f"[{kind} home] decoy opens: {opens} in {ROUNDS} x {SECONDS:.0f} s, a cat each; the monitor's CPU per open "
          f"{per_open_us:.2f} us beyond its time beside reads of no decoy (target <= {PER_OPEN_MAX_US} us); "
          f"{total_us:.2f} us all told, {plain_per_open_us:.2f} us per read of a file that is no decoy")
    print(f"[{kind} home] CPU-bound job beside them: {job_looked * 1000:.1f} ms a sum, {job_plain * 1000:.1f} ms "
          f"beside readers of no decoy: {ratio:.3f} times (target <= {JOB_RATIO_MAX})")
    return per_open_us, ratio


def main():
    set_up_user(READER, READER_UID, READER_HOME)
    work = "/tmp/q8benchw"
    os.makedirs(work, exist_ok=True)
    os.chmod(work, 0o755)
    q8test.write_file(os.path.join(work, "loop.sh"), LOOP)
    q8test.write_file(os.path.join(work, "job.py"), JOB)
    cpus = sorted(os.sched_getaffinity(0))[:2]
    failed = False
    for kind in KINDS:
        per_open_us, ratio = measure(kind, cpus, work)
        failed = failed or per_open_us > PER_OPEN_MAX_US or ratio > JOB_RATIO_MAX
    if failed:
        print("target missed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
