"""q8md-agentd: requests 45 and 47 and the hand-over to the downloader."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

AGENT_SOCK = "/tmp/.q8md_agentd.sock"
STANDIN_LOG = "/tmp/standin.log"
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

FAKE_DOWNLOADER = """#!/bin/sh
printf 'dovrin %s\\n' "$*" >> "$Q8_STANDIN_LOG"
"""


def log_lines():
    try:
        with open(STANDIN_LOG) as f:
            return f.read().splitlines()
    except OSError:
        return []


class Agent(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        # A blank in the install folder must reach every program as part of one argument.
        cls.prefix = q8test.install_tree("/opt/q8 agent")
        dl = os.path.join(cls.prefix, "dovrin", "bin")
        os.makedirs(dl, exist_ok=True)
        with open(os.path.join(dl, "dovrin"), "w") as f:
            f.write(FAKE_DOWNLOADER)
        os.chmod(os.path.join(dl, "dovrin"), 0o755)
        # What a copy step needs besides: the settings q8mdd writes and the work folder.
        cls.dl_conf = os.path.join(cls.prefix, "dovrin", "conf", "q8md_update.conf")
        q8test.write_file(cls.dl_conf, "settings\n")
        os.makedirs(os.path.join(cls.prefix, "dovrin", "tmp"), exist_ok=True)
        cls.env = dict(os.environ, Q8_STANDIN_LOG=STANDIN_LOG,
                       PATH=os.path.join(REPO, "tests", "bin") + ":" + os.environ["PATH"])
        cls.exe = os.path.join(cls.prefix, "bin", "q8md-agentd")
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")

    def start_agent(self):
        if os.path.exists(STANDIN_LOG):
            os.unlink(STANDIN_LOG)
        r = subprocess.run([self.exe, "-f", self.conf], env=self.env, timeout=30)
        self.assertEqual(0, r.returncode)  # the parent of the daemonising fork
        self.assertTrue(q8test.wait_for(lambda: q8test.can_connect(AGENT_SOCK)))
        with open("/var/run/q8md-agentd.pid") as f:
            self.pid = int(f.read())

    def test_usage(self):
        expected = f"\nusage: {self.exe} -f PATH\n\nexample) ./q8md-agentd -f ../conf/q8mdd.conf\n\n"
        r = subprocess.run([self.exe], capture_output=True, text=True, timeout=30)
        self.assertEqual((1, expected), (r.returncode, r.stdout))

    def test_download_copy_and_hand_over(self):
        dl = os.path.join(self.prefix, "dovrin")
        conf = f"{dl}/conf/q8md_update.conf"
        script = os.path.join(self.prefix, "q8md.sh")
        # The service is stopped with systemctl where systemd runs, else by the
        # install tree's script (the agent it would stop is the one handing over).
        for systemd, stop, logged in ((True, "systemctl stop q8merid", "systemctl stop q8merid"),
                                      (False, "q8md.sh stop", f"{script} stop (systemd is not running)")):
            with self.subTest(systemd=systemd):
                fake = q8test.FakeSystemd() if systemd else None
                try:
                    self.hand_over(conf, stop)
                finally:
                    if fake is not None:
                        fake.close()
                log = q8test.logcat(os.path.join(self.prefix, "log", "agent.log"), check=True)
                self.assertIn(f"Service stop : {logged}\n", log)

    def hand_over(self, conf, stop):
        self.start_agent()
        self.assertEqual(0o600, os.stat(AGENT_SOCK).st_mode & 0o777)

        c = q8test.Client(AGENT_SOCK)
        self.assertEqual((b"#", 46, b"\0\0\0\0"), c.request(45))
        c.close()
        self.assertTrue(q8test.wait_for(lambda: f"dovrin -cf {conf} down" in log_lines()))

        # Anything else: nine zero bytes, and the agent goes on serving.
        c = q8test.Client(AGENT_SOCK)
        for t in (46, 1, 999):
            c.send_raw(q8test.frame(t))
            self.assertEqual(b"\0" * 9, c.recv_exact(9), t)
        self.assertEqual(46, c.request(45)[1])
        c.close()

        # Taken, but no go: the copy step is let go, unmarked, and the agent serves on.
        mark = os.path.join(self.prefix, "dovrin", "tmp", "copy.requested")
        c = q8test.Client(AGENT_SOCK)
        self.assertEqual((b"#", 48, b"\0\0\0\0"), c.request(47))
        c.close()
        c = q8test.Client(AGENT_SOCK)
        self.assertEqual(46, c.request(45)[1])
        c.close()
        self.assertFalse(os.path.lexists(mark))
        # Without the downloader's settings it is not taken, and the answer says why.
        os.rename(self.dl_conf, self.dl_conf + ".away")
        try:
            c = q8test.Client(AGENT_SOCK)
            _, rtype, body = c.request(47)
            c.close()
        finally:
            os.rename(self.dl_conf + ".away", self.dl_conf)
        self.assertEqual(48, rtype)
        self.assertEqual(q8test.i32(-1), body[:4])
        self.assertIn(b"settings", body[4:])
        self.assertFalse(any(line.endswith(" copy") for line in log_lines()), log_lines())

        # Taken, and q8mdd's go: the hand-over.
        c = q8test.Client(AGENT_SOCK)
        self.assertEqual((b"#", 48, b"\0\0\0\0"), c.request(47))
        c.send_raw(q8test.frame(47, q8test.i32(1)))
        c.close()
        expected = ["q8md.sh watchdogstop", stop, f"dovrin -cf {conf} copy"]
        self.assertTrue(q8test.wait_for(lambda: f"dovrin -cf {conf} copy" in log_lines()),
                        log_lines())
        order = [line for line in log_lines() if line in expected]
        self.assertEqual(expected, order)
        self.assertTrue(q8test.wait_for(lambda: q8test.ended(self.pid), timeout=120))
        self.assertFalse(os.path.exists(AGENT_SOCK))
        # The hand-over marked by the agent on the go (the copy step drops it once its journal is in).
        self.assertTrue(os.path.isfile(mark))
        os.unlink(mark)

    def test_non_root_client_gets_nothing(self):
        self.start_agent()
        os.chmod(AGENT_SOCK, 0o666)
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                os.setgid(65534)
                os.setuid(65534)
                c = q8test.Client(AGENT_SOCK, timeout=5)
                try:
                    c.send_raw(q8test.frame(45))
                    code = 0 if c.s.recv(16) == b"" else 3
                except (ConnectionResetError, BrokenPipeError):
                    code = 0
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        self.assertEqual(0, os.waitstatus_to_exitcode(status))
        self.assertFalse(any(line.startswith("dovrin") for line in log_lines()))
        c = q8test.Client(AGENT_SOCK)
        self.assertEqual(46, c.request(45)[1])
        c.close()
        q8test.kill_daemon("/var/run/q8md-agentd.pid")


if __name__ == "__main__":
    unittest.main(verbosity=2)
