"""q8md.sh finds the daemons by what they run and by whether they serve, not
by pid files and processes alone: a stop (and a restart) ends each daemon of
the install tree whose pid file was removed, and the watcher whose pid file
was, or exits non-zero naming what still runs; a failed start stops the
daemon whose pid file it could not write too; a start leaves the socket of a
daemon whose pid file is stale to it; status and start tell a q8mdd or an
agent that runs but does not answer on its socket."""

import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

PID_FILES = {"q8mdd": "/var/run/q8mdd.pid", "q8md-agentd": "/var/run/q8md-agentd.pid",
             "q8fbmond": "/var/run/q8fbmond.pid"}
SOCKETS = {"q8mdd": q8test.DAEMON_SOCK, "q8md-agentd": "/tmp/.q8md_agentd.sock"}
WATCH_PID_FILE = "/var/run/q8md-watch.pid"


def read_pid(path):
    with open(path) as f:
        return int(f.read().split()[0])


class Found(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.script = os.path.join(cls.prefix, "q8md.sh")
        # No grace for q8mdd (it waits for the SIGKILL); a short wait for an answer.
        cls.env = dict(os.environ, Q8_STOP_GRACE="0", Q8_ANSWER_WAIT="3")

    def tearDown(self):
        for pid in self.runners():
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        self.sh("stop")

    def sh(self, *args):
        return subprocess.run([self.script, *args], capture_output=True, text=True, timeout=180, env=self.env,
                              stdin=subprocess.DEVNULL)

    def runners(self, names=PID_FILES):
        """The pids of the processes that run a program of the install tree named in names."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                exe = os.readlink(f"/proc/{entry}/exe")
            except OSError:
                continue
            if exe in {os.path.join(self.prefix, "bin", name) for name in names}:
                found.append(int(entry))
        return found

    def test_stop_and_restart_end_the_daemons_no_pid_file_names(self):
        cases = [("stop", ["q8fbmond"]), ("stop", ["q8mdd"]), ("stop", ["q8md-agentd"]),
                 ("stop", list(PID_FILES)), ("restart", list(PID_FILES))]
        for verb, removed in cases:
            with self.subTest(verb=verb, removed=removed):
                r = self.sh("start")
                self.assertEqual(0, r.returncode, r.stdout + r.stderr)
                pids = {name: read_pid(path) for name, path in PID_FILES.items()}
                for name in removed:
                    os.unlink(PID_FILES[name])
                r = self.sh(verb)
                self.assertEqual(0, r.returncode, r.stdout + r.stderr)
                for name in removed:
                    self.assertIn(f"q8md.sh: {name} (pid {pids[name]}) runs although no pid file names it: it is "
                                  "stopped too", r.stderr)
                for name, pid in pids.items():
                    self.assertTrue(q8test.ended(pid), f"{name} (pid {pid}) still runs")
                if verb == "stop":
                    self.assertEqual([], self.runners())
                    self.assertEqual(3, self.sh("status").returncode)
                else:
                    self.assertEqual(0, self.sh("status").returncode)
                    self.assertEqual(0, self.sh("stop").returncode)
                for path in list(PID_FILES.values()) + list(SOCKETS.values()):
                    self.assertFalse(os.path.lexists(path), path)

        # The watcher of a supervised service, its pid file removed.
        r = self.sh("supervise")
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        watcher = read_pid(WATCH_PID_FILE)
        os.unlink(WATCH_PID_FILE)
        r = self.sh("stop")
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        self.assertTrue(q8test.wait_for(lambda: q8test.ended(watcher), timeout=10))
        self.assertEqual([], self.runners())

    def test_status_and_start_tell_a_daemon_that_runs_but_does_not_answer(self):
        r = self.sh("start")
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        for name in ("q8mdd", "q8md-agentd"):
            with self.subTest(name):
                pid = read_pid(PID_FILES[name])
                os.kill(pid, signal.SIGSTOP)
                try:
                    r = self.sh("status")
                    self.assertEqual(1, r.returncode, r.stdout)
                    self.assertIn(f"{name} is running (pid {pid})\n", r.stdout)
                    self.assertIn(f"{name} runs but does not answer on {SOCKETS[name]} within 3 s", r.stdout)
                    r = self.sh("start")
                    self.assertEqual(1, r.returncode, r.stdout + r.stderr)
                    self.assertIn(f"q8md.sh: {name} (pid {pid}) runs but does not answer on {SOCKETS[name]}",
                                  r.stderr)
                    self.assertEqual(pid, read_pid(PID_FILES[name]), "left as it is")
                finally:
                    os.kill(pid, signal.SIGCONT)
                r = self.sh("status")
                self.assertEqual(0, r.returncode, r.stdout)
                self.assertNotIn("does not answer", r.stdout)

    def test_a_start_keeps_the_socket_of_a_daemon_whose_pid_file_is_stale(self):
        # What a failed write leaves, or a pid file naming another process:
        # the daemon runs and serves on its socket all the same.
        cases = [("empty", lambda: ""), ("another process", lambda: str(os.getpid()))]
        for name in SOCKETS:
            for what, text in cases:
                with self.subTest(name=name, pid_file=what):
                    r = self.sh("start")
                    self.assertEqual(0, r.returncode, r.stdout + r.stderr)
                    pid = read_pid(PID_FILES[name])
                    served = os.stat(SOCKETS[name])
                    with open(PID_FILES[name], "w") as f:
                        f.write(text())
                    r = self.sh("start")
                    self.assertEqual(0, r.returncode, r.stdout + r.stderr)
                    self.assertIn(f"{name} is already running (pid {pid}) but no pid file names it", r.stderr)
                    now = os.stat(SOCKETS[name])
                    self.assertEqual((served.st_dev, served.st_ino), (now.st_dev, now.st_ino), "its socket stays")
                    r = self.sh("status")
                    self.assertIn(f"{name} is running (pid {pid}) but no pid file names it", r.stdout)
                    self.assertNotIn("does not answer", r.stdout)
                    r = self.sh("stop")
                    self.assertEqual(0, r.returncode, r.stdout + r.stderr)
                    self.assertTrue(q8test.ended(pid))
                    self.assertEqual([], self.runners())

    def test_a_failed_start_stops_the_daemon_whose_pid_file_it_could_not_write(self):
        # A folder at its pid file's path: the daemon runs without one, and
        # the start, which waits for it in vain, stops it with the rest.
        os.mkdir(PID_FILES["q8mdd"])
        self.addCleanup(os.rmdir, PID_FILES["q8mdd"])
        r = self.sh("start")
        self.assertEqual(1, r.returncode, r.stdout + r.stderr)
        self.assertIn("q8mdd did not come up", r.stderr)
        self.assertIn("q8md.sh: start failed; stopping what it started: q8md-agentd q8mdd", r.stderr)
        self.assertRegex(r.stderr, r"q8md.sh: q8mdd \(pid [0-9]+\) runs although no pid file names it: it is "
                                   r"stopped too")
        self.assertNotIn("still running", r.stderr)
        self.assertEqual([], self.runners())


if __name__ == "__main__":
    unittest.main(verbosity=2)
