"""The stand-in engine through q8scan: everything handed to it is scanned or
reported (archives of every kind, climbing member names, a root that links to
a folder, deep and long paths, a zip bomb), archive members are cleaned in
place, and a bad signature line costs only itself. Samples are made at run
time; the EICAR string is put together in q8test."""

import io
import os
import resource
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

EICAR = q8test.EICAR
NOBODY = 65534


def tar_bytes(members, mode="w"):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode=mode) as t:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def zip_bytes(members):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            z.writestr(name, data)
    return buf.getvalue()


def zip_bomb(path, gib):
    """A zip whose one member expands to gib GiB of zeros: the same deflate
    block of 1 MiB of zeros, ended by a full flush, written again and again.
    Zip64 sizes; the CRC is left 0 (a reader stops long before it)."""
    z = zlib.compressobj(9, zlib.DEFLATED, -15, 9)
    mib = bytes(1 << 20)
    first = z.compress(mib) + z.flush(zlib.Z_FULL_FLUSH)
    block = z.compress(mib) + z.flush(zlib.Z_FULL_FLUSH)
    last = z.flush(zlib.Z_FINISH)
    count = gib * 1024
    size = count << 20
    csize = len(first) + len(block) * (count - 1) + len(last)
    name = b"zeros.bin"
    local = (struct.pack("<IHHHHHIII", 0x04034B50, 45, 0, 8, 0, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF)
             + struct.pack("<HH", len(name), 20) + name + struct.pack("<HHQQ", 1, 16, size, csize))
    central = (struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 45, 45, 0, 8, 0, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF,
                           len(name), 28, 0, 0, 0, 0, 0)
               + name + struct.pack("<HHQQQ", 1, 24, size, csize, 0))
    cd_offset = len(local) + csize
    end64 = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, 1, 1, len(central), cd_offset)
    locator = struct.pack("<IIQI", 0x07064B50, 0, cd_offset + len(central), 1)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    with open(path, "wb") as f:
        f.write(local + first)
        for _ in range(count - 1):
            f.write(block)
        f.write(last + central + end64 + locator + end)
    return size


class EngineArchiveCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.q8scan = os.path.join(cls.prefix, "bin", "q8scan")
        cls.conf = os.path.join(tempfile.mkdtemp(prefix="engarch_conf."), "install.conf")
        with open(cls.conf, "w") as f:
            f.write(f"InstallPath={cls.prefix}\n")

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="engarch_tree.")
        self.addCleanup(shutil.rmtree, self.root, True)

    def write(self, rel, data, mode=0o644):
        path = os.path.join(self.root, rel)
        q8test.write_file(path, data, mode)
        return path

    def run_scan(self, *args, conf=None):
        r = subprocess.run([self.q8scan, "-f", conf or self.conf, *args], capture_output=True, timeout=300)
        out = r.stdout.decode(errors="replace")
        self.assertEqual(r.returncode, 0, out[-2000:])
        return out

    @staticmethod
    def count(out, what):
        return int(out.split(f"{what} Count: ")[1].split("\n")[0])

    def test_archives_of_every_kind_and_climbing_names_are_malicious(self):
        samples = {
            "climb.tar": (tar_bytes([("../evil.com", EICAR)]), "climb.tar/%2E%2E/evil.com"),
            "packed.tar.gz": (tar_bytes([("x/e.com", EICAR)], "w:gz"), "packed.tar.gz/x/e.com"),
            "packed.tar.xz": (tar_bytes([("e.com", EICAR)], "w:xz"), "packed.tar.xz/e.com"),
            "packed.tar.bz2": (tar_bytes([("e.com", EICAR)], "w:bz2"), "packed.tar.bz2/e.com"),
            "plain.zip": (zip_bytes([("readme.txt", b"fine\n"), ("e.com", EICAR)]), "plain.zip/e.com"),
            "nested.tar": (tar_bytes([("inner.zip", zip_bytes([("e.com", EICAR)]))]), "nested.tar/inner.zip/e.com"),
        }
        for name, (data, member) in samples.items():
            with self.subTest(name):
                path = self.write(f"s_{name}/{name}", data)
                out = self.run_scan("-s", path)
                self.assertIn(f"Infected Virus Path: {os.path.dirname(path)}/{member}\n", out)
                self.assertEqual(self.count(out, "Malicious"), 1, out)
                self.assertEqual(self.count(out, "Normal"), 0, out)
        # The climbing name never led outside the archive.
        self.assertFalse(os.path.exists(os.path.join(self.root, "evil.com")))

    def test_a_root_that_links_to_a_folder_is_walked_and_links_inside_are_not(self):
        e = self.write("real/sub/e.com", EICAR)
        self.write("outside/hidden.com", EICAR)
        os.symlink(os.path.join(self.root, "outside"), os.path.join(self.root, "real", "away"))
        link = os.path.join(self.root, "linked")
        os.symlink(os.path.join(self.root, "real"), link)
        out = self.run_scan("-s", link)
        self.assertIn(f"Infected Virus Path: {link}/sub/e.com\n", out)
        self.assertNotIn("hidden.com", out)
        self.assertEqual(self.count(out, "Malicious"), 1, out)
        self.assertTrue(os.path.exists(e))

    def test_deep_and_long_paths_reach_the_scanner_and_are_never_normal(self):
        # 300 folders deep, and 26 folders of 200-byte names (past 5000 bytes);
        # made with *at() calls, since the long path is beyond what open() takes.
        top = os.open(self.root, os.O_RDONLY | os.O_DIRECTORY)
        for name, levels in (("d", 300), ("n" * 200, 26)):
            fd = os.dup(top)
            os.mkdir("deep" if name == "d" else "long", dir_fd=fd)
            nxt = os.open("deep" if name == "d" else "long", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = nxt
            for _ in range(levels):
                os.mkdir(name, dir_fd=fd)
                nxt = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd = nxt
            f = os.open("e.com", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
            os.write(f, EICAR)
            os.close(f)
            os.close(fd)
        os.close(top)
        self.addCleanup(subprocess.run, ["rm", "-rf", "--", self.root], check=False)
        out = self.run_scan("-l", "-s", self.root)
        too_deep = os.path.join(self.root, "deep", *(["d"] * 256))
        self.assertIn(f"SCAN PATH : {too_deep}\n", out)
        long_reported = [l for l in out.splitlines() if l.startswith(f"SCAN PATH : {self.root}/long/")]
        self.assertEqual(len(long_reported), 1, out[-3000:])
        self.assertGreater(len(long_reported[0]) - len("SCAN PATH : "), 4095)
        # Neither EICAR file was reached, and neither was counted clean.
        self.assertEqual(self.count(out, "Normal"), 0, out[-2000:])
        self.assertEqual(self.count(out, "Malicious"), 0, out[-2000:])

    def test_a_zip_bomb_ends_at_the_limit_with_bounded_memory(self):
        bomb = os.path.join(self.root, "bomb.zip")
        self.assertGreater(zip_bomb(bomb, 10), 10 * 10**9)
        self.assertLess(os.path.getsize(bomb), 16 << 20)
        out = self.run_scan("-l", "-s", bomb)
        # The member stopped by the limit, then the archive itself: an archive
        # read to its end is reported before its members, one cut short after
        # them (how q8scan counts these reports is its own business).
        self.assertIn(f"SCAN PATH : {bomb}/zeros.bin\nSCAN PATH : {bomb}\n", out)
        self.assertEqual(self.count(out, "Malicious"), 0, out)
        self.assertLess(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, 256 * 1024, "KiB of the largest child")

    def test_cleaning_a_member_keeps_owner_mode_and_inode(self):
        tar = self.write("owned/pack.tar", tar_bytes([("keep.txt", b"keep\n"), ("bad.com", EICAR),
                                                      ("also.txt", b"also\n")]), 0o640)
        os.chown(tar, NOBODY, NOBODY)
        before = os.stat(tar)
        out = self.run_scan("-a", tar)
        self.assertIn(f"Clean Request - Delete file which cannot cleaned. delete it [{tar}/bad.com]\n", out)
        after = os.stat(tar)
        self.assertEqual((after.st_ino, after.st_uid, after.st_gid, after.st_mode),
                         (before.st_ino, NOBODY, NOBODY, before.st_mode))
        with tarfile.open(tar) as t:
            self.assertEqual(t.getnames(), ["keep.txt", "also.txt"])
            self.assertEqual(t.extractfile("also.txt").read(), b"also\n")
        self.assertEqual(os.listdir(os.path.dirname(tar)), ["pack.tar"])

    def test_a_bad_signature_line_is_skipped_and_named_in_the_init_log(self):
        prefix = q8test.install_tree("/opt/q8md_badline")
        conf = self.write("badline.conf", f"InstallPath={prefix}\n")
        q8test.write_file(os.path.join(prefix, "system", "oxa", "oxa_sig.dat"),
                          "signature = Broken | 1 | 2 | 3 | 1 | hex:xyz\n"
                          "signature = Good-Line | 0x22000051 | 0x22000000 | 0x200 | 1 | hex:"
                          + b"GOOD-LINE-PATTERN".hex() + "\n", 0o644)
        for log in ("/tmp/q8init2.log", "/tmp/q8init.log"):
            if os.path.exists(log):
                os.unlink(log)
        sample = self.write("sig/x.bin", b"...GOOD-LINE-PATTERN...")
        out = self.run_scan("-s", sample, conf=conf)
        self.assertIn("Scan Result - Virus Name  : [0x22000051] Good-Line\n", out)
        init = q8test.logcat("/tmp/q8init2.log", check=True)
        self.assertIn("WARNING: oxa_sig.dat line 1: bad hex pattern, the line is skipped", init)


if __name__ == "__main__":
    unittest.main(verbosity=2)
