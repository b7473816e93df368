"""q8md.sh finds the daemons by what they run and by whether they serve, not
by pid files and processes alone: a stop (and a restart) ends each daemon of
the install tree whose pid file was removed, and the watcher whose pid file
was, or exits non-zero naming what still runs; status and start tell a q8mdd
or an agent that runs but does not answer on its socket."""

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


if __name__ == "__main__":
    unittest.main(verbosity=2)
