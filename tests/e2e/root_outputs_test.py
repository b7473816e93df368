"""What root's report and signature tools write at a path an admin names in
/tmp, where a user got there first: her file, FIFO, link or folder at the
name is refused with her named and nothing reaches her (tvnrpt -save, scdtool
unpack and pack); scdtool packs only root's own text. And what the report
takes of the quarantine: files up to exactly its size limit, and every file
it leaves out named in xel/failed.log with its reason. Every folder on the
way counts too: a path through a link of hers, or into a folder of hers, is
refused, and a work folder in her folder is used through its descriptor.
Inputs are regular files only: a FIFO or a device ends the tool at once.
scdtool's temporary is root's alone while it is written."""

import contextlib
import ctypes
import os
import stat
import struct
import subprocess
import sys
import tarfile
import io
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

ALICE = q8test.NOBODY
HER_LINE = "alice's own line\n"
ROOT_SECRET = "/root/target.conf"
ROOT_SECRET_TEXT = "root only\n"
KINDS = ("file", "fifo", "link", "folder")


def as_alice(script, *args):
    subprocess.run(["/bin/sh", "-c", script, "sh", *args], user=ALICE, group=ALICE, check=True, timeout=30)


def plant(kind, path):
    """alice's entry of kind at path: her file holding HER_LINE, her FIFO,
    her link to root's secret, or her folder."""
    script = {"file": 'printf %s "$2" > "$1" && chmod 0644 "$1"',
              "fifo": 'mkfifo -m 0666 "$1"',
              "link": 'ln -s "$2" "$1"',
              "folder": 'mkdir "$1"'}[kind]
    as_alice(script, path, ROOT_SECRET if kind == "link" else HER_LINE)


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        os.rmdir(path)
    elif os.path.lexists(path):
        os.unlink(path)


@contextlib.contextmanager
def fifo_reader(path, kind):
    """A reader of alice's FIFO held open while the tool runs, so that any
    writer it opened gets through at once (never blocked: the test cannot
    hang) and what it wrote stays in the pipe. Yields a function giving the
    bytes that came through; for other kinds, b"" always."""
    if kind != "fifo":
        yield lambda: b""
        return
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        def drained():
            try:
                return os.read(fd, 1 << 20)
            except BlockingIOError:
                return b""
        yield drained
    finally:
        os.close(fd)


