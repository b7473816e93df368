"""q8fbmond with q8mdd and the stand-in engine in the sandbox, through what
used to switch real-time protection off or let an infected file escape: a
database lock that outlasts q8mdd's busy handler, a folder-exclusion list
longer than one reply, an exclusion of a folder that does not exist yet,
deep paths, files written the moment event 21 appears, a file stashed in
a decoy folder, a second monitor, and a kept file read again and again
with cure off. And a file outside the sandbox's own file systems, which a
monitor under test never touches."""
# labels: slow

import os
import shutil
import signal
import sqlite3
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
# One line of every control pass (the file list is checked after the folder list).
PASS_MARK = "Excepted File List not updated"


def deep_path(root, total, name="eicar.com"):
    """A path of exactly total characters under root, made of folders of up to
    200 characters; the folders are made."""
    parts = [root]
    length = len(root) + 1 + len(name)
    while total - length > 201:
        parts.append("d" * 200)
        length += 201
    parts.append("e" * (total - length - 1))
    folder = "/".join(parts)
    os.makedirs(folder, exist_ok=True)
    path = folder + "/" + name
    assert len(path) == total, (len(path), total)
    return path


def cut(text, width):
    """What a field of width bytes stores of an ASCII text."""
    return text if len(text) <= width else text[:width - 3] + "..."


