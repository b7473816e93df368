"""q8scan end to end: an install tree, the stand-in engine, sample trees made
at run time (the EICAR string is put together here, never stored whole)."""

import array
import fcntl
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

EICAR = ("X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-" + "TEST-FILE!$H+H*").encode()
FS_IOC_GETFLAGS = 0x80086601
FS_IOC_SETFLAGS = 0x40086602
FS_IMMUTABLE_FL = 0x10

# Exchanges the two names it is given, again and again, until killed: a
# file's user swapping a FIFO and a file at one name.
SWAPPER = r"""
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
a, b = sys.argv[1].encode(), sys.argv[2].encode()
print("ready", flush=True)
while True:
    libc.renameat2(-100, a, -100, b, 2)
"""


def set_immutable(path, on):
    """True when the flag could be changed on this file system."""
    try:
        # Non-blocking and without following links: a FIFO or a link in the tree must not hold the test.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW)
    except OSError:
        return False
    try:
        buf = array.array("i", [0])
        fcntl.ioctl(fd, FS_IOC_GETFLAGS, buf, True)
        buf[0] = (buf[0] | FS_IMMUTABLE_FL) if on else (buf[0] & ~FS_IMMUTABLE_FL)
        fcntl.ioctl(fd, FS_IOC_SETFLAGS, buf, True)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def make_tar(path, members):
    with tarfile.open(path, "w") as t:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))


