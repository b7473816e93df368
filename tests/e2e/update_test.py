"""The update downloader stand-in and q8md-agentd: download from a file:// mirror,
progress and pid files, test switches, cancel, and the copy hand-over."""

import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

# The mirrors laid out here are root's and writable by root alone, as the
# downloader requires, whatever umask the tests are run with.
os.umask(0o022)

AGENT_SOCK = "/tmp/.q8md_agentd.sock"
VU_DOWN = "/tmp/.vu.down"
VU_PID = "/tmp/.vu.pid"
STANDIN_LOG = "/tmp/standin.log"
MIRROR = "/opt/mirror"
NOBODY = 65534
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def key_line(key, value):
    return f"{key:<22}= {value}\n"


class Downloader(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        # A machine run by systemd: the service is stopped and started with systemctl.
        cls.systemd = q8test.FakeSystemd()
        cls.prefix = q8test.install_tree()
        cls.dl = os.path.join(cls.prefix, "dovrin")
        cls.exe = os.path.join(cls.dl, "bin", "dovrin")
        cls.conf = os.path.join(cls.dl, "conf", "q8md_update.conf")
        for sub in ("conf", "log", "tmp"):
            os.makedirs(os.path.join(cls.dl, sub), exist_ok=True)
        cls.env = dict(os.environ, Q8_STANDIN_LOG=STANDIN_LOG,
                       PATH=os.path.join(REPO, "tests", "bin") + ":" + os.environ["PATH"])

    @classmethod
    def tearDownClass(cls):
        cls.systemd.close()

    def with_service(self):
        """The environment in which systemctl runs the service as the unit
        would; the service is stopped after the test."""
        env = q8test.service_env(self.prefix, STANDIN_LOG)
        self.addCleanup(subprocess.run, [os.path.join(self.prefix, "q8md.sh"), "stop"], env=env, capture_output=True,
                        timeout=120)
        return env

    def setUp(self):
        for p in (VU_DOWN, VU_PID, STANDIN_LOG, os.path.join(self.dl, "log", "dovrin.log")):
            if os.path.lexists(p):
                os.unlink(p)
        shutil.rmtree(MIRROR, ignore_errors=True)
        shutil.rmtree(os.path.join(self.dl, "tmp"), ignore_errors=True)
        os.makedirs(os.path.join(self.dl, "tmp"))
        # What an earlier test installed is new again.
        for rel in ("system/oxa/update.dat", "lib/libnew.so"):
            if os.path.exists(os.path.join(self.prefix, rel)):
                os.unlink(os.path.join(self.prefix, rel))
        # Two files that differ from the install tree, one that is the same.
        q8test.write_file(f"{MIRROR}/system/oxa/update.dat", "new signatures\n")
        q8test.write_file(f"{MIRROR}/lib/libnew.so", "new library\n", 0o755)
        shutil.copy(os.path.join(self.prefix, "q8md.sh"), f"{MIRROR}/q8md.sh")
        self.write_conf()

    def write_conf(self, source=0, url=f"file://{MIRROR}", self_update=None):
        """The downloader's file in the resident daemon's form, enciphered."""
        text = "[update]\n"
        text += key_line("ProductPath", f'"{self.prefix}"')
        text += key_line("LogPath", f'"{self.dl}/log"')
        text += key_line("LogLevel", "2")
        text += key_line("Autoselect_server", str(source))
        text += key_line("Url", f'"{url}"')
        text += key_line("ExecuteAfterCopyFile", "systemctl start q8merid")
        if self_update is not None:
            text += key_line("DOvrinSelfUpdate", str(self_update))
        text += key_line("ProductAuthPath", f'"{self.dl}/tmp"')
        text += "\n[UpdateItem00]\n" + key_line("Application", "Q8_MERIDEL") + key_line("ProductCode", "81")
        plain = os.path.join(self.dl, "conf", ".plain")
        q8test.write_file(plain, text, 0o600)
        subprocess.run([os.path.join(q8test.BUILD, "bin", "seccat"), "-e", plain, self.conf], check=True)
        os.unlink(plain)

    def progress(self, *keys):
        """Values of the progress file through the daemon's INI reader."""
        r = subprocess.run([os.path.join(q8test.BUILD, "bin", "q8ini"), VU_DOWN, *keys],
                           capture_output=True, text=True, timeout=30)
        values = {}
        for line in r.stdout.splitlines():
            k, _, v = line.partition("=")
            values[k] = v
        return values

    def down(self):
        return subprocess.run([self.exe, "-cf", self.conf, "down"], env=self.env,
                              capture_output=True, text=True, timeout=60)

    def test_by_hand_download_then_copy(self):
        q8test.write_file(f"{MIRROR}/.dovrin-slow", "300")
        p = subprocess.Popen([self.exe, "-cf", self.conf, "down"], env=self.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertTrue(q8test.wait_for(lambda: os.path.exists(VU_PID)))
        with open(VU_PID) as f:
            self.assertEqual(str(p.pid), f.read().strip())
        st = os.lstat(VU_PID)
        self.assertEqual((0o600, 0), (st.st_mode & 0o777, st.st_uid))
        self.assertEqual(0, p.wait(timeout=60))
        values = self.progress("END:ErrNo", "COMMON:TotalDown", "COMMON:TotalCopy", "DOWN:1", "DOWN:2")
        self.assertEqual({"END:ErrNo": "0", "COMMON:TotalDown": "2", "COMMON:TotalCopy": "2",
                          "DOWN:1": "lib/libnew.so", "DOWN:2": "system/oxa/update.dat"}, values)
        self.assertEqual((0o600, 0), (os.lstat(VU_DOWN).st_mode & 0o777, os.lstat(VU_DOWN).st_uid))
        self.assertFalse(os.path.exists(VU_PID))
        with open(f"{self.dl}/tmp/stage/system/oxa/update.dat") as f:
            self.assertEqual("new signatures\n", f.read())

        # Copy mode installs what was fetched, starts the service again and
        # ends once the service runs the engine of the new files.
        r = subprocess.run([self.exe, "-cf", self.conf, "copy"], env=self.with_service(), timeout=300)
        self.assertEqual(0, r.returncode, self.dovrin_log())
        with open(f"{self.prefix}/system/oxa/update.dat") as f:
            self.assertEqual("new signatures\n", f.read())
        self.assertEqual(q8test.COPY_START_UNDER_SYSTEMD, self.standin())
        self.assertIn("update installed; the service runs it with its engine loaded", self.dovrin_log())
        self.assertFalse(os.path.exists(f"{self.dl}/tmp/stage"))
        with open(f"{self.dl}/log/dovrin.log") as f:
            self.assertIn("installed system/oxa/update.dat", f.read())

    def test_switches_and_sources(self):
        cases = [
            # (name, switch files, conf arguments, ErrNo, TotalCopy or None)
            ("done", {}, {}, "0", "2"),
            ("local folder", {}, {"source": 2, "url": MIRROR}, "0", "2"),
            ("failure code", {".dovrin-fail": "12"}, {}, "12", "2"),
            ("failure default", {".dovrin-fail": ""}, {}, "7", "2"),
            ("internet", {}, {"source": 1, "url": ""}, "5", None),
            ("no mirror", {}, {"url": "file:///opt/none"}, "6", None),
            ("self-update forbidden", {".dovrin-selfupdate": ""}, {"self_update": 0}, "0", "2"),
        ]
        for name, switches, conf, errno, copy in cases:
            with self.subTest(name):
                self.setUp()
                for fname, text in switches.items():
                    q8test.write_file(f"{MIRROR}/{fname}", text)
                self.write_conf(**conf)
                r = self.down()
                self.assertEqual(0 if errno == "0" else 1, r.returncode, r.stderr)
                v = self.progress("END:ErrNo", "COMMON:TotalCopy")
                self.assertEqual(errno, v.get("END:ErrNo"))
                self.assertEqual(copy, v.get("COMMON:TotalCopy"))
                self.assertFalse(os.path.exists(VU_PID))

    def test_a_users_folders_at_the_fixed_names_cost_no_download(self):
        # Left there while no download ran (after the daemon cleared the
        # names, or with no daemon at all): moved aside and logged.
        for path in (VU_PID, VU_DOWN):
            q8test.user_folder(path)
            self.addCleanup(q8test.remove_user_folder, path)
        r = self.down()
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual({"END:ErrNo": "0", "COMMON:TotalCopy": "2"}, self.progress("END:ErrNo", "COMMON:TotalCopy"))
        st = os.lstat(VU_DOWN)
        self.assertEqual((0o100600, 0), (st.st_mode, st.st_uid))
        self.assertFalse(os.path.lexists(VU_PID))
        with open(f"{self.dl}/log/dovrin.log") as f:
            log = f.read()
        for path in (VU_PID, VU_DOWN):
            aside = q8test.moved_user_folder(path, log)
            self.assertIsNotNone(aside, log)
            shutil.rmtree(aside)

    def test_a_mirror_root_does_not_vouch_for_is_refused(self):
        stage = os.path.join(self.dl, "tmp", "stage")
        cases = [
            # (name, change, what the log says of it)
            ("mirror of a user", lambda: os.chown(MIRROR, NOBODY, NOBODY), "owned by uid 65534, not root"),
            ("folder of a user", lambda: os.chown(f"{MIRROR}/system/oxa", NOBODY, NOBODY),
             "system/oxa is owned by uid 65534, not root"),
            ("file of a user", lambda: os.chown(f"{MIRROR}/lib/libnew.so", NOBODY, NOBODY),
             "lib/libnew.so is owned by uid 65534, not root"),
            ("file others may write", lambda: os.chmod(f"{MIRROR}/system/oxa/update.dat", 0o646),
             "system/oxa/update.dat is writable by group or others (mode 0646)"),
            ("folder its group may write", lambda: os.chmod(f"{MIRROR}/lib", 0o775),
             "lib is writable by group or others (mode 0775)"),
        ]
        for name, change, why in cases:
            with self.subTest(name):
                self.setUp()
                change()
                r = self.down()
                self.assertEqual(1, r.returncode, r.stderr)
                self.assertEqual({"END:ErrNo": "10"}, self.progress("END:ErrNo", "DOWN:1"))
                self.assertIn(f"[ERROR] mirror folder {MIRROR}: {why}: nothing is fetched from it", self.dovrin_log())
                self.assertFalse(os.path.exists(stage))
                # A copy step after it installs nothing; it only starts the service.
                r = subprocess.run([self.exe, "-cf", self.conf, "copy"], env=self.env, timeout=60)
                self.assertEqual(0, r.returncode)
                for rel in ("system/oxa/update.dat", "lib/libnew.so"):
                    self.assertFalse(os.path.exists(f"{self.prefix}/{rel}"), rel)
                self.assertEqual(["systemctl start q8merid"], self.standin())

    def test_self_update_then_normal_run(self):
        q8test.write_file(f"{MIRROR}/.dovrin-selfupdate", "")
        self.down()
        self.assertEqual({"END:ErrNo": "4"}, self.progress("END:ErrNo"))
        self.down()
        self.assertEqual({"END:ErrNo": "0", "COMMON:TotalDown": "2"},
                         self.progress("END:ErrNo", "COMMON:TotalDown"))

    def test_nothing_new(self):
        shutil.rmtree(MIRROR)
        shutil.copytree(os.path.join(self.prefix, "conf"), f"{MIRROR}/conf")
        self.assertEqual(0, self.down().returncode)
        self.assertEqual({"END:ErrNo": "0", "COMMON:TotalDown": "0", "COMMON:TotalCopy": "0"},
                         self.progress("END:ErrNo", "COMMON:TotalDown", "COMMON:TotalCopy"))

    def test_sigterm_cancels(self):
        q8test.write_file(f"{MIRROR}/.dovrin-slow", "100000")
        p = subprocess.Popen([self.exe, "-cf", self.conf, "down"], env=self.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertTrue(q8test.wait_for(lambda: self.progress("COMMON:TotalDown")))
        p.send_signal(signal.SIGTERM)
        self.assertEqual(1, p.wait(timeout=30))
        self.assertEqual({"END:ErrNo": "9"}, self.progress("END:ErrNo", "DOWN:1"))
        self.assertFalse(os.path.exists(VU_PID))
        self.assertFalse(os.path.exists(os.path.join(self.dl, "tmp", "stage")))

    def test_agent_downloads_then_hands_over(self):
        agent = os.path.join(self.prefix, "bin", "q8md-agentd")
        daemon_conf = os.path.join(self.prefix, "conf", "q8mdd.conf")
        r = subprocess.run([agent, "-f", daemon_conf], env=self.with_service(), timeout=30)
        self.assertEqual(0, r.returncode)
        self.assertTrue(q8test.wait_listening(AGENT_SOCK))

        c = q8test.Client(AGENT_SOCK)
        self.assertEqual((b"#", 46, b"\0\0\0\0"), c.request(45))
        c.close()
        self.assertTrue(q8test.wait_for(lambda: self.progress("END:ErrNo"), timeout=60))
        self.assertEqual({"END:ErrNo": "0", "COMMON:TotalCopy": "2", "DOWN:1": "lib/libnew.so",
                          "DOWN:2": "system/oxa/update.dat"},
                         self.progress("END:ErrNo", "COMMON:TotalCopy", "DOWN:1", "DOWN:2"))
        self.assertFalse(os.path.exists(f"{self.prefix}/system/oxa/update.dat"))

        # The agent takes the copy step, and hands over on the go that follows.
        c = q8test.Client(AGENT_SOCK)
        self.assertEqual((b"#", 48, b"\0\0\0\0"), c.request(47))
        c.send_raw(q8test.frame(47, q8test.i32(1)))
        c.close()
        installed = f"{self.prefix}/system/oxa/update.dat"
        # The copy step ends once the service it started runs the engine of the installed files.
        self.assertTrue(q8test.wait_for(lambda: "update installed; the service runs it with its engine loaded"
                                        in self.dovrin_log(), timeout=240), self.dovrin_log())
        self.assertEqual(["q8md.sh watchdogstop", "systemctl stop q8merid"] + q8test.COPY_START_UNDER_SYSTEMD,
                         self.standin())
        with open(installed) as f:
            self.assertEqual("new signatures\n", f.read())
        self.assertEqual(0o755, os.stat(f"{self.prefix}/lib/libnew.so").st_mode & 0o777)
        self.assertFalse(os.path.exists(os.path.join(self.dl, "tmp", "stage")))

    def standin(self):
        return q8test.standin_calls(STANDIN_LOG)

    def dovrin_log(self):
        return q8test.read_text(os.path.join(self.dl, "log", "dovrin.log"))


# An install script whose first start fails, as a daemon that does not come
# up at once would: it records that call; the others are the install tree's
# own script's (kept beside it as q8md.sh.real), which records its own.
FAILING_SCRIPT = """#!/bin/sh
if [ "$1" = start ] && [ ! -e /tmp/.start-failed-once ]; then
  printf 'q8md.sh %s\\n' "$*" >> "$Q8_STANDIN_LOG"
  : > /tmp/.start-failed-once
  echo "q8mdd: cannot start just now" >&2
  exit 1
fi
exec "$(dirname "$0")/q8md.sh.real" "$@"
"""


class CopyWithoutSystemd(unittest.TestCase):
    """The same downloader on a machine that systemd does not run: the
    after-copy "systemctl start q8merid" is done by the install tree's q8md.sh."""

    @classmethod
    def setUpClass(cls):
        Downloader.setUpClass.__func__(cls)
        cls.systemd.close()

    setUp = Downloader.setUp
    write_conf = Downloader.write_conf
    down = Downloader.down
    standin = Downloader.standin

    def test_restart_through_the_script_is_tried_again(self):
        script = os.path.join(self.prefix, "q8md.sh")
        shutil.copy(script, "/tmp/q8md.sh.orig")
        shutil.copy(script, script + ".real")
        self.addCleanup(shutil.copy, "/tmp/q8md.sh.orig", script)
        self.addCleanup(subprocess.run, [script + ".real", "stop"], env=self.env, capture_output=True, timeout=120)
        # In the mirror too: the update must not bring the real script back.
        for path in (script, f"{MIRROR}/q8md.sh"):
            q8test.write_file(path, FAILING_SCRIPT, 0o755)
        if os.path.exists("/tmp/.start-failed-once"):
            os.unlink("/tmp/.start-failed-once")
        self.assertEqual(0, self.down().returncode)
        r = subprocess.run([self.exe, "-cf", self.conf, "copy"], env=self.env, timeout=300)
        self.assertEqual(0, r.returncode, q8test.read_text(f"{self.dl}/log/dovrin.log"))
        with open(f"{self.prefix}/system/oxa/update.dat") as f:
            self.assertEqual("new signatures\n", f.read())
        # No systemctl: the script's start, twice, the first one failed.
        self.assertEqual(["q8md.sh start", "q8md.sh start"], self.standin())
        with open(f"{self.dl}/log/dovrin.log") as f:
            log = f.read()
        self.assertIn(f'systemd is not running: "systemctl start q8merid" is done by "{script} start"', log)
        self.assertIn("q8mdd: cannot start just now\n", log)  # what the script said
        self.assertIn("[ERROR] the service did not start (attempt 1 of 3); trying again in 5 s", log)
        self.assertIn(f'after-copy command "{script} start" ended with 0', log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
