"""A scan schedule coming due in q8mdd: the schedule thread's check (about a
minute after start, then every 61 s) starts a reserved scan of the schedule's
folder, whose start and end event rows name the schedule; the detection is
logged as a reserved scan's, and the daily schedule moves on to the next day."""
# labels: slow

import datetime
import os
import shutil
import sqlite3
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

EICAR = q8test.EICAR
WORK = "/root/schedule"
NAME = "nightly e2e"
TIME_FORMAT = "%Y-%m-%d %H:%M:%S"
CYCLE_DAILY = 1
RESERVE_START, RESERVE_END = "3006", "3007"


class ScheduledScan(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")
        shutil.rmtree(WORK, ignore_errors=True)
        q8test.write_file(os.path.join(WORK, "a", "clean.txt"), b"nothing here\n")
        q8test.write_file(os.path.join(WORK, "a", "b", "eicar.com"), EICAR)
        q8test.write_file(os.path.join(WORK, "other", "eicar.com"), EICAR)  # not in the schedule
        q8test.start_q8mdd(cls.prefix, cls.conf)
        # Due 20 s from now: after the catch-up at start (which would move a
        # passed time on) and before the first check.
        cls.view_time = (datetime.datetime.now() + datetime.timedelta(seconds=20)).replace(microsecond=0)
        con = sqlite3.connect(cls.db, timeout=30)
        with con:
            cur = con.execute("INSERT INTO scan_option (target, extension_on, extension, cure_option, "
                              "compress_option, auto_cure, move_quarantine, compress_use, cpu_usage, "
                              "period_use, period, resume_use) VALUES (1, 0, NULL, 2, 1, 0, 1, 1, 100, 0, 60, 0)")
            option_no = cur.lastrowid
            text = cls.view_time.strftime(TIME_FORMAT)
            cur = con.execute("INSERT INTO reserve (scan_option_no, name, cycle, view_time, cure_time, status, type) "
                              "VALUES (?, ?, ?, ?, ?, 0, 1)", (option_no, NAME, CYCLE_DAILY, text, text))
            cls.reserve_no = cur.lastrowid
            con.execute("INSERT INTO dir (reserve_no, user_list_no, path) VALUES (?, 0, ?)",
                        (cls.reserve_no, os.path.join(WORK, "a")))
        con.close()

    @classmethod
    def tearDownClass(cls):
        q8test.kill_daemon()
        shutil.rmtree(WORK, ignore_errors=True)

    def query(self, sql, args=()):
        return q8test.db_query(self.db, sql, args)

    def events(self, code):
        return [args for (args,) in self.query("SELECT args FROM event_log2_code WHERE code = ? ORDER BY no", (code,))]

    def test_due_schedule_runs_and_moves_on(self):
        # First check about 66 s after start; the scan itself is short.
        self.assertTrue(q8test.wait_for(lambda: self.events(RESERVE_END), timeout=200, step=1),
                        self.query("SELECT code, args FROM event_log2_code ORDER BY no"))
        self.assertEqual([NAME], self.events(RESERVE_START))
        ends = self.events(RESERVE_END)
        self.assertEqual(1, len(ends))
        name, scanned, infected, repaired = ends[0].split("||")
        self.assertEqual(NAME, name)
        self.assertGreaterEqual(int(scanned), 2)  # both files of the folder
        self.assertEqual(("1", "0"), (infected, repaired))

        # The virus-log row goes through the queue pool's writer thread.
        self.assertTrue(q8test.wait_for(lambda: self.query("SELECT no FROM virus_log"), timeout=30))
        rows = self.query("SELECT virus_name, status, file_name, scan_type FROM virus_log")
        self.assertEqual([("EICAR-Test-File", 1, os.path.join(WORK, "a", "b", "eicar.com"), 2)], rows)

        next_run = (self.view_time + datetime.timedelta(days=1)).strftime(TIME_FORMAT)
        self.assertEqual([(next_run, 0)], self.query("SELECT cure_time, status FROM reserve WHERE no = ?",
                                                      (self.reserve_no,)))
        self.assertNotEqual([("",)], self.query("SELECT last_scan_date FROM server_info"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
