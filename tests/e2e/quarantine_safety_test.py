"""A cure never loses a file to its quarantine copy, on a fresh install with
the default info row: the edition's default quarantine folder (whose parents
do not exist yet) is made, and auto-cure with quarantine leaves a copy with
its row; with a regular file in the folder's place the copy cannot be made,
so the EICAR file stays, its virus-log rows never say cured, and the event
log says why. The same for a folder another user made or could write or
rename: bob's files are never copied where alice could remove or swap them."""

import os
import shutil
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

EICAR = q8test.EICAR
WORK = "/root/quarantine_safety"
SCAN_STANDBY = 1
CURED, CURE_FAILED = 3, 5


class QuarantineOnAFreshInstall(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        q8test.set_conf(cls.conf, LogLevel=8)
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")
        cls.event = os.path.join(cls.prefix, "log", "event.log")
        shutil.rmtree(WORK, ignore_errors=True)
        q8test.start_q8mdd(cls.prefix, cls.conf, engine=True)
        # The default row, untouched: the edition's folder below /opt.
        (cls.folder,) = q8test.db_query(cls.db, "SELECT quarantine_path FROM info WHERE no = 1")[0]
        q8test.db_execute(cls.db, "UPDATE scan_option SET auto_cure = 1, move_quarantine = 1, cure_option = 2 "
                          "WHERE no = 1")

    @classmethod
    def tearDownClass(cls):
        q8test.kill_daemon()
        shutil.rmtree(WORK, ignore_errors=True)

    def query(self, sql, args=()):
        return q8test.db_query(self.db, sql, args)

    def ints(self, ptype, body=b"", n=1):
        c = q8test.Client()
        try:
            _, rtype, rbody = c.request(ptype, body)
        finally:
            c.close()
        self.assertEqual(ptype + 1, rtype)
        return struct.unpack_from(f"={n}i", rbody)

    def scan(self, folder):
        self.assertEqual(0, self.ints(1, struct.pack("=ii", 0, 1) + (folder + "|").encode())[0])
        self.assertTrue(q8test.wait_for(lambda: self.ints(11, n=2)[1] == SCAN_STANDBY, timeout=60, step=0.1))

    def virus_statuses(self, path):
        return [s for (s,) in self.query("SELECT status FROM virus_log WHERE file_name = ? ORDER BY no", (path,))]

    def test_1_default_folder_is_made_and_keeps_the_copy(self):
        self.assertTrue(self.folder.startswith("/opt/"), self.folder)
        path = os.path.join(WORK, "one", "eicar.com")
        q8test.write_file(path, EICAR)
        self.scan(os.path.dirname(path))
        self.assertFalse(os.path.exists(path))

        st = os.stat(self.folder)
        self.assertEqual((0o700, 0), (st.st_mode & 0o7777, st.st_uid))
        rows = self.query("SELECT backup_file, file_path FROM quarantine WHERE file_name = 'eicar.com'")
        self.assertEqual(1, len(rows), rows)
        backup, fpath = rows[0]
        self.assertEqual(os.path.dirname(path), fpath)
        with open(os.path.join(self.folder, backup), "rb") as f:
            self.assertEqual(b"Q8BACKUP" + struct.pack("<i", 1) + bytes(b ^ 0xFF for b in EICAR), f.read())
        self.assertTrue(q8test.wait_for(lambda: self.virus_statuses(path) == [1, CURED]), self.virus_statuses(path))

    def test_2_no_folder_no_cure(self):
        # A regular file where the folder must be: no copy can be made.
        shutil.rmtree(self.folder)
        q8test.write_file(self.folder, "in the way\n", 0o600)
        path = os.path.join(WORK, "two", "eicar.com")
        q8test.write_file(path, EICAR)
        rows_before = self.query("SELECT COUNT(*) FROM quarantine")
        self.scan(os.path.dirname(path))

        with open(path, "rb") as f:
            self.assertEqual(EICAR, f.read())
        self.assertTrue(q8test.wait_for(lambda: self.virus_statuses(path) == [1, CURE_FAILED]),
                        self.virus_statuses(path))
        self.assertEqual(rows_before, self.query("SELECT COUNT(*) FROM quarantine"))
        (infected, repaired, _count) = self.ints(13, struct.pack("=i", 0), n=3)
        self.assertEqual((1, 0), (infected, repaired))
        log = q8test.logcat(self.event)
        self.assertIn(f"Failed to make directory : {self.folder} (20 - Not a directory)", log)
        self.assertIn(f"Quarantine copy failed, cure cancelled and file kept : {path}", log)

    def test_3_a_folder_others_could_change_is_refused(self):
        alice, bob = q8test.NOBODY, 4321
        home = "/home/alice"
        shutil.rmtree(home, ignore_errors=True)

        def folder(path, mode, uid):
            os.makedirs(path)
            os.chmod(path, mode)
            os.chown(path, uid, uid)
        cases = [
            # (what, folders made in turn (path, mode, owner), the quarantine folder, the folder refused)
            ("alice's, made first", [("/opt/alice-q", 0o777, alice)], "/opt/alice-q", "/opt/alice-q"),
            ("alice's, 0700", [("/opt/alice-q", 0o700, alice)], "/opt/alice-q", "/opt/alice-q"),
            ("root's, writable by all", [("/opt/shared-q", 0o777, 0)], "/opt/shared-q", "/opt/shared-q"),
            ("root's, writable by its group", [("/opt/group-q", 0o770, 0)], "/opt/group-q", "/opt/group-q"),
            ("root's, in alice's folder", [(home, 0o755, alice), (f"{home}/q", 0o700, 0)], f"{home}/q", home),
            ("root's, in a folder writable by all", [("/opt/pub", 0o777, 0), ("/opt/pub/q", 0o700, 0)],
             "/opt/pub/q", "/opt/pub"),
        ]
        for i, (what, folders, quarantine, refused) in enumerate(cases):
            with self.subTest(what):
                try:
                    for path, mode, uid in folders:
                        folder(path, mode, uid)
                    q8test.db_execute(self.db, "UPDATE info SET quarantine_path = ? WHERE no = 1", (quarantine,))
                    path = os.path.join(WORK, f"three{i}", "bob.com")
                    q8test.write_file(path, EICAR)
                    os.chown(path, bob, bob)
                    self.scan(os.path.dirname(path))

                    self.assertTrue(os.path.exists(path), "bob's file is kept")
                    with open(path, "rb") as f:
                        self.assertEqual(EICAR, f.read())
                    self.assertTrue(q8test.wait_for(lambda: self.virus_statuses(path) == [1, CURE_FAILED]),
                                    self.virus_statuses(path))
                    self.assertEqual([], os.listdir(quarantine), "nothing copied there")
                    self.assertEqual([], self.query("SELECT no FROM quarantine WHERE file_path = ?",
                                                    (os.path.dirname(path),)))
                    log = q8test.logcat(self.event)
                    for line in (f"Quarantine folder refused : {quarantine} (not root's, or open to other users: "
                                 f"{refused}) : {path} not copied",
                                 f"Quarantine copy failed, cure cancelled and file kept : {path}"):
                        self.assertTrue(line in log, line)
                finally:
                    for made, _, _ in folders:
                        shutil.rmtree(made, ignore_errors=True)
        # Root's folder in the sticky /tmp: no one else can rename or remove
        # it there, so it is kept, and bob's file is cured.
        quarantine = "/tmp/root-q"
        folder(quarantine, 0o700, 0)
        q8test.db_execute(self.db, "UPDATE info SET quarantine_path = ? WHERE no = 1", (quarantine,))
        path = os.path.join(WORK, "three-tmp", "bob.com")
        q8test.write_file(path, EICAR)
        os.chown(path, bob, bob)
        self.scan(os.path.dirname(path))
        self.assertFalse(os.path.exists(path))
        self.assertTrue(q8test.wait_for(lambda: self.virus_statuses(path) == [1, CURED]), self.virus_statuses(path))
        ((backup,),) = self.query("SELECT backup_file FROM quarantine WHERE file_path = ?", (os.path.dirname(path),))
        self.assertEqual([backup], os.listdir(quarantine))


if __name__ == "__main__":
    unittest.main(verbosity=2)
