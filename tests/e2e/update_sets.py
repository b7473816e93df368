"""Helpers of the update tests that cut a copy step short or give it little
room: the service run by q8md.sh on an install tree that holds one whole set
of engine files, a mirror that holds the next set, and what tells the sets
apart (the files' bytes, and the one mark only each set's signatures detect).

The old set: oxa_mmgr.cfg naming atk_sig.dat, atk_sig.dat with the old mark,
and two data files of PAD bytes. The new set, installed in this order:
oxa_mmgr.cfg naming zz_sig.dat, the two data files anew, sub/extra.dat (in a
folder the install lacks, as a real update may bring one) and zz_sig.dat with
the new mark; atk_sig.dat, which it no longer names, is of no use to it. An
install that is neither set whole is "mixed"."""

import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import unittest

import q8test

MIRROR = "/opt/mirror"
STANDIN_LOG = "/tmp/standin.log"
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OXA = "system/oxa"
IDLE, RUNNING = 14, 16
SCAN_STANDBY = 1
# Reported for a copy step that was cut short and taken back at the next
# start, and for one whose files could not all be put back; what q8mdd says
# when it keeps its engine unloaded for the latter (or a look at the copy
# step that did not end).
CUT_SHORT, NOT_PUT_BACK = 15, 16
ENGINE_NOT_LOADED = "The engine is not loaded: "
ENGINE_HELD = ENGINE_NOT_LOADED + "an update's copy step was not taken back"
# What q8mdd answers, and says, when its own look at a copy step did not
# finish (its downloader killed): no stuck install, left to the next start.
NOT_FINISHED = 20
TAKE_BACK_UNFINISHED = ENGINE_NOT_LOADED + "the take-back of an update's copy step did not finish"
# The line of the banner q8mdd writes into event.log as it starts.
START_BANNER = "] DETECTED / START Q8MDD\n"
MIB = 1024 * 1024
OLD_MARK, NEW_MARK = b"Q8-OLD-SET-MARK-41c9", b"Q8-NEW-SET-MARK-93d2"
OLD_NAME, NEW_NAME = "Q8-Old-Set", "Q8-New-Set"
SET_FILES = ("oxa_mmgr.cfg", "p_pad1.bin", "p_pad2.bin", "sub/extra.dat", "zz_sig.dat")
# The new set's file in a folder of its own, which the old set lacks.
NEW_FOLDER, EXTRA = "sub", "sub/extra.dat"
# Exit status of q8md.sh start when it started the service on an install that
# holds part of an update (no engine runs); what 31 answers when it is refused.
START_HELD = 6
REFUSED = struct.pack("=i", -3)
# A copy's temporary file beside its target.
TEMP_COPY = re.compile(r"^\.dovrin-tmp-[0-9A-Za-z]{6}$")


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def mark_line(name, mark):
    return f"signature = {name} | 0x22000051 | 0x22000000 | 0x200 | 1 | hex:{mark.hex()}\n"


