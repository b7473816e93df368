"""Ransomware decoys in the sandbox, through a probe that runs the monitor's
decoy thread against a scripted q8mdd: one sticky folder with two decoys in
/root, /opt and a login user's home (a user whose home is missing loses only
his own); a program of that user that writes a decoy is ended, copied to
quarantine, deleted and reported, and every decoy is replaced by new ones; a
system program (dd) writing a decoy is only reported; a decoy folder
replaced by a link leads nothing to the folder it points at; switched off,
no decoy folder remains."""

import os
import pwd
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402
from fbclient_test import FAKE_SOCK, FakeServer, i32  # noqa: E402

USER, UID = "q8decoy", 1600
HOME = "/home/q8decoy"
GONE_USER, GONE_UID = "q8gone", 1601
LOG_DIR = "/tmp/decoylog"
TEXT = b"This is a normal decoy file which is created by Talvenor for detecting ransomware.\n"
SIZE = 10485760
NAME = b"Malware/RKW.Ransom"
FILE_RE = re.compile(r"^[A-Za-z0-9]{6}\.jpg$")


# What the scripted q8mdd answers to a quarantine copy (150): 0 done, -1 failed.
QUARANTINE_REPLY = {"value": 0}


def reply(ptype, body):
    if ptype == 150:
        return 151, i32(QUARANTINE_REPLY["value"])
    return ptype + 1, i32(0)


def as_user():
    os.setgid(UID)
    os.setuid(UID)


def run_as_user(*argv):
    subprocess.run(list(argv), check=True, preexec_fn=as_user, timeout=30)


def text(field):
    return field.split(b"\0", 1)[0]


