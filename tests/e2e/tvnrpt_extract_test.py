"""tvnrpt -extract, run by root, of report containers another user made (a plain
container needs no key): only root's plain files and folders are made, within
bounds and the target's free space, in a folder reached without her links that
only root can write to. Whatever is refused is named and leaves nothing behind,
the target folder as it was; what a failing tar made is removed."""

import gzip
import io
import os
import stat
import subprocess
import sys
import tarfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402
import tvnrpt_test  # noqa: E402  (its container writer)

NOBODY = 65534
HERS = "/tmp/alice"
REPORT = "/tmp/r.arc"
EXISTING = "/root/reports"
SMALL = "/tmp/small"


def member(name, kind=tarfile.REGTYPE, mode=0o644, data=b"", link="", uid=NOBODY, dev=(0, 0)):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.uid = info.gid = uid
    info.uname = info.gname = "alice"
    info.linkname = link
    info.devmajor, info.devminor = dev
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    return info, data


def tgz(members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        for info, data in members:
            t.addfile(info, io.BytesIO(data) if info.isreg() else None)
    return gzip.compress(buf.getvalue())


def empty_members_tgz(count):
    """count empty files "f<n>", built header by header (tarfile takes long for many)."""
    out = zlib.compressobj(1, zlib.DEFLATED, 31)
    packed, headers = [], []
    for i in range(count):
        headers.append(tarfile.TarInfo(f"f{i}").tobuf(tarfile.USTAR_FORMAT))
        if len(headers) == 4096:
            packed.append(out.compress(b"".join(headers)))
            headers = []
    packed.append(out.compress(b"".join(headers) + b"\0" * 1024))
    return b"".join(packed) + out.flush()


def big_member_tgz(size):
    """One member of size zero bytes, compressed as it is streamed (as tightly as
    deflate goes: a thousandth of it)."""
    out = zlib.compressobj(9, zlib.DEFLATED, 31)
    info = tarfile.TarInfo("big.log")
    info.size = size
    parts = [out.compress(info.tobuf(tarfile.GNU_FORMAT))]
    zeros = b"\0" * (1 << 20)
    for _ in range(size // len(zeros)):
        parts.append(out.compress(zeros))
    parts.append(out.compress(b"\0" * 1024))
    return b"".join(parts) + out.flush()


def names_below(*tops):
    """Every name below tops (tops too) with what root's files must keep."""
    seen = {}
    for top in tops:
        if not os.path.lexists(top):
            continue
        st = os.lstat(top)
        seen[top] = (st.st_mode, st.st_uid, st.st_size, st.st_mtime_ns, st.st_ino)
        for root, dirs, files in os.walk(top):
            for name in dirs + files:
                path = os.path.join(root, name)
                st = os.lstat(path)
                seen[path] = (st.st_mode, st.st_uid, st.st_size, st.st_mtime_ns, st.st_ino)
    return seen


class Extract(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.exe = os.path.join(cls.prefix, "bin", "tvnrpt")
        r = subprocess.run([cls.exe, "-save", REPORT, "-a", "-noEncryption", "-itemsToCollect", "summary"],
                           capture_output=True, text=True, timeout=120, cwd="/tmp")
        assert r.returncode == 0, r.stdout
        os.makedirs(HERS, exist_ok=True)
        os.chown(HERS, NOBODY, NOBODY)

    def setUp(self):
        subprocess.run(["rm", "-rf", EXISTING, "/tmp/newtarget"], check=True)
        os.makedirs(EXISTING, mode=0o750)
        os.chmod(EXISTING, 0o750)
        q8test.write_file(os.path.join(EXISTING, "earlier.txt"), "an earlier report\n", 0o600)

    def container(self, name, members):
        """A plain container she wrote in her folder."""
        path = os.path.join(HERS, name)
        with open(path, "wb") as f:
            f.write(tvnrpt_test.Tvnrpt.plain_container(members if isinstance(members, bytes) else tgz(members)))
        os.chown(path, NOBODY, NOBODY)
        return path

    def extract(self, container, *tar):
        args = [self.exe, "-extract", container]
        if tar:
            args += ["-tar", *tar]
        r = subprocess.run(args, capture_output=True, text=True, timeout=300, cwd="/tmp")
        return r.returncode, r.stdout

    def assert_refused(self, rc, out, text, code):
        self.assertEqual(64, rc, out)
        self.assertIn("Refused: " + text + ". Nothing was extracted.\n", out)
        self.assertIn(f"Task failed (Err={code}", out)

    def assert_existing_as_before(self):
        st = os.lstat(EXISTING)
        self.assertEqual((0, 0o750), (st.st_uid, stat.S_IMODE(st.st_mode)))
        self.assertEqual(["earlier.txt"], os.listdir(EXISTING))

    def test_her_special_members_are_refused_and_named(self):
        suid = member("suid", mode=0o4755, data=b"\x7fELF", uid=0)
        hers = member("hers/", tarfile.DIRTYPE, 0o777)
        cases = (
            ("all", [hers, member("./", tarfile.DIRTYPE, 0o777), member("dev/mem", tarfile.CHRTYPE, 0o666, dev=(1, 1)),
                     member("fifo", tarfile.FIFOTYPE, 0o666), suid, member("again", tarfile.LNKTYPE, link="suid")],
             'the entry "./" is the target folder itself'),
            ("device", [hers, member("dev/mem", tarfile.CHRTYPE, 0o666, dev=(1, 1))],
             'the entry "dev/mem" is a character device'),
            ("fifo", [hers, member("hers/fifo", tarfile.FIFOTYPE, 0o666)], 'the entry "hers/fifo" is a FIFO'),
            ("set-uid", [hers, suid, member("again", tarfile.LNKTYPE, link="suid")],
             'the entry "suid" is set-uid, set-gid or sticky (mode 4755)'),
            ("hard link out", [hers, member("shadow", tarfile.LNKTYPE, link="etc/shadow")],
             'the entry "shadow" is a hard link to "etc/shadow", which is not a file of the archive'),
        )
        for name, members, text in cases:
            container = self.container(name + ".arc", members)
            for target in ("/tmp/newtarget/inner", EXISTING):
                with self.subTest(name, target=target):
                    rc, out = self.extract(container, "-C", target)
                    self.assert_refused(rc, out, text, "400a")
                    self.assertFalse(os.path.lexists("/tmp/newtarget"), "nothing made")
                    self.assert_existing_as_before()
                    self.assertEqual([], [n for n in os.listdir("/tmp") if n.startswith("arc")])

        # Her folder and files alone become root's, with modes no wider than 0755 and 0644.
        container = self.container("plain.arc", [hers, member("hers/notes.txt", mode=0o777, data=b"notes\n"),
                                                 member("hers/run.sh", mode=0o755, data=b"#!/bin/sh\n")])
        rc, out = self.extract(container, "-C", EXISTING)
        self.assertEqual(0, rc, out)
        for path, mode in (("hers", 0o755), ("hers/notes.txt", 0o644), ("hers/run.sh", 0o644)):
            st = os.lstat(os.path.join(EXISTING, path))
            self.assertEqual((0, 0, mode), (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), path)
        st = os.lstat(EXISTING)
        self.assertEqual((0, 0o750), (st.st_uid, stat.S_IMODE(st.st_mode)), "the target folder keeps owner and mode")

    def test_only_the_checked_stream_is_unpacked(self):
        # Behind her checked gzip member, members whose magic a gzip program takes
        # (old gzip, LZW, pack, LZH) and zlib does not: a device, a file over root's
        # earlier one, a symbolic link to /etc. tar gets only what was checked.
        visible = io.BytesIO()
        with tarfile.open(fileobj=visible, mode="w", format=tarfile.GNU_FORMAT) as t:
            info, data = member("ok.txt", data=b"ok\n")
            t.addfile(info, io.BytesIO(data))
        first = visible.getvalue().rstrip(b"\0")
        first += b"\0" * (-len(first) % 512)
        hidden = bytearray(tgz([member("dev/mem", tarfile.CHRTYPE, 0o666, dev=(1, 1)),
                                member("earlier.txt", mode=0o666, data=b"hers\n"),
                                member("etc", tarfile.SYMTYPE, link="/etc")]))
        for magic in (0x9e, 0x9d):
            with self.subTest(magic=hex(magic)):
                self.setUp()
                hidden[1] = magic
                container = self.container("hidden.arc", gzip.compress(first) + bytes(hidden))
                rc, out = self.extract(container, "-C", EXISTING)
                self.assertEqual(0, rc, out)
                self.assertEqual(["earlier.txt", "ok.txt"], sorted(os.listdir(EXISTING)))
                with open(os.path.join(EXISTING, "earlier.txt")) as f:
                    self.assertEqual("an earlier report\n", f.read())

    def test_bounds_and_a_small_file_system(self):
        os.makedirs(SMALL, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=32m,nr_inodes=4000,mode=0700", "tmpfs", SMALL],
                       check=True)
        try:
            def state():
                fs = os.statvfs(SMALL)
                return fs.f_bfree, fs.f_ffree, names_below(SMALL)

            big = big_member_tgz(1 << 30)
            self.assertLess(len(big), 2 << 20)
            many = empty_members_tgz(200000)
            inodes = empty_members_tgz(5000)
            cases = (
                ("a 1 GiB member", big, "the archive does not fit into \"%s\": it needs 1073741824 bytes" % SMALL),
                ("200,000 members", many,
                 'the archive is larger than an extract takes: more than 100000 entries (at "f100000")'),
                ("more entries than inodes", inodes, "the archive does not fit into \"%s\": it needs 0 bytes and "
                                                     "5000 entries" % SMALL),
            )
            for name, data, text in cases:
                with self.subTest(name):
                    container = self.container("bound.arc", data)
                    before = state()
                    rc, out = self.extract(container, "-C", SMALL)
                    self.assertEqual(64, rc, out)
                    self.assertIn("Refused: " + text, out)
                    self.assertIn("Task failed (Err=400a", out)
                    self.assertEqual(before, state(), "the file system as it was")
            # A report fits.
            rc, out = self.extract(REPORT, "-C", SMALL + "/r")
            self.assertEqual(0, rc, out)
            self.assertTrue(os.path.isfile(os.path.join(SMALL, "r", "TvnRpt.xelj")))
        finally:
            subprocess.run(["umount", SMALL], check=True)

    def test_no_user_link_on_the_way_and_no_other_folder_option(self):
        # Her links to /etc and /root, and her folder holding links named like the
        # report's own names.
        for name, target in (("out", "/etc"), ("root", "/root")):
            path = os.path.join(HERS, name)
            if not os.path.lexists(path):
                os.symlink(target, path)
                os.lchown(path, NOBODY, NOBODY)
        rep = os.path.join(HERS, "rep")
        os.makedirs(rep, exist_ok=True)
        for name, target in (("xel", "/root"), ("TvnRpt.xelj", "/etc/q8md.install.conf")):
            if not os.path.lexists(os.path.join(rep, name)):
                os.symlink(target, os.path.join(rep, name))
                os.lchown(os.path.join(rep, name), NOBODY, NOBODY)
        os.chown(rep, NOBODY, NOBODY)
        before = names_below("/etc", "/root", HERS)
        link = "the target folder: reached through a link root does not own: %s (uid %d)"
        cases = (
            (["-C", HERS + "/out/rep"], link % (HERS + "/out", NOBODY), "400b"),
            (["-C", HERS + "/out"], link % (HERS + "/out", NOBODY), "400b"),
            (["--directory=" + HERS + "/root/deeper/rep"], link % (HERS + "/root", NOBODY), "400b"),
            (["-C" + rep], f"the target folder: {rep} is a folder of uid {NOBODY}, mode 0755: not a folder of root's "
                           "that only root can write to", "400b"),
            (["--dir=/tmp/report"], 'the tar option "--dir=/tmp/report": not an option tvnrpt passes to tar', "400c"),
            (["-vC /tmp/report"], 'the tar option "-vC": not an option tvnrpt passes to tar', "400c"),
            (["-C /tmp/report --directory " + HERS], 'the tar option "--directory": a second folder (tar unpacks '
                                                     'into one)', "400c"),
        )
        for tar, text, code in cases:
            with self.subTest(tar=tar):
                rc, out = self.extract(REPORT, *tar)
                self.assert_refused(rc, out, text, code)
                self.assertEqual(before, names_below("/etc", "/root", HERS), "every root file as it was")
                self.assertFalse(os.path.lexists("/tmp/report"))
        # The unpacked container's work folder likewise.
        r = subprocess.run([self.exe, "-extract", REPORT, "-workdir", HERS + "/out", "-tar", "-C", EXISTING],
                           capture_output=True, text=True, timeout=120, cwd="/tmp")
        self.assert_refused(r.returncode, r.stdout, f'the work folder "{HERS}/out": reached through a link root does '
                                                    f'not own: {HERS}/out (uid {NOBODY})', "4002")
        self.assertEqual(before, names_below("/etc", "/root", HERS))
        self.assert_existing_as_before()

    def test_a_failing_tar_leaves_the_folder_as_it_was(self):
        # tar unpacks the one member it finds, then fails for the other: what it made goes.
        rc, out = self.extract(REPORT, "-C", EXISTING, "TvnRpt.xelj", "xel/nosuch")
        self.assertEqual(64, rc, out)
        self.assertIn("TvnRpt.xelj\n", out)
        self.assertIn("Task failed (Err=4004", out)
        self.assert_existing_as_before()
        # A name the archive would take is already there: refused before tar runs.
        rc, out = self.extract(REPORT, "-C", EXISTING)
        self.assertEqual(0, rc, out)
        rc, out = self.extract(REPORT, "-C", EXISTING)
        self.assert_refused(rc, out, '"TvnRpt.xelj" in the target folder is already there (a file of uid 0, '
                                     'mode 0644)', "400b")


if __name__ == "__main__":
    unittest.main()
