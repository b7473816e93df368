"""The scan thread's engine start as the rest of the system sees it: the engine
version text in server_info and the scan-available flag in info, with the
stand-in engine and with the engine folder gone."""

import os
import re
import shutil
import sqlite3
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402


class EngineStatusTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()

    def setUp(self):
        self.prefix = q8test.install_tree()
        self.conf = os.path.join(self.prefix, "conf", "q8mdd.conf")
        self.db = os.path.join(self.prefix, "db", "q8md.db")

    def tearDown(self):
        self.stop_daemon()
        shutil.rmtree(self.prefix, ignore_errors=True)

    def stop_daemon(self):
        q8test.kill_daemon()
        try:
            os.unlink("/var/run/q8mdd.pid")
        except OSError:
            pass

    def start_daemon(self):
        subprocess.run([os.path.join(self.prefix, "bin", "q8mdd"), "-f", self.conf],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        self.assertTrue(q8test.wait_for(lambda: q8test.can_connect(q8test.DAEMON_SOCK)), "no socket")

    def status(self):
        """(engine_version, scan_vailable), or None while the rows cannot be read."""
        try:
            con = sqlite3.connect(self.db, timeout=30)
            try:
                version = con.execute("SELECT engine_version FROM server_info WHERE no = 1").fetchone()
                flag = con.execute("SELECT scan_vailable FROM info WHERE no = 1").fetchone()
            finally:
                con.close()
        except sqlite3.Error:
            return None
        if version is None or flag is None:
            return None
        return version[0], flag[0]

    def test_engine_version_and_scan_available_after_start(self):
        self.start_daemon()
        # The version is written first, then the flag.
        self.assertTrue(q8test.wait_for(lambda: (self.status() or (None, 0))[0] not in (None, ""), timeout=30),
                        self.status())
        version, flag = self.status()
        self.assertEqual(flag, 1)
        self.assertRegex(version, r"^\d{4}\.\d{2}\.\d{2}\.\d{2}$")
        events = q8test.logcat(os.path.join(self.prefix, "log", "event.log"))
        self.assertIn("OxaInitializeA Success.", events)
        # The row holds the text the engine wrapper logged from the engine's date.
        self.assertIn(f"Engine Version : {version}", events)

    def test_without_the_engine_folder_nothing_is_available(self):
        # A previous start left a version and the flag behind.
        self.start_daemon()
        self.assertTrue(q8test.wait_for(lambda: (self.status() or (None, 0))[0] not in (None, ""), timeout=30),
                        self.status())
        self.stop_daemon()
        shutil.rmtree(os.path.join(self.prefix, "system", "oxa"))
        self.start_daemon()
        self.assertTrue(q8test.wait_for(lambda: self.status() == ("", 0), timeout=30), self.status())
        events = q8test.logcat(os.path.join(self.prefix, "log", "event.log"))
        self.assertRegex(events, r"OxaInitializeA failed\. ErrCode=\[[0-9A-F]+\]\.")

    def test_a_refused_engine_file_is_named(self):
        data = os.path.join(self.prefix, "system", "oxa", "oxa_sig.dat")
        os.chmod(data, 0o664)
        self.start_daemon()
        self.assertTrue(q8test.wait_for(lambda: self.status() == ("", 0), timeout=30), self.status())
        self.assertTrue(q8test.wait_for(lambda: "the engine refuses it" in q8test.logcat(
            os.path.join(self.prefix, "log", "event.log")), timeout=30))
        events = q8test.logcat(os.path.join(self.prefix, "log", "event.log"))
        self.assertRegex(events, r"OxaInitializeA failed\. ErrCode=\[32100002\]\.\n.*Engine file " + re.escape(data) +
                         r" is writable by group or others \(mode 0664\): the engine refuses it \(chmod go-w\)\.\n")

    def test_missing_signature_data_fails_the_engine_of_both_daemons(self):
        # The configuration names signature data that is not there: neither
        # daemon runs its engine on the built-in detection alone.
        q8test.write_engine_cfg(self.prefix, signature_file="zz_sig.dat")
        if os.path.exists("/tmp/q8init2.log"):
            os.unlink("/tmp/q8init2.log")
        self.start_daemon()
        self.assertTrue(q8test.wait_for(lambda: self.status() == ("", 0), timeout=30), self.status())
        event_log = os.path.join(self.prefix, "log", "event.log")
        self.assertTrue(q8test.wait_for(lambda: "OxaInitializeA failed. ErrCode=[32100002]." in q8test.logcat(
            event_log), timeout=30), q8test.logcat(event_log))
        self.assertNotIn("OxaInitializeA Success.", q8test.logcat(event_log))
        self.assertIn("ERROR: zz_sig.dat (signature_file in oxa_mmgr.cfg) is missing",
                      q8test.logcat("/tmp/q8init2.log", check=True))
        # The monitor learns it from q8mdd: it logs and records the engine as
        # not ready (event row 25, code 2019) and does not run real-time
        # scanning without an engine; the setting stays on, and the monitor
        # says that it waits.
        monitor = q8test.start_monitor(self.prefix, self.db, wait=False)
        self.addCleanup(q8test.stop_monitor, monitor)
        monitor_log = os.path.join(self.prefix, "log", "q8fbmond.log")
        self.assertTrue(q8test.wait_for(lambda: q8test.events(self.db, "2019") == 1, timeout=30),
                        q8test.logcat(monitor_log))
        self.assertIn("[RealTimeScan_CheckEngineAvailable] Engine is not ready", q8test.logcat(monitor_log))
        self.assertTrue(q8test.wait_for(lambda: self.monitor_state(monitor.pid) == (
            "waiting", "the scan engine is not ready (q8mdd runs none; log/event.log says why)"), timeout=30),
            self.monitor_state(monitor.pid))
        # q8mdd says its engine is ready (as a flag left by its last run may,
        # before its engine has been tried): the monitor's own engine, which
        # its workers scan with, does not load either, and the monitor waits
        # on rather than watch files that nothing scans.
        passes = q8test.logcat(monitor_log).count("Engine is not ready")
        q8test.db_execute(self.db, "UPDATE info SET scan_vailable = 1 WHERE no = 1")
        self.assertTrue(q8test.wait_for(lambda: self.monitor_state(monitor.pid) == (
            "waiting", "the scan engine is not ready (q8fbmond's own did not load; log/q8fbmond_rt_scan.log says "
                       "why)"), timeout=30), self.monitor_state(monitor.pid))
        self.assertTrue(q8test.wait_for(lambda: q8test.logcat(monitor_log).count("Engine is not ready") >= passes + 3,
                                        timeout=30))
        self.assertIn(f"[RealTimeScan_CheckEngineAvailable] the engine in {self.prefix}/system/oxa did not load",
                      q8test.logcat(monitor_log))
        self.assertEqual(1, q8test.events(self.db, "2019"))
        self.assertEqual([(1,)], q8test.db_query(self.db, "SELECT realtime_on FROM realtime WHERE no = 1"))
        self.assertEqual(0, q8test.events(self.db, q8test.CODE_REALTIME_ON))
        self.assertEqual(0, q8test.events(self.db, q8test.CODE_REALTIME_OFF))

    def monitor_state(self, pid):
        """(realtime, reason) of the state the monitor of pid publishes; None
        when there is none of that pid."""
        path = "/var/run/q8md/q8fbmond.state"
        try:
            st = os.lstat(path)
            with open(path) as f:
                values = dict(line.split("=", 1) for line in f.read().splitlines())
        except (OSError, ValueError):
            return None
        if st.st_uid != 0 or (st.st_mode & 0o077) or values.get("pid") != str(pid):
            return None
        return values.get("realtime"), values.get("reason")


if __name__ == "__main__":
    unittest.main(verbosity=2)
