"""Ransomware that tries to slip past the decoys, against the monitor's decoy
thread (through the probe of fbdecoy_test, with a scripted q8mdd): a decoy is
the file itself, so alice's ransomware is stopped within a few files whether
it hard-links each file before writing it, writes through the hard link,
links each file right after writing it, or runs in a user and mount namespace
of its own with her home mounted at another path; root's ransomware that
links first is stopped too. Re-arming never keeps a writer from being
stopped while it runs: not when alice has stuffed her decoy folder with
50,000 files and a fifo before a re-arm (her next program that writes a
decoy is stopped and named, not reported "unknown" after it ended), and not
during a storm of re-arms alice keeps up by writing the /opt decoys and
bob's (bob's own ransomware is still stopped within a few files, and alice,
whose writes do not count against her, runs on). Ransomware that writes
through a shared mapping (also one kept until it ends), native AIO or
truncation (through a descriptor, by path, or by an open for reading: no
modify event with a path) is stopped as one that writes does. A writer is ended whatever it runs, but
only a program of its own user's goes: alice's write through bob's program,
through her script run by bob's interpreter, or followed at once by an exec
of bob's program leaves all of bob's files, and her program run from a
mount of her own over /etc gets no file copied. A hundred of alice's
writers that ignore SIGTERM, all hitting her decoy at once, do not hold up
the stop of bob's ransomware. A minute of re-arms while alice keeps a link
to every decoy of hers leaves the monitor's marks within the generations it
keeps, and what she kept of the rest is hers and empty."""

import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402
from fbdecoy_test import (CLEANED, FOLDER_RE, LOG_DIR, NOT_CLEANED, PYTHON, REPORTED, ProbeCase, as_uid,  # noqa: E402
                          guard_system_programs, identity, reap, run_as, text)

ALICE, ALICE_UID, ALICE_HOME = "q8alice", 1500, "/home/q8alice"
BOB, BOB_UID, BOB_HOME = "q8bob", 1501, "/home/q8bob"
# The ransomware's own files: its program (a copy of python3, so never a
# system program) and script, and the list of files it wrote.
WORK = "/tmp/q8ra"
DOCUMENTS = 40
# One file every PACE seconds; "a few files" after the decoy it wrote is at
# most FEW of them. A writer told at its open or truncation is judged by a
# look at its descriptors and mappings (again 50 ms later when its descriptor
# is not in yet), which a machine busy with other tests can take a few
# hundred milliseconds over; every writer raises such an event too.
PACE = 0.05
FEW = 10
RUNS = 3
STUFFED_FILES = 50000
# How long alice keeps links to the decoys while she has them replaced.
HOARD_SECONDS = 60
# Generations of decoys the monitor tells writes apart by (and watches).
DECOY_GENERATIONS_KEPT = 4

