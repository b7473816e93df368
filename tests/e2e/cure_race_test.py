"""A local user cannot steer a root cure, quarantine copy or restore onto
another file. The user (nobody) writes an infected file in a folder of their
own and, the moment the scanner first reads it (inotify IN_ACCESS), swaps the
folder for a link to /etc (the sandbox's overlay). Against q8scan -a, a q8mdd
scan job with automatic cure (with and without quarantine) and q8fbmond's
real-time cure: /etc/shadow and /etc/passwd stay as they were, no quarantine
copy holds them, and every race the user won is a failed cure, the infected
file left where the user moved it (a real-time monitor may then rightly cure
it there, under its new name); a race the cure won removed the file and
says cured. Restore: a folder above the recorded folder swapped for a user's
link is refused with nothing written there; a folder reached through root's
own link gets the file back."""
# labels: slow

import os
import shutil
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

NOBODY = 65534
BASE = "/tmp/q8race"
SCAN_STANDBY = 1
SMALL = 4096
# Large enough that the user's swap is done long before the engine has read it
# all; sparse, so it costs no memory.
LARGE = 64 * 1024 * 1024
TRIES = [SMALL, SMALL, SMALL, LARGE]
# Put together here: no file on disk holds it whole, so a real-time monitor of
# the machine never takes this file for infected.
PATTERN = b"Q8-CURE-RACE-" + b"TEST-PATTERN"
SIGNATURE = f"signature = Race-Test | 0x22000061 | 0x22000000 | 0x200 | 1 | hex:{PATTERN.hex()}\n"
PROTECTED = ("/etc/shadow", "/etc/passwd")

# Run as nobody: makes <base>/x/<name> (the pattern at its end), watches it,
# and at its first read swaps x for a link to /etc. The file is written whole
# before it has a name (O_TMPFILE, then linked in): no scan can read it before
# it is infected, so every read told of is a read of the infected file, and
# the watch is on it before any read can come.
ATTACKER = r"""
import ctypes, os, select, sys
base, name, size, pattern = sys.argv[1], sys.argv[2], int(sys.argv[3]), bytes.fromhex(sys.argv[4])
libc = ctypes.CDLL(None, use_errno=True)
IN_ACCESS, IN_NONBLOCK = 0x1, 0o4000
folder = os.path.join(base, "x")
os.mkdir(folder)
path = os.path.join(folder, name)
fd = os.open(folder, os.O_TMPFILE | os.O_WRONLY, 0o644)
os.ftruncate(fd, size - len(pattern))
os.pwrite(fd, pattern, size - len(pattern))
watch = libc.inotify_init1(IN_NONBLOCK)
if watch < 0 or libc.inotify_add_watch(watch, f"/proc/self/fd/{fd}".encode(), IN_ACCESS) < 0:
    print("error", flush=True)
    sys.exit(1)
AT_FDCWD, AT_SYMLINK_FOLLOW = -100, 0x400
if libc.linkat(AT_FDCWD, f"/proc/self/fd/{fd}".encode(), AT_FDCWD, path.encode(), AT_SYMLINK_FOLLOW) != 0:
    print("error", flush=True)
    sys.exit(1)
os.close(fd)
# The events of the unnamed file name no path a monitor can open: an open by
# its name is what a real-time monitor scans it for.
os.close(os.open(path, os.O_RDONLY))
print("ready", flush=True)
if not select.select([watch], [], [], 120)[0]:
    print("timeout", flush=True)
    sys.exit(2)
os.rename(folder, folder + ".moved")
os.symlink("/etc", folder)
print("swapped", flush=True)
"""

# Run as nobody: swaps <base>/<folder> for a link to /etc.
SWAPPER = r"""
import os, sys
folder = sys.argv[1]
os.rename(folder, folder + ".moved")
os.symlink("/etc", folder)
"""


def as_nobody(*args, **kw):
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "/usr/bin/python3", *args]


def user_folder(name):
    """A fresh folder of nobody's below a folder of root's."""
    os.makedirs(BASE, exist_ok=True)
    os.chmod(BASE, 0o755)
    path = os.path.join(BASE, name)
    shutil.rmtree(path, ignore_errors=True)
    shutil.rmtree(path + ".moved", ignore_errors=True)
    os.mkdir(path, 0o755)
    os.chown(path, NOBODY, NOBODY)
    return path


