"""The stand-in engine through q8scan: everything handed to it is scanned or
reported (archives of every kind, climbing member names, a root that links to
a folder, deep and long paths, a zip bomb), archive members are cleaned in
place, and a bad signature line costs only itself. Compressed files whose
contents start with blocks of zeros, data outside archives' members (after a
tar's end blocks, after a compressed stream, in a zip's comment), archives
behind other data (a self-extracting zip) or behind damage (a stream without
its trailer, a damaged central directory), and zips that need seeking inside
a tar are read and detected by q8scan, by a q8mdd scan job and by the
real-time monitor's scan workers, and cut streams are never clean there; all-
zero bombs end as not scanned, and so do files compressed more often than the
engine unpacks. Archives that one unpacking program reads otherwise than
another (a file that is a tar and a zip, end records unzip takes, gzip's old
magic, tar and zip headers readers read apart) are detected by all three, and
members below a long name cost its bytes once. Samples are made at run time;
the EICAR string is put together in q8test."""

import bz2
import gzip
import io
import lzma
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
import archive_readings  # noqa: E402
import fbworkers_test  # noqa: E402  (the monitor's scan workers)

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
        # The member is past the size limit: not scanned, and the rest of it
        # is passed over by a seek, never unpacked; the archive was read to
        # its end, so it is reported before its member.
        self.assertIn(f"SCAN PATH : {bomb}\nSCAN PATH : {bomb}/zeros.bin\n", out)
        self.assertIn(f"Not Scanned: {bomb}/zeros.bin (over a scan limit", out)
        self.assertEqual((0, 0, 1), tuple(self.count(out, w) for w in ("Malicious", "Normal", "Not Scanned")), out)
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
                          "version = 1.0.0.1\ndate = 2026.12.13.1\n"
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
        self.assertIn("WARNING: oxa_sig.dat line 3: bad hex pattern, the line is skipped", init)


PATTERN = b"ZERO-LED-TEST-PATTERN"
PATTERN_NAME = "Zero-Led-Pattern"
SCAN_STANDBY, SCAN_ING = 1, 3


def zero_led_samples():
    """The four samples: zeros and a tar holding eicar.com, gzipped; 512 and 511
    zeros and the pattern, gzipped; 32 KiB of zeros and the pattern, xz."""
    return {
        "zeros_tar.gz": (gzip.compress(bytes(1024) + tar_bytes([("eicar.com", EICAR)]), mtime=0), "EICAR-Test-File"),
        "zeros512.gz": (gzip.compress(bytes(512) + PATTERN, mtime=0), PATTERN_NAME),
        "zeros32k.xz": (lzma.compress(bytes(32768) + PATTERN, preset=1), PATTERN_NAME),
        "zeros511.gz": (gzip.compress(bytes(511) + PATTERN, mtime=0), PATTERN_NAME),
    }


def zip_with_offsets_moved(data, by):
    """A zip whose recorded offsets (every central entry's and the end
    record's) are moved on by `by`, as "zip -A" corrects a zip put behind a
    program of that many bytes."""
    data = bytearray(data)
    end = data.rfind(b"PK\x05\x06")
    count, size, offset = struct.unpack_from("<HII", data, end + 10)
    at = offset
    for _ in range(count):
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, at + 28)
        local, = struct.unpack_from("<I", data, at + 42)
        struct.pack_into("<I", data, at + 42, local + by)
        at += 46 + name_len + extra_len + comment_len
    struct.pack_into("<I", data, end + 16, offset + by)
    return bytes(data)


def piped_zip(members, method):
    """A zip as zipfile writes it to a pipe: sizes in a data descriptor
    behind each member's data."""
    return archive_readings.piped_zip(members, method)


