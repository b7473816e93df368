"""A burst of writers against the monitor's decoy thread (through the probe
of fbdecoy_test, with a scripted q8mdd, set up as fbdecoy_writers_test):
started with the descriptor limit a service gets (1024), the monitor raises
its own: a burst of thousands of alice's writers, each holding her decoy
open and writing it at once (some ignoring SIGTERM, some forking as they
die), costs bob's ransomware its stop within a bound of its first decoy write
(a generous one here, which a busy machine keeps: the second that a quiet
one keeps is bench/decoy-burst.sh's, which runs this file with
Q8_BURST_BOUND=1 and the heavier rounds of Q8_BURST_ROUNDS); none of hers is
left running, and the monitor goes on to stop the next."""
# serial
# labels: slow

import os
import resource
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402
import fbdecoy_evasion_test as evasion  # noqa: E402  (as a module: its tests are not run again here)
from fbdecoy_evasion_test import ALICE_HOME, ALICE_UID, BOB_HOME, BOB_UID, PACE  # noqa: E402
from fbdecoy_test import ProbeCase, as_uid, reap  # noqa: E402
from fbdecoy_writers_test import BOB_SCRIPT, set_up_once  # noqa: E402  (as names: its tests are not run here)

# Seconds from bob's first decoy write to his end: what two processors kept
# busy by other work keep too.
BOUND = float(os.environ.get("Q8_BURST_BOUND", "10"))
# The next writer after a burst, who writes one of his files every NEXT_PACE
# seconds once he has written a decoy: the files he may still write before
# his stop, within the same bound (the benchmark asks for one).
NEXT_PACE = 0.2
FILES_AFTER = int(os.environ.get("Q8_BURST_FILES_AFTER", str(max(1, int(BOUND / NEXT_PACE)))))
# The bursts, "WRITERS:DELAY,...": WRITERS of alice's, bob started DELAY
# seconds after their gate opened. Each is past the 1024 descriptors the
# monitor starts with; bob starts amid the burst's own hits in one, once the
# monitor is at work on it in the other. Thousands of processes are most of
# this file's cost (a few hundred seconds for 9,000 on two busy processors):
# the benchmark asks for more.
ROUNDS = [(int(n), float(delay)) for n, delay in
          (r.split(":") for r in os.environ.get("Q8_BURST_ROUNDS", "1500:0.05,1200:0.3").split(","))]
# How often alice's processes are counted while the kernel tears them down:
# each count reads the status of every process.
COUNT_STEP = 0.5


# N of alice's writers: each says on READY that it runs, waits for the gate
# (a pipe) to close, then opens DECOY for writing (an open for writing is a
# hit of its own, so all of them open it at once, at the gate) and writes it
# every 10 ms for as long as it runs. The first hit replaces the decoy: each
# opens it again through a descriptor for reading taken before they were
# forked (no hit), so that all of them reach the same file. Every other one
# ignores SIGTERM; the others fork a child as they die (which writes the
# decoy too).
BURST_SCRIPT = """import os, signal, sys, time
decoy, n, gate, ready = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
fd = None
reader = os.open(decoy, os.O_RDONLY)
def spawn_on_term(sig, frame):
    try:
        if os.fork() == 0:
            os.pwrite(fd, b"encrypted", 0)
            time.sleep(60)
    finally:
        os._exit(0)
# Eight parents fork them side by side (one would take minutes for 5,000).
def writers(first, last):
    kids = []
    for i in range(first, last):
        pid = os.fork()
        if pid == 0:
            global fd
            signal.signal(signal.SIGTERM, signal.SIG_IGN if i % 2 else spawn_on_term)
            os.write(ready, b"r")
            os.read(gate, 1)
            fd = os.open("/proc/self/fd/%d" % reader, os.O_WRONLY)
            while True:
                os.pwrite(fd, b"encrypted", 0)
                time.sleep(0.01)
        kids.append(pid)
    return kids
parents = []
for k in range(8):
    pid = os.fork()
    if pid == 0:
        kids = writers(n * k // 8, n * (k + 1) // 8)
        os.close(gate)
        os.close(ready)
        for kid in kids:
            os.waitpid(kid, 0)
        os._exit(0)
    parents.append(pid)
os.close(gate)
os.close(ready)
for pid in parents:
    os.waitpid(pid, 0)
"""

