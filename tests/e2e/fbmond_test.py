"""q8fbmond from an install tree with q8mdd and the stand-in engine in the
sandbox: refusals at start, an EICAR file written to /tmp quarantined and
removed, real-time monitoring switched off and on through the database with
its event rows, a bounded number of threads and descriptors while it is
toggled, a clean end on SIGTERM, and a switch the admin makes while a pass of
the monitor is under way, which the monitor follows and never undoes."""
# labels: slow

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

PIDFILE = "/var/run/q8fbmond.pid"
CODE_ON, CODE_OFF = q8test.CODE_REALTIME_ON, q8test.CODE_REALTIME_OFF
events = q8test.events


class StartRefusals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.exe = os.path.join(cls.prefix, "bin", "q8fbmond")

    def run_in(self, work, *prefix):
        """Runs the monitor in the folder work; nothing of it may land there."""
        r = subprocess.run([*prefix, self.exe], cwd=work, capture_output=True, text=True, timeout=30)
        self.assertEqual([], os.listdir(work), "written in the monitor's working folder")
        return r

    # Refused before its log is set up: the reason goes to standard error.
    def test_not_root(self):
        work = tempfile.mkdtemp(dir="/tmp")
        os.chmod(work, 0o777)
        r = self.run_in(work, "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
        self.assertEqual((255, "q8fbmond: q8fbmond need root privilege\n"), (r.returncode, r.stderr))

    def test_without_install_configuration(self):
        os.rename("/etc/q8md.install.conf", "/etc/q8md.install.conf.away")
        try:
            r = self.run_in(tempfile.mkdtemp(dir="/tmp"))
        finally:
            os.rename("/etc/q8md.install.conf.away", "/etc/q8md.install.conf")
        self.assertEqual(6, r.returncode)
        self.assertIn("LoadConf fail (0x       6) : /etc/q8md.install.conf\n", r.stderr)

    # Three tries of a second for each of its two questions to q8mdd: its
    # own status, told apart from "already running" (255).
    def test_without_q8mdd(self):
        q8test.kill_daemon()  # a socket file that a killed q8mdd left answers nothing
        r = self.run_in(tempfile.mkdtemp(dir="/tmp"))
        self.assertEqual((69, "q8fbmond: q8mdd not reachable (/tmp/.q8mdd.sock); not started\n"),
                         (r.returncode, r.stderr))
        self.assertFalse(os.path.lexists(PIDFILE))


class Monitor(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        q8test.set_conf(cls.conf, LogLevel=5)
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")
        q8test.start_q8mdd(cls.prefix, cls.conf, engine=True)
        cls.quarantine = os.path.join(cls.prefix, "quarantine")
        q8test.db_execute(cls.db, "UPDATE info SET quarantine_path = ?", (cls.quarantine,))
        cls.proc = q8test.start_monitor(cls.prefix, cls.db, realtime_cure_option=1, realtime_move_quarantine=1)
        time.sleep(1.5)  # marks set, workers up

    @classmethod
    def tearDownClass(cls):
        q8test.stop_monitor(cls.proc)
        q8test.kill_daemon()

    def set_realtime(self, on):
        q8test.db_execute(self.db, "UPDATE realtime SET realtime_on = ? WHERE no = 1", (on,))

    def test_1_eicar_written_to_tmp_is_quarantined(self):
        path = "/tmp/rt/eicar.com"
        before = set(os.listdir(self.quarantine)) if os.path.isdir(self.quarantine) else set()
        q8test.write_file(path, q8test.EICAR)
        self.assertTrue(q8test.wait_for(lambda: not os.path.exists(path), timeout=2.0))
        self.assertTrue(q8test.wait_for(lambda: q8test.db_query(
            self.db, "SELECT status, scan_type FROM virus_log WHERE file_name = ?", (path,)) == [(3, 4)], timeout=3))
        new = set(os.listdir(self.quarantine)) - before
        self.assertEqual(1, len(new))
        with open(os.path.join(self.quarantine, new.pop()), "rb") as f:
            self.assertTrue(f.read().startswith(b"Q8BACKUP"))

    def test_2_switched_off_and_on(self):
        on, off = events(self.db, CODE_ON), events(self.db, CODE_OFF)
        self.set_realtime(0)
        self.assertTrue(q8test.wait_for(lambda: events(self.db, CODE_OFF) == off + 1, timeout=5))
        time.sleep(2.5)  # more passes: the switch-off is sent once
        self.assertEqual(off + 1, events(self.db, CODE_OFF))
        self.assertEqual([(0,)], q8test.db_query(self.db, "SELECT realtime_on FROM realtime WHERE no = 1"))
        path = "/tmp/rt/stays.com"
        q8test.write_file(path, q8test.EICAR)
        time.sleep(2.0)
        self.assertTrue(os.path.exists(path))
        self.set_realtime(1)
        self.assertTrue(q8test.wait_for(lambda: events(self.db, CODE_ON) == on + 1, timeout=5))
        self.assertEqual([(1,)], q8test.db_query(self.db, "SELECT realtime_on FROM realtime WHERE no = 1"))
        os.unlink(path)

    def test_3_toggling_keeps_threads_and_descriptors_bounded(self):
        pid = self.proc.pid
        fds_before = len(os.listdir(f"/proc/{pid}/fd"))
        most_threads = 0
        end = time.monotonic() + 20
        state = 0
        while time.monotonic() < end:
            self.set_realtime(state)
            state = 1 - state
            for _ in range(10):
                most_threads = max(most_threads, len(os.listdir(f"/proc/{pid}/task")))
                time.sleep(0.1)
        self.set_realtime(1)
        time.sleep(4)
        self.assertIsNone(self.proc.poll())
        # Main, the event readers (half the processors it may run on, one to
        # four), the start-up thread and five workers.
        readers = min(4, max(1, len(os.sched_getaffinity(pid)) // 2))
        self.assertLessEqual(most_threads, 7 + readers)
        self.assertLessEqual(abs(len(os.listdir(f"/proc/{pid}/fd")) - fds_before), 2)

    def test_4_sigterm_ends_cleanly(self):
        def decoy_folders(top):  # decoy folders are the sticky ones
            return [d for d in os.listdir(top) if os.path.isdir(os.path.join(top, d))
                    and not os.path.islink(os.path.join(top, d)) and (os.stat(os.path.join(top, d)).st_mode & 0o1000)]

        q8test.db_execute(self.db, "UPDATE realtime SET decoy_on = 1 WHERE no = 1")
        self.assertTrue(q8test.wait_for(lambda: decoy_folders("/root") and decoy_folders("/opt"), timeout=10))
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(0, self.proc.wait(timeout=30))
        self.assertFalse(os.path.exists(PIDFILE))
        for top in ("/root", "/opt"):
            self.assertEqual([], decoy_folders(top), top)


class SwitchedDuringAPass(q8test.MonitorCase):
    """A relay in the place of q8mdd's socket switches realtime_on in the
    database when the monitor's first pass reports the state it switched to
    (event 21 or 22), as an admin's change made while the pass was under way
    would. The next pass finds the admin's setting, and the row keeps it."""

    def test_the_admins_switch_is_followed_and_kept(self):
        # (the row at the start, the event of the first pass, the admin's
        # switch, the event that follows it)
        for first, first_code, then, code in ((1, 21, 0, CODE_OFF), (0, 22, 1, CODE_ON)):
            with self.subTest(first=first, then=then):
                switched = []

                def relay(ptype, body, forward):
                    if ptype == 146 and not switched and body[:4] in (q8test.i32(21), q8test.i32(22)):
                        q8test.db_execute(self.db, "UPDATE realtime SET realtime_on = ? WHERE no = 1", (then,))
                        switched.append(body[:4])
                    return forward()

                with q8test.daemon_relay(relay):
                    before = events(self.db, code)
                    type(self).proc = q8test.start_monitor(self.prefix, self.db, wait=False, realtime_on=first)
                    try:
                        self.assertTrue(q8test.wait_for(lambda: events(self.db, code) > before, timeout=60,
                                                        step=0.2),
                                        ("the admin's switch not followed; realtime_on:",
                                         q8test.db_query(self.db, "SELECT realtime_on FROM realtime"), switched))
                        self.assertEqual([q8test.i32(first_code)], switched,
                                         "the first pass followed the row it read")
                        time.sleep(2.5)  # more passes, one a second
                        self.assertEqual([(then,)], q8test.db_query(self.db, "SELECT realtime_on FROM realtime"))
                        self.assertEqual(before + 1, events(self.db, code), "switched once, and for good")
                    finally:
                        q8test.stop_monitor(self.proc)


if __name__ == "__main__":
    unittest.main(verbosity=2)