def outside_member_samples():
    """EICAR outside the members of an archive, behind other data or behind
    damage: {file name: (bytes, the object below the file that holds it)}."""
    e = EICAR
    stored = io.BytesIO()
    with zipfile.ZipFile(stored, "w", zipfile.ZIP_STORED) as z:
        z.writestr("a.txt", b"fine\n")
        z.writestr("e.com", e)
    bad_central = bytearray(stored.getvalue())
    first = bad_central.find(b"PK\x01\x02")
    struct.pack_into("<I", bad_central, first + 42, 12345)  # the first entry's offset leads nowhere
    commented = io.BytesIO()
    with zipfile.ZipFile(commented, "w") as z:
        z.writestr("a.txt", b"fine\n")
        z.comment = e
    # A tar header whose name is a shell command, its end blocks, then the
    # payload: "sh script.tar" prints it, "tar t" lists an empty member.
    header = tarfile.TarInfo('tail -c +1537 "$0"; exit\n').tobuf(format=tarfile.USTAR_FORMAT)
    stub = b"#!/bin/sh\necho self-extracting\nexit 0\n"
    eicar_zip = zip_bytes([("e.com", e)])
    return {
        "eicar_without_trailer.gz": (gzip.compress(e, mtime=0)[:-8], "eicar_without_trailer"),
        "bad_central.zip": (bytes(bad_central), "e.com"),
        "script.tar": (header + bytes(1024) + e, "%after"),
        "after_end.tar": (tar_bytes([("a.txt", b"hi\n")]) + e, "%after"),
        "two.tar": (tar_bytes([("a.txt", b"hi\n")]) + tar_bytes([("eicar.com", e)]), "eicar.com"),
        "after.gz": (gzip.compress(b"hello\n", mtime=0) + e, "%after"),
        "after.bz2": (bz2.compress(b"hello\n") + e, "%after"),
        "comment.zip": (commented.getvalue(), "%after"),
        "self_extracting.zip": (stub + zip_with_offsets_moved(eicar_zip, len(stub)), "e.com"),
        "behind_3000_bytes.zip": (os.urandom(3000) + eicar_zip, "e.com"),
        "piped_bzip2_zip.tar": (tar_bytes([("in.zip", piped_zip([("e.com", e)], zipfile.ZIP_BZIP2))]), "in.zip/e.com"),
    }


def cut_samples(payload=None):
    """EICAR (or payload) gzipped, bzip2ed, xz'd and in a .tar.gz, cut short
    at every third length that still starts like the stream: {file name:
    bytes}."""
    payload = EICAR if payload is None else payload
    cuts = {}
    for ext, whole, magic in (("gz", gzip.compress(payload, mtime=0), 2), ("bz2", bz2.compress(payload), 4),
                              ("xz", lzma.compress(payload, preset=1), 6),
                              ("tar.gz", gzip.compress(tar_bytes([("eicar.com", payload)]), mtime=0), 2)):
        for n in range(magic, len(whole), 3):
            cuts[f"cut{n:03d}.{ext}"] = whole[:n]
    return cuts


def clean_outside_member_samples():
    """The same shapes, clean: what follows an archive, joined archives, a
    comment, a program in front."""
    text = b"plain text, nothing to find\n" * 20
    commented = io.BytesIO()
    with zipfile.ZipFile(commented, "w") as z:
        z.writestr("a.txt", text)
        z.comment = b"a comment"
    stub = b"#!/bin/sh\nexit 0\n"
    return {
        "after_end.tar": tar_bytes([("a.txt", text)]) + text,
        "two.tar": tar_bytes([("a.txt", text)]) + tar_bytes([("b.txt", text)]),
        "after.gz": gzip.compress(text, mtime=0) + text,
        "comment.zip": commented.getvalue(),
        "self_extracting.zip": stub + zip_with_offsets_moved(zip_bytes([("a.txt", text)]), len(stub)),
        "piped_bzip2_zip.tar": tar_bytes([("in.zip", piped_zip([("a.txt", text)], zipfile.ZIP_BZIP2))]),
    }


def zero_gzip(mib, tail=b""):
    z = zlib.compressobj(9, zlib.DEFLATED, 16 + 15)
    mib_zeros = bytes(1 << 20)
    return b"".join(z.compress(mib_zeros) for _ in range(mib)) + z.compress(tail) + z.flush()


