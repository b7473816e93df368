"""A restore with replace replaces only the entry whose owner it checked.
Root restores alice's file (request 81, replace on) into a sticky folder,
root's and then alice's own, while bob keeps making a file of his at the
file's name and removing it again, holding each a moment: in half the rounds
the name is free when the restore starts, in the other half it holds alice's
own file, which alice mostly removes while the restore writes (so that bob's
file may be at the name when the restore puts its file in place). In every round,
whichever way it goes, bob's file is never replaced (his process, which holds
each of his files open, never sees one lose its name but by his own removal),
a restore either puts alice's bytes at the name (her file, her mode) or fails
with its copy and its row kept, and nothing of the restore's is left in the
folder."""

import os
import shutil
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

ALICE, BOB = 4321, 4322
SOURCE = "/root/restore_replace"
ROUNDS = 100  # for each folder
NAME = "f.com"
LARGE = 4 << 20
RESTORE_OK, RESTORE_FAILED = 0, 5

# Runs as bob: makes his file at the name whenever it is free, holds it open a
# moment, and removes it once the name leads to it again, then waits a moment. A file of his that
# has no name left although he did not remove it was replaced; one whose name
# leads elsewhere for a whole second was moved away. Prints "ready", and at
# the end of its input: made, lost, moved.
BOB_RACER = r'''
import os, random, select, sys, time
path = sys.argv[1]
made = lost = moved = 0
print("ready", flush=True)
while not select.select([sys.stdin], [], [], 0)[0]:
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    except OSError:
        continue
    made += 1
    os.write(fd, b"bob %d\n" % made)
    mine = os.fstat(fd)
    until = time.monotonic() + random.random() / 1000
    while time.monotonic() < until:
        pass
    away_since = None
    while True:
        if os.fstat(fd).st_nlink == 0:
            lost += 1
            break
        try:
            now = os.lstat(path)
            here = (now.st_dev, now.st_ino) == (mine.st_dev, mine.st_ino)
        except FileNotFoundError:
            here = False
        if here:
            try:
                os.unlink(path)
                time.sleep(random.random() / 1000)  # the name free a moment, as often as not
                break
            except PermissionError:
                pass              # the name changed hands since: looked at again
        away_since = away_since or time.monotonic()
        if time.monotonic() - away_since > 1:
            moved += 1
            break
    os.close(fd)
print(made, lost, moved, flush=True)
'''

# Runs as alice: at each line of its input waits for the restore to make its
# temporary file in the folder (inotify), then, two times in three, removes
# the entry at the name when it is hers, while the restore writes: the name
# is free for bob to take before the restore puts its file in place.
ALICE_RACER = r'''
import ctypes, os, random, select, struct, sys, time
libc = ctypes.CDLL(None, use_errno=True)
IN_CREATE = 0x100
path = sys.argv[1]
fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
if fd < 0 or libc.inotify_add_watch(fd, os.path.dirname(path).encode(), IN_CREATE) < 0:
    sys.exit("no watch")
print("ready", flush=True)
for line in sys.stdin:
    deadline = time.monotonic() + 2
    made = False
    while not made and time.monotonic() < deadline:
        if not select.select([fd], [], [], 0.1)[0]:
            continue
        data = os.read(fd, 65536)
        i = 0
        while i < len(data):
            _, _, _, size = struct.unpack_from("iIII", data, i)
            name = data[i + 16:i + 16 + size].rstrip(b"\0")
            i += 16 + size
            made = made or name.startswith(b".q8restore-")
    if random.random() < 2 / 3:
        try:
            if os.lstat(path).st_uid == os.getuid():
                os.unlink(path)
        except OSError:
            pass
    while select.select([fd], [], [], 0)[0]:
        os.read(fd, 65536)            # the rest of this round's events
    print("done", flush=True)
'''


# Runs as alice: takes away, again and again, whatever entry of hers is at
# the name (the restored file is hers once written), until its input ends.
ALICE_TAKER = r'''
import os, select, sys
path = sys.argv[1]
aside = os.path.join(os.path.dirname(path), "alice-aside")
taken = 0
print("ready", flush=True)
while not select.select([sys.stdin], [], [], 0)[0]:
    try:
        if os.lstat(path).st_uid == os.getuid():
            os.rename(path, aside)
            os.unlink(aside)
            taken += 1
    except OSError:
        pass
print(taken, flush=True)
'''

