"""What a user does beside root's cure of her file changes nothing root keeps
or reports. alice stores to her detected file through a shared writable
mapping (its descriptor closed) while a job cures it, on the overlay /home and
on a tmpfs: the cure fails and the file is kept, or the copy is one moment's
bytes and its restore gives them back. Root has set the append-only flag on
her file and she races renames beside the cure (a job's, q8scan -a's): the
flag is on afterwards wherever the file stays. A file kept by a second name
(a hard link) is never reported cleaned while that name keeps it (the job,
q8scan -a and the monitor), and is once its last name is gone. Root's hold
folders renamed away by her as they appear: her files cured all the same,
nothing of root's left in her folder. A folder whose
default ACL gives folders made in it no rights for their owner: the monitor
still removes her detection there, leaving no folder behind."""

import fcntl
import os
import shutil
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

ALICE = 4321
SCAN_STANDBY = 1
RESTORE_OK = 0
DETECTED, NOT_CLEANED, CURED, CURE_FAILED = 1, 2, 3, 5
PAGE = 4096
# Put together here: no file on disk holds it whole.
PATTERN = b"Q8-CURE-HOLD-" + b"TEST-PATTERN"
SIGNATURE = f"signature = Hold-Test | 0x22000071 | 0x22000000 | 0x200 | 1 | hex:{PATTERN.hex()}\n"
FS_IOC_GETFLAGS, FS_IOC_SETFLAGS = 0x80086601, 0x40086602
FS_APPEND_FL = 0x20
# Where alice's files are made: the overlay the sandbox lays over /home, and
# a tmpfs.
HOME, TMP = "/home/q8hold", "/tmp/q8hold"

# Run as alice: maps her file shared and writable, closes its descriptor, says
# "ready" and stores one counter into its first page, then the same into its
# last, over and over, until killed.
WRITER = r"""
import mmap, os, struct, sys
fd = os.open(sys.argv[1], os.O_RDWR)
m = mmap.mmap(fd, os.fstat(fd).st_size, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE)
os.close(fd)
print("ready", flush=True)
n = 0
while True:
    n += 1
    v = struct.pack("<Q", n)
    m[0:8] = v
    m[len(m) - 8:len(m)] = v
"""

# Run as alice: renames her file to a second name and back, over and over,
# until killed; a rename the flag refuses is tried again.
RENAMER = r"""
import os, sys
a, b = sys.argv[1], sys.argv[2]
print("ready", flush=True)
while True:
    for x, y in ((a, b), (b, a)):
        try:
            os.rename(x, y)
        except OSError:
            pass
"""

# Run as alice: renames every folder of root's hold folders' names that
# appears in her folder to a name of her own, over and over, until killed.
THIEF = r"""
import os, sys
d = sys.argv[1]
n = 0
print("ready", flush=True)
while True:
    for e in os.listdir(d):
        if e.startswith(".q8-removing"):
            try:
                os.rename(os.path.join(d, e), os.path.join(d, f"mine-{n}"))
                n += 1
            except OSError:
                pass
"""


def as_alice(*args):
    return ["setpriv", f"--reuid={ALICE}", f"--regid={ALICE}", "--clear-groups", *args]


def alice_folder(base, name):
    """A fresh folder of alice's below a folder of root's."""
    os.makedirs(base, exist_ok=True)
    os.chmod(base, 0o755)
    path = os.path.join(base, name)
    shutil.rmtree(path, ignore_errors=True)
    os.mkdir(path, 0o755)
    os.chown(path, ALICE, ALICE)
    return path


def alice_file(path, data):
    q8test.write_file(path, data)
    os.chown(path, ALICE, ALICE)


def flags(path):
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        return struct.unpack("=i", fcntl.ioctl(fd, FS_IOC_GETFLAGS, b"\0" * 4))[0]
    finally:
        os.close(fd)


def set_flags(path, value):
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        fcntl.ioctl(fd, FS_IOC_SETFLAGS, struct.pack("=i", value))
    finally:
        os.close(fd)


def start(script, *args):
    p = subprocess.Popen(as_alice("/usr/bin/python3", "-c", script, *args), stdout=subprocess.PIPE, text=True,
                         cwd="/tmp")
    first = p.stdout.readline().strip()
    if first != "ready":
        p.kill()
        raise AssertionError(f"alice's process did not start: {first}")
    return p


