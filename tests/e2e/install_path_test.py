"""Every program started from "/" (as a service is) with an install path that
names no install folder: it says why on standard error, exits non-zero and
writes nothing, neither where it was started nor below a folder it took
from the working folder."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

INSTALL_CONF = "/etc/q8md.install.conf"
# Started from "/", this relative path names the real install folder.
RELATIVE = q8test.INSTALL.lstrip("/")
BAD_PATHS = (
    ("/opt/Talvenor/wrong", "InstallPath /opt/Talvenor/wrong is not a directory"),
    ("", "InstallPath is empty"),
    (RELATIVE, f"InstallPath {RELATIVE} is not an absolute path"),
)
# The trace log of tvnrpt, in its fixed place whatever the install path.
TRACE_FOLDER = "xel"


def listing(folder):
    return sorted(os.listdir(folder))


class WrongInstallPath(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.conf = "/tmp/wrong-install/q8mdd.conf"
        os.makedirs(os.path.dirname(cls.conf), exist_ok=True)

    def program(self, name):
        return os.path.join(self.prefix, "bin", name)

    def test_each_program_says_why_and_writes_nothing(self):
        # (program, arguments, configuration file that names the install
        # path, exit status)
        programs = (
            ("q8fbmond", [], INSTALL_CONF, 8),
            ("q8mdd", ["-f", self.conf], self.conf, 1),
            ("q8md-agentd", ["-f", self.conf], self.conf, 1),
            ("q8scan", ["-s", "/tmp/wrong-install"], INSTALL_CONF, 1),
            ("tvnrpt", ["-save", "/tmp/wrong-install/report.arc", "-a", "-noEncryption"], INSTALL_CONF, 5),
        )
        root, install = listing("/"), listing(self.prefix)
        for value, reason in BAD_PATHS:
            shutil.copy(os.path.join(self.prefix, "conf", "q8mdd.conf"), self.conf)
            q8test.set_conf(self.conf, InstallPath=value)
            q8test.write_file(INSTALL_CONF, f"InstallPath={value}\nUserName=tester\n")
            for name, args, named_in, status in programs:
                with self.subTest(name, install_path=value):
                    tmp = set(listing("/tmp"))
                    r = subprocess.run([self.program(name), *args], cwd="/", capture_output=True, text=True,
                                       timeout=60, stdin=subprocess.DEVNULL)
                    self.assertEqual(status, r.returncode, r.stdout + r.stderr)
                    self.assertIn(f"{named_in}: {reason}\n", r.stderr)
                    self.assertEqual(root, listing("/"))
                    self.assertEqual(install, listing(self.prefix))
                    self.assertEqual(set(), set(listing("/tmp")) - tmp - {TRACE_FOLDER})
                    self.assertEqual(["q8mdd.conf"], listing("/tmp/wrong-install"))
        for path in ("/var/run/q8mdd.pid", "/var/run/q8md-agentd.pid", "/var/run/q8fbmond.pid",
                     q8test.DAEMON_SOCK, "/tmp/.q8md_agentd.sock"):
            self.assertFalse(os.path.lexists(path), path)


if __name__ == "__main__":
    unittest.main(verbosity=2)