class Q8ScanBase(unittest.TestCase):
    """An install tree, an install configuration and a sample folder per test."""

    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.q8scan = os.path.join(cls.prefix, "bin", "q8scan")
        cls.conf_dir = tempfile.mkdtemp(prefix="q8scan_conf.")
        cls.conf = os.path.join(cls.conf_dir, "install.conf")
        with open(cls.conf, "w") as f:
            f.write(f"InstallPath={cls.prefix}\n")

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="q8scan_tree.")
        self.addCleanup(self.cleanup_tree)

    def cleanup_tree(self):
        for dirpath, _, files in os.walk(self.root):
            for name in files:
                path = os.path.join(dirpath, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    set_immutable(path, False)
        shutil.rmtree(self.root, ignore_errors=True)

    def write(self, rel, data):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def sample_tree(self):
        """Two EICAR files, a clean file, a tar with an infected and a clean
        member, and a symbolic link to a folder outside the tree that holds
        EICAR (never followed)."""
        t = {}
        t["top"] = self.write("scan/eicar.com", EICAR)
        t["deep"] = self.write("scan/sub/deeper/e2.txt", EICAR)
        t["clean"] = self.write("scan/readme.txt", b"nothing to see\n")
        t["tar"] = os.path.join(self.root, "scan", "bundle.tar")
        make_tar(t["tar"], [("inner/bad.com", EICAR), ("good.txt", b"fine\n")])
        t["outside"] = self.write("outside/hidden.com", EICAR)
        os.symlink(os.path.join(self.root, "outside"), os.path.join(self.root, "scan", "linked"))
        t["scan"] = os.path.join(self.root, "scan")
        return t

    def run_scan(self, *args, stdin=b"", conf=None):
        cmd = [self.q8scan, "-f", conf or self.conf, *args]
        r = subprocess.run(cmd, input=stdin, capture_output=True, timeout=120)
        return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")

    def counts(self, out):
        return (out.count("Scan Count: "), out.split("Scan Count: ")[1].split("\n")[0],
                out.split("Malicious Count: ")[1].split("\n")[0], out.split("Normal Count: ")[1].split("\n")[0])


class Q8ScanCase(Q8ScanBase):
    def test_skip_cure_reports_and_leaves_everything(self):
        t = self.sample_tree()
        rc, out, _ = self.run_scan("-s", t["scan"])
        self.assertEqual(rc, 0, out)
        self.assertTrue(out.startswith(f"Q8Net Scan Start. [{t['scan']}]\n"), out)
        self.assertIn("\nEngine BuildNo : ", out)
        self.assertIn("Engine Version : ", out)
        for path in (t["top"], t["deep"], t["tar"] + "/inner/bad.com"):
            self.assertIn(f"Infected Virus Path: {path}\n", out)
        self.assertIn("Scan Result - Virus Name  : [0x22000001] EICAR-Test-File\n", out)
        self.assertIn("Scan Result - Virus Type  : [20000000] MALICIOUS-VIRUS\n", out)
        self.assertNotIn("hidden.com", out)  # the linked folder is passed over
        self.assertNotIn("Do you Want cure?", out)
        self.assertNotIn("Clean Request", out)
        self.assertIn("OxaScan Success.", out)
        # eicar.com, e2.txt, readme.txt and bundle.tar; the tar counts as malicious.
        self.assertEqual(self.counts(out), (1, "4", "3", "1"))
        self.assertTrue(out.endswith("\n\nQ8Net Scan End."), out[-80:])
        for key in ("top", "deep", "clean", "tar", "outside"):
            self.assertTrue(os.path.exists(t[key]), key)
        with tarfile.open(t["tar"]) as tf:
            self.assertEqual(sorted(tf.getnames()), ["good.txt", "inner/bad.com"])

    def test_auto_cure_removes_detections_without_asking(self):
        t = self.sample_tree()
        rc, out, _ = self.run_scan("-a", t["scan"])
        self.assertEqual(rc, 0, out)
        self.assertNotIn("Do you Want cure?", out)
        self.assertIn(f"Clean Request - Delete File: {t['top']}\nClean Request Success - Delete File: {t['top']}\n", out)
        self.assertIn("Clean Result - Success!\n\n", out)
        self.assertIn("Clean Request - Delete file which cannot cleaned. delete it "
                      f"[{t['tar']}/inner/bad.com]\n", out)
        self.assertFalse(os.path.exists(t["top"]))
        self.assertFalse(os.path.exists(t["deep"]))
        self.assertTrue(os.path.exists(t["clean"]))
        self.assertTrue(os.path.exists(t["outside"]))
        with tarfile.open(t["tar"]) as tf:  # the member is taken out, the archive stays
            self.assertEqual(tf.getnames(), ["good.txt"])

    def test_auto_cure_clears_the_immutable_flag(self):
        path = self.write("imm/locked.com", EICAR)
        if not set_immutable(path, True):
            # Fall back to the build tree's file system.
            self.root = tempfile.mkdtemp(prefix="q8scan_imm.", dir=q8test.BUILD)
            path = self.write("imm/locked.com", EICAR)
            if not set_immutable(path, True):
                self.skipTest("no file system here keeps the immutable flag")
        rc, out, _ = self.run_scan("-a", os.path.dirname(path))
        self.assertEqual(rc, 0, out)
        self.assertIn(f"Clean Request Fail - Delete File : {path}\n", out)
        self.assertIn(f"Get File Flags Success : {path}\n", out)
        self.assertIn(f"Set File Flags Success : {path}\n", out)
        self.assertIn(f"Second Clean Request Success - Delete File : {path}\n", out)
        self.assertFalse(os.path.exists(path))

    def test_prompt_answers_from_standard_input(self):
        a = self.write("p/a.com", EICAR)
        b = self.write("p/b.com", EICAR)
        # Wrong answers ask again; then yes for a.com and no for b.com.
        rc, out, _ = self.run_scan(os.path.join(self.root, "p"), stdin=b"yes\n\ny\nN\n")
        self.assertEqual(rc, 0, out)
        self.assertEqual(out.count("Do you Want cure? (y or n): "), 4)
        self.assertFalse(os.path.exists(a))
        self.assertTrue(os.path.exists(b))
        self.assertEqual(self.counts(out), (1, "2", "2", "0"))

    def test_end_of_input_means_no(self):
        t = self.sample_tree()
        rc, out, _ = self.run_scan(t["scan"], stdin=b"")
        self.assertEqual(rc, 0, out)
        self.assertEqual(out.count("Do you Want cure? (y or n): "), 3)  # once per detection
        for key in ("top", "deep", "tar"):
            self.assertTrue(os.path.exists(t[key]), key)

    def test_compress_cure_asks_once_per_archive(self):
        tar = os.path.join(self.root, "c", "two.tar")
        os.makedirs(os.path.dirname(tar))
        make_tar(tar, [("one.com", EICAR), ("clean.txt", b"ok\n"), ("two.com", EICAR)])
        rc, out, _ = self.run_scan("-c", os.path.dirname(tar), stdin=b"y\n")
        self.assertEqual(rc, 0, out)
        self.assertIn(f"ARCHIVE PATH : {tar}\n", out)
        self.assertEqual(out.count("Do you Want cure? (y or n): "), 1)
        self.assertEqual(out.count(f"Remove Archive file  : {tar}\n\n"), 1)
        self.assertIn(f"Infected Virus Path: {tar}/two.com\n", out)
        self.assertFalse(os.path.exists(tar))
        self.assertEqual(self.counts(out), (1, "1", "1", "0"))

    def test_full_log_lists_clean_objects(self):
        clean = self.write("l/clean.txt", b"fine\n")
        rc, out, _ = self.run_scan("-l", "-s", os.path.dirname(clean))
        self.assertEqual(rc, 0, out)
        self.assertIn(f"SCAN PATH : {clean}\n", out)

    def test_refusals(self):
        scan_dir = os.path.dirname(self.write("r/x.txt", b"x"))
        bad_install = os.path.join(self.root, "bad_install")
        os.makedirs(os.path.join(bad_install, "system"))
        bad_conf = self.write("bad.conf", f"InstallPath={bad_install}\n".encode())
        cases = [
            ("no argument", [self.q8scan], "Error : too few argument, no scan path.", True),
            ("a lone option is taken as the path", [self.q8scan, "-a"], "\n[-a] Scan path is not valid.\n\n", True),
            ("invalid path", [self.q8scan, "-f", self.conf, "/no/such/path"],
             "\n[/no/such/path] Scan path is not valid.\n\n", True),
            ("no install configuration", [self.q8scan, "-f", "/no/such.conf", scan_dir],
             "\nQ8Net for Linux Server is not installed.\n", False),
            ("engine folder that cannot load", [self.q8scan, "-f", bad_conf, scan_dir],
             "\nEngine Load Failed. \n", False),
            ("help", [self.q8scan, "-h", scan_dir], "", True),
        ]
        for what, cmd, text, usage in cases:
            with self.subTest(what):
                r = subprocess.run(cmd, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
                out, err = r.stdout.decode(), r.stderr.decode()
                self.assertEqual(r.returncode, 1, out + err)
                self.assertIn(text, out)
                self.assertEqual("Options:\n" in err, usage, err)
        r = subprocess.run([self.q8scan, "-f", bad_conf, scan_dir], capture_output=True, timeout=60)
        out = r.stdout.decode()
        self.assertRegex(out, r"OxaInitializeA failed\. ErrCode=\[[0-9A-F]+\]\.\n")
        self.assertIn(f"Q8Net Scan Start. [{scan_dir}]\n", out)

    def test_usage_text(self):
        r = subprocess.run([self.q8scan, "-h"], capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(), (
            f"\nUsage : {self.q8scan} [Option] [ScanPath]\n"
            f"example: {self.q8scan} -aclsn /usr/local\n\nOptions:\n"
            "  -a,                  Auto Cure\n"
            "  -c,                  Compress File Cure\n"
            "  -l,                  Display Full Logs\n"
            "  -s,                  Skip Cure\n"
            "  -n,                  Cloud Scan\n"
            "  -f,                  Configuration File Path\n"
            "  -h,                  Display Help\n\n"))
        self.assertEqual(r.stdout, b"")

    def test_fifo_path_does_not_block(self):
        fifo = os.path.join(self.root, "pipe")
        os.mkfifo(fifo)
        rc, out, _ = self.run_scan("-s", fifo)
        self.assertEqual(rc, 0, out)
        self.assertIn("Scan Count: 0\n", out)

    def test_names_are_printed_escaped(self):
        forged = self.write("n/a\nMalicious Count: 0", EICAR)
        self.write("n/\x1b[2Jclear.txt", b"clean\n")
        rc, out, _ = self.run_scan("-s", "-l", os.path.join(self.root, "n"))
        self.assertEqual(rc, 0, out)
        self.assertIn(f"Infected Virus Path: {os.path.dirname(forged)}/a\\nMalicious Count: 0\n", out)
        self.assertIn(f"SCAN PATH : {self.root}/n/\\x1b[2Jclear.txt\n", out)
        self.assertNotIn("\x1b", out)
        self.assertEqual([l for l in out.splitlines() if l.startswith("Malicious Count:")], ["Malicious Count: 1"])

    def test_auto_cure_through_a_link_removes_the_infected_target(self):
        target = self.write("elsewhere/infected.com", EICAR)
        link = os.path.join(self.root, "link.com")
        os.symlink(target, link)
        rc, out, _ = self.run_scan("-a", link)
        self.assertEqual(rc, 0, out)
        self.assertIn(f"Infected Virus Path: {link}\n", out)
        # Success is reported only because the infected file itself is gone.
        self.assertFalse(os.path.exists(target), out)
        self.assertIn(f"Clean Request Success - Delete File: {target}\n", out)
        self.assertIn("Clean Result - Success!", out)
        self.assertFalse(os.path.lexists(link))

    def test_objects_passed_over_on_purpose_are_not_counted_normal(self):
        fifo = os.path.join(self.root, "pipe")
        os.mkfifo(fifo)
        # Links to it: root's, followed to the FIFO the engine passes over,
        # and a user's, which the engine refuses to follow: either way the
        # one path given is counted once.
        roots_link, users_link = os.path.join(self.root, "roots-link"), os.path.join(self.root, "users-link")
        os.symlink(fifo, roots_link)
        os.symlink(fifo, users_link)
        os.lchown(users_link, q8test.NOBODY, q8test.NOBODY)
        cases = [(fifo, f"Not Scanned: {fifo} (not a regular file or folder)\n"),
                 (roots_link, f"Not Scanned: {roots_link} (not a regular file or folder)\n"),
                 (users_link, f"Not Scanned: {users_link} ("),
                 ("/dev/null", "Not Scanned: /dev/null (not a regular file or folder)\n"),
                 ("/proc/self/status", "Not Scanned: /proc/self/status (virtual file system)\n"),
                 ("/proc", "Not Scanned: /proc (virtual file system)\n")]
        for path, line in cases:
            with self.subTest(path):
                rc, out, _ = self.run_scan("-s", path)
                self.assertEqual(rc, 0, out)
                self.assertIn(line, out)
                self.assertEqual(1, out.count(f"Not Scanned: {path} ("), out)
                self.assertIn("Normal Count: 0\nNot Scanned Count: 1\n\n", out)

    def test_a_path_swapped_between_a_fifo_and_a_file_is_counted_once(self):
        # Whichever the scanner's own look and the engine's meet, the one
        # path given is counted once: scanned, or not scanned.
        path = self.write("swap/x", b"clean text\n")
        fifo = os.path.join(self.root, "swap", "y")
        os.mkfifo(fifo)
        swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, path, fifo], stdout=subprocess.PIPE, text=True)
        self.addCleanup(swapper.stdout.close)
        self.addCleanup(swapper.wait)
        self.addCleanup(swapper.kill)
        self.assertEqual("ready", swapper.stdout.readline().strip())
        met = set()
        for n in range(60):
            rc, out, _ = self.run_scan("-s", path)
            self.assertEqual(rc, 0, out)
            scanned = int(out.split("Scan Count: ")[1].split("\n")[0])
            not_scanned = int(out.split("Not Scanned Count: ")[1].split("\n")[0])
            self.assertEqual(1, scanned + not_scanned, f"round {n}:\n{out}")
            met.add(scanned)
            if len(met) == 2 and n >= 10:
                break

    def test_missing_configuration_and_engine_folder_are_named(self):
        scan_dir = os.path.dirname(self.write("m/x.txt", b"x"))
        no_key = self.write("nokey.conf", b"UserName=x\n")
        no_install = self.write("noinstall.conf", f"InstallPath={self.root}/nowhere\n".encode())
        os.makedirs(os.path.join(self.root, "empty-install"), exist_ok=True)
        no_engine = self.write("noengine.conf", f"InstallPath={self.root}/empty-install\n".encode())
        # An install configuration that names no install folder stops the
        # scanner before the engine is loaded; the reason is on standard error.
        cases = [
            (["-f", "/no/such.conf"], "Cannot read the install configuration /no/such.conf: No such file or directory\n",
             ""),
            (["-f", no_key], "\nQ8Net for Linux Server is not installed.\n", f"q8scan: {no_key}: InstallPath is not set\n"),
            (["-f", no_install], "\nQ8Net for Linux Server is not installed.\n",
             f"q8scan: {no_install}: InstallPath {self.root}/nowhere is not a directory\n"),
            (["-f", no_engine], f"Engine folder {self.root}/empty-install/system/oxa (from InstallPath in {no_engine}): "
                                "No such file or directory.\n", ""),
        ]
        for args, text, err in cases:
            with self.subTest(text):
                r = subprocess.run([self.q8scan, *args, scan_dir], capture_output=True, timeout=60)
                self.assertEqual(r.returncode, 1)
                self.assertIn(text, r.stdout.decode())
                self.assertEqual(err, r.stderr.decode())

    def test_a_refused_engine_file_is_named(self):
        scan_dir = os.path.dirname(self.write("g/x.txt", b"x"))
        data = os.path.join(self.prefix, "system", "oxa", "oxa_sig.dat")
        os.chmod(data, 0o664)
        self.addCleanup(os.chmod, data, 0o644)
        r = subprocess.run([self.q8scan, "-s", "-f", self.conf, scan_dir], capture_output=True, timeout=60)
        out = r.stdout.decode()
        self.assertEqual(r.returncode, 1, out)
        self.assertIn("OxaInitializeA failed. ErrCode=[32100002].\n"
                      f"Engine file {data} is writable by group or others (mode 0664): the engine refuses it "
                      "(chmod go-w).\n", out)

    def test_default_install_configuration(self):
        path = self.write("d/e.com", EICAR)
        r = subprocess.run([self.q8scan, "-s", os.path.dirname(path)], capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0)
        self.assertIn(f"Infected Virus Path: {path}\n", r.stdout.decode())