def stop(p):
    p.kill()
    p.wait()
    p.stdout.close()


def hold_folders_left(folder):
    return [n for n in os.listdir(folder) if n.startswith(".q8-removing")]


class Daemon(unittest.TestCase):
    """q8mdd with the test signature and a quarantine folder."""

    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        engine = os.path.join(cls.prefix, "system", "oxa")
        q8test.write_file(os.path.join(engine, "hold_sig.dat"),
                          "version = 1.0.0.1\nbuild = 1\ndate = 2026.12.13.1\n" + SIGNATURE)
        q8test.write_engine_cfg(cls.prefix, signature_file="hold_sig.dat")
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        q8test.set_conf(cls.conf, LogLevel=8)
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")
        cls.quarantine = os.path.join(cls.prefix, "quarantine")
        q8test.start_q8mdd(cls.prefix, cls.conf, engine=True)
        q8test.db_execute(cls.db, "UPDATE info SET quarantine_path = ?", (cls.quarantine,))

    @classmethod
    def tearDownClass(cls):
        q8test.kill_daemon()

    def ints(self, ptype, body=b"", n=1):
        (values, rest) = q8test.request_ints(ptype, body, n=n)
        return values, rest

    def scan(self, folder, quarantine=1):
        q8test.db_execute(self.db, "UPDATE scan_option SET auto_cure = 1, move_quarantine = ?, cure_option = 2 "
                          "WHERE no = 1", (quarantine,))
        self.assertEqual(0, self.ints(1, struct.pack("=ii", 0, 1) + (folder + "|").encode())[0][0])
        self.assertTrue(q8test.wait_for(lambda: self.ints(11, n=2)[0][1] == SCAN_STANDBY, timeout=120, step=0.1))

    def statuses(self, path, rows=0):
        """The virus-log statuses of path, once it has at least rows of them
        (a job's rows are written after its cures)."""
        def read():
            return [s for (s,) in q8test.db_query(self.db, "SELECT status FROM virus_log WHERE file_name = ? "
                                                           "ORDER BY no", (path,))]
        q8test.wait_for(lambda: len(read()) >= rows, timeout=30)
        return read()

    def copies(self, folder, name):
        return q8test.db_query(self.db, "SELECT no FROM quarantine WHERE file_path = ? AND file_name = ?",
                               (folder, name))


