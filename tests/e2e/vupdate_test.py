"""Updates through q8mdd: requests 31 to 39 with the real q8md-agentd and the
downloader stand-in following a local mirror folder; the states of a run, its
file list, nothing new, a failure code, a cancelled slow download, a
downloader killed while it checks what it fetched (the run ends as failed,
or as cancelled when a cancel comes first), a cancel after the download
finished, and the copy hand-over."""

import os
import shutil
import signal
import sqlite3
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

# The mirrors laid out here are root's and writable by root alone, as the
# downloader requires, whatever umask the tests are run with.
os.umask(0o022)

AGENT_SOCK = "/tmp/.q8md_agentd.sock"
STANDIN_LOG = "/tmp/standin.log"
MIRROR = "/opt/mirror"

IDLE, REQUESTED, RUNNING, CANCELLING = 14, 15, 16, 17


def ints(*values):
    return struct.pack(f"={len(values)}i", *values)


def unpack(body, count):
    return struct.unpack_from(f"={count}i", body)


class Update(unittest.TestCase):
    """One daemon for the class: the tests run in name order, the copy hand-over last."""

    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        # A machine run by systemd: the service is stopped and started with systemctl.
        cls.systemd = q8test.FakeSystemd()
        cls.prefix = q8test.install_tree()
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        q8test.set_conf(cls.conf, LogLevel=8, ProductName="Q8_MERIDEL")
        env = q8test.service_env(cls.prefix, STANDIN_LOG)
        cls.env = env
        # Both daemons fork; the started processes end at once.
        subprocess.run([os.path.join(cls.prefix, "bin", "q8md-agentd"), "-f", cls.conf], env=env,
                       check=True, timeout=30)
        q8test.start_q8mdd(cls.prefix, cls.conf, env=env)
        if not q8test.wait_for(lambda: q8test.can_connect(AGENT_SOCK)):
            raise AssertionError("q8md-agentd did not open its socket")
        # Updates come from the mirror folder.
        con = sqlite3.connect(os.path.join(cls.prefix, "db", "q8md.db"), timeout=30)
        with con:
            con.execute("UPDATE vupdate SET how2update = 1, dir_path = ?, adv_patch = 1 WHERE no = 1", (MIRROR,))
        con.close()

    @classmethod
    def tearDownClass(cls):
        # The copy step started the service again through the unit's stand-in.
        subprocess.run([os.path.join(cls.prefix, "q8md.sh"), "stop"], env=cls.env, capture_output=True, timeout=120)
        for pidfile in ("/var/run/q8mdd.pid", "/var/run/q8md-agentd.pid"):
            q8test.kill_daemon(pidfile)
        cls.systemd.close()

    def setUp(self):
        shutil.rmtree(MIRROR, ignore_errors=True)
        # The same as the install tree: nothing new.
        shutil.copytree(os.path.join(self.prefix, "conf"), f"{MIRROR}/conf")
        if os.path.exists(STANDIN_LOG):
            os.unlink(STANDIN_LOG)

    def add_new_files(self):
        q8test.write_file(f"{MIRROR}/system/oxa/update.dat", "new signatures\n")
        q8test.write_file(f"{MIRROR}/lib/libnew.so", "new library\n", 0o755)

    def request(self, ptype, body=b""):
        c = q8test.Client()
        try:
            return c.request(ptype, body)
        finally:
            c.close()

    def result(self, ptype, body=b""):
        start, rtype, rbody = self.request(ptype, body)
        self.assertEqual((b"#", ptype + 1, 4), (start, rtype, len(rbody)))
        return unpack(rbody, 1)[0]

    def status(self):
        _, rtype, body = self.request(35)
        self.assertEqual((36, 12), (rtype, len(body)))
        return unpack(body, 3)

    def follow(self, until, timeout=120):
        """The distinct states seen until pred(status) holds; the last status."""
        seen = []
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            st = self.status()
            if not seen or seen[-1] != st[0]:
                seen.append(st[0])
            if until(st):
                return seen, st
            time.sleep(0.1)
        self.fail(f"no end of the run; states {seen}")

    def event_log(self):
        return q8test.logcat(os.path.join(self.prefix, "log", "event.log"))

    def standin(self):
        return q8test.standin_calls(STANDIN_LOG)

    def test_1_fresh_daemon(self):
        self.assertEqual((IDLE, 0, 1), self.status())
        self.assertEqual(-1, self.result(33))
        # No download yet: the copy step is refused and the daemon keeps serving.
        self.assertEqual(-1, self.result(39))
        self.assertEqual(12, self.request(11)[1])
        self.assertEqual([], self.standin())
        self.assertIn("Dovrin File Copy Start.(LastErrorCode 0)", self.event_log())

    def test_2_nothing_new(self):
        self.assertEqual(0, self.result(31))
        seen, st = self.follow(lambda s: s[0] == IDLE)
        self.assertEqual((IDLE, 1, 1), st)
        self.assertIn("No need to update.", self.event_log())
        _, _, body = self.request(37, ints(0))
        self.assertEqual((0, 0, 0, 0), unpack(body, 4))

    def test_2a_users_folders_at_the_fixed_names(self):
        # Left there while no update ran (the names are free after a reboot
        # or a clean-up of /tmp): moved aside and logged, and the run goes on.
        for path in ("/tmp/.vu.down", "/tmp/.vu.pid"):
            if os.path.lexists(path):
                os.unlink(path)
            q8test.user_folder(path)
            self.addCleanup(q8test.remove_user_folder, path)
        self.assertEqual(0, self.result(31))
        _, st = self.follow(lambda s: s[0] == IDLE)
        self.assertEqual((IDLE, 1, 1), st)
        log = self.event_log()
        self.assertNotIn("Vorla Update Initialize Fail", log)
        for path in ("/tmp/.vu.down", "/tmp/.vu.pid"):
            aside = q8test.moved_user_folder(path, log)
            self.assertIsNotNone(aside, log)
            shutil.rmtree(aside)

    def test_3_failure_code(self):
        self.add_new_files()
        q8test.write_file(f"{MIRROR}/.dovrin-fail", "12")
        self.assertEqual(0, self.result(31))
        _, st = self.follow(lambda s: s[0] == IDLE)
        self.assertEqual((IDLE, 12, 1), st)
        self.assertIn("Update Fail. : (errcode=12)", self.event_log())

    def test_4_slow_download_cancelled(self):
        self.add_new_files()
        q8test.write_file(f"{MIRROR}/.dovrin-slow", "100000")
        self.assertEqual(0, self.result(31))
        self.assertEqual(-3, self.result(31))  # one run at a time
        self.follow(lambda s: s[0] == RUNNING)
        self.assertTrue(q8test.wait_for(lambda: os.path.exists("/tmp/.vu.pid"), timeout=30))
        self.assertEqual(0, self.result(33))
        seen, st = self.follow(lambda s: s[0] == IDLE)
        self.assertIn(seen, ([CANCELLING, IDLE], [IDLE]))
        self.assertEqual((IDLE, -99, 1), st)
        log = self.event_log()
        self.assertIn("Dovrin Cancel.", log)
        self.assertIn("Update was stopped by user.", log)
        self.assertEqual(-1, self.result(39))

    def stopped_at(self, point):
        """The pid of the downloader once it waits at the point its test switch names."""
        work_dir = os.path.join(self.prefix, "dovrin", "tmp")
        pid = q8test.downloader_stopped_at(work_dir, point, timeout=120)
        self.assertIsNotNone(pid, q8test.read_text(os.path.join(work_dir, ".dovrin-stopped")))
        return pid

    def kill_during_the_check(self):
        """A run whose downloader is SIGKILLed once it has fetched the files, before it tries them."""
        self.add_new_files()
        q8test.write_file(f"{MIRROR}/.dovrin-stop", "check")
        stopped = os.path.join(self.prefix, "dovrin", "tmp", ".dovrin-stopped")
        if os.path.exists(stopped):
            os.unlink(stopped)  # an earlier run's, killed there
        self.assertEqual(0, self.result(31))
        pid = self.stopped_at("check")
        os.kill(pid, signal.SIGKILL)
        # Nothing of it stays in the mirror for the next run.
        shutil.rmtree(MIRROR)
        shutil.copytree(os.path.join(self.prefix, "conf"), f"{MIRROR}/conf")
        return pid

    def test_4a_downloader_killed_during_its_check(self):
        self.kill_during_the_check()
        self.assertEqual(RUNNING, self.status()[0])
        seen, st = self.follow(lambda s: s[0] == IDLE, timeout=180)
        self.assertEqual((IDLE, -41, 1), st)
        log = self.event_log()
        self.assertIn("Dovrin ended without its result", log)
        self.assertIn("Update Fail. : (errcode=-41)", log)
        # The next run is taken up and ends as runs do.
        self.assertEqual(0, self.result(31))
        _, st = self.follow(lambda s: s[0] == IDLE)
        self.assertEqual((IDLE, 1, 1), st)

    def test_4b_cancel_of_a_killed_downloader(self):
        self.kill_during_the_check()
        self.assertEqual(0, self.result(33))
        seen, st = self.follow(lambda s: s[0] == IDLE, timeout=60)
        self.assertEqual((IDLE, -99, 1), st)
        self.assertIn("Update was stopped by user.", self.event_log())
        self.assertEqual(0, self.result(31))
        _, st = self.follow(lambda s: s[0] == IDLE)
        self.assertEqual((IDLE, 1, 1), st)

    def test_5_download_then_copy(self):
        self.add_new_files()
        self.assertEqual(0, self.result(31))
        seen, st = self.follow(lambda s: s[0] == RUNNING and s[2] == 0)
        self.assertIn(seen, ([REQUESTED, RUNNING], [RUNNING]))
        self.assertEqual((RUNNING, 0, 0), st)
        start, rtype, body = self.request(37, ints(0))
        self.assertEqual((2, 2, 2, 2), unpack(body, 4))
        self.assertEqual(b"libnew.so|update.dat|", body[16:])
        self.assertEqual((38, 16 + 21), (rtype, len(body)))
        # A local run waits for its copy request.
        time.sleep(1.5)
        self.assertEqual([], self.standin())
        self.assertFalse(os.path.exists(f"{self.prefix}/system/oxa/update.dat"))

        # No downloader runs any more: a cancel has nothing to stop, answers
        # at once and leaves the finished run waiting for its copy.
        began = time.monotonic()
        self.assertEqual(-1, self.result(33))
        self.assertLess(time.monotonic() - began, 1.0)
        self.assertEqual((RUNNING, 0, 0), self.status())
        self.assertEqual(-3, self.result(31))

        # The copy step: the agent stops the service and installs; the daemon
        # closes its socket server without answering.
        c = q8test.Client()
        c.send_raw(q8test.frame(39))
        with self.assertRaises(EOFError):
            c.reply()
        c.close()
        # The copy step ends once the service it started again runs the engine
        # of the new files; that daemon's update state is idle.
        dovrin_log = os.path.join(self.prefix, "dovrin", "log", "dovrin.log")
        self.assertTrue(q8test.wait_for(lambda: "update installed; the service runs it"
                                        in q8test.read_text(dovrin_log), timeout=240, step=0.2),
                        (self.standin(), q8test.read_text(dovrin_log)))
        self.assertEqual(["q8md.sh watchdogstop", "systemctl stop q8merid"] + q8test.COPY_START_UNDER_SYSTEMD,
                         self.standin())
        for rel in ("system/oxa/update.dat", "lib/libnew.so"):
            with open(f"{self.prefix}/{rel}") as got, open(f"{MIRROR}/{rel}") as want:
                self.assertEqual(want.read(), got.read(), rel)
        # Idle once its daemon has seen the copy step end.
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, 0, 1), timeout=60, step=0.2), self.status())


if __name__ == "__main__":
    unittest.main(verbosity=2)
