"""What root writes on a user's file's behalf keeps the file's holes and stays
within bounds. An ordinary user (uid 65534) writes a tar of a few KiB on disk
but over 1 GiB long: EICAR first, then a member that is all hole, then a
small one. Cleaned by `q8scan -a` (also killed once the journal is in place
and once the rewrite is done, the moments each of the clean journal and the
archive are at their largest), and by the real-time monitor at its defaults
(cure and quarantine on): the clean journal folder and the quarantine folder
never hold more than 64 MiB, the tar never grows by more than 64 MiB, and the
outcome is reported: here the member is taken out in place (cleaned); the
monitor takes the tar when the user reads it. The quarantine copy restored
gives the user's tar back, its hole still a hole."""

import os
import struct
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402
import clean_kill_test  # noqa: E402  (its q8scan set-up)

WORK = clean_kill_test.WORK
NOBODY = 65534
HOLE = 1 << 30
BOUND = 64 << 20
KILLED_IN_PLACE, KILLED_REWRITTEN = 2, 4  # the engine's kill stages (clean_journal.h)
VIRUS_LOG_CLEANED = 3
MEMBERS = [("eicar.com", q8test.EICAR), ("hole.bin", HOLE), ("after.txt", b"written after the hole\n" * 50)]


class Peak:
    """Samples the allocated size of paths while a step runs, keeping the largest."""

    def __init__(self, *paths):
        self.paths, self.peak = paths, {p: 0 for p in paths}
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            self.sample()
            self.stop.wait(0.002)

    def sample(self):
        for p in self.paths:
            try:
                self.peak[p] = max(self.peak[p], q8test.allocated(p))
            except OSError:
                pass  # a file removed while it was walked

    def end(self):
        self.stop.set()
        self.thread.join()
        self.sample()
        return self.peak


def user_tar(folder):
    """The user's tar in a folder of theirs; its data pieces and size."""
    os.makedirs(folder)
    os.chown(folder, NOBODY, NOBODY)
    tar = os.path.join(folder, "pack.tar")
    pieces, size = q8test.write_sparse_tar(tar, MEMBERS, uid=NOBODY)
    return tar, pieces, size


def cleaned(pieces, size):
    """The tar without its first member (its header and one block of data)."""
    return [(o - 1024, d) for o, d in pieces[1:]], size - 1024


class SparseClean(clean_kill_test.Q8scanCase):
    def assert_bounded(self, peak, tar, before):
        self.assertLessEqual(peak[self.journal], BOUND, "clean journal")
        self.assertLessEqual(peak[tar] - before, BOUND, "growth of the tar")

    def test_1_q8scan_cleans_in_place_within_bounds(self):
        for stage in (KILLED_IN_PLACE, KILLED_REWRITTEN, None):
            with self.subTest(stage=stage):
                tar, pieces, size = user_tar(os.path.join(WORK, f"q8scan{stage}"))
                self.assertEqual(NOBODY, os.stat(tar).st_uid)
                before = q8test.allocated(tar)
                self.assertLess(before, 1 << 20)
                if stage:
                    q8test.write_engine_cfg(self.prefix, test_clean_kill_stage=stage)
                else:
                    q8test.write_engine_cfg(self.prefix)
                peak = Peak(self.journal, tar)
                r = self.q8scan_run("-a", tar)
                out = r.stdout.decode(errors="replace")
                if stage:
                    # Killed where the journal, or the rewritten tar, is whole.
                    self.assertEqual(-9, r.returncode, out[-2000:])
                    self.assertGreater(q8test.allocated(self.journal), 0)
                    q8test.write_engine_cfg(self.prefix)
                    self.assertEqual(0, self.q8scan_run(os.path.join(WORK, "empty")).returncode)
                else:
                    self.assertEqual(0, r.returncode, out[-2000:])
                    self.assertIn(f"Infected Virus Path: {tar}/eicar.com\n", out)
                    self.assertIn("Clean Result - Success!", out)
                self.assert_bounded(peak.end(), tar, before)
                if stage == KILLED_IN_PLACE:
                    self.assertTrue(q8test.holds(tar, pieces, size), "put back as it was")
                else:
                    self.assertTrue(q8test.holds(tar, *cleaned(pieces, size)), "cleaned")
                self.assertLess(q8test.allocated(tar), before + (1 << 20))
                self.assertEqual([], os.listdir(self.journal))

    def test_2_the_monitor_at_its_defaults_quarantines_and_cleans_within_bounds(self):
        q8test.write_engine_cfg(self.prefix)
        conf = os.path.join(self.prefix, "conf", "q8mdd.conf")
        db = os.path.join(self.prefix, "db", "q8md.db")
        q8test.start_q8mdd(self.prefix, conf, engine=True)
        (quarantine,) = q8test.db_query(db, "SELECT quarantine_path FROM info WHERE no = 1")[0]
        # Written whole before the monitor runs: a scan of the tar half
        # written would find it infected but not yet a tar it can clean (and
        # rightly say so), and the scan after its last write would clean it.
        tar, pieces, size = user_tar(os.path.join(WORK, "monitor"))
        before = q8test.allocated(tar)
        monitor = q8test.start_monitor(self.prefix, db)
        try:
            peak = Peak(self.journal, quarantine, tar)
            # The user reads it: the monitor takes it at that open.
            subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                            "/usr/bin/head", "-c", "1", tar], stdout=subprocess.DEVNULL, check=True, timeout=60)
            rows = lambda: q8test.db_query(db, "SELECT status FROM virus_log WHERE file_name = ?", (tar,))
            self.assertTrue(q8test.wait_for(lambda: rows(), timeout=60), "no outcome reported")
            self.assertTrue(q8test.wait_for(lambda: q8test.allocated(self.journal) == 0, timeout=30))
            top = peak.end()
        finally:
            q8test.stop_monitor(monitor)
        self.assertEqual([(VIRUS_LOG_CLEANED,)], rows())
        self.assertLessEqual(top[quarantine], BOUND, "quarantine")
        self.assert_bounded(top, tar, before)
        self.assertTrue(q8test.holds(tar, *cleaned(pieces, size)))
        # The quarantine copy of the whole tar: its data only (version 2).
        (no, backup, fsize) = q8test.db_query(
            db, "SELECT no, backup_file, file_size FROM quarantine WHERE file_name = ?", ("pack.tar",))[0]
        self.assertEqual(size, fsize)
        with open(os.path.join(quarantine, backup), "rb") as f:
            self.assertEqual(b"Q8BACKUP\x02\x00\x00\x00", f.read(12))
        self.assertLess(q8test.allocated(os.path.join(quarantine, backup)), 1 << 20)
        # Restored over the cleaned tar (the monitor is off by now): the
        # user's tar as it was, its hole a hole.
        c = q8test.Client()
        try:
            _, _, body = c.request(81, struct.pack("=iii", no, 1, 0))
        finally:
            c.close()
        self.assertEqual(0, struct.unpack_from("=i", body)[0])
        self.assertTrue(q8test.holds(tar, pieces, size))
        self.assertLess(q8test.allocated(tar), 1 << 20)
        self.assertEqual(NOBODY, os.stat(tar).st_uid)


if __name__ == "__main__":
    unittest.main(verbosity=2)