class JobCures(Daemon):
    def test_1_stores_through_a_shared_mapping_never_make_a_torn_copy(self):
        for i, base in enumerate((HOME, TMP, HOME)):
            with self.subTest(trial=i, base=base):
                folder = alice_folder(base, f"map{i}")
                path = os.path.join(folder, "doc.bin")
                middle = PATTERN.ljust(PAGE, b"#")
                alice_file(path, b"\0" * PAGE + middle + b"\0" * PAGE)
                writer = start(WRITER, path)
                try:
                    self.scan(folder)
                finally:
                    stop(writer)
                rows = self.copies(folder, "doc.bin")
                if os.path.exists(path):
                    # The cure failed, the file kept, no copy of it kept.
                    self.assertEqual([DETECTED, CURE_FAILED], self.statuses(path, 2))
                    self.assertEqual([], rows)
                    self.assertIn(f"Not copied : {path} : ",
                                  q8test.logcat(os.path.join(self.prefix, "log", "event.log")))
                    continue
                # Cured: the copy is the file at one moment, which its restore
                # gives back (the last page's counter stored just after the
                # first's).
                self.assertEqual([DETECTED, CURED], self.statuses(path, 2))
                self.assertEqual(1, len(rows), rows)
                (result,), text = self.ints(81, struct.pack("=iii", rows[0][0], 0, 0))
                self.assertEqual(RESTORE_OK, result, text)
                with open(path, "rb") as f:
                    data = f.read()
                first, last = struct.unpack_from("<Q", data, 0)[0], struct.unpack_from("<Q", data, len(data) - 8)[0]
                self.assertIn(first - last, (0, 1), f"a torn copy: first page {first}, last page {last}")
                self.assertEqual(middle, data[PAGE:2 * PAGE])

    def test_2_append_only_flag_is_back_after_a_failed_cure(self):
        append_only_trials(self, self.scan, lambda path: CURED in self.statuses(path, 2), job=True)

    def test_3_a_second_name_keeps_it_not_cleaned(self):
        folder = alice_folder(HOME, "linked")
        other = alice_folder(HOME, "linked-other")
        path = os.path.join(folder, "doc.bin")
        alice_file(path, b"#" * 100 + PATTERN)
        os.link(path, os.path.join(other, "doc.bin"))
        self.scan(folder)
        self.assertFalse(os.path.exists(path))
        self.assertEqual([DETECTED, CURE_FAILED], self.statuses(path, 2))
        self.assertTrue(os.path.exists(os.path.join(other, "doc.bin")))
        # Its last name: cured.
        self.scan(other)
        self.assertFalse(os.path.exists(os.path.join(other, "doc.bin")))
        self.assertEqual([DETECTED, CURED], self.statuses(os.path.join(other, "doc.bin"), 2))

    def test_4_hold_folder_renamed_away_leaves_nothing_of_roots(self):
        """alice renames each folder of root's that appears in her folder
        (the one her file's name is moved into to be removed) to a name of
        her own, as fast as she can: every file is cured all the same, and
        nothing of root's stays in her folder (what she kept renaming away is
        made hers)."""
        folder = alice_folder(HOME, "thief")
        thief = start(THIEF, folder)
        try:
            for i in range(10):
                path = os.path.join(folder, f"doc{i}.bin")
                alice_file(path, b"#" * 100 + PATTERN)
                self.scan(path)
                self.assertFalse(os.path.exists(path), path)
                self.assertEqual([DETECTED, CURED], self.statuses(path, 2))
        finally:
            stop(thief)
        roots = [n for n in os.listdir(folder) if os.lstat(os.path.join(folder, n)).st_uid == 0]
        self.assertEqual([], roots, "root's folders left in her folder")


def append_only_trials(case, cure, judged, job):
    """Root sets append-only on alice's file; she renames it to and fro beside
    the cure (the flag refuses her until the cure clears it). Whichever way
    each trial goes, the file is either gone and cured, or kept with the flag
    on. The last trial has a second name keep the file: its cure fails after
    the flag was cleared, every time."""
    tries = 6
    for i in range(tries + 1):
        with case.subTest(trial=i):
            folder = alice_folder(HOME, f"append{i}{'j' if job else 's'}")
            path, moved = os.path.join(folder, "log.bin"), os.path.join(folder, "log.moved")
            alice_file(path, b"#" * 100 + PATTERN)
            linked = i == tries
            if linked:
                keep = alice_folder(HOME, f"append-keep{'j' if job else 's'}")
                os.link(path, os.path.join(keep, "log.bin"))
            try:
                set_flags(path, flags(path) | FS_APPEND_FL)
            except OSError as e:
                case.skipTest(f"no append-only flag here: {e}")
            renamer = start(RENAMER, path, moved)
            try:
                cure(folder)
            finally:
                stop(renamer)
            kept = [p for p in (path, moved) if os.path.exists(p)]
            if linked:
                kept.append(os.path.join(keep, "log.bin"))
            # (Looked at before any is cleared: the names may be one file's.)
            for p in kept:
                case.assertTrue(flags(p) & FS_APPEND_FL, f"{p}: the append-only flag is off after the cure")
            for p in kept:
                set_flags(p, flags(p) & ~FS_APPEND_FL)
            case.assertEqual([], hold_folders_left(folder))
            if linked:
                case.assertFalse(judged(path), f"{path}: said cleaned while its other name keeps it")
            elif not kept:
                case.assertTrue(q8test.wait_for(lambda: judged(path), timeout=30), f"{path}: gone, not said cleaned")