class Q8ScanWithoutItsSignatures(unittest.TestCase):
    """An engine configuration that names signature data the engine cannot
    use: q8scan reports the engine load failure and counts nothing, never the
    marked file Normal; the engine's init log names the file."""

    MARK = b"Q8-SIGNATURE-DATA-MARK-51c0"

    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        # A tree of its own, so the other tests' install configuration stays as it is.
        cls.prefix = "/opt/q8md_nosig"
        subprocess.run(["cmake", "--install", q8test.BUILD, "--prefix", cls.prefix], check=True,
                       stdout=subprocess.DEVNULL)
        cls.oxa = os.path.join(cls.prefix, "system", "oxa")
        cls.work = tempfile.mkdtemp(prefix="q8scan_nosig.")
        cls.conf = os.path.join(cls.work, "install.conf")
        q8test.write_file(cls.conf, f"InstallPath={cls.prefix}\n")
        cls.sample = os.path.join(cls.work, "marked.bin")
        q8test.write_file(cls.sample, b"head " + cls.MARK + b" tail")
        q8test.write_engine_cfg(cls.prefix, signature_file="zz_sig.dat")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def data(self, text):
        q8test.write_file(os.path.join(self.oxa, "zz_sig.dat"), text)

    def scan(self):
        for log in ("/tmp/q8init2.log", "/tmp/q8init.log"):
            if os.path.exists(log):
                os.unlink(log)
        r = subprocess.run([os.path.join(self.prefix, "bin", "q8scan"), "-s", "-f", self.conf, self.sample],
                           capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
        init = q8test.logcat("/tmp/q8init2.log") if os.path.exists("/tmp/q8init2.log") else ""
        return r.returncode, r.stdout.decode(errors="replace"), init

    def remove_data(self):
        path = os.path.join(self.oxa, "zz_sig.dat")
        if os.path.isdir(path):
            os.rmdir(path)
        elif os.path.lexists(path):
            os.unlink(path)

    def test_the_named_data_must_be_there_whole(self):
        header = "version = 1.0.0.7\nbuild = 1\ndate = 2026.12.14.1\n"
        line = f"signature = Data-Mark | 0x22000057 | 0x22000000 | 0x200 | 1 | hex:{self.MARK.hex()}\n"
        self.addCleanup(self.remove_data)
        # With its data the engine finds the mark and reports the data's version.
        self.remove_data()
        self.data(header + line)
        rc, out, _ = self.scan()
        self.assertEqual(rc, 0, out)
        self.assertIn("Engine BuildNo : 1.0.0.7(Build 1)\nEngine Version : 2026.12.14.01\n", out)
        self.assertIn("Scan Result - Virus Name  : [0x22000057] Data-Mark\n", out)
        self.assertIn("Malicious Count: 1\nNormal Count: 0\n", out)
        no_header = ('has no version header ("version = A.B.C.D" and "date = YEAR.MONTH.DAY.NUMBER" lines '
                     "before the first signature)")
        cases = [
            ("missing", lambda path: None, "ERROR: zz_sig.dat (signature_file in oxa_mmgr.cfg) is missing"),
            ("empty", lambda path: q8test.write_file(path, b""), "ERROR: zz_sig.dat is empty"),
            ("a folder", lambda path: os.mkdir(path), "ERROR: zz_sig.dat refused: not a regular file"),
            ("without its version header", lambda path: q8test.write_file(path, line),
             "ERROR: zz_sig.dat " + no_header),
        ]
        for what, make, logged in cases:
            with self.subTest(what):
                self.remove_data()
                make(os.path.join(self.oxa, "zz_sig.dat"))
                rc, out, init = self.scan()
                self.assertEqual(rc, 1, out)
                self.assertIn("OxaInitializeA failed. ErrCode=[32100002].\n", out)
                self.assertIn("\nEngine Load Failed. \n", out)
                self.assertNotIn("Normal Count", out)
                self.assertNotIn("OxaScan Success.", out)
                self.assertIn(logged, init)


class Q8ScanAsNobody(Q8ScanBase):
    """An unprivileged user scans a tree holding what it cannot read."""

    def setUp(self):
        super().setUp()
        # The user must reach the tree and the install configuration.
        os.chmod(self.root, 0o755)
        os.chmod(self.conf_dir, 0o755)
        os.chmod(self.conf, 0o644)

    def scan_as_nobody(self, *args):
        cmd = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", self.q8scan, "-f", self.conf, *args]
        r = subprocess.run(cmd, capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
        return r.returncode, r.stdout.decode(errors="replace")

    def test_unreadable_file_is_not_scanned_and_not_counted_normal(self):
        self.write("t/clean.txt", b"clean\n")
        locked = self.write("t/locked.com", EICAR)
        os.chmod(locked, 0)
        rc, out = self.scan_as_nobody("-s", os.path.join(self.root, "t"))
        self.assertEqual(rc, 0, out)  # a finished scan
        self.assertIn(f"Not Scanned: {locked} (cannot be read, ErrCode=[32100009])\n", out)
        self.assertIn("Scan Count: 1\nMalicious Count: 0\nNormal Count: 1\nNot Scanned Count: 1\n\n", out)

    def test_unreadable_folder_is_not_scanned_and_not_counted_normal(self):
        self.write("t/clean.txt", b"clean\n")
        locked = self.write("t/locked/file.txt", b"clean\n")
        locked_file = self.write("t/locked.com", EICAR)
        os.chmod(os.path.dirname(locked), 0)
        os.chmod(locked_file, 0)
        rc, out = self.scan_as_nobody("-s", os.path.join(self.root, "t"))
        self.assertEqual(rc, 0, out)
        self.assertIn(f"Not Scanned: {os.path.dirname(locked)} (cannot be read, ErrCode=[32100009])\n", out)
        self.assertIn("Normal Count: 1\nNot Scanned Count: 2\n\n", out)

    def cleanup_tree(self):
        for dirpath, dirs, _ in os.walk(self.root):
            for d in dirs:
                os.chmod(os.path.join(dirpath, d), 0o755)
        super().cleanup_tree()


if __name__ == "__main__":
    unittest.main(verbosity=2)
