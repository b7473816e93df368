"""Console scans and schedules through q8mdd's socket: the console's full scan
(request 100) with each of its refusals and their event rows, console schedules
(102) stored with their own options and replaced in place, room made for an
eleventh by deleting the console schedule due first with its resume file,
removal of all console schedules (114), of those the platform no longer lists
(224), and the policy manager's full-disk schedule (406)."""

import os
import shutil
import sqlite3
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

AGENT_SOCK = "/tmp/.q8md_agentd.sock"
MIRROR = "/opt/mirror"
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCAN_STANDBY = 1
UPDATE_IDLE, UPDATE_RUNNING = 14, 16
KIND_MANAGER = 3


def ints(*values):
    return struct.pack(f"={len(values)}i", *values)


def field(text, width):
    data = text.encode()
    return data[:width].ljust(width, b"\0")


def option_block(values):
    """The console's scan-option block: target, extension_on, extension, then
    cure_option ... period, resume_use, filesize_use, filesize."""
    target, extension_on, extension, *rest = values
    return ints(target, extension_on) + field(extension, 1024) + ints(*rest)


# Distinct values, so a field stored in another column shows.
BLOCK = (11, 12, "exe;com", 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23)


def reserve_body(name, path, cycle, view, weekday=0, block=BLOCK):
    return (field(name, 512) + field(path, 4096) + ints(cycle) + field(view, 30) + ints(weekday)
            + option_block(block))


