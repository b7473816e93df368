"""An update on a machine that systemd does not run (the sandbox as it is,
with the systemctl stand-in on PATH all the same): the service started with
q8md.sh, an update from a local mirror that brings new programs, and its copy
step, which stops the service and starts it again through q8md.sh, so that
all three daemons end up running the new files. And updates the service
refuses, followed as a client follows them (requests 31, 35, 39): a mirror a
user owns, half a signature file with a garbage option file, a junk engine
module, an older signature file (packed, or plain text replacing plain text),
and an update whose engine does not load once it is installed (put back, the
service started on the old files). Each is reported failed, nothing of it
stays installed, and the engine still detects its mark."""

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

STANDIN_LOG = "/tmp/standin.log"
MIRROR = "/opt/mirror"
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The engine folder of the build: the signature data as the build packs it.
REPO_BUILD_OXA = os.path.join(q8test.BUILD, "system", "oxa")
DAEMONS = ("q8md-agentd", "q8mdd", "q8fbmond")
IDLE, RUNNING = 14, 16
NOBODY = 65534
# A signature the installed engine knows, and a file that holds it.
MARK = b"Q8-UPDATE-TEST-MARK-7f3a"
MARK_NAME = "Q8-Update-Mark"
MARK_LINE = f"signature = {MARK_NAME} | 0x22000042 | 0x22000000 | 0x200 | 1 | hex:{MARK.hex()}\n"
USER_SCRIPT_RAN = "/tmp/user-script-ran"


def service_env():
    """q8md.sh's environment: a short stop, and the test systemctl, which logs its calls."""
    return dict(os.environ, Q8_STANDIN_LOG=STANDIN_LOG, Q8_STOP_GRACE="1",
                PATH=os.path.join(REPO, "tests", "bin") + ":" + os.environ["PATH"])


def read(path):
    with open(path, "rb") as f:
        return f.read()