class RootOutputs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.tvnrpt = os.path.join(cls.prefix, "bin", "tvnrpt")
        cls.scdtool = os.path.join(cls.prefix, "tools", "scdtool")
        cls.sig = os.path.join(cls.prefix, "system", "oxa", "oxa_sig.dat")
        q8test.write_file(ROOT_SECRET, ROOT_SECRET_TEXT, 0o600)

    def state(self, path):
        """What is at path, to compare before and after: its type, owner and
        inode, and the content of a file; and root's secret."""
        st = os.lstat(path)
        content = None
        if stat.S_ISREG(st.st_mode):
            with open(path, "rb") as f:
                content = f.read()
        elif stat.S_ISLNK(st.st_mode):
            content = os.readlink(path)
        with open(ROOT_SECRET) as f:
            secret = f.read()
        return stat.S_IFMT(st.st_mode), st.st_uid, st.st_ino, content, secret

    def beside(self, path):
        """Entries in path's folder whose names hold path's name (a
        temporary the tool left would be one)."""
        folder, name = os.path.split(path)
        return sorted(n for n in os.listdir(folder) if name in n)

    def assert_refused(self, path, kind, run):
        """run() (returning exit status and messages) with alice's entry of
        kind at path: refused, her named, nothing of it reaching her."""
        remove(path)
        plant(kind, path)
        before = self.state(path)
        entries = self.beside(path)
        with fifo_reader(path, kind) as came_through:
            rc, messages = run()
            self.assertEqual(came_through(), b"", "nothing goes into her FIFO")
        self.assertNotEqual(rc, 0, messages)
        self.assertIn(f"uid {ALICE}", messages)
        self.assertIn({"file": "a file of", "fifo": "a FIFO of", "link": "a link of",
                       "folder": "a folder of"}[kind], messages)
        self.assertEqual(self.state(path), before, "her entry and root's secret are as they were")
        self.assertEqual(self.beside(path), entries, "nothing left beside it")
        remove(path)

    def save(self, path):
        r = subprocess.run([self.tvnrpt, "-save", path, "-a", "-noEncryption", "-itemsToCollect", "summary"],
                           capture_output=True, text=True, timeout=300, input="")
        return r.returncode, r.stdout + r.stderr

    def test_tvnrpt_save_refuses_what_alice_put_at_the_name(self):
        for kind in KINDS:
            with self.subTest(kind=kind):
                self.assert_refused("/tmp/report.arc", kind, lambda: self.save("/tmp/report.arc"))
        # Root's own earlier report at the name is replaced by the new one, private.
        q8test.write_file("/tmp/report.arc", "an earlier report\n", 0o644)
        rc, out = self.save("/tmp/report.arc")
        self.assertEqual(rc, 0, out)
        st = os.lstat("/tmp/report.arc")
        self.assertEqual((stat.S_IFMT(st.st_mode), st.st_uid, st.st_mode & 0o777), (stat.S_IFREG, 0, 0o600))
        with open("/tmp/report.arc", "rb") as f:
            self.assertEqual(f.read(8), b"XEL.MF\x01\x05")
        self.assertEqual(self.beside("/tmp/report.arc"), ["report.arc"])
        os.unlink("/tmp/report.arc")

    def scd(self, *args):
        r = subprocess.run([self.scdtool, *args], capture_output=True, text=True, timeout=120)
        return r.returncode, r.stdout + r.stderr

    def test_scdtool_unpack_refuses_what_alice_put_at_the_name(self):
        for kind in KINDS:
            with self.subTest(kind=kind):
                self.assert_refused("/tmp/oxa_sig.txt", kind, lambda: self.scd("unpack", self.sig, "/tmp/oxa_sig.txt"))

    def test_scdtool_pack_takes_only_roots_own_text_and_writes_only_anew(self):
        with open(self.sig, "rb") as f:
            installed = f.read()
        # The recipe with alice's file at the text's name: the unpack is refused,
        # she adds her line to her file, and the pack refuses her file as input.
        remove("/tmp/oxa_sig.txt")
        plant("file", "/tmp/oxa_sig.txt")
        rc, out = self.scd("unpack", self.sig, "/tmp/oxa_sig.txt")
        self.assertNotEqual(rc, 0, out)
        as_alice('printf %s "$2" >> "$1"', "/tmp/oxa_sig.txt", "Her.Signature 1 1 0 0 hex:7f454c46\n")
        for kind in ("file", "fifo", "link"):
            with self.subTest(input=kind):
                remove("/tmp/oxa_sig.txt")
                plant(kind, "/tmp/oxa_sig.txt")
                with fifo_reader("/tmp/oxa_sig.txt", kind):
                    rc, out = self.scd("pack", "/tmp/oxa_sig.txt", self.sig, "--version", "1.0.0.9",
                                       "--date", "2026.12.14.9")
                self.assertNotEqual(rc, 0, out)
                self.assertIn(f"uid {ALICE}", out)
                with open(self.sig, "rb") as f:
                    self.assertEqual(f.read(), installed, "the installed data is untouched")
        remove("/tmp/oxa_sig.txt")

        # Root's own text in a private folder packs; the packed file's name is
        # judged as unpack's is, with root's own text as input.
        d = "/tmp/private-sig"
        os.makedirs(d, mode=0o700)
        try:
            rc, out = self.scd("unpack", self.sig, f"{d}/oxa_sig.txt")
            self.assertEqual(rc, 0, out)
            for kind in KINDS:
                with self.subTest(output=kind):
                    self.assert_refused("/tmp/oxa_sig.dat", kind, lambda: self.scd(
                        "pack", f"{d}/oxa_sig.txt", "/tmp/oxa_sig.dat", "--version", "1.0.0.9",
                        "--date", "2026.12.14.9"))
            rc, out = self.scd("pack", f"{d}/oxa_sig.txt", f"{d}/oxa_sig.dat", "--version", "1.0.0.9",
                               "--date", "2026.12.14.9")
            self.assertEqual(rc, 0, out)
            rc, text = self.scd("unpack", f"{d}/oxa_sig.dat")
            self.assertEqual(rc, 0, text)
            with open(f"{d}/oxa_sig.txt") as f:
                self.assertEqual(text, f.read())
            self.assertNotIn("Her.Signature", text)
        finally:
            subprocess.run(["rm", "-rf", d], check=True)