class Burst(ProbeCase):
    """The probe started at the descriptor limit a service gets by default."""
    setUpClass = classmethod(set_up_once)
    wait_rearmed = evasion.Evasion.wait_rearmed
    work_folder = evasion.Evasion.work_folder
    program = evasion.Evasion.program
    documents = evasion.Evasion.documents

    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard <= 1024:
            self.skipTest("no descriptor limit above 1024 to raise to")
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
        try:
            super().setUp()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

    def burst(self, alice, decoy, n):
        """n of alice's writers, waiting to open decoy; returns the process
        and the write end of their gate."""
        script = os.path.join(alice, "burst.py")
        q8test.write_file(script, BURST_SCRIPT)
        gate_r, gate_w = os.pipe()
        ready_r, ready_w = os.pipe()
        p = subprocess.Popen([self.program(alice, ALICE_UID), script, decoy, str(n), str(gate_r), str(ready_w)],
                             pass_fds=(gate_r, ready_w), preexec_fn=as_uid(ALICE_UID), stdin=subprocess.DEVNULL)
        os.close(gate_r)
        os.close(ready_w)
        got = 0
        try:
            while got < n:
                chunk = os.read(ready_r, 4096)
                self.assertTrue(chunk, "alice's writers did not get ready")
                got += len(chunk)
        finally:
            os.close(ready_r)
        return p, gate_w

    def alices_left(self):
        """alice's processes still running (not zombies), stopped ones included."""
        left = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open(f"/proc/{name}/status") as f:
                    status = f.read()
            except OSError:
                continue
            uid = [line for line in status.splitlines() if line.startswith("Uid:")]
            state = [line for line in status.splitlines() if line.startswith("State:")]
            if uid and int(uid[0].split()[1]) == ALICE_UID and state and "Z" not in state[0].split()[1]:
                left.append(int(name))
        return left

    def test_a_burst_of_thousands_of_writers_costs_another_user_under_a_second(self):
        alice = self.work_folder("alice", ALICE_UID)
        bob = self.work_folder("bob", BOB_UID)
        q8test.write_file(os.path.join(bob, "bob.py"), BOB_SCRIPT)
        for n, delay in ROUNDS:
            what = f"{n} writers, bob {delay} s later"
            with self.subTest(what):
                self.documents(BOB_HOME, BOB_UID)
                old_folders, files = self.probe.decoys()
                decoy = [f for f in files if f.startswith(ALICE_HOME + "/")][0]
                writers, gate_w = self.burst(alice, decoy, n)
                b = None
                try:
                    os.close(gate_w)
                    gate_w = None
                    time.sleep(delay)
                    program = self.program(bob, BOB_UID)
                    progress = os.path.join(bob, "progress")
                    b = subprocess.Popen([program, os.path.join(bob, "bob.py"), BOB_HOME, progress, str(PACE)],
                                         preexec_fn=as_uid(BOB_UID), stdin=subprocess.DEVNULL)
                    b.wait(timeout=120)
                    ended = time.monotonic()
                    self.assertIn(b.returncode, (-signal.SIGTERM, -signal.SIGKILL), f"{what}: bob not stopped")
                    with open(progress) as f:
                        marks = [float(line[1:]) for line in f.read().splitlines() if line.startswith("@")]
                    self.assertTrue(marks, f"{what}: bob wrote no decoy")
                    print(f"burst: {what}: bob ended {ended - marks[0]:.3f} s after his first decoy write",
                          file=sys.stderr, flush=True)
                    self.assertLess(ended - marks[0], BOUND, f"{what}: bob ended {ended - marks[0]:.2f} s after")
                    # Every one of hers is acted on: none is left running
                    # (thousands take the kernel a while to tear down).
                    writers.wait(timeout=600)
                    self.assertTrue(q8test.wait_for(lambda: not self.alices_left(), timeout=300, step=COUNT_STEP),
                                    f"{what}: {len(self.alices_left())} of alice's left")
                finally:
                    if gate_w is not None:
                        os.close(gate_w)
                    if b is not None:
                        reap(b)
                    try:
                        reap(writers)
                    except ProcessLookupError:
                        writers.wait()
                    for pid in self.alices_left():
                        try:
                            os.kill(pid, signal.SIGKILL)
                        except ProcessLookupError:
                            pass
                    self.wait_rearmed(old_folders)
                    del self.server.requests[:]
                # The monitor lives, and stops the next one at once.
                self.assertIsNone(self.probe.p.poll(), f"{what}: the monitor ended")
                self.documents(BOB_HOME, BOB_UID)
                old_folders = self.probe.decoys()[0]
                program = self.program(bob, BOB_UID)
                progress = os.path.join(bob, "progress")
                b = subprocess.Popen([program, os.path.join(bob, "bob.py"), BOB_HOME, progress, str(NEXT_PACE)],
                                     preexec_fn=as_uid(BOB_UID), stdin=subprocess.DEVNULL)
                try:
                    b.wait(timeout=60)
                finally:
                    reap(b)
                    # His write replaces the decoys: the next case picks one
                    # of the new generation, not one about to go.
                    self.wait_rearmed(old_folders)
                with open(progress) as f:
                    lines = [line for line in f.read().splitlines() if not line.startswith("@")]
                after = len(lines) - 1
                self.assertIn(b.returncode, (-signal.SIGTERM, -signal.SIGKILL), f"{what}: the next not stopped")
                self.assertLessEqual(after, FILES_AFTER, f"{what}: the next stopped {after} files after")
                print(f"next: {what}: stopped {after} files after his decoy write", file=sys.stderr)
                del self.server.requests[:]


if __name__ == "__main__":
    unittest.main(verbosity=2)
