"""Signature data the engine must not run on, every kind of it, named by the
engine configuration: q8scan says "Engine Load Failed" and never "Normal",
and the init log names the file and why; an update that brings it is refused
with nothing of it installed, and the installed engine still finds its mark.
And a good update tried while real-time scanning is on: the staged engine
must find its marked trial sample, which the monitor never sees (it would
report it and take it away)."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

# The mirrors laid out here are root's and writable by root alone, as the
# downloader requires, whatever umask the tests are run with.
os.umask(0o022)

OXA = "system/oxa"
DATA = "zz_sig.dat"
MIRROR = "/opt/mirror"
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
IDLE, RUNNING = 14, 16
NOBODY = 65534
MAX_DATA = 256 * 1024 * 1024  # the most signature data the engine reads
HEADER = "version = 1.0.0.2\nbuild = 3\ndate = 2026.12.14.1\n"
MARK = b"Q8-BAD-DATA-TEST-MARK-2b71"
MARK_NAME = "Q8-Bad-Data-Mark"
# Three signatures: a body cut anywhere still holds good lines, which an
# engine that took what is left would load.
SIGNATURES = (f"signature = {MARK_NAME} | 0x22000061 | 0x22000000 | 0x200 | 1 | hex:{MARK.hex()}\n"
              "signature = Q8-Bad-Data-Two | 0x22000062 | 0x22000000 | 0x200 | 1 | hex:4241442d54574f2d4d41524b\n"
              "signature = Q8-Bad-Data-Hash | 0x22000063 | 0x22000000 | 0x200 | 1 | "
              "md5:0cc175b9c0f1b6a831c399e269772661:1\n")
# The first byte pattern of the build's signature data, in hex so that no
# file of the tree holds the mark itself.
BUILD_MARK = bytes.fromhex("51382d454e47494e452d444154412d544553542d4d41524b2d35653063")
NO_HEADER = " has no version header"
NOT_WHOLE = " is packed, but its text is not the one it was packed with (cut short or changed)"
DAMAGED = " damaged packed header"
NO_SIGNATURE = " holds no signature line"
NO_GOOD_SIGNATURE = " no good signature line; line 4: "


def read(path):
    with open(path, "rb") as f:
        return f.read()


def pack(prefix, text, path, force=False):
    q8test.scd_pack(prefix, text, path, "1.0.0.2", "2026.12.14.1", force)


def text(data, mode=0o644):
    return lambda prefix, path: q8test.write_file(path, data, mode)


def packed(data, force=False):
    return lambda prefix, path: pack(prefix, data, path, force=force)


def packed_then(edit):
    """Good data packed, then its bytes changed by edit."""
    def make(prefix, path):
        pack(prefix, SIGNATURES, path)
        q8test.write_file(path, edit(read(path)))
    return make


def flip(data, at):
    return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]


def folder(prefix, path):
    q8test.write_file(os.path.join(path, "signatures"), HEADER + SIGNATURES)


def link(prefix, path):
    q8test.write_file(path + ".real", HEADER + SIGNATURES)
    os.symlink(path + ".real", path)


def others(prefix, path):
    q8test.write_file(path, HEADER + SIGNATURES)
    os.chown(path, NOBODY, NOBODY)


def too_large(prefix, path):
    q8test.write_file(path, HEADER + SIGNATURES)
    os.truncate(path, MAX_DATA + 1)


# Every kind of bad signature data: what it is, how it is made (into the
# engine folder, or the mirror's), what the init log says of it after "ERROR:
# zz_sig.dat", and the code of an update that brings it (None: not brought,
# the mirror would have to hold 256 MiB). A mirror's links and FIFOs are no
# files of an update: it brings the configuration without the data it names.
# Files root does not vouch for are not fetched at all (code 10).
KINDS = [
    # The file.
    ("missing", lambda prefix, path: None, " (signature_file in oxa_mmgr.cfg) is missing", 12),
    ("empty", text(""), " is empty", 12),
    ("a folder", folder, " refused: not a regular file", 12),
    ("a symbolic link to good data", link, " refused: a symbolic link", 12),
    ("a FIFO", lambda prefix, path: os.mkfifo(path, 0o644), " refused: not a regular file", 12),
    ("writable by its group", text(HEADER + SIGNATURES, 0o664), " refused: writable by group or others (mode 0664)",
     10),
    ("owned by another user", others, f" refused: owned by uid {NOBODY}, not root", 10),
    ("larger than the engine reads", too_large, " refused: too large", None),
    # Plain text.
    ("signatures without a version header", text(SIGNATURES), NO_HEADER, 12),
    ("a version line without a date line", text("version = 1.0.0.2\n" + SIGNATURES), NO_HEADER, 12),
    ("a version that is no number", text("version = 1.0.x.2\ndate = 2026.12.14.1\n" + SIGNATURES), NO_HEADER, 12),
    ("the version header after the first signature", text(SIGNATURES + HEADER), NO_HEADER, 12),
    ("its version header only", text(HEADER), NO_SIGNATURE, 12),
    ("text that is no signature data", text("<html>not signature data</html>\n"), NO_HEADER, 12),
    ("a version header and lines that are no signature", text(HEADER + "one\ntwo\n"), NO_GOOD_SIGNATURE, 12),
    ("a version header and malformed signatures",
     text(HEADER + "signature = Half | 0x22000061 | 0x22000000\nsignature = X | 1 | 2 | 3 | 4 | hex:4g\n"),
     NO_GOOD_SIGNATURE, 12),
    # Packed.
    ("packed: no text at all (a bare header)", packed(""), NO_SIGNATURE, 12),
    ("packed: its version header only", packed(HEADER), NO_SIGNATURE, 12),
    ("packed: lines that are no signature only", packed(HEADER + "one\ntwo\n", force=True), NO_GOOD_SIGNATURE, 12),
    ("packed: cut to its header", packed_then(lambda b: b[:128]), NOT_WHOLE, 12),
    ("packed: cut to half its body", packed_then(lambda b: b[:128 + (len(b) - 128) // 2]), NOT_WHOLE, 12),
    ("packed: its last byte cut off", packed_then(lambda b: b[:-1]), NOT_WHOLE, 12),
    ("packed: a byte of its body changed", packed_then(lambda b: flip(b, len(b) - 20)), NOT_WHOLE, 12),
    ("packed: bytes added to its body", packed_then(lambda b: b + b"# more\n"), NOT_WHOLE, 12),
    ("packed: its header's checksum broken", packed_then(lambda b: flip(b, 50)), DAMAGED, 12),
    ("packed: its header cut short", packed_then(lambda b: b[:100]), DAMAGED, 12),
    ("packed: its mark spoilt (read as text)", packed_then(lambda b: b"q" + b[1:]), NO_HEADER, 12),
]


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)


class ScanOnBadData(unittest.TestCase):
    """q8scan on an engine folder whose configuration names the bad data."""

    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree("/opt/q8md-scan")
        cls.oxa = os.path.join(cls.prefix, OXA)
        cls.work = tempfile.mkdtemp(prefix="bad_data.", dir="/root")
        cls.conf = os.path.join(cls.work, "install.conf")
        q8test.write_file(cls.conf, f"InstallPath={cls.prefix}\n")
        cls.sample = os.path.join(cls.work, "marked.bin")
        q8test.write_file(cls.sample, b"head " + MARK + b" tail")
        # The init log of each run in a folder of the test's own.
        cls.log_dir = os.path.join(cls.work, "initlog")
        cls.env = dict(os.environ, Q8_TEST_INIT_LOG_DIR=cls.log_dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def scan(self, make):
        """q8scan of the sample with the data make lays out: its output and
        what the init log says."""
        for name in os.listdir(self.oxa):
            if name.startswith(DATA):
                remove(os.path.join(self.oxa, name))
        q8test.write_file(os.path.join(self.oxa, "oxa_mmgr.cfg"), f"[common]\nsignature_file = {DATA}\n")
        make(self.prefix, os.path.join(self.oxa, DATA))
        shutil.rmtree(self.log_dir, ignore_errors=True)
        os.makedirs(self.log_dir)
        r = subprocess.run([os.path.join(self.prefix, "bin", "q8scan"), "-f", self.conf, "-s", self.sample],
                           env=self.env, capture_output=True, text=True, timeout=120)
        log = "".join(q8test.logcat(os.path.join(self.log_dir, name)) for name in sorted(os.listdir(self.log_dir)))
        return r, log

    def test_every_kind_of_bad_data_fails_the_load_and_is_named(self):
        # The same data whole: the engine loads and finds the mark.
        for make in (text(HEADER + SIGNATURES), packed(SIGNATURES)):
            r, log = self.scan(make)
            self.assertEqual(0, r.returncode, r.stdout + log)
            self.assertIn(f"] {MARK_NAME}\n", r.stdout)
            self.assertIn("Malicious Count: 1\n", r.stdout)
        for what, make, said, _ in KINDS:
            with self.subTest(what):
                r, log = self.scan(make)
                self.assertEqual(1, r.returncode, r.stdout)
                self.assertIn("Engine Load Failed", r.stdout)
                self.assertNotIn("Normal", r.stdout)
                self.assertNotIn("Malicious", r.stdout)
                self.assertIn(f"ERROR: {DATA}{said}", log)


def service_env():
    """q8md.sh's environment: a short stop, and the test systemctl."""
    return dict(os.environ, Q8_STANDIN_LOG="/tmp/standin.log", Q8_STOP_GRACE="1",
                PATH=os.path.join(REPO, "tests", "bin") + ":" + os.environ["PATH"])


