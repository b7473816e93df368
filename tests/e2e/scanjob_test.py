"""On-demand scans through q8mdd's socket: start (request 1) of two folders with
EICAR files, status (11), progress and recent paths (9), detections (13),
pause (5), restart (7), stop (3), sub-folders (15), the virus-log and event
rows, and SIGTERM during a scan. The stand-in engine waits before each file,
so a scan lasts long enough to be paused and stopped."""

import os
import shutil
import signal
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

EICAR = q8test.EICAR
DELAY_MS = 150
WORK = "/root/scanjob"
SCAN_STANDBY, SCAN_ING, SCAN_PAUSE = 1, 3, 5


class ScanJob(unittest.TestCase):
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
        q8test.start_q8mdd(cls.prefix, cls.conf, engine=True)

    @classmethod
    def tearDownClass(cls):
        q8test.kill_daemon()
        shutil.rmtree(WORK, ignore_errors=True)

    @classmethod
    def query(cls, sql, args=()):
        return q8test.db_query(cls.db, sql, args)

    def request(self, ptype, body=b""):
        c = q8test.Client()
        try:
            start, rtype, rbody = c.request(ptype, body)
        finally:
            c.close()
        self.assertEqual((b"#", ptype + 1), (start, rtype))
        return rbody

    def ints(self, ptype, body=b"", n=1):
        rbody = self.request(ptype, body)
        return struct.unpack_from(f"={n}i", rbody), rbody[4 * n:]

    def status(self):
        return self.ints(11, n=2)[0]

    def start_scan(self, folders, count=None):
        listing = "".join(f + "|" for f in folders).encode()
        body = struct.pack("=ii", 0, len(folders) if count is None else count) + listing
        return self.ints(1, body)[0][0]

    def wait_state(self, state, timeout=60):
        return q8test.wait_for(lambda: self.status()[1] == state, timeout=timeout, step=0.05)

    def event_rows(self):
        return self.query("SELECT code, args FROM event_log2_code ORDER BY no")

    def make_tree(self, name, clean, infected):
        root = os.path.join(WORK, name)
        eicars = []
        for i in range(clean):
            q8test.write_file(os.path.join(root, f"d{i % 3}", f"clean{i}.txt"), b"nothing to see %d\n" % i)
        for i in range(infected):
            p = os.path.join(root, f"d{i % 2}", "deep", f"eicar{i}.com")
            q8test.write_file(p, EICAR)
            eicars.append(p)
        return root, eicars

    def test_1_scan_lists_detections_and_writes_rows(self):
        a, eicars_a = self.make_tree("a", 4, 2)
        b, eicars_b = self.make_tree("b", 3, 1)
        eicars = set(eicars_a + eicars_b)
        self.assertEqual(0, self.start_scan([a, b]))
        # A second start while the first job runs answers the job's state.
        self.assertIn(self.start_scan([a]), (2, SCAN_ING))
        self.assertTrue(self.wait_state(SCAN_ING))
        self.assertEqual((1, SCAN_ING), self.status())

        seen = set()

        def progress():
            (count, state, prog), text = self.ints(9, n=3)
            paths = [p for p in text.decode().split("|") if p]
            self.assertEqual(count, len(paths))
            seen.update(paths)
            if state == SCAN_ING:
                self.assertTrue(1 <= prog <= 99, prog)
            return state == SCAN_STANDBY
        self.assertTrue(q8test.wait_for(progress, timeout=60, step=0.1))
        self.assertTrue(seen, "request 9 showed no scanned path")
        self.assertTrue(seen <= {os.path.join(dp, f) for t in (a, b) for dp, _, fs in os.walk(t) for f in fs})
        (count, state, prog), text = self.ints(9, n=3)
        self.assertEqual((0, SCAN_STANDBY, 100), (count, state, prog))
        self.assertEqual(b"", text)

        (infected, repaired, count), text = self.ints(13, struct.pack("=i", 0), n=3)
        self.assertEqual((3, 0, 3), (infected, repaired, count))
        entries = [e.split("#") for e in text.decode().split("|") if e]
        self.assertEqual([str(i) for i in range(3)], [e[0] for e in entries])
        self.assertEqual({"1"}, {e[1] for e in entries})
        self.assertEqual({"EICAR-Test-File"}, {e[2] for e in entries})
        self.assertEqual(eicars, {e[3] for e in entries})
        # From an index past the end: nothing.
        self.assertEqual((3, 0, 0), self.ints(13, struct.pack("=i", 3), n=3)[0])
        self.assertEqual(1, len(self.ints(13, struct.pack("=i", 2), n=3)[1].decode().split("|")) - 1)

        self.assertTrue(q8test.wait_for(lambda: len(self.query("SELECT no FROM virus_log")) == 3))
        rows = self.query("SELECT virus_name, status, file_name, scan_type FROM virus_log")
        self.assertEqual({("EICAR-Test-File", 1, p, 1) for p in eicars}, set(rows))
        codes = self.event_rows()
        self.assertIn("2001", [c for c, _ in codes])
        ends = [args for c, args in codes if c == "2020"]
        self.assertEqual(1, len(ends))
        scanned, infected, repaired = ends[0].split("||")
        self.assertGreaterEqual(int(scanned), 10)  # every file of both trees
        self.assertEqual(("3", "0"), (infected, repaired))
        self.assertNotEqual([("",)], self.query("SELECT last_scan_date FROM server_info"))

    def test_2_pause_restart_and_stop(self):
        root, _ = self.make_tree("big", 40, 0)
        self.assertEqual(0, self.start_scan([root]))
        self.assertTrue(self.wait_state(SCAN_ING))
        self.assertEqual(SCAN_ING, self.ints(7)[0][0])  # restart while scanning: refused with the state
        self.assertEqual(0, self.ints(5)[0][0])
        self.assertEqual((1, SCAN_PAUSE), self.status())
        self.assertEqual(SCAN_PAUSE, self.ints(5)[0][0])
        self.assertEqual(SCAN_PAUSE, self.start_scan([root]))
        self.assertEqual(0, self.ints(7)[0][0])
        self.assertEqual((1, SCAN_ING), self.status())
        self.assertEqual(0, self.ints(3)[0][0])
        self.assertTrue(self.wait_state(SCAN_STANDBY, timeout=20))
        self.assertEqual(SCAN_STANDBY, self.ints(3)[0][0])
        self.assertEqual(SCAN_STANDBY, self.ints(5)[0][0])
        self.assertEqual(100, self.ints(9, n=3)[0][2])
        stops = [args for c, args in self.event_rows() if c == "2033"]
        self.assertEqual(1, len(stops))
        scanned = int(stops[0].split("||")[0])
        self.assertLess(scanned, 40)

    def test_3_sub_folders(self):
        root = os.path.join(WORK, "tree")
        for d in ("x/y", "z", "w/v/u"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        q8test.write_file(os.path.join(root, "file"), b"f")
        q8test.write_file(os.path.join(root, "x", "only-a-file"), b"f")
        os.symlink("/usr", os.path.join(root, "link"))
        os.symlink("/usr", os.path.join(root, "z", "link"))
        (count,), text = self.ints(15, root.encode() + b"\0")
        entries = [e for e in text.decode().split("|") if e]
        self.assertEqual(count, len(entries))
        self.assertEqual({"x#1", "z#0", "w#1"}, set(entries))
        # Only what was received counts: a body without its NUL.
        (count,), text = self.ints(15, root.encode())
        self.assertEqual(3, count)
        for missing in (b"/no/such/folder\0", os.path.join(root, "file").encode() + b"\0", b""):
            self.assertEqual(b"", self.request(15, missing))
        (count,), text = self.ints(15, b"/\0")
        names = {e.split("#")[0] for e in text.decode().split("|") if e}
        self.assertFalse({n for n in names if n.startswith(("proc", "sys"))})
        self.assertIn("usr", names)

    def test_4_sigterm_finishes_the_path_and_takes_no_more_items(self):
        first, _ = self.make_tree("t1", 12, 0)
        second, _ = self.make_tree("t2", 2, 0)
        ends_before = len([c for c, _ in self.event_rows() if c in ("2020", "2033")])
        done_before = q8test.logcat(self.event).count("OxaScan Success.")
        self.assertEqual(0, self.start_scan([first, second]))
        self.assertTrue(self.wait_state(SCAN_ING))
        with open("/var/run/q8mdd.pid") as f:
            pid = int(f.read().split()[0])
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(q8test.wait_for(lambda: "[sigterm] Scan Stop Run executed" in q8test.logcat(self.event)))
        self.assertTrue(q8test.wait_for(lambda: [c for c, _ in self.event_rows()][-1:] in (["1016"], ["1022"])))
        # The first folder is scanned to its end; the second is never begun.
        self.assertTrue(q8test.wait_for(
            lambda: q8test.logcat(self.event).count("OxaScan Success.") == done_before + 1, timeout=30))
        time.sleep(1.5)  # the scan thread would take the next item within a second
        text = q8test.logcat(self.event)
        self.assertNotIn(f"Scan Run [{second}]", text)
        self.assertEqual(ends_before, len([c for c, _ in self.event_rows() if c in ("2020", "2033")]))
        # The server still answers; the job never reached its end item.
        self.assertEqual((1, SCAN_ING), self.status())
        os.kill(pid, 0)  # still running


if __name__ == "__main__":
    unittest.main(verbosity=2)
