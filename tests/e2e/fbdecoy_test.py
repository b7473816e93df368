"""Ransomware decoys in the sandbox, through a probe that runs the monitor's
decoy thread against a scripted q8mdd: one sticky folder with two decoys in
/root, /opt and a login user's home (a user whose home is missing loses only
his own); a program of that user that writes a decoy is ended, copied to
quarantine, deleted and reported, and every decoy is replaced by new ones; a
system program writing a decoy (dd, a python3 script, a root program in
root-only folders) is ended too, its program kept, while root's program in
/tmp is ended, copied and deleted like any other; a writer that ended before
its event was read is still reported, with the decoy it wrote; a program
named with a line break leaves whole log lines; a decoy one user linked into
a shared folder, written there by another user's program, is logged and
replaced and nobody is acted against; a decoy written by its user in its
folder moved away is a hit all the same (a link put in the folder's place
leads nothing to the folder it points at); a decoy counts only against its
own users: a symbolic link one
user puts in a group folder to her decoy (or to one in /opt), or a
descriptor of an /opt decoy she hands to another user's service, turns
nothing against that user's program, while the /opt decoys catch users
without decoys of their own (nobody, a user whose home is missing); every
process of a burst that writes a decoy (ten or a hundred released together)
is ended before it is done, not only the first, however long each
quarantine copy takes; switched off, no decoy folder remains, not even one
a killed run left. Then the real monitor: killed with its decoys planted,
started again and stopped, it leaves no decoy folder and nothing else is
removed; killed ten times at random steps (while planting, with a hit being
handled, with a decoy written and not yet read), it leaves at most the new
decoy folder in each parent, and the next ransomware of two users is
stopped.

The machine's /usr is the sandbox's /usr: it is made read-only in the
sandbox's own mount namespace before any writer runs, so that even a monitor
gone wrong could not remove one of its programs, and the tests check that
its programs are untouched."""

import os
import pwd
import random
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402
from q8test import FAKE_SOCK, FakeServer, i32  # noqa: E402

USER, UID = "q8decoy", 1600
HOME = "/home/q8decoy"
GONE_USER, GONE_UID = "q8gone", 1601
# Two ordinary users and a sticky folder they share, on the file system of
# their homes (and so of the decoys in them).
ALICE, ALICE_UID, ALICE_HOME = "q8alice", 1500, "/home/q8alice"
BOB, BOB_UID, BOB_HOME = "q8bob", 1501, "/home/q8bob"
SHARED = "/home/shared"
# A group folder of both (setgid, not sticky): links in it are followed
# whoever made them.
PROJ, PROJ_GID = "/home/proj", 1502
NOBODY_UID = 65534
LOG_DIR = "/tmp/decoylog"
TEXT = b"This is a normal decoy file which is created by Talvenor for detecting ransomware.\n"
SIZE = 10485760
NAME = b"Malware/RKW.Ransom"
FILE_RE = re.compile(r"^[A-Za-z0-9]{6}\.jpg$")
FOLDER_RE = re.compile(r"^[1-9]\d*_\d+$")
# How soon a writer of a decoy must be ended once its write is done.
ENDED_WITHIN = 1.0
PYTHON = os.path.realpath("/usr/bin/python3")
SYSTEM_PROGRAMS = ("/usr/bin/dd", PYTHON)
# Virus-log types: not cleaned, cleaned, only reported.
NOT_CLEANED, CLEANED, REPORTED = 2, 3, 4
_usr_guarded = []


def identity(path):
    st = os.stat(path)
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns, st.st_mode, st.st_uid)


def is_system_program(path):
    """Root's file, writable by neither group nor others, in folders that are
    all root's and writable by neither group nor others from "/" down."""
    def root_only(st):
        return st.st_uid == 0 and not st.st_mode & 0o022
    path = os.path.realpath(path)
    folders = ["/"]
    for name in os.path.dirname(path).split("/"):
        if name:
            folders.append(os.path.join(folders[-1], name))
    return root_only(os.lstat(path)) and all(root_only(os.lstat(f)) for f in folders)


def guard_system_programs():
    """Makes /usr read-only in this sandbox's mount namespace (the machine's
    /usr is not touched) and checks that the programs the tests run are system
    programs by the rule of ownership and write access; fails loudly
    otherwise. Returns their identities, to be compared after the tests."""
    if not _usr_guarded:
        if os.environ.get("Q8_IN_SANDBOX") != "1":
            raise AssertionError("refusing to run writers outside the sandbox")
        subprocess.run(["mount", "--bind", "/usr", "/usr"], check=True)
        subprocess.run(["mount", "-o", "remount,bind,ro", "/usr"], check=True)
        _usr_guarded.append(True)
    for path in SYSTEM_PROGRAMS:
        if not os.statvfs(path).f_flag & os.ST_RDONLY:
            raise AssertionError(f"{path} is writable in the sandbox")
        if not is_system_program(path):
            raise AssertionError(f"{path} is not root's in root-only folders: not a system program here")
    return {path: identity(path) for path in SYSTEM_PROGRAMS}


# What the scripted q8mdd answers to a quarantine copy (150): 0 done, -1
# failed; and how long it takes to (a real copy of a program of some
# megabytes, written and synced, takes a while).
QUARANTINE_REPLY = {"value": 0, "seconds": 0}


def reply(ptype, body):
    if ptype == 150:
        time.sleep(QUARANTINE_REPLY["seconds"])
        return 151, i32(QUARANTINE_REPLY["value"])
    return ptype + 1, i32(0)


def as_uid(uid, groups=()):
    def switch():
        os.setgroups(list(groups))
        os.setgid(uid)
        os.setuid(uid)
    return switch


as_user = as_uid(UID)


def run_as(uid, *argv, groups=()):
    subprocess.run(list(argv), check=True, preexec_fn=as_uid(uid, groups), timeout=30)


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