class CompressedZerosCase(unittest.TestCase):
    """A byte-pattern signature beside EICAR, q8mdd running for scan jobs and
    virus-log rows."""

    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        q8test.write_file(os.path.join(cls.prefix, "system", "oxa", "oxa_sig.dat"),
                          "version = 1.0.0.1\ndate = 2026.12.13.1\n"
                          f"signature = {PATTERN_NAME} | 0x22000061 | 0x22000000 | 0x200 | 1 | hex:{PATTERN.hex()}\n",
                          0o644)
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")
        cls.work = tempfile.mkdtemp(prefix="zeros.", dir="/root")
        q8test.start_q8mdd(cls.prefix, cls.conf, engine=True)

    @classmethod
    def tearDownClass(cls):
        q8test.kill_daemon()
        shutil.rmtree(cls.work, ignore_errors=True)

    def samples(self, name):
        folder = os.path.join(self.work, name)
        paths = {}
        for file, (data, virus) in zero_led_samples().items():
            path = os.path.join(folder, file)
            q8test.write_file(path, data)
            paths[path] = virus
        return folder, paths

    def q8scan(self, path):
        conf = os.path.join(self.work, "install.conf")
        q8test.write_file(conf, f"InstallPath={self.prefix}\n")
        r = subprocess.run([os.path.join(self.prefix, "bin", "q8scan"), "-f", conf, "-s", path],
                           capture_output=True, timeout=300)
        out = r.stdout.decode(errors="replace")
        self.assertEqual(r.returncode, 0, out[-2000:])
        return out

    def virus_rows(self, scan_type):
        return q8test.db_query(self.db, "SELECT file_name, virus_name FROM virus_log WHERE scan_type = ?",
                               (scan_type,))

    def test_q8scan_detects_each_sample(self):
        _, paths = self.samples("q8scan")
        for path, virus in paths.items():
            with self.subTest(os.path.basename(path)):
                out = self.q8scan(path)
                self.assertIn(f"] {virus}\n", out)
                self.assertEqual((1, 0, 0), tuple(EngineArchiveCase.count(out, w)
                                                  for w in ("Malicious", "Normal", "Not Scanned")), out)

    def run_job(self, folder):
        """A q8mdd scan job over folder, until the scan job is in standby again."""
        c = q8test.Client()
        try:
            listing = (folder + "|").encode()
            _, rtype, body = c.request(1, struct.pack("=ii", 0, 1) + listing)
        finally:
            c.close()
        self.assertEqual((2, 0), (rtype, struct.unpack_from("=i", body)[0]))

        def state():
            c = q8test.Client()
            try:
                return struct.unpack_from("=2i", c.request(11)[2])[1]
            finally:
                c.close()
        self.assertTrue(q8test.wait_for(lambda: state() == SCAN_STANDBY, timeout=120, step=0.1))

    def test_a_scan_job_detects_each_sample(self):
        folder, paths = self.samples("job")
        self.run_job(folder)
        self.assertTrue(q8test.wait_for(
            lambda: sum(1 for f, _ in self.virus_rows(1) if f.startswith(folder + "/")) >= len(paths), timeout=30))
        rows = [(f, v) for f, v in self.virus_rows(1) if f.startswith(folder + "/")]
        for path, virus in paths.items():
            self.assertIn(virus, [v for f, v in rows if f == path or f.startswith(path + "/")], (path, rows))
        ends = [args for code, args in q8test.db_query(self.db, "SELECT code, args FROM event_log2_code ORDER BY no")
                if code == "2020"]
        self.assertTrue(ends)
        self.assertEqual(str(len(paths)), ends[-1].split("||")[1], ends[-1])

    def test_the_real_time_scan_workers_detect_each_sample(self):
        _, paths = self.samples("realtime")
        w = fbworkers_test.Workers(self.prefix, "--cure", "0")
        try:
            w.scan(*paths)
            done = w.done(len(paths), timeout=60)
        finally:
            w.close()
        # 4: a detection, kept and reported (cure off); 0 would be clean.
        self.assertEqual({p: 4 for p in paths}, {p: o for p, _, o in done})
        self.assertTrue(q8test.wait_for(
            lambda: all(any(f == p or f.startswith(p + "/") for f, _ in self.virus_rows(4)) for p in paths),
            timeout=10), self.virus_rows(4))

    def test_gzip_nested_past_what_the_engine_unpacks_is_never_normal(self):
        # The decompression library stacks 24 layers on one stream at most.
        folder = os.path.join(self.work, "layers")
        deep = {}
        for times in (20, 24, 25, 28, 33):
            data = EICAR
            for _ in range(times):
                data = gzip.compress(data, mtime=0)
            path = os.path.join(folder, f"eicar{times}.gz")
            q8test.write_file(path, data)
            deep[path] = times > 24
        for path, over in deep.items():
            with self.subTest(os.path.basename(path)):
                out = self.q8scan(path)
                counts = tuple(EngineArchiveCase.count(out, w) for w in ("Malicious", "Normal", "Not Scanned"))
                if over:
                    self.assertEqual((0, 0, 1), counts, out)
                    self.assertIn(f"Not Scanned: {path} (over a scan limit", out)
                else:
                    self.assertEqual((1, 0, 0), counts, out)
                    self.assertIn("] EICAR-Test-File\n", out)

        # q8mdd's scan job takes the same engine results: the deep ones are
        # named not scanned, the others detected.
        self.run_job(folder)
        self.assertTrue(q8test.wait_for(
            lambda: all(any(f.startswith(p) for f, _ in self.virus_rows(1)) for p, o in deep.items() if not o),
            timeout=30), self.virus_rows(1))
        rows = [f for f, _ in self.virus_rows(1) if f.startswith(folder + "/")]
        log = q8test.logcat(os.path.join(self.prefix, "log", "virus.log"))
        for path, over in deep.items():
            with self.subTest(os.path.basename(path)):
                if over:
                    self.assertTrue(f"NOT SCANNED : {path} (over a scan limit" in log, log[-3000:])
                    self.assertFalse([f for f in rows if f.startswith(path)], rows)
                else:
                    self.assertTrue([f for f in rows if f.startswith(path)], rows)
                    self.assertFalse(f"NOT SCANNED : {path}" in log, log[-3000:])

    def test_all_zero_bombs_are_not_scanned_never_normal(self):
        # Past the engine's expansion limits (the ratio check starts at 32 MiB),
        # made small: 64 MiB of zeros in each form.
        bombs = {
            "bomb.gz": zero_gzip(64),
            "bomb.xz": lzma.compress(bytes(64 << 20), preset=0),
            "bomb.bz2": bz2.compress(bytes(64 << 20), 1),
            "bomb_then_pattern.gz": zero_gzip(64, PATTERN),
        }
        for name, data in bombs.items():
            with self.subTest(name):
                path = os.path.join(self.work, "bombs", name)
                q8test.write_file(path, data)
                out = self.q8scan(path)
                self.assertEqual((0, 0, 1), tuple(EngineArchiveCase.count(out, w)
                                                  for w in ("Malicious", "Normal", "Not Scanned")), out)
                self.assertIn(f"Not Scanned: {path}/{name.rsplit('.', 1)[0]} (over a scan limit", out)

    def write_set(self, name, files):
        folder = os.path.join(self.work, name)
        for file, data in files.items():
            q8test.write_file(os.path.join(folder, file), data)
        return folder

    def test_what_lies_outside_members_behind_data_or_behind_damage_is_found(self):
        samples = outside_member_samples()
        folder = self.write_set("outside", {f: d for f, (d, _) in samples.items()})
        # The shell script is a real one, and so is its tar.
        script = os.path.join(folder, "script.tar")
        self.assertEqual(EICAR, subprocess.run(["sh", script], capture_output=True, timeout=30).stdout)
        with tarfile.open(script) as t:
            self.assertEqual(1, len(t.getmembers()))
        # q8scan, one file at a time: found where it lies.
        for file, (_, where) in samples.items():
            with self.subTest(file):
                path = os.path.join(folder, file)
                out = self.q8scan(path)
                self.assertIn(f"Infected Virus Path: {path}/{where}\n", out)
                self.assertIn("] EICAR-Test-File\n", out)
                self.assertEqual(0, EngineArchiveCase.count(out, "Normal"), out)
        # A q8mdd scan job of the folder: an EICAR row for each file.
        self.run_job(folder)

        def missing():
            rows = self.virus_rows(1)
            return [file for file in samples
                    if not any(v == "EICAR-Test-File" and (f == os.path.join(folder, file)
                                                          or f.startswith(os.path.join(folder, file) + "/"))
                               for f, v in rows)]
        self.assertTrue(q8test.wait_for(lambda: not missing(), timeout=30), missing())
        # The real-time monitor's scan workers: each a detection (4), kept.
        w = fbworkers_test.Workers(self.prefix, "--cure", "0")
        try:
            paths = [os.path.join(folder, f) for f in samples]
            w.scan(*paths)
            done = w.done(len(paths), timeout=60)
        finally:
            w.close()
        self.assertEqual({p: 4 for p in paths}, {p: o for p, _, o in done})

    def test_cut_streams_are_never_normal_and_clean_shapes_stay_normal(self):
        cuts = self.write_set("cuts", cut_samples())
        out = self.q8scan(cuts)
        self.assertEqual((0, len(cut_samples())),
                         (EngineArchiveCase.count(out, "Normal"),
                          EngineArchiveCase.count(out, "Malicious") + EngineArchiveCase.count(out, "Not Scanned")),
                         out[-3000:])
        # The same cuts of clean text: never a detection.
        clean_cuts = cut_samples(b"plain text, nothing to find\n" * 20)
        out = self.q8scan(self.write_set("clean_cuts", clean_cuts))
        self.assertEqual((0, len(clean_cuts)),
                         (EngineArchiveCase.count(out, "Malicious"),
                          sum(EngineArchiveCase.count(out, w) for w in ("Normal", "Not Scanned"))),
                         out[-3000:])
        clean = self.write_set("clean_shapes", clean_outside_member_samples())
        out = self.q8scan(clean)
        self.assertEqual((0, len(clean_outside_member_samples()), 0),
                         tuple(EngineArchiveCase.count(out, w) for w in ("Malicious", "Normal", "Not Scanned")),
                         out[-3000:])
        # A scan job: every cut is a detection or named not scanned in the
        # virus log; the real-time workers call none of them clean (0).
        self.run_job(cuts)
        log = os.path.join(self.prefix, "log", "virus.log")

        def unjudged():
            rows = [f for f, _ in self.virus_rows(1)]
            text = q8test.logcat(log)
            return [f for f in cut_samples()
                    if not any(r == os.path.join(cuts, f) or r.startswith(os.path.join(cuts, f) + "/") for r in rows)
                    and f"NOT SCANNED : {os.path.join(cuts, f)} " not in text]
        self.assertTrue(q8test.wait_for(lambda: not unjudged(), timeout=30), unjudged())
        w = fbworkers_test.Workers(self.prefix, "--cure", "0")
        try:
            paths = [os.path.join(cuts, f) for f in cut_samples()]
            w.scan(*paths)
            done = w.done(len(paths), timeout=60)
        finally:
            w.close()
        self.assertEqual(len(paths), len(done))
        self.assertEqual([], [(p, o) for p, _, o in done if o == 0])

    def test_archives_readers_read_apart_are_found_by_q8scan_a_job_and_the_monitor(self):
        shapes = archive_readings.shapes(EICAR)
        folder = self.write_set("readings", {name: data for name, (data, _) in shapes.items()})
        out = self.q8scan(folder)
        self.assertEqual({name: "Malicious" for name in shapes}, archive_readings.verdicts(out, folder), out[-3000:])
        # Without their tricks, clean: nothing found, nothing left unscanned.
        plain = {name: data for name, (data, tricked) in archive_readings.shapes(archive_readings.CLEAN).items()
                 if not tricked}
        out = self.q8scan(self.write_set("readings_clean", plain))
        self.assertEqual((0, len(plain), 0),
                         tuple(EngineArchiveCase.count(out, w) for w in ("Malicious", "Normal", "Not Scanned")),
                         out[-3000:])
        # Streams that are tars too and .lzma of other properties, holding
        # clean text: Normal (q8scan, a job, the monitor).
        beside = {name: data for name, (data, tricked) in archive_readings.shapes(archive_readings.CLEAN).items()
                  if tricked and (name.startswith(("gzip_that_is_a_tar", "old_gzip_that_is_a_tar", "lzma_")))}
        self.assertGreater(len(beside), 20)
        beside_folder = self.write_set("readings_beside_clean", beside)
        out = self.q8scan(beside_folder)
        self.assertEqual({name: "Normal" for name in beside}, archive_readings.verdicts(out, beside_folder), out[-3000:])
        self.run_job(beside_folder)
        log = q8test.logcat(os.path.join(self.prefix, "log", "virus.log"))
        self.assertFalse([f for f, _ in self.virus_rows(1) if f.startswith(beside_folder + "/")])
        self.assertNotIn(f"NOT SCANNED : {beside_folder}/", log)
        w = fbworkers_test.Workers(self.prefix, "--cure", "0")
        try:
            paths = [os.path.join(beside_folder, name) for name in beside]
            w.scan(*paths)
            done = w.done(len(paths), timeout=60)
        finally:
            w.close()
        self.assertEqual({p: 0 for p in paths}, {p: o for p, _, o in done})
        # A q8mdd scan job: an EICAR row for each file.
        self.run_job(folder)

        def missing():
            rows = self.virus_rows(1)
            return [name for name in shapes
                    if not any(v == "EICAR-Test-File" and (f == os.path.join(folder, name)
                                                          or f.startswith(os.path.join(folder, name) + "/"))
                               for f, v in rows)]
        self.assertTrue(q8test.wait_for(lambda: not missing(), timeout=30), missing())
        # The real-time monitor's scan workers: each a detection (4), kept.
        w = fbworkers_test.Workers(self.prefix, "--cure", "0")
        try:
            paths = [os.path.join(folder, name) for name in shapes]
            w.scan(*paths)
            done = w.done(len(paths), timeout=60)
        finally:
            w.close()
        self.assertEqual({p: 4 for p in paths}, {p: o for p, _, o in done})

    def test_members_gzip_or_python_reads_on_into_are_never_normal(self):
        # Behind an empty gzip member, a compress (.Z) or pack member holding
        # EICAR, which gzip -dc unpacks and the engine does not, and behind
        # an empty xz or .lzma stream an lzip member, which python's lzma
        # unpacks: never Normal, whatever they hold. A gzip whose extra field
        # holds the pattern, and a standard .lzma, are still found.
        files = {}
        for prefix, body in (("e_", EICAR), ("c_", b"plain text, nothing to find\n")):
            for name, data in {**archive_readings.followed_gzip_members(body),
                               **archive_readings.followed_lzma_streams(body)}.items():
                files[prefix + name] = data
        found = {
            "extra_field.gz": (b"\x1f\x8b\x08\x04" + bytes(6) + struct.pack("<HHH", len(PATTERN) + 4, 0x4251, len(PATTERN))
                               + PATTERN + gzip.compress(b"fine\n", mtime=0)[10:]),
            "standard.lzma": lzma.compress(EICAR, format=lzma.FORMAT_ALONE),
        }
        folder = self.write_set("followed", files)
        found_folder = self.write_set("followed_found", found)
        out = self.q8scan(folder)
        self.assertEqual({name: "Not Scanned" for name in files}, archive_readings.verdicts(out, folder), out[-3000:])
        out = self.q8scan(found_folder)
        self.assertEqual({name: "Malicious" for name in found}, archive_readings.verdicts(out, found_folder), out[-3000:])
        # A scan job: each named not scanned in the virus log; the real-time
        # workers call none of them clean (0).
        self.run_job(folder)
        log = os.path.join(self.prefix, "log", "virus.log")

        def unjudged():
            text = q8test.logcat(log)
            return [f for f in files if f"NOT SCANNED : {os.path.join(folder, f)} " not in text]
        self.assertTrue(q8test.wait_for(lambda: not unjudged(), timeout=30), unjudged())
        self.run_job(found_folder)

        def missing():
            rows = [f for f, _ in self.virus_rows(1)]
            return [f for f in found if not any(r == os.path.join(found_folder, f)
                                                or r.startswith(os.path.join(found_folder, f) + "/") for r in rows)]
        self.assertTrue(q8test.wait_for(lambda: not missing(), timeout=30), missing())
        w = fbworkers_test.Workers(self.prefix, "--cure", "0")
        try:
            paths = [os.path.join(folder, f) for f in files] + [os.path.join(found_folder, f) for f in found]
            w.scan(*paths)
            done = w.done(len(paths), timeout=60)
        finally:
            w.close()
        self.assertEqual(len(paths), len(done))
        self.assertEqual([], [(p, o) for p, _, o in done if o == 0])
        self.assertEqual({os.path.join(found_folder, f): 4 for f in found},
                         {p: o for p, _, o in done if p.startswith(found_folder + "/")})

    def test_a_zip_under_the_member_bound_is_read_whole_however_many_readings_name_its_members(self):
        # 30,000 empty stored members (a directory entry and a local header,
        # each naming two lengths) and 60,001 empty deflated ones, the
        # payload last.
        def zip_with(count, method):
            buf = io.BytesIO()
            with zipfile.ZipFile(buf, "w", method) as z:
                for i in range(count):
                    z.writestr(zipfile.ZipInfo("m%06d" % i), b"", compress_type=method)
                z.writestr(zipfile.ZipInfo("payload.com"), EICAR, compress_type=method)
            return buf.getvalue()
        folder = self.write_set("bound", {"stored.zip": zip_with(30000, zipfile.ZIP_STORED),
                                          "deflated.zip": zip_with(60001, zipfile.ZIP_DEFLATED)})
        out = self.q8scan(folder)
        for name in ("stored.zip", "deflated.zip"):
            self.assertIn(f"Infected Virus Path: {folder}/{name}/payload.com\n", out)
        self.assertEqual((2, 0), tuple(EngineArchiveCase.count(out, w) for w in ("Malicious", "Not Scanned")), out[-3000:])

    def test_long_member_names_hold_no_more_memory_than_the_names_bound(self):
        # 1,600 members named by 64 KiB in the directory and the local
        # headers (210 MB), against a zip of the same size whose members have
        # short names: q8scan's and the monitor's workers' peak memory (their
        # anonymous memory: the files are read, not mapped) differ by at most
        # the bound on names (16 MiB) and a little.
        folder = os.path.join(self.work, "names")
        os.makedirs(folder, exist_ok=True)
        long_zip, short_zip = os.path.join(folder, "long.zip"), os.path.join(folder, "short.zip")
        self.addCleanup(lambda: [os.unlink(p) for p in (long_zip, short_zip) if os.path.exists(p)])
        with zipfile.ZipFile(long_zip, "w", zipfile.ZIP_STORED) as z:
            for i in range(1600):
                z.writestr(zipfile.ZipInfo("%05d" % i + "n" * 65530), b"x")
        per = os.path.getsize(long_zip) // 1600
        with zipfile.ZipFile(short_zip, "w", zipfile.ZIP_STORED) as z:
            for i in range(1600):
                z.writestr(zipfile.ZipInfo("%05d" % i), b"%05d" % i * ((per - 100) // 5))
        self.assertLess(abs(os.path.getsize(long_zip) - os.path.getsize(short_zip)), 1 << 20)
        conf = os.path.join(self.work, "install.conf")
        q8test.write_file(conf, f"InstallPath={self.prefix}\n")
        q8scan = os.path.join(self.prefix, "bin", "q8scan")

        def scan_peak(path):
            p = subprocess.Popen([q8scan, "-f", conf, "-s", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            with p.stdout:
                out = p.stdout.read().decode(errors="replace")
            _, status, usage = os.wait4(p.pid, 0)
            p.returncode = os.waitstatus_to_exitcode(status)
            self.assertEqual(0, p.returncode, out[-2000:])
            self.assertEqual(0, EngineArchiveCase.count(out, "Malicious"), out[-2000:])
            return usage.ru_maxrss

        def monitor_peak(path):
            w = fbworkers_test.Workers(self.prefix, "--cure", "0")
            try:
                w.scan(path)
                done = w.done(1, timeout=120)
                with open(f"/proc/{w.p.pid}/status") as f:
                    hwm = int(next(line for line in f if line.startswith("VmHWM:")).split()[1])
            finally:
                w.close()
            self.assertEqual(1, len(done), path)
            return hwm
        bound_kib = 16 * 1024 + 6 * 1024
        for what, peak in (("q8scan", scan_peak), ("the monitor's workers", monitor_peak)):
            with self.subTest(what):
                short, long = peak(short_zip), peak(long_zip)
                self.assertLessEqual(long - short, bound_kib, f"KiB {what} held for the long names beyond the short ones")

    def test_members_below_a_long_name_cost_its_bytes_once(self):
        # One member named by 65,000 '%' (shown "%25" each) holding a zip of
        # 5,000 one-byte members, and of 9,500.
        def long_zip(count):
            inner = io.BytesIO()
            with zipfile.ZipFile(inner, "w", zipfile.ZIP_STORED) as z:
                for i in range(count):
                    z.writestr(str(i), b"x")
            outer = io.BytesIO()
            with zipfile.ZipFile(outer, "w", zipfile.ZIP_STORED) as z:
                z.writestr("%" * 65000, inner.getvalue())
            return outer.getvalue()
        small = os.path.join(self.work, "long", "names546.zip")
        q8test.write_file(small, long_zip(5000))
        large = os.path.join(self.work, "long", "names971.zip")
        q8test.write_file(large, long_zip(9500))
        conf = os.path.join(self.work, "install.conf")
        q8test.write_file(conf, f"InstallPath={self.prefix}\n")
        q8scan = os.path.join(self.prefix, "bin", "q8scan")

        def scan(path, limit=None):
            def preexec():
                if limit:
                    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
            p = subprocess.Popen([q8scan, "-f", conf, "-s", path], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, preexec_fn=preexec)
            with p.stdout:
                out = p.stdout.read().decode(errors="replace")
            _, status, usage = os.wait4(p.pid, 0)
            p.returncode = os.waitstatus_to_exitcode(status)
            return p.returncode, out, usage.ru_maxrss
        code, out, peak = scan(small)
        self.assertEqual(0, code, out[-2000:])
        self.assertEqual((0, 1, 0), tuple(EngineArchiveCase.count(out, w) for w in ("Malicious", "Normal", "Not Scanned")))
        self.assertLessEqual(peak, 256 * 1024, "KiB q8scan held at its peak")
        code, out, _ = scan(large, limit=3 << 30)
        self.assertEqual(0, code, out[-2000:])
        self.assertEqual((0, 1, 0), tuple(EngineArchiveCase.count(out, w) for w in ("Malicious", "Normal", "Not Scanned")))
        # The monitor's scan workers, the same file.
        w = fbworkers_test.Workers(self.prefix, "--cure", "0")
        try:
            w.scan(small)
            done = w.done(1, timeout=60)
            with open(f"/proc/{w.p.pid}/status") as f:
                hwm = int(next(line for line in f if line.startswith("VmHWM:")).split()[1])
        finally:
            w.close()
        self.assertEqual([(small, 0)], [(p, o) for p, _, o in done])
        self.assertLessEqual(hwm, 256 * 1024, "KiB the monitor's workers held at their peak")


if __name__ == "__main__":
    unittest.main(verbosity=2)
