"""The quarantine size trim of q8mdd: with the smallest size setting (100 MiB)
and twelve quarantined files of 9 MiB each, the schedule thread's trim (every
31 passes, the first about half a minute after start) removes the ten oldest
quarantine rows and their files and keeps the two newest."""
# labels: slow

import os
import shutil
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

WORK = "/root/trimjob"
SCAN_STANDBY = 1
SIZE_CODE_100_MIB = 400000
FILES = 12                     # 12 x 9 MiB is over 100 MiB; 11 x 9 MiB is not
FILE_SIZE = 9 * 1024 * 1024
TRIMMED = 10                   # rows one trim pass removes
# A test signature of the stand-in engine: curable, deleted to clean.
PATTERN = b"Q8-QUARANTINE-TRIM-TEST-PATTERN"
SIGNATURE = f"signature = Trim-Test | 0x22000042 | 0x22000000 | 0x200 | 1 | hex:{PATTERN.hex()}\n"


class QuarantineTrim(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")
        cls.quarantine = os.path.join(cls.prefix, "quarantine")
        engine = os.path.join(cls.prefix, "system", "oxa")
        with open(os.path.join(engine, "trim_sig.dat"), "w") as f:
            f.write("version = 1.0.0.1\nbuild = 1\ndate = 2026.12.13.1\n" + SIGNATURE)
        with open(os.path.join(engine, "oxa_mmgr.cfg"), "w") as f:
            f.write("[common]\nsignature_file = trim_sig.dat\n[unix]\ntest_scan_delay_ms = 0\n")
        for name in ("trim_sig.dat", "oxa_mmgr.cfg"):
            os.chmod(os.path.join(engine, name), 0o644)
        shutil.rmtree(WORK, ignore_errors=True)
        q8test.start_q8mdd(cls.prefix, cls.conf, engine=True)

    @classmethod
    def tearDownClass(cls):
        q8test.kill_daemon()
        shutil.rmtree(WORK, ignore_errors=True)

    @classmethod
    def query(cls, sql, args=()):
        return q8test.db_query(cls.db, sql, args)

    def ints(self, ptype, body=b"", n=1):
        c = q8test.Client()
        try:
            start, rtype, rbody = c.request(ptype, body)
        finally:
            c.close()
        self.assertEqual((b"#", ptype + 1), (start, rtype))
        return struct.unpack_from(f"={n}i", rbody)

    def rows(self):
        return self.query("SELECT no, backup_file FROM quarantine WHERE file_path = ? ORDER BY no", (WORK,))

    def test_trim_removes_the_oldest_rows_and_their_files(self):
        q8test.db_execute(self.db, "UPDATE info SET quarantine_path = ?, quarantine_size = ? WHERE no = 1",
                          (self.quarantine, SIZE_CODE_100_MIB))
        q8test.db_execute(self.db, "UPDATE scan_option SET auto_cure = 1, move_quarantine = 1, cure_option = 2 "
                          "WHERE no = 1")
        os.makedirs(WORK)
        for i in range(FILES):
            # Sparse: the sizes count, the memory does not.
            with open(os.path.join(WORK, f"big{i:02d}.bin"), "wb") as f:
                f.write(PATTERN)
                f.truncate(FILE_SIZE)
        body = struct.pack("=ii", 0, 1) + (WORK + "|").encode()
        self.assertEqual(0, self.ints(1, body)[0])
        self.assertTrue(q8test.wait_for(lambda: self.ints(11, n=2)[1] == SCAN_STANDBY, timeout=120, step=0.2))
        self.assertEqual([], os.listdir(WORK), "every file was cleaned")

        # All twelve rows reach the database before any trim can act: eleven
        # files are not over the limit.
        self.assertTrue(q8test.wait_for(lambda: len(self.rows()) == FILES, timeout=20), self.rows())
        before = self.rows()
        self.assertEqual([FILE_SIZE] * FILES,
                         [s for (s,) in self.query("SELECT file_size FROM quarantine WHERE file_path = ? "
                                                   "ORDER BY no", (WORK,))])
        for _, backup in before:
            self.assertTrue(os.path.isfile(os.path.join(self.quarantine, backup)), backup)

        # One pass takes the ten oldest; the two left are under the limit and stay.
        self.assertTrue(q8test.wait_for(lambda: len(self.rows()) == FILES - TRIMMED, timeout=100, step=0.5),
                        self.rows())
        self.assertEqual(before[TRIMMED:], self.rows())
        for _, backup in before[:TRIMMED]:
            self.assertFalse(os.path.exists(os.path.join(self.quarantine, backup)), backup)
        for _, backup in before[TRIMMED:]:
            self.assertTrue(os.path.isfile(os.path.join(self.quarantine, backup)), backup)
        self.assertEqual(sorted(b for _, b in before[TRIMMED:]), sorted(os.listdir(self.quarantine)))


if __name__ == "__main__":
    unittest.main(verbosity=2)
