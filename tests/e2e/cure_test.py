"""Cleaning and quarantine through q8mdd: automatic cure with quarantine of an
EICAR file owned by another user, the quarantine row and file, the virus-log
rows, restore (request 81); cure off, then cure start (17) and cure result
(21) by detection index; an immutable EICAR file cleaned on the second try;
a tar holding EICAR files removed whole, left alone by the archive cure
option, and cleaned member by member with archive scanning off."""

import io
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

EICAR = q8test.EICAR
WORK = "/root/curejob"
SCAN_STANDBY = 1
OTHER_UID = OTHER_GID = 65534  # nobody / nogroup


class Cure(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        q8test.set_conf(cls.conf, LogLevel=8)
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")
        cls.virus = os.path.join(cls.prefix, "log", "virus.log")
        cls.quarantine = os.path.join(cls.prefix, "quarantine")
        shutil.rmtree(WORK, ignore_errors=True)
        q8test.start_q8mdd(cls.prefix, cls.conf, engine=True)
        # The folder is read again at every job start.
        cls.execute("UPDATE info SET quarantine_path = ? WHERE no = 1", (cls.quarantine,))

    @classmethod
    def tearDownClass(cls):
        q8test.kill_daemon()
        shutil.rmtree(WORK, ignore_errors=True)

    @classmethod
    def query(cls, sql, args=()):
        return q8test.db_query(cls.db, sql, args)

    @classmethod
    def execute(cls, sql, args=()):
        q8test.db_execute(cls.db, sql, args)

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

    def options(self, auto_cure, move_quarantine, compress_option=0, compress_use=0):
        self.execute("UPDATE scan_option SET auto_cure = ?, move_quarantine = ?, cure_option = 2, "
                     "compress_option = ?, compress_use = ? WHERE no = 1",
                     (auto_cure, move_quarantine, compress_option, compress_use))

    def scan(self, folder):
        body = struct.pack("=ii", 0, 1) + (folder + "|").encode()
        self.assertEqual(0, self.ints(1, body)[0][0])
        self.assertTrue(self.wait_standby())

    def wait_standby(self):
        return q8test.wait_for(lambda: self.ints(11, n=2)[0][1] == SCAN_STANDBY, timeout=60, step=0.1)

    def virus_statuses(self, path):
        return [s for (s,) in self.query("SELECT status FROM virus_log WHERE file_name = ? ORDER BY no", (path,))]

    def virus_rows_below(self, folder):
        return [(name, status) for (name, status) in
                self.query("SELECT file_name, status FROM virus_log WHERE file_name LIKE ? ORDER BY no",
                           (folder + "/%",))]

    @staticmethod
    def make_tar(folder):
        """An uncompressed tar with two EICAR members and a clean one; its path and bytes."""
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "bundle.tar")
        members = [("a/eicar1.com", EICAR), ("notes.txt", b"nothing to see\n"), ("eicar2.com", EICAR)]
        with tarfile.open(path, "w", format=tarfile.USTAR_FORMAT) as t:
            for name, data in members:
                info = tarfile.TarInfo(name)
                info.size = len(data)
                info.mode = 0o644
                t.addfile(info, io.BytesIO(data))
        with open(path, "rb") as f:
            return path, f.read()

    def test_1_auto_cure_quarantines_and_restore_brings_it_back(self):
        folder = os.path.join(WORK, "auto")
        path = os.path.join(folder, "eicar.com")
        q8test.write_file(path, EICAR, 0o640)
        os.chown(path, OTHER_UID, OTHER_GID)
        self.options(1, 1)
        self.scan(folder)
        self.assertFalse(os.path.exists(path))

        self.assertTrue(q8test.wait_for(lambda: self.query("SELECT no FROM quarantine WHERE file_name = 'eicar.com'")))
        (row,) = self.query("SELECT no, file_name, file_path, file_size, userid, groupid, virus_name, status, "
                            "target, backup_file, permission, encode, time, file_time FROM quarantine "
                            "WHERE file_name = 'eicar.com'")
        no, name, fpath, size, user, group, virus, status, target, backup, perm, enc, t, ft = row
        self.assertEqual(("eicar.com", folder, len(EICAR), "nobody", "EICAR-Test-File", 1, 1, "rw-r-----", "utf-8"),
                         (name, fpath, size, user, virus, status, target, perm, enc))
        self.assertIn(group, ("nogroup", "nobody"))
        self.assertRegex(t, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        self.assertRegex(ft, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        self.assertTrue(backup.startswith("ORG_"))
        qfile = os.path.join(self.quarantine, backup)
        with open(qfile, "rb") as f:
            stored = f.read()
        self.assertEqual(b"Q8BACKUP" + struct.pack("<i", 1), stored[:12])
        self.assertEqual(bytes(b ^ 0xFF for b in EICAR), stored[12:])
        st = os.stat(qfile)
        self.assertEqual(0o600, st.st_mode & 0o7777)
        self.assertEqual(0o700, os.stat(self.quarantine).st_mode & 0o7777)

        # The detection (1, outcome pending), then the cure (3).
        self.assertTrue(q8test.wait_for(lambda: self.virus_statuses(path) == [1, 3]), self.virus_statuses(path))

        # Restore: bytes, owner and mode come back; the row and the copy go.
        (result,), text = self.ints(81, struct.pack("=iii", no, 0, 0))
        self.assertEqual(0, result)
        self.assertEqual(f"{folder}|eicar.com", text.decode())
        with open(path, "rb") as f:
            self.assertEqual(EICAR, f.read())
        st = os.stat(path)
        self.assertEqual((0o640, OTHER_UID, OTHER_GID), (st.st_mode & 0o7777, st.st_uid, st.st_gid))
        self.assertFalse(os.path.exists(qfile))
        self.assertEqual([], self.query("SELECT no FROM quarantine WHERE no = ?", (no,)))
        # The row is gone: a second restore cannot read it.
        self.assertEqual(1, self.ints(81, struct.pack("=iii", no, 0, 0))[0][0])
        os.unlink(path)

    def test_2_cure_off_then_cure_start_by_index(self):
        folder = os.path.join(WORK, "manual")
        path = os.path.join(folder, "eicar.com")
        q8test.write_file(path, EICAR)
        self.options(0, 0)
        self.scan(folder)
        self.assertTrue(os.path.exists(path))
        (infected, repaired, count), text = self.ints(13, struct.pack("=i", 0), n=3)
        self.assertEqual((1, 0, 1), (infected, repaired, count))
        self.assertEqual(f"0#1#EICAR-Test-File#{path}|", text.decode())
        # Nothing is cured yet.
        self.assertEqual(((0,), b""), self.ints(21, struct.pack("=i", 0) + b"0|"))
        # Cure stop outside a cure run answers the state.
        self.assertEqual(SCAN_STANDBY, self.ints(19)[0][0])

        self.assertEqual(0, self.ints(17, struct.pack("=i", 0) + b"0|")[0][0])
        self.assertTrue(q8test.wait_for(lambda: not os.path.exists(path), timeout=30))
        self.assertTrue(self.wait_standby())
        self.assertTrue(q8test.wait_for(lambda: self.ints(21, struct.pack("=i", 0) + b"0|")[0][0] == 1))
        (count,), text = self.ints(21, struct.pack("=i", 0) + b"0|5|")
        self.assertEqual((1, "0#3|"), (count, text.decode()))
        self.assertTrue(q8test.wait_for(lambda: self.virus_statuses(path) == [1, 3]), self.virus_statuses(path))

    def test_3_immutable_file_is_cleaned_on_the_second_request(self):
        folder = os.path.join(WORK, "immutable")
        path = os.path.join(folder, "eicar.com")
        q8test.write_file(path, EICAR)
        r = subprocess.run(["chattr", "+i", path], capture_output=True)
        if r.returncode != 0:
            self.skipTest("the file system refuses chattr +i here (tmpfs or overlay)")
        try:
            self.options(1, 0)
            self.scan(folder)
            self.assertFalse(os.path.exists(path))
            self.assertTrue(q8test.wait_for(
                lambda: f"Second Clean Request Success - Delete File : {path}" in q8test.logcat(self.virus)))
        finally:
            subprocess.run(["chattr", "-i", path], capture_output=True)

    def test_4_archive_cure_removes_the_whole_archive(self):
        folder = os.path.join(WORK, "tar_cure")
        path, data = self.make_tar(folder)
        self.options(1, 1, compress_option=0, compress_use=1)
        self.scan(folder)
        self.assertFalse(os.path.exists(path))

        # The archive's own record (cured: removed), its cure outcome, then the
        # member that led to the removal and the other infected member: both
        # were read from the archive the engine opened, which is gone now.
        expected = [(path, 3), (path, 3), (path + "/a/eicar1.com", 7), (path + "/eicar2.com", 7)]
        self.assertTrue(q8test.wait_for(lambda: self.virus_rows_below(folder) == expected),
                        self.virus_rows_below(folder))
        (infected, repaired, count), _ = self.ints(13, struct.pack("=i", 0), n=3)
        self.assertEqual((1, 1, 3), (infected, repaired, count))

        # One quarantine copy of the whole archive: target 2, status 1.
        self.assertTrue(q8test.wait_for(lambda: self.query("SELECT no FROM quarantine WHERE file_name = 'bundle.tar'")))
        rows = self.query("SELECT file_path, file_size, virus_name, status, target, backup_file FROM quarantine "
                          "WHERE file_name = 'bundle.tar'")
        self.assertEqual(1, len(rows), rows)
        fpath, size, virus, status, target, backup = rows[0]
        self.assertEqual((folder, len(data), "EICAR-Test-File", 1, 2), (fpath, size, virus, status, target))
        with open(os.path.join(self.quarantine, backup), "rb") as f:
            stored = f.read()
        self.assertEqual(b"Q8BACKUP" + struct.pack("<i", 1) + bytes(b ^ 0xFF for b in data), stored)
        log = q8test.logcat(self.virus)
        self.assertIn(f"STATUS : CURE REMOVE[{path}] SUCCESS", log)
        self.assertEqual(1, log.count("RESULT : ATTR CURE END"))

    def test_5_archive_cure_option_off_leaves_the_archive(self):
        folder = os.path.join(WORK, "tar_skip")
        path, data = self.make_tar(folder)
        self.options(1, 1, compress_option=1, compress_use=1)
        self.scan(folder)
        with open(path, "rb") as f:
            self.assertEqual(data, f.read())

        # The archive's record says nothing was done by setting (4); its infected
        # members are recorded (7); nothing is cured or quarantined.
        expected = [(path, 4), (path + "/a/eicar1.com", 7), (path + "/eicar2.com", 7)]
        self.assertTrue(q8test.wait_for(lambda: self.virus_rows_below(folder) == expected),
                        self.virus_rows_below(folder))
        (infected, repaired, count), _ = self.ints(13, struct.pack("=i", 0), n=3)
        self.assertEqual((1, 0, 3), (infected, repaired, count))
        self.assertIn("STATUS : CURE SKIP ARCHIVE", q8test.logcat(self.virus))
        self.assertEqual([], self.query("SELECT no FROM quarantine WHERE file_path = ?", (folder,)))

    def test_6_archive_scanning_off_cleans_members_inside_the_archive(self):
        folder = os.path.join(WORK, "tar_unscanned")
        path, data = self.make_tar(folder)
        self.options(1, 1, compress_option=0, compress_use=0)
        self.scan(folder)
        # The archive is not handled as one: its infected members go the way of
        # a container's. One record and one quarantine copy for the archive, and
        # the engine cleans each member inside it; the clean member stays.
        self.assertTrue(q8test.wait_for(lambda: f"SKIP DETECTED_ARCHIVE_FILE : {path}" in q8test.logcat(self.virus)))
        expected = [(path, 1), (path, 3), (path, 3)]
        self.assertTrue(q8test.wait_for(lambda: self.virus_rows_below(folder) == expected),
                        self.virus_rows_below(folder))
        (infected, repaired, count), _ = self.ints(13, struct.pack("=i", 0), n=3)
        self.assertEqual((1, 1, 1), (infected, repaired, count))
        with tarfile.open(path) as t:
            self.assertEqual(["notes.txt"], t.getnames())
        self.assertTrue(q8test.wait_for(lambda: self.query("SELECT no FROM quarantine WHERE file_path = ?", (folder,))))
        rows = self.query("SELECT file_name, file_size, status, target, backup_file FROM quarantine "
                          "WHERE file_path = ?", (folder,))
        self.assertEqual(1, len(rows), rows)
        name, size, status, target, backup = rows[0]
        self.assertEqual(("bundle.tar", len(data), 1, 1), (name, size, status, target))
        with open(os.path.join(self.quarantine, backup), "rb") as f:
            self.assertEqual(bytes(b ^ 0xFF for b in data), f.read()[12:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