class ServiceCase(unittest.TestCase):
    """The service run by q8md.sh on an install tree of the class's own
    whose signature data (packed, newer than the build's) holds the mark;
    updates from MIRROR."""

    realtime = 0

    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree("/opt/q8md-" + cls.__name__)
        cls.oxa = os.path.join(cls.prefix, OXA)
        cls.script = os.path.join(cls.prefix, "q8md.sh")
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")
        cls.env = service_env()
        cls.work = tempfile.mkdtemp(prefix="bad_update.", dir="/root")
        cls.config = q8test.scd_unpack(cls.prefix, os.path.join(cls.oxa, "oxa_mmgr.cfg"))
        cls.signatures = q8test.scd_unpack(cls.prefix, os.path.join(cls.oxa, "oxa_sig.dat")) + SIGNATURES
        pack(cls.prefix, cls.signatures, os.path.join(cls.oxa, "oxa_sig.dat"))
        cls.install_conf = os.path.join(cls.work, "install.conf")
        q8test.write_file(cls.install_conf, f"InstallPath={cls.prefix}\n")
        q8test.start_service_for_updates(cls.script, cls.env, MIRROR, cls.realtime)

    @classmethod
    def tearDownClass(cls):
        subprocess.run([cls.script, "stop"], env=cls.env, capture_output=True, timeout=120)
        shutil.rmtree(cls.work, ignore_errors=True)

    def stage_mirror(self, make):
        """A mirror whose configuration (newer than the installed one) names
        DATA, which make lays out."""
        shutil.rmtree(MIRROR, ignore_errors=True)
        os.makedirs(os.path.join(MIRROR, OXA))
        pack(self.prefix, self.config.replace("oxa_sig.dat", DATA), os.path.join(MIRROR, OXA, "oxa_mmgr.cfg"))
        make(self.prefix, os.path.join(MIRROR, OXA, DATA))

    def status(self):
        try:
            return struct.unpack_from("=3i", q8test.request(35)[2])
        except (OSError, EOFError, struct.error):
            return None

    def dovrin_log(self):
        return q8test.read_text(os.path.join(self.prefix, "dovrin", "log", "dovrin.log"))

    def failures(self, code):
        """How many times event.log reports an update failed with code."""
        return q8test.logcat(os.path.join(self.prefix, "log", "event.log")).count(f"Update Fail. : (errcode={code})")

    def installed(self):
        """The engine folder's files, as bytes."""
        return {name: read(os.path.join(self.oxa, name)) for name in os.listdir(self.oxa)
                if not name.endswith(".cache")}

    def finds(self, sample):
        """What the installed engine says of sample."""
        r = subprocess.run([os.path.join(self.prefix, "bin", "q8scan"), "-f", self.install_conf, "-s", sample],
                           capture_output=True, text=True, timeout=300)
        return r.stdout