class SetCase(unittest.TestCase):
    """A fresh install tree (at INSTALL, made by install_at) for each test,
    the old set installed, the new set in the mirror, the service running
    through q8md.sh with real-time scanning off (the monitor would take the
    marked sample away) and updates from the mirror."""

    PAD = 4 * MIB
    # (folder, old, new, atk): a copy of the install tree as the first test
    # of the class set it up (the old set in, the database made and set, the
    # service stopped) and its sets, which each later test of the class
    # copies instead of making it all again.
    _made = None

    @classmethod
    def tearDownClass(cls):
        if cls.__dict__.get("_made") is not None:
            shutil.rmtree(cls._made[0], ignore_errors=True)
            cls._made = None

    def install_at(self):
        """Where the install tree goes; a test class may mount a file system there first."""
        return q8test.INSTALL

    def setUp(self):
        q8test.require_sandbox()
        os.umask(0o022)  # the mirror is root's and writable by root alone
        self.prefix = self.install_at()
        # Nothing of an earlier test's install (the folder may be a mount point).
        if os.path.isdir(self.prefix):
            for name in os.listdir(self.prefix):
                path = os.path.join(self.prefix, name)
                shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.unlink(path)
        self.script = os.path.join(self.prefix, "q8md.sh")
        self.oxa = os.path.join(self.prefix, OXA)
        self.work_dir = os.path.join(self.prefix, "dovrin", "tmp")
        self.env = dict(os.environ, Q8_STANDIN_LOG=STANDIN_LOG, Q8_STOP_GRACE="1",
                        PATH=os.path.join(REPO, "tests", "bin") + ":" + os.environ["PATH"])
        self.work = tempfile.mkdtemp(prefix="sets.", dir="/root")
        self.addCleanup(shutil.rmtree, self.work, True)
        made = type(self).__dict__.get("_made")
        if made is None:
            self.make_install()
        else:
            folder, self.old, self.new, self.atk = made
            subprocess.run(["cp", "-a", "--", folder + "/.", self.prefix], check=True, timeout=120)
            q8test.point_install_conf(self.prefix)
        # A test may change its sets: they are its own.
        self.old, self.new = dict(self.old), dict(self.new)
        shutil.rmtree(MIRROR, ignore_errors=True)
        for name, data in self.new.items():
            q8test.write_file(os.path.join(MIRROR, OXA, name), data)

        self.sample = os.path.join(self.work, "marked.bin")
        q8test.write_file(self.sample, b"head " + OLD_MARK + b" middle " + NEW_MARK + b" tail")
        self.install_conf = os.path.join(self.work, "install.conf")
        q8test.write_file(self.install_conf, f"InstallPath={self.prefix}\n")
        self.assertEqual("old", self.installed_set())
        self.assertEqual("old", self.found_mark())

        if made is None:
            # The database is made by the first start.
            r = self.q8md("start")
            self.assertEqual(0, r.returncode, r.stderr)
            db = os.path.join(self.prefix, "db", "q8md.db")
            q8test.db_execute(db, "UPDATE vupdate SET how2update = 1, dir_path = ? WHERE no = 1", (MIRROR,))
            q8test.db_execute(db, "UPDATE realtime SET realtime_on = 0 WHERE no = 1")
            r = self.q8md("stop")
            self.assertEqual(0, r.returncode, r.stderr)
            folder = tempfile.mkdtemp(prefix="sets-made.", dir="/root")
            subprocess.run(["cp", "-a", "--", self.prefix + "/.", folder], check=True, timeout=120)
            type(self)._made = (folder, dict(self.old), dict(self.new), self.atk)
        r = self.q8md("start")
        self.assertEqual(0, r.returncode, r.stderr)
        self.addCleanup(self.q8md, "stop")

    def make_install(self):
        """The install tree from the build, with the old set in, and the sets."""
        q8test.install_tree(self.prefix)
        signatures = self.unpack(os.path.join(self.oxa, "oxa_sig.dat"))
        config = self.unpack(os.path.join(self.oxa, "oxa_mmgr.cfg"))
        self.assertIn("signature_file = oxa_sig.dat\n", config)

        self.old = {"oxa_mmgr.cfg": self.pack(config.replace("oxa_sig.dat", "atk_sig.dat"), "1.0.0.2", "2026.12.14.1"),
                    "p_pad1.bin": os.urandom(self.PAD), "p_pad2.bin": os.urandom(self.PAD), EXTRA: None,
                    "zz_sig.dat": None}
        self.new = {"oxa_mmgr.cfg": self.pack(config.replace("oxa_sig.dat", "zz_sig.dat"), "1.0.0.3", "2026.12.15.1"),
                    "p_pad1.bin": os.urandom(self.PAD), "p_pad2.bin": os.urandom(self.PAD),
                    EXTRA: os.urandom(4096),
                    "zz_sig.dat": self.pack(signatures + mark_line(NEW_NAME, NEW_MARK), "1.0.0.3", "2026.12.15.1")}
        self.atk = self.pack(signatures + mark_line(OLD_NAME, OLD_MARK), "1.0.0.2", "2026.12.14.1")
        q8test.write_file(os.path.join(self.oxa, "atk_sig.dat"), self.atk)
        for name, data in self.old.items():
            if data is not None:
                q8test.write_file(os.path.join(self.oxa, name), data)

    def unpack(self, path):
        r = subprocess.run([os.path.join(self.prefix, "tools", "scdtool"), "unpack", path],
                           capture_output=True, text=True, timeout=60, check=True)
        return r.stdout

    def pack(self, text, version, date):
        plain, packed = os.path.join(self.work, "plain.txt"), os.path.join(self.work, "packed")
        q8test.write_file(plain, text)
        subprocess.run([os.path.join(self.prefix, "tools", "scdtool"), "pack", plain, packed,
                        "--version", version, "--date", date], check=True, capture_output=True, timeout=60)
        return read(packed)

    def q8md(self, verb):
        return subprocess.run([self.script, verb], env=self.env, capture_output=True, text=True, timeout=180)

    def installed_set(self):
        """"old" or "new" when the engine folder holds that set whole, else "mixed"."""
        now = {name: read(os.path.join(self.oxa, name)) for name in SET_FILES}
        if read(os.path.join(self.oxa, "atk_sig.dat")) != self.atk:
            return "mixed"
        if now == self.old:
            # The way back removes the folder the update made.
            return "mixed" if os.path.lexists(os.path.join(self.oxa, NEW_FOLDER)) else "old"
        return "new" if now == self.new else "mixed"

    def found_mark(self):
        """Which set's mark the installed engine finds in the sample: "old",
        "new", or what q8scan said when it finds neither."""
        r = subprocess.run([os.path.join(self.prefix, "bin", "q8scan"), "-f", self.install_conf, "-s", self.sample],
                           capture_output=True, text=True, timeout=300)
        if "Malicious Count: 1\n" in r.stdout:
            if f"] {OLD_NAME}\n" in r.stdout:
                return "old"
            if f"] {NEW_NAME}\n" in r.stdout:
                return "new"
        return r.stdout + r.stderr

    def status(self):
        try:
            return struct.unpack_from("=3i", q8test.request(35)[2])
        except (OSError, EOFError, struct.error):
            return None  # the service is down or restarting

    def service_engine(self):
        """The version of the engine q8mdd's scan thread has loaded (request
        408), "" while it has none; None while q8mdd does not answer."""
        try:
            return q8test.request(408)[2].split(b"\0")[0].decode()
        except (OSError, EOFError):
            return None

    def service_finds_mark(self):
        """Which set's mark a scan job of the running q8mdd finds in a copy of
        the sample: "old", "new", "not loaded" when q8mdd runs no engine, or
        what the job gave when it finds neither."""
        if not q8test.wait_for(lambda: self.service_engine() is not None, timeout=60):
            return "no service"
        # The engine is loaded a moment after the socket answers, or never:
        # never once this q8mdd's scan thread has said it holds the engine
        # back, else when it has not loaded it within 20 s.
        if not q8test.wait_for(lambda: self.service_engine() or self.engine_held_since_start(), timeout=20, step=0.2):
            return "not loaded"
        if not self.service_engine():
            return "not loaded"
        sample = os.path.join(self.work, "job", "marked.bin")
        q8test.write_file(sample, read(self.sample))
        body = struct.pack("=ii", 0, 1) + os.path.dirname(sample).encode() + b"|"
        self.assertEqual(0, struct.unpack_from("=i", q8test.request(1, body)[2])[0])
        self.assertTrue(q8test.wait_for(lambda: struct.unpack_from("=2i", q8test.request(11)[2])[1] == SCAN_STANDBY,
                                        timeout=120, step=0.1))
        found = q8test.request(13, struct.pack("=i", 0))[2][12:].decode()
        names = {entry.split("#")[2] for entry in found.split("|") if entry.count("#") >= 3}
        return {frozenset([OLD_NAME]): "old", frozenset([NEW_NAME]): "new"}.get(frozenset(names), found)

    def event_log(self):
        return q8test.logcat(os.path.join(self.prefix, "log", "event.log"))

    def engine_held_since_start(self):
        """Whether the scan thread of the q8mdd that started last has said it
        loads no engine (a copy step not taken back): event.log holds that
        line after the banner q8mdd writes first at its start, before any
        thread runs. A q8mdd that finds another one running writes nothing."""
        log = self.event_log()
        start = log.rfind(START_BANNER)
        return start >= 0 and ENGINE_NOT_LOADED in log[start:]

    def dovrin_log(self):
        return q8test.read_text(os.path.join(self.prefix, "dovrin", "log", "dovrin.log"))

    def failures(self, errno):
        """How many times event.log reports the update failed with errno."""
        return self.event_log().count(f"Update Fail. : (errcode={errno})")

    def expect_reported_once(self, errno, before=0):
        """The failure with errno already reported (event.log held before
        reports of it before): the service started again reports no failure,
        and event.log still holds the one report."""
        r = self.q8md("restart")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertTrue(q8test.wait_for(lambda: self.status() is not None, timeout=60))
        self.assertEqual((IDLE, 0, 1), self.status())
        self.assertEqual(before + 1, self.failures(errno), self.event_log())

    def expect_old_set_reported_cut_short_once(self, before=0):
        """The old set whole, the service running its engine, and the copy
        step reported as cut short once (event.log held before reports of
        it before), also after a restart."""
        self.assertEqual("old", self.installed_set())
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, CUT_SHORT, 1), timeout=60),
                        (self.status(), self.dovrin_log()))
        # 35 shows the failure from the daemon's start; the line follows on its update thread.
        q8test.wait_for(lambda: self.failures(CUT_SHORT) > before, timeout=60)
        self.assertEqual(before + 1, self.failures(CUT_SHORT), self.event_log())
        self.assertEqual("old", self.service_finds_mark())
        self.expect_reported_once(CUT_SHORT, before)

    def cut_short_at(self, point, how):
        """A download, then its copy step stopped at point and ended there:
        "kill" (SIGKILL to the downloader) or "power" (every process killed,
        /run and /tmp emptied as by the reboot after a power cut)."""
        self.stop_at(point)
        self.download()
        self.copy()
        pid = self.stopped_at(point)
        if how == "kill":
            os.kill(pid, signal.SIGKILL)
            self.assertTrue(q8test.wait_for(lambda: not os.path.exists(f"/proc/{pid}"), timeout=30))
        else:
            kill_every_process_but_ours()
            empty_as_by_a_reboot()

    def start_in_background(self):
        """q8md.sh start, not waited for (ended_with waits for it)."""
        proc = subprocess.Popen([self.script, "start"], env=self.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)

        def end():
            if proc.poll() is None:
                proc.kill()
            if not proc.stderr.closed:
                proc.communicate()
        self.addCleanup(end)
        return proc

    def ended_with(self, proc, status):
        """Waits for a start start_in_background started; it ends with status."""
        _, err = proc.communicate(timeout=180)
        self.assertEqual(status, proc.returncode, err)

    def start_waits(self, count=1):
        """Whether the downloader's log says count times that a start waits for the work folder's lock."""
        return self.dovrin_log().count("this start waits up to 60 s for it") >= count

    def download(self):
        """Request 31 up to a download that waits for its copy step."""
        self.assertEqual((b"#", 32, b"\0\0\0\0"), q8test.request(31))
        self.assertTrue(q8test.wait_for(lambda: self.status() == (RUNNING, 0, 0), timeout=180),
                        (self.status(), self.dovrin_log()))

    def copy(self):
        """Request 39: the daemon hands over to the copy step without a reply."""
        c = q8test.Client()
        try:
            c.send_raw(q8test.frame(39))
            with self.assertRaises(EOFError):
                c.reply()
        finally:
            c.close()

    def stop_at(self, point):
        """The next copy step stops at point (its test switch)."""
        q8test.write_file(os.path.join(MIRROR, ".dovrin-stop"), point)
        stopped = os.path.join(self.work_dir, ".dovrin-stopped")
        if os.path.exists(stopped):
            os.unlink(stopped)

    def stopped_at(self, point):
        """The downloader's pid once it waits at point; the test switch goes."""
        pid = q8test.downloader_stopped_at(self.work_dir, point, timeout=240, step=0.2)
        self.assertIsNotNone(pid, self.dovrin_log())
        os.unlink(os.path.join(MIRROR, ".dovrin-stop"))
        return pid

    def dovrin(self, mode):
        """The install's downloader run by hand in mode, as the admin runs it."""
        return subprocess.run([os.path.join(self.prefix, "dovrin", "bin", "dovrin"), "-cf",
                               os.path.join(self.prefix, "dovrin", "conf", "q8md_update.conf"), mode],
                              capture_output=True, text=True, timeout=300)

    def empty_work_folder(self):
        """The downloader's work folder emptied by hand, the folder itself kept."""
        for name in os.listdir(self.work_dir):
            path = os.path.join(self.work_dir, name)
            shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.unlink(path)

    def copy_marks(self):
        """The copy marks in the install, outside the work folder."""
        folder = os.path.join(self.prefix, "dovrin", "conf")
        return sorted(name for name in os.listdir(folder) if name.startswith("copy."))

    def expect_held_until_reinstalled(self):
        """A copy step cut short whose journal went with the work folder: the
        admin's start reports code 16 once, request 35 shows it, and no
        engine runs on the install, also after a restart and a new update
        (refused); `dovrin reinstall` puts the mirror's set in whole, after
        which the service runs its engine and nothing of the copy is left."""
        before = self.installed_set()
        r = self.q8md("start")
        self.assertEqual(START_HELD, r.returncode, r.stderr)
        self.assertIn("could not all be put back", r.stderr)
        self.assertIn("reinstall", r.stderr)
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, NOT_PUT_BACK, 1), timeout=60),
                        (self.status(), self.dovrin_log()))
        q8test.wait_for(lambda: self.failures(NOT_PUT_BACK) > 0, timeout=60)
        self.assertEqual(1, self.failures(NOT_PUT_BACK), self.event_log())
        self.assertEqual(0, self.failures(CUT_SHORT), self.event_log())
        self.assertIn(ENGINE_HELD, self.event_log())
        self.assertIn("and its journal is gone from", self.dovrin_log())
        self.assertEqual("not loaded", self.service_finds_mark())
        r = self.q8md("status")
        self.assertNotEqual(0, r.returncode)
        self.assertIn("not all back", r.stdout)
        # A restart tries again and reports nothing new.
        r = self.q8md("restart")
        self.assertEqual(START_HELD, r.returncode, r.stderr)
        self.assertTrue(q8test.wait_for(lambda: self.status() is not None, timeout=60))
        self.assertEqual((IDLE, NOT_PUT_BACK, 1), self.status())
        self.assertEqual("not loaded", self.service_finds_mark())
        self.assertEqual(1, self.failures(NOT_PUT_BACK), self.event_log())
        # A new update is refused, starts no download and is not reported again.
        self.expect_update_refused()
        self.assertEqual(before, self.installed_set())
        self.assertEqual("not loaded", self.service_finds_mark())
        reported = self.failures(NOT_PUT_BACK)
        # The way out.
        r = self.dovrin("reinstall")
        self.assertEqual(0, r.returncode, self.dovrin_log())
        self.assertEqual("new", self.installed_set())
        r = self.q8md("restart")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual("new", self.service_finds_mark())
        self.assertEqual(reported, self.failures(NOT_PUT_BACK), self.event_log())
        self.expect_no_leftovers()
        self.assertEqual([], self.copy_marks())
        self.assertEqual(0, self.q8md("status").returncode)

    def expect_update_refused(self):
        """While the install holds part of an update: 31 is refused, no
        download starts, 35 goes on reading the failure and it is not
        reported again."""
        reported, downloads = self.failures(NOT_PUT_BACK), self.dovrin_log().count("start, down mode")
        self.assertEqual((b"#", 32, REFUSED), q8test.request(31))
        self.assertEqual((IDLE, NOT_PUT_BACK, 1), self.status())
        self.assertTrue(q8test.wait_for(lambda: "Update refused" in self.event_log(), timeout=30))
        self.assertIn("reinstall", self.event_log().split("Update refused")[-1])
        self.assertEqual((IDLE, NOT_PUT_BACK, 1), self.status())
        self.assertEqual(reported, self.failures(NOT_PUT_BACK), self.event_log())
        self.assertEqual(downloads, self.dovrin_log().count("start, down mode"), self.dovrin_log())

    def temp_copies(self):
        return [os.path.join(d, n) for d, _, names in os.walk(self.prefix) for n in names if TEMP_COPY.search(n)]

    def failure_records(self):
        """The downloader's records of failed copy steps in its work folder:
        each stays until q8mdd has logged its failure, which q8mdd's update
        thread does once it runs, after its socket has begun to answer."""
        return [n for n in os.listdir(self.work_dir) if n.startswith("copy.failed.")]

    def expect_no_leftovers(self):
        # A record is no leftover before q8mdd has had its turn to report it.
        q8test.wait_for(lambda: not self.failure_records(), timeout=60, step=0.2)
        self.assertEqual([], self.temp_copies())
        self.assertEqual([], [n for n in os.listdir(self.work_dir) if n.startswith(("copy.", "backup", "stage"))])

    def copy_step_ended(self, count):
        """Whether the copy step logged its end (installed or failed) count times."""
        log = self.dovrin_log()
        return log.count("update installed; the service runs it") + log.count("copy step ended, ErrNo") >= count

    def expect_next_update_whole(self):
        """A good update after it goes in whole, and leaves nothing of a copy behind."""
        self.download()
        ends = self.dovrin_log().count("update installed; the service runs it")
        self.copy()
        # The copy step ends once the service that it started runs the new engine.
        self.assertTrue(q8test.wait_for(lambda: self.dovrin_log().count("update installed; the service runs it")
                                        > ends, timeout=240, step=0.5), self.dovrin_log())
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, 0, 1), timeout=60, step=0.5),
                        (self.status(), self.dovrin_log()))
        self.assertEqual("new", self.installed_set())
        self.assertEqual("new", self.found_mark())
        self.expect_no_leftovers()
        self.assertEqual(0, self.q8md("status").returncode)