def tree(folder):
    """Every entry below folder with its type, owner, mode and, for a file,
    content: what must stay as it was."""
    out = {}
    for base, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(base, name)
            st = os.lstat(path)
            content = None
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    content = f.read()
            out[path] = (stat.S_IFMT(st.st_mode), st.st_uid, st.st_mode & 0o7777, st.st_ino, content)
    return out


class PathsThroughHerFolders(unittest.TestCase):
    """alice's links and folders on the way to an output root writes."""

    HOME = "/tmp/alice-home"
    ETC_FILE = "/etc/q8-shadow-like"
    ROOT_REPORT = "/root/r.arc"

    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.tvnrpt = os.path.join(cls.prefix, "bin", "tvnrpt")
        cls.scdtool = os.path.join(cls.prefix, "tools", "scdtool")
        cls.sig = os.path.join(cls.prefix, "system", "oxa", "oxa_sig.dat")

    def setUp(self):
        subprocess.run(["rm", "-rf", self.HOME], check=True)
        as_alice('mkdir -m 0755 "$1" && ln -s /etc "$1/out" && ln -s /root "$1/rt" && mkdir -m 0755 "$1/own"',
                 self.HOME)
        q8test.write_file(self.ETC_FILE, "root:secret-hash\n", 0o640)
        q8test.write_file(self.ROOT_REPORT, "root's earlier report\n", 0o600)
        self.addCleanup(subprocess.run, ["rm", "-rf", self.HOME, self.ETC_FILE, self.ROOT_REPORT], check=True)

    def run_tool(self, *argv):
        r = subprocess.run(argv, capture_output=True, text=True, timeout=300, input="")
        return r.returncode, r.stdout + r.stderr

    def snapshot(self):
        """The names in /etc and /root, root's two files there as they are,
        and all of her folder."""
        files = {}
        for path in (self.ETC_FILE, self.ROOT_REPORT):
            st = os.lstat(path)
            with open(path, "rb") as f:
                files[path] = (st.st_ino, st.st_mode, f.read())
        return sorted(os.listdir("/etc")), sorted(os.listdir("/root")), files, tree(self.HOME)

    def assert_refused_everywhere(self, run, named):
        before = self.snapshot()
        rc, out = run()
        self.assertNotEqual(rc, 0, out)
        self.assertIn(named, out)
        self.assertIn(f"uid {ALICE}", out)
        self.assertEqual(self.snapshot(), before,
                         "every root file as it was, nothing new in /etc, /root or her folder")

    def test_outputs_through_her_link_or_into_her_folder_are_refused(self):
        d = "/tmp/private-text"
        os.makedirs(d, mode=0o700, exist_ok=True)
        self.addCleanup(subprocess.run, ["rm", "-rf", d], check=True)
        rc, out = self.run_tool(self.scdtool, "unpack", self.sig, f"{d}/oxa_sig.txt")
        self.assertEqual(rc, 0, out)
        pack = ("pack", f"{d}/oxa_sig.txt")
        version = ("--version", "1.0.0.9", "--date", "2026.12.14.9")
        cases = [
            ("unpack through out -> /etc", (self.scdtool, "unpack", self.sig, f"{self.HOME}/out/q8-shadow-like"),
             "a link of"),
            ("unpack of a new name through out -> /etc", (self.scdtool, "unpack", self.sig, f"{self.HOME}/out/new"),
             "a link of"),
            ("pack through out -> /etc", (self.scdtool, *pack, f"{self.HOME}/out/q8-shadow-like", *version),
             "a link of"),
            ("unpack into her folder", (self.scdtool, "unpack", self.sig, f"{self.HOME}/own/t.txt"), "a folder of"),
            ("save through rt -> /root", (self.tvnrpt, "-save", f"{self.HOME}/rt/r.arc", "-a", "-noEncryption",
                                          "-itemsToCollect", "summary"), "a link of"),
            ("save into her folder", (self.tvnrpt, "-save", f"{self.HOME}/own/r.arc", "-a", "-noEncryption",
                                      "-itemsToCollect", "summary"), "a folder of"),
        ]
        for what, argv, named in cases:
            with self.subTest(what):
                self.assert_refused_everywhere(lambda: self.run_tool(*argv), named)

    def test_workdir_in_her_folder_swapped_for_a_link_leaks_nothing(self):
        """alice renames root's work folder as soon as it appears and puts a
        link to a folder of hers (or to /etc) at its name: the save goes on
        in the folder it made, nothing lands through her link, and nothing
        of root's in her folder is readable by her."""
        work = f"{self.HOME}/w"
        landed = f"{self.HOME}/landed"
        as_alice('mkdir -m 0777 "$1" "$2"', work, landed)
        stop = f"{self.HOME}/stop"
        swapper = subprocess.Popen(
            ["/bin/sh", "-c", 'cd "$1" || exit 1; n=0\n'
             'while [ ! -e "$3" ]; do for d in xel*.tmp; do\n'
             '  if [ -d "$d" ] && [ ! -L "$d" ]; then n=$((n+1)); mv "$d" "moved$n" && ln -s "$2" "$d" && '
             'echo swapped; fi\n'
             'done; done', "sh", work, f"{self.HOME}/target", stop],
            user=ALICE, group=ALICE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(swapper.wait)
        self.addCleanup(swapper.kill)
        for target in (landed, "/etc"):
            with self.subTest(target=target):
                as_alice('ln -sfn "$1" "$2/target"', target, self.HOME)
                etc_before = sorted(os.listdir("/etc"))
                if os.path.lexists("/tmp/w.arc"):
                    os.unlink("/tmp/w.arc")
                rc, out = self.run_tool(self.tvnrpt, "-save", "/tmp/w.arc", "-a", "-noEncryption",
                                        "-itemsToCollect", "summary", "-workdir", work)
                self.assertEqual(sorted(os.listdir("/etc")), etc_before, "nothing of root's landed in /etc")
                self.assertEqual(os.listdir(landed), [], "nothing of root's landed in her folder")
                if rc == 0:
                    with open("/tmp/w.arc", "rb") as f:
                        self.assertEqual(f.read(8), b"XEL.MF\x01\x05")
                # What root left in her folder (the folder she moved aside) is
                # root's alone: she can neither list it nor read anything in it.
                for path, (kind, uid, mode, _, _) in tree(work).items():
                    if uid == 0:
                        self.assertEqual(mode & 0o077, 0, f"{path} is root's alone")
                r = subprocess.run(["/bin/sh", "-c", 'cat "$1"/moved*/* "$1"/moved*/*/* 2>/dev/null', "sh", work],
                                   user=ALICE, group=ALICE, capture_output=True, timeout=30)
                self.assertEqual(r.stdout, b"", "she reads nothing of root's")
        q8test.write_file(stop, "", 0o644)
        swaps = swapper.communicate(timeout=30)[0]
        self.assertIn("swapped", swaps, "the work folder was swapped at least once")


# inotify, for a watcher that opens each new name in a folder as it appears.
IN_CREATE = 0x100


class TemporaryWatcher(unittest.TestCase):
    """A user's watcher opens every name that appears in a sticky folder as
    fast as the kernel tells her: scdtool replacing root's own 0600 file
    there never shows her a temporary she can open."""

    RUNS = 300

    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.scdtool = os.path.join(cls.prefix, "tools", "scdtool")
        cls.sig = os.path.join(cls.prefix, "system", "oxa", "oxa_sig.dat")

    def test_watcher_never_opens_the_temporary(self):
        folder = "/tmp/watched"
        subprocess.run(["rm", "-rf", folder], check=True)
        os.makedirs(folder)
        os.chmod(folder, 0o1777)
        self.addCleanup(subprocess.run, ["rm", "-rf", folder], check=True)
        target = os.path.join(folder, "sig.txt")
        # A small packed file of root's, so that each run costs little more than a start.
        private = "/tmp/watched-src"
        os.makedirs(private, mode=0o700, exist_ok=True)
        self.addCleanup(subprocess.run, ["rm", "-rf", private], check=True)
        q8test.write_file(f"{private}/t.txt", "Key=root's own value\n", 0o600)
        packed = f"{private}/t.dat"
        subprocess.run([self.scdtool, "pack", f"{private}/t.txt", packed, "--version", "1.0.0.1", "--date",
                        "2026.12.14.1"], check=True, timeout=60)
        q8test.write_file(target, "root's own earlier text\n", 0o600)
        ready_r, ready_w = os.pipe()
        report_r, report_w = os.pipe()
        pid = os.fork()
        if pid == 0:  # alice's watcher
            try:
                os.close(ready_r)
                os.close(report_r)
                os.setgroups([])
                os.setgid(ALICE)
                os.setuid(ALICE)
                libc = ctypes.CDLL(None, use_errno=True)
                ino = libc.inotify_init()
                libc.inotify_add_watch(ino, folder.encode(), IN_CREATE)
                os.write(ready_w, b"r")
                seen = opened = 0
                while True:
                    buf = os.read(ino, 65536)
                    off = 0
                    while off < len(buf):
                        _, _, _, length = struct.unpack_from("iIII", buf, off)
                        name = buf[off + 16:off + 16 + length].rstrip(b"\0").decode()
                        off += 16 + length
                        if name == "stop":
                            os.write(report_w, f"{seen} {opened}".encode())
                            os._exit(0)
                        seen += 1
                        try:
                            os.close(os.open(os.path.join(folder, name), os.O_RDONLY | os.O_NONBLOCK))
                            opened += 1
                        except OSError:
                            pass
            finally:
                os._exit(1)
        os.close(ready_w)
        os.close(report_w)
        self.addCleanup(os.waitpid, pid, 0)
        self.addCleanup(os.kill, pid, 9)
        self.assertEqual(os.read(ready_r, 1), b"r")
        for _ in range(self.RUNS):
            subprocess.run([self.scdtool, "unpack", packed, target], check=True, timeout=60)
        with open(os.path.join(folder, "stop"), "w"):
            pass
        seen, opened = map(int, os.read(report_r, 64).split())
        self.assertGreater(seen, 0, "the watcher saw the temporaries appear")
        self.assertEqual(opened, 0, f"she opened {opened} of {seen} temporaries")
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o600)