class UpdateBringingBadData(ServiceCase):
    """Real-time scanning off: the monitor would take the marked sample away
    the first time q8scan opens it."""

    def test_an_update_bringing_bad_data_is_refused_and_the_old_set_kept(self):
        sample = os.path.join(self.work, "marked.bin")
        q8test.write_file(sample, b"head " + MARK + b" tail")
        before = self.installed()
        for what, make, _, code in KINDS:
            if code is None:
                continue
            with self.subTest(what):
                self.stage_mirror(make)
                ended = self.dovrin_log().count(f"download ended, ErrNo {code}\n")
                failures = self.failures(code)
                self.assertEqual((b"#", 32, b"\0\0\0\0"), q8test.request(31))
                # The run has ended once its failure is reported.
                self.assertTrue(q8test.wait_for(lambda: self.failures(code) > failures and
                                                self.status() == (IDLE, code, 1), timeout=120, step=0.2),
                                (self.status(), self.dovrin_log()))
                self.assertEqual(failures + 1, self.failures(code))
                self.assertEqual(ended + 1, self.dovrin_log().count(f"download ended, ErrNo {code}\n"))
                self.assertEqual(-1, struct.unpack_from("=i", q8test.request(39)[2])[0])
                self.assertFalse(os.path.exists(os.path.join(self.prefix, "dovrin", "tmp", "stage")))
                self.assertEqual(before, self.installed())
                said = self.finds(sample)
                self.assertIn(f"] {MARK_NAME}\n", said)
                self.assertIn("Malicious Count: 1\n", said)


