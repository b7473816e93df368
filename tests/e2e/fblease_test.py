"""A user's lease on her own file, through a probe that runs the monitor's
event handler: alice holds a write lease on a file she has just written as
the handler reads its event; the events of bob's behind it are read while
her lease still stands, not once the kernel has ended it (its break time, 45 s
by default). And her file judged clean, then stored to through a mapping and
held under her lease as its close is read, is looked at again at its next
open (where the kernel tells of an event whose file it could not open)."""

import ctypes
import os
import queue
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

ALICE, BOB = 4321, 4322
BASE = "/tmp/lease"
F_WRLCK = 1
FAN_CLASS_NOTIF, FAN_REPORT_FD_ERROR = 0, 0x2000

# Run as alice: writes (or, with "map", stores through a shared mapping of)
# her file, closes it and takes a write lease on it (again and again until
# nobody else has it open); says "ready"; then answers each line of its
# standard input with the lease it holds.
HOLDER = r"""
import fcntl, mmap, os, signal, sys
signal.signal(signal.SIGIO, signal.SIG_IGN)
path, how = sys.argv[1], sys.argv[2]
if how == "map":
    fd = os.open(path, os.O_RDWR)
    m = mmap.mmap(fd, os.fstat(fd).st_size, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE)
    os.close(fd)
    m[0:7] = b"changed"
    m.close()
else:
    with open(path, "wb") as f:
        f.write(b"alice's file\n")
r = os.open(path, os.O_RDONLY)
while True:
    try:
        fcntl.fcntl(r, fcntl.F_SETLEASE, fcntl.F_WRLCK)
        break
    except BlockingIOError:
        pass
print("ready", flush=True)
for line in sys.stdin:
    print(fcntl.fcntl(r, fcntl.F_GETLEASE), flush=True)
"""


def fd_errors_told():
    """Whether this kernel reads an event whose file it could not open with
    the error in place of its descriptor."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FD_ERROR, os.O_RDONLY)
    if fd >= 0:
        os.close(fd)
    return fd >= 0


def leases(path):
    """The leases on path as /proc/locks shows them: (state, type) each, a
    write lease that an open for reading breaks being ("BREAKING", "READ")
    until its holder gives it up or the kernel takes it down to
    ("ACTIVE", "READ")."""
    st = os.stat(path)
    at = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino} "
    with open("/proc/locks") as f:
        # "1: LEASE  BREAKING  READ 123 00:2f:4567 0 EOF"
        return [tuple(line.split()[2:4]) for line in f if line.split()[1] == "LEASE" and at in line]


def as_user(uid, *args):
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", *args]


def user_folder(name, uid):
    path = os.path.join(BASE, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    os.chown(path, uid, uid)
    return path


class Probe:
    def __init__(self):
        exe = os.path.join(q8test.BUILD, "tests", "q8fbmon_probe")
        self.p = subprocess.Popen([exe, "rt", "--mark-clean"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True, cwd="/tmp")
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        first = self.lines.get(timeout=30)
        if first != "ready":
            raise AssertionError(f"probe did not start: {first}")

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line.rstrip("\n"))

    def drain(self):
        while True:
            try:
                self.lines.get_nowait()
            except queue.Empty:
                return

    def wait_queued(self, path, timeout, poke=None):
        """Whether path is queued within timeout (poke called every 0.2 s
        meanwhile)."""
        end = time.monotonic() + timeout
        while (left := end - time.monotonic()) > 0:
            if poke:
                poke()
            try:
                line = self.lines.get(timeout=min(left, 0.2))
            except queue.Empty:
                continue
            if line.startswith(f"queued={path} "):
                return True
        return False

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=60)


class Holder:
    def __init__(self, path, how):
        self.p = subprocess.Popen(as_user(ALICE, "/usr/bin/python3", "-c", HOLDER, path, how),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/tmp")
        first = self.p.stdout.readline().strip()
        if first != "ready":
            self.end()
            raise AssertionError(f"alice's holder did not start: {first}")

    def lease(self):
        self.p.stdin.write("?\n")
        self.p.stdin.flush()
        return int(self.p.stdout.readline())

    def end(self):
        self.p.kill()
        self.p.wait()


class Leases(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        os.makedirs(BASE, exist_ok=True)
        cls.probe = Probe()

    @classmethod
    def tearDownClass(cls):
        cls.probe.close()

    def stopped(self):
        """The probe held still (as a busy reader is) while alice takes her
        lease: her event is read after it is in place."""
        os.kill(self.probe.p.pid, signal.SIGSTOP)
        self.addCleanup(os.kill, self.probe.p.pid, signal.SIGCONT)

    def test_1_her_lease_holds_no_other_event(self):
        alice, bob = user_folder("a1", ALICE), user_folder("b1", BOB)
        held, later = os.path.join(alice, "held.txt"), os.path.join(bob, "later.txt")
        self.stopped()
        holder = Holder(held, "write")
        self.addCleanup(holder.end)
        subprocess.run(as_user(BOB, "/usr/bin/python3", "-c", "import sys; open(sys.argv[1], 'w').write('bob')",
                               later), check=True, cwd="/tmp")
        os.kill(self.probe.p.pid, signal.SIGCONT)
        self.assertTrue(self.probe.wait_queued(later, 120), "bob's file never queued")
        # Read before the kernel took her lease down: an open for reading
        # breaks a write lease, and the kernel makes it a read lease once
        # its break time (45 s by default) is over, with or without her.
        self.assertIn(leases(held), ([("ACTIVE", "WRITE")], [("BREAKING", "READ")]),
                      "bob's event waited for alice's lease to be taken down")

    def test_2_a_change_under_her_lease_is_looked_at_again(self):
        if not fd_errors_told():
            self.skipTest("the kernel drops an event whose file it could not open unseen")
        alice = user_folder("a2", ALICE)
        path = os.path.join(alice, "doc.txt")
        subprocess.run(as_user(ALICE, "/usr/bin/python3", "-c", "import sys; open(sys.argv[1], 'w').write('x' * 4096)",
                               path), check=True, cwd="/tmp")
        self.assertTrue(self.probe.wait_queued(path, 30), "her new file never queued")
        # Judged clean: read again, it is not queued.
        time.sleep(0.5)
        self.probe.drain()
        with open(path, "rb") as f:
            f.read()
        self.assertFalse(self.probe.wait_queued(path, 1.0), "not marked clean")
        self.stopped()
        holder = Holder(path, "map")
        self.addCleanup(holder.end)
        os.kill(self.probe.p.pid, signal.SIGCONT)
        # The handler's open of her file for its close breaks her lease: it
        # has read the event then (an open waits, or fails, until she lets
        # the lease go).
        self.assertTrue(q8test.wait_for(lambda: holder.lease() != F_WRLCK, timeout=60, step=0.1),
                        "her close never read")
        holder.end()

        def poke():
            with open(path, "rb") as f:
                f.read(1)

        # Her close could not be opened for its event, so which file changed
        # is not told: its clean judgement (every one) is forgotten, and an
        # open of it is looked at again.
        self.assertTrue(self.probe.wait_queued(path, 120, poke), "changed under her lease, never looked at again")


if __name__ == "__main__":
    unittest.main(verbosity=2)