class DecoyProbe:
    """One q8fbmon_probe decoy process; one command a line."""

    def __init__(self):
        exe = os.path.join(q8test.BUILD, "tests", "q8fbmon_probe")
        self.p = subprocess.Popen([exe, "decoy", "--cure", "1", "--kill", "1", "--quarantine", "1",
                                   "--socket", FAKE_SOCK, "--log", LOG_DIR, "--install", "/opt/q8md"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/tmp")
        self.pid = self.p.pid
        code, out = self._result()
        if code != 0:
            raise AssertionError(f"decoy probe did not start: {out}")

    def _result(self):
        out = []
        while True:
            line = self.p.stdout.readline()
            if not line:
                raise AssertionError(f"probe ended: {out}")
            line = line.rstrip("\n")
            if line.startswith("result="):
                return int(line[7:]), out
            out.append(line)

    def ask(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self._result()

    def decoys(self):
        """(folders, files) of the current generation."""
        _, out = self.ask("list")
        return ([l[4:] for l in out if l.startswith("dir=")], [l[5:] for l in out if l.startswith("file=")])

    def off(self):
        self.p.stdin.write("off\n")
        self.p.stdin.flush()
        self._result()
        self.p.stdin.close()
        self.p.wait(timeout=30)
        self.p.stdout.close()


def decoy_folders(pid, parents=("/root", "/opt", HOME)):
    """Folders named as this probe's decoy folders (other login users of the
    machine get theirs too)."""
    pattern = re.compile(rf"^{pid}_\d+$")
    found = []
    for parent in sorted(set(parents) | {"/root", "/opt", HOME}):
        for name in os.listdir(parent):
            if pattern.match(name):
                found.append(os.path.join(parent, name))
    return found


class Decoys(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        with open("/etc/passwd", "a") as f:
            f.write(f"{USER}:x:{UID}:{UID}::{HOME}:/bin/sh\n"
                    f"{GONE_USER}:x:{GONE_UID}:{GONE_UID}::/home/{GONE_USER}:/bin/sh\n")
        q8test.write_file("/etc/login.defs", "UID_MIN\t\t\t 1000\nUID_MAX\t\t\t60000\n")
        os.makedirs(HOME, exist_ok=True)
        os.chown(HOME, UID, UID)
        os.chmod(HOME, 0o755)
        os.makedirs("/opt", exist_ok=True)
        os.makedirs(LOG_DIR, exist_ok=True)

    def setUp(self):
        QUARANTINE_REPLY["value"] = 0
        self.server = FakeServer(reply)
        self.probe = DecoyProbe()

    def tearDown(self):
        if self.probe.p.poll() is None:
            self.probe.off()
        self.server.close()

    def requests(self, ptype):
        return [body for t, body in self.server.requests if t == ptype]

    def home_decoy(self):
        folders, files = self.probe.decoys()
        return [f for f in files if f.startswith(HOME + "/")][0]

    def writer_copy(self):
        """/tmp/w/writer: a copy of dd that belongs to the test user."""
        os.makedirs("/tmp/w", exist_ok=True)
        os.chown("/tmp/w", UID, UID)
        if os.path.lexists("/tmp/w/writer"):
            os.unlink("/tmp/w/writer")
        run_as_user("/bin/cp", "/usr/bin/dd", "/tmp/w/writer")
        return "/tmp/w/writer"

    def start_writer(self, program, target):
        """program writes one byte into target, then waits on its input."""
        p = subprocess.Popen([program, f"of={target}", "conv=notrunc", "bs=1", "status=none"],
                             stdin=subprocess.PIPE, preexec_fn=as_user)
        p.stdin.write(b"x")
        p.stdin.flush()
        return p

    def test_folders_and_files_planted(self):
        folders, files = self.probe.decoys()
        parents = [os.path.dirname(d) for d in folders]
        for parent in ("/opt", "/root", HOME):
            self.assertEqual(1, parents.count(parent), parent)
        self.assertEqual(sorted(folders), sorted(decoy_folders(self.probe.pid, parents)))
        self.assertFalse(os.path.exists(f"/home/{GONE_USER}"))
        for d in folders:
            st = os.lstat(d)
            self.assertTrue(stat.S_ISDIR(st.st_mode), d)
            self.assertEqual(0o1777, stat.S_IMODE(st.st_mode), d)
            self.assertEqual(0, st.st_uid, d)
            names = sorted(os.listdir(d))
            self.assertEqual(2, len(names), d)
            self.assertEqual(sorted(os.path.join(d, n) for n in names),
                             sorted(f for f in files if os.path.dirname(f) == d))
            for n in names:
                self.assertRegex(n, FILE_RE)
                path = os.path.join(d, n)
                st = os.lstat(path)
                self.assertTrue(stat.S_ISREG(st.st_mode), path)
                self.assertEqual(SIZE, st.st_size, path)
                self.assertEqual(0o666, stat.S_IMODE(st.st_mode), path)
                with open(path, "rb") as f:
                    self.assertEqual(TEXT + b"\0" * 16, f.read(len(TEXT) + 16))

    def test_writer_ended_quarantined_deleted_reported_and_decoys_rearmed(self):
        old_folders, old_files = self.probe.decoys()
        writer = self.writer_copy()
        p = self.start_writer(writer, self.home_decoy())
        try:
            p.wait(timeout=5)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stdin.close()
        self.assertEqual(-signal.SIGTERM, p.returncode)
        self.assertTrue(q8test.wait_for(lambda: self.requests(152), timeout=5))
        self.assertFalse(os.path.lexists(writer))
        kinds = [t for t, _ in self.server.requests if t in (148, 150, 152)]
        self.assertEqual([150, 148, 152], kinds)
        q = self.requests(150)[0]
        self.assertEqual(1, struct.unpack_from("=i", q, 0)[0])
        self.assertEqual(NAME, text(q[4:1028]))
        self.assertEqual(writer.encode(), text(q[1028:]))
        v = self.requests(148)[0]
        self.assertEqual((NAME, writer.encode(), 3), (text(v[:1024]), text(v[1024:5120]),
                                                      struct.unpack_from("=i", v, 5120)[0]))

        def rearmed():
            folders, files = self.probe.decoys()
            return len(folders) == len(old_folders) and len(files) == len(old_files) \
                and not set(folders) & set(old_folders) \
                and not {os.path.basename(f) for f in files} & {os.path.basename(f) for f in old_files}
        self.assertTrue(q8test.wait_for(rearmed, timeout=3))
        for d in old_folders:
            self.assertFalse(os.path.lexists(d), d)
        self.assertIn(f"[Detected] Process : {writer}", q8test.logcat(os.path.join(LOG_DIR, "q8fbmond_ds_virus.log")))

    def test_system_program_only_reported(self):
        p = self.start_writer("/usr/bin/dd", self.home_decoy())
        try:
            self.assertTrue(q8test.wait_for(lambda: self.requests(148), timeout=5))
            time.sleep(0.3)
            self.assertIsNone(p.poll(), "dd was stopped")
        finally:
            p.stdin.close()
            p.wait(timeout=10)
        self.assertEqual(0, p.returncode)
        self.assertTrue(os.path.exists("/usr/bin/dd"))
        v = self.requests(148)
        self.assertEqual(1, len(v))
        self.assertEqual((b"/usr/bin/dd", 4), (text(v[0][1024:5120]), struct.unpack_from("=i", v[0], 5120)[0]))
        self.assertEqual([], self.requests(150))
        self.assertEqual([], self.requests(152))

    def test_folder_replaced_by_link_leads_nowhere(self):
        victim = os.path.join(HOME, "victim")
        count = len(self.probe.decoys()[0])
        decoy = self.home_decoy()
        folder, name = os.path.split(decoy)
        moved = os.path.join(HOME, "moved")
        # The victim holds files of the decoys' names and one of its own.
        run_as_user("/bin/mkdir", "-p", victim)
        for n in (name, "precious.txt"):
            run_as_user("/bin/sh", "-c", f"echo precious > {victim}/{n}")
        run_as_user("/bin/mv", folder, moved)
        run_as_user("/bin/ln", "-s", victim, folder)
        writer = self.writer_copy()
        p = self.start_writer(writer, os.path.join(moved, name))
        try:
            p.wait(timeout=5)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stdin.close()
        self.assertEqual(-signal.SIGTERM, p.returncode)
        self.assertTrue(q8test.wait_for(lambda: self.requests(152), timeout=5))

        def rearmed():
            folders, _ = self.probe.decoys()
            return len(folders) == count and folder not in folders
        self.assertTrue(q8test.wait_for(rearmed, timeout=3))
        self.assertEqual(sorted([name, "precious.txt"]), sorted(os.listdir(victim)))
        for n in (name, "precious.txt"):
            with open(os.path.join(victim, n)) as f:
                self.assertEqual("precious\n", f.read())
        self.assertEqual(victim, os.readlink(folder))
        # The real folder, renamed, went with its decoys.
        self.assertFalse(os.path.lexists(moved))
        os.unlink(folder)
        shutil.rmtree(victim)

    def test_options_decide_what_a_hit_does(self):
        # (cure, kill, quarantine, reply to 150) -> writer ended, program kept,
        # requests sent, virus-log type.
        cases = [
            ((0, 1, 1, 0), False, True, [148], 4),
            ((1, 0, 0, 0), False, False, [148, 152], 3),
            ((1, 1, 0, 0), True, False, [148, 152], 3),
            # Never deleted without its copy: kept and reported as not cleaned.
            ((1, 1, 1, -1), True, True, [150, 150, 150, 148], 2),
        ]
        for (cure, kill, quarantine, copy), ended, kept, kinds, vtype in cases:
            with self.subTest(cure=cure, kill=kill, quarantine=quarantine, copy=copy):
                self.probe.ask(f"cure {cure} {kill} {quarantine}")
                QUARANTINE_REPLY["value"] = copy
                before = len(self.server.requests)
                old_folders, _ = self.probe.decoys()
                writer = self.writer_copy()
                p = self.start_writer(writer, self.home_decoy())
                try:
                    self.assertTrue(q8test.wait_for(lambda: self.requests(148), timeout=5))
                    time.sleep(0.3)
                    sent = self.server.requests[before:]
                    self.assertEqual(kinds, [t for t, _ in sent])
                    v = [b for t, b in sent if t == 148][0]
                    self.assertEqual((writer.encode(), vtype),
                                     (text(v[1024:5120]), struct.unpack_from("=i", v, 5120)[0]))
                    self.assertEqual(ended, p.poll() is not None)
                    if ended:
                        self.assertEqual(-signal.SIGTERM, p.returncode)
                    self.assertEqual(kept, os.path.exists(writer))
                finally:
                    if p.poll() is None:
                        p.kill()
                    p.wait()
                    p.stdin.close()
                    del self.server.requests[:]
                self.assertTrue(q8test.wait_for(lambda: not set(self.probe.decoys()[0]) & set(old_folders),
                                                timeout=3))

    def test_switched_off_leaves_no_folder(self):
        folders, _ = self.probe.decoys()
        parents = [os.path.dirname(d) for d in folders]
        self.assertEqual(sorted(folders), decoy_folders(self.probe.pid, parents))
        self.probe.off()
        self.assertEqual(0, self.probe.p.returncode)
        self.assertEqual([], decoy_folders(self.probe.pid, parents))


if __name__ == "__main__":
    unittest.main(verbosity=2)
