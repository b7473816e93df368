"""The timing of bench/decoy-read-cost.sh (run inside the sandbox): see there."""

import os
import statistics
import subprocess
import sys
import time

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

# Opens, reads (a page) and closes each file given (one a line) for
# SECONDS, then prints how many opens it made.
LOOP = """import os, sys, time
files, seconds = sys.argv[1].splitlines(), float(sys.argv[2])
end = time.monotonic() + seconds
opens = 0
while time.monotonic() < end:
    for f in files:
        fd = os.open(f, os.O_RDONLY)
        os.read(fd, 4096)
        os.close(fd)
        opens += 1
print(opens)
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
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def round_of(files, cpus, probe):
    """(opens, the monitor's CPU seconds, the job's median time) of one round."""
    work = "/tmp/q8benchw"
    loops = []
    before = cpu_seconds(probe.pid)
    pin = lambda uid: lambda: (os.sched_setaffinity(0, cpus), as_uid(uid)())  # noqa: E731
    for _ in range(4):
        loops.append(subprocess.Popen([PYTHON, os.path.join(work, "loop.py"), "\n".join(files), str(SECONDS)],
                                      preexec_fn=pin(READER_UID), stdout=subprocess.PIPE))
    job = subprocess.Popen([PYTHON, os.path.join(work, "job.py"), str(SECONDS - 2)], preexec_fn=pin(OTHER_UID),
                           stdout=subprocess.PIPE)
    opens = sum(int(p.communicate(timeout=SECONDS + 120)[0]) for p in loops)
    job_time = float(job.communicate(timeout=SECONDS + 120)[0])
    return opens, cpu_seconds(probe.pid) - before, job_time


def main():
    set_up_user(READER, READER_UID, READER_HOME)
    work = "/tmp/q8benchw"
    os.makedirs(work, exist_ok=True)
    os.chmod(work, 0o755)
    q8test.write_file(os.path.join(work, "loop.py"), LOOP)
    q8test.write_file(os.path.join(work, "job.py"), JOB)
    # Files of hers that are no decoys, as many and as large.
    plain = []
    for i in range(2):
        path = os.path.join(READER_HOME, f"plain{i}.jpg")
        with open(path, "wb") as f:
            f.truncate(10 << 20)
        os.chown(path, READER_UID, READER_UID)
        plain.append(path)
    cpus = sorted(os.sched_getaffinity(0))[:2]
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
    opens = sum(r[0] for r in looked)
    per_open_us = sum(r[1] for r in looked) / opens * 1e6
    plain_per_open_us = sum(r[1] for r in plain_rounds) / max(1, sum(r[0] for r in plain_rounds)) * 1e6
    job_plain = statistics.median(r[2] for r in plain_rounds)
    job_looked = statistics.median(r[2] for r in looked)
    ratio = job_looked / job_plain
    print(f"decoy opens: {opens} in {ROUNDS} x {SECONDS:.0f} s; the monitor's CPU per open {per_open_us:.2f} us "
          f"(target <= {PER_OPEN_MAX_US} us; {plain_per_open_us:.2f} us per open of a file that is no decoy)")
    print(f"CPU-bound job beside them: {job_looked * 1000:.1f} ms a sum, {job_plain * 1000:.1f} ms beside readers of "
          f"no decoy: {ratio:.3f} times (target <= {JOB_RATIO_MAX})")
    failed = per_open_us > PER_OPEN_MAX_US or ratio > JOB_RATIO_MAX
    if failed:
        print("target missed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