def kill_every_process_but_ours():
    """SIGKILL to every process of the sandbox but this one and those it runs
    under, as a power cut ends them; returns once they are gone."""
    ours, pid = set(), os.getpid()
    while pid > 0:
        ours.add(pid)
        with open(f"/proc/{pid}/stat") as f:
            pid = int(f.read().rsplit(")", 1)[1].split()[1])
    victims = [int(n) for n in os.listdir("/proc") if n.isdigit() and int(n) not in ours]
    for pid in victims:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def gone():
        for pid in victims:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                        return False
            except OSError:
                pass  # gone, or being reaped
        return True
    if not q8test.wait_for(gone, timeout=30):
        raise AssertionError("processes outlived SIGKILL")


def mount_points():
    """The mount points of this mount namespace."""
    points = set()
    with open("/proc/self/mountinfo") as f:
        for line in f:
            # Blanks and other bytes of a path are written as octal escapes.
            points.add(re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), line.split()[4]))
    return points


def empty_as_by_a_reboot():
    """/run and /tmp as a reboot leaves them: empty, but for the sandbox's own
    folders (the overlays, the sanitizer reports) and what is mounted below
    them (the checkout and the build folder when they live there)."""
    mounts = mount_points()

    def empty(folder, keep=()):
        for name in os.listdir(folder):
            path = os.path.join(folder, name)
            if name in keep or path in mounts:
                continue
            if any(m.startswith(path + "/") for m in mounts):
                empty(path)  # what leads to a mount stays
            elif os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)
    empty("/run", (".sandbox",))
    empty("/tmp", (".sanitizer",))
