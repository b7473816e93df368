"""The real-time monitor's utilities as root in the sandbox: an immutable file
removed, one of two processes of a program signalled and pid 1 never, a tree
holding links removed without touching what they point at, and the home
folders of login users from the password database and /etc/login.defs."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402


def probe(*args):
    exe = os.path.join(q8test.BUILD, "tests", "q8fbmon_probe")
    r = subprocess.run([exe, *args], capture_output=True, text=True, timeout=60, cwd="/tmp")
    lines = r.stdout.splitlines()
    if r.returncode != 0 or not lines or not lines[-1].startswith("result="):
        raise AssertionError(f"probe {args}: {r.returncode} {r.stdout} {r.stderr}")
    return int(lines[-1].split("=", 1)[1]), lines[:-1]


class FbUtil(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()

    def test_immutable_file_is_removed(self):
        d = tempfile.mkdtemp(dir="/tmp")
        path = os.path.join(d, "locked")
        q8test.write_file(path, b"x")
        if subprocess.run(["chattr", "+i", path], capture_output=True).returncode != 0:
            self.skipTest("this file system keeps no immutable flag")
        with self.assertRaises(PermissionError):
            os.unlink(path)
        self.assertEqual(0, probe("rmfile", path)[0])
        self.assertFalse(os.path.lexists(path))

    def test_one_of_two_processes_and_never_pid_1(self):
        d = tempfile.mkdtemp(dir="/tmp")
        prog = os.path.join(d, "prog")
        shutil.copy("/bin/sleep", prog)
        procs = [subprocess.Popen([prog, "60"]) for _ in range(2)]
        try:
            time.sleep(0.2)
            self.assertEqual(0, probe("kill", prog)[0])
            self.assertTrue(q8test.wait_for(lambda: sum(p.poll() is not None for p in procs) == 1, timeout=5))
            time.sleep(0.3)
            self.assertEqual(1, sum(p.poll() is not None for p in procs))
            gone = [p for p in procs if p.poll() is not None][0]
            self.assertEqual(-signal.SIGTERM, gone.returncode)
        finally:
            for p in procs:
                p.kill()
                p.wait()
        # Pid 1 of this namespace (the sandbox's shell) runs its program: it is never signalled,
        # and no other process runs it, so nothing is.
        init_exe = os.readlink("/proc/1/exe")
        self.assertEqual(0, probe("kill", init_exe)[0])
        time.sleep(0.3)
        self.assertTrue(os.path.exists("/proc/1"))
        with open("/proc/1/status") as f:
            self.assertNotIn("State:\tZ", f.read())

    def test_tree_with_links_removed_and_outside_intact(self):
        outside = tempfile.mkdtemp(dir="/tmp")
        victim = os.path.join(outside, "victim")
        q8test.write_file(victim, b"intact")
        tree = tempfile.mkdtemp(dir="/tmp")
        os.makedirs(os.path.join(tree, "a", "b"))
        q8test.write_file(os.path.join(tree, "a", "b", "f"), b"1")
        os.symlink(victim, os.path.join(tree, "a", "to_file"))
        os.symlink(outside, os.path.join(tree, "a", "b", "to_dir"))
        self.assertEqual(0, probe("rmdir", tree)[0])
        self.assertFalse(os.path.lexists(tree))
        with open(victim, "rb") as f:
            self.assertEqual(b"intact", f.read())
        self.assertEqual(["victim"], os.listdir(outside))

    def test_home_folders_of_login_users(self):
        with open("/etc/passwd", "a") as f:
            f.write("q8low:x:499:499::/home/q8low:/bin/sh\n"
                    "q8user:x:1500:1500::/home/q8user:/bin/sh\n"
                    "q8max:x:60000:60000::/home/q8max:/bin/sh\n")
        saved = None
        if os.path.exists("/etc/login.defs"):
            with open("/etc/login.defs") as f:
                saved = f.read()
        try:
            for defs in ("UID_MIN\t\t\t 1000\nUID_MAX\t\t\t60000\n", None):
                if defs is None:
                    if os.path.exists("/etc/login.defs"):
                        os.unlink("/etc/login.defs")
                else:
                    q8test.write_file("/etc/login.defs", defs)
                code, homes = probe("homes")
                self.assertEqual(0, code)
                self.assertIn("/home/q8user", homes, defs)
                self.assertNotIn("/home/q8low", homes, defs)
                self.assertNotIn("/home/q8max", homes, defs)
        finally:
            if saved is not None:
                q8test.write_file("/etc/login.defs", saved)


if __name__ == "__main__":
    unittest.main(verbosity=2)
