"""tvnrpt -extract, run by root, of report containers another user made (a plain
container needs no key): only root's plain files and folders are made, within
bounds and the target's free space, in a folder reached without her links that
only root can write to. tar reads only tvnrpt's own stream of what the check
listed, whatever her headers would have told it, and what it made is kept only
when the walk of the folder finds that listing. Whatever is refused is named and
leaves nothing behind, the target folder as it was; what a failing tar made is
removed, and so is the unpacked container whenever the run ends."""

import gzip
import io
import os
import signal
import stat
import subprocess
import sys
import tarfile
import time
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


def header(name, kind=tarfile.REGTYPE, data=b"", link="", mode=0o644):
    """One ustar header and its data, as the bytes say and nothing tidied."""
    info = tarfile.TarInfo(name)
    info.type = kind
    info.size = len(data)
    info.linkname = link
    info.mode = mode
    info.uid = info.gid = NOBODY
    block = info.tobuf(tarfile.USTAR_FORMAT)
    return block + data + b"\0" * (-len(data) % 512)


def record(key, value, sep=" "):
    """An extended header record with sep between its length and its keyword."""
    body = f"{sep}{key}={value}\n".encode()
    length = len(body) + 1
    while len(str(length)) + len(body) != length:
        length += 1
    return str(length).encode() + body