class GoodUpdateUnderRealTimeScanning(ServiceCase):
    realtime = 1

    def test_the_trial_finds_its_marked_sample_out_of_the_monitors_sight(self):
        monitor_log = os.path.join(self.prefix, "log", "q8fbmond.log")
        self.assertTrue(q8test.wait_for(lambda: q8test.events(self.db, q8test.CODE_REALTIME_ON) > 0, timeout=60),
                        q8test.logcat(monitor_log))
        self.stage_mirror(packed(self.signatures))
        self.assertEqual((b"#", 32, b"\0\0\0\0"), q8test.request(31))
        self.assertTrue(q8test.wait_for(lambda: self.status() == (RUNNING, 0, 0), timeout=120, step=0.2),
                        (self.status(), self.dovrin_log()))
        self.assertIn("the staged engine loads and scans", self.dovrin_log())
        # A file the monitor does see, marked the same way as the trial's
        # sample: once it is reported, the trial's would have been too.
        seen = "/home/bad-data-seen.bin"
        q8test.write_file(seen, b"head " + BUILD_MARK + b" tail")
        rows = lambda: q8test.db_query(self.db, "SELECT file_name FROM virus_log")  # noqa: E731

        def told():
            """Every row and what the monitor's logs say of detections, for a failure's message."""
            logs = os.path.join(self.prefix, "log")
            said = [line for name in sorted(os.listdir(logs)) if name.startswith("q8fbmond_rt")
                    for line in q8test.logcat(os.path.join(logs, name)).splitlines() if "Detected" in line]
            return q8test.db_query(self.db, "SELECT * FROM virus_log"), said[-20:]
        # The monitor's workers share processors a busy machine may lend them
        # late: the wait ends as soon as the row is there.
        self.assertTrue(q8test.wait_for(lambda: (seen,) in rows(), timeout=300), told())
        self.assertEqual([(seen,)], rows(), told())


if __name__ == "__main__":
    unittest.main(verbosity=2)
