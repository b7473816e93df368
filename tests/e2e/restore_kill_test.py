"""A quarantine restore (request 81) goes in whole or not at all. A 64 MiB
file of uid 65534 is quarantined (request 150), then restored into its own,
now free, name and over the user's newer file, while q8mdd is killed: at
each stage of the restore (its test hook Q8_TEST_RESTORE_KILL_STAGE makes it
kill itself there, mid-copy included), and from outside at a random moment
of the copy. Never a partial file under the user's name, the user's newer
file intact until the restore replaces it whole; the copy and its row stay;
the next q8mdd start removes the temporary file and names it in the event
log; the retry restores the whole file, with its owner and mode. A kill once
the copy is gone, before its row is: the next start deletes the row, the file
being back. And the owner of the target folder against the restore: a
temporary file swapped for a FIFO just before the rename fails the restore
with copy and row kept; a file of theirs that got the temporary file's inode
number after a kill is not removed at the next start."""

import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

WORK = "/home/restorekill"
NOBODY = 65534
SIZE = 64 << 20
MODE = 0o640
NEWER = b"the user's newer file\n"
TEMP_PREFIX = ".q8restore-"
RECORD_SUFFIX = ".record"
KILL_ENV = "Q8_TEST_RESTORE_KILL_STAGE"
STOP_ENV = "Q8_TEST_RESTORE_STOP_STAGE"
WHOLE, COPY_REMOVED = 4, 6
FAILED = 5
# stage -> (a temporary file is left, the file already has its name)
STAGES = {1: (False, False), 2: (True, False), 3: (True, False), 4: (True, False), 5: (False, True)}
EXISTS = 4


def field(text, width):
    return text.encode()[:width].ljust(width, b"\0")


