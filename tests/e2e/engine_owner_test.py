"""Run as root, the programs use only root's engine files: each engine file of
an install tree, the engine folder itself and the engine library with its
folder, given in turn to an ordinary user (mode unchanged), is refused by
q8scan and q8mdd (and q8fbmond) with a message naming it; a normal install
detects EICAR."""

import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

NOBODY = 65534


class EngineOwnerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        cls.engine = os.path.join(cls.prefix, "system", "oxa")
        cls.event_log = os.path.join(cls.prefix, "log", "event.log")

    def setUp(self):
        self.sample = tempfile.mkdtemp(prefix="q8owner.")
        q8test.write_file(os.path.join(self.sample, "eicar.com"), q8test.EICAR)
        self.addCleanup(shutil.rmtree, self.sample, ignore_errors=True)
        self.addCleanup(q8test.kill_daemon)

    @contextlib.contextmanager
    def given_to_nobody(self, path):
        st = os.stat(path)
        os.chown(path, NOBODY, NOBODY)
        try:
            self.assertEqual(os.stat(path).st_mode, st.st_mode, "only the owner changes")
            yield
        finally:
            os.chown(path, st.st_uid, st.st_gid)
            os.chmod(path, st.st_mode & 0o7777)

    def q8scan(self):
        return subprocess.run([os.path.join(self.prefix, "bin", "q8scan"), "-s", self.sample],
                              capture_output=True, text=True, timeout=60)

    def test_each_engine_file_of_another_user_is_refused(self):
        why = f"owned by uid {NOBODY}, not root"
        cases = [
            ("oxa_sig.dat", f"Engine file {self.engine}/oxa_sig.dat is {why}: the engine refuses it (chown root).\n"),
            ("oxa_mmgr.cfg", f"Engine file {self.engine}/oxa_mmgr.cfg is {why}: the engine refuses it (chown root).\n"),
            ("oxa_mmgr.so", f"Engine file {self.engine}/oxa_mmgr.so is {why}: the engine refuses it (chown root).\n"),
            ("", f"Engine folder {self.engine} is {why}: the engine refuses its files (chown root).\n"),
        ]
        for name, line in cases:
            with self.subTest(name or "the engine folder"), \
                    self.given_to_nobody(os.path.join(self.engine, name) if name else self.engine):
                r = self.q8scan()
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn("OxaInitializeA failed. ErrCode=[32100002].\n" + line, r.stdout)
                self.assertNotIn("Infected", r.stdout)

                q8test.start_q8mdd(self.prefix, self.conf)
                try:
                    self.assertTrue(q8test.wait_for(lambda: line.rstrip("\n") in q8test.logcat(self.event_log),
                                                    timeout=30), q8test.logcat(self.event_log))
                finally:
                    q8test.kill_daemon()

    def test_an_engine_library_of_another_user_is_refused_before_anything_runs(self):
        # The path as the loader found it, along the programs' RPATH.
        shown = os.path.join(self.prefix, "bin", "..", "lib", "liboxa_main.so")
        cases = [
            (os.path.join(self.prefix, "lib", "liboxa_main.so"), f"owned by uid {NOBODY}, not root"),
            (os.path.join(self.prefix, "lib"),
             f"its folder {os.path.dirname(shown)} is owned by uid {NOBODY}, not root"),
        ]
        runs = {"q8scan": ["-s", self.sample], "q8mdd": ["-f", self.conf], "q8fbmond": []}
        events = q8test.logcat(self.event_log)
        for path, why in cases:
            with self.given_to_nobody(path):
                for program, args in runs.items():
                    with self.subTest(path=path, program=program):
                        r = subprocess.run([os.path.join(self.prefix, "bin", program), *args], cwd="/",
                                           capture_output=True, text=True, timeout=60)
                        self.assertEqual(r.returncode, 1, r.stderr)
                        self.assertEqual(r.stderr, f"{program}: Refusing the engine library {shown}: {why}\n")
                        self.assertEqual(r.stdout, "")
        self.assertEqual(q8test.logcat(self.event_log), events, "q8mdd did not get as far as its log")

    def test_a_normal_install_detects_eicar(self):
        r = self.q8scan()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(f"Infected Virus Path: {self.sample}/eicar.com\n", r.stdout)
        q8test.start_q8mdd(self.prefix, self.conf, engine=True)
        self.assertIn("OxaInitializeA Success.", q8test.logcat(self.event_log))


if __name__ == "__main__":
    unittest.main(verbosity=2)