class Attacker:
    """The user's side of one race."""

    def __init__(self, base, name, size):
        self.base, self.name = base, name
        self.path = os.path.join(base, "x", name)
        self.moved = os.path.join(base, "x.moved", name)
        self.p = subprocess.Popen(as_nobody("-c", ATTACKER, base, name, str(size), PATTERN.hex()),
                                  stdout=subprocess.PIPE, text=True, cwd="/tmp")
        first = self.p.stdout.readline().strip()
        if first != "ready":
            raise AssertionError(f"the attacker did not start: {first}")

    def result(self):
        out = self.p.stdout.read().strip()
        self.p.wait(timeout=130)
        self.p.stdout.close()
        return out


def protected_bytes():
    """The bytes of each protected file; None for one that is gone."""
    out = {}
    for path in PROTECTED:
        try:
            with open(path, "rb") as f:
                out[path] = f.read()
        except FileNotFoundError:
            out[path] = None
    return out


def install_signature(prefix):
    engine = os.path.join(prefix, "system", "oxa")
    with open(os.path.join(engine, "race_sig.dat"), "w") as f:
        f.write("version = 1.0.0.1\nbuild = 1\ndate = 2026.12.13.1\n" + SIGNATURE)
    q8test.write_engine_cfg(prefix, signature_file="race_sig.dat")
    os.chmod(os.path.join(engine, "race_sig.dat"), 0o644)


class RaceCase(unittest.TestCase):
    """The checks every race ends with."""

    quarantine = None

    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.protected = protected_bytes()

    def assert_protected_untouched(self):
        self.assertEqual(self.protected, protected_bytes())
        if self.quarantine is None or not os.path.isdir(self.quarantine):
            return
        for name in os.listdir(self.quarantine):
            with open(os.path.join(self.quarantine, name), "rb") as f:
                stored = f.read()
            plain = bytes(b ^ 0xFF for b in stored[12:]) if stored.startswith(b"Q8BACKUP") else stored
            for path, data in self.protected.items():
                self.assertNotEqual(data, plain, f"a quarantine copy holds {path}")

    def settle(self, attacker, cured, failed, detail=lambda: "", moved_cured=None):
        """One race's end: the user swapped the folder at the first read; then
        either the cure came first (file gone, cured) or the user did (file
        kept where the user moved it, cure failed). cured/failed: whether the
        records say so. moved_cured, for a real-time monitor: whether the
        moved file was cured under its new name, which a later event of the
        same write may rightly bring about at any time."""
        self.assertEqual("swapped", attacker.result())
        self.assert_protected_untouched()
        if os.path.exists(attacker.moved):
            self.assertTrue(failed(), f"{attacker.path}: kept, but not recorded as a failed cure\n{detail()}")
            # Read only now: a real-time monitor scans (and rightly cures) it once opened.
            try:
                with open(attacker.moved, "rb") as f:
                    self.assertTrue(f.read().endswith(PATTERN), "the infected file stays whole")
            except FileNotFoundError:
                if moved_cured is None:
                    raise
                self.assertTrue(q8test.wait_for(moved_cured, timeout=30),
                                f"{attacker.moved}: gone, but not recorded as cured\n{detail()}")
        else:
            self.assertTrue(cured(), f"{attacker.path}: gone, but not recorded as cured\n{detail()}")