# Runs as root: at each line of its input waits for the restore to make its
# temporary file in the folder (inotify), then removes the entry at the name
# when it is root's (which the restore may replace), so that bob may take
# the name before the restore exchanges its file with what is there.
ROOT_REMOVER = ALICE_RACER.replace("if random.random() < 2 / 3:", "if True:")


class RestoreReplace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")
        cls.quarantine = os.path.join(cls.prefix, "quarantine")
        shutil.rmtree(SOURCE, ignore_errors=True)
        os.makedirs(SOURCE, mode=0o700)
        q8test.start_q8mdd(cls.prefix, cls.conf)
        q8test.db_execute(cls.db, "UPDATE info SET quarantine_path = ?", (cls.quarantine,))

    @classmethod
    def tearDownClass(cls):
        q8test.kill_daemon()
        shutil.rmtree(SOURCE, ignore_errors=True)

    def query(self, sql, args=()):
        return q8test.db_query(self.db, sql, args)

    def racer(self, uid, code, path):
        proc = subprocess.Popen(["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups",
                                 "/usr/bin/python3", "-c", code, path],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(proc.kill)
        self.assertEqual("ready", proc.stdout.readline().strip())
        return proc

    def copy_of_alices_file(self, data):
        """A quarantine copy (request 150, the monitor's) of a file of alice's
        named NAME: its row's number and its copy's path."""
        source = os.path.join(SOURCE, NAME)
        q8test.write_file(source, data, 0o640)
        os.chown(source, ALICE, ALICE)
        body = struct.pack("=i", 1) + b"EICAR-Test-File".ljust(1024, b"\0") + source.encode().ljust(4096, b"\0")
        self.assertEqual(0, q8test.request_ints(150, body)[0][0])
        os.unlink(source)
        (row, backup), = self.query("SELECT no, backup_file FROM quarantine ORDER BY no DESC LIMIT 1")
        return row, os.path.join(self.quarantine, backup)

    def restore_into(self, folder):
        path = os.path.join(folder, NAME)
        bob = self.racer(BOB, BOB_RACER, path)
        alice = self.racer(ALICE, ALICE_RACER, path)
        outcomes = {RESTORE_OK: 0, RESTORE_FAILED: 0}
        for n in range(ROUNDS):
            with_hers = n % 2 == 1
            # Large where she races the restore's writing, so that it takes a while.
            data = f"alice's file {n}\n".encode() * (LARGE // 16 if with_hers else 1)
            row, copy = self.copy_of_alices_file(data)
            if with_hers:
                # Her own file at the name, which she removes during the restore.
                def put_hers():
                    try:
                        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
                    except FileExistsError:
                        return False
                    os.fchown(fd, ALICE, ALICE)
                    os.close(fd)
                    return True
                self.assertTrue(q8test.wait_for(put_hers, timeout=30, step=0.0005))
                alice.stdin.write("go\n")
                alice.stdin.flush()
            (result,), _ = q8test.request_ints(81, struct.pack("=iii", row, 1, 1) + folder.encode() + b"\0")
            if with_hers:
                self.assertEqual("done", alice.stdout.readline().strip())
            self.assertIn(result, outcomes, n)
            outcomes[result] += 1
            rows = self.query("SELECT no FROM quarantine WHERE no = ?", (row,))
            if result == RESTORE_FAILED:
                self.assertEqual([(row,)], rows, n)
                self.assertTrue(os.path.exists(copy), n)
                continue
            self.assertEqual([], rows, n)
            self.assertFalse(os.path.exists(copy), n)
            if not with_hers:
                # Nobody but alice (and root) may remove it from the sticky folder.
                st = os.lstat(path)
                self.assertEqual((ALICE, 0o640), (st.st_uid, st.st_mode & 0o7777), n)
                with open(path, "rb") as f:
                    self.assertEqual(data, f.read(), n)
            try:
                if os.lstat(path).st_uid == ALICE:
                    os.unlink(path)
            except FileNotFoundError:
                pass
        out, _ = bob.communicate(input="", timeout=60)
        made, lost, moved = map(int, out.split())
        alice.communicate(input="", timeout=60)
        exchanged_back = q8test.logcat(os.path.join(self.prefix, "log", "event.log")).count(
            f"Another entry than the one looked at took the name {path} ")
        print(f"{folder}: {outcomes[RESTORE_OK]} restored, {outcomes[RESTORE_FAILED]} refused "
              f"({exchanged_back} of them after an exchange); bob made {made} files", file=sys.stderr)
        self.assertEqual((0, 0), (lost, moved), "bob's files replaced, moved away")
        self.assertGreater(made, ROUNDS)
        self.assertEqual(ROUNDS, sum(outcomes.values()))
        left = [n for n in os.listdir(folder) if n != NAME]
        self.assertEqual([], left)
        self.assertEqual([], [n for n in os.listdir(self.quarantine) if n.endswith(".record")])

    def test_3_her_restored_file_taken_away_while_bobs_is_exchanged_back(self):
        """Root's file at the name, removed while the restore writes; bob
        takes the name; alice takes away every entry of hers at the name, the
        restored file too in the instant it is exchanged with bob's: bob's
        file still goes back to its name every time."""
        folder = "/tmp/replace-taken"
        shutil.rmtree(folder, ignore_errors=True)
        os.mkdir(folder)
        os.chmod(folder, 0o1777)
        path = os.path.join(folder, NAME)
        bob = self.racer(BOB, BOB_RACER, path)
        alice = self.racer(ALICE, ALICE_TAKER, path)
        remover = subprocess.Popen(["/usr/bin/python3", "-c", ROOT_REMOVER, path], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)
        self.addCleanup(remover.kill)
        self.assertEqual("ready", remover.stdout.readline().strip())
        outcomes = {RESTORE_OK: 0, RESTORE_FAILED: 0}
        for n in range(ROUNDS):
            row, copy = self.copy_of_alices_file(f"alice's file {n}\n".encode() * (LARGE // 16))

            def put_roots():
                try:
                    os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
                    return True
                except FileExistsError:
                    return False
            self.assertTrue(q8test.wait_for(put_roots, timeout=30, step=0.0005))
            remover.stdin.write("go\n")
            remover.stdin.flush()
            (result,), _ = q8test.request_ints(81, struct.pack("=iii", row, 1, 1) + folder.encode() + b"\0")
            self.assertEqual("done", remover.stdout.readline().strip())
            self.assertIn(result, outcomes, n)
            outcomes[result] += 1
            rows = self.query("SELECT no FROM quarantine WHERE no = ?", (row,))
            self.assertEqual([(row,)] if result == RESTORE_FAILED else [], rows, n)
            self.assertEqual(result == RESTORE_FAILED, os.path.exists(copy), n)
        out, _ = bob.communicate(input="", timeout=60)
        made, lost, moved = map(int, out.split())
        taken = int(alice.communicate(input="", timeout=60)[0])
        remover.communicate(input="", timeout=60)
        exchanged_back = q8test.logcat(os.path.join(self.prefix, "log", "event.log")).count(
            f"Another entry than the one looked at took the name {path} ")
        print(f"{folder}: {outcomes[RESTORE_OK]} restored, {outcomes[RESTORE_FAILED]} refused "
              f"({exchanged_back} of them after an exchange); bob made {made} files, alice took {taken}",
              file=sys.stderr)
        self.assertEqual((0, 0), (lost, moved), "bob's files replaced, moved away")
        self.assertEqual(ROUNDS, sum(outcomes.values()))
        left = [n for n in os.listdir(folder) if n not in (NAME, "alice-aside")]
        self.assertEqual([], left)
        self.assertEqual([], [n for n in os.listdir(self.quarantine) if n.endswith(".record")])

    def test_1_roots_sticky_folder(self):
        folder = "/tmp/replace-shared"
        shutil.rmtree(folder, ignore_errors=True)
        os.mkdir(folder)
        os.chmod(folder, 0o1777)
        self.restore_into(folder)

    def test_2_alices_sticky_folder(self):
        home = "/home/alice-replace"
        shutil.rmtree(home, ignore_errors=True)
        os.makedirs(home)
        os.chown(home, ALICE, ALICE)
        folder = os.path.join(home, "pub")
        os.mkdir(folder)
        os.chmod(folder, 0o1777)
        os.chown(folder, ALICE, ALICE)
        self.addCleanup(shutil.rmtree, home, True)
        self.restore_into(folder)


if __name__ == "__main__":
    unittest.main(verbosity=2)