# Encrypts every document (.doc) and picture (.jpg) below ROOT, in walk
# order, one every PACE seconds, writing each one's path to PROGRESS as it
# goes for it (and "-" and the path when it could not be written). MODE:
# "plain" (write(2)); "link-first" (a hard link beside each file first, the
# file then written by its own name); "through-link" (the file written
# through that link); "link-after" (the link made right after the write);
# "mmap" (stores through a shared mapping); "aio" (a native AIO write,
# io_submit); "truncate" (ftruncate to nothing); "mmap-kept" (stores through
# a shared mapping kept to the end, its descriptor closed at once);
# "truncate-path" (truncate(2) by path, nothing opened); "open-trunc" (an
# open for reading with O_TRUNC). The links go at the end.
RANSOM_SCRIPT = """import ctypes, mmap, os, struct, sys, time
root, mode, progress, pace = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
SYS_IO_SETUP, SYS_IO_DESTROY, SYS_IO_GETEVENTS, SYS_IO_SUBMIT = 206, 207, 208, 209
IOCB_CMD_PWRITE = 1
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
PROT_READ_WRITE, MAP_SHARED, MAP_FAILED = 3, 1, ctypes.c_void_p(-1).value
kept = []

def store_kept(fd, data):
    # A mapping of its own (never unmapped): Python's mmap keeps a descriptor.
    addr = libc.mmap(None, 4096, PROT_READ_WRITE, MAP_SHARED, fd, 0)
    if addr is None or addr == MAP_FAILED:
        raise OSError(ctypes.get_errno(), "mmap")
    ctypes.memmove(addr, data, len(data))
    kept.append(addr)

def aio_pwrite(fd, data, offset):
    ctx = ctypes.c_ulong(0)
    if libc.syscall(ctypes.c_long(SYS_IO_SETUP), ctypes.c_long(1), ctypes.byref(ctx)) != 0:
        raise OSError(ctypes.get_errno(), "io_setup")
    try:
        buf = ctypes.create_string_buffer(data, len(data))
        iocb = ctypes.create_string_buffer(struct.pack("=QIIHhIQQqQII", 0, 0, 0, IOCB_CMD_PWRITE, 0, fd,
                                                       ctypes.addressof(buf), len(data), offset, 0, 0, 0), 64)
        iocbs = (ctypes.c_void_p * 1)(ctypes.addressof(iocb))
        if libc.syscall(ctypes.c_long(SYS_IO_SUBMIT), ctypes.c_ulong(ctx.value), ctypes.c_long(1), iocbs) != 1:
            raise OSError(ctypes.get_errno(), "io_submit")
        event = ctypes.create_string_buffer(32)
        if libc.syscall(ctypes.c_long(SYS_IO_GETEVENTS), ctypes.c_ulong(ctx.value), ctypes.c_long(1),
                        ctypes.c_long(1), event, None) != 1:
            raise OSError(ctypes.get_errno(), "io_getevents")
    finally:
        libc.syscall(ctypes.c_long(SYS_IO_DESTROY), ctypes.c_ulong(ctx.value))
targets = []
for folder, dirs, names in os.walk(root):
    dirs[:] = sorted(d for d in dirs if not d.startswith("."))
    targets += [os.path.join(folder, n) for n in sorted(names) if n.endswith((".doc", ".jpg"))]
links = []
with open(progress, "w", buffering=1) as log:
    for path in targets:
        link = path + "~l"
        log.write(path + "\\n")
        try:
            if mode in ("link-first", "through-link"):
                os.link(path, link)
                links.append(link)
            fd = None
            if mode == "mmap-kept":
                fd = os.open(path, os.O_RDWR)
                store_kept(fd, b"encrypted")
            elif mode == "truncate-path":
                os.truncate(path, 0)
            elif mode == "open-trunc":
                fd = os.open(path, os.O_RDONLY | os.O_TRUNC)
            elif mode == "mmap":
                fd = os.open(path, os.O_RDWR)
                with mmap.mmap(fd, 0) as m:
                    m[0:9] = b"encrypted"
            elif mode == "aio":
                fd = os.open(path, os.O_WRONLY)
                aio_pwrite(fd, b"encrypted", 0)
            elif mode == "truncate":
                fd = os.open(path, os.O_WRONLY)
                os.ftruncate(fd, 0)
            else:
                fd = os.open(link if mode == "through-link" else path, os.O_WRONLY)
                os.pwrite(fd, b"encrypted", 0)
            if fd is not None:
                os.close(fd)
            if mode == "link-after":
                os.link(path, link)
                links.append(link)
        except OSError:
            log.write("-" + path + "\\n")
            continue
        time.sleep(pace)
for link in links:
    try:
        os.unlink(link)
    except OSError:
        pass
"""

# bob's ransomware under a storm of re-arms: it writes one of his decoys
# first (looked for again while the storm replaces them under its hands;
# each path is logged before its open, "-" and the path when it failed),
# then encrypts his documents as RANSOM_SCRIPT does.
HUNTER_SCRIPT = """import os, re, sys, time
home, progress, pace = sys.argv[1], sys.argv[2], float(sys.argv[3])
folder_re = re.compile(r"^[1-9][0-9]*_[0-9]+$")
with open(progress, "w", buffering=1) as log:
    while True:
        done = None
        for d in [d for d in os.listdir(home) if folder_re.match(d)]:
            try:
                for n in os.listdir(os.path.join(home, d)):
                    path = os.path.join(home, d, n)
                    # Logged first: the open for writing is a hit of its own.
                    log.write(path + "\\n")
                    try:
                        fd = os.open(path, os.O_WRONLY)
                    except OSError:
                        log.write("-" + path + "\\n")
                        raise
                    os.pwrite(fd, b"encrypted", 0)
                    os.close(fd)
                    done = path
                    break
            except OSError:
                continue
            if done:
                break
        if done:
            break
    docs = os.path.join(home, "docs")
    for n in sorted(os.listdir(docs)):
        path = os.path.join(docs, n)
        log.write(path + "\\n")
        with open(path, "r+b") as f:
            f.write(b"encrypted")
        time.sleep(pace)
"""

# alice's storm: writes every /opt decoy and every decoy of bob's she can
# find, over and over, until her input ends.
STORM_SCRIPT = """import os, re, sys, threading
folder_re = re.compile(r"^[1-9][0-9]*_[0-9]+$")
stop = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
writes = 0
while not stop.is_set():
    for parent in sys.argv[1:]:
        for d in [d for d in os.listdir(parent) if folder_re.match(d)]:
            try:
                for n in os.listdir(os.path.join(parent, d)):
                    fd = os.open(os.path.join(parent, d, n), os.O_WRONLY)
                    os.pwrite(fd, b"x", 0)
                    os.close(fd)
                    writes += 1
            except OSError:
                pass
print(writes, flush=True)
"""