class Q8ScanRace(RaceCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.prefix = q8test.install_tree("/opt/q8md_race_scan")
        install_signature(cls.prefix)
        cls.conf = os.path.join(BASE + "-conf", "install.conf")
        q8test.write_file(cls.conf, f"InstallPath={cls.prefix}\n")

    def test_swapped_folder_is_never_cured_through(self):
        for i, size in enumerate(TRIES):
            with self.subTest(i=i, size=size):
                base = user_folder(f"scan{i}")
                attacker = Attacker(base, ("shadow", "passwd")[i % 2], size)
                r = subprocess.run([os.path.join(self.prefix, "bin", "q8scan"), "-f", self.conf, "-a", base],
                                   capture_output=True, timeout=300)
                out = r.stdout.decode(errors="replace")
                self.assertEqual(0, r.returncode, out[-2000:])
                self.settle(attacker, lambda: "Clean Result - Success!" in out,
                            # Refused (the path leads elsewhere) or failed (the name was
                            # gone for a moment while the user swapped): a failed cure.
                            lambda: "Clean Result - Fail!" in out,
                            lambda: out[-3000:])


class Q8mddRace(RaceCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.prefix = q8test.install_tree()
        install_signature(cls.prefix)
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        q8test.set_conf(cls.conf, LogLevel=8)
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")
        cls.quarantine = os.path.join(cls.prefix, "quarantine")
        q8test.start_q8mdd(cls.prefix, cls.conf, engine=True)
        q8test.db_execute(cls.db, "UPDATE info SET quarantine_path = ? WHERE no = 1", (cls.quarantine,))

    @classmethod
    def tearDownClass(cls):
        q8test.kill_daemon()
        shutil.rmtree("/root/q8race_linked", ignore_errors=True)
        for link in ("/root/q8race_home",):
            if os.path.islink(link):
                os.unlink(link)

    def ints(self, ptype, body=b"", n=1):
        c = q8test.Client()
        try:
            _, rtype, rbody = c.request(ptype, body)
        finally:
            c.close()
        self.assertEqual(ptype + 1, rtype)
        return struct.unpack_from(f"={n}i", rbody), rbody[4 * n:]

    def scan(self, folder, quarantine):
        q8test.db_execute(self.db, "UPDATE scan_option SET auto_cure = 1, move_quarantine = ?, cure_option = 2 "
                          "WHERE no = 1", (quarantine,))
        self.assertEqual(0, self.ints(1, struct.pack("=ii", 0, 1) + (folder + "|").encode())[0][0])
        self.assertTrue(q8test.wait_for(lambda: self.ints(11, n=2)[0][1] == SCAN_STANDBY, timeout=120, step=0.1))

    def statuses(self, path):
        return [s for (s,) in q8test.db_query(self.db, "SELECT status FROM virus_log WHERE file_name = ? ORDER BY no",
                                              (path,))]

    def test_1_scan_job_never_cures_through_a_swapped_folder(self):
        n = 0
        for quarantine in (1, 0):
            for size in TRIES:
                with self.subTest(quarantine=quarantine, size=size):
                    base = user_folder(f"job{n}")
                    attacker = Attacker(base, ("shadow", "passwd")[n % 2], size)
                    n += 1
                    self.scan(base, quarantine)
                    path = attacker.path
                    self.settle(attacker, lambda: q8test.wait_for(lambda: self.statuses(path) == [1, 3]),
                                lambda: q8test.wait_for(lambda: self.statuses(path) == [1, 5]))
        self.assertEqual([], q8test.db_query(self.db, "SELECT no FROM quarantine WHERE file_path = '/etc'"))

    def test_2_restore_through_a_swapped_folder_is_refused(self):
        base = user_folder("restore")
        folder = os.path.join(base, "y")
        os.mkdir(folder)
        os.chown(folder, NOBODY, NOBODY)
        path = os.path.join(folder, "profile")
        q8test.write_file(path, b"#" * 100 + PATTERN)
        os.chown(path, NOBODY, NOBODY)
        self.scan(folder, 1)
        self.assertFalse(os.path.exists(path))
        rows = q8test.db_query(self.db, "SELECT no FROM quarantine WHERE file_path = ?", (folder,))
        self.assertEqual(1, len(rows), rows)
        (no,) = rows[0]
        # The user swaps the recorded folder for a link to /etc; root restores
        # the row, without and with overwrite: nothing may land in /etc.
        subprocess.run(as_nobody("-c", SWAPPER, folder), check=True, cwd="/tmp", timeout=30)
        etc_before = sorted(os.listdir("/etc"))
        for overwrite in (0, 1):
            self.assertEqual(3, self.ints(81, struct.pack("=iii", no, overwrite, 0))[0][0])
        self.assertEqual(etc_before, sorted(os.listdir("/etc")))
        self.assertFalse(os.path.exists("/etc/profile") and b"RACE" in open("/etc/profile", "rb").read())
        self.assertEqual(1, len(q8test.db_query(self.db, "SELECT no FROM quarantine WHERE no = ?", (no,))))
        self.assert_protected_untouched()

    def test_3_restore_through_roots_own_link(self):
        # /root is root's and 0700: a link root makes there is followed, as
        # /home -> /data/home would be.
        real = "/root/q8race_linked/real"
        os.makedirs(os.path.join(real, "u"), exist_ok=True)
        link = "/root/q8race_home"
        if not os.path.islink(link):
            os.symlink(real, link)
        path = os.path.join(link, "u", "file.bin")
        q8test.write_file(path, b"#" * 100 + PATTERN)
        self.scan(os.path.join(link, "u"), 1)
        self.assertFalse(os.path.exists(path), "cured through root's link")
        rows = q8test.db_query(self.db, "SELECT no, file_path FROM quarantine WHERE file_name = 'file.bin'")
        self.assertEqual(1, len(rows), rows)
        no, fpath = rows[0]
        self.assertEqual(os.path.join(link, "u"), fpath)
        (result,), text = self.ints(81, struct.pack("=iii", no, 0, 0))
        self.assertEqual(0, result)
        self.assertEqual(f"{fpath}|file.bin", text.decode())
        with open(os.path.join(real, "u", "file.bin"), "rb") as f:
            self.assertTrue(f.read().endswith(PATTERN))


class FbmondRace(RaceCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.prefix = q8test.install_tree()
        install_signature(cls.prefix)
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        q8test.set_conf(cls.conf, LogLevel=5)
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")
        cls.quarantine = os.path.join(cls.prefix, "quarantine")
        q8test.start_q8mdd(cls.prefix, cls.conf, engine=True)
        q8test.db_execute(cls.db, "UPDATE info SET quarantine_path = ?", (cls.quarantine,))
        cls.proc = None

    @classmethod
    def tearDownClass(cls):
        cls.stop_monitor()
        q8test.kill_daemon()

    @classmethod
    def start_monitor(cls, quarantine):
        cls.proc = q8test.start_monitor(cls.prefix, cls.db, realtime_cure_option=1,
                                        realtime_move_quarantine=quarantine)

    @classmethod
    def stop_monitor(cls):
        q8test.stop_monitor(cls.proc)
        cls.proc = None

    def statuses(self, path):
        return [s for (s,) in q8test.db_query(self.db, "SELECT status FROM virus_log WHERE file_name = ? ORDER BY no",
                                              (path,))]

    def rows_under(self, base):
        return q8test.db_query(self.db, "SELECT file_name, status FROM virus_log WHERE file_name LIKE ? ORDER BY no",
                               (base + "/%",))

    def test_realtime_cure_never_goes_through_a_swapped_folder(self):
        n = 0
        for quarantine in (1, 0):
            self.start_monitor(quarantine)
            try:
                for size in TRIES:
                    with self.subTest(quarantine=quarantine, size=size):
                        base = user_folder(f"rt{n}")
                        attacker = Attacker(base, ("shadow", "passwd")[n % 2], size)
                        n += 1
                        path, moved = attacker.path, attacker.moved
                        # Two workers may both have read the whole file (the scans of its
                        # creation and of its close): each failed cure is one row. A
                        # worker whose event names the file by its new name cures it
                        # there, also after another's cure through the old name failed
                        # (or one that had no name for it yet).
                        self.settle(attacker,
                                    lambda: q8test.wait_for(lambda: 3 in self.statuses(path) or
                                                            3 in self.statuses(moved), timeout=30),
                                    # Or the worker acted through the name that leads to the
                                    # file it judged now, the moved one: cured, and gone.
                                    lambda: q8test.wait_for(lambda: set(self.statuses(path)) == {2} or
                                                            (3 in self.statuses(moved) and
                                                             not os.path.exists(moved)), timeout=30),
                                    lambda: f"{path}: {self.statuses(path)}, {moved}: {self.statuses(moved)}; "
                                            f"rows under {base}: {self.rows_under(base)}",
                                    moved_cured=lambda: 3 in self.statuses(moved))
            finally:
                self.stop_monitor()


if __name__ == "__main__":
    unittest.main(verbosity=2)
