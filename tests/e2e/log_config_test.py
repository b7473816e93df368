"""q8mdd configuration and logging at start-up: EULA rewrite, start banner,
record-file header and modes, rotation and re-creation of the log folder."""

import os
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

BANNERS = {
    "Q8_MERIDEL": ("=" * 52, "[Talvenor Q8 Meridel] DETECTED / START Q8MDD"),
    "Q8ONDREL": ("=" * 56, "[Talvenor Q8 Ondrel] DETECTED / START Q8MDD"),
}


def logcat(path):
    """Here a log that q8logcat cannot read fails the test at once."""
    return q8test.logcat(path, check=True)


class LogAndConfig(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        with open(cls.conf, "rb") as f:
            cls.original = f.read()
        cls.logdir = os.path.join(cls.prefix, "log")
        cls.event = os.path.join(cls.logdir, "event.log")
        cls.proc = None

    def tearDown(self):
        self.stop()
        with open(self.conf, "wb") as f:
            f.write(self.original)

    def write_conf(self, **changes):
        """The installed configuration with keys replaced (None drops the line)."""
        lines = []
        for line in self.original.decode().splitlines(keepends=True):
            key = line.split("=", 1)[0]
            if key in changes:
                if changes[key] is not None:
                    lines.append(f"{key}={changes[key]}\n")
                continue
            lines.append(line)
        data = "".join(lines).encode()
        with open(self.conf, "wb") as f:
            f.write(data)
        return data

    def start(self):
        if os.path.exists(q8test.DAEMON_SOCK):
            os.unlink(q8test.DAEMON_SOCK)
        self.proc = subprocess.Popen([os.path.join(self.prefix, "bin", "q8mdd"), "-f", self.conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertTrue(q8test.wait_listening(q8test.DAEMON_SOCK),
                        "q8mdd did not open its socket")
        self.assertTrue(q8test.wait_for(lambda: "Thread started.(thread_recv)" in logcat(self.event)))

    def stop(self):
        if self.proc is not None:
            # The daemon is not the started process (it forks): until it is gone
            # its threads may still create log files.
            q8test.kill_daemon(launcher=self.proc)
            self.proc = None

    def daemon_pid(self):
        try:
            with open("/var/run/q8mdd.pid") as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return self.proc.pid

    def fresh_logs(self):
        subprocess.run(["rm", "-rf", self.logdir], check=True)

    def test_eula_line_is_added_and_other_bytes_kept(self):
        self.fresh_logs()
        without = self.write_conf(EULA=None)
        self.start()
        with open(self.conf, "rb") as f:
            after = f.read()
        self.assertEqual(without + b"EULA=Yes\n", after)

    def test_banner_threads_header_and_modes(self):
        for product, (rule, title) in BANNERS.items():
            with self.subTest(product=product):
                self.stop()
                self.fresh_logs()
                self.write_conf(ProductName=product, LogLevel="5")
                self.start()
                lines = [l.split("] ", 1)[1] for l in logcat(self.event).splitlines()]
                i = lines.index("[main]" + title)
                self.assertEqual("[main]" + rule, lines[i - 1])
                self.assertEqual("[main]" + rule, lines[i + 1])
                self.assertIn("[main]Thread started.(thread_recv)", lines)
                with open(self.event, "rb") as f:
                    self.assertEqual(bytes([1] + [0] * 19), f.read(20))
                self.assertEqual(0o750, stat.S_IMODE(os.stat(self.logdir).st_mode))
                for name in ("event.log", "db.log", "network.log", "virus.log"):
                    self.assertEqual(0o640, stat.S_IMODE(os.stat(os.path.join(self.logdir, name)).st_mode))
        self.stop()
        self.fresh_logs()
        self.write_conf(ProductName="OTHER")
        self.start()
        self.assertNotIn("DETECTED / START Q8MDD", logcat(self.event))

    def test_source_place_only_at_level_8(self):
        for level, place in (("8", True), ("7", False)):
            with self.subTest(level=level):
                self.stop()
                self.fresh_logs()
                self.write_conf(LogLevel=level)
                self.start()
                line = [l for l in logcat(self.event).splitlines() if "Thread started.(thread_recv)" in l][0]
                self.assertEqual(place, "][NORMAL][main.cpp-" in line, line)

    def test_rotation_and_recreation(self):
        self.fresh_logs()
        self.write_conf(LogSize="1")
        self.start()
        # The scan thread sets up the engine after the socket is served: its
        # lines must be written before the file is put at the limit.
        self.assertTrue(q8test.wait_for(lambda: "OxaSetEngineUserData Success." in logcat(self.event)))
        limit = 1024 * 1024
        # A file at the limit takes the next line; that line puts it past the
        # limit, so the line after it goes to a fresh file and the old one is ".2".
        os.truncate(self.event, limit)
        os.kill(self.daemon_pid(), signal.SIGTERM)
        self.assertTrue(q8test.wait_for(lambda: os.path.exists(self.event + ".2")))
        self.assertTrue(q8test.wait_for(lambda: "[sigterm] sigterm executed" in logcat(self.event)))
        self.assertGreater(os.path.getsize(self.event + ".2"), limit)
        text = logcat(self.event)
        self.assertNotIn("[sigterm] sigterm called", text)
        with open(self.event, "rb") as f:
            self.assertEqual(bytes([1] + [0] * 19), f.read(20))

        self.fresh_logs()
        os.kill(self.daemon_pid(), signal.SIGTERM)
        self.assertTrue(q8test.wait_for(
            lambda: os.path.exists(self.event) and "[sigterm] sigterm executed" in logcat(self.event)))
        self.assertEqual(0o750, stat.S_IMODE(os.stat(self.logdir).st_mode))
        self.assertIn("[sigterm] sigterm called", logcat(self.event))


class StartupChecks(unittest.TestCase):
    """Configurations q8mdd refuses before it becomes a daemon, warnings for bad
    numbers, and a launcher that reads its output through a pipe."""

    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.exe = os.path.join(cls.prefix, "bin", "q8mdd")
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        with open(cls.conf) as f:
            cls.original = f.read()

    def tearDown(self):
        q8test.kill_daemon()
        with open(self.conf, "w") as f:
            f.write(self.original)

    def conf_without(self, key, extra=""):
        path = f"/tmp/startup-{len(extra)}.conf"
        with open(path, "w") as f:
            f.write("".join(l + "\n" for l in self.original.splitlines() if not l.startswith(key + "=")) + extra)
        return path

    def test_fatal_configuration_is_refused_before_anything_is_created(self):
        os.makedirs("/tmp/conf-dir", exist_ok=True)
        cases = {
            "no InstallPath": (self.conf_without("InstallPath"), "InstallPath is missing"),
            "empty InstallPath": (self.conf_without("InstallPath", "InstallPath=\n"), "InstallPath is empty"),
            "missing file": ("/tmp/no-such.conf", "cannot read configuration file"),
            "directory": ("/tmp/conf-dir", "it is a directory"),
        }
        q8test.kill_daemon()  # and what a killed daemon leaves behind
        subprocess.run(["rm", "-rf", os.path.join(self.prefix, "db"), os.path.join(self.prefix, "log"),
                        "/var/run/q8mdd.pid", q8test.DAEMON_SOCK], check=True)
        for name, (conf, text) in cases.items():
            with self.subTest(name):
                r = subprocess.run([self.exe, "-f", conf], capture_output=True, text=True, timeout=30)
                self.assertNotEqual(0, r.returncode)
                lines = r.stderr.splitlines()
                self.assertEqual(1, len(lines), r.stderr)
                self.assertTrue(lines[0].startswith("q8mdd: ") and text in lines[0], lines[0])
                for path in ("/db", "/log", os.path.join(self.prefix, "db"), os.path.join(self.prefix, "log"),
                             "/var/run/q8mdd.pid", q8test.DAEMON_SOCK):
                    self.assertFalse(os.path.exists(path), path)
        self.assertFalse(os.path.exists("/tmp/no-such.conf"))

    def test_bad_numbers_warn_and_keep_defaults_and_a_pipe_ends(self):
        if os.path.exists(q8test.DAEMON_SOCK):
            os.unlink(q8test.DAEMON_SOCK)
        event = os.path.join(self.prefix, "log", "event.log")
        subprocess.run(["rm", "-rf", os.path.join(self.prefix, "log")], check=True)
        q8test.set_conf(self.conf, LogLevel="5", LogSize="-5")
        # "| cat" returns only when no process holds the pipe: the daemon has let go
        # of its standard streams once it is set up.
        r = subprocess.run(["/bin/sh", "-c", '"$0" -f "$1" | cat', self.exe, self.conf],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn("q8mdd: warning: configuration LogSize=-5 is not a number", r.stderr)
        self.assertTrue(q8test.wait_for(lambda: q8test.can_connect(q8test.DAEMON_SOCK)))
        self.assertTrue(q8test.wait_for(lambda: "Thread started.(thread_recv)" in logcat(event)))
        text = logcat(event)
        self.assertIn("[WARNING]", [l for l in text.splitlines() if "LogSize=-5" in l][0])
        self.assertIn("the default 10 is used", text)
        # Standard error goes to the file the sandbox names for sanitizer reports.
        want = {"0": "/dev/null", "1": "/dev/null", "2": os.environ.get("Q8_DAEMON_STDERR") or "/dev/null"}
        for fd, target in want.items():
            self.assertEqual(target, os.readlink(f"/proc/{self.daemon_pid()}/fd/{fd}"))

        # LogLevel=abc: the warning on standard error, and the log stays at the
        # default level (0, off), not at whatever the text would give.
        q8test.kill_daemon()
        os.unlink(q8test.DAEMON_SOCK)
        subprocess.run(["rm", "-rf", os.path.join(self.prefix, "log")], check=True)
        q8test.set_conf(self.conf, LogLevel="abc", LogSize="10")
        r = subprocess.run([self.exe, "-f", self.conf], capture_output=True, text=True, timeout=60)
        self.assertEqual(0, r.returncode)
        self.assertIn("q8mdd: warning: configuration LogLevel=abc is not a number in 0~8 : the default 0 is used",
                      r.stderr)
        self.assertTrue(q8test.wait_for(lambda: q8test.can_connect(q8test.DAEMON_SOCK)))
        self.assertEqual("", q8test.logcat(event).strip())

    @staticmethod
    def daemon_pid():
        with open("/var/run/q8mdd.pid") as f:
            return int(f.read().split()[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
