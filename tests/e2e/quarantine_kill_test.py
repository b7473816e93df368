"""Nothing is lost to a kill during a quarantining scan: 400 EICAR files are
scanned with auto-cure and quarantine (the stand-in engine's per-file delay
keeps the scan going for seconds), and q8mdd is killed with SIGKILL part-way.
Afterwards every infected file is either still in place or has a quarantine
copy with its row; every quarantine file has its row or is reported (and
kept) by the next start; the database passes its integrity check."""

import os
import shutil
import sqlite3
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

EICAR = q8test.EICAR
WORK = "/root/quarantine_kill"
FILES = 400
DELAY_MS = 10
KILL_AFTER = 120  # cured files before the kill


def integrity(db):
    con = sqlite3.connect(db, timeout=30)
    try:
        return con.execute("PRAGMA integrity_check").fetchall()
    finally:
        con.close()


class KillDuringQuarantine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        q8test.set_conf(cls.conf, LogLevel=5)
        q8test.write_engine_cfg(cls.prefix, test_scan_delay_ms=DELAY_MS)
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")
        cls.event = os.path.join(cls.prefix, "log", "event.log")
        shutil.rmtree(WORK, ignore_errors=True)
        cls.paths = [os.path.join(WORK, f"d{i % 8}", f"eicar{i:03d}.com") for i in range(FILES)]
        for p in cls.paths:
            q8test.write_file(p, EICAR)
        q8test.start_q8mdd(cls.prefix, cls.conf, engine=True)
        (cls.folder,) = q8test.db_query(cls.db, "SELECT quarantine_path FROM info WHERE no = 1")[0]
        q8test.db_execute(cls.db, "UPDATE scan_option SET auto_cure = 1, move_quarantine = 1, cure_option = 2 "
                          "WHERE no = 1")

    @classmethod
    def tearDownClass(cls):
        q8test.kill_daemon()
        shutil.rmtree(WORK, ignore_errors=True)

    def remaining(self):
        return sum(1 for p in self.paths if os.path.exists(p))

    def rows(self):
        """backup_file -> (file_path, file_name) of every quarantine row."""
        return {b: (d, n) for b, d, n in q8test.db_query(
            self.db, "SELECT backup_file, file_path, file_name FROM quarantine")}

    def test_kill_mid_scan_loses_nothing(self):
        c = q8test.Client()
        try:
            _, _, body = c.request(1, struct.pack("=ii", 0, 1) + (WORK + "|").encode())
        finally:
            c.close()
        self.assertEqual(0, struct.unpack_from("=i", body)[0])
        self.assertTrue(q8test.wait_for(lambda: self.remaining() <= FILES - KILL_AFTER, timeout=120, step=0.01))
        q8test.kill_daemon()
        left = self.remaining()
        self.assertGreater(left, 0, "the scan ended before the kill")

        self.assertEqual([("ok",)], integrity(self.db))
        # The quarantine's running total changes in the statement that changes
        # a row: a kill leaves it the sum of the rows that are there.
        self.assertEqual(q8test.db_query(self.db, "SELECT SUM(MAX(COALESCE(backup_disk_size, file_size, 0), 0)) "
                                                  "FROM quarantine"),
                         q8test.db_query(self.db, "SELECT total FROM quarantine_weight"))
        rows = self.rows()
        stored = set(os.listdir(self.folder))
        unrecorded = stored - set(rows)

        # Every infected file is in place, or has its copy and its row.
        by_source = {(d, n): b for b, (d, n) in rows.items()}
        for p in self.paths:
            if os.path.exists(p):
                continue
            key = (os.path.dirname(p), os.path.basename(p))
            self.assertTrue(key in by_source, f"{p} is gone without a quarantine row")
            backup = os.path.join(self.folder, by_source[key])
            with open(backup, "rb") as f:
                self.assertEqual(b"Q8BACKUP" + struct.pack("<i", 1) + bytes(b ^ 0xFF for b in EICAR), f.read(),
                                 backup)

        # The next start reports the copies without a row and keeps them; one
        # such copy is planted, since the kill rarely lands between a copy and
        # its row.
        planted = "ORG_planted"
        q8test.write_file(os.path.join(self.folder, planted),
                          b"Q8BACKUP" + struct.pack("<i", 1) + bytes(b ^ 0xFF for b in EICAR), 0o600)
        unrecorded.add(planted)
        os.unlink("/var/run/q8mdd.pid")
        q8test.start_q8mdd(self.prefix, self.conf)
        for name in unrecorded:
            line = f"Quarantine file without a row (kept) : {os.path.join(self.folder, name)}"
            self.assertTrue(q8test.wait_for(lambda: line in q8test.logcat(self.event), timeout=20), line)
            self.assertTrue(os.path.exists(os.path.join(self.folder, name)))
        self.assertEqual([("ok",)], integrity(self.db))
        print(f"killed with {left} of {FILES} files left; {len(rows)} rows, "
              f"{len(unrecorded) - 1} copies without a row", file=sys.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
