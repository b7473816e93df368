"""q8mdreport: start and stop around the product service, the report archive,
the configuration put back, and refusals that change nothing."""

import glob
import os
import re
import shutil
import stat
import subprocess
import sys
import tarfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

PREFIX = "/opt/Talvenor/q8meridel"
WORK = "/tmp/q8mdreport"
STANDIN_LOG = "/tmp/standin.log"
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NOBODY = 65534
STOP = "systemctl stop q8merid"
START = "systemctl start q8merid"

# A systemctl that records its calls and fails the first call of one verb
# (Q8_FAIL_VERB), as a service that does not come up would.
FAILING_SYSTEMCTL = """#!/bin/sh
printf 'systemctl %s\\n' "$*" >> "$Q8_STANDIN_LOG"
if [ "$1" = "$Q8_FAIL_VERB" ] && [ ! -e /tmp/.failed-once ]; then
  : > /tmp/.failed-once
  exit 1
fi
exit 0
"""


def calls():
    try:
        with open(STANDIN_LOG) as f:
            return f.read().splitlines()
    except OSError:
        return []


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Launcher(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        # A machine run by systemd: the service steps are systemctl commands.
        cls.systemd = q8test.FakeSystemd()
        cls.prefix = q8test.install_tree(PREFIX)
        cls.exe = os.path.join(cls.prefix, "bin", "q8mdreport")
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        cls.install_conf = read("/etc/q8md.install.conf")
        # Lines the report must leave as they are, including one that only
        # looks like a key and one without a line end at the very end.
        with open(cls.conf, "ab") as f:
            f.write(b"# LogLevel=3\r\n ExtraKey=1\nLast=x")
        cls.original = read(cls.conf)
        cls.env = dict(os.environ, Q8_STANDIN_LOG=STANDIN_LOG,
                       PATH=os.path.join(REPO, "tests", "bin") + ":" + os.environ["PATH"])
        failbin = "/tmp/failbin"
        q8test.write_file(os.path.join(failbin, "systemctl"), FAILING_SYSTEMCTL, 0o755)
        cls.failing_env = dict(cls.env, PATH=failbin + ":" + os.environ["PATH"])

    @classmethod
    def tearDownClass(cls):
        cls.systemd.close()

    def setUp(self):
        for p in (WORK, "/tmp/evil", "/tmp/private", *glob.glob(WORK + ".*"), *glob.glob("/tmp/q8md*.log")):
            if os.path.islink(p) or os.path.isfile(p):
                os.unlink(p)
            elif os.path.isdir(p):
                shutil.rmtree(p)
        for p in (STANDIN_LOG, "/tmp/.failed-once"):
            if os.path.exists(p):
                os.unlink(p)
        with open(self.conf, "wb") as f:
            f.write(self.original)
        os.chmod(self.conf, 0o640)
        os.chmod(os.path.join(self.prefix, "q8md.sh"), 0o755)
        with open("/etc/q8md.install.conf", "wb") as f:
            f.write(self.install_conf)

    def run_tool(self, *args, env=None, user=None):
        return subprocess.run([self.exe, *args], env=env or self.env, capture_output=True, text=True,
                              timeout=120, user=user)

    def tool_log(self):
        try:
            with open(os.path.join(WORK, "q8mdreport.log")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def assert_unchanged(self):
        self.assertEqual(self.original, read(self.conf))
        self.assertEqual([], calls())
        self.assertFalse(os.path.exists(os.path.join(WORK, ".state")))

    def test_start_and_stop(self):
        r = self.run_tool("start")
        self.assertEqual((0, " Q8 Meridel Report is started.\n"), (r.returncode, r.stdout), r.stderr)
        raised = self.original.replace(b"LogLevel=5\n", b"LogLevel=8\n").replace(b"LogSize=10\n", b"LogSize=200\n")
        self.assertNotEqual(self.original, raised)
        self.assertEqual(raised, read(self.conf))
        self.assertEqual(0o640, stat.S_IMODE(os.stat(self.conf).st_mode))
        self.assertEqual([STOP, START], calls())
        st = os.lstat(WORK)
        self.assertEqual((True, 0, 0o700), (stat.S_ISDIR(st.st_mode), st.st_uid, stat.S_IMODE(st.st_mode)))
        self.assertTrue(os.path.isfile(os.path.join(WORK, ".state")))
        self.assertEqual(self.original, read(os.path.join(WORK, "q8mdd.conf.bak")))
        with open(os.path.join(WORK, "q8mdreport.log")) as f:
            self.assertEqual([f"Service stop: {STOP}", f"Service start: {START}", "Q8 Meridel Report is started."],
                             re.findall(r"^ \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] : (.*)$", f.read(), re.M))

        r = self.run_tool("start")
        self.assertEqual((16, " Already started.\n"), (r.returncode, r.stdout))
        self.assertEqual([STOP, START], calls())
        self.assertEqual(raised, read(self.conf))

        # What the report gathers; names with blanks, ';' and '*' are data, never shell text.
        q8test.write_file(os.path.join(self.prefix, "log", "event.log"), b"event")
        q8test.write_file(os.path.join(self.prefix, "log", "a b;touch pwned;*.log"), b"odd")
        q8test.write_file(os.path.join(self.prefix, "dovrin", "log", "dl.log"), b"dl")
        q8test.write_file("/tmp/q8init2.log", b"init")
        q8test.write_file("/tmp/q8md_extra.log", b"extra")
        # A link that another user plants in /tmp is left out and named: the
        # report never carries the content of a root-only file away.
        q8test.write_file("/root/secret", b"root only", 0o600)
        if os.path.lexists("/tmp/q8md_link.log"):
            os.unlink("/tmp/q8md_link.log")
        os.symlink("/root/secret", "/tmp/q8md_link.log")
        os.lchown("/tmp/q8md_link.log", NOBODY, NOBODY)
        before = time.strftime("%Y%m%d%H%M")
        r = self.run_tool("stop")
        after = time.strftime("%Y%m%d%H%M")
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        m = re.search(r"^ '(/tmp/q8mdreport/q8mdreport-([A-Za-z0-9]{6})-(\d{12})\.tar)' created\n", r.stdout, re.M)
        self.assertIsNotNone(m, r.stdout)
        self.assertTrue(r.stdout.endswith(" Q8 MeridelReport is stopped.\n"), r.stdout)
        archive, folder, stamp = m.groups()
        self.assertIn(stamp, (before, after))
        self.assertTrue(os.path.isdir(os.path.join(WORK, folder)))
        with tarfile.open(archive) as t:
            names = set(t.getnames())
            for member in ("log/event.log", "log/a b;touch pwned;*.log", "conf/q8mdd.conf", "dovrin/log/dl.log",
                           "q8init2.log", "tmp/q8md_extra.log", "os-info/os-release", "resume"):
                self.assertIn(member, names)
            self.assertNotIn("tmp/q8md_link.log", names)
            self.assertTrue(t.getmember("os-info/os-release").isfile())
            # The configuration as the problem was reproduced with it.
            self.assertEqual(raised, t.extractfile("conf/q8mdd.conf").read())
        self.assertFalse(os.path.exists("pwned") or os.path.exists(os.path.join(WORK, folder, "pwned")))
        self.assertIn(" '/tmp/q8md_link.log' left out: a symbolic link of uid 65534.\n", r.stdout)
        self.assertIn("'/tmp/q8md_link.log' left out: a symbolic link of uid 65534.", self.tool_log())
        self.assertEqual(self.original, read(self.conf))
        self.assertEqual(0o640, stat.S_IMODE(os.stat(self.conf).st_mode))
        self.assertEqual([STOP, START, STOP, START], calls())
        self.assertFalse(os.path.exists(os.path.join(WORK, ".state")))

        r = self.run_tool("stop")
        self.assertEqual((15, " Q8 Report is not started.\n"), (r.returncode, r.stdout))

    def test_stop_without_start(self):
        r = self.run_tool("stop")
        self.assertEqual((15, " Q8 Report is not started.\n"), (r.returncode, r.stdout))
        self.assert_unchanged()

    def test_usage(self):
        usage = f" Usage : {self.exe} [start|stop]\n \n"
        for args, out in (((), usage), (("begin",), " Unknown command\n" + usage), (("start", "now"), usage)):
            with self.subTest(args=args):
                r = self.run_tool(*args)
                self.assertEqual((255, out), (r.returncode, r.stdout))
                self.assert_unchanged()

    def test_planted_work_folder_moved_aside(self):
        # Whatever another user puts at the work folder's name is moved out of
        # the way (an empty folder removed) and named in the tool log, never
        # entered or followed; the report is made in a new folder of root's.
        def folder_of_another_user(mode, holding):
            os.mkdir(WORK)
            if holding:
                q8test.write_file(os.path.join(WORK, "theirs"), b"kept")
                os.chown(os.path.join(WORK, "theirs"), NOBODY, NOBODY)
            os.chown(WORK, NOBODY, NOBODY)
            os.chmod(WORK, mode)

        def link_to(target_owner):
            os.mkdir("/tmp/evil", 0o700)
            os.chown("/tmp/evil", target_owner, target_owner)
            os.symlink("/tmp/evil", WORK)
            os.lchown(WORK, NOBODY, NOBODY)

        def file_there():
            q8test.write_file(WORK, b"kept")
            os.chown(WORK, NOBODY, NOBODY)

        moved = r"^ \[[^]]*\] : /tmp/q8mdreport: %s of uid 65534 was in the way; moved aside to (/tmp/q8mdreport\.\S+)$"
        cases = {
            "folder of another user, private, holding a file": (lambda: folder_of_another_user(0o700, True),
                                                               moved % "a folder"),
            "folder of another user, open, holding a file": (lambda: folder_of_another_user(0o777, True),
                                                            moved % "a folder"),
            "empty folder of another user": (lambda: folder_of_another_user(0o777, False),
                                             r"^ \[[^]]*\] : /tmp/q8mdreport: an empty folder of uid 65534 was in "
                                             r"the way; removed$"),
            "link to a root-owned folder": (lambda: link_to(0), moved % "a symbolic link"),
            "link to a folder of another user": (lambda: link_to(NOBODY), moved % "a symbolic link"),
            "file": (file_there, moved % "a regular file"),
        }
        for name, (plant, line) in cases.items():
            with self.subTest(name):
                self.setUp()
                plant()
                before = os.lstat(WORK)
                r = self.run_tool("start")
                self.assertEqual((0, " Q8 Meridel Report is started.\n"), (r.returncode, r.stdout), r.stderr)
                st = os.lstat(WORK)
                self.assertEqual((True, 0, 0o700), (stat.S_ISDIR(st.st_mode), st.st_uid, stat.S_IMODE(st.st_mode)))
                m = re.search(line, self.tool_log(), re.M)
                self.assertIsNotNone(m, self.tool_log())
                if m.groups():
                    aside = os.lstat(m.group(1))
                    self.assertEqual((before.st_ino, before.st_uid), (aside.st_ino, aside.st_uid))
                    if stat.S_ISDIR(aside.st_mode):
                        self.assertEqual(["theirs"], os.listdir(m.group(1)))
                self.assertEqual([], glob.glob(WORK + ".new-*"))
                # Nothing was made through the link.
                if os.path.isdir("/tmp/evil"):
                    self.assertEqual([], os.listdir("/tmp/evil"))
                r = self.run_tool("stop")
                self.assertEqual(0, r.returncode, r.stdout + r.stderr)
                self.assertIsNotNone(re.search(r"^ '/tmp/q8mdreport/q8mdreport-\w{6}-\d{12}\.tar' created$",
                                               r.stdout, re.M), r.stdout)
                self.assertEqual(self.original, read(self.conf))

    def test_root_only_folder_open_to_all_refused(self):
        # Root's own folder at the name may hold a started report: it is not
        # moved, but one that others can write is not used either.
        os.mkdir(WORK)
        os.chmod(WORK, 0o777)
        r = self.run_tool("start")
        self.assertEqual(11, r.returncode, r.stdout)
        self.assertIn(" Work folder '/tmp/q8mdreport' is open to other users (mode 0777): refused. (0x0000100b)",
                      r.stdout)
        self.assert_unchanged()
        self.assertEqual([], os.listdir(WORK))

    def test_users_entries_in_tmp_left_out(self):
        """What another user puts at the daemons' log names in /tmp (folders
        whose insides she swaps for a link to /root while the report is made, a
        4 GiB file that is all hole, a second name of a root-only file) is left
        out and named; root's own logs go in, a sparse one without its holes
        filled."""
        self.assertEqual(0, self.run_tool("start").returncode)
        secret = b"root-only secret 7f3a\n"
        q8test.write_file("/root/secret.txt", secret, 0o600)
        os.makedirs("/tmp/private", mode=0o700)
        q8test.write_file("/tmp/private/key", secret, 0o600)
        os.link("/tmp/private/key", "/tmp/q8md-hard.log")
        q8test.write_file("/tmp/q8md_root.log", b"root's own log\n", 0o600)
        gib = 1 << 30
        with open("/tmp/q8md_sparse.log", "wb") as f:
            f.truncate(gib)
            f.seek(gib - 5)
            f.write(b"tail\n")
        as_user = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
        subprocess.run(as_user + ["truncate", "-s", "4G", "/tmp/q8md-big.log"], check=True)
        # Her folders, each with a sub-folder she keeps swapping for a link to
        # /root and back, until told to stop.
        swapper = (
            "import os, sys\n"
            "tops = sys.argv[1:]\n"
            "for t in tops:\n"
            "    os.makedirs(t + '/sub'); open(t + '/sub/secret.txt', 'w').write('hers')\n"
            "print('ready', flush=True)\n"
            "while not os.path.exists('/tmp/.swap-stop'):\n"
            "    for t in tops:\n"
            "        os.rename(t + '/sub', t + '/real')\n"
            "        os.symlink('/root', t + '/sub')\n"
            "        os.unlink(t + '/sub')\n"
            "        os.rename(t + '/real', t + '/sub')\n")
        tops = ["/tmp/q8md-a.log", "/tmp/q8md-b.log"]
        loop = subprocess.Popen(as_user + [sys.executable, "-c", swapper, *tops], stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual("ready\n", loop.stdout.readline())
            free_before = os.statvfs("/tmp").f_bavail * os.statvfs("/tmp").f_frsize
            r = self.run_tool("stop")
        finally:
            q8test.write_file("/tmp/.swap-stop", b"")
            loop.wait(timeout=60)
            os.unlink("/tmp/.swap-stop")
        self.assertEqual(0, loop.returncode)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        m = re.search(r"^ '(/tmp/q8mdreport/q8mdreport-\w{6}-\d{12}\.tar)' created$", r.stdout, re.M)
        self.assertIsNotNone(m, r.stdout)
        archive = m.group(1)
        free_after = os.statvfs("/tmp").f_bavail * os.statvfs("/tmp").f_frsize
        # The report and its copies take a few MiB at most, nothing like the
        # sizes the files show.
        self.assertLess(free_before - free_after, 64 << 20)
        self.assertLess(os.path.getsize(archive), 16 << 20)
        with tarfile.open(archive) as t:
            names = set(t.getnames())
            self.assertFalse([n for n in names if n.startswith("tmp/q8md-")], names)
            self.assertEqual(b"root's own log\n", t.extractfile("tmp/q8md_root.log").read())
            self.assertEqual(gib, t.getmember("tmp/q8md_sparse.log").size)
            for member in t.getmembers():
                if member.isfile() and member.name != "tmp/q8md_sparse.log":
                    self.assertNotIn(secret, t.extractfile(member).read(), member.name)
        # The sparse member comes out whole, its data at its place, its holes holes.
        os.makedirs("/tmp/private/x")
        subprocess.run(["tar", "-xf", archive, "-C", "/tmp/private/x", "tmp/q8md_sparse.log"], check=True)
        out = "/tmp/private/x/tmp/q8md_sparse.log"
        with open(out, "rb") as f:
            f.seek(gib - 5)
            self.assertEqual((gib, b"tail\n"), (os.path.getsize(out), f.read()))
        self.assertLess(os.stat(out).st_blocks * 512, 1 << 20)
        # Each entry left out is named.
        log = self.tool_log()
        for path, what in (("/tmp/q8md-a.log", "a folder of uid 65534"), ("/tmp/q8md-b.log", "a folder of uid 65534"),
                           ("/tmp/q8md-big.log", "a regular file of uid 65534"),
                           ("/tmp/q8md-hard.log", "a regular file of uid 0 with 2 names")):
            self.assertIn(f" '{path}' left out: {what}.\n", r.stdout)
            self.assertIn(f"'{path}' left out: {what}.", log)
        self.assertEqual(self.original, read(self.conf))

    def test_not_root(self):
        for cmd, out in (("start", " Q8MDReport is only for root\n"),
                         ("stop", " Q8 Meridel Report is only for root\n")):
            with self.subTest(cmd):
                r = self.run_tool(cmd, user=NOBODY)
                # The code 0x1000 has a low byte of 0: it must not exit 0.
                self.assertEqual((1, out), (r.returncode, r.stdout))
                self.assert_unchanged()
                self.assertFalse(os.path.exists(WORK))

    def test_not_installed(self):
        other = "/opt/q8other"
        os.makedirs(other, exist_ok=True)

        def script_not_executable():
            os.chmod(os.path.join(self.prefix, "q8md.sh"), 0o644)

        def install_path(value):
            with open("/etc/q8md.install.conf", "w") as f:
                f.write(f"InstallPath={value}\n" if value is not None else "UserName=tester\n")

        cases = (
            ("script not executable", script_not_executable, " Q8 Meridel is not installed. (0x00001001)\n"),
            ("folder of neither edition", lambda: install_path(other), "  is not installed. (0x00001001)\n"),
            ("no such folder", lambda: install_path(PREFIX + "-gone"), "  is not installed. (0x00001001)\n"),
            ("no InstallPath", lambda: install_path(None), "  is not installed. (0x00001002)\n"),
        )
        for name, change, out in cases:
            for cmd in ("start", "stop"):
                with self.subTest(name, cmd=cmd):
                    self.setUp()
                    change()
                    r = self.run_tool(cmd)
                    self.assertEqual((1, out), (r.returncode, r.stdout))
                    self.assert_unchanged()
                    self.assertFalse(os.path.exists(WORK))

    def test_failed_service_start_restores_configuration(self):
        env = dict(self.failing_env, Q8_FAIL_VERB="start")
        r = self.run_tool("start", env=env)
        self.assertEqual(13, r.returncode, r.stdout)
        self.assertIn(" Failed to excute command(systemctl start q8merid). (0x0000100a)\n", r.stdout)
        self.assertNotIn("Report is started", r.stdout)
        # The service was started again, with the settings it had.
        self.assertEqual([STOP, START, START], calls())
        self.assertEqual(self.original, read(self.conf))
        self.assertFalse(os.path.exists(os.path.join(WORK, ".state")))

    def test_failed_service_stop(self):
        env = dict(self.failing_env, Q8_FAIL_VERB="stop")
        r = self.run_tool("start", env=env)
        self.assertEqual(14, r.returncode, r.stdout)
        self.assertIn(" Failed to excute command(systemctl stop q8merid). (0x0000100a)\n", r.stdout)
        self.assertEqual([STOP, START], calls())
        self.assertEqual(self.original, read(self.conf))
        self.assertFalse(os.path.exists(os.path.join(WORK, ".state")))

        # A stop whose service stop fails keeps the report started, to be stopped again.
        os.unlink("/tmp/.failed-once")
        self.assertEqual(0, self.run_tool("start").returncode)
        os.unlink(STANDIN_LOG)
        r = self.run_tool("stop", env=env)
        self.assertEqual(14, r.returncode, r.stdout)
        self.assertEqual([STOP, START], calls())
        self.assertTrue(os.path.exists(os.path.join(WORK, ".state")))
        r = self.run_tool("stop")
        self.assertEqual(0, r.returncode, r.stdout)
        self.assertEqual(self.original, read(self.conf))

    def test_killed_at_each_step_the_next_run_finishes(self):
        """start and stop SIGKILLed just before each of their renames and
        unlinks and each program they start, then run again: the admin's
        configuration comes back, the service runs, and the saved copy is never
        a raised one."""
        if not shutil.which("strace"):
            self.skipTest("strace stops the tool at a given call")
        saved = os.path.join(WORK, "q8mdd.conf.bak")
        marker = os.path.join(WORK, ".state")
        # strace counts each call on its own: the n-th call of one of them is
        # where the tool dies, for every n until it runs through.
        kills = 0
        # A start also at each sync and mode change of its marker and of the
        # configuration's copy, from before the service stops.
        calls_of = {"stop": ("rename", "renameat", "renameat2", "unlink", "unlinkat", "clone", "clone3", "vfork",
                             "fork"),
                    "start": ("rename", "renameat", "renameat2", "unlink", "unlinkat", "clone", "clone3", "vfork",
                              "fork", "fsync", "fchmod")}
        for cmd in ("stop", "start"):
            for call in calls_of[cmd]:
                n = 0
                while True:
                    n += 1
                    if n > 100:
                        self.fail(f"{cmd}: no run got past its {call} calls")
                    with self.subTest(cmd=cmd, call=call, n=n):
                        self.setUp()
                        if cmd == "stop":
                            self.assertEqual(0, self.run_tool("start").returncode)
                            os.unlink(STANDIN_LOG)
                        r = subprocess.run(["strace", "-qq", "-o", "/dev/null", "-e", "trace=" + call,
                                            "-e", f"inject={call}:signal=KILL:when={n}", self.exe, cmd],
                                           env=self.env, capture_output=True, text=True, timeout=120)
                        if r.returncode not in (-9, 137):
                            self.assertEqual(0, r.returncode, r.stdout + r.stderr)
                            break
                        kills += 1
                        if os.path.exists(marker) and os.path.exists(saved):
                            self.assertEqual(self.original, read(saved), "a started report's copy is the admin's")
                        if cmd == "start":
                            if not os.path.exists(marker):
                                # Nothing was changed yet: the service was never stopped.
                                self.assertNotIn(STOP, calls())
                                self.assertEqual(self.original, read(self.conf))
                            r = self.run_tool("start")
                            self.assertIn(r.returncode, (0, 16), r.stdout)
                            if os.path.exists(saved):
                                self.assertEqual(self.original, read(saved))
                        r = self.run_tool("stop")
                        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
                        self.assertEqual(self.original, read(self.conf))
                        self.assertEqual(START, calls()[-1], "the service runs")
                        self.assertFalse(os.path.exists(marker))
        self.assertGreater(kills, 8)

    def test_stop_without_saved_configuration_is_a_failure(self):
        self.assertEqual(0, self.run_tool("start").returncode)
        os.unlink(os.path.join(WORK, "q8mdd.conf.bak"))
        os.unlink(STANDIN_LOG)
        r = self.run_tool("stop")
        self.assertEqual(13, r.returncode, r.stdout)
        self.assertIn(" Failed to restore '%s' from '%s/q8mdd.conf.bak'" % (self.conf, WORK), r.stdout)
        self.assertIn(" created\n", r.stdout)  # the report itself was made
        self.assertNotIn("Report is stopped", r.stdout)
        self.assertEqual([STOP, START], calls())

    def test_archive_failure_reported_and_configuration_restored(self):
        self.assertEqual(0, self.run_tool("start").returncode)
        os.unlink(STANDIN_LOG)
        # The work folder on a file system too small for the logs: the copy and
        # the archive fail for want of space.
        hold = "/tmp/q8mdreport.hold"
        os.rename(WORK, hold)
        os.mkdir(WORK, 0o700)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0700", "tmpfs", WORK], check=True)
        try:
            for name in (".state", "q8mdd.conf.bak"):
                shutil.copy2(os.path.join(hold, name), os.path.join(WORK, name))
            q8test.write_file(os.path.join(self.prefix, "log", "big.log"), os.urandom(1024 * 1024))
            r = self.run_tool("stop")
            self.assertEqual(9, r.returncode, r.stdout + r.stderr)
            self.assertIn(" Failed to excute command(/bin/tar -C /tmp/q8mdreport/", r.stdout)
            self.assertNotIn("created", r.stdout)
            self.assertNotIn("Report is stopped", r.stdout)
            self.assertEqual([], [n for n in os.listdir(WORK) if n.endswith(".tar")])
            self.assertEqual(self.original, read(self.conf))
            self.assertEqual([STOP, START], calls())
        finally:
            subprocess.run(["umount", WORK], check=True)
            os.unlink(os.path.join(self.prefix, "log", "big.log"))
            shutil.rmtree(hold)


class LauncherWithoutSystemd(unittest.TestCase):
    """The sandbox as it is, no systemd: q8mdreport stops and starts the
    service with the install tree's q8md.sh and logs what it ran."""

    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree(PREFIX)
        cls.exe = os.path.join(cls.prefix, "bin", "q8mdreport")
        cls.script = os.path.join(cls.prefix, "q8md.sh")
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        # The systemctl stand-in is on PATH: it must not be what runs.
        cls.env = dict(os.environ, Q8_STANDIN_LOG=STANDIN_LOG, Q8_STOP_GRACE="1",
                       PATH=os.path.join(REPO, "tests", "bin") + ":" + os.environ["PATH"])
        shutil.rmtree(WORK, ignore_errors=True)

    def tearDown(self):
        subprocess.run([self.script, "stop"], env=self.env, capture_output=True, timeout=120)

    def run_tool(self, *args):
        if os.path.exists(STANDIN_LOG):
            os.unlink(STANDIN_LOG)
        return subprocess.run([self.exe, *args], env=self.env, capture_output=True, text=True, timeout=300)

    def daemons(self):
        """Pid of each daemon of the install tree that runs, by its pid file."""
        pids = {}
        for name in ("q8md-agentd", "q8mdd", "q8fbmond"):
            try:
                with open(f"/var/run/{name}.pid") as f:
                    pid = int(f.read().split()[0])
                if os.readlink(f"/proc/{pid}/exe") == os.path.join(self.prefix, "bin", name):
                    pids[name] = pid
            except (OSError, ValueError, IndexError):
                pass
        return pids

    def tool_log(self):
        with open(os.path.join(WORK, "q8mdreport.log")) as f:
            return re.findall(r"^ \[[-\d: ]+\] : (.*)$", f.read(), re.M)

    def test_start_and_stop_through_the_script(self):
        original = read(self.conf)
        r = subprocess.run([self.script, "start"], env=self.env, capture_output=True, text=True, timeout=120)
        self.assertEqual(0, r.returncode, r.stderr)
        before = self.daemons()
        self.assertEqual(3, len(before), before)

        r = self.run_tool("start")
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        self.assertIn(" Q8 Meridel Report is started.\n", r.stdout)
        self.assertNotIn("Failed", r.stdout)
        self.assertEqual(["q8md.sh stop", "q8md.sh start"], calls())
        # The service runs again, as new processes with the raised settings.
        after = self.daemons()
        self.assertEqual(3, len(after), after)
        self.assertFalse(set(before.values()) & set(after.values()))
        self.assertIn(b"LogLevel=8\n", read(self.conf))
        self.assertEqual([f"Service stop: {self.script} stop (systemd is not running)",
                          f"Service start: {self.script} start (systemd is not running)",
                          "Q8 Meridel Report is started."], self.tool_log())

        r = self.run_tool("stop")
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r" '/tmp/q8mdreport/q8mdreport-\w{6}-\d{12}\.tar' created\n")
        self.assertTrue(r.stdout.endswith(" Q8 MeridelReport is stopped.\n"), r.stdout)
        self.assertEqual(["q8md.sh stop", "q8md.sh start"], calls())
        self.assertEqual(original, read(self.conf))
        self.assertEqual(3, len(self.daemons()))
        # (Copies of missing sources, no resume files here, are logged between.)
        log = self.tool_log()[3:]
        self.assertEqual([f"Service stop: {self.script} stop (systemd is not running)",
                          f"Service start: {self.script} start (systemd is not running)"],
                         [line for line in log if line.startswith("Service")])
        self.assertEqual("Q8 MeridelReport is stopped.", log[-1])


if __name__ == "__main__":
    unittest.main()
