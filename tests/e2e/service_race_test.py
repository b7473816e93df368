"""Runs of q8md.sh that meet: stop and start run together, again and again
with random delays between them. The service lock keeps them one after the
other: each ends well, the service is then all running or all stopped, and
no daemon ever runs that no pid file names (which would hold its start-up
lock, so that no start could bring the service back)."""
# labels: slow
# timeout: 1800

import os
import random
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

DAEMONS = ("q8md-agentd", "q8mdd", "q8fbmond")
LOCK_DIR = "/var/run/q8md"
ROUNDS = 80


def pid_file_pid(name):
    try:
        with open(f"/var/run/{name}.pid") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def holds_open(pid, path):
    """Whether process pid has the file at path open."""
    try:
        want = os.stat(path)
    except FileNotFoundError:
        return False
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            st = os.stat(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if (st.st_dev, st.st_ino) == (want.st_dev, want.st_ino):
            return True
    return False


def lock_holders(prefix):
    """(name, pid) of each process that runs one of the install tree's daemons
    and holds that daemon's start-up lock file open."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{entry}/exe").removesuffix(" (deleted)")
        except OSError:
            continue
        for name in DAEMONS:
            if exe == os.path.join(prefix, "bin", name) and holds_open(entry, f"{LOCK_DIR}/{name}.lock"):
                found.append((name, int(entry)))
    return found


def unnamed_daemons(prefix):
    """The daemons that run (holding their start-up lock) with no pid file
    naming them. A daemon's child between its fork and its exec holds the
    lock for a moment: only what still holds it a second later counts."""
    suspects = [(name, pid) for name, pid in lock_holders(prefix) if pid_file_pid(name) != pid]
    if not suspects:
        return []
    time.sleep(1)
    return [(name, pid) for name, pid in lock_holders(prefix)
            if (name, pid) in suspects and pid_file_pid(name) != pid]


class StopAndStartTogether(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.script = os.path.join(cls.prefix, "q8md.sh")
        # q8mdd does not end on SIGTERM (it stops its scan job and waits for
        # the SIGKILL): no grace, which only held the service lock longer.
        cls.env = dict(os.environ, Q8_STOP_GRACE="0")

    def tearDown(self):
        self.sh("stop")

    def sh(self, verb):
        return subprocess.run([self.script, verb], capture_output=True, text=True, timeout=600, env=self.env,
                              stdin=subprocess.DEVNULL)

    def run_both(self, first, second, delay):
        procs = [subprocess.Popen([self.script, first], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True, env=self.env, stdin=subprocess.DEVNULL)]
        time.sleep(delay)
        procs.append(subprocess.Popen([self.script, second], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      text=True, env=self.env, stdin=subprocess.DEVNULL))
        return [(verb, p.wait(timeout=600), p.communicate()[0]) for verb, p in zip((first, second), procs)]

    def test_stop_and_start_run_together(self):
        seed = random.randrange(1 << 30)
        rng = random.Random(seed)
        for i in range(ROUNDS):
            first, second = ("stop", "start") if rng.random() < 0.5 else ("start", "stop")
            delay = rng.uniform(0, 0.3)
            runs = self.run_both(first, second, delay)
            where = (seed, i, first, round(delay, 3), runs)
            for verb, rc, out in runs:
                self.assertEqual(0, rc, where)
            self.assertEqual([], unnamed_daemons(self.prefix), where)
            # Never half a service: what status says is all up or all down.
            r = self.sh("status")
            lines = r.stdout.splitlines()[:len(DAEMONS)]
            states = {line.split(" is ")[1].split(" ")[0] for line in lines}
            self.assertIn(states, ({"running"}, {"stopped"}), (where, r.stdout))
            self.assertEqual(0 if states == {"running"} else 3, r.returncode, (where, r.stdout))
        r = self.sh("start")
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        r = self.sh("status")
        self.assertEqual(0, r.returncode, r.stdout)
        self.assertEqual([f"{name} is running (pid {pid_file_pid(name)})" for name in DAEMONS], r.stdout.splitlines())
        self.assertEqual([], unnamed_daemons(self.prefix))

    def test_a_start_names_a_daemon_that_no_pid_file_names(self):
        # A daemon whose pid file went (removed by hand) holds its start-up
        # lock: a start names it and starts the rest beside it; status says so.
        r = self.sh("start")
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        for name in DAEMONS:
            with self.subTest(name=name):
                pids = {n: pid_file_pid(n) for n in DAEMONS}
                os.unlink(f"/var/run/{name}.pid")
                others = [n for n in DAEMONS if n != name]
                r = self.sh("status")
                self.assertEqual(1, r.returncode, r.stdout)
                self.assertIn(f"{name} is running (pid {pids[name]}) but no pid file names it\n", r.stdout)
                # The others ended meanwhile (a stop would end it too: it
                # finds daemons by what they run).
                for n in others:
                    os.kill(pids[n], signal.SIGKILL)
                    q8test.wait_ended(pids[n])
                self.assertEqual([(name, pids[name])], lock_holders(self.prefix))
                r = self.sh("start")
                self.assertEqual(0, r.returncode, r.stdout + r.stderr)
                self.assertIn(f"{name} is already running (pid {pids[name]}) but no pid file names it", r.stderr)
                for n in others:
                    self.assertIsNotNone(pid_file_pid(n), (n, r.stdout, r.stderr))
                    self.assertIn((n, pid_file_pid(n)), lock_holders(self.prefix))
                self.assertEqual([(name, pids[name])], unnamed_daemons(self.prefix))
                # Ended by hand, the next start brings it back with its pid file.
                os.kill(pids[name], signal.SIGKILL)
                q8test.wait_ended(pids[name])
                r = self.sh("start")
                self.assertEqual(0, r.returncode, r.stdout + r.stderr)
                self.assertEqual(0, self.sh("status").returncode)
                self.assertEqual([], unnamed_daemons(self.prefix))


if __name__ == "__main__":
    unittest.main(verbosity=2)
