"""Real-time file events in the sandbox, through a probe that runs the
monitor's event handler on every mount and prints each path a worker would
get: a new file queued once, a file marked clean not queued on reading but
queued again once modified, a file written while a worker has it queued
again after, folders never, exclusions by folder, name and
extension, and accesses of an excepted program skipped; but never by a
name another mount namespace gives (a user's folder bound over an excluded
one, her file bound at an excluded name, another program bound over the
excepted one's path): those are queued."""

import os
import queue
import shutil
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

EXCEPTED = "/opt/q8md/bin/q8mdd"
USER = 4302


def as_user():
    os.setgroups([])
    os.setgid(USER)
    os.setuid(USER)


class EventProbe:
    def __init__(self, *options):
        exe = os.path.join(q8test.BUILD, "tests", "q8fbmon_probe")
        self.p = subprocess.Popen([exe, "rt", *options], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True, cwd="/tmp")
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        first = self.lines.get(timeout=30)
        if first != "ready":
            raise AssertionError(f"probe did not start: {first}")

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line.rstrip("\n"))

    def queued(self, wait):
        """Paths queued within wait seconds."""
        out = []
        end = time.monotonic() + wait
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return out
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                return out
            # Everything the machine opens is queued once; the tests look at their own files.
            if line.startswith("queued=/tmp/"):
                out.append(line[7:].rsplit(" uid=", 1)[0])

    def next_queued(self, timeout):
        """The next of the tests' paths a worker takes; None within timeout."""
        end = time.monotonic() + timeout
        while (left := end - time.monotonic()) > 0:
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                return None
            if line.startswith("queued=/tmp/"):
                return line[7:].rsplit(" uid=", 1)[0]
        return None

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=30)


def write(path, data=b"content\n", mode="wb"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode) as f:
        f.write(data)


class RealTimeEvents(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        os.makedirs("/tmp/data", exist_ok=True)
        os.makedirs(os.path.dirname(EXCEPTED), exist_ok=True)
        shutil.copy("/bin/bash", EXCEPTED)
        cls.probe = EventProbe("--dir", "/tmp/data", "--file", "core", "--ext", "tmp", "--except-process", EXCEPTED,
                               "--mark-clean", "--hold-ms", "300", "--hold-prefix", "/tmp/")

    @classmethod
    def tearDownClass(cls):
        cls.probe.close()

    def test_new_file_marked_clean_then_modified(self):
        path = "/tmp/ev/new.txt"
        t0 = time.monotonic()
        write(path)
        got = self.probe.queued(1.0)
        self.assertLess(time.monotonic() - t0, 1.5)
        got += self.probe.queued(0.5)  # meanwhile the worker has marked it clean
        # Once; twice when the worker took it at its open, before its write
        # was closed (that scan may have read it empty).
        self.assertIn(got, ([path], [path, path]))
        with open(path, "rb") as f:
            f.read()
        self.assertEqual([], self.probe.queued(1.0))
        write(path, b"more\n", "ab")
        self.assertEqual([path], self.probe.queued(1.5))

    def test_a_file_written_while_it_is_scanned_is_queued_again(self):
        # Taken by the worker at its open, and held there (its "scan") while
        # the rest is written: that scan may have read the file before, so the
        # closed write has it queued once more, after the scan.
        path = "/tmp/ev/during.bin"
        os.makedirs(os.path.dirname(path), exist_ok=True)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            self.assertEqual(path, self.probe.next_queued(5.0))
            os.write(fd, b"written while the worker has it\n")
        finally:
            os.close(fd)
        self.assertEqual([path], self.probe.queued(2.0))

    def test_folders_are_not_queued(self):
        os.makedirs("/tmp/ev/folder/sub", exist_ok=True)
        time.sleep(0.3)
        self.probe.queued(0.5)
        fd = os.open("/tmp/ev/folder", os.O_RDONLY | os.O_DIRECTORY)
        os.close(fd)
        os.listdir("/tmp/ev/folder")
        self.assertEqual([], self.probe.queued(1.0))

    def test_exclusions_by_folder_name_and_extension(self):
        skipped = ["/tmp/data/x", "/tmp/a/core", "/tmp/x.tmp"]
        kept = ["/tmp/database/x", "/tmp/a/core.1", "/tmp/x.TMP", "/tmp/tmp"]
        for path in skipped + kept:
            write(path)
        got = self.probe.queued(2.0)
        self.assertEqual(sorted(kept), sorted(set(got)))

    def test_excepted_program_is_skipped(self):
        write("/tmp/ev/source.bin")
        self.probe.queued(1.0)
        # The program writes the file itself and lives on while its events are handled.
        subprocess.run([EXCEPTED, "-c", "echo x > /tmp/ev/by_excepted.bin; sleep 2; true"], check=True)
        self.assertNotIn("/tmp/ev/by_excepted.bin", self.probe.queued(1.0))
        # The same copy by an ordinary program is queued.
        subprocess.run(["/bin/cp", "/tmp/ev/source.bin", "/tmp/ev/by_cp.bin"], check=True)
        self.assertIn("/tmp/ev/by_cp.bin", self.probe.queued(1.5))

    def test_a_name_another_namespace_gives_excludes_nothing(self):
        hers = "/tmp/hers"
        os.makedirs(hers, exist_ok=True)
        os.chown(hers, USER, USER)
        # (what, how she writes it in a user and mount namespace of hers,
        # the name its event gives)
        cases = [
            ("her folder bound over an excluded one",
             f"mount --bind {hers} /tmp/data && echo x > /tmp/data/evil1", "/tmp/data/evil1"),
            ("her file bound at an excluded name",
             f"mount --bind {hers}/evil2 /tmp/x.tmp && echo z >> /tmp/x.tmp", "/tmp/x.tmp"),
        ]
        write("/tmp/x.tmp")  # (excluded here: its own events are not queued)
        write(f"{hers}/evil2")
        os.chown(f"{hers}/evil2", USER, USER)
        self.probe.queued(1.5)  # (judged meanwhile)
        for what, script, shown in cases:
            with self.subTest(what):
                # (Her namespace kept a while: the name an event gives is
                # read while her mounts are there.)
                r = subprocess.run(["unshare", "-Urm", "sh", "-c", script + " && sleep 1.5"], preexec_fn=as_user,
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
                if r.returncode != 0 and b"unshare" in r.stderr:
                    self.skipTest("no user namespaces for users here")
                self.assertEqual(0, r.returncode, r.stderr)
                got = self.probe.queued(2.0)
                self.assertIn(shown, got, got)
        # Root's program in a mount namespace of its own, bound over the
        # excepted program's path, is another program: its writes are queued.
        other = "/tmp/ev/other-shell"
        shutil.copy("/bin/bash", other)
        subprocess.run(["unshare", "-m", "sh", "-c", f'mount --bind {other} {EXCEPTED} && '
                        f'{EXCEPTED} -c "echo x > /tmp/ev/by_bound.bin; sleep 2; true"'], check=True, timeout=30)
        self.assertIn("/tmp/ev/by_bound.bin", self.probe.queued(1.5))


if __name__ == "__main__":
    unittest.main(verbosity=2)
