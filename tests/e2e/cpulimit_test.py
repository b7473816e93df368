"""The CPU limit of q8mdd's scans and the directory count behind their progress.

The stand-in engine spends processor time on every file (test_scan_burn_ms), so
a limited scan has work to limit: a scan at 30 percent takes clearly longer than
the same scan unlimited (both measured here, compared loosely), still stops soon
after a stop request, and a limit out of range is logged while the scan runs to
its end; SIGTERM ends the limiter's monitor. The directory count of a prepared
tree (an excluded folder, a symbolic link to /usr) is logged and the progress
reaches 100 at the end."""

import os
import shutil
import signal
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

BURN_MS = 40
WORK = "/root/cpulimit"
SCAN_STANDBY, SCAN_ING = 1, 3
EVENT_SCAN_END, EVENT_SCAN_STOP = "2020", "2033"


class ScanLimits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        q8test.set_conf(cls.conf, LogLevel=8)
        q8test.write_engine_cfg(cls.prefix, test_scan_burn_ms=BURN_MS)
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")
        cls.event = os.path.join(cls.prefix, "log", "event.log")
        shutil.rmtree(WORK, ignore_errors=True)
        q8test.start_q8mdd(cls.prefix, cls.conf, engine=True)

    @classmethod
    def tearDownClass(cls):
        q8test.kill_daemon()
        shutil.rmtree(WORK, ignore_errors=True)

    def ints(self, ptype, body=b"", n=1):
        c = q8test.Client()
        try:
            start, rtype, rbody = c.request(ptype, body)
        finally:
            c.close()
        self.assertEqual((b"#", ptype + 1), (start, rtype))
        return struct.unpack_from(f"={n}i", rbody)

    def state(self):
        return self.ints(11, n=2)[1]

    def start_scan(self, paths):
        body = struct.pack("=ii", 0, len(paths)) + "".join(p + "|" for p in paths).encode()
        return self.ints(1, body)[0]

    def set_cpu_usage(self, value):
        q8test.db_execute(self.db, "UPDATE scan_option SET cpu_usage = ? WHERE no = 1", (value,))

    def end_rows(self):
        return q8test.db_query(self.db, "SELECT code, args FROM event_log2_code WHERE code IN (?, ?) ORDER BY no",
                               (EVENT_SCAN_END, EVENT_SCAN_STOP))

    def make_tree(self, name, files):
        root = os.path.join(WORK, name)
        for i in range(files):
            q8test.write_file(os.path.join(root, f"d{i % 4}", f"f{i}.txt"), b"plain text %d\n" % i)
        return root

    def scan_to_end(self, paths):
        """Runs one scan to its end; its wall time and its end row."""
        ends = len(self.end_rows())
        began = time.monotonic()
        self.assertEqual(0, self.start_scan(paths))
        self.assertTrue(q8test.wait_for(lambda: len(self.end_rows()) > ends and self.state() == SCAN_STANDBY,
                                        timeout=300, step=0.05))
        return time.monotonic() - began, self.end_rows()[-1]

    def test_1_a_limited_scan_takes_clearly_longer(self):
        root = self.make_tree("timed", 40)
        self.set_cpu_usage(100)
        unlimited, row = self.scan_to_end([root])
        self.assertEqual(EVENT_SCAN_END, row[0])
        self.assertGreaterEqual(int(row[1].split("||")[0]), 40)

        mark = len(q8test.logcat(self.event))
        self.set_cpu_usage(30)
        limited, row = self.scan_to_end([root])
        self.assertEqual(EVENT_SCAN_END, row[0])
        self.assertGreaterEqual(int(row[1].split("||")[0]), 40)
        # Holds of 100 ms and more after every 100 ms of work: far more than a
        # busy machine's noise between two runs of the same scan.
        self.assertGreater(limited, 1.5 * unlimited, (unlimited, limited))
        text = q8test.logcat(self.event)[mark:]
        for line in ("Set CPU Limit : 30 ", "Thread started.(thread_setcpulimit)", "CPU Limit : 30",
                     "CPUUsage Done", "CPUUsage Finalized"):
            self.assertIn(line, text)

    def test_2_a_limited_scan_stops_within_three_seconds(self):
        root = self.make_tree("long", 300)
        self.set_cpu_usage(30)
        ends = len(self.end_rows())
        self.assertEqual(0, self.start_scan([root]))
        self.assertTrue(q8test.wait_for(lambda: self.state() == SCAN_ING, step=0.05))
        time.sleep(1.0)  # well into the throttled scan
        self.assertEqual(0, self.ints(3)[0])
        asked = time.monotonic()
        self.assertTrue(q8test.wait_for(lambda: self.state() == SCAN_STANDBY, timeout=3.0, step=0.02),
                        "not back in standby 3 s after the stop request")
        self.assertLess(time.monotonic() - asked, 3.0)
        self.assertTrue(q8test.wait_for(lambda: len(self.end_rows()) > ends))
        code, args = self.end_rows()[-1]
        self.assertEqual(EVENT_SCAN_STOP, code)
        self.assertLess(int(args.split("||")[0]), 300)

    def test_3_an_invalid_limit_is_logged_and_the_scan_finishes(self):
        root = self.make_tree("invalid", 6)
        for value in (0, 101):
            with self.subTest(cpu_usage=value):
                mark = len(q8test.logcat(self.event))
                self.set_cpu_usage(value)
                _, row = self.scan_to_end([root])
                self.assertEqual(EVENT_SCAN_END, row[0])
                self.assertGreaterEqual(int(row[1].split("||")[0]), 6)
                text = q8test.logcat(self.event)[mark:]
                self.assertIn(f"Set CPU Limit : {value} Error ( 0x10000003 )", text)
                # The fresh limiter keeps no limit: the monitor refuses to run.
                self.assertIn("Invalid CPU Limit  : 0", text)
                self.assertIn("CPUUsage Finalized", text)
                self.assertNotIn("CPUUsage Done", text)

    def test_4_the_directory_count_drives_the_progress(self):
        self.set_cpu_usage(100)
        root = os.path.join(WORK, "counted")
        for d in ("a/b", "c", "skip/x", "skip/y"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        q8test.write_file(os.path.join(root, "a", "b", "f.txt"), b"f")
        q8test.write_file(os.path.join(root, "top.txt"), b"t")
        os.symlink("/usr", os.path.join(root, "usr-link"))
        excluded = os.path.join(root, "skip")
        q8test.db_execute(self.db, "UPDATE info SET dmz_use = 1 WHERE no = 1")
        q8test.db_execute(self.db, "INSERT INTO dmz (type, value, whoset) VALUES (1, ?, 1)", (excluded,))
        try:
            mark = len(q8test.logcat(self.event))
            # The folder counts itself, a, a/b and c; a file path counts only itself.
            _, row = self.scan_to_end([root, os.path.join(root, "top.txt")])
            self.assertEqual(EVENT_SCAN_END, row[0])
            # The count's end after this scan's own count began: the lines of the
            # previous test's count may still reach the log after the mark.
            own = f"CountFilesDir call [{root}]"

            def counted():
                text = q8test.logcat(self.event)[mark:]
                return own in text and "POP SCAN_COUNT END" in text[text.index(own):]

            self.assertTrue(q8test.wait_for(counted))
            text = q8test.logcat(self.event)[mark:]
        finally:
            q8test.db_execute(self.db, "DELETE FROM dmz WHERE value = ?", (excluded,))
        self.assertIn("POP SCAN_COUNT START", text)
        self.assertIn(f"CountFilesDir call [{root}]", text)
        self.assertIn(f"SKIP DIR COUNT!!!!!!!!!!!!!!!!! [{excluded}]", text)
        # Following the link into /usr would have counted hundreds more.
        self.assertIn("POP SCAN_COUNT Count [4]", text)
        self.assertIn("POP SCAN_COUNT Count [5]", text)
        _, state, progress = self.ints(9, n=3)
        self.assertEqual((SCAN_STANDBY, 100), (state, progress))
        self.assertIn("]/[5]", q8test.logcat(self.event)[mark:])

    def test_5_sigterm_ends_the_cpu_monitor(self):
        # Last: after SIGTERM the daemon takes no further scan item.
        root = self.make_tree("sigterm", 100)
        self.set_cpu_usage(30)
        self.assertEqual(0, self.start_scan([root]))
        self.assertTrue(q8test.wait_for(lambda: self.state() == SCAN_ING, step=0.05))
        self.assertTrue(q8test.wait_for(lambda: "Thread started.(thread_setcpulimit)" in q8test.logcat(self.event)))
        mark = len(q8test.logcat(self.event))
        with open("/var/run/q8mdd.pid") as f:
            os.kill(int(f.read().split()[0]), signal.SIGTERM)
        # The job never reaches its end item; the monitor ends all the same.
        self.assertTrue(q8test.wait_for(lambda: "CPUUsage Finalized" in q8test.logcat(self.event)[mark:], timeout=10))
        text = q8test.logcat(self.event)[mark:]
        self.assertIn("[sigterm] Scan Stop Run executed", text)
        self.assertIn("CPUUsage Done", text)
        self.assertEqual(SCAN_ING, self.state())


if __name__ == "__main__":
    unittest.main(verbosity=2)