END = b"\0" * 1024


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

    def report_names(self):
        """The names the report's archive makes, unpacked once into a folder of root's."""
        probe = "/root/probe"
        subprocess.run(["rm", "-rf", probe], check=True)
        rc, out = self.extract(REPORT, "-C", probe)
        self.assertEqual(0, rc, out)
        names = [os.path.relpath(path, probe) for path in names_below(probe) if path != probe]
        subprocess.run(["rm", "-rf", probe], check=True)
        return names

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

    def test_data_behind_the_gzip_members_is_refused(self):
        # Behind her checked gzip member, members whose magic a gzip program takes
        # (old gzip, LZW, pack, LZH) and zlib does not: a device, a file over root's
        # earlier one, a symbolic link to /etc. Nothing of the file is left unread:
        # the archive is refused whole.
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
                self.assert_refused(rc, out, "the archive cannot be checked (data after the end of the compressed "
                                             "archive)", "400a")
                self.assert_existing_as_before()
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
        # Where an extract through her links would write: the report's names below
        # /etc, /root and the folders the cases name (xel's own names at the top of
        # /root too, through "xel" -> /root), what her links in rep point to, her
        # folder; not the whole of /etc and /root, which other programs may change.
        report = self.report_names()
        tops = ("/etc", "/etc/rep", "/root", "/root/deeper", "/root/deeper/rep", "/tmp/report", rep)
        watched = [os.path.join(top, name) for top in tops for name in report]
        watched += [os.path.join("/root", name.split("/", 1)[1]) for name in report if name.startswith("xel/")]
        watched += ["/etc/q8md.install.conf", "/root/deeper"]
        self.assertIn("TvnRpt.xelj", report)

        def state():
            seen = names_below(HERS)
            for path in watched:
                if os.path.lexists(path):
                    st = os.lstat(path)
                    seen[path] = (st.st_mode, st.st_uid, st.st_size, st.st_mtime_ns, st.st_ino)
            return seen

        before = state()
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
                self.assertEqual(before, state(), "every root file as it was")
                self.assertFalse(os.path.lexists("/tmp/report"))
        # The unpacked container's work folder likewise.
        r = subprocess.run([self.exe, "-extract", REPORT, "-workdir", HERS + "/out", "-tar", "-C", EXISTING],
                           capture_output=True, text=True, timeout=120, cwd="/tmp")
        self.assert_refused(r.returncode, r.stdout, f'the work folder "{HERS}/out": reached through a link root does '
                                                    f'not own: {HERS}/out (uid {NOBODY})', "4002")
        self.assertEqual(before, state())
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


    def assert_nothing_special(self, top):
        """No device, FIFO, link or set-id entry below top; everything root's."""
        for path, (mode, uid, _, _, _) in names_below(top).items():
            self.assertTrue(stat.S_ISDIR(mode) or stat.S_ISREG(mode), path)
            self.assertEqual((0, 0), (uid, mode & 0o7000), path)

    def test_hiding_shapes_are_refused_and_hide_nothing(self):
        # A record tar would read otherwise than the check (its spacing, a keyword the
        # check does not know, several headers for one member) once hid members in the
        # data it no longer sized: a device, a FIFO, her link to /etc/shadow, a 0755
        # file, root's earlier file replaced, a 1 TiB sparse file, a hard link to
        # root's file, any number of files. Each is refused whole, the member named.
        hidden = (header("dev/sda", tarfile.BLKTYPE) + header("dev/mem", tarfile.CHRTYPE) +
                  header("fifo", tarfile.FIFOTYPE) + header("out", tarfile.SYMTYPE, link="/etc/shadow") +
                  header("run.sh", data=b"#!/bin/sh\n", mode=0o755) + header("earlier.txt", data=b"hers\n") +
                  header("held", tarfile.LNKTYPE, link="earlier.txt"))

        def covered(records, inside=hidden):
            return gzip.compress(header("PaxHeaders/cover", b"x", records) + header("cover", data=inside) +
                                 header("ok.txt", data=b"ok\n") + END)

        def many_hidden(count):
            """A cover file whose data holds count headers, compressed as it is made."""
            out = zlib.compressobj(1, zlib.DEFLATED, 31)
            one = header("f", data=b"")
            info = tarfile.TarInfo("cover")
            info.size = count * 512 + 1024
            parts = [out.compress(header("PaxHeaders/cover", b"x", record("size", "0", "  ")) +
                                  info.tobuf(tarfile.USTAR_FORMAT))]
            for _ in range(count // 4096):
                parts.append(out.compress(one * 4096))
            parts.append(out.compress(one * (count % 4096) + END + header("ok.txt", data=b"ok\n") + END))
            return b"".join(parts) + out.flush()

        malformed = "the archive cannot be checked (malformed extended header: PaxHeaders/cover)"
        cases = (
            ("two blanks before size", covered(record("size", "0", "  ")), malformed),
            ("a blank and a tab before size", covered(record("size", "0", " \t")), malformed),
            ("two blanks before path", covered(record("path", "earlier.txt", "  ")), malformed),
            ("a blank and a tab before linkpath", covered(record("linkpath", "earlier.txt", " \t")), malformed),
            ("two blanks before a sparse size", covered(record("GNU.sparse.realsize", str(1 << 40), "  ")),
             malformed),
            ("a keyword the check does not know", covered(record("SCHILY.realsize", "1")),
             'the archive cannot be checked (unsupported extended header record "SCHILY.realsize": '
             'PaxHeaders/cover)'),
            ("several extended headers for one member",
             gzip.compress(header("P/1", b"x", record("path", "earlier.txt")) +
                           header("P/2", b"x", record("path", "mine.txt")) + header("x", data=b"hers\n") + END),
             "the archive cannot be checked (several extended headers for one member: P/2)"),
            ("200,000 hidden files", many_hidden(200000), malformed),
        )
        before = names_below("/etc")
        for name, data, text in cases:
            with self.subTest(name):
                container = self.container("hiding.arc", data)
                rc, out = self.extract(container, "-C", EXISTING)
                self.assert_refused(rc, out, text, "400a")
                self.assert_existing_as_before()
                with open(os.path.join(EXISTING, "earlier.txt")) as f:
                    self.assertEqual("an earlier report\n", f.read())
                self.assertEqual(before, names_below("/etc"), "/etc as it was")
                self.assertEqual([], [n for n in os.listdir("/tmp") if n.startswith(("arc", ".arc"))])

        # What tar itself writes with extended headers is unpacked exactly as listed:
        # her names, root's plain files with the listed modes, nothing else.
        src = "/tmp/posix-src"
        subprocess.run(["rm", "-rf", src], check=True)
        os.makedirs(os.path.join(src, "d" * 120))
        q8test.write_file(os.path.join(src, "d" * 120, "notes.txt"), "notes\n", 0o664)
        q8test.write_file(os.path.join(src, "plain.txt"), "plain\n", 0o600)
        os.link(os.path.join(src, "plain.txt"), os.path.join(src, "second"))
        data = subprocess.run(["tar", "--format=posix", "-czf", "-", "-C", src, "d" * 120, "plain.txt", "second"],
                              check=True, capture_output=True).stdout
        rc, out = self.extract(self.container("posix.arc", data), "-C", EXISTING)
        self.assertEqual(0, rc, out)
        got = {p[len(EXISTING) + 1:]: (stat.S_IMODE(m), uid, size)
               for p, (m, uid, size, _, _) in names_below(EXISTING).items() if p != EXISTING}
        self.assertEqual({"earlier.txt": (0o600, 0, 18), "d" * 120: (0o755, 0, got["d" * 120][2]),
                          "d" * 120 + "/notes.txt": (0o644, 0, 6), "plain.txt": (0o600, 0, 6),
                          "second": (0o600, 0, 6)}, got)
        self.assertTrue(os.path.samefile(os.path.join(EXISTING, "plain.txt"), os.path.join(EXISTING, "second")))
        self.assert_nothing_special(EXISTING)

    def test_a_link_left_by_an_earlier_extract_is_not_followed(self):
        # Links an earlier extract (before links were refused) left in the folder,
        # root's: one at the top, one in a folder of root's there. The next extract
        # writes through neither: the name is taken, and the extract refused.
        outside = "/root/cron.d"
        subprocess.run(["rm", "-rf", outside], check=True)
        os.makedirs(outside, mode=0o700)
        os.symlink(outside, os.path.join(EXISTING, "l"))
        os.makedirs(os.path.join(EXISTING, "d"), mode=0o700)
        os.symlink(outside, os.path.join(EXISTING, "d", "l"))
        before = names_below(EXISTING, outside)
        for name in ("l/cron-job", "d/l/cron-job", "./d//l/cron-job"):
            with self.subTest(name):
                rc, out = self.extract(self.container("second.arc", [member(name, data=b"* * * * * root id\n")]),
                                       "-C", EXISTING)
                at = name.replace("./", "").replace("//", "/").rsplit("/", 1)[0]
                self.assert_refused(rc, out, f'"{at}" in the target folder is already there (a symbolic link of '
                                             f'uid 0, mode 0777)', "400b")
                self.assertEqual(before, names_below(EXISTING, outside))
                self.assertEqual([], os.listdir(outside))
        # Of her two containers, the second cannot write below a file of the first.
        rc, out = self.extract(self.container("first.arc", [member("a", data=b"first\n")]), "-C", EXISTING)
        self.assertEqual(0, rc, out)
        rc, out = self.extract(self.container("second.arc", [member("a/b", data=b"second\n")]), "-C", EXISTING)
        self.assert_refused(rc, out, '"a" in the target folder is already there (a file of uid 0, mode 0644)',
                            "400b")

    def test_a_tar_failing_part_way_leaves_the_target_exactly_as_it_was(self):
        # The folder the report's "xel" goes into is a small file system of its own:
        # the check and the space on the target's file system pass, and tar fails on
        # the big member after it made the first one, then goes on with the last.
        xel = os.path.join(EXISTING, "xel")
        os.makedirs(xel, mode=0o700)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,nr_inodes=64,mode=0700", "tmpfs", xel], check=True)
        try:
            q8test.write_file(os.path.join(xel, "kept.txt"), "there before\n", 0o600)
            os.utime(xel, (1000000000, 1000000000))
            os.utime(EXISTING, (1000000000, 1000000000))
            before = names_below(EXISTING)
            free = os.statvfs(xel).f_bfree, os.statvfs(xel).f_ffree
            container = self.container("full.arc", [
                member("first.txt", data=b"first\n"), member("xel/", tarfile.DIRTYPE, 0o755),
                member("xel/small.txt", data=b"small\n"), member("xel/big.log", data=b"b" * (2 << 20)),
                member("xel/sub/deep.txt", data=b"deep\n"), member("last.txt", data=b"last\n")])
            rc, out = self.extract(container, "-C", EXISTING)
            self.assertEqual(64, rc, out)
            self.assertIn("first.txt\n", out)
            self.assertIn("Task failed (Err=4004", out)
            self.assertNotIn("Not removed", out)
            self.assertEqual(before, names_below(EXISTING), "every name, mode, size and folder time as before")
            self.assertEqual(free, (os.statvfs(xel).f_bfree, os.statvfs(xel).f_ffree))
        finally:
            subprocess.run(["umount", xel], check=True)

    def test_tar_options_choose_members_and_the_result_is_still_checked(self):
        # Options that only choose members leave fewer of the listed ones; the walk
        # takes that and nothing else.
        for options, names in ((["-v", "-m", "TvnRpt.xelj"], ["TvnRpt.xelj", "earlier.txt"]),
                               (["--no-recursion", "xel"], ["xel", "earlier.txt"]),
                               (["--exclude=xel/*", "--wildcards", "x*"], ["xel", "earlier.txt"])):
            with self.subTest(options=options):
                self.setUp()
                # One text: tvnrpt's own parser would take "-v" as a switch of its own.
                rc, out = self.extract(REPORT, " ".join(["-C", EXISTING] + options))
                self.assertEqual(0, rc, out)
                self.assertEqual(sorted(names), sorted(os.listdir(EXISTING)))
                self.assert_nothing_special(EXISTING)

    def test_a_kill_while_tar_runs_leaves_only_listed_plain_entries(self):
        # Killed while tar unpacks, tvnrpt removes nothing; what tar made so far is
        # listed members only, root's plain files and folders with their narrowed
        # modes, and the next extract into the folder refuses those names.
        members = [member("a/", tarfile.DIRTYPE, 0o777), member("a/b/", tarfile.DIRTYPE, 0o777)]
        members += [member(f"a/b/f{i:02}", mode=0o777, data=bytes([65 + i]) * (512 << 10)) for i in range(40)]
        listed = {"a", "a/b"} | {f"a/b/f{i:02}" for i in range(40)}
        container = self.container("many.arc", members)
        for seen in (1, 10, 30):
            with self.subTest(seen=seen):
                self.setUp()
                proc = subprocess.Popen([self.exe, "-extract", container, "-tar", "-C", EXISTING],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd="/tmp")
                deadline = time.monotonic() + 60
                while proc.poll() is None and time.monotonic() < deadline:
                    if len(names_below(EXISTING)) >= seen + 2:
                        break
                    time.sleep(0.001)
                proc.send_signal(signal.SIGSTOP)  # tar drains the pipe and waits
                proc.send_signal(signal.SIGKILL)
                proc.wait(timeout=60)
                # tar goes with it.
                while time.monotonic() < deadline and any(
                        os.path.basename(os.readlink(f"/proc/{p}/exe")) == "tar"
                        for p in os.listdir("/proc") if p.isdigit() and os.path.exists(f"/proc/{p}/exe")):
                    time.sleep(0.01)
                made = {p[len(EXISTING) + 1:]: m for p, (m, _, _, _, _) in names_below(EXISTING).items()
                        if p != EXISTING and not p.endswith("/earlier.txt")}
                self.assertLessEqual(set(made), listed)
                self.assert_nothing_special(EXISTING)
                for path, mode in made.items():
                    self.assertEqual(0, stat.S_IMODE(mode) & ~(0o755 if stat.S_ISDIR(mode) else 0o644), path)
                if any(not stat.S_ISDIR(m) for m in made.values()):
                    rc, out = self.extract(container, "-C", EXISTING)
                    self.assertEqual(64, rc, out)
                    self.assertRegex(out, r'Refused: "a/b/f\d\d" in the target folder is already there \(a file of '
                                          r'uid 0, mode 0644\)\. Nothing was extracted\.\n')

    def test_whatever_tar_makes_is_judged_on_disk(self):
        # A tar that makes what it was never given (here one on PATH that ignores
        # its stream): a link out, a FIFO, a device, a set-uid file at a listed name.
        # None is kept, none is opened, and the folder is as it was.
        fake = "/tmp/faketar"
        os.makedirs(fake, exist_ok=True)
        q8test.write_file(os.path.join(fake, "tar"), "#!/bin/sh\ncat >/dev/null\nmkdir xel\n"
                                                    "ln -s /etc/shadow xel/out\nmkfifo fifo\nmknod dev c 1 3\n"
                                                    "echo hers >TvnRpt.xelj\nchmod 4755 TvnRpt.xelj\nexit 0\n", 0o755)
        before = names_below(EXISTING)
        env = dict(os.environ, PATH=fake + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        r = subprocess.run([self.exe, "-extract", REPORT, "-tar", "-C", EXISTING], capture_output=True, text=True,
                           timeout=120, cwd="/tmp", env=env)
        self.assertEqual(64, r.returncode, r.stdout)
        self.assertRegex(r.stdout, r'Not kept: "(xel/out|fifo|dev|TvnRpt\.xelj|xel)" in the target folder is ')
        self.assertIn("Task failed (Err=4004", r.stdout)
        self.assertNotIn("Not removed", r.stdout)
        self.assertEqual(before, names_below(EXISTING))

    def test_two_extracts_into_one_folder_keep_each_others_files(self):
        # The walk after tar would take the other extract's files for its own
        # strays: extracts into one folder wait for each other.
        containers = [self.container(f"part{n}.arc", [member(f"{n}/f{i:02}", data=bytes([65 + i]) * (256 << 10))
                                                       for i in range(30)]) for n in (1, 2)]
        runs = [subprocess.Popen([self.exe, "-extract", c, "-tar", "-C", EXISTING], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, cwd="/tmp") for c in containers]
        for run in runs:
            out, _ = run.communicate(timeout=120)
            self.assertEqual(0, run.returncode, out)
        self.assertEqual(["1", "2", "earlier.txt"], sorted(os.listdir(EXISTING)))
        for n in ("1", "2"):
            self.assertEqual(30, len(os.listdir(os.path.join(EXISTING, n))))
        # One target inside the other's: "1" is there and listed by the first, the
        # second unpacks into it. Neither takes the other's files for strays.
        runs = [subprocess.Popen([self.exe, "-extract", c, "-tar", "-C", t], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, cwd="/tmp")
                for c, t in ((self.container("outer.arc", [member(f"1/o{i:02}", data=bytes([65 + i]) * (256 << 10))
                                                            for i in range(30)]), EXISTING),
                             (containers[1], os.path.join(EXISTING, "1")))]
        for run in runs:
            out, _ = run.communicate(timeout=120)
            self.assertEqual(0, run.returncode, out)
        self.assertEqual(30 + 30 + 1, len(os.listdir(os.path.join(EXISTING, "1"))))
        self.assertEqual(30, len(os.listdir(os.path.join(EXISTING, "1", "2"))))

    def test_a_users_lock_on_the_target_holds_up_no_extract(self):
        # She may open a folder of root's that others may read, and lock it: the
        # extract does not wait for her. The lock extracts take she cannot open.
        public = "/tmp/public"
        subprocess.run(["rm", "-rf", public], check=True)
        os.makedirs(public, mode=0o755)
        os.chmod(public, 0o755)
        holder = subprocess.Popen(
            [sys.executable, "-c", "import fcntl, os, sys\n"
             "fd = os.open(sys.argv[1], os.O_RDONLY)\nfcntl.flock(fd, fcntl.LOCK_SH)\n"
             "print('held', flush=True)\nsys.stdin.read()\n", public],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, user=NOBODY, group=NOBODY)
        try:
            self.assertEqual("held\n", holder.stdout.readline())
            r = subprocess.run([self.exe, "-extract", REPORT, "-tar", "-C", public], capture_output=True, text=True,
                               timeout=120, cwd="/tmp")
            self.assertEqual(0, r.returncode, r.stdout)
            self.assertIn("TvnRpt.xelj", os.listdir(public))
            lock = subprocess.run([sys.executable, "-c", "import os\ntry:\n    os.open("
                                   "'/run/q8md/tvnrpt-extract.lock', os.O_RDONLY)\nexcept OSError as e:\n"
                                   "    print(e.strerror)\n"], capture_output=True, text=True, timeout=60,
                                  user=NOBODY, group=NOBODY)
            self.assertEqual("Permission denied\n", lock.stdout)
        finally:
            holder.stdin.close()
            holder.wait(timeout=60)
            holder.stdout.close()
            subprocess.run(["rm", "-rf", public], check=True)

    def test_a_damaged_or_sparse_container_is_named_and_costs_little(self):
        # A plain container whose digest is wrong is damaged, not a password matter.
        path = self.container("damaged.arc", [member("a", data=b"a\n")])
        with open(path, "r+b") as f:
            f.seek(-1, os.SEEK_END)
            last = f.read(1)
            f.seek(-1, os.SEEK_END)
            f.write(bytes([last[0] ^ 1]))
        rc, out = self.extract(path, "-C", EXISTING)
        self.assertEqual(3, rc, out)
        self.assertIn("The file is damaged: its content does not match its digest.\n", out)
        self.assertNotIn("password", out)
        self.assertIn("Task failed (Err=301|318)", out)
        # One of a few blocks that claims 3 GiB of zeros in a hole: refused before a
        # byte is unpacked (the work folder's file system would have to hold them).
        with open(path, "r+b") as f:
            head = bytearray(f.read(80))
            hole = 3 << 30
            for at in (24, 28, 48):
                value = int.from_bytes(head[at:at + 4], "little") + hole
                head[at:at + 4] = value.to_bytes(4, "little")
            f.seek(0)
            f.write(head)
            f.truncate(os.path.getsize(path) + hole)
        rc, out = self.extract(path, "-C", EXISTING)
        self.assertEqual(3, rc, out)
        self.assertIn(f"{path} is a sparse file: ", out)
        self.assert_existing_as_before()

    def test_a_kill_while_decrypting_leaves_no_copy(self):
        # The unpacked container has no name from the start: a run killed while it
        # writes it leaves nothing in the work folder, and so does the next run.
        big = self.container("big.arc", gzip.compress(os.urandom(1 << 20)) * 128)
        for work in ("/tmp", "/root/work"):
            with self.subTest(work=work):
                os.makedirs(work, mode=0o700, exist_ok=True)
                before = sorted(os.listdir(work))
                proc = subprocess.Popen([self.exe, "-extract", big, "-workdir", work, "-tar", "-C", EXISTING],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd="/tmp")
                unnamed = None
                deadline = time.monotonic() + 60
                while unnamed is None and proc.poll() is None and time.monotonic() < deadline:
                    try:
                        for fd in os.listdir(f"/proc/{proc.pid}/fd"):
                            target = os.readlink(f"/proc/{proc.pid}/fd/{fd}")
                            if target.startswith(work.rstrip("/") + "/#") and target.endswith(" (deleted)"):
                                unnamed = target
                    except OSError:
                        pass  # a descriptor closed while it was read
                    time.sleep(0.001)
                self.assertIsNotNone(unnamed, "the unpacked container was seen while it was written")
                proc.send_signal(signal.SIGKILL)
                proc.wait(timeout=60)
                self.assertEqual(before, sorted(os.listdir(work)), "nothing left by the kill")
                r = subprocess.run([self.exe, "-extract", REPORT, "-workdir", work, "-tar", "-C", "/root/next"],
                                   capture_output=True, text=True, timeout=120, cwd="/tmp")
                self.assertEqual(0, r.returncode, r.stdout)
                self.assertEqual(before, sorted(os.listdir(work)), "nor by the next run")
                subprocess.run(["rm", "-rf", "/root/next"], check=True)
        # A work folder whose file system keeps no file without a name is refused.
        r = subprocess.run([self.exe, "-extract", REPORT, "-workdir", "/proc", "-tar", "-C", "/root/next"],
                           capture_output=True, text=True, timeout=120, cwd="/tmp")
        self.assert_refused(r.returncode, r.stdout, 'the work folder "/proc" cannot hold the unpacked container in a '
                                                    'file without a name: Operation not supported', "4002")
        self.assertFalse(os.path.lexists("/root/next"))


if __name__ == "__main__":
    unittest.main()
