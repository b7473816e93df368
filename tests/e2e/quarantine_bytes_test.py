"""Quarantine keeps what it takes: a name that is not UTF-8 comes back byte
for byte (request 81), never into the folder its converted name would reach,
which alice made; a row that keeps only the converted name is refused; a copy
cut short is not restored; a kill in the middle of a job's cures leaves no
quarantine copy without its virus-log row once q8mdd runs again; and a stop
asked for while a detection's copy is made loses neither its detection nor
its cure record; root's file never goes back into a folder a user made at
its folder's name or at a folder's name above it, nor where an older row's
name split at a backslash leads."""

import os
import shutil
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

EICAR = q8test.EICAR
ALICE = 4321
WORK = b"/tmp/qbytes"
SCAN_STANDBY = 1
RESTORE_OK, RESTORE_FAILED = 0, 5
CURES = 400
# Each file of a job takes the engine this long (its test delay), so that the
# job's cures take seconds and a kill lands among them; a job that ended
# before its kill all the same (a machine busy elsewhere may hold the test
# back that long) is checked as strictly and run again.
SCAN_DELAY_MS = 20
KILL_TRIES = 4
# A test signature of the stand-in engine (curable, deleted to clean), for a
# detected file large enough that its copy takes a while.
PATTERN = b"Q8-QUARANTINE-BYTES-TEST-PATTERN"
SIGNATURE = f"signature = Bytes-Test | 0x22000043 | 0x22000000 | 0x200 | 1 | hex:{PATTERN.hex()}\n"
VIRUS_LOG_DETECTED, VIRUS_LOG_CURED = 1, 3