# Links DECOY beside itself and writes through the link, says so, then waits
# on its input.
TAMPER_SCRIPT = """import os, sys
os.link(sys.argv[1], sys.argv[1] + "~l")
with open(sys.argv[1] + "~l", "r+b") as f:
    f.write(b"x")
print("wrote", flush=True)
sys.stdin.read()
"""

# A script of alice's run by the interpreter its first line names: writes
# the decoy it is given, then waits on its input.
SHEBANG_BODY = """import sys
with open(sys.argv[1], "r+b") as f:
    f.write(b"encrypted")
    f.flush()
    sys.stdin.read()
"""

# Writes DECOY, then runs PROGRAM at once in its place (ARGS after it).
# Exits DECOY_GONE when the decoy it was given is gone by its open (the
# monitor replaced it meanwhile): no hit, the round is done again.
DECOY_GONE = 3
EXEC_SCRIPT = f"""import os, sys
try:
    fd = os.open(sys.argv[1], os.O_WRONLY)
except FileNotFoundError:
    sys.exit({DECOY_GONE})
os.pwrite(fd, b"encrypted", 0)
os.execv(sys.argv[2], sys.argv[2:])
"""

# N processes of alice's that ignore SIGTERM: each says it is ready on READY
# and waits for the gate (a pipe) to close, then opens DECOY (an open for
# writing is a hit of its own, so all open it at once) and writes it every
# 10 ms for as long as it runs. The first hit replaces the decoy: each opens
# it through a descriptor for reading the parent took (no hit), so that all
# of them reach the same file. The parent waits for them all.
FLOOD_SCRIPT = """import os, signal, sys, time
decoy, n, gate, ready = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
signal.signal(signal.SIGTERM, signal.SIG_IGN)
reader = os.open(decoy, os.O_RDONLY)
kids = []
for i in range(n):
    pid = os.fork()
    if pid == 0:
        os.write(ready, b"r")
        os.read(gate, 1)
        fd = os.open("/proc/self/fd/%d" % reader, os.O_WRONLY)
        while True:
            os.pwrite(fd, b"encrypted", 0)
            time.sleep(0.01)
    kids.append(pid)
os.close(gate)
os.close(ready)
for pid in kids:
    os.waitpid(pid, 0)
"""

# Keeps a hard link, in HOARD, to every decoy in HOME, and writes the /opt
# decoys (which do not count against alice, so each write has them all
# replaced), until SECONDS have passed; prints how many links it made.
HOARD_SCRIPT = """import os, re, sys, time
home, hoard, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
folder_re = re.compile(r"^[1-9][0-9]*_[0-9]+$")
seen, n = set(), 0
until = time.monotonic() + seconds
while time.monotonic() < until:
    for d in [os.path.join(home, d) for d in os.listdir(home) if folder_re.match(d)]:
        try:
            for name in os.listdir(d):
                st = os.lstat(os.path.join(d, name))
                if st.st_ino not in seen:
                    os.link(os.path.join(d, name), os.path.join(hoard, str(n)))
                    seen.add(st.st_ino)
                    n += 1
        except OSError:
            pass
    for d in [os.path.join("/opt", d) for d in os.listdir("/opt") if folder_re.match(d)]:
        try:
            for name in os.listdir(d):
                fd = os.open(os.path.join(d, name), os.O_WRONLY)
                os.pwrite(fd, b"x", 0)
                os.close(fd)
        except OSError:
            pass
    time.sleep(0.005)
print(n, flush=True)
"""

# Makes N empty files and a fifo in FOLDER.
STUFF_SCRIPT = """import os, sys
folder, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    os.close(os.open(os.path.join(folder, "f%06d" % i), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
os.mkfifo(os.path.join(folder, "fifo"))
"""


def in_decoy_folder(path):
    return bool(FOLDER_RE.match(os.path.basename(os.path.dirname(path))))


def files_after_decoy(progress):
    """(whether a decoy was written, the files gone for after the first one
    written)."""
    with open(progress) as f:
        lines = f.read().splitlines()
    failed = {line[1:] for line in lines if line.startswith("-")}
    gone_for = [line for line in lines if not line.startswith("-")]
    for at, path in enumerate(gone_for):
        if in_decoy_folder(path) and path not in failed:
            return True, len(gone_for) - at - 1
    return False, 0


def user_namespaces_work(uid):
    """Whether uid may make a user and mount namespace of its own here."""
    r = subprocess.run(["unshare", "-Urm", "true"], preexec_fn=as_uid(uid), capture_output=True, timeout=30)
    return r.returncode == 0


