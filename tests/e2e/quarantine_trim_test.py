"""The quarantine's size limit, with q8mdd and the real-time monitor at its
defaults (cure and quarantine on) and users writing detections in /tmp:

- an entry weighs what its copy takes on disk: twelve entries of bob's, then
  a file of uid 65534 that is 1 GiB long with 8 KiB of data (far below the
  500 MiB limit on disk): the periodic trims, run every few seconds here,
  take none of bob's entries or copies, and one of them is restored; entries
  without a weight, as an older installation left them, are weighed by their
  copies when q8mdd starts, before its first trim;
- the limit holds at every copy: with the limit at 100 MiB, uid 65534 writes
  files of 10 MiB with a detection back to back, and the quarantine folder
  never holds more than the limit plus one copy (the one written before the
  oldest entries make way for it), while the periodic trim does not run; a
  detection of bob's after them is still cured and copied."""

import os
import shutil
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402
from sparse_clean_test import Peak  # noqa: E402

WORK = "/tmp/qtrim"
BOB, NOBODY = 1500, 65534
MIB = 1 << 20
LIMIT_100_MIB, SIZE_CODE_100_MIB = 100 * MIB, 400000
VIRUS_LOG_CURED, SCAN_TYPE_REALTIME = 3, 4
# A test signature of the stand-in engine: curable, deleted to clean.
PATTERN = b"Q8-QUARANTINE-TRIM-TEST-PATTERN"
SIGNATURE = f"signature = Trim-Test | 0x22000042 | 0x22000000 | 0x200 | 1 | hex:{PATTERN.hex()}\n"
# Writes files as the user running it, one after another, each given as
# "path:length:offset,count,seed:..." : pieces of data (the detection pattern,
# then bytes made from the seed, none of them zero) over holes.
WRITER = ("import os, sys\n"
          "for arg in sys.argv[1:]:\n"
          "    path, size, *pieces = arg.split(':')\n"
          "    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)\n"
          "    for p in pieces:\n"
          "        at, n, seed = map(int, p.split(','))\n"
          "        head = " + repr(PATTERN) + "\n"
          "        body = bytes((i * 131 + seed) & 0xFF or 1 for i in range(65536))\n"
          "        data = (head + body * (n // len(body) + 1))[:n]\n"
          "        os.pwrite(fd, data, at)\n"
          "    os.ftruncate(fd, int(size))\n"
          "    os.close(fd)\n")


def write_as(uid, *files):
    """Writes files (path, length, [(offset, count)]) as uid, back to back;
    each piece starts with the detection pattern."""
    args = [f"{path}:{size}:" + ":".join(f"{at},{n},{i}" for at, n in pieces) for i, (path, size, pieces)
            in enumerate(files)]
    subprocess.run(["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "/usr/bin/python3", "-c",
                    WRITER, *args], check=True, timeout=120)


def user_folder(name, uid):
    folder = os.path.join(WORK, name)
    os.makedirs(folder)
    os.chown(folder, uid, uid)
    return folder


class QuarantineCase(unittest.TestCase):
    """q8mdd (env: its environment) and the monitor from a fresh install tree
    with the test signature, the quarantine folder in the tree."""

    env = None

    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")
        cls.quarantine = os.path.join(cls.prefix, "quarantine")
        engine = os.path.join(cls.prefix, "system", "oxa")
        q8test.write_file(os.path.join(engine, "trim_sig.dat"),
                          "version = 1.0.0.1\nbuild = 1\ndate = 2026.12.13.1\n" + SIGNATURE)
        q8test.write_engine_cfg(cls.prefix, signature_file="trim_sig.dat", test_scan_delay_ms=0)
        # A database and a quarantine of its own, at their defaults.
        for folder in (os.path.dirname(cls.db), cls.quarantine, WORK):
            shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(WORK)
        q8test.start_q8mdd(cls.prefix, cls.conf, env=cls.env, engine=True)
        q8test.db_execute(cls.db, "UPDATE info SET quarantine_path = ? WHERE no = 1", (cls.quarantine,))
        cls.monitor = q8test.start_monitor(cls.prefix, cls.db)

    @classmethod
    def tearDownClass(cls):
        q8test.stop_monitor(cls.monitor)
        q8test.kill_daemon()
        shutil.rmtree(WORK, ignore_errors=True)

    @classmethod
    def query(cls, sql, args=()):
        return q8test.db_query(cls.db, sql, args)

    def entries(self, folder):
        """(no, backup_file, file_name) of the entries of files of a folder, oldest first."""
        return self.query("SELECT no, backup_file, file_name FROM quarantine WHERE file_path = ? ORDER BY no",
                          (folder,))

    def cured(self, paths, timeout=60):
        """Waits until each path is gone and its detection reported cured."""
        def done():
            rows = {p: self.query("SELECT status, scan_type FROM virus_log WHERE file_name = ?", (p,))
                    for p in paths}
            return all((VIRUS_LOG_CURED, SCAN_TYPE_REALTIME) in r for r in rows.values())
        self.assertTrue(q8test.wait_for(done, timeout=timeout, step=0.1), f"not all cured: {paths}")
        self.assertEqual([], [p for p in paths if os.path.lexists(p)])