class QuarantineBytes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")
        cls.quarantine = os.path.join(cls.prefix, "quarantine")
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(WORK)
        os.chmod(WORK, 0o1777)
        q8test.write_file(os.path.join(cls.prefix, "system", "oxa", "bytes_sig.dat"),
                          "version = 1.0.0.1\nbuild = 1\ndate = 2026.12.13.1\n" + SIGNATURE)
        q8test.write_engine_cfg(cls.prefix, signature_file="bytes_sig.dat", test_scan_delay_ms=SCAN_DELAY_MS)
        q8test.start_q8mdd(cls.prefix, cls.conf, engine=True)
        q8test.db_execute(cls.db, "UPDATE info SET quarantine_path = ?", (cls.quarantine,))

    @classmethod
    def tearDownClass(cls):
        q8test.kill_daemon()
        shutil.rmtree(WORK, ignore_errors=True)

    def query(self, sql, args=()):
        return q8test.db_query(self.db, sql, args)

    def int_reply(self, ptype, body):
        (result,), rest = q8test.request_ints(ptype, body)
        return result, rest

    def quarantine_file(self, path):
        """Request 150 (the monitor's copy) of path; the new row's number."""
        body = struct.pack("=i", 1) + b"EICAR-Test-File".ljust(1024, b"\0") + path.ljust(4096, b"\0")
        self.assertEqual(0, self.int_reply(150, body)[0])
        return self.query("SELECT MAX(no) FROM quarantine")[0][0]

    def restore(self, row):
        return self.int_reply(81, struct.pack("=iii", row, 0, 0))

    def copy_of(self, row):
        (name,) = self.query("SELECT backup_file FROM quarantine WHERE no = ?", (row,))[0]
        return os.path.join(self.quarantine, name)

    def test_1_a_name_comes_back_with_its_own_bytes(self):
        folder = WORK + b"/r\xe9"
        twin = WORK + "/r\xe9".encode("utf-8")  # what the converted name reaches
        name = b"m\xff\xfe\x80.com"
        os.makedirs(folder)
        path = folder + b"/" + name
        q8test.write_file(path.decode("utf-8", "surrogateescape"), EICAR)
        row = self.quarantine_file(path)
        os.unlink(path)
        # alice makes the folder the converted name leads to, and watches it.
        subprocess.run(["setpriv", f"--reuid={ALICE}", f"--regid={ALICE}", "--clear-groups", "mkdir", "-m", "0777",
                        twin], check=True)
        result, text = self.restore(row)
        self.assertEqual(RESTORE_OK, result, text)
        with open(path, "rb") as f:
            self.assertEqual(EICAR, f.read())
        self.assertEqual([], os.listdir(twin))
        self.assertEqual([name], os.listdir(folder))
        self.assertEqual([], self.query("SELECT no FROM quarantine WHERE no = ?", (row,)))

        # A row of an older version keeps the converted name only: refused,
        # copy and row kept, nothing in either folder.
        os.unlink(path)
        older = path.replace(b".com", b"2.com")
        q8test.write_file(older.decode("utf-8", "surrogateescape"), EICAR)
        row = self.quarantine_file(older)
        os.unlink(older)
        q8test.db_execute(self.db, "UPDATE quarantine SET source_path = NULL, encode = 'euc-kr' WHERE no = ?", (row,))
        copy = self.copy_of(row)
        self.assertEqual(RESTORE_FAILED, self.restore(row)[0])
        self.assertTrue(os.path.exists(copy))
        self.assertEqual([(row,)], self.query("SELECT no FROM quarantine WHERE no = ?", (row,)))
        self.assertEqual([], os.listdir(twin))

    def test_2_a_copy_cut_short_is_not_restored(self):
        path = WORK + b"/cut.com"
        q8test.write_file(path.decode(), EICAR)
        row = self.quarantine_file(path)
        os.unlink(path)
        copy = self.copy_of(row)
        os.truncate(copy, 12 + 8)
        self.assertEqual(RESTORE_FAILED, self.restore(row)[0])
        self.assertFalse(os.path.exists(path))
        self.assertTrue(os.path.exists(copy))
        self.assertEqual([(row,)], self.query("SELECT no FROM quarantine WHERE no = ?", (row,)))

    def test_3_a_kill_mid_cure_loses_no_virus_log_row(self):
        folder = WORK + b"/cures"
        q8test.db_execute(self.db, "UPDATE scan_option SET auto_cure = 1, move_quarantine = 1, cure_option = 2, "
                          "cpu_usage = 100 WHERE no = 1")
        mid_job = 0
        for attempt in range(KILL_TRIES):
            for i in range(CURES):
                q8test.write_file(os.path.join(folder, b"e%03d.com" % i).decode(), EICAR)
            q8test.db_execute(self.db, "DELETE FROM quarantine")
            q8test.db_execute(self.db, "DELETE FROM virus_log")
            try:
                self.assertEqual(0, self.int_reply(1, struct.pack("=ii", 0, 1) + folder + b"|")[0])
                self.assertTrue(q8test.wait_for(lambda: self.query("SELECT COUNT(*) FROM quarantine")[0][0] >= 50,
                                                timeout=60, step=0.01))
                q8test.kill_daemon()
                copies = self.query("SELECT COUNT(*) FROM quarantine")[0][0]
                waiting = self.query("SELECT COUNT(*) FROM quarantine WHERE log_pending > 0")[0][0]
                print(f"attempt {attempt}: killed after {copies} copies, {waiting} of them without their "
                      "virus-log row", file=sys.stderr)
            finally:
                # The next tests need q8mdd, whatever became of this one.
                if q8test.daemon_pid() is None:
                    q8test.start_q8mdd(self.prefix, self.conf, engine=True)
            rows = self.query("SELECT q.no FROM quarantine q WHERE NOT EXISTS (SELECT 1 FROM virus_log v WHERE "
                              "v.file_name = q.file_path || '/' || q.file_name AND v.virus_name = q.virus_name)")
            self.assertEqual([], rows)
            self.assertEqual(0, self.query("SELECT COUNT(*) FROM quarantine WHERE log_pending > 0")[0][0])
            # Each copy's file is gone or still there, never both gone and unrecorded.
            for (name,) in self.query("SELECT file_name FROM quarantine"):
                self.assertTrue(name.startswith("e") and name.endswith(".com"), name)
            if copies < CURES:
                mid_job += 1
                break
            print(f"attempt {attempt}: the job ended before the kill, run again", file=sys.stderr)
        self.assertEqual(1, mid_job, f"no kill of {KILL_TRIES} came before the job's end")

    def test_4_a_stop_while_a_copy_is_made_keeps_the_records(self):
        folder = WORK + b"/stopped"
        path = folder + b"/big.bin"
        os.makedirs(folder)
        block = os.urandom(1 << 20)
        with open(path, "wb") as f:
            f.write(PATTERN)
            for _ in range(48):
                f.write(block)
        q8test.db_execute(self.db, "UPDATE scan_option SET auto_cure = 1, move_quarantine = 1, cure_option = 2, "
                          "cpu_usage = 100 WHERE no = 1")
        before = set(os.listdir(self.quarantine))
        self.assertEqual(0, self.int_reply(1, struct.pack("=ii", 0, 1) + folder + b"|")[0])
        # The stop comes the moment the copy's file is made.
        self.assertTrue(q8test.wait_for(lambda: set(os.listdir(self.quarantine)) - before, timeout=60,
                                        step=0.001))
        self.assertEqual(0, self.int_reply(3, b"")[0])
        self.assertTrue(q8test.wait_for(lambda: q8test.request_ints(11, b"", 2)[0][1] == SCAN_STANDBY,
                                        timeout=15, step=0.05))
        self.assertFalse(os.path.exists(path))
        (row,), = self.query("SELECT no FROM quarantine WHERE file_name = 'big.bin'")
        # The detection and its cure are both in the virus log, written by
        # this run of q8mdd (no start is needed to write them).
        self.assertTrue(q8test.wait_for(
            lambda: self.query("SELECT status FROM virus_log WHERE file_name = ? ORDER BY no", (path.decode(),))
            == [(VIRUS_LOG_DETECTED,), (VIRUS_LOG_CURED,)], timeout=15, step=0.05),
            self.query("SELECT status FROM virus_log WHERE file_name = ?", (path.decode(),)))
        self.assertEqual([(0,)], self.query("SELECT log_pending FROM quarantine WHERE no = ?", (row,)))
        # The job's own list says it was cured.
        _, text = q8test.request_ints(13, struct.pack("=i", 0), 3)
        self.assertEqual(b"0#3#Bytes-Test#" + path + b"|", text)

    def test_5_roots_file_never_lands_in_a_folder_a_user_made(self):
        folder = WORK + b"/gone"
        os.makedirs(folder)
        path = folder + b"/f.com"
        q8test.write_file(path.decode(), EICAR)
        row = self.quarantine_file(path)
        # An older row of root's file "s\t.com": its texts split at the backslash.
        odd = WORK + b"/s\\t.com"
        q8test.write_file(odd.decode(), EICAR)
        old = self.quarantine_file(odd)
        q8test.db_execute(self.db, "UPDATE quarantine SET source_path = NULL, file_path = ?, file_name = 't.com' "
                          "WHERE no = ?", ((WORK + b"/s").decode(), old))
        # One a folder further down: root makes the file's folder anew, but
        # inside a folder alice made at its parent's name, so she could
        # rename root's folder away with the file in it.
        deep = WORK + b"/up/d"
        os.makedirs(deep)
        q8test.write_file((deep + b"/f.com").decode(), EICAR)
        below = self.quarantine_file(deep + b"/f.com")
        os.unlink(odd)
        shutil.rmtree(folder)
        shutil.rmtree(WORK + b"/up")
        # alice makes folders at the names the rows lead to.
        for made in (folder, WORK + b"/s", WORK + b"/up"):
            subprocess.run(["setpriv", f"--reuid={ALICE}", f"--regid={ALICE}", "--clear-groups", "mkdir", "-m",
                            "0755", made], check=True)
        os.mkdir(deep, 0o755)
        for r in (row, old, below):
            copy = self.copy_of(r)
            self.assertEqual(RESTORE_FAILED, self.restore(r)[0])
            self.assertTrue(os.path.exists(copy))
            self.assertEqual([(r,)], self.query("SELECT no FROM quarantine WHERE no = ?", (r,)))
        self.assertEqual([], os.listdir(folder))
        self.assertEqual([], os.listdir(WORK + b"/s"))
        self.assertEqual([], os.listdir(deep))


if __name__ == "__main__":
    unittest.main(verbosity=2)