class InputsThatNeverEnd(unittest.TestCase):
    """A FIFO or a link to /dev/zero given as input ends the tool at once
    with an error naming what stands there."""

    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.tvnrpt = os.path.join(cls.prefix, "bin", "tvnrpt")
        cls.scdtool = os.path.join(cls.prefix, "tools", "scdtool")

    def test_fifo_and_dev_zero_end_with_an_error(self):
        path = "/tmp/alice-input"
        for kind, make, named in (("fifo", 'mkfifo -m 0666 "$1"', "a FIFO of"),
                                  ("dev-zero", 'ln -s /dev/zero "$1"', "a link of")):
            remove(path)
            as_alice(make, path)
            for argv in ((self.scdtool, "unpack", path), (self.scdtool, "verify", path),
                         (self.scdtool, "unpack", path, "/tmp/alice-input.txt"),
                         (self.tvnrpt, "-extract", path, "-tar", "-C /tmp")):
                with self.subTest(kind=kind, argv=argv[1:]):
                    started = time.monotonic()
                    r = subprocess.run(argv, capture_output=True, text=True, timeout=20, input="", cwd="/tmp")
                    self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertLess(time.monotonic() - started, 10)
                    if argv[0] == self.scdtool:
                        self.assertIn(named, r.stderr)
                    self.assertFalse(os.path.lexists("/tmp/alice-input.txt"))
        remove(path)