class RefusedUpdate(unittest.TestCase):
    """One service for the class; the tests run in name order, the copy step last."""

    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.script = os.path.join(cls.prefix, "q8md.sh")
        cls.oxa = os.path.join(cls.prefix, "system", "oxa")
        cls.dovrin_log_path = os.path.join(cls.prefix, "dovrin", "log", "dovrin.log")
        cls.env = service_env()
        cls.work = tempfile.mkdtemp(prefix="refused.", dir="/root")
        # The installed signature data holds the mark, packed newer than the build's.
        cls.signatures = cls.unpack(os.path.join(cls.oxa, "oxa_sig.dat")) + MARK_LINE
        cls.pack(cls.signatures, os.path.join(cls.oxa, "oxa_sig.dat"), "1.0.0.2", "2026.12.14.1")
        cls.sample = os.path.join(cls.work, "marked.bin")
        q8test.write_file(cls.sample, b"head " + MARK + b" tail")
        cls.install_conf = os.path.join(cls.work, "install.conf")
        q8test.write_file(cls.install_conf, f"InstallPath={cls.prefix}\n")
        # Real-time scanning off: the monitor would take the marked sample away
        # the first time q8scan opens it.
        q8test.start_service_for_updates(cls.script, cls.env, MIRROR, 0)

    @classmethod
    def tearDownClass(cls):
        subprocess.run([cls.script, "stop"], env=cls.env, capture_output=True, timeout=120)
        q8test.db_execute(os.path.join(cls.prefix, "db", "q8md.db"), "UPDATE realtime SET realtime_on = 1 WHERE no = 1")
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def unpack(cls, path):
        return q8test.scd_unpack(cls.prefix, path)

    @classmethod
    def pack(cls, text, path, version, date):
        q8test.scd_pack(cls.prefix, text, path, version, date)

    def setUp(self):
        shutil.rmtree(MIRROR, ignore_errors=True)
        os.makedirs(MIRROR)
        for path in (STANDIN_LOG, USER_SCRIPT_RAN, self.dovrin_log_path):
            if os.path.exists(path):
                os.unlink(path)
        self.before = self.installed()

    def installed(self):
        """The engine folder's files and the install script, as bytes."""
        files = {name: read(os.path.join(self.oxa, name)) for name in os.listdir(self.oxa)
                 if not name.endswith(".cache")}
        files["q8md.sh"] = read(self.script)
        return files

    def request(self, ptype):
        return q8test.request(ptype)

    def status(self):
        try:
            return struct.unpack_from("=3i", self.request(35)[2])
        except (OSError, EOFError, struct.error):
            return None  # the service is restarting

    def standin(self):
        return q8test.read_text(STANDIN_LOG).splitlines()

    def dovrin_log(self):
        return q8test.read_text(self.dovrin_log_path)

    def event_log(self):
        return q8test.logcat(os.path.join(self.prefix, "log", "event.log"))

    def detects_mark(self):
        r = subprocess.run([os.path.join(self.prefix, "bin", "q8scan"), "-f", self.install_conf, "-s", self.sample],
                           capture_output=True, text=True, timeout=300)
        return "Malicious Count: 1\n" in r.stdout and f"] {MARK_NAME}\n" in r.stdout

    def expect_refused(self, errno, *log_lines):
        """Request 31 on the mirror as it is: the run ends failed with errno,
        the copy step is refused, nothing is installed, the mark is detected."""
        self.assertEqual((b"#", 32, b"\0\0\0\0"), self.request(31))
        self.assertTrue(q8test.wait_for(lambda: (self.status() or (0,))[0] == IDLE, timeout=120),
                        (self.status(), self.dovrin_log()))
        self.assertEqual((IDLE, errno, 1), self.status(), self.dovrin_log())
        self.assertIn(f"Update Fail. : (errcode={errno})", self.event_log())
        log = self.dovrin_log()
        for line in log_lines:
            self.assertIn(line, log)
        self.assertIn(f"download ended, ErrNo {errno}", log)
        self.assertEqual(-1, struct.unpack_from("=i", self.request(39)[2])[0])
        self.assertFalse(os.path.exists(os.path.join(self.prefix, "dovrin", "tmp", "stage")))
        self.assertEqual(self.before, self.installed())
        self.assertEqual([], self.standin())  # the service was never stopped
        self.assertTrue(self.detects_mark())

    def test_1_a_mirror_a_user_owns_is_refused(self):
        # A folder a user may write, with the user's script and signature data
        # of a lower version without signatures.
        q8test.write_file(f"{MIRROR}/q8md.sh", f"#!/bin/sh\ntouch {USER_SCRIPT_RAN}\n", 0o755)
        self.pack("# no signatures\n", f"{MIRROR}/system/oxa/oxa_sig.dat", "0.0.0.1", "2020.1.1.1")
        for root, dirs, files in os.walk(MIRROR):
            for name in [root] + [os.path.join(root, f) for f in files]:
                os.chown(name, NOBODY, NOBODY)
        self.expect_refused(10, f"[ERROR] mirror folder {MIRROR}: owned by uid 65534, not root: "
                                "nothing is fetched from it")
        self.assertFalse(os.path.exists(USER_SCRIPT_RAN))

    def test_2_half_a_signature_file_with_a_garbage_option_file_is_refused(self):
        sig = f"{MIRROR}/system/oxa/oxa_sig.dat"
        self.pack(self.signatures + "# more signatures\n" * 200, sig, "1.0.0.3", "2026.12.15.1")
        whole = read(sig)
        q8test.write_file(sig, whole[:len(whole) // 2])
        q8test.write_file(f"{MIRROR}/system/oxa/oxa_mmgr.cfg", b"\x7fELF garbage\n\x00\x01\x02\n")
        # A plain file without version lines has no version to compare with the packed one it would replace.
        self.expect_refused(11, "[ERROR] system/oxa/oxa_mmgr.cfg: neither a packed file with a version nor plain "
                                'text with "version" and "date" lines, to replace one of version 1.0.0 (build 1), '
                                "date 2026.12.13.01: not installed",
                            "[ERROR] system/oxa/oxa_sig.dat: a packed file whose text is not the one it was "
                            "packed with (cut short or changed): the engine would not read it whole",
                            "[ERROR] system/oxa/oxa_mmgr.cfg: line 1 sets nothing",
                            "[ERROR] the update is refused: nothing of it is installed")

    def test_3_a_junk_engine_module_is_refused(self):
        q8test.write_file(f"{MIRROR}/system/oxa/oxa_mmgr.so", b"not a module at all\n", 0o755)
        self.expect_refused(12, "[ERROR] the staged engine does not load and scan:", "Engine Load Failed")

    def test_4_an_older_signature_file_is_refused(self):
        self.pack(self.unpack(os.path.join(REPO_BUILD_OXA, "oxa_sig.dat")), f"{MIRROR}/system/oxa/oxa_sig.dat",
                  "1.0.0.1", "2026.12.13.1")
        self.expect_refused(11, "[ERROR] system/oxa/oxa_sig.dat: older (version 1.0.0 (build 1), date "
                                "2026.12.13.01) than the installed one (version 1.0.0 (build 2), date "
                                "2026.12.14.01): not installed")

    def test_4a_an_older_plain_signature_file_is_refused(self):
        # The install holds plain signature data with the mark; the mirror's is
        # plain too, of a lower version and date, without the mark.
        data = os.path.join(self.oxa, "oxa_sig.dat")
        packed = read(data)
        self.addCleanup(q8test.write_file, data, packed)
        q8test.write_file(data, "version = 1.0.0.5\nbuild = 1\ndate = 2026.12.20.1\n" + self.signatures)
        self.before = self.installed()
        self.assertTrue(self.detects_mark())
        q8test.write_file(f"{MIRROR}/system/oxa/oxa_sig.dat", "version = 1.0.0.4\nbuild = 1\ndate = 2026.12.19.1\n"
                          + self.unpack(os.path.join(REPO_BUILD_OXA, "oxa_sig.dat")))
        self.expect_refused(11, "[ERROR] system/oxa/oxa_sig.dat: older (version 1.0.0.4 (build 1), date "
                                "2026.12.19.01) than the installed one (version 1.0.0.5 (build 1), date "
                                "2026.12.20.01): not installed")

    def test_5_an_installed_engine_that_does_not_load_is_put_back(self):
        # A good update; its staged files then get a module that cannot load,
        # as a disk that fails between the two steps would leave them.
        self.pack(self.signatures + "# one more line\n", f"{MIRROR}/system/oxa/oxa_sig.dat", "1.0.0.3",
                  "2026.12.15.1")
        self.assertEqual((b"#", 32, b"\0\0\0\0"), self.request(31))
        self.assertTrue(q8test.wait_for(lambda: self.status() == (RUNNING, 0, 0), timeout=120),
                        (self.status(), self.dovrin_log()))
        stage = os.path.join(self.prefix, "dovrin", "tmp", "stage")
        q8test.write_file(f"{stage}/system/oxa/oxa_mmgr.so", b"not a module at all\n", 0o755)
        c = q8test.Client()
        c.send_raw(q8test.frame(39))
        with self.assertRaises(EOFError):
            c.reply()
        c.close()
        # The service comes back on the old files and says the update failed.
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, 14, 1), timeout=240, step=0.5),
                        (self.status(), self.standin(), self.dovrin_log()))
        log = self.dovrin_log()
        self.assertIn("[ERROR] the engine of the installed update does not load and scan:", log)
        self.assertIn("Engine Load Failed", log)
        self.assertIn("the files the update replaced are back in place", log)
        self.assertIn("[ERROR] copy step ended, ErrNo 14", log)
        self.assertEqual(["q8md.sh watchdogstop", "q8md.sh stop", "q8md.sh start", "q8md.sh stop", "q8md.sh start"],
                         self.standin())
        self.assertEqual(self.before, self.installed())
        self.assertEqual(0, subprocess.run([self.script, "status"], env=self.env, capture_output=True,
                                           timeout=60).returncode)
        self.assertIn("Update Fail. : (errcode=14)", self.event_log())
        self.assertTrue(self.detects_mark())