class RestoreKill(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")
        cls.event = os.path.join(cls.prefix, "log", "event.log")
        cls.quarantine = os.path.join(cls.prefix, "quarantine")
        cls.data = random.Random(93).randbytes(SIZE)
        shutil.rmtree(WORK, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        q8test.kill_daemon()
        shutil.rmtree(WORK, ignore_errors=True)

    def start(self, stage=None, hook=KILL_ENV):
        env = dict(os.environ)
        env.pop(KILL_ENV, None)
        env.pop(STOP_ENV, None)
        if stage is not None:
            env[hook] = str(stage)
        q8test.kill_daemon()  # one a failed case left running
        if os.path.exists("/var/run/q8mdd.pid"):
            os.unlink("/var/run/q8mdd.pid")  # a killed daemon's
        q8test.start_q8mdd(self.prefix, self.conf, env=env)
        q8test.db_execute(self.db, "UPDATE info SET quarantine_path = ? WHERE no = 1", (self.quarantine,))
        with open("/var/run/q8mdd.pid") as f:
            return int(f.read().split()[0])

    def quarantined(self, name):
        """A folder of the user's holding data.bin (the user's, mode 0640),
        quarantined; the folder, the file's path, its row and its copy."""
        folder = os.path.join(WORK, name)
        os.makedirs(folder)
        os.chown(folder, NOBODY, NOBODY)
        path = os.path.join(folder, "data.bin")
        q8test.write_file(path, self.data, MODE)
        os.chown(path, NOBODY, NOBODY)
        _, _, body = q8test.request(150, struct.pack("=i", 1) + field("EICAR-Test-File", 1024) + field(path, 4096))
        self.assertEqual(0, struct.unpack_from("=i", body)[0])
        ((row, backup),) = q8test.db_query(
            self.db, "SELECT no, backup_file FROM quarantine WHERE file_path = ? AND file_name = 'data.bin'",
            (folder,))
        return folder, path, row, os.path.join(self.quarantine, backup)

    def restore(self, row, replace, into=None):
        """Request 81 into the file's own folder (or the folder into): the
        result, or None when the daemon died before it answered."""
        body = struct.pack("=iii", row, 1 if replace else 0, 0 if into is None else 1)
        if into is not None:
            body += into.encode() + b"\0"
        c = q8test.Client(timeout=60)
        try:
            _, _, reply = c.request(81, body)
        except (OSError, EOFError):
            return None
        finally:
            c.close()
        return struct.unpack_from("=i", reply)[0]

    def temps(self, folder):
        return [n for n in os.listdir(folder) if n.startswith(TEMP_PREFIX)]

    def records(self):
        return [n for n in os.listdir(self.quarantine) if n.startswith(TEMP_PREFIX) and n.endswith(RECORD_SUFFIX)]

    def row_and_copy(self, row, copy):
        return (bool(q8test.db_query(self.db, "SELECT no FROM quarantine WHERE no = ?", (row,))),
                os.path.exists(copy))

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def user_file(self, path, replace):
        """Sets up the name before the restore: free, or the user's newer file."""
        os.unlink(path)
        if replace:
            q8test.write_file(path, NEWER, 0o600)
            os.chown(path, NOBODY, NOBODY)

    def assert_killed_state(self, path, replace, in_place):
        """The name after the kill: the whole restored file, or as the user left it."""
        if in_place:
            self.assertTrue(self.read(path) == self.data, "the whole file")
        elif replace:
            self.assertEqual(NEWER, self.read(path), "the user's newer file intact")
        else:
            self.assertFalse(os.path.lexists(path), "no partial file under the user's name")

    def restart_and_retry(self, folder, path, row, copy, replace, temps, in_place):
        """The next start removes what the kill left; the retry restores the whole file."""
        self.start()
        for temp in temps:
            line = f"Removed the temporary file of an unfinished restore : {os.path.join(folder, temp)}"
            self.assertTrue(q8test.wait_for(lambda: line in q8test.logcat(self.event), timeout=10), line)
        self.assertEqual([], self.temps(folder), "no temporary file after the restart")
        self.assertEqual([], self.records())
        self.assertEqual((True, True), self.row_and_copy(row, copy), "the copy and its row stay until then")
        result = self.restore(row, replace)
        if in_place and not replace:
            # Already whole under its own name: the restore finds the name taken.
            self.assertEqual(EXISTS, result)
            self.assertEqual((True, True), self.row_and_copy(row, copy))
        else:
            self.assertEqual(0, result)
            self.assertEqual((False, False), self.row_and_copy(row, copy))
        self.assertTrue(self.read(path) == self.data, "the whole file")
        st = os.stat(path)
        self.assertEqual((NOBODY, MODE), (st.st_uid, st.st_mode & 0o7777))
        self.assertEqual([], self.temps(folder))
        q8test.kill_daemon()

    def test_1_killed_at_each_stage(self):
        for replace in (False, True):
            for stage, (temp_left, in_place) in STAGES.items():
                with self.subTest(replace=replace, stage=stage):
                    pid = self.start(stage)
                    folder, path, row, copy = self.quarantined(f"{'replace' if replace else 'own'}{stage}")
                    self.user_file(path, replace)
                    self.assertIsNone(self.restore(row, replace), "killed before it answered")
                    q8test.wait_ended(pid)

                    self.assert_killed_state(path, replace, in_place)
                    temps = self.temps(folder)
                    self.assertEqual(1 if temp_left else 0, len(temps), temps)
                    if stage == 3:
                        self.assertTrue(0 < os.path.getsize(os.path.join(folder, temps[0])) < SIZE, "mid-copy")
                    if stage == 4:
                        self.assertTrue(self.read(os.path.join(folder, temps[0])) == self.data)
                    self.assertEqual(1, len(self.records()))
                    self.assertEqual((True, True), self.row_and_copy(row, copy))
                    self.restart_and_retry(folder, path, row, copy, replace, temps, in_place)

    def test_2_killed_from_outside_while_it_copies(self):
        """SIGKILL once some of the bytes are written (or later, when the
        restore was quicker than this loop): the same outcome."""
        for i, replace in enumerate((False, True, False, True)):
            with self.subTest(i=i, replace=replace):
                pid = self.start()
                folder, path, row, copy = self.quarantined(f"outside{i}")
                self.user_file(path, replace)
                results = []
                t = threading.Thread(target=lambda: results.append(self.restore(row, replace)))
                t.start()

                def copying():
                    """Bytes are being written, wherever they go."""
                    written = [os.path.join(folder, n) for n in self.temps(folder)]
                    if not replace:
                        written.append(path)
                    return not t.is_alive() or any(os.path.exists(p) and os.path.getsize(p) > 0 for p in written)
                q8test.wait_for(copying, timeout=30, step=0.001)
                time.sleep(random.uniform(0, 0.02))
                os.kill(pid, signal.SIGKILL)
                t.join(timeout=30)
                self.assertTrue(q8test.wait_for(lambda: not os.path.exists(f"/proc/{pid}"), timeout=10))
                done = results == [0]
                in_place = os.path.lexists(path) and (not replace or self.read(path) != NEWER)
                temps = self.temps(folder)
                print(f"killed {'after the restore' if done else 'with the file in place' if in_place else 'before the rename'}"
                      f" ({len(temps)} temporary file(s))", file=sys.stderr)
                self.assert_killed_state(path, replace, in_place)
                if done or (in_place and not os.path.exists(copy)):
                    # Killed once the restore was over (but for its row, perhaps:
                    # the next start deletes it, the file being back).
                    self.assertTrue(self.read(path) == self.data)
                    self.assertEqual([], temps)
                    if self.row_and_copy(row, copy) == (True, False):
                        self.start()
                        self.assertEqual((False, False), self.row_and_copy(row, copy))
                    continue
                self.restart_and_retry(folder, path, row, copy, replace, temps, in_place)
        q8test.kill_daemon()

    def test_3_killed_once_the_copy_is_gone_the_row_goes_at_the_next_start(self):
        pid = self.start(COPY_REMOVED)
        folder, path, row, copy = self.quarantined("copygone")
        os.unlink(path)
        self.assertIsNone(self.restore(row, False), "killed before it answered")
        self.assertTrue(q8test.wait_for(lambda: not os.path.exists(f"/proc/{pid}"), timeout=10))
        self.assertTrue(self.read(path) == self.data, "the whole file")
        self.assertEqual((True, False), self.row_and_copy(row, copy), "a row without its copy")

        self.start()
        self.assertEqual((False, False), self.row_and_copy(row, copy))
        self.assertIn(f"Row of a restored file deleted, its copy was gone : {path} (row {row})",
                      q8test.logcat(self.event))
        self.assertTrue(self.read(path) == self.data)
        q8test.kill_daemon()

    def as_user(self, script, *args):
        subprocess.run(["/bin/sh", "-c", script, "sh", *args], user=NOBODY, group=NOBODY, extra_groups=[],
                       check=True, timeout=120)

    def test_4_a_temporary_file_swapped_for_a_fifo_fails_the_restore(self):
        """The user whose folder the file is restored into moves the
        temporary file aside once it is whole and puts a FIFO at its name
        (the restore waits there, stopped by its test hook)."""
        pid = self.start(WHOLE, STOP_ENV)
        _, path, row, copy = self.quarantined("swapped")
        os.unlink(path)
        box = os.path.join(WORK, "alicebox")
        os.makedirs(box)
        os.chown(box, NOBODY, NOBODY)
        results = []
        t = threading.Thread(target=lambda: results.append(self.restore(row, False, into=box)))
        t.start()
        try:
            def stopped():
                with open(f"/proc/{pid}/stat") as f:
                    return f.read().rsplit(")", 1)[1].split()[0] == "T"
            self.assertTrue(q8test.wait_for(stopped, timeout=60), "the restore stops at its hook")
            (temp,) = self.temps(box)
            self.as_user('cd "$1" && mv "$2" aside && mkfifo "$2"', box, temp)
        finally:
            os.kill(pid, signal.SIGCONT)
            t.join(timeout=60)
        self.assertEqual([FAILED], results)
        self.assertFalse(os.path.lexists(os.path.join(box, "data.bin")), "nothing took the file's name")
        self.assertEqual((True, True), self.row_and_copy(row, copy), "the copy and its row stay")
        self.assertEqual([], self.records())
        self.assertIn(f"Not the file the restore wrote at {os.path.join(box, temp)} : the restore failed",
                      q8test.logcat(self.event))
        # The copy still restores the whole file.
        self.start()
        self.assertEqual(0, self.restore(row, False))
        self.assertTrue(self.read(path) == self.data)
        q8test.kill_daemon()

    def test_5_a_file_with_the_temporary_files_inode_number_is_not_removed_at_start(self):
        """After a kill with the whole temporary file given to its owner, the
        owner removes it and makes a file of the same size at its name. On a
        file system that reuses inode numbers (ext4) it may get the same one
        after some tries; here (tmpfs never reuses them) the record is given
        the number of the owner's file instead."""
        pid = self.start(WHOLE)
        folder, path, row, copy = self.quarantined("reused")
        os.unlink(path)
        self.assertIsNone(self.restore(row, False), "killed before it answered")
        self.assertTrue(q8test.wait_for(lambda: not os.path.exists(f"/proc/{pid}"), timeout=10))
        (temp,) = self.temps(folder)
        theirs = os.path.join(folder, temp)
        self.as_user('rm -f "$1" && head -c "$2" /dev/zero > "$1"', theirs, str(SIZE))
        st = os.stat(theirs)
        self.assertEqual((NOBODY, SIZE), (st.st_uid, st.st_size))
        (record,) = self.records()
        with open(os.path.join(self.quarantine, record), "r+b") as f:
            f.seek(24)  # the temporary file's device and inode
            f.write(struct.pack("=QQ", st.st_dev, st.st_ino))

        self.start()
        self.assertIn(f"Not the temporary file an unfinished restore made, left : {theirs}",
                      q8test.logcat(self.event))
        self.assertEqual(st.st_ino, os.stat(theirs).st_ino, "their file is kept")
        self.assertEqual([], self.records())
        self.assertEqual((True, True), self.row_and_copy(row, copy))
        self.assertEqual(0, self.restore(row, False))
        self.assertTrue(self.read(path) == self.data)
        q8test.kill_daemon()


if __name__ == "__main__":
    unittest.main(verbosity=2)