class Evasion(ProbeCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        with open("/etc/passwd", "a") as f:
            f.write(f"{ALICE}:x:{ALICE_UID}:{ALICE_UID}::{ALICE_HOME}:/bin/sh\n"
                    f"{BOB}:x:{BOB_UID}:{BOB_UID}::{BOB_HOME}:/bin/sh\n")
        with open("/etc/group", "a") as f:
            f.write(f"{ALICE}:x:{ALICE_UID}:\n{BOB}:x:{BOB_UID}:\n")
        q8test.write_file("/etc/login.defs", "UID_MIN\t\t\t 1000\nUID_MAX\t\t\t60000\n")
        # Homes others may look into, as many are. Alice's is a file system
        # of its own, not the sandbox's overlay: a mapping of a file on an
        # overlay holds the file beneath, so there closing the descriptor it
        # was made through closes the decoy, as it does nowhere else.
        for home, uid in ((ALICE_HOME, ALICE_UID), (BOB_HOME, BOB_UID)):
            os.makedirs(home, exist_ok=True)
            if home == ALICE_HOME:
                subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "q8alice", home], check=True, timeout=30)
            os.chown(home, uid, uid)
            os.chmod(home, 0o755)
        os.makedirs("/opt", exist_ok=True)
        os.makedirs(LOG_DIR, exist_ok=True)
        os.makedirs(WORK, exist_ok=True)
        os.chmod(WORK, 0o755)
        cls.system_programs = guard_system_programs()

    def wait_rearmed(self, old_folders):
        self.assertTrue(q8test.wait_for(lambda: not set(self.probe.decoys()[0]) & set(old_folders), timeout=60))

    def work_folder(self, name, uid):
        """WORK/NAME, the user's: the ransomware's program (a copy of python3
        of his) and its scripts."""
        folder = os.path.join(WORK, name)
        if os.path.lexists(folder):
            shutil.rmtree(folder)
        os.makedirs(folder)
        os.chown(folder, uid, uid)
        self.addCleanup(lambda: os.path.lexists(folder) and shutil.rmtree(folder))
        for script, body in (("ransom.py", RANSOM_SCRIPT), ("hunter.py", HUNTER_SCRIPT),
                             ("storm.py", STORM_SCRIPT), ("stuff.py", STUFF_SCRIPT)):
            q8test.write_file(os.path.join(folder, script), body)
            os.chown(os.path.join(folder, script), uid, uid)
        return folder

    def program(self, folder, uid):
        """A fresh copy of python3 of the user's (the last one was deleted
        when it was caught)."""
        path = os.path.join(folder, "python")
        if os.path.lexists(path):
            os.unlink(path)
        run_as(uid, "/bin/cp", PYTHON, path)
        return path

    def documents(self, home, uid):
        """HOME/docs: DOCUMENTS files of the user's, as they were."""
        docs = os.path.join(home, "docs")
        if os.path.lexists(docs):
            shutil.rmtree(docs)
        os.makedirs(docs)
        for i in range(DOCUMENTS):
            q8test.write_file(os.path.join(docs, "d%03d.doc" % i), "plain text\n")
            os.chown(os.path.join(docs, "d%03d.doc" % i), uid, uid)
        os.chown(docs, uid, uid)
        self.addCleanup(lambda: os.path.lexists(docs) and shutil.rmtree(docs))

    def assert_stopped(self, p, program, script, progress, what):
        """p, running program with script, wrote a decoy and was ended a few
        files later; its program went to quarantine and was deleted, with
        its row."""
        try:
            p.wait(timeout=60)
        finally:
            reap(p)
        wrote, after = files_after_decoy(progress)
        self.assertTrue(wrote, f"{what}: no decoy written")
        self.assertIn(p.returncode, (-signal.SIGTERM, -signal.SIGKILL), f"{what}: not stopped ({after} files after)")
        self.assertLessEqual(after, FEW, f"{what}: stopped {after} files after the decoy")
        self.assertTrue(q8test.wait_for(lambda: self.requests(152), timeout=10), what)
        rows = [(text(v[1024:5120]), struct.unpack_from("=i", v, 5120)[0]) for v in self.requests(148)]
        self.assertEqual([(f"{program} (script: {script})".encode(), CLEANED)], rows, what)
        self.assertFalse(os.path.lexists(program), what)

    def test_ransomware_linking_its_files_or_in_a_namespace_of_its_own_is_stopped(self):
        alice = self.work_folder("alice", ALICE_UID)
        root = self.work_folder("root", 0)
        alt = os.path.join(alice, "alt")
        os.makedirs(alt)
        os.chown(alt, ALICE_UID, ALICE_UID)
        # (what, user, work folder, the command line around the script's:
        # its program, the script, the folder it walks and its mode)
        def plain(program, folder, mode):
            return [program, os.path.join(folder, "ransom.py"), ALICE_HOME, mode]

        def namespace(program, folder, mode):
            # Her home mounted at another path, in namespaces of her own.
            return ["unshare", "-Urm", "/bin/sh", "-c", 'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh",
                    ALICE_HOME, alt, program, os.path.join(folder, "ransom.py"), alt, mode]
        cases = [
            ("alice, no tricks", ALICE_UID, alice, plain, "plain"),
            ("alice, a hard link first", ALICE_UID, alice, plain, "link-first"),
            ("alice, through a hard link", ALICE_UID, alice, plain, "through-link"),
            ("alice, a hard link right after", ALICE_UID, alice, plain, "link-after"),
            ("alice, her home mounted elsewhere in namespaces of her own", ALICE_UID, alice, namespace,
             "link-first"),
            ("root, a hard link first", 0, root, plain, "link-first"),
        ]
        for what, uid, folder, command, mode in cases:
            with self.subTest(what):
                if command is namespace and not user_namespaces_work(uid):
                    self.skipTest("no user namespaces for users here")
                for run in range(RUNS):
                    self.documents(ALICE_HOME, ALICE_UID)
                    program = self.program(folder, uid)
                    progress = os.path.join(folder, "progress")
                    old_folders, _ = self.probe.decoys()
                    argv = command(program, folder, mode) + [progress, str(PACE)]
                    p = subprocess.Popen(argv, preexec_fn=as_uid(uid), stdin=subprocess.DEVNULL)
                    try:
                        self.assert_stopped(p, program, os.path.join(folder, "ransom.py"), progress,
                                            f"{what}, run {run + 1}")
                    finally:
                        self.wait_rearmed(old_folders)
                        del self.server.requests[:]

    def test_ransomware_writing_through_a_mapping_aio_or_truncation_is_stopped(self):
        # None of these raises a modify event with a path: the first three
        # close a decoy they opened for writing; a mapping kept is closed only
        # as its process ends; a truncation by path, or by an open for
        # reading, opens nothing for writing.
        alice = self.work_folder("alice", ALICE_UID)
        for mode in ("mmap", "aio", "truncate", "mmap-kept", "truncate-path", "open-trunc"):
            with self.subTest(mode):
                for run in range(2):
                    self.documents(ALICE_HOME, ALICE_UID)
                    program = self.program(alice, ALICE_UID)
                    script = os.path.join(alice, "ransom.py")
                    progress = os.path.join(alice, "progress")
                    old_folders, _ = self.probe.decoys()
                    p = subprocess.Popen([program, script, ALICE_HOME, mode, progress, str(PACE)],
                                         preexec_fn=as_uid(ALICE_UID), stdin=subprocess.DEVNULL)
                    try:
                        self.assert_stopped(p, program, script, progress, f"{mode}, run {run + 1}")
                    finally:
                        self.wait_rearmed(old_folders)
                        del self.server.requests[:]

    def bobs_program(self, name, source):
        """~q8bob/bin/NAME, his own copy of source, in his folder others may
        look into; with its identity, to be compared at the end."""
        folder = os.path.join(BOB_HOME, "bin")
        run_as(BOB_UID, "/bin/mkdir", "-p", folder)
        path = os.path.join(folder, name)
        if not os.path.lexists(path):
            run_as(BOB_UID, "/bin/cp", source, path)
        self.addCleanup(lambda: os.path.lexists(folder) and shutil.rmtree(folder))
        return path

    def assert_ended(self, p, what):
        try:
            p.wait(timeout=60)
        finally:
            reap(p)
        self.assertIn(p.returncode, (-signal.SIGTERM, -signal.SIGKILL), f"{what}: not ended")

    def assert_ended_on_a_decoy(self, start, find_decoy, what):
        """start(decoy) on a decoy in place, again while the one it was given
        was replaced before its open (a round of the test's own timing)."""
        for _ in range(5):
            p = start(find_decoy())
            try:
                p.wait(timeout=60)
            finally:
                reap(p)
            if p.returncode != DECOY_GONE:
                break
        self.assertIn(p.returncode, (-signal.SIGTERM, -signal.SIGKILL), f"{what}: not ended")

    def rows(self):
        return [(text(v[1024:5120]).decode(), struct.unpack_from("=i", v, 5120)[0]) for v in self.requests(148)]

    def test_only_a_program_of_the_writers_own_user_is_removed(self):
        alice = self.work_folder("alice", ALICE_UID)
        bob_dd = self.bobs_program("dd", "/usr/bin/dd")
        bob_python = self.bobs_program("python3", PYTHON)
        bob_sleep = self.bobs_program("sleep", "/usr/bin/sleep")
        bobs = {path: identity(path) for path in (bob_dd, bob_python, bob_sleep)}
        shebang = os.path.join(alice, "enc.py")
        q8test.write_file(shebang, f"#!{bob_python}\n" + SHEBANG_BODY, 0o755)
        os.chown(shebang, ALICE_UID, ALICE_UID)
        exec_script = os.path.join(alice, "exec.py")
        q8test.write_file(exec_script, EXEC_SCRIPT)
        os.chown(exec_script, ALICE_UID, ALICE_UID)

        def her_decoy():
            # A decoy of hers that is in place now: the list may still name
            # one the monitor is replacing, and her program must open a decoy.
            found = []

            def laid():
                found[:] = [f for f in self.probe.decoys()[1] if f.startswith(ALICE_HOME + "/") and os.path.exists(f)]
                return found
            self.assertTrue(q8test.wait_for(laid, timeout=30), "no decoy of hers in place")
            return found[0]

        def dd(program, decoy):
            p = subprocess.Popen([program, f"of={decoy}", "conv=notrunc", "bs=1", "status=none"],
                                 stdin=subprocess.PIPE, preexec_fn=as_uid(ALICE_UID))
            try:
                os.write(p.stdin.fileno(), b"x")
            except BrokenPipeError:
                pass  # ended already at its open for writing, a hit of its own
            return p

        def her_script(decoy):
            return subprocess.Popen([shebang, decoy], stdin=subprocess.PIPE, preexec_fn=as_uid(ALICE_UID))

        # (what, start it on her decoy -> process, its program, the row
        # expected (path text, type) or None when either of hers and bob's
        # may be what it ran when stopped)
        her_dd = os.path.join(alice, "dd")
        cases = [
            ("bob's program writing her decoy", lambda d: dd(bob_dd, d), bob_dd, (bob_dd, REPORTED)),
            ("her script naming bob's interpreter", her_script, bob_python,
             (f"{bob_python} (script: {shebang})", REPORTED)),
        ] + [
            (f"her program running bob's right after her write, run {run + 1}",
             lambda d: subprocess.Popen([self.program(alice, ALICE_UID), exec_script, d, bob_sleep, "60"],
                                        preexec_fn=as_uid(ALICE_UID), stdin=subprocess.DEVNULL), None, None)
            for run in range(10)
        ] + [
            ("her own program", lambda d: dd(her_dd, d), her_dd, (her_dd, CLEANED)),
        ]
        for what, start, program, row in cases:
            with self.subTest(what):
                if program == her_dd:
                    run_as(ALICE_UID, "/bin/cp", "/usr/bin/dd", her_dd)
                old_folders, _ = self.probe.decoys()
                try:
                    self.assert_ended_on_a_decoy(start, her_decoy, what)
                    self.assertTrue(q8test.wait_for(lambda: self.requests(148), timeout=10), what)
                    if row is not None:
                        self.assertEqual([row], self.rows(), what)
                    if program == her_dd:
                        self.assertFalse(os.path.lexists(her_dd), what)
                    # Bob's files are all as they were, and no copy of one was asked for.
                    self.assertEqual(bobs, {path: identity(path) for path in bobs}, what)
                    asked = [text(q[1028:5124]).decode() for q in self.requests(150)]
                    self.assertFalse(set(asked) & set(bobs), what)
                finally:
                    self.wait_rearmed(old_folders)
                    del self.server.requests[:]

    def test_program_run_from_a_mount_of_her_own_over_etc_gets_no_root_file_copied(self):
        if not user_namespaces_work(ALICE_UID):
            self.skipTest("no user namespaces for users here")
        alice = self.work_folder("alice", ALICE_UID)
        her_dd = os.path.join(alice, "dd")
        run_as(ALICE_UID, "/bin/cp", "/usr/bin/dd", her_dd)
        shadow = identity("/etc/shadow")
        old_folders, files = self.probe.decoys()
        decoy = [f for f in files if f.startswith(ALICE_HOME + "/")][0]
        # In namespaces of her own, a tmpfs over /etc holds her program as
        # /etc/shadow, which writes her decoy.
        p = subprocess.Popen(["unshare", "-Urm", "/bin/sh", "-c",
                              'mount -t tmpfs tmpfs /etc && cp "$1" /etc/shadow && '
                              'exec /etc/shadow of="$2" conv=notrunc bs=1 status=none', "sh", her_dd, decoy],
                             stdin=subprocess.PIPE, preexec_fn=as_uid(ALICE_UID))
        try:
            try:
                os.write(p.stdin.fileno(), b"x")
            except BrokenPipeError:
                pass  # ended already at its open for writing, a hit of its own
            self.assert_ended(p, "her program as /etc/shadow")
            self.assertTrue(q8test.wait_for(lambda: self.requests(148), timeout=10))
            # Hers, on a tmpfs of her own that the monitor has no mount of;
            # its name leads to root's file here: nothing is copied or
            # removed, the cure is reported as not done, and the row says
            # the name is her namespace's.
            self.assertEqual([("[its mount namespace] /etc/shadow", NOT_CLEANED)], self.rows())
            self.assertEqual([], self.requests(150))
            self.assertEqual(shadow, identity("/etc/shadow"))
        finally:
            self.wait_rearmed(old_folders)

    def test_a_hundred_writers_ignoring_sigterm_do_not_hold_up_another_users_stop(self):
        alice = self.work_folder("alice", ALICE_UID)
        bob = self.work_folder("bob", BOB_UID)
        self.documents(BOB_HOME, BOB_UID)
        old_folders, files = self.probe.decoys()
        decoy = [f for f in files if f.startswith(ALICE_HOME + "/")][0]
        flood = os.path.join(alice, "flood.py")
        q8test.write_file(flood, FLOOD_SCRIPT)
        gate_r, gate_w = os.pipe()
        ready_r, ready_w = os.pipe()
        writers = subprocess.Popen([self.program(alice, ALICE_UID), flood, decoy, "100", str(gate_r), str(ready_w)],
                                   pass_fds=(gate_r, ready_w), preexec_fn=as_uid(ALICE_UID),
                                   stdin=subprocess.DEVNULL)
        p = None
        try:
            os.close(gate_r)
            os.close(ready_w)
            ready_w = None
            got = b""
            while len(got) < 100:
                chunk = os.read(ready_r, 100)
                self.assertTrue(chunk, "alice's writers did not get ready")
                got += chunk
            # All at once; bob's ransomware 0.3 s later.
            os.close(gate_w)
            gate_w = None
            time.sleep(0.3)
            program = self.program(bob, BOB_UID)
            script = os.path.join(bob, "hunter.py")
            progress = os.path.join(bob, "progress")
            p = subprocess.Popen([program, script, BOB_HOME, progress, str(PACE)], preexec_fn=as_uid(BOB_UID),
                                 stdin=subprocess.DEVNULL)
            try:
                p.wait(timeout=60)
            finally:
                reap(p)
            wrote, after = files_after_decoy(progress)
            self.assertTrue(wrote, "bob's ransomware wrote no decoy")
            self.assertIn(p.returncode, (-signal.SIGTERM, -signal.SIGKILL), f"bob not stopped ({after} files after)")
            self.assertLessEqual(after, FEW, f"bob stopped {after} files after his decoy")
            # Every one of alice's writers is killed in the end, and bob's
            # program goes with its row.
            writers.wait(timeout=60)
            self.assertEqual(0, writers.returncode)
            self.assertTrue(q8test.wait_for(
                lambda: (f"{program} (script: {script})", CLEANED) in self.rows(), timeout=60), self.rows())
            self.assertFalse(os.path.lexists(program))
        finally:
            for fd in (gate_w, ready_w, ready_r):
                if fd is not None:
                    os.close(fd)
            reap(writers)
            self.wait_rearmed(old_folders)

    def test_rearms_with_links_kept_to_every_decoy_leave_the_marks_bounded(self):
        alice = self.work_folder("alice", ALICE_UID)
        hoard = os.path.join(ALICE_HOME, "hoard")
        if os.path.lexists(hoard):
            shutil.rmtree(hoard)
        run_as(ALICE_UID, "/bin/mkdir", hoard)
        self.addCleanup(lambda: os.path.lexists(hoard) and shutil.rmtree(hoard))
        script = os.path.join(alice, "hoard.py")
        q8test.write_file(script, HOARD_SCRIPT)
        live = len(self.probe.decoys()[1])
        p = subprocess.Popen([PYTHON, script, ALICE_HOME, hoard, str(HOARD_SECONDS)], preexec_fn=as_uid(ALICE_UID),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        most = 0
        try:
            while p.poll() is None:
                most = max(most, self.marks())
                time.sleep(0.5)
            linked = int(p.stdout.read())
        finally:
            reap(p)
        most = max(most, self.marks())
        # Re-armed over and over, every decoy of hers linked.
        self.assertGreater(linked, 20 * 2)
        # The marks of the generations kept, and no more.
        self.assertLessEqual(most, (DECOY_GENERATIONS_KEPT + 1) * live, f"{most} marks for {live} decoys")
        # What she kept of the decoys no longer watched is hers, and empty.
        roots = [n for n in os.listdir(hoard) if os.lstat(os.path.join(hoard, n)).st_uid == 0]
        self.assertLessEqual(len(roots), DECOY_GENERATIONS_KEPT * 2, roots)
        for n in os.listdir(hoard):
            st = os.lstat(os.path.join(hoard, n))
            if st.st_uid != 0:
                self.assertEqual((ALICE_UID, 0), (st.st_uid, st.st_size), n)

    def marks(self):
        """How many marks the probe's decoy group holds."""
        fds = f"/proc/{self.probe.pid}/fd"
        for fd in os.listdir(fds):
            try:
                if os.readlink(os.path.join(fds, fd)) == "anon_inode:[fanotify]":
                    with open(f"/proc/{self.probe.pid}/fdinfo/{fd}") as f:
                        return sum(1 for line in f if line.startswith("fanotify ino:"))
            except OSError:
                continue
        raise AssertionError("no fanotify group in the probe")

    def test_stuffed_decoy_folder_keeps_no_writer_from_being_stopped(self):
        folders, files = self.probe.decoys()
        stuffed = [d for d in folders if os.path.dirname(d) == ALICE_HOME][0]
        self.addCleanup(lambda: os.path.lexists(stuffed) and shutil.rmtree(stuffed))
        alice = self.work_folder("alice", ALICE_UID)
        run_as(ALICE_UID, PYTHON, os.path.join(alice, "stuff.py"), stuffed, str(STUFFED_FILES))
        # alice tampers with an /opt decoy (which does not count against her):
        # a hard link beside it, written through. The decoys are re-armed, and
        # her folder with them.
        opt_decoy = [f for f in files if f.startswith("/opt/")][0]
        self.documents(ALICE_HOME, ALICE_UID)
        program = self.program(alice, ALICE_UID)
        script = os.path.join(alice, "ransom.py")
        progress = os.path.join(alice, "progress")
        tamper = subprocess.Popen([PYTHON, "-c", TAMPER_SCRIPT, opt_decoy], preexec_fn=as_uid(ALICE_UID),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.assertEqual(b"wrote\n", tamper.stdout.readline())

            def planted():
                """A new decoy folder of hers, its decoys open to her (so
                marked), as she sees it: the monitor is not asked, whatever it
                is doing."""
                for name in os.listdir(ALICE_HOME):
                    d = os.path.join(ALICE_HOME, name)
                    if FOLDER_RE.match(name) and d != stuffed and os.path.isdir(d):
                        try:
                            modes = [os.lstat(os.path.join(d, n)).st_mode & 0o777 for n in os.listdir(d)]
                        except FileNotFoundError:
                            continue
                        if modes == [0o666, 0o666]:
                            return True
                return False
            self.assertTrue(q8test.wait_for(planted, timeout=10, step=0.01), "no new decoys")
            # Her next program writes a decoy of the new generation, then
            # documents, while the old one is being removed.
            p = subprocess.Popen([program, script, ALICE_HOME, "plain", progress, str(PACE)],
                                 preexec_fn=as_uid(ALICE_UID), stdin=subprocess.DEVNULL)
            self.assert_stopped(p, program, script, progress, "the next program")
            # The tamper replaced the decoys and turned nothing against alice.
            scan = q8test.logcat(os.path.join(LOG_DIR, "q8fbmond_ds_scan.log"))
            self.assertIn(f"Decoy File of Another User : '{opt_decoy}' written by pid {tamper.pid} (uid {ALICE_UID})",
                          scan)
            self.assertIsNone(tamper.poll(), "the tamperer was ended")
        finally:
            reap(tamper)

    def test_bobs_ransomware_is_stopped_during_a_storm_of_rearms(self):
        alice = self.work_folder("alice", ALICE_UID)
        bob = self.work_folder("bob", BOB_UID)
        storm = subprocess.Popen([PYTHON, os.path.join(alice, "storm.py"), "/opt", BOB_HOME],
                                 preexec_fn=as_uid(ALICE_UID), stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            # The storm is on once the decoys have been replaced a few times.
            seen = set()

            def stormy():
                current = self.probe.decoys()[0]
                seen.update(current)
                return len(seen) > 5 * len(current)
            self.assertTrue(q8test.wait_for(stormy, timeout=30), "no storm of re-arms")
            for run in range(RUNS):
                self.documents(BOB_HOME, BOB_UID)
                program = self.program(bob, BOB_UID)
                progress = os.path.join(bob, "progress")
                p = subprocess.Popen([program, os.path.join(bob, "hunter.py"), BOB_HOME, progress, str(PACE)],
                                     preexec_fn=as_uid(BOB_UID), stdin=subprocess.DEVNULL)
                self.assert_stopped(p, program, os.path.join(bob, "hunter.py"), progress, f"bob's run {run + 1}")
                del self.server.requests[:]
            # alice's writes count against nobody: she runs on.
            self.assertIsNone(storm.poll(), "alice's storm was ended")
        finally:
            if storm.poll() is None:
                storm.stdin.close()
                storm.stdin = None
                storm.wait(timeout=30)
            reap(storm)
        self.assertEqual(0, storm.returncode)
        scan = q8test.logcat(os.path.join(LOG_DIR, "q8fbmond_ds_scan.log"))
        self.assertTrue(re.search(rf"Decoy File of Another User : '{BOB_HOME}/\d+_\d+/\w+\.jpg' written by pid "
                                  rf"{storm.pid} \(uid {ALICE_UID}\)", scan))


if __name__ == "__main__":
    unittest.main(verbosity=2)