class Q8ScanCures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree("/opt/q8md_hold_scan")
        engine = os.path.join(cls.prefix, "system", "oxa")
        q8test.write_file(os.path.join(engine, "hold_sig.dat"),
                          "version = 1.0.0.1\nbuild = 1\ndate = 2026.12.13.1\n" + SIGNATURE)
        q8test.write_engine_cfg(cls.prefix, signature_file="hold_sig.dat")
        cls.conf = "/tmp/q8hold-conf/install.conf"
        q8test.write_file(cls.conf, f"InstallPath={cls.prefix}\n")
        cls.out = ""

    def cure(self, folder):
        r = subprocess.run([os.path.join(self.prefix, "bin", "q8scan"), "-f", self.conf, "-a", folder],
                           capture_output=True, timeout=300)
        self.out = r.stdout.decode(errors="replace")
        self.assertEqual(0, r.returncode, self.out[-2000:])

    def cleaned(self, path):
        return "Clean Result - Success!" in self.out and "Clean Result - Fail!" not in self.out

    def test_1_append_only_flag_is_back_after_a_failed_cure(self):
        append_only_trials(self, self.cure, self.cleaned, job=False)

    def test_2_a_second_name_keeps_it_not_cleaned(self):
        folder = alice_folder(HOME, "scan-linked")
        other = alice_folder(HOME, "scan-linked-other")
        path = os.path.join(folder, "doc.bin")
        alice_file(path, b"#" * 100 + PATTERN)
        os.link(path, os.path.join(other, "doc.bin"))
        self.cure(folder)
        self.assertFalse(self.cleaned(path), self.out[-2000:])
        self.assertIn(f"Not cleaned, its other names keep it : {path} (the file keeps 1 other name)", self.out)
        self.assertTrue(os.path.exists(os.path.join(other, "doc.bin")))


class MonitorCures(Daemon):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.proc = q8test.start_monitor(cls.prefix, cls.db, realtime_cure_option=1, realtime_move_quarantine=1)

    @classmethod
    def tearDownClass(cls):
        q8test.stop_monitor(cls.proc)
        super().tearDownClass()

    def test_1_default_acl_folder_detection_removed_no_folder_left(self):
        folder = alice_folder(HOME, "acl")
        # user::--- group::--- other::--- as the default ACL (version 2, then
        # tag, permissions, id per entry).
        acl = struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, 0, 0xFFFFFFFF) for tag in (0x01, 0x04, 0x20))
        try:
            os.setxattr(folder, "system.posix_acl_default", acl)
        except OSError as e:
            self.skipTest(f"no ACL here: {e}")
        probe = os.path.join(folder, "probe")
        os.mkdir(probe)
        self.assertEqual(0, os.stat(probe).st_mode & 0o777, "the default ACL takes no effect")
        os.rmdir(probe)
        path = os.path.join(folder, "doc.bin")
        subprocess.run(as_alice("/usr/bin/python3", "-c",
                                "import sys; open(sys.argv[1], 'wb').write(bytes.fromhex(sys.argv[2]))",
                                path, (b"#" * 100 + PATTERN).hex()), check=True, cwd="/tmp")
        self.assertTrue(q8test.wait_for(lambda: CURED in self.statuses(path), timeout=30), self.statuses(path))
        self.assertFalse(os.path.exists(path))
        self.assertEqual([], hold_folders_left(folder))

    def test_2_a_second_name_keeps_it_not_cleaned(self):
        folder = alice_folder(HOME, "rt-linked")
        path, other = os.path.join(folder, "a.bin"), os.path.join(folder, "b.bin")
        # The second name is made before the first is closed after writing:
        # no event of the writing names it.
        subprocess.run(as_alice("/usr/bin/python3", "-c", r"""
import os, sys
a, b, data = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3])
fd = os.open(a, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
os.write(fd, data)
os.link(a, b)
os.close(fd)
""", path, other, (b"#" * 100 + PATTERN).hex()), check=True, cwd="/tmp")
        self.assertTrue(q8test.wait_for(lambda: not os.path.exists(path) and self.statuses(path), timeout=30))
        time.sleep(1)  # a second worker's row, were one coming
        self.assertNotIn(CURED, self.statuses(path))
        self.assertIn(NOT_CLEANED, self.statuses(path))
        # Its last name, once opened: removed and cleaned.
        if os.path.exists(other):
            os.close(os.open(other, os.O_RDONLY))
        self.assertTrue(q8test.wait_for(lambda: CURED in self.statuses(other), timeout=30), self.statuses(other))
        self.assertFalse(os.path.exists(other))


if __name__ == "__main__":
    unittest.main(verbosity=2)
