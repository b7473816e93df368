"""The monitor's five scan workers with the stand-in engine and a running
q8mdd: an infected file removed with its quarantine copy and a cleaned row,
kept and reported with cure off, an allowed name acted on not at all, and a
batch of one user's files each scanned once, shared out over the workers
while one is kept for another user's file, which goes ahead of them."""

import os
import queue
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402


class Workers:
    def __init__(self, prefix, *options):
        exe = os.path.join(q8test.BUILD, "tests", "q8fbmon_probe")
        engine = os.path.join(prefix, "system", "oxa")
        self.p = subprocess.Popen([exe, "scan", engine, os.path.join(prefix, "log"), *options],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/tmp")
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        first = self.lines.get(timeout=60)
        if first != "ready":
            raise AssertionError(f"workers did not start: {first}")

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line.rstrip("\n"))

    def scan(self, *paths):
        for path in paths:
            self.p.stdin.write(path + "\n")
        self.p.stdin.flush()

    def done(self, count, timeout=20):
        out = []
        end = time.monotonic() + timeout
        while len(out) < count and time.monotonic() < end:
            try:
                line = self.lines.get(timeout=max(0.1, end - time.monotonic()))
            except queue.Empty:
                break
            if line.startswith("done="):
                path, worker, outcome = line[5:].rsplit(" ", 2)
                out.append((path, int(worker.split("=")[1]), int(outcome.split("=")[1])))
        return out

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=60)
        self.p.stdout.close()


class ScanWorkers(q8test.DaemonCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")
        cls.quarantine = os.path.join(cls.prefix, "quarantine")
        q8test.db_execute(cls.db, "UPDATE info SET quarantine_path = ?", (cls.quarantine,))

    def rows(self, path):
        return q8test.db_query(self.db, "SELECT virus_name, status, scan_type FROM virus_log WHERE file_name = ?",
                               (path,))

    def test_cure_on_removes_with_a_quarantine_copy(self):
        path = "/tmp/w1/eicar.com"
        q8test.write_file(path, q8test.EICAR)
        before = set(os.listdir(self.quarantine)) if os.path.isdir(self.quarantine) else set()
        w = Workers(self.prefix, "--cure", "1", "--quarantine", "1")
        try:
            t0 = time.monotonic()
            w.scan(path)
            self.assertEqual([(path, 2)], [(p, o) for p, _, o in w.done(1)])
            # No stall: a generous bound, which a busy machine keeps.
            self.assertLess(time.monotonic() - t0, 10.0)
        finally:
            w.close()
        self.assertFalse(os.path.exists(path))
        self.assertTrue(q8test.wait_for(lambda: self.rows(path) == [("EICAR-Test-File", 3, 4)], timeout=3))
        new = set(os.listdir(self.quarantine)) - before
        self.assertEqual(1, len(new))
        with open(os.path.join(self.quarantine, new.pop()), "rb") as f:
            self.assertTrue(f.read().startswith(b"Q8BACKUP"))

    def test_cure_off_keeps_and_reports(self):
        path = "/tmp/w2/eicar.com"
        q8test.write_file(path, q8test.EICAR)
        w = Workers(self.prefix, "--cure", "0")
        try:
            w.scan(path)
            self.assertEqual([(path, 4)], [(p, o) for p, _, o in w.done(1)])
        finally:
            w.close()
        self.assertTrue(os.path.exists(path))
        self.assertTrue(q8test.wait_for(lambda: self.rows(path) == [("EICAR-Test-File", 4, 4)], timeout=3))

    def test_allowed_name_sends_nothing(self):
        path = "/tmp/w3/eicar.com"
        q8test.write_file(path, q8test.EICAR)
        w = Workers(self.prefix, "--cure", "1", "--allow", "eicar-test-FILE")
        try:
            w.scan(path)
            self.assertEqual([(path, 4)], [(p, o) for p, _, o in w.done(1)])
        finally:
            w.close()
        time.sleep(1.5)  # one pass of q8mdd's batch writer
        self.assertTrue(os.path.exists(path))
        self.assertEqual([], self.rows(path))

    def test_fifty_files_each_once_and_another_users_file_ahead(self):
        paths = [f"/tmp/w4/f{i:02d}.txt" for i in range(50)]
        for p in paths:
            q8test.write_file(p, f"clean {p}\n")
        # Queued last, by another user's file (its owner's turn).
        other = "/tmp/w4/other.txt"
        q8test.write_file(other, "clean, another user's\n")
        os.chown(other, 4402, 4402)
        # Each scan takes a while, so the batch is shared out.
        q8test.write_engine_cfg(self.prefix, test_scan_delay_ms=50)
        w = Workers(self.prefix)
        try:
            w.scan(*paths, other)
            got = w.done(51, timeout=30)
        finally:
            w.close()
            q8test.write_engine_cfg(self.prefix)
        self.assertEqual(sorted(paths + [other]), sorted(p for p, _, _ in got))
        self.assertEqual({0}, {o for _, _, o in got})
        # Shared out over several workers (one user's files hold four at
        # most), and the other user's file did not wait for the batch.
        self.assertGreater(len({wk for _, wk, _ in got}), 1)
        self.assertLess([p for p, _, _ in got].index(other), 10)


if __name__ == "__main__":
    unittest.main(verbosity=2)
