# End-to-end: a scheduled scan cut by its time limit and resumed by its next run.
"""A schedule with a one-minute time limit and resume on scans a tree that the
stand-in engine's per-file delay makes longer than that. The period thread stops
it: the traverse state file under resume/ and the resume_scan row stay. q8mdd is
then restarted with the schedule due again: the new process loads the state,
logs the resume result and scans only the files the first run did not reach.
The schedule's seconds last 100 ms here (q8mdd's test hook), so its checks come
6.6 s after start and its minute is 6 s; schedule_test sees the real ones."""

import os
import re
import shutil
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

WORK = "/root/resume_e2e"
DIRS, FILES_PER_DIR = 4, 10
FILES = DIRS * FILES_PER_DIR
SCHEDULE_SECOND_MS = 100
# 40 files: about 8 s, past the limit of 60 schedule seconds (6 s) and short of two.
DELAY_MS = 200
EV_RESERVE_START, EV_RESERVE_END, EV_RESERVE_STOP_RESUME = "3006", "3007", "3015"


class ResumeScheduledScan(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        q8test.set_conf(cls.conf, LogLevel=8)
        q8test.write_engine_cfg(cls.prefix, test_scan_delay_ms=DELAY_MS)
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")
        cls.event = os.path.join(cls.prefix, "log", "event.log")
        shutil.rmtree(WORK, ignore_errors=True)
        cls.tree = os.path.join(WORK, "tree")
        for d in range(DIRS):
            os.makedirs(os.path.join(cls.tree, f"d{d}"))
            for i in range(FILES_PER_DIR):
                with open(os.path.join(cls.tree, f"d{d}", f"f{i}.txt"), "wb") as f:
                    f.write(b"clean file %d %d\n" % (d, i))
        cls.env = dict(os.environ, Q8_TEST_SCHEDULE_SECOND_MS=str(SCHEDULE_SECOND_MS))
        q8test.start_q8mdd(cls.prefix, cls.conf, env=cls.env)

    @classmethod
    def tearDownClass(cls):
        q8test.kill_daemon()
        shutil.rmtree(WORK, ignore_errors=True)

    def query(self, sql, args=()):
        return q8test.db_query(self.db, sql, args)

    def events(self, code):
        return [args.split("||") for c, args in self.query("SELECT code, args FROM event_log2_code ORDER BY no")
                if c == code]

    def put_off(self, no):
        q8test.db_execute(self.db, "UPDATE reserve SET cure_time = DATETIME('now', 'localtime', '+1 day') "
                          "WHERE no = ?", (no,))

    def test_cut_by_its_limit_then_resumed(self):
        # A one-time schedule (a passed one stays due across restarts) over the
        # tree, with its own option row: one-minute limit, resume on.
        q8test.db_execute(self.db, "INSERT INTO scan_option (target, extension_on, extension, cure_option, "
                          "compress_option, auto_cure, move_quarantine, compress_use, cpu_usage, period_use, "
                          "period, resume_use) VALUES (1, 0, '', 1, 0, 0, 0, 0, 100, 1, 1, 1)")
        option_no = self.query("SELECT MAX(no) FROM scan_option")[0][0]
        q8test.db_execute(self.db, "INSERT INTO reserve (scan_option_no, name, cycle, view_time, cure_time, status, "
                          "type) VALUES (?, 'limited', 4, DATETIME('now', 'localtime', '-1 minute'), "
                          "DATETIME('now', 'localtime', '-1 minute'), 0, 1)", (option_no,))
        no = self.query("SELECT no FROM reserve WHERE name = 'limited'")[0][0]
        q8test.db_execute(self.db, "INSERT INTO dir (reserve_no, path) VALUES (?, ?)", (no, self.tree))
        state_file = os.path.join(self.prefix, "resume", f"scan_reserve_{no}")

        # First run: started by the check, stopped by the period thread. A passed
        # one-time schedule stays due: it is put off while the run goes on, or
        # the check that follows the stop would resume it in this process.
        self.assertTrue(q8test.wait_for(lambda: self.events(EV_RESERVE_START), timeout=150, step=0.2))
        self.put_off(no)
        self.assertTrue(q8test.wait_for(lambda: self.events(EV_RESERVE_STOP_RESUME), timeout=150, step=0.2),
                        "the time limit did not stop the scan")
        name, first, infected, repaired = self.events(EV_RESERVE_STOP_RESUME)[0]
        self.assertEqual(("limited", "0", "0"), (name, infected, repaired))
        first = int(first)
        self.assertTrue(0 < first < FILES, first)
        text = q8test.logcat(self.event)
        self.assertIn("==> Scan Period TH, Scan Stop", text)
        self.assertIn("Success to fwrite : " + state_file, text)

        st = os.lstat(state_file)
        self.assertTrue(stat.S_ISREG(st.st_mode))
        self.assertEqual(0o600, stat.S_IMODE(st.st_mode))
        self.assertGreater(st.st_size, 0)
        self.assertEqual(0o700, stat.S_IMODE(os.stat(os.path.dirname(state_file)).st_mode))
        rows = self.query("SELECT scan_type, progress FROM resume_scan WHERE reserve_no = ?", (no,))
        self.assertEqual(1, len(rows))
        self.assertEqual(2, rows[0][0])
        done, total = map(int, re.fullmatch(r"(\d+)/(\d+)", rows[0][1]).groups())
        self.assertEqual(DIRS + 1, total)  # the count thread's total of the tree
        self.assertTrue(1 <= done <= total, rows[0][1])

        # Next run, in a new process: the schedule is due again at once.
        q8test.kill_daemon()
        mark = len(text)
        q8test.db_execute(self.db, "UPDATE reserve SET cure_time = DATETIME('now', 'localtime', '-1 minute') "
                          "WHERE no = ?", (no,))
        q8test.start_q8mdd(self.prefix, self.conf, env=self.env)
        self.assertTrue(q8test.wait_for(lambda: len(self.events(EV_RESERVE_START)) == 2, timeout=150, step=0.2))
        self.put_off(no)
        self.assertTrue(q8test.wait_for(lambda: self.events(EV_RESERVE_END), timeout=240, step=0.2),
                        "the resumed run did not end")
        text = q8test.logcat(self.event)[mark:]
        self.assertIn("Resume Result : 1", text)
        self.assertIn(f"{done}/{total} ({done}/{total})", text)
        self.assertIn("POP SCAN_RESUME_PATH", text)
        self.assertNotIn(f"Scan Run [{self.tree}]", text)  # no fresh walk of the folder
        name, second, infected, _ = self.events(EV_RESERVE_END)[0]
        self.assertEqual(("limited", "0"), (name, infected))
        second = int(second)
        # Only the rest: the file in progress at the stop may be scanned twice.
        self.assertTrue(0 < second < FILES, second)
        self.assertIn(first + second, (FILES, FILES + 1))
        # The start item removed the file; a run that ends normally saves none.
        self.assertFalse(os.path.lexists(state_file))
        self.assertEqual(1, len(self.query("SELECT progress FROM resume_scan WHERE reserve_no = ?", (no,))))


if __name__ == "__main__":
    unittest.main(verbosity=2)
