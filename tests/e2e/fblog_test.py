"""q8fbmond's log lines stay whole lines whatever the names in them: an EICAR
file named with a line break, a terminal escape and a byte that is not UTF-8,
found by real-time monitoring, is quarantined, removed and reported under its
own name, while every line of every monitor log is one whole line that shows
the name escaped."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

LINE_RE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[[A-Z]+\]")


class MonitorLogLines(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        q8test.set_conf(cls.conf, LogLevel=8)
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")
        cls.logs = os.path.join(cls.prefix, "log")
        q8test.start_q8mdd(cls.prefix, cls.conf, engine=True)
        q8test.db_execute(cls.db, "UPDATE info SET quarantine_path = ?", (os.path.join(cls.prefix, "quarantine"),))
        cls.proc = q8test.start_monitor(cls.prefix, cls.db, realtime_cure_option=1, realtime_move_quarantine=1)
        if not q8test.wait_for(lambda: "AddMarkFanotify success : /tmp " in q8test.logcat(
                os.path.join(cls.logs, "q8fbmond.log")), timeout=30):
            raise AssertionError("real-time monitoring did not mark /tmp")

    @classmethod
    def tearDownClass(cls):
        q8test.stop_monitor(cls.proc)
        q8test.kill_daemon()

    def test_detected_file_named_with_control_bytes(self):
        path = "/tmp/rt/bad\nname\x1b[31m\udcff.com"
        raw = os.fsencode(path)
        q8test.write_file(raw, q8test.EICAR)
        self.assertTrue(q8test.wait_for(lambda: not os.path.lexists(raw), timeout=10), "not removed")
        # The row names the file as it was; only log lines escape it.
        self.assertTrue(q8test.wait_for(lambda: q8test.db_query(
            self.db, "SELECT count(*) FROM virus_log WHERE file_name LIKE '/tmp/rt/bad%name%'")[0][0] == 1,
            timeout=10))
        shown = "/tmp/rt/bad\\nname\\x1b[31m\\xff.com"
        texts = {}
        for name in sorted(os.listdir(self.logs)):
            if not name.startswith(("q8fbmond", "q8filemond")):
                continue
            text = q8test.logcat(os.path.join(self.logs, name), check=True)
            for line in text.splitlines():
                self.assertRegex(line, LINE_RE, f"{name}: not a whole log line")
            texts[name] = text
        self.assertIn(shown, texts["q8fbmond_rt_virus.log"])
        self.assertIn(shown, texts["q8fbmond_rt_scan.log"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
