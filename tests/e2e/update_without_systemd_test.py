"""An update on a machine that systemd does not run (the sandbox as it is,
with the systemctl stand-in on PATH all the same): the service started with
q8md.sh, an update from a local mirror that brings new programs, and its copy
step, which stops the service and starts it again through q8md.sh, so that
all three daemons end up running the new files."""

import os
import shutil
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

STANDIN_LOG = "/tmp/standin.log"
MIRROR = "/opt/mirror"
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DAEMONS = ("q8md-agentd", "q8mdd", "q8fbmond")
RUNNING = 16


def read(path):
    with open(path, "rb") as f:
        return f.read()


class UpdateWithoutSystemd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.script = os.path.join(cls.prefix, "q8md.sh")
        cls.env = dict(os.environ, Q8_STANDIN_LOG=STANDIN_LOG, Q8_STOP_GRACE="1",
                       PATH=os.path.join(REPO, "tests", "bin") + ":" + os.environ["PATH"])

    @classmethod
    def tearDownClass(cls):
        subprocess.run([cls.script, "stop"], env=cls.env, capture_output=True, timeout=120)

    def standin(self):
        try:
            with open(STANDIN_LOG) as f:
                return f.read().splitlines()
        except OSError:
            return []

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
        c = q8test.Client()
        try:
            return c.request(ptype)
        finally:
            c.close()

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
        self.assertEqual(["q8md.sh watchdogstop", "q8md.sh stop", "q8md.sh start"], self.standin())
        self.assertEqual(0, subprocess.run([self.script, "status"], env=self.env, capture_output=True,
                                           timeout=60).returncode)
        with open(os.path.join(self.prefix, "dovrin", "log", "dovrin.log")) as f:
            log = f.read()
        self.assertIn(f'systemd is not running: "systemctl start q8merid" is done by "{self.script} start"', log)
        self.assertIn(f'after-copy command "{self.script} start" ended with 0', log)
        agent_log = q8test.logcat(os.path.join(self.prefix, "log", "agent.log"), check=True)
        self.assertIn(f"Service stop : {self.script} stop (systemd is not running)\n", agent_log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
