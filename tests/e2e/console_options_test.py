"""The management console's option and exclusion-list requests and the policy
manager's settings through q8mdd's socket: scan options (116), real-time
options (118), miscellaneous settings with the KolUse line (126), the
exclusion lists (300-316) with the allowed-malware limit of request 122, and
requests 400, 402 and 404, read back from the database, the daemon
configuration and the event log."""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

REALTIME = ("realtime_on, realtime_auto_restart, realtime_on_check_interval, realtime_target, "
            "realtime_cure_option, realtime_runningprocess_cure_option, realtime_auto_cure, "
            "realtime_move_quarantine, realtime_compress_use, decoy_on, decoy_cure_option, "
            "decoy_runningprocess_cure_option, decoy_auto_cure, decoy_move_quarantine")


def ints(*values):
    return struct.pack(f"={len(values)}i", *values)


class ConsoleOptions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")
        cls.event = os.path.join(cls.prefix, "log", "event.log")
        # A configuration without KolUse, its last line without a line end.
        with open(cls.conf, "rb") as f:
            lines = [l for l in f.read().split(b"\n") if l and not l.startswith(b"KolUse=")]
        cls.conf_bytes = b"\n".join(lines)
        with open(cls.conf, "wb") as f:
            f.write(cls.conf_bytes)
        q8test.start_q8mdd(cls.prefix, cls.conf, engine=True)

    @classmethod
    def tearDownClass(cls):
        q8test.kill_daemon()

    def query(self, sql, args=()):
        return q8test.db_query(self.db, sql, args)

    def execute(self, sql, args=()):
        q8test.db_execute(self.db, sql, args)

    def result(self, ptype, body=b""):
        c = q8test.Client()
        try:
            start, rtype, rbody = c.request(ptype, body)
        finally:
            c.close()
        self.assertEqual((b"#", ptype + 1, 4), (start, rtype, len(rbody)))
        return struct.unpack("=i", rbody)[0]

    def test_scan_options_are_stored_field_by_field(self):
        # target, extension_on, extension[1024], cure_option, compress_option,
        # compress_use, auto_cure, move_quarantine, cpu_usage, period_use,
        # period, resume_use, filesize_use, filesize
        body = ints(1, 1) + b"exe/dll".ljust(1024, b"\0") + ints(2, 1, 1, 1, 1, 50, 1, 60, 1, 0, 500)
        self.assertEqual(0, self.result(116, body))
        self.assertEqual([(1, 1, "exe/dll", 2, 1, 1, 1, 1, 50, 1, 60, 1, 0, 500)],
                         self.query("SELECT target, extension_on, extension, cure_option, compress_option, "
                                    "compress_use, auto_cure, move_quarantine, cpu_usage, period_use, period, "
                                    "resume_use, filesize_use, filesize FROM scan_option WHERE no = 1"))
        # The console used the daemon: its activity stamp is set.
        self.assertEqual([(1,)], self.query("SELECT kol_use FROM server_info WHERE no = 1"))
        # An extension list filling its field without its end is refused, not cut.
        self.assertEqual(-1, self.result(116, ints(1, 1) + b"e" * 1024 + ints(2, 1, 1, 1, 1, 50, 1, 60, 1, 0, 500)))
        self.assertEqual([("exe/dll",)], self.query("SELECT extension FROM scan_option WHERE no = 1"))

    def test_real_time_options_change_five_columns(self):
        self.execute("UPDATE realtime SET realtime_on = 0, realtime_auto_restart = 0, realtime_on_check_interval = 21, "
                     "realtime_target = 22, realtime_cure_option = 0, realtime_runningprocess_cure_option = 0, "
                     "realtime_auto_cure = 23, realtime_move_quarantine = 0, realtime_compress_use = 24, "
                     "decoy_on = 25, decoy_cure_option = 26, decoy_runningprocess_cure_option = 27, "
                     "decoy_auto_cure = 28, decoy_move_quarantine = 29 WHERE no = 1")
        self.assertEqual(0, self.result(118, ints(1, 2, 3, 4, 5)))
        self.assertEqual([(1, 2, 21, 22, 3, 4, 23, 5, 24, 25, 26, 27, 28, 29)],
                         self.query(f"SELECT {REALTIME} FROM realtime WHERE no = 1"))
        self.assertIn("realtime on : 1", q8test.logcat(self.event))

    def test_misc_settings_append_kol_use(self):
        # closed network on, cloud on, (not read), quarantine 3, virus log 1,
        # event log 4, agent in use
        self.assertEqual(0, self.result(126, ints(1, 1, 0, 3, 1, 4, 1)))
        with open(self.conf, "rb") as f:
            self.assertEqual(self.conf_bytes + b"\nKolUse=Yes\n", f.read())
        self.assertEqual([(2000000, 400000, 4000000)],
                         self.query("SELECT quarantine_size, virus_log_size, event_log_size FROM info WHERE no = 1"))
        self.assertEqual([("closed_network_use", "1"), ("cloud_scan_use", "0")],
                         self.query("SELECT name, value FROM scan_option_adv WHERE name IN "
                                    "('closed_network_use', 'cloud_scan_use') ORDER BY name"))
        # An invalid agent flag answers 0 and leaves the file alone.
        self.assertEqual(0, self.result(126, ints(0, 1, 0, 0, 0, 0, 2)))
        with open(self.conf, "rb") as f:
            self.assertEqual(self.conf_bytes + b"\nKolUse=Yes\n", f.read())
        log = q8test.logcat(self.event)
        self.assertIn("[CMsgKolMiscSet::Run] Invalid Quarantine Size : 0", log)
        self.assertIn("SetValue for 'KolUse' : Yes", log)

    def test_exclusion_lists(self):
        self.execute("DELETE FROM dmz")
        self.execute("INSERT INTO dmz (type, value, whoset) VALUES (1, '/local', 1)")
        self.assertEqual(0, self.result(304, b"/data\0"))
        self.assertEqual(0, self.result(304, b"/data\0"))
        self.assertEqual([("/local", 1), ("/data", 2), ("/data", 2)],
                         self.query("SELECT value, whoset FROM dmz WHERE type = 1 ORDER BY no"))
        self.assertEqual(0, self.result(302, ints(1)))
        self.assertEqual([("/data", 2), ("/data", 2)],
                         self.query("SELECT value, whoset FROM dmz WHERE type = 1 ORDER BY no"))
        self.execute("INSERT INTO dmz (type, value, whoset) VALUES (1, '/local', 1)")
        self.assertEqual(0, self.result(302, ints(3)))
        self.assertEqual([], self.query("SELECT * FROM dmz WHERE type = 1"))

        self.assertEqual(0, self.result(316, b"a|b||c\0"))
        self.assertEqual([("a", 2), ("b", 2), ("c", 2)],
                         self.query("SELECT value, whoset FROM dmz WHERE type = 4 ORDER BY no"))
        self.assertEqual(0, self.result(300, ints(0)))
        self.assertEqual([(0,)], self.query("SELECT dmz_use FROM info WHERE no = 1"))
        self.assertEqual(0, self.result(300, ints(1)))
        self.assertEqual([(1,)], self.query("SELECT dmz_use FROM info WHERE no = 1"))
        self.assertIn("[CMsgKolDmzDirListSet::Run] DMZ Directory Inserted : /data", q8test.logcat(self.event))

    def test_allowed_malware_limit(self):
        self.execute("DELETE FROM dmz")
        con_rows = [(4, f"local{i}", 1) for i in range(30)] + [(4, f"console{i}", 2) for i in range(19)]
        for row in con_rows:
            self.execute("INSERT INTO dmz (type, value, whoset) VALUES (?, ?, ?)", row)
        self.assertEqual(0, self.result(122, ints(0) + b"new1|new2|new3\0"))
        self.assertEqual([(50,)], self.query("SELECT count(*) FROM dmz WHERE type = 4"))
        self.assertEqual([], self.query("SELECT * FROM dmz WHERE value IN ('console0', 'console1')"))
        self.assertEqual([(30,)], self.query("SELECT count(*) FROM dmz WHERE whoset = 1"))
        before = self.query("SELECT * FROM dmz ORDER BY no")
        names = "".join(f"m{i}|" for i in range(51)).encode()
        self.assertEqual(-1, self.result(122, ints(0) + names))
        self.assertEqual(before, self.query("SELECT * FROM dmz ORDER BY no"))
        self.assertEqual(0, self.result(120))
        self.assertEqual([(30,)], self.query("SELECT count(*) FROM dmz WHERE type = 4"))

    def test_policy_manager_settings(self):
        self.assertEqual(0, self.result(400, ints(1)))
        self.assertEqual([(1,)], self.query("SELECT realtime_on FROM realtime WHERE no = 1"))
        self.assertEqual(0, self.result(400, ints(0)))
        self.assertEqual([(0,)], self.query("SELECT realtime_on FROM realtime WHERE no = 1"))

        self.assertEqual(0, self.result(402, ints(0)))
        self.assertEqual([("closed_network_use", "0"), ("cloud_scan_use", "1")],
                         self.query("SELECT name, value FROM scan_option_adv WHERE name IN "
                                    "('closed_network_use', 'cloud_scan_use') ORDER BY name"))

        self.assertEqual(0, self.result(404, ints(1, 6, 1) + b"http://mirror.test/update\0"))
        row = "SELECT auto_check, auto_term, how2update, user_url FROM vupdate WHERE no = 1"
        self.assertEqual([(1, 6, 2, "http://mirror.test/update")], self.query(row))
        self.assertEqual(-1, self.result(404, ints(0, 12, 1) + b"http://evil/\nAutoCheck=1\0"))
        self.assertEqual([(1, 6, 2, "http://mirror.test/update")], self.query(row))
        self.assertEqual(0, self.result(404, ints(0, 12, 0) + b"http://ignored/\0"))
        self.assertEqual([(0, 12, 3, "http://mirror.test/update")], self.query(row))
        self.assertIn("[CMsgVemtUpdate::Run] szUpdateURL : http://evil/\\nAutoCheck=1", q8test.logcat(self.event))


if __name__ == "__main__":
    unittest.main()