class Faults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        q8test.set_conf(cls.conf, LogLevel=5)
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")
        cls.mon_log = os.path.join(cls.prefix, "log", "q8fbmond.log")
        cls.event_log = os.path.join(cls.prefix, "log", "event.log")
        q8test.start_q8mdd(cls.prefix, cls.conf, engine=True)
        cls.quarantine = os.path.join(cls.prefix, "quarantine")
        q8test.db_execute(cls.db, "UPDATE info SET quarantine_path = ?, dmz_use = 1", (cls.quarantine,))
        q8test.db_execute(cls.db, "DELETE FROM dmz")
        cls.proc = q8test.start_monitor(cls.prefix, cls.db, realtime_cure_option=1, realtime_move_quarantine=1)

    @classmethod
    def tearDownClass(cls):
        q8test.stop_monitor(cls.proc)
        q8test.kill_daemon()

    def passes(self):
        return q8test.logcat(self.mon_log).count(PASS_MARK)

    def wait_passes(self, n, timeout=30):
        """Waits until n more control passes have run from now."""
        start = self.passes()
        self.assertTrue(q8test.wait_for(lambda: self.passes() >= start + n, timeout=timeout, step=0.2),
                        "the control loop stalled")

    def rows(self, path):
        return q8test.db_query(self.db, "SELECT status, scan_type FROM virus_log WHERE file_name = ? ORDER BY no",
                               (path,))

    def assert_cured(self, path, stored=None, timeout=5):
        stored = stored or path
        self.assertTrue(q8test.wait_for(lambda: not os.path.exists(path), timeout=timeout), f"kept: {path[:80]}")
        self.assertTrue(q8test.wait_for(lambda: (3, 4) in self.rows(stored), timeout=3), f"no row: {path[:80]}")

    def test_01_a_file_outside_the_sandbox_is_left_alone(self):
        # The checkout's build tree is the machine's, not the sandbox's: a
        # monitor under test never marks it, whatever is read there.
        outside = tempfile.mkdtemp(dir=q8test.BUILD, prefix="fbmond-outside-")
        try:
            path = os.path.join(outside, "eicar.com")
            q8test.write_file(path, q8test.EICAR)
            control = "/tmp/outside-control/eicar.com"
            q8test.write_file(control, q8test.EICAR)
            for _ in range(3):
                with open(path, "rb") as f:
                    f.read()
            self.assert_cured(control)
            time.sleep(1.0)  # the outside file's events, had there been any, are handled by now
            with open(path, "rb") as f:
                self.assertEqual(q8test.EICAR, f.read())
            self.assertEqual([], self.rows(path))
        finally:
            shutil.rmtree(outside)

    def test_02_a_database_lock_longer_than_the_busy_handler_leaves_real_time_on(self):
        off = events(self.db, CODE_OFF)
        con = sqlite3.connect(self.db, timeout=30, isolation_level=None)
        try:
            con.execute("BEGIN EXCLUSIVE")
            # Held until q8mdd gave up reading the settings for the monitor.
            failed = q8test.wait_for(lambda: "[CMsgFileMonGetRealTimeConfig::Run] Failed to select_REALTIME"
                                     in q8test.logcat(self.event_log),
                                     timeout=60, step=0.5)
        finally:
            con.execute("ROLLBACK")
            con.close()
        self.assertTrue(failed, "the settings read never failed")
        self.wait_passes(2)
        self.assertEqual(off, events(self.db, CODE_OFF))
        self.assertEqual([(1,)], q8test.db_query(self.db, "SELECT realtime_on FROM realtime WHERE no = 1"))
        path = "/tmp/after-lock/eicar.com"
        q8test.write_file(path, q8test.EICAR)
        self.assert_cured(path)

    def test_03_a_long_folder_list_is_taken_whole_and_never_in_pieces(self):
        folders = [f"/tmp/excl/{i:03d}-" + "x" * 90 for i in range(201)]
        self.assertGreater(len("|".join(folders)), 20000)
        for d in folders:
            os.makedirs(d, exist_ok=True)
        q8test.db_execute(self.db, "INSERT INTO dmz (type, value, whoset) VALUES " +
                          ", ".join(["(1, ?, 1)"] * len(folders)), tuple(folders))
        try:
            self.wait_passes(2)
            last = folders[-1] + "/eicar.com"  # in the part after the first reply
            q8test.write_file(last, q8test.EICAR)
            outside = "/tmp/excl-not/eicar.com"  # under "/" and "/tmp/", never excluded
            q8test.write_file(outside, q8test.EICAR)
            self.assert_cured(outside)
            time.sleep(1.0)
            self.assertTrue(os.path.exists(last), "the last listed folder is excluded too")
            self.assertEqual([], self.rows(last))
        finally:
            q8test.db_execute(self.db, "DELETE FROM dmz")
            self.wait_passes(2)
            shutil.rmtree("/tmp/excl")

    def test_04_a_folder_excluded_before_it_exists(self):
        later = "/tmp/later-excluded"
        q8test.db_execute(self.db, "INSERT INTO dmz (type, value, whoset) VALUES (1, ?, 1)", (later,))
        try:
            self.wait_passes(2)
            kept = later + "/eicar.com"
            q8test.write_file(kept, q8test.EICAR)
            beside = later + "-not/eicar.com"
            q8test.write_file(beside, q8test.EICAR)
            self.assert_cured(beside)
            time.sleep(1.0)
            self.assertTrue(os.path.exists(kept))
        finally:
            q8test.db_execute(self.db, "DELETE FROM dmz")
            self.wait_passes(2)
            shutil.rmtree(later)

    def test_05_deep_paths_are_cured_quarantined_and_recorded(self):
        for total in (1100, 2100, 4000):
            with self.subTest(total=total):
                path = deep_path(f"/tmp/deep{total}", total)
                folder = os.path.dirname(path)
                q8test.write_file(path, q8test.EICAR)
                self.assert_cured(path, stored=cut(path, 2047), timeout=10)
                self.assertEqual([("eicar.com",)], q8test.db_query(
                    self.db, "SELECT file_name FROM quarantine WHERE file_path = ?", (cut(folder, 2048),)))
                shutil.rmtree(f"/tmp/deep{total}")

    def test_07_files_written_the_moment_real_time_is_reported_on(self):
        # The monitor writes realtime_on after its event row: the row is set
        # again only after the pass that reported has ended (the next pass
        # has begun), or the monitor's write would undo the test's.
        written = []
        for i in range(20):
            on, off = events(self.db, CODE_ON), events(self.db, CODE_OFF)
            q8test.db_execute(self.db, "UPDATE realtime SET realtime_on = 0 WHERE no = 1")
            self.assertTrue(q8test.wait_for(lambda: events(self.db, CODE_OFF) > off, timeout=30))
            self.wait_passes(1)
            q8test.db_execute(self.db, "UPDATE realtime SET realtime_on = 1 WHERE no = 1")
            self.assertTrue(q8test.wait_for(lambda: events(self.db, CODE_ON) > on, timeout=30, step=0.01))
            path = f"/tmp/instant/eicar{i:02d}.com"
            q8test.write_file(path, q8test.EICAR)
            written.append(path)
            self.wait_passes(1)
        self.assertTrue(q8test.wait_for(lambda: not any(os.path.exists(p) for p in written), timeout=10),
                        [p for p in written if os.path.exists(p)])

    def test_08_a_file_stashed_in_a_decoy_folder_by_a_user_is_cured(self):
        def decoy_folders():
            return [os.path.join("/opt", d) for d in os.listdir("/opt")
                    if os.path.isdir(os.path.join("/opt", d)) and not os.path.islink(os.path.join("/opt", d))
                    and (os.stat(os.path.join("/opt", d)).st_mode & 0o1000)]

        q8test.db_execute(self.db, "UPDATE realtime SET decoy_on = 1 WHERE no = 1")
        try:
            self.assertTrue(q8test.wait_for(decoy_folders, timeout=15))
            self.wait_passes(2)
            path = os.path.join(decoy_folders()[0], "stash.com")
            subprocess.run(["setpriv", "--reuid=1500", "--regid=1500", "--clear-groups", "/bin/sh", "-c",
                            'cat > "$1"', "sh", path], input=q8test.EICAR, check=True, timeout=30)
            self.assert_cured(path)
        finally:
            q8test.db_execute(self.db, "UPDATE realtime SET decoy_on = 0 WHERE no = 1")
            self.assertTrue(q8test.wait_for(lambda: not decoy_folders(), timeout=15))

    def test_09_a_second_monitor_leaves_the_first_alone(self):
        with open(PIDFILE) as f:
            before = f.read()
        self.assertEqual(str(self.proc.pid), before.strip())
        t0 = time.monotonic()
        r = subprocess.run([os.path.join(self.prefix, "bin", "q8fbmond")], cwd="/", capture_output=True, text=True,
                           timeout=30)
        self.assertNotEqual(0, r.returncode)
        self.assertLess(time.monotonic() - t0, 10)
        self.assertIn("already running", r.stderr)
        self.assertIsNone(self.proc.poll())
        with open(PIDFILE) as f:
            self.assertEqual(before, f.read())
        status = subprocess.run([os.path.join(self.prefix, "q8md.sh"), "status"], capture_output=True, text=True,
                                timeout=60)
        self.assertIn(f"q8fbmond is running (pid {self.proc.pid})", status.stdout)

    def test_10_cure_off_reports_a_kept_file_once(self):
        q8test.db_execute(self.db, "UPDATE realtime SET realtime_cure_option = 0 WHERE no = 1")
        path = "/tmp/cure-off/eicar.com"
        try:
            self.wait_passes(2)
            q8test.write_file(path, q8test.EICAR)
            self.assertTrue(q8test.wait_for(lambda: self.rows(path) == [(4, 4)], timeout=5))
            for _ in range(5):
                with open(path, "rb") as f:
                    f.read()
                time.sleep(0.5)
            time.sleep(1.5)  # the last scan and one pass of q8mdd's batch writer
            self.assertEqual([(4, 4)], self.rows(path))
        finally:
            os.unlink(path)
            q8test.db_execute(self.db, "UPDATE realtime SET realtime_cure_option = 1 WHERE no = 1")
            self.wait_passes(2)

    def test_11_sigterm_still_ends_cleanly(self):
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(0, self.proc.wait(timeout=30))
        self.assertFalse(os.path.exists(PIDFILE))


if __name__ == "__main__":
    unittest.main(verbosity=2)