class SparseFile(QuarantineCase):
    # Every schedule second is 100 ms: a trim pass every few seconds.
    env = dict(os.environ, Q8_TEST_SCHEDULE_SECOND_MS="100")

    def trim_passes(self, n):
        """Returns after the schedule thread ran n more quarantine trims. The
        log-table trim runs in the same pass just before it: with no room for
        event rows, a row put in goes at the next pass, so a second row that
        goes was taken one whole pass after the first."""
        q8test.db_execute(self.db, "UPDATE info SET event_log_size = 0 WHERE no = 1")
        for _ in range(n + 1):
            q8test.db_execute(self.db, "INSERT INTO event_log2_code (time, level, type, code, args) "
                              "VALUES ('2026-01-01 00:00:00', 8, 'probe', 'trim-probe', '')")
            self.assertTrue(q8test.wait_for(
                lambda: self.query("SELECT count(*) FROM event_log2_code WHERE code = 'trim-probe'") == [(0,)],
                timeout=60, step=0.1), "no trim pass")

    def test_a_sparse_file_trims_nobodys_entries(self):
        bob = user_folder("bob", BOB)
        paths = [os.path.join(bob, f"doc{i:02d}.bin") for i in range(12)]
        write_as(BOB, *[(p, 5000, [(0, 5000)]) for p in paths])
        self.cured(paths)
        self.assertTrue(q8test.wait_for(lambda: len(self.entries(bob)) == 12, timeout=20), self.entries(bob))
        before = self.entries(bob)

        other = user_folder("nobody-sparse", NOBODY)
        big = os.path.join(other, "big.bin")
        write_as(NOBODY, (big, 1 << 30, [(0, 8192)]))
        self.cured([big])
        rows = self.query("SELECT file_size, backup_disk_size, backup_file FROM quarantine WHERE file_path = ?",
                          (other,))
        self.assertEqual(1, len(rows), rows)
        size, weight, backup = rows[0]
        self.assertEqual(1 << 30, size, "the original's size, as shown and restored")
        self.assertEqual(q8test.allocated(os.path.join(self.quarantine, backup)), weight)
        self.assertLess(weight, MIB)

        self.trim_passes(2)
        self.assertEqual(before, self.entries(bob))
        for _, backup, _ in before:
            self.assertTrue(os.path.isfile(os.path.join(self.quarantine, backup)), backup)
        # Restored with the monitor off, which would take the file again.
        q8test.stop_monitor(self.monitor)
        no, _, name = before[0]
        c = q8test.Client()
        try:
            _, _, body = c.request(81, struct.pack("=iii", no, 0, 0))
        finally:
            c.close()
        self.assertEqual((0, f"{bob}|{name}"), (struct.unpack_from("=i", body)[0], body[4:].decode()))
        path = os.path.join(bob, name)
        st = os.stat(path)
        self.assertEqual((5000, BOB), (st.st_size, st.st_uid))
        with open(path, "rb") as f:
            self.assertTrue(f.read().startswith(PATTERN))


    def test_b_entries_without_a_weight_are_weighed_at_start(self):
        # As in the database of an older installation: no weights. q8mdd
        # weighs them by their copies before its first trim, which would
        # otherwise count the 1 GiB of the sparse file.
        rows = self.query("SELECT no, backup_file FROM quarantine ORDER BY no")
        self.assertEqual(12, len(rows), rows)
        q8test.kill_daemon()
        q8test.db_execute(self.db, "UPDATE quarantine SET backup_disk_size = NULL")
        q8test.start_q8mdd(self.prefix, self.conf, env=self.env)
        self.trim_passes(2)
        self.assertEqual([(no, backup, q8test.allocated(os.path.join(self.quarantine, backup))) for no, backup in rows],
                         self.query("SELECT no, backup_file, backup_disk_size FROM quarantine ORDER BY no"))


class SmallLimit(QuarantineCase):
    # Real seconds: the first periodic trim comes 36 s after the start, so
    # only the copies themselves can hold the limit while the files come in.
    FILES = 20
    FILE_SIZE = 10 * MIB

    def test_back_to_back_detections_never_take_the_folder_past_the_limit(self):
        q8test.db_execute(self.db, "UPDATE info SET quarantine_size = ? WHERE no = 1", (SIZE_CODE_100_MIB,))
        other = user_folder("nobody-dumps", NOBODY)
        paths = [os.path.join(other, f"dump{i:02d}.bin") for i in range(self.FILES)]
        peak = Peak(self.quarantine)
        write_as(NOBODY, *[(p, self.FILE_SIZE, [(0, self.FILE_SIZE)]) for p in paths])
        self.cured(paths, timeout=120)
        top = peak.end()[self.quarantine]

        weights = [w for (w,) in self.query("SELECT backup_disk_size FROM quarantine WHERE file_path = ?",
                                            (other,))]
        self.assertTrue(weights)
        one_copy = max(weights)
        self.assertLess(one_copy, self.FILE_SIZE + MIB)
        self.assertLessEqual(top, LIMIT_100_MIB + one_copy, f"peak {top}")
        self.assertLessEqual(q8test.allocated(self.quarantine), LIMIT_100_MIB)
        # Each entry weighs what its copy takes, and no more of them made way
        # than the copies needed.
        rows = self.query("SELECT backup_file, backup_disk_size FROM quarantine")
        self.assertEqual(q8test.allocated(self.quarantine), sum(w for _, w in rows))
        self.assertEqual(sorted(b for b, _ in rows), sorted(os.listdir(self.quarantine)))
        self.assertGreater(q8test.allocated(self.quarantine), LIMIT_100_MIB - one_copy)

        bob = user_folder("bob-after", BOB)
        mine = os.path.join(bob, "report.bin")
        write_as(BOB, (mine, self.FILE_SIZE, [(0, self.FILE_SIZE)]))
        self.cured([mine])
        rows = self.query("SELECT backup_file FROM quarantine WHERE file_path = ? AND file_name = 'report.bin'",
                          (bob,))
        self.assertEqual(1, len(rows), rows)
        self.assertTrue(os.path.isfile(os.path.join(self.quarantine, rows[0][0])))
        self.assertLessEqual(q8test.allocated(self.quarantine), LIMIT_100_MIB)


if __name__ == "__main__":
    unittest.main(verbosity=2)