class ConsoleSchedules(unittest.TestCase):
    """One daemon for the class; the tests run in name order."""

    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")
        q8test.set_conf(cls.conf, LogLevel=8, ProductName="Q8_MERIDEL")
        # Slow files, so a full scan is still running when it is stopped.
        q8test.write_engine_cfg(cls.prefix, test_scan_delay_ms=200)
        env = dict(os.environ, PATH=os.path.join(REPO, "tests", "bin") + ":" + os.environ["PATH"])
        subprocess.run([os.path.join(cls.prefix, "bin", "q8md-agentd"), "-f", cls.conf], env=env,
                       check=True, timeout=30)
        q8test.start_q8mdd(cls.prefix, cls.conf, env=env, engine=True)
        if not q8test.wait_for(lambda: q8test.can_connect(AGENT_SOCK)):
            raise AssertionError("q8md-agentd did not open its socket")
        # Updates come from a mirror folder whose download never ends.
        shutil.rmtree(MIRROR, ignore_errors=True)
        shutil.copytree(os.path.join(cls.prefix, "conf"), f"{MIRROR}/conf")
        q8test.write_file(f"{MIRROR}/system/oxa/update.dat", "new signatures\n")
        q8test.write_file(f"{MIRROR}/.dovrin-slow", "100000")
        cls.execute("UPDATE vupdate SET how2update = 1, dir_path = ?, adv_patch = 1 WHERE no = 1", (MIRROR,))

    @classmethod
    def tearDownClass(cls):
        for pidfile in ("/var/run/q8mdd.pid", "/var/run/q8md-agentd.pid"):
            q8test.kill_daemon(pidfile)
        shutil.rmtree(MIRROR, ignore_errors=True)

    @classmethod
    def execute(cls, sql, args=()):
        q8test.db_execute(cls.db, sql, args)

    def query(self, sql, args=()):
        return q8test.db_query(self.db, sql, args)

    def request(self, ptype, body=b""):
        c = q8test.Client()
        try:
            start, rtype, rbody = c.request(ptype, body)
        finally:
            c.close()
        self.assertEqual((b"#", ptype + 1), (start, rtype))
        return rbody

    def result(self, ptype, body=b""):
        rbody = self.request(ptype, body)
        self.assertEqual(4, len(rbody))
        return struct.unpack("=i", rbody)[0]

    def status(self):
        return struct.unpack("=2i", self.request(11))

    def last_event(self):
        rows = self.query("SELECT code FROM event_log2_code ORDER BY no DESC LIMIT 1")
        return rows[0][0] if rows else None

    def scan_start(self, auto_cure=0):
        body = bytearray(1080)
        body[1048:1052] = ints(auto_cure)
        return self.result(100, bytes(body))

    def schedules(self):
        return self.query("SELECT r.name, r.type, (SELECT group_concat(path) FROM dir WHERE reserve_no = r.no) "
                          "FROM reserve r ORDER BY r.no")

    def resume_file(self, no):
        return os.path.join(self.prefix, "resume", f"scan_reserve_{no}")

    # ---- request 100 ----

    def test_1_scan_not_available(self):
        self.execute("UPDATE info SET scan_vailable = 0 WHERE no = 1")
        try:
            self.assertEqual(33, self.scan_start())
            self.assertEqual("2013", self.last_event())
            self.assertEqual((0, SCAN_STANDBY), self.status())
        finally:
            self.execute("UPDATE info SET scan_vailable = 1 WHERE no = 1")

    def test_2_full_scan_then_busy(self):
        self.assertEqual(0, self.scan_start(auto_cure=1))
        self.assertEqual("2001", self.last_event())
        kind, state = self.status()
        self.assertEqual(KIND_MANAGER, kind)
        self.assertNotEqual(SCAN_STANDBY, state)
        self.assertEqual(32, self.scan_start())
        self.assertEqual("2028", self.last_event())
        self.assertTrue(q8test.wait_for(lambda: self.result(3) == 0 or self.status()[1] == SCAN_STANDBY))
        self.assertTrue(q8test.wait_for(lambda: self.status()[1] == SCAN_STANDBY, timeout=60))
        log = q8test.logcat(os.path.join(self.prefix, "log", "event.log"))
        self.assertIn("[CMsgKolScanStart::Run] szPath : /", log)
        self.assertIn("[CMsgKolScanStart::Run] nAutoCure : 1", log)

    def test_3_update_running(self):
        self.assertEqual(0, self.result(31))
        self.assertTrue(q8test.wait_for(lambda: struct.unpack("=3i", self.request(35))[0] == UPDATE_RUNNING,
                                        timeout=60))
        try:
            self.assertEqual(48, self.scan_start())
            self.assertEqual("2029", self.last_event())
            self.assertEqual(SCAN_STANDBY, self.status()[1])
        finally:
            self.assertEqual(0, self.result(33))
            self.assertTrue(q8test.wait_for(lambda: struct.unpack("=3i", self.request(35))[0] == UPDATE_IDLE,
                                            timeout=60))

    def test_4_option_row_missing(self):
        row = self.query("SELECT * FROM scan_option WHERE no = 1")
        self.execute("DELETE FROM scan_option WHERE no = 1")
        try:
            self.assertEqual(16, self.scan_start())
            # The job is back in standby at once, so the next start is not refused.
            self.assertEqual(SCAN_STANDBY, self.status()[1])
        finally:
            self.execute(f"INSERT INTO scan_option VALUES ({', '.join('?' * len(row[0]))})", row[0])

    # ---- schedules ----

    def test_5_schedule_stored_and_replaced(self):
        self.assertEqual(0, self.result(102, reserve_body("nightly", "/srv/data", 1, "2024-05-17 09:30:00")))
        rows = self.query("SELECT no, scan_option_no, cycle, view_time, status, type FROM reserve "
                          "WHERE name = 'nightly'")
        self.assertEqual(1, len(rows))
        no, option_no, cycle, view, status, rtype = rows[0]
        self.assertEqual((1, "2010-01-01 09:30:00", 0, 2), (cycle, view, status, rtype))
        self.assertNotEqual(1, int(option_no))
        self.assertEqual([(11, 12, "exe;com", 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23)],
                         self.query("SELECT target, extension_on, extension, cure_option, compress_option, "
                                    "compress_use, auto_cure, move_quarantine, cpu_usage, period_use, period, "
                                    "resume_use, filesize_use, filesize FROM scan_option WHERE no = ?",
                                    (option_no,)))
        self.assertEqual([("/srv/data",)], self.query("SELECT path FROM dir WHERE reserve_no = ?", (no,)))

        self.assertEqual(0, self.result(102, reserve_body("nightly", "/home", 1, "2024-05-17 10:00:00")))
        self.assertEqual([(no, option_no, "2010-01-01 10:00:00")],
                         self.query("SELECT no, scan_option_no, view_time FROM reserve WHERE name = 'nightly'"))
        self.assertEqual([("/home",)], self.query("SELECT path FROM dir WHERE reserve_no = ?", (no,)))

        # A view time that is no date-time is refused, not stored as 1970.
        self.assertEqual(-1, self.result(102, reserve_body("broken", "/srv", 4, "tomorrow")))
        self.assertEqual([], self.query("SELECT no FROM reserve WHERE name = 'broken'"))

    def test_6_eleventh_replaces_the_console_schedule_due_first(self):
        con = sqlite3.connect(self.db, timeout=30)
        with con:
            con.execute("DELETE FROM reserve")
            con.execute("DELETE FROM dir")
            for no in range(101, 112):
                local = no == 101
                cure = f"2031-01-{no - 100:02d} 00:00:00" if no != 105 else "2030-06-01 00:00:00"
                if local:
                    cure = "2029-01-01 00:00:00"  # the earliest of all, but the user's own
                con.execute("INSERT INTO scan_option (no, target) VALUES (?, 1)", (no + 1000,))
                con.execute("INSERT INTO reserve VALUES (?, ?, ?, 1, '2010-01-01 00:00:00', ?, 0, ?)",
                            (no, no + 1000, f"s{no}", cure, 1 if local else 2))
                con.execute("INSERT INTO dir (reserve_no, user_list_no, path) VALUES (?, 0, ?)", (no, f"/d{no}"))
                con.execute("INSERT INTO resume_scan VALUES (?, '1/2', 2)", (no,))
        con.close()
        os.makedirs(os.path.join(self.prefix, "resume"), mode=0o700, exist_ok=True)
        for no in (101, 105, 106):
            q8test.write_file(self.resume_file(no), "state", 0o600)

        self.assertEqual(0, self.result(102, reserve_body("eleventh", "/srv", 1, "2024-05-17 09:30:00")))
        self.assertEqual([], self.query("SELECT no FROM reserve WHERE no = 105"))
        self.assertEqual([(0, 0, 0)], self.query(
            "SELECT (SELECT COUNT(*) FROM dir WHERE reserve_no = 105), (SELECT COUNT(*) FROM scan_option "
            "WHERE no = 1105), (SELECT COUNT(*) FROM resume_scan WHERE reserve_no = 105)"))
        self.assertFalse(os.path.exists(self.resume_file(105)))
        self.assertTrue(os.path.exists(self.resume_file(101)))
        self.assertTrue(os.path.exists(self.resume_file(106)))
        self.assertEqual([(10,)], self.query("SELECT COUNT(*) FROM reserve WHERE type = 2"))
        self.assertEqual(("s101", 1, "/d101"), self.schedules()[0])
        self.assertEqual(("eleventh", 2, "/srv"), self.schedules()[-1])

    def test_7_rearrange_keeps_the_listed_ones(self):
        names = b"\x02".join([b"s102", b"eleventh", b"unknown"])
        self.assertEqual(0, self.result(224, ints(3) + names))
        self.assertEqual([("s101", 1, "/d101"), ("s102", 2, "/d102"), ("eleventh", 2, "/srv")], self.schedules())
        self.assertFalse(os.path.exists(self.resume_file(106)))
        # A count of 0 keeps them all.
        self.assertEqual(0, self.result(224, ints(0) + b"s102"))
        self.assertEqual(3, len(self.schedules()))

    def test_8_clean_removes_only_console_schedules(self):
        self.assertEqual(0, self.result(114))
        self.assertEqual([("s101", 1, "/d101")], self.schedules())
        self.assertTrue(os.path.exists(self.resume_file(101)))
        self.assertEqual(0, self.result(114))  # nothing left to remove

    def test_9_policy_schedule(self):
        self.execute("UPDATE scan_option SET auto_cure = 0, target = 7 WHERE no = 1")
        body = field("policy scan", 1024) + ints(1, 0) + b"2024-05-17 22:15:00"
        self.assertEqual(0, self.result(406, body))
        rows = self.query("SELECT no, scan_option_no, cycle, view_time, status, type FROM reserve "
                          "WHERE name = 'policy scan'")
        self.assertEqual(1, len(rows))
        no, option_no, cycle, view, status, rtype = rows[0]
        self.assertEqual((1, "2010-01-01 22:15:00", 0, 2), (cycle, view, status, rtype))
        self.assertEqual([("/",)], self.query("SELECT path FROM dir WHERE reserve_no = ?", (no,)))
        self.assertEqual([(7, 1)], self.query("SELECT target, auto_cure FROM scan_option WHERE no = ?",
                                              (option_no,)))
        self.assertEqual([(0,)], self.query("SELECT auto_cure FROM scan_option WHERE no = 1"))
        self.assertEqual(-1, self.result(406, field("bad", 1024) + ints(4, 0) + b"2024-05-17"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