class UpdateWithoutSystemd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.script = os.path.join(cls.prefix, "q8md.sh")
        cls.env = service_env()

    @classmethod
    def tearDownClass(cls):
        subprocess.run([cls.script, "stop"], env=cls.env, capture_output=True, timeout=120)

    def standin(self):
        return q8test.read_text(STANDIN_LOG).splitlines()

    def running_programs(self):
        """For each daemon that runs: the content of the program it runs."""
        programs = {}
        for name in DAEMONS:
            try:
                with open(f"/var/run/{name}.pid") as f:
                    pid = int(f.read().split()[0])
                if os.readlink(f"/proc/{pid}/exe") == os.path.join(self.prefix, "bin", name):
                    programs[name] = read(f"/proc/{pid}/exe")
            except (OSError, ValueError, IndexError):
                pass
        return programs

    def request(self, ptype):
        return q8test.request(ptype)

    def test_update_ends_with_the_new_programs_running(self):
        r = subprocess.run([self.script, "start"], env=self.env, capture_output=True, text=True, timeout=120)
        self.assertEqual(0, r.returncode, r.stderr)
        old = self.running_programs()
        self.assertEqual(set(DAEMONS), set(old))

        # New programs: the installed ones with bytes behind their end, which
        # change the file and not what it does.
        shutil.rmtree(MIRROR, ignore_errors=True)
        new = {}
        for name in DAEMONS:
            new[name] = read(os.path.join(self.prefix, "bin", name)) + b"\0new build\0"
            q8test.write_file(f"{MIRROR}/bin/{name}", new[name], 0o755)
        q8test.write_file(f"{MIRROR}/system/oxa/update.dat", "new signatures\n")
        q8test.db_execute(os.path.join(self.prefix, "db", "q8md.db"),
                          "UPDATE vupdate SET how2update = 1, dir_path = ? WHERE no = 1", (MIRROR,))
        if os.path.exists(STANDIN_LOG):
            os.unlink(STANDIN_LOG)

        self.assertEqual(32, self.request(31)[1])
        status = lambda: struct.unpack_from("=3i", self.request(35)[2])  # noqa: E731
        self.assertTrue(q8test.wait_for(lambda: status() == (RUNNING, 0, 0), timeout=60), status())
        c = q8test.Client()
        c.send_raw(q8test.frame(39))
        with self.assertRaises(EOFError):
            c.reply()
        c.close()

        self.assertTrue(q8test.wait_for(lambda: self.running_programs() == new, timeout=120, step=0.5),
                        (sorted(self.running_programs()), self.standin()))
        self.assertEqual(read(f"{MIRROR}/system/oxa/update.dat"), read(f"{self.prefix}/system/oxa/update.dat"))
        # The hand-over and the restart went through the script, never systemctl.
        with open(os.path.join(self.prefix, "dovrin", "log", "dovrin.log")) as f:
            log = f.read()
        self.assertEqual(["q8md.sh watchdogstop", "q8md.sh stop", "q8md.sh start"], self.standin(),
                         (log, q8test.logcat(os.path.join(self.prefix, "log", "agent.log"))))
        self.assertEqual(0, subprocess.run([self.script, "status"], env=self.env, capture_output=True,
                                           timeout=60).returncode)
        self.assertIn(f'systemd is not running: "systemctl start q8merid" is done by "{self.script} start"', log)
        self.assertIn(f'after-copy command "{self.script} start" ended with 0', log)
        agent_log = q8test.logcat(os.path.join(self.prefix, "log", "agent.log"), check=True)
        self.assertIn(f"Service stop : {self.script} stop (systemd is not running)\n", agent_log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
