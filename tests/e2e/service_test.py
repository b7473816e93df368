"""The install tree as a service: q8md.sh start, status, stop and watchdogstop
by checked pid files, the systemd unit of the q8merid service, and the admin
tools under tools/."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

AGENT_SOCK = "/tmp/.q8md_agentd.sock"
PID_FILES = {"q8mdd": "/var/run/q8mdd.pid", "q8md-agentd": "/var/run/q8md-agentd.pid",
             "q8fbmond": "/var/run/q8fbmond.pid"}
SOCKETS = {"q8mdd": q8test.DAEMON_SOCK, "q8md-agentd": AGENT_SOCK}
STANDIN_LOG = "/tmp/standin.log"


def read_pid(path):
    with open(path) as f:
        return int(f.read().split()[0])


def running(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return "\nState:\tZ" not in f.read()
    except OSError:
        return False


class Service(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.script = os.path.join(cls.prefix, "q8md.sh")
        cls.env = dict(os.environ, Q8_STOP_GRACE="1")

    def tearDown(self):
        self.sh("stop")

    def sh(self, *args, env=None):
        return subprocess.run([self.script, *args], capture_output=True, text=True, timeout=120,
                              env=env or self.env, stdin=subprocess.DEVNULL)

    def test_start_status_stop(self):
        r = self.sh("status")
        self.assertEqual((3, "q8md-agentd is stopped\nq8mdd is stopped\nq8fbmond is stopped\n"),
                         (r.returncode, r.stdout))

        r = self.sh("start")
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        pids = {name: read_pid(path) for name, path in PID_FILES.items()}
        for name, pid in pids.items():
            self.assertTrue(running(pid), name)
            self.assertEqual(os.path.join(self.prefix, "bin", name), os.readlink(f"/proc/{pid}/exe"))
            if name in SOCKETS:  # the monitor serves no socket
                self.assertTrue(q8test.can_connect(SOCKETS[name]), name)
        r = self.sh("status")
        self.assertEqual((0, f"q8md-agentd is running (pid {pids['q8md-agentd']})\n"
                             f"q8mdd is running (pid {pids['q8mdd']})\n"
                             f"q8fbmond is running (pid {pids['q8fbmond']})\n"), (r.returncode, r.stdout))
        # A second start leaves the running daemons alone.
        r = self.sh("start")
        self.assertEqual(0, r.returncode)
        self.assertEqual(pids, {name: read_pid(path) for name, path in PID_FILES.items()})

        r = self.sh("stop")
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        for name, pid in pids.items():
            self.assertFalse(running(pid), name)
            self.assertFalse(os.path.lexists(PID_FILES[name]), name)
            if name in SOCKETS:
                self.assertFalse(os.path.lexists(SOCKETS[name]), name)
        self.assertEqual(3, self.sh("status").returncode)
        # q8mdd ended after its SIGTERM work: the service stop is in its log.
        log = q8test.logcat(os.path.join(self.prefix, "log", "event.log"), check=True)
        self.assertIn("[sigterm] Q8Net Stop executed", log)

    def test_watchdogstop_stops_the_scanner_and_leaves_the_agent(self):
        self.assertEqual(0, self.sh("start").returncode)
        agent, daemon = read_pid(PID_FILES["q8md-agentd"]), read_pid(PID_FILES["q8mdd"])
        r = self.sh("watchdogstop")
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        self.assertFalse(running(daemon))
        self.assertFalse(os.path.lexists(PID_FILES["q8mdd"]))
        self.assertFalse(os.path.lexists(q8test.DAEMON_SOCK))
        self.assertTrue(running(agent))

    def test_pid_files_are_checked_before_signalling(self):
        # A pid file naming another program, process 1 or garbage: nothing is
        # signalled; the pid file of a live process is not removed, garbage is.
        stranger = subprocess.Popen(["sleep", "60"])
        self.addCleanup(stranger.wait)
        self.addCleanup(stranger.kill)
        for content in (str(stranger.pid), "1", "-5", "12abc", ""):
            with self.subTest(content):
                for path in PID_FILES.values():
                    q8test.write_file(path, content)
                r = self.sh("stop")
                self.assertEqual(0, r.returncode, r.stderr)
                self.assertTrue(running(stranger.pid))
                self.assertEqual(3, self.sh("status").returncode)
                kept = content in (str(stranger.pid), "1")  # the pid file of a live process stays
                for path in PID_FILES.values():
                    self.assertEqual(kept, os.path.exists(path), path)
        # A stale pid file of a killed daemon does not stop a start.
        for path in PID_FILES.values():
            q8test.write_file(path, "999999")
        self.assertEqual(0, self.sh("start").returncode)
        self.assertEqual(0, self.sh("status").returncode)

    def test_calls_are_recorded_for_tests(self):
        if os.path.exists(STANDIN_LOG):
            os.unlink(STANDIN_LOG)
        env = dict(self.env, Q8_STANDIN_LOG=STANDIN_LOG)
        self.assertEqual(3, self.sh("status", env=env).returncode)
        self.assertEqual(2, self.sh("bogus", env=env).returncode)
        with open(STANDIN_LOG) as f:
            self.assertEqual(["q8md.sh status", "q8md.sh bogus"], f.read().splitlines())

    def test_systemd_unit_is_installed_and_valid(self):
        unit = os.path.join(self.prefix, "systemd", "q8merid.service")
        with open(unit) as f:
            text = f.read()
        self.assertIn(f'ExecStart="{self.prefix}/q8md.sh" start\n', text)
        self.assertIn(f'ExecStop="{self.prefix}/q8md.sh" stop\n', text)
        self.assertIn("PIDFile=/run/q8mdd.pid\n", text)
        self.assertIn("KillMode=process\n", text)
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze is not installed")
        r = subprocess.run(["systemd-analyze", "verify", unit], capture_output=True, text=True, timeout=60)
        self.assertEqual((0, ""), (r.returncode, r.stdout + r.stderr))

    def test_admin_tools_work_from_the_install_tree(self):
        tools = os.path.join(self.prefix, "tools")
        for name in ("q8logcat", "q8pkt", "seccat", "scdtool"):
            self.assertTrue(os.access(os.path.join(tools, name), os.X_OK), name)
        self.assertEqual(0, self.sh("start").returncode)
        r = subprocess.run([os.path.join(tools, "q8pkt"), "11"], capture_output=True, text=True, timeout=60)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertTrue(r.stdout.startswith("type=12 "), r.stdout)
        r = subprocess.run([os.path.join(tools, "q8logcat"), os.path.join(self.prefix, "log", "event.log")],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn("Thread started.(thread_recv)", r.stdout)
        r = subprocess.run([os.path.join(tools, "scdtool"), "unpack",
                            os.path.join(self.prefix, "system", "oxa", "oxa_sig.dat")],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn("signature = NAME | CODE | TYPE", r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