class QuarantineInReport(unittest.TestCase):
    """The report's quarantine selection: the newest files of the last two
    weeks, at most 256 and 15 MiB together."""

    MIB = 1 << 20

    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.tvnrpt = os.path.join(cls.prefix, "bin", "tvnrpt")
        cls.quarantine = os.path.join(cls.prefix, "quarantine")

    def setUp(self):
        subprocess.run(["rm", "-rf", self.quarantine], check=True)
        os.makedirs(self.quarantine, mode=0o700)

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.quarantine, "/tmp/q.arc"], check=True)

    def put(self, name, size, age_days):
        path = os.path.join(self.quarantine, name)
        q8test.write_file(path, b"q" * size, 0o600)
        when = time.time() - age_days * 86400
        os.utime(path, (when, when))

    def report(self):
        """The names in the saved report and the lines of its failed.log."""
        if os.path.lexists("/tmp/q.arc"):
            os.unlink("/tmp/q.arc")
        r = subprocess.run([self.tvnrpt, "-save", "/tmp/q.arc", "-a", "-noEncryption", "-itemsToCollect",
                            "productInfo"], capture_output=True, text=True, timeout=300, input="")
        self.assertEqual(r.returncode, 0, r.stdout)
        with open("/tmp/q.arc", "rb") as f:
            data = f.read()
        body_size, body_off = struct.unpack_from("<II", data, 28)
        with tarfile.open(fileobj=io.BytesIO(data[body_off:body_off + body_size]), mode="r:gz") as tar:
            names = tar.getnames()
            failed = tar.extractfile("xel/failed.log").read().decode().split("\r\n")
        return names, failed

    def test_files_up_to_exactly_15_mib_go_in_and_every_one_left_out_is_named(self):
        # Three files of 5 MiB, the newest first: exactly 15 MiB together.
        for i, age in enumerate((1, 2, 3)):
            self.put(f"q{i}", 5 * self.MIB, age)
        self.put("older", 100, 15)  # past two weeks
        names, failed = self.report()
        for i in range(3):
            self.assertIn(f"q8md/quarantine/q{i}", names)
        self.assertNotIn("q8md/quarantine/older", names)
        self.assertIn(os.path.join(self.quarantine, "older") + "=age limits:100", failed)

        # One byte more in the oldest of the three: it is left out for the size.
        self.put("q2", 5 * self.MIB + 1, 3)
        names, failed = self.report()
        self.assertNotIn("q8md/quarantine/q2", names)
        self.assertIn(os.path.join(self.quarantine, "q2") + f"=size limits:{5 * self.MIB + 1}", failed)

    def test_files_past_the_count_are_named_for_the_count(self):
        for i in range(257):
            self.put(f"c{i:03d}", 1, 1 + i / 1000)  # c000 newest
        names, failed = self.report()
        self.assertIn("q8md/quarantine/c255", names)
        self.assertNotIn("q8md/quarantine/c256", names)
        self.assertIn(os.path.join(self.quarantine, "c256") + "=count limits:1", failed)


if __name__ == "__main__":
    unittest.main(verbosity=2)