def login_homes():
    """/root, /opt and the home folders the monitor plants decoys in (with
    UID_MIN 1000 and UID_MAX 60000). Each must lie in a tree the sandbox keeps
    to itself, or the test refuses to run the monitor."""
    homes = {"/root", "/opt"}
    for pw in pwd.getpwall():
        if 1000 <= pw.pw_uid < 60000 and os.path.isdir(pw.pw_dir):
            if not pw.pw_dir.startswith(("/home/", "/root/", "/opt/", "/tmp/")):
                raise AssertionError(f"home {pw.pw_dir} of {pw.pw_name} is outside the sandbox's own trees")
            homes.add(pw.pw_dir)
    return sorted(homes)


def any_decoy_folders(parents):
    """Every root-owned entry named as a decoy folder of any pid."""
    found = []
    for parent in parents:
        for name in os.listdir(parent):
            path = os.path.join(parent, name)
            if FOLDER_RE.match(name) and os.lstat(path).st_uid == 0:
                found.append(path)
    return sorted(found)


def log_lines(path):
    """The lines of a monitor log; each must be one whole record line."""
    text = q8test.logcat(path, check=True)
    lines = text.splitlines()
    for line in lines:
        if not re.match(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[[A-Z]+\]", line):
            raise AssertionError(f"{path}: a line that is not a whole log line: {line!r}")
    return lines


def write_script():
    """/tmp/w/enc.py FILE: a python3 script of the test user that says it
    runs, opens FILE when told (an open for writing is a hit of its own) and
    writes one byte into it, then waits on its input."""
    os.makedirs("/tmp/w", exist_ok=True)
    os.chown("/tmp/w", UID, UID)
    q8test.write_file("/tmp/w/enc.py", "import sys\n"
                      "print('running', flush=True)\n"
                      "sys.stdin.readline()\n"
                      "with open(sys.argv[1], 'r+b') as f:\n"
                      "    f.write(b'x')\n"
                      "    f.flush()\n"
                      "    sys.stdin.read()\n")


def reap(p):
    """Ends p if it still runs, waits for it and closes its pipes."""
    if p.poll() is None:
        p.kill()
    p.wait()
    for f in (p.stdin, p.stdout):
        if f:
            f.close()


def start_script(decoy, uid=UID):
    """The script writing decoy, run by uid; returns once its write is under way."""
    p = subprocess.Popen([PYTHON, "/tmp/w/enc.py", decoy], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         preexec_fn=as_uid(uid))
    if p.stdout.readline() != b"running\n":
        p.kill()
        p.wait()
        raise AssertionError("the script did not start")
    p.stdin.write(b"go\n")
    p.stdin.flush()
    return p


# A user's log service: listens on a socket (given mode 0666), writes a line
# into each descriptor handed to it, says so, and waits on its input.
SERVICE_SCRIPT = """import array, os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o666)
s.listen(1)
print("listening", flush=True)
c, _ = s.accept()
fds = array.array("i")
msg, anc, _, _ = c.recvmsg(16, socket.CMSG_SPACE(fds.itemsize))
for level, kind, data in anc:
    if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
        fds.frombytes(data[:len(data) - len(data) % fds.itemsize])
for fd in fds:
    os.write(fd, b"service started\\n")
c.sendall(b"ok")
print("wrote", flush=True)
sys.stdin.read()
"""

# Opens FILE for writing and hands the descriptor to the service at SOCKET.
HANDER_SCRIPT = """import os, socket, sys
fd = os.open(sys.argv[1], os.O_WRONLY)
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[2])
socket.send_fds(s, [b"log"], [fd])
print(s.recv(16).decode(), flush=True)
"""


# One worker of a burst: says it is ready, waits for its gate (a pipe) to
# close, writes a decoy of the current ones in HOME (looked for then, as
# ransomware walking the home would; a file named after its pid says so
# before its open for writing, which is a hit of its own, and goes again when
# that open fails; none when it finds none that opens), then writes 200
# files of its own, 40 ms apart.
BURST_SCRIPT = """import os, re, sys, time
home, out, gate = sys.argv[1], sys.argv[2], int(sys.argv[3])
folder_re = re.compile(r"^[1-9][0-9]*_[0-9]+$")
print("ready", flush=True)
os.read(gate, 1)
fd = None
marker = os.path.join(out, "%d.decoy" % os.getpid())
for d in sorted(d for d in os.listdir(home) if folder_re.match(d)):
    try:
        path = os.path.join(home, d, sorted(os.listdir(os.path.join(home, d)))[0])
    except (OSError, IndexError):
        continue
    open(marker, "w").close()
    try:
        fd = os.open(path, os.O_WRONLY)
        break
    except OSError:
        os.unlink(marker)
if fd is not None:
    os.pwrite(fd, b"encrypted", 0)
for i in range(200):
    with open(os.path.join(out, "%d.%d" % (os.getpid(), i)), "w") as f:
        f.write("encrypted")
    time.sleep(0.04)
"""


def decoy_copy(path, uid=0):
    """A file as a decoy is: the text, then zeros to its length."""
    with open(path, "wb") as f:
        f.write(TEXT)
        f.truncate(SIZE)
    os.chmod(path, 0o666)
    os.chown(path, uid, uid)


def plant_look_alikes():
    """Entries that look like decoy folders: a user's folder holding a decoy
    copy, a root folder holding a decoy and a file of somebody's (a killed
    monitor's folder: its decoy goes, the file and so the folder stay), and a
    link to a root folder of decoy copies."""
    a = {"user": os.path.join(HOME, "5_6"), "other": "/opt/8_9", "target": "/root/keep", "link": "/root/10_11"}
    for key in ("user", "other", "target"):
        os.makedirs(a[key])
        os.chmod(a[key], 0o1777)
    os.chown(a["user"], UID, UID)
    decoy_copy(os.path.join(a["user"], "abcdef.jpg"), UID)
    decoy_copy(os.path.join(a["other"], "abcdef.jpg"))
    q8test.write_file(os.path.join(a["other"], "precious.txt"), "mine")
    decoy_copy(os.path.join(a["target"], "abcdef.jpg"))
    decoy_copy(os.path.join(a["target"], "ghijkl.jpg"))
    os.symlink(a["target"], a["link"])
    return a


def check_look_alikes(test, a):
    test.assertEqual(["abcdef.jpg"], sorted(os.listdir(a["user"])))
    test.assertEqual(["precious.txt"], sorted(os.listdir(a["other"])))
    test.assertEqual(a["target"], os.readlink(a["link"]))
    test.assertEqual(["abcdef.jpg", "ghijkl.jpg"], sorted(os.listdir(a["target"])))


def remove_look_alikes(a):
    os.unlink(a["link"])
    for key in ("user", "other", "target"):
        shutil.rmtree(a[key])


class ProbeCase(unittest.TestCase):
    """The decoy thread under test (the probe) with a scripted q8mdd, one of
    each per test; setUpClass sets cls.system_programs (guard_system_programs),
    checked unchanged at the end."""

    @classmethod
    def tearDownClass(cls):
        for path, ident in cls.system_programs.items():
            if identity(path) != ident:
                raise AssertionError(f"{path} was changed")

    def setUp(self):
        QUARANTINE_REPLY["value"] = 0
        QUARANTINE_REPLY["seconds"] = 0
        self.server = FakeServer(reply)
        self.probe = DecoyProbe()

    def tearDown(self):
        if self.probe.p.poll() is None:
            self.probe.off()
        self.server.close()

    def requests(self, ptype):
        return [body for t, body in self.server.requests if t == ptype]


class Decoys(ProbeCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        with open("/etc/passwd", "a") as f:
            f.write(f"{USER}:x:{UID}:{UID}::{HOME}:/bin/sh\n"
                    f"{GONE_USER}:x:{GONE_UID}:{GONE_UID}::/home/{GONE_USER}:/bin/sh\n"
                    f"{ALICE}:x:{ALICE_UID}:{ALICE_UID}::{ALICE_HOME}:/bin/sh\n"
                    f"{BOB}:x:{BOB_UID}:{BOB_UID}::{BOB_HOME}:/bin/sh\n")
        with open("/etc/group", "a") as f:
            f.write(f"{ALICE}:x:{ALICE_UID}:\n{BOB}:x:{BOB_UID}:\nq8proj:x:{PROJ_GID}:{ALICE},{BOB}\n")
        q8test.write_file("/etc/login.defs", "UID_MIN\t\t\t 1000\nUID_MAX\t\t\t60000\n")
        os.makedirs(HOME, exist_ok=True)
        os.chown(HOME, UID, UID)
        os.chmod(HOME, 0o755)
        for home, uid in ((ALICE_HOME, ALICE_UID), (BOB_HOME, BOB_UID)):
            os.makedirs(home, exist_ok=True)
            os.chown(home, uid, uid)
            os.chmod(home, 0o700)
        os.makedirs(SHARED, exist_ok=True)
        os.chmod(SHARED, 0o1777)
        os.makedirs(PROJ, exist_ok=True)
        os.chown(PROJ, 0, PROJ_GID)
        os.chmod(PROJ, 0o2775)
        if pwd.getpwuid(NOBODY_UID).pw_name != "nobody":
            raise AssertionError("no user nobody here")
        os.makedirs("/opt", exist_ok=True)
        os.makedirs(LOG_DIR, exist_ok=True)
        cls.system_programs = guard_system_programs()


    def home_decoy(self):
        folders, files = self.probe.decoys()
        return [f for f in files if f.startswith(HOME + "/")][0]

    def writer_copy(self, name="writer", uid=UID, folder="/tmp/w"):
        """FOLDER/NAME: a copy of dd that belongs to user uid, as its folder."""
        os.makedirs(folder, exist_ok=True)
        os.chown(folder, uid, uid)
        path = os.path.join(folder, name)
        if os.path.lexists(path):
            os.unlink(path)
        run_as(uid, "/bin/cp", "/usr/bin/dd", path)
        return path

    def start_writer(self, program, target, user=True, uid=UID):
        """program writes one byte into target, then waits on its input."""
        p = subprocess.Popen([program, f"of={target}", "conv=notrunc", "bs=1", "status=none"],
                             stdin=subprocess.PIPE, preexec_fn=as_uid(uid) if user else None)
        try:
            os.write(p.stdin.fileno(), b"x")
        except BrokenPipeError:
            pass  # ended already at its open for writing, a hit of its own
        return p

    def wait_rearmed(self, old_folders):
        self.assertTrue(q8test.wait_for(lambda: not set(self.probe.decoys()[0]) & set(old_folders), timeout=5))

    def assert_ended(self, p):
        """p is ended by the monitor within ENDED_WITHIN of its write."""
        try:
            self.assertTrue(q8test.wait_for(lambda: p.poll() is not None, timeout=ENDED_WITHIN, step=0.01),
                            "the writer was not ended in time")
            self.assertEqual(-signal.SIGKILL, p.returncode)
        finally:
            reap(p)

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
            reap(p)
        self.assertEqual(-signal.SIGKILL, p.returncode)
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
        self.assertTrue(q8test.wait_for(rearmed, timeout=30))
        # (The replaced folders go after the new ones are in, off the event thread.)
        self.assertTrue(q8test.wait_for(lambda: not any(os.path.lexists(d) for d in old_folders), timeout=60),
                        [d for d in old_folders if os.path.lexists(d)])
        self.assertIn(f"[Detected] Process : {writer}", q8test.logcat(os.path.join(LOG_DIR, "q8fbmond_ds_virus.log")))

    def test_system_programs_writing_a_decoy_are_ended_and_kept(self):
        os.makedirs("/root/q8sys", exist_ok=True)
        os.chmod("/root/q8sys", 0o755)
        shutil.copy("/usr/bin/dd", "/root/q8sys/writer")
        self.addCleanup(shutil.rmtree, "/root/q8sys")
        if not is_system_program("/root/q8sys/writer"):
            raise AssertionError("/root/q8sys/writer is not root's in root-only folders here")
        write_script()

        def root_program(decoy):
            return self.start_writer("/root/q8sys/writer", decoy, user=False)

        def user_dd(decoy):
            return self.start_writer("/usr/bin/dd", decoy)

        # (what, start the writer, its program, the path text of its row)
        cases = [
            ("a root program in root-only folders", root_program, "/root/q8sys/writer", "/root/q8sys/writer"),
            ("a python3 script of a user", start_script, PYTHON, f"{PYTHON} (script: /tmp/w/enc.py)"),
            ("dd of a user", user_dd, "/usr/bin/dd", "/usr/bin/dd"),
        ]
        for what, start, program, row in cases:
            with self.subTest(what):
                before = identity(program)
                old_folders, _ = self.probe.decoys()
                decoy = self.home_decoy()
                try:
                    self.assert_ended(start(decoy))
                    self.assertTrue(q8test.wait_for(lambda: self.requests(148), timeout=5))
                    v = self.requests(148)
                    self.assertEqual(1, len(v))
                    self.assertEqual((row.encode(), REPORTED),
                                     (text(v[0][1024:5120]), struct.unpack_from("=i", v[0], 5120)[0]))
                    self.assertEqual([], self.requests(150))
                    self.assertEqual([], self.requests(152))
                    self.assertEqual(before, identity(program))
                    virus = log_lines(os.path.join(LOG_DIR, "q8fbmond_ds_virus.log"))
                    self.assertIn(f"[Detected] Decoy File : {decoy} ", "\n".join(virus))
                finally:
                    # The next case writes a decoy of the next generation.
                    self.wait_rearmed(old_folders)
                    del self.server.requests[:]
        self.assertIn("[Detected] Script : /tmp/w/enc.py ",
                      q8test.logcat(os.path.join(LOG_DIR, "q8fbmond_ds_virus.log")))

    def test_root_program_in_tmp_is_ended_quarantined_and_removed(self):
        # /tmp is root's, but anybody may put a file there: root's program in
        # it is no system program.
        self.assertEqual(0o1777, stat.S_IMODE(os.stat("/tmp").st_mode))
        os.makedirs("/tmp/rootw", exist_ok=True)
        os.chmod("/tmp/rootw", 0o755)
        writer = "/tmp/rootw/evil"
        shutil.copy("/usr/bin/dd", writer)
        self.assertEqual(0, os.stat(writer).st_uid)
        old_folders, _ = self.probe.decoys()
        self.assert_ended(self.start_writer(writer, self.home_decoy(), user=False))
        self.assertTrue(q8test.wait_for(lambda: self.requests(152), timeout=5))
        self.assertFalse(os.path.lexists(writer))
        self.assertEqual([150, 148, 152], [t for t, _ in self.server.requests if t in (148, 150, 152)])
        self.assertEqual(writer.encode(), text(self.requests(150)[0][1028:]))
        v = self.requests(148)[0]
        self.assertEqual((NAME, writer.encode(), CLEANED), (text(v[:1024]), text(v[1024:5120]),
                                                            struct.unpack_from("=i", v, 5120)[0]))
        self.wait_rearmed(old_folders)

    def test_decoy_linked_into_a_shared_folder_is_replaced_and_nobody_acted_against(self):
        old_folders, files = self.probe.decoys()
        decoy = [f for f in files if f.startswith(ALICE_HOME + "/")][0]
        # (Folders: on an overlay, files may show the device of their layer.)
        self.assertEqual(os.stat(SHARED).st_dev, os.stat(os.path.dirname(decoy)).st_dev,
                         "the shared folder is not on the decoy's file system")
        # The first user links her decoy into the shared folder, under a name
        # the second user's program writes to.
        shared_name = os.path.join(SHARED, "bob.log")
        self.addCleanup(lambda: os.path.lexists(shared_name) and os.unlink(shared_name))
        run_as(ALICE_UID, "/bin/ln", decoy, shared_name)
        logger = os.path.join(BOB_HOME, "bin", "logger")
        run_as(BOB_UID, "/bin/mkdir", "-p", os.path.dirname(logger))
        run_as(BOB_UID, "/bin/cp", "/usr/bin/dd", logger)
        self.addCleanup(shutil.rmtree, os.path.dirname(logger))
        before = identity(logger)
        p = subprocess.Popen([logger, f"of={shared_name}", "oflag=append", "conv=notrunc", "bs=1", "status=none"],
                             stdin=subprocess.PIPE, preexec_fn=as_uid(BOB_UID))
        try:
            p.stdin.write(b"x")
            p.stdin.flush()
            scan_log = os.path.join(LOG_DIR, "q8fbmond_ds_scan.log")
            aimed = (f"Decoy File of Another User : '{decoy}' written by pid {p.pid} (uid {BOB_UID}) : {logger}"
                     f" written through '{shared_name}'")
            self.assertTrue(q8test.wait_for(lambda: aimed in q8test.logcat(scan_log), timeout=30),
                            q8test.logcat(scan_log))
            # New decoys in place of every old one.
            self.wait_rearmed(old_folders)
            folders, _ = self.probe.decoys()
            self.assertEqual(len(old_folders), len(folders))
            # (The replaced folders go after the new ones are in, off the event thread.)
            self.assertTrue(q8test.wait_for(lambda: not any(os.path.lexists(d) for d in old_folders), timeout=60),
                            [d for d in old_folders if os.path.lexists(d)])
            # The writer was handled before the decoys were replaced: it runs
            # on, its program is untouched, and no row names it.
            self.assertIsNone(p.poll(), "the second user's program was ended")
            self.assertEqual(before, identity(logger))
            self.assertEqual(SIZE + 1, os.stat(shared_name).st_size, "the program's write")
            self.assertEqual([], [t for t, _ in self.server.requests if t in (148, 150, 152)])
            self.assertNotIn(logger, q8test.logcat(os.path.join(LOG_DIR, "q8fbmond_ds_virus.log")))
        finally:
            reap(p)

    def assert_aimed_elsewhere(self, p, program, before, decoy, uid, old_folders):
        """p, of user uid, wrote decoy, which does not count against him: the
        write is logged with his pid and user, the decoys are replaced, and p
        runs on with its program untouched and no row naming it."""
        scan_log = os.path.join(LOG_DIR, "q8fbmond_ds_scan.log")
        line = f"Decoy File of Another User : '{decoy}' written by pid {p.pid} (uid {uid}) : {program}"
        self.assertTrue(q8test.wait_for(lambda: line in q8test.logcat(scan_log), timeout=5), q8test.logcat(scan_log))
        self.wait_rearmed(old_folders)
        # The replaced folders go on the re-arm thread after the new ones are in.
        self.assertTrue(q8test.wait_for(lambda: not any(os.path.lexists(d) for d in old_folders), timeout=60),
                        [d for d in old_folders if os.path.lexists(d)])
        self.assertIsNone(p.poll(), "the user's program was ended")
        self.assertEqual(before, identity(program))
        self.assertEqual([], [t for t, _ in self.server.requests if t in (148, 150, 152)])
        self.assertNotIn(program, q8test.logcat(os.path.join(LOG_DIR, "q8fbmond_ds_virus.log")))

    def bobs_program(self, name, source="/usr/bin/dd"):
        """~q8bob/bin/NAME, his own copy of source (removed at the end)."""
        path = os.path.join(BOB_HOME, "bin", name)
        run_as(BOB_UID, "/bin/mkdir", "-p", os.path.dirname(path))
        run_as(BOB_UID, "/bin/cp", source, path)
        self.addCleanup(lambda: os.path.lexists(path) and os.unlink(path))
        return path

    def test_link_in_a_group_folder_to_a_decoy_turns_nothing_against_another_user(self):
        # Alice lets others through her home, so that a link to her own decoy
        # leads somewhere for them.
        run_as(ALICE_UID, "/bin/chmod", "711", ALICE_HOME)
        self.addCleanup(os.chmod, ALICE_HOME, 0o700)
        logger = self.bobs_program("logger")
        link = os.path.join(PROJ, "bob.log")
        for kind in (ALICE_HOME, "/opt"):
            with self.subTest(decoy_in=kind):
                old_folders, files = self.probe.decoys()
                decoy = [f for f in files if f.startswith(kind + "/")][0]
                # Alice, in the group, puts the link where bob's program logs.
                run_as(ALICE_UID, "/bin/ln", "-sfn", decoy, link, groups=[PROJ_GID])
                before = identity(logger)
                p = subprocess.Popen([logger, f"of={link}", "oflag=append", "conv=notrunc", "bs=1", "status=none"],
                                     stdin=subprocess.PIPE, preexec_fn=as_uid(BOB_UID, [PROJ_GID]))
                try:
                    p.stdin.write(b"x")
                    p.stdin.flush()
                    self.assert_aimed_elsewhere(p, logger, before, decoy, BOB_UID, old_folders)
                finally:
                    reap(p)
                    os.unlink(link)

    def test_descriptor_handed_to_another_users_service_turns_nothing_against_it(self):
        # Bob's log service: his own copy of python3 running his script; it
        # writes a line into every descriptor it is handed, then waits.
        service = self.bobs_program("logsvc", PYTHON)
        script = os.path.join(BOB_HOME, "bin", "logsvc.py")
        sock = os.path.join(PROJ, "logsvc.sock")
        q8test.write_file(script, SERVICE_SCRIPT)
        os.chown(script, BOB_UID, BOB_UID)
        self.addCleanup(lambda: os.path.lexists(sock) and os.unlink(sock))
        svc = subprocess.Popen([service, script, sock], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               preexec_fn=as_uid(BOB_UID, [PROJ_GID]))
        try:
            self.assertEqual(b"listening\n", svc.stdout.readline())
            old_folders, files = self.probe.decoys()
            decoy = [f for f in files if f.startswith("/opt/")][0]
            before = identity(service)
            # Alice opens a decoy every user can reach and hands it to bob's service.
            r = subprocess.run([PYTHON, "-c", HANDER_SCRIPT, decoy, sock], preexec_fn=as_uid(ALICE_UID, [PROJ_GID]),
                               capture_output=True, timeout=30)
            self.assertEqual((0, b"ok\n"), (r.returncode, r.stdout), r.stderr)
            self.assertEqual(b"wrote\n", svc.stdout.readline())
            self.assert_aimed_elsewhere(svc, service, before, decoy, BOB_UID, old_folders)
        finally:
            reap(svc)

    def test_opt_decoys_count_against_users_without_decoys_of_their_own(self):
        write_script()
        # (what, the writer's user, start it on a decoy -> (process, program,
        # the program's identity), its row's path text ("P": the program) and
        # type, or None when the decoy does not count against the writer).
        # The identity is read before the writer starts: the monitor may have
        # removed its program by the time it could be read after.
        def script(uid):
            return lambda decoy: (start_script(decoy, uid), PYTHON, identity(PYTHON))

        def own_dd(uid, folder):
            def start(decoy):
                program = self.writer_copy(uid=uid, folder=folder)
                before = identity(program)
                return self.start_writer(program, decoy, uid=uid), program, before
            return start
        cases = [
            ("a service account's script (nobody)", NOBODY_UID, script(NOBODY_UID),
             (f"{PYTHON} (script: /tmp/w/enc.py)", REPORTED)),
            ("a login user whose home got no decoy", GONE_UID, own_dd(GONE_UID, "/tmp/wg"), ("P", CLEANED)),
            ("a login user with decoys of his own", UID, own_dd(UID, "/tmp/w"), None),
        ]
        for what, uid, start, row in cases:
            with self.subTest(what):
                for _ in range(3):
                    old_folders, files = self.probe.decoys()
                    decoy = [f for f in files if f.startswith("/opt/")][0]
                    p, program, before = start(decoy)
                    # A decoy replaced between its pick and the writer's open (the last
                    # case's writer, ending, may set off one more replacement) leaves
                    # nothing for this case to judge: a decoy of the new ones is taken.
                    if (row is None or not q8test.wait_for(lambda: p.poll() is not None, timeout=2, step=0.01)
                            or p.returncode != 1 or os.path.exists(decoy)):
                        break
                    reap(p)
                try:
                    if row is None:
                        self.assert_aimed_elsewhere(p, program, before, decoy, uid, old_folders)
                        continue
                    self.assert_ended(p)
                    self.assertTrue(q8test.wait_for(lambda: self.requests(148), timeout=5))
                    v = self.requests(148)
                    self.assertEqual(1, len(v))
                    path_text, vtype = row
                    self.assertEqual((program if path_text == "P" else path_text).encode(), text(v[0][1024:5120]))
                    self.assertEqual(vtype, struct.unpack_from("=i", v[0], 5120)[0])
                    self.assertEqual(vtype == REPORTED, os.path.exists(program), "system programs are kept")
                    if vtype == CLEANED:
                        # A cleaned writer's statistics row follows its virus-log row; it
                        # belongs to this case and must not reach the next one's requests.
                        self.assertTrue(q8test.wait_for(lambda: self.requests(152), timeout=10))
                    self.wait_rearmed(old_folders)
                finally:
                    reap(p)
                    del self.server.requests[:]

    def test_every_writer_of_a_burst_is_ended(self):
        # Ten, then a hundred processes of one program of alice's, released
        # together: each writes one of her decoys as it finds them (so
        # replaced ones too), then 200 files of its own, a little at a time.
        # Every one that wrote a decoy is ended before it is done, however
        # many there are.
        worker = os.path.join(ALICE_HOME, "bin", "worker")
        run_as(ALICE_UID, "/bin/mkdir", "-p", os.path.dirname(worker))
        self.addCleanup(shutil.rmtree, os.path.dirname(worker))
        script = os.path.join(ALICE_HOME, "bin", "burst.py")
        q8test.write_file(script, BURST_SCRIPT)
        os.chown(script, ALICE_UID, ALICE_UID)
        # Each quarantine copy takes as long as a real one of a program; the
        # writers are stopped all the same.
        QUARANTINE_REPLY["seconds"] = 0.1
        for count in (10, 100):
            for run in range(3):
                with self.subTest(count=count, run=run + 1):
                    old_folders, _ = self.probe.decoys()
                    try:
                        self.burst(count, worker, script)
                    finally:
                        self.wait_rearmed(old_folders)
                        del self.server.requests[:]

    def burst(self, count, worker, script):
        # Her program afresh: the last burst had it removed.
        if os.path.lexists(worker):
            os.unlink(worker)
        run_as(ALICE_UID, "/bin/cp", PYTHON, worker)
        out = tempfile.mkdtemp(dir="/tmp")
        os.chown(out, ALICE_UID, ALICE_UID)
        self.addCleanup(shutil.rmtree, out)
        gate_r, gate_w = os.pipe()
        workers = []
        try:
            for i in range(count):
                workers.append(subprocess.Popen([worker, script, ALICE_HOME, out, str(gate_r)], pass_fds=(gate_r,),
                                                stdout=subprocess.PIPE, preexec_fn=as_uid(ALICE_UID)))
            os.close(gate_r)
            gate_r = None
            for p in workers:
                self.assertEqual(b"ready\n", p.stdout.readline())
            os.close(gate_w)  # every worker goes at once
            gate_w = None
            for p in workers:
                p.wait(timeout=120)
        finally:
            for fd in (gate_r, gate_w):
                if fd is not None:
                    os.close(fd)
            for p in workers:
                reap(p)
        names = os.listdir(out)
        wrote = {int(n.split(".")[0]) for n in names if n.endswith(".decoy")}
        self.assertTrue(wrote, "no worker wrote a decoy")
        for p in workers:
            done = len([n for n in names if n.startswith(f"{p.pid}.") and not n.endswith(".decoy")])
            if p.pid in wrote:
                self.assertIn(p.returncode, (-signal.SIGTERM, -signal.SIGKILL), f"worker {p.pid} was not ended")
                self.assertLess(done, 200, f"worker {p.pid} wrote all its files")
            else:
                self.assertEqual((0, 200), (p.returncode, done), f"worker {p.pid} without a decoy")
        # A row for each: its row is sent once the worker is ended.
        self.assertTrue(q8test.wait_for(lambda: len(self.requests(148)) >= len(wrote), timeout=30))
        rows = self.requests(148)
        self.assertEqual(len(wrote), len(rows), [text(v[1024:5120]) for v in rows])
        for v in rows:
            self.assertTrue(text(v[1024:5120]).startswith(worker.encode()), text(v[1024:5120]))

    def test_writer_ended_before_its_event_is_read_is_reported(self):
        decoy = self.home_decoy()
        old_folders, _ = self.probe.decoys()
        before = identity("/usr/bin/dd")
        # The decoy thread is held while dd writes and ends, so that it reads
        # the event of a writer that is gone.
        os.kill(self.probe.pid, signal.SIGSTOP)
        try:
            r = subprocess.run(["/usr/bin/dd", f"of={decoy}", "conv=notrunc", "bs=1", "count=1", "status=none"],
                               input=b"x", preexec_fn=as_user, timeout=30)
        finally:
            os.kill(self.probe.pid, signal.SIGCONT)
        self.assertEqual(0, r.returncode)
        self.assertTrue(q8test.wait_for(lambda: self.requests(148), timeout=5))
        v = self.requests(148)
        self.assertEqual(1, len(v))
        self.assertEqual((f"unknown (decoy file: {decoy})".encode(), NOT_CLEANED),
                         (text(v[0][1024:5120]), struct.unpack_from("=i", v[0], 5120)[0]))
        self.assertEqual([], self.requests(150))
        self.assertEqual(before, identity("/usr/bin/dd"))
        virus = log_lines(os.path.join(LOG_DIR, "q8fbmond_ds_virus.log"))
        self.assertIn("[Detected] Process : unknown ", "\n".join(virus))
        self.assertIn(f"[Detected] Decoy File : {decoy} ", "\n".join(virus))
        self.assertFalse([l for l in virus if l.endswith("[Detected] Process : ")], "an empty program name")
        self.wait_rearmed(old_folders)

    def test_program_named_with_a_line_break_leaves_whole_log_lines(self):
        writer = self.writer_copy("evil\nwriter")
        p = self.start_writer(writer, self.home_decoy())
        self.assert_ended(p)
        self.assertTrue(q8test.wait_for(lambda: self.requests(152), timeout=5))
        self.assertFalse(os.path.lexists(writer))
        # The requests carry the name as it is; the log lines show it escaped.
        self.assertEqual(writer.encode(), text(self.requests(150)[0][1028:]))
        self.assertEqual(writer.encode(), text(self.requests(148)[0][1024:5120]))
        virus = log_lines(os.path.join(LOG_DIR, "q8fbmond_ds_virus.log"))
        scan = log_lines(os.path.join(LOG_DIR, "q8fbmond_ds_scan.log"))
        self.assertIn("[Detected] Process : /tmp/w/evil\\nwriter ", "\n".join(virus))
        self.assertIn("RemoveFile : /tmp/w/evil\\nwriter", "\n".join(scan))

    def test_folder_replaced_by_link_leads_nowhere(self):
        victim = os.path.join(HOME, "victim")
        count = len(self.probe.decoys()[0])
        decoy = self.home_decoy()
        folder, name = os.path.split(decoy)
        moved = os.path.join(HOME, "moved")
        # The victim holds files of the decoys' names and one of its own.
        run_as(UID, "/bin/mkdir", "-p", victim)
        for n in (name, "precious.txt"):
            run_as(UID, "/bin/sh", "-c", f"echo precious > {victim}/{n}")
        run_as(UID, "/bin/mv", folder, moved)
        run_as(UID, "/bin/ln", "-s", victim, folder)
        writer = self.writer_copy("mover")
        # Written by its user through another folder name: the decoy all the
        # same, and a hit.
        self.assert_ended(self.start_writer(writer, os.path.join(moved, name)))

        def rearmed():
            folders, _ = self.probe.decoys()
            return len(folders) == count and folder not in folders
        self.assertTrue(q8test.wait_for(rearmed, timeout=5))
        self.assertTrue(q8test.wait_for(lambda: self.requests(152), timeout=5))
        self.assertFalse(os.path.lexists(writer))
        self.assertIn(f"Accessing File is Monitored Lists : '{decoy}' in '{folder}' written through '{moved}/{name}'",
                      q8test.logcat(os.path.join(LOG_DIR, "q8fbmond_ds_scan.log")))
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
                        self.assertEqual(-signal.SIGKILL, p.returncode)
                    self.assertEqual(kept, os.path.exists(writer))
                finally:
                    reap(p)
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

    def test_switched_off_also_removes_what_a_killed_run_left(self):
        killed = DecoyProbe()
        left, _ = killed.decoys()
        killed.p.kill()
        killed.p.wait()
        killed.p.stdin.close()
        killed.p.stdout.close()
        self.assertTrue(left and all(os.path.isdir(d) for d in left))
        alikes = plant_look_alikes()
        self.probe.off()
        for d in left:
            self.assertFalse(os.path.lexists(d), d)
        check_look_alikes(self, alikes)
        remove_look_alikes(alikes)


class Monitor(unittest.TestCase):
    """The real q8fbmond with q8mdd: decoys only, cured."""

    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.system_programs = guard_system_programs()
        with open("/etc/passwd") as f:
            known = f.read()
        for user, uid, home in ((USER, UID, HOME), (ALICE, ALICE_UID, ALICE_HOME), (BOB, BOB_UID, BOB_HOME)):
            if f"\n{user}:" not in "\n" + known:
                with open("/etc/passwd", "a") as f:
                    f.write(f"{user}:x:{uid}:{uid}::{home}:/bin/sh\n")
            os.makedirs(home, exist_ok=True)
            os.chown(home, uid, uid)
        q8test.write_file("/etc/login.defs", "UID_MIN\t\t\t 1000\nUID_MAX\t\t\t60000\n")
        os.makedirs("/opt", exist_ok=True)
        cls.homes = login_homes()
        cls.prefix = q8test.install_tree()
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        q8test.set_conf(cls.conf, LogLevel=5)
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")
        q8test.start_q8mdd(cls.prefix, cls.conf)
        cls.set_realtime(realtime_on=0, realtime_on_check_interval=1, realtime_auto_restart=0, decoy_on=1,
                         decoy_cure_option=1, decoy_runningprocess_cure_option=1, decoy_move_quarantine=1)

    @classmethod
    def tearDownClass(cls):
        q8test.kill_daemon()
        for path, ident in cls.system_programs.items():
            if identity(path) != ident:
                raise AssertionError(f"{path} was changed")

    @classmethod
    def set_realtime(cls, **values):
        q8test.db_execute(cls.db, "UPDATE realtime SET " + ", ".join(f"{k} = ?" for k in values) + " WHERE no = 1",
                          tuple(values.values()))

    def start(self):
        # Started from a folder of its own (systemd starts it from /): nothing
        # of the monitor's may land there, its logs included.
        work = tempfile.mkdtemp(dir="/tmp")
        proc = subprocess.Popen([os.path.join(self.prefix, "bin", "q8fbmond")], cwd=work,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: self.assertEqual([], os.listdir(work), "written in the monitor's working folder"))
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        return proc

    def planted(self, pid):
        """The decoy folders of monitor pid, once one is in every parent and
        each holds its two decoys, opened to everyone (which they are only
        once they are watched)."""
        found = []

        def ready(folder):
            try:
                names = os.listdir(folder)
                return len(names) == 2 and all(stat.S_IMODE(os.lstat(os.path.join(folder, n)).st_mode) == 0o666
                                               for n in names)
            except FileNotFoundError:
                return False

        def every_parent():
            found[:] = decoy_folders(pid, self.homes)
            return {os.path.dirname(d) for d in found} == set(self.homes) and all(ready(d) for d in found)
        self.assertTrue(q8test.wait_for(every_parent, timeout=20), f"decoys of {pid}: {found}")
        return found

    def stop(self, proc):
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(0, proc.wait(timeout=30))

    def test_killed_monitor_leaves_no_decoy_folder_once_started_again(self):
        for decoy_on in (1, 0):
            with self.subTest(decoy_on=decoy_on):
                self.set_realtime(decoy_on=1)
                first = self.start()
                left = self.planted(first.pid)
                first.kill()
                first.wait()
                self.assertTrue(all(os.path.isdir(d) for d in left))
                alikes = plant_look_alikes()
                self.set_realtime(decoy_on=decoy_on)
                second = self.start()
                if decoy_on:
                    self.planted(second.pid)
                self.assertTrue(q8test.wait_for(lambda: not any(os.path.lexists(d) for d in left), timeout=20),
                                [d for d in left if os.path.lexists(d)])
                self.stop(second)
                # Only the look-alikes that are root's remain named as decoy folders.
                self.assertEqual(sorted([alikes["other"], alikes["link"]]), any_decoy_folders(self.homes))
                check_look_alikes(self, alikes)
                remove_look_alikes(alikes)

    def users_writer(self, uid, folder):
        """FOLDER/ransom: a copy of dd of user uid's, in a folder of his."""
        os.makedirs(folder, exist_ok=True)
        os.chown(folder, uid, uid)
        path = os.path.join(folder, "ransom")
        if not os.path.lexists(path):
            run_as(uid, "/bin/cp", "/usr/bin/dd", path)
        return path

    def write_decoy(self, uid, folder, decoy):
        """The user's writer writes one byte into decoy and waits on its input."""
        p = subprocess.Popen([self.users_writer(uid, folder), f"of={decoy}", "conv=notrunc", "bs=1",
                              "status=none"], stdin=subprocess.PIPE, preexec_fn=as_uid(uid))
        try:
            os.write(p.stdin.fileno(), b"x")
        except BrokenPipeError:
            pass  # ended already at its open for writing, a hit of its own
        return p

    def test_kills_at_random_steps_leave_at_most_one_decoy_folder_per_parent(self):
        self.set_realtime(decoy_on=1)
        seed = int(time.time())
        rnd = random.Random(seed)
        writers = {ALICE_UID: "/tmp/wa", BOB_UID: "/tmp/wb"}
        self.addCleanup(lambda: [shutil.rmtree(f, ignore_errors=True) for f in writers.values()])

        def her_decoy(folders, home=ALICE_HOME):
            folder = [d for d in folders if os.path.dirname(d) == home][0]
            return os.path.join(folder, sorted(os.listdir(folder))[0])

        steps = []
        for cycle in range(10):
            step = rnd.choice(["planting", "planted", "just hit", "written, not read"])
            steps.append(step)
            proc = self.start()
            p = None
            try:
                if step == "planting":
                    time.sleep(rnd.uniform(0, 1.5))
                else:
                    folders = self.planted(proc.pid)
                    if step == "just hit":
                        # Killed while it acts on the hit and replaces the decoys.
                        p = self.write_decoy(ALICE_UID, writers[ALICE_UID], her_decoy(folders))
                        time.sleep(rnd.uniform(0, 0.3))
                    elif step == "written, not read":
                        # A decoy written while the monitor is held, never read.
                        os.kill(proc.pid, signal.SIGSTOP)
                        p = self.write_decoy(ALICE_UID, writers[ALICE_UID], her_decoy(folders))
                        decoy = her_decoy(folders)

                        def written():
                            with open(decoy, "rb") as f:
                                return f.read(1) == b"x"
                        self.assertTrue(q8test.wait_for(written, timeout=10))
                    else:
                        time.sleep(rnd.uniform(0, 0.5))
            finally:
                proc.kill()
                proc.wait()
                if p is not None:
                    reap(p)
        # Started once more: what the killed ones left is gone, whatever was
        # written to it, and each parent holds the new decoys only.
        proc = self.start()
        self.planted(proc.pid)
        for parent in self.homes:
            self.assertLessEqual(len(any_decoy_folders([parent])), 1,
                                 f"{parent}: {any_decoy_folders([parent])} (seed {seed}: {steps})")
        # And the next ransomware of alice's and of bob's is stopped.
        for uid, home in ((ALICE_UID, ALICE_HOME), (BOB_UID, BOB_HOME)):
            folders = self.planted(proc.pid)
            p = self.write_decoy(uid, writers[uid], her_decoy(folders, home))
            try:
                self.assertTrue(q8test.wait_for(lambda: p.poll() is not None, timeout=10, step=0.01),
                                f"{home}'s ransomware was not stopped")
                self.assertEqual(-signal.SIGKILL, p.returncode)
            finally:
                reap(p)
            self.assertTrue(q8test.wait_for(lambda: not os.path.lexists(os.path.join(writers[uid], "ransom")),
                                            timeout=10))
        self.stop(proc)

    def test_every_hit_has_its_virus_log_row(self):
        self.set_realtime(decoy_on=1)
        proc = self.start()
        folders = self.planted(proc.pid)
        home_folder = [d for d in folders if os.path.dirname(d) == HOME][0]
        decoy = os.path.join(home_folder, sorted(os.listdir(home_folder))[0])
        write_script()
        p = start_script(decoy)
        try:
            self.assertTrue(q8test.wait_for(lambda: p.poll() is not None, timeout=ENDED_WITHIN, step=0.01))
            self.assertEqual(-signal.SIGKILL, p.returncode)
        finally:
            reap(p)

        def rows():
            return q8test.db_query(self.db, "SELECT virus_name, file_name, status, scan_type FROM virus_log "
                                            "WHERE virus_name = 'Malware/RKW.Ransom' ORDER BY no")
        script_row = ("Malware/RKW.Ransom", f"{PYTHON} (script: /tmp/w/enc.py)", REPORTED, 4)
        self.assertTrue(q8test.wait_for(lambda: script_row in rows(), timeout=10), rows())

        # A writer that is gone before the monitor reads its event.
        self.assertTrue(q8test.wait_for(lambda: not os.path.exists(home_folder), timeout=10))
        folders = self.planted(proc.pid)
        home_folder = [d for d in folders if os.path.dirname(d) == HOME][0]
        decoy = os.path.join(home_folder, sorted(os.listdir(home_folder))[0])
        os.kill(proc.pid, signal.SIGSTOP)
        try:
            r = subprocess.run(["/usr/bin/dd", f"of={decoy}", "conv=notrunc", "bs=1", "count=1", "status=none"],
                               input=b"x", preexec_fn=as_user, timeout=30)
        finally:
            os.kill(proc.pid, signal.SIGCONT)
        self.assertEqual(0, r.returncode)
        gone_row = ("Malware/RKW.Ransom", f"unknown (decoy file: {decoy})", NOT_CLEANED, 4)
        self.assertTrue(q8test.wait_for(lambda: gone_row in rows(), timeout=10), rows())
        self.assertEqual(2, len(rows()))
        self.stop(proc)


if __name__ == "__main__":
    unittest.main(verbosity=2)
