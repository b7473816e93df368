"""What root's report and signature tools write at a path an admin names in
/tmp, where a user got there first: her file, FIFO, link or folder at the
name is refused with her named and nothing reaches her (tvnrpt -save, scdtool
unpack and pack); scdtool packs only root's own text. And what the report
takes of the quarantine: files up to exactly its size limit, and every file
it leaves out named in xel/failed.log with its reason."""

import contextlib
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
