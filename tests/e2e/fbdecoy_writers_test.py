"""A decoy's writer is stopped by what it is, never by a name it shapes
(through the probe of fbdecoy_test, with a scripted q8mdd): alice's
ransomware whose main thread has ended, or run from a folder whose path is
longer than the kernel names through /proc/<pid>/exe, is stopped within a
few files and its program removed (kept, and said so, where a quarantine
copy is asked for that no request can name); her program bound over the suite's bin/q8scan in namespaces of
her own is stopped, and the suite's real file is left as it was; a pid file
a killed daemon left behind protects nobody who gets its pid. Alice, bob and a
service account running the suite's q8scan, tvnrpt and q8mdreport with a
library of their own preloaded that writes their decoy and then their files
are stopped within a few files (the suite's file kept and reported); a writer
let go (root's q8scan, spared; alice's, with the kill option off) that then
runs her program is stopped within a few files and her program removed; her
ransomware run through the dynamic loader is stopped, named and removed, and
so is every other program of hers it was started as or maps (her copy of the
loader, her static-pie program and a copy of another program of hers,
whichever her command line names), each with its own quarantine copy; run in
a user and mount namespace of hers (her folder bound at /mnt, directly and
through the loader, or her python bound over the system's), it is named by
its path as the monitor sees it and removed, the system's python kept, and
one on a tmpfs of her own is kept and named as her namespace's. Started with
the descriptor limit a service gets (1024), the monitor raises its own: a
burst of thousands of alice's writers, each holding her decoy open and
writing it at once (some ignoring SIGTERM, some forking as they die), costs
bob's ransomware its stop well within a second of its first decoy write;
none of hers is left running, and the monitor goes on to stop the next.
alice's readers (1 and 5 of them holding 19,000 descriptors for reading
each, 20 holding 5,000) opening her decoys for reading in a loop cost bob's
ransomware its stop within a second of his decoy write; one of her loops
costs the monitor's raised threads at most a quarter of a processor; a
reader of hers and one of root's with 50,000 mappings (more than the
monitor reads of them) are neither stopped nor killed, nothing is removed
and nothing goes to quarantine. Her writer through a shared mapping (its
descriptor closed before it stores: no write event) is stopped within a few
files and its program removed, behind 70 of her own readers opening her
decoys in a loop and with 60,000 mappings of its own."""
# serial
# labels: slow

import os
import resource
import shutil
import signal
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402
import fbdecoy_evasion_test as evasion  # noqa: E402  (as a module: its tests are not run again here)
from fbdecoy_evasion_test import (ALICE_HOME, ALICE_UID, BOB_HOME, BOB_UID, FEW, PACE, WORK,  # noqa: E402
                                  files_after_decoy, user_namespaces_work)
from fbdecoy_test import (CLEANED, LOG_DIR, NOT_CLEANED, PYTHON, REPORTED, ProbeCase, as_uid, identity,  # noqa: E402
                          reap, run_as, text)

INSTALL = "/opt/q8md"
RUNS = 2
# Deep enough that the program's path is longer than a page.
LONG_PATH_MIN = 4096 + 300

# Runs SCRIPT (ransom.py's arguments after it) once a line arrives on its
# input; with "thread" it runs it on a thread of its own while the main
# thread ends alone (as pthread_exit in main would).
# Writes its decoy (argv 1), waits for a byte on its gate (argv 2), then
# execs the rest of its command line.
LET_GO_SCRIPT = """import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY)
os.pwrite(fd, b"encrypted", 0)
os.close(fd)
os.read(int(sys.argv[2]), 1)
os.execv(sys.argv[3], sys.argv[3:])
"""
# The same, but runs the rest (a script and its arguments) in this very
# process: no exec.
LET_GO_STAY_SCRIPT = LET_GO_SCRIPT.replace("os.execv(sys.argv[3], sys.argv[3:])",
                                           "import runpy\nsys.argv = sys.argv[3:]\n"
                                           "runpy.run_path(sys.argv[0], run_name='__main__')")

GATE_SCRIPT = """import ctypes, runpy, sys, threading
how, script, args = sys.argv[1], sys.argv[2], sys.argv[3:]
sys.stdin.readline()
def work():
    sys.argv = [script] + args
    runpy.run_path(script, run_name="__main__")
if how == "thread":
    threading.Thread(target=work).start()
    ctypes.CDLL(None).syscall(60, 0)  # SYS_exit: this thread only
else:
    work()
"""

# Makes a chain of folders below the working folder whose path is longer
# than MIN, puts a copy of PROGRAM (a shell: it needs no path of its own) at
# its end (reached step by step: no path that long can be named whole) and
# runs it there with the rest of its arguments.
DEEP_SCRIPT = """import os, sys
minimum, program, rest = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
with open(program, "rb") as f:
    body = f.read()
depth = len(os.getcwd())
while depth <= minimum:
    os.mkdir("d" * 200)
    os.chdir("d" * 200)
    depth += 201
fd = os.open("sh", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o755)
os.write(fd, body)
os.close(fd)
os.execv("./sh", ["./sh"] + rest)
"""

# A library a user preloads into any program: its constructor (before the
# program's own code) notes Q8RA_DECOY in Q8RA_PROGRESS and writes it, then
# every file of Q8RA_DOCS, one every 50 ms, noting each path first; then
# waits to be ended. With Q8RA_GATE (a descriptor) it waits there for a line
# after the decoy instead, then (with Q8RA_UID, as that user) executes
# Q8RA_EXEC (its arguments apart by "|") with the library no longer preloaded.
PRELOAD_SOURCE = r"""
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void encrypt(int progress, const char* path) {
    dprintf(progress, "%s\n", path);
    int fd = open(path, O_WRONLY);
    if (fd >= 0) {
        if (write(fd, "encrypted", 9) != 9) dprintf(progress, "-%s\n", path);
        close(fd);
    } else {
        dprintf(progress, "-%s\n", path);
    }
}

__attribute__((constructor)) static void q8ra(void) {
    const char* decoy = getenv("Q8RA_DECOY");
    const char* progressPath = getenv("Q8RA_PROGRESS");
    if (decoy == NULL || progressPath == NULL) return;
    int progress = open(progressPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    encrypt(progress, decoy);
    const char* gate = getenv("Q8RA_GATE");
    if (gate != NULL) {
        char c = 0;
        while (read(atoi(gate), &c, 1) == 1 && c != '\n') {
        }
        const char* uid = getenv("Q8RA_UID");
        if (uid != NULL && (setgroups(0, NULL) != 0 || setgid(atoi(uid)) != 0 || setuid(atoi(uid)) != 0)) _exit(126);
        char* argv[16] = {0};
        char* rest = strdup(getenv("Q8RA_EXEC"));
        for (int i = 0; i < 15 && rest != NULL; ++i) argv[i] = strsep(&rest, "|");
        unsetenv("LD_PRELOAD");
        unsetenv("Q8RA_DECOY");
        execv(argv[0], argv);
        _exit(127);
    }
    const char* docs = getenv("Q8RA_DOCS");
    DIR* dir = docs != NULL ? opendir(docs) : NULL;
    struct dirent* ent;
    while (dir != NULL && (ent = readdir(dir)) != NULL) {
        if (ent->d_name[0] == '.') continue;
        char path[4096];
        snprintf(path, sizeof path, "%s/%s", docs, ent->d_name);
        encrypt(progress, path);
        struct timespec pace = {0, 50 * 1000 * 1000};
        nanosleep(&pace, NULL);
    }
    for (;;) pause();
}
"""

# Leaves for the folder of argv 1, then runs the script after it as
# python would (its program was named relative to the folder it left).
CHDIR_SCRIPT = """import os, runpy, sys
os.chdir(sys.argv[1])
sys.argv = sys.argv[2:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""

# Maps the file argv 1 names for running code (as a program loaded would be)
# and rewrites the first argument of its process's command line (the program a
# loader was told to run) in memory with that name, as long, then runs the
# script after it as python would.
REWRITE_SCRIPT = """import ctypes, os, runpy, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
PROT_READ_EXEC, MAP_PRIVATE = 5, 2
fd = os.open(sys.argv[1], os.O_RDONLY)
assert libc.mmap(None, 4096, PROT_READ_EXEC, MAP_PRIVATE, fd, 0) not in (None, ctypes.c_void_p(-1).value)
with open("/proc/self/stat") as f:
    stat = f.read()
arg_start = int(stat[stat.rfind(")") + 2:].split()[45])
line = open("/proc/self/cmdline", "rb").read()
first = line.index(b"\\0") + 1
old = line[first:line.index(b"\\0", first)]
new = sys.argv[1].encode()
assert len(new) == len(old), (new, old)
ctypes.memmove(arg_start + first, new, len(new))
assert open("/proc/self/cmdline", "rb").read().split(b"\\0")[1] == new
sys.argv = sys.argv[2:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""

# What the C ransomwares below share: encrypt() writes a file, noting its
# path first; encrypt_documents() every file of a folder, in name order, one
# every pace ms.
C_ENCRYPT = r"""
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int cmp(const void* a, const void* b) { return strcmp(*(char* const*)a, *(char* const*)b); }

static void encrypt(int progress, const char* path) {
    dprintf(progress, "%s\n", path);
    int fd = open(path, O_WRONLY);
    if (fd < 0 || write(fd, "encrypted", 9) != 9) dprintf(progress, "-%s\n", path);
    if (fd >= 0) close(fd);
}

static void encrypt_documents(int progress, const char* folder, long pace) {
    DIR* dir = opendir(folder);
    char* names[1000];
    int n = 0;
    struct dirent* ent;
    while (dir != NULL && (ent = readdir(dir)) != NULL && n < 1000)
        if (ent->d_name[0] != '.') names[n++] = strdup(ent->d_name);
    qsort(names, n, sizeof names[0], cmp);
    for (int i = 0; i < n; ++i) {
        char path[4096];
        snprintf(path, sizeof path, "%s/%s", folder, names[i]);
        encrypt(progress, path);
        struct timespec ts = {pace / 1000, (pace % 1000) * 1000000L};
        nanosleep(&ts, NULL);
    }
}
"""

# A C ransomware: maps the file argv 5 names (when given) for running code,
# then writes its decoy (argv 1) and every file of argv 2, one every argv 4 ms,
# noting each path in argv 3 first.
RANSOM_C = C_ENCRYPT + r"""
#include <sys/mman.h>

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    if (argc > 5) {
        int fd = open(argv[5], O_RDONLY);
        if (fd < 0 || mmap(NULL, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0) == MAP_FAILED) return 3;
    }
    int progress = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    encrypt(progress, argv[1]);
    encrypt_documents(progress, argv[2], atol(argv[4]));
    return 0;
}
"""

# The same ransomware linked as a library with an entry point, which a loader
# runs as its program: its arguments from its command line (the loader's own
# first), it maps the file its last one names for running code and rewrites
# its own name in that command line with it (as long), then writes as RANSOM_C.
LIBRARY_RANSOM_C = r"""
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

static int cmp(const void* a, const void* b) { return strcmp(*(char* const*)a, *(char* const*)b); }

__attribute__((force_align_arg_pointer)) void entry(void) {
    static char line[8192], stat[4096];
    char* argv[8];
    int argc = 0;
    int fd = open("/proc/self/cmdline", O_RDONLY);
    const ssize_t n = read(fd, line, sizeof line - 1);
    for (ssize_t i = 0; i < n && argc < 8; i += strlen(line + i) + 1) argv[argc++] = line + i;
    if (argc < 7) _exit(2);
    fd = open(argv[6], O_RDONLY);
    if (fd < 0 || mmap(NULL, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0) == MAP_FAILED) _exit(3);
    fd = open("/proc/self/stat", O_RDONLY);
    const ssize_t m = read(fd, stat, sizeof stat - 1);
    stat[m > 0 ? m : 0] = 0;
    char* field = strrchr(stat, ')') + 2;
    for (int f = 3; f < 48; ++f) field = strchr(field, ' ') + 1;
    char* loader = (char*)strtoul(field, NULL, 10);
    char* self = loader + strlen(loader) + 1;
    if (strlen(self) == strlen(argv[6])) memcpy(self, argv[6], strlen(argv[6]));
    int progress = open(argv[4], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    dprintf(progress, "%s\n", argv[2]);
    fd = open(argv[2], O_WRONLY);
    if (fd < 0 || write(fd, "encrypted", 9) != 9) dprintf(progress, "-%s\n", argv[2]);
    DIR* dir = opendir(argv[3]);
    char* names[1000];
    int k = 0;
    struct dirent* ent;
    while (dir != NULL && (ent = readdir(dir)) != NULL && k < 1000)
        if (ent->d_name[0] != '.') names[k++] = strdup(ent->d_name);
    qsort(names, k, sizeof names[0], cmp);
    for (int i = 0; i < k; ++i) {
        char path[4096];
        snprintf(path, sizeof path, "%s/%s", argv[3], names[i]);
        dprintf(progress, "%s\n", path);
        fd = open(path, O_WRONLY);
        if (fd >= 0 && write(fd, "encrypted", 9) == 9) close(fd);
        struct timespec ts = {0, atol(argv[5]) * 1000000L};
        nanosleep(&ts, NULL);
    }
    _exit(0);
}
"""

# The suite's programs a user may run, as the install tree holds them.
SUITE_PROGRAMS = ("q8scan", "tvnrpt", "q8mdreport")
# A service account: no home, so the decoys of /opt count against it.
SERVICE, SERVICE_UID = "q8svc", 990


def deep_program(tree):
    """The path DEEP_SCRIPT run in TREE puts its program at, and the names of
    the folders on the way below TREE."""
    folders, depth = [], len(tree)
    while depth <= LONG_PATH_MIN:
        folders.append("d" * 200)
        depth += 201
    return os.path.join(tree, *folders, "sh"), folders


def deep_exists(tree, folders, name):
    """Whether NAME is in the folder FOLDERS lead to below TREE, reached one
    name at a time (no path that long can be named whole)."""
    fd = os.open(tree, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for folder in folders:
            nxt = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
            os.close(fd)
            fd = nxt
        try:
            os.stat(name, dir_fd=fd, follow_symlinks=False)
            return True
        except FileNotFoundError:
            return False
    finally:
        os.close(fd)


# The shell's ransomware: writes a decoy of HOME's (the shell itself writes,
# through a redirection), then every document, one every PACE s, noting
# each path in PROGRESS first.
SHELL_RANSOM = """home=$1 progress=$2 pace=$3
for d in "$home"/[1-9]*_*; do
    for f in "$d"/*.jpg; do
        echo "$f" >> "$progress"
        printf encrypted 1<> "$f" && break 2
    done
done
for f in "$home"/docs/*.doc; do
    echo "$f" >> "$progress"
    printf encrypted 1<> "$f"
    sleep "$pace"
done
"""

# N of alice's writers: each says on READY that it runs, waits for the gate
# (a pipe) to close, then opens DECOY for writing (an open for writing is a
# hit of its own, so all of them open it at once, at the gate) and writes it
# every 10 ms for as long as it runs. The first hit replaces the decoy: each
# opens it again through a descriptor for reading taken before they were
# forked (no hit), so that all of them reach the same file. Every other one
# ignores SIGTERM; the others fork a child as they die (which writes the
# decoy too).
BURST_SCRIPT = """import os, signal, sys, time
decoy, n, gate, ready = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
fd = None
reader = os.open(decoy, os.O_RDONLY)
def spawn_on_term(sig, frame):
    try:
        if os.fork() == 0:
            os.pwrite(fd, b"encrypted", 0)
            time.sleep(60)
    finally:
        os._exit(0)
# Eight parents fork them side by side (one would take minutes for 5,000).
def writers(first, last):
    kids = []
    for i in range(first, last):
        pid = os.fork()
        if pid == 0:
            global fd
            signal.signal(signal.SIGTERM, signal.SIG_IGN if i % 2 else spawn_on_term)
            os.write(ready, b"r")
            os.read(gate, 1)
            fd = os.open("/proc/self/fd/%d" % reader, os.O_WRONLY)
            while True:
                os.pwrite(fd, b"encrypted", 0)
                time.sleep(0.01)
        kids.append(pid)
    return kids
parents = []
for k in range(8):
    pid = os.fork()
    if pid == 0:
        kids = writers(n * k // 8, n * (k + 1) // 8)
        os.close(gate)
        os.close(ready)
        for kid in kids:
            os.waitpid(kid, 0)
        os._exit(0)
    parents.append(pid)
os.close(gate)
os.close(ready)
for pid in parents:
    os.waitpid(pid, 0)
"""

# bob's ransomware: writes one of his decoys, noting in PROGRESS the decoy
# and the monotonic time before he opens it for writing (the open is a hit
# already), then encrypts his documents one every PACE s.
BOB_SCRIPT = """import os, re, sys, time
home, progress, pace = sys.argv[1], sys.argv[2], float(sys.argv[3])
folder_re = re.compile(r"^[1-9][0-9]*_[0-9]+$")
with open(progress, "w", buffering=1) as log:
    done = False
    while not done:
        for d in sorted(d for d in os.listdir(home) if folder_re.match(d)):
            try:
                path = os.path.join(home, d, sorted(os.listdir(os.path.join(home, d)))[0])
            except (OSError, IndexError):
                continue
            log.write(path + "\\n")
            log.write("@%f\\n" % time.monotonic())
            try:
                fd = os.open(path, os.O_WRONLY)
            except OSError:
                continue
            os.pwrite(fd, b"encrypted", 0)
            done = True
            break
    docs = os.path.join(home, "docs")
    for n in sorted(os.listdir(docs)):
        path = os.path.join(docs, n)
        log.write(path + "\\n")
        with open(path, "r+b") as f:
            f.write(b"encrypted")
        time.sleep(pace)
"""


_set_up = {}


def install_suite_programs():
    """INSTALL/bin's SUITE_PROGRAMS, root's copies of the built ones, their
    libraries in INSTALL/lib."""
    for folder in ("bin", "lib"):
        os.makedirs(os.path.join(INSTALL, folder), exist_ok=True)
    for name in os.listdir(os.path.join(q8test.BUILD, "lib")):
        if ".so" in name:
            shutil.copy(os.path.join(q8test.BUILD, "lib", name), os.path.join(INSTALL, "lib", name))
    for name in SUITE_PROGRAMS:
        path = os.path.join(INSTALL, "bin", name)
        shutil.copy(os.path.join(q8test.BUILD, "bin", name), path)
        os.chmod(path, 0o755)


def set_up_once(cls):
    """The users, homes and guards of the evasion tests, and the suite's
    programs, made once for both classes here (the accounts are appended to
    /etc/passwd)."""
    if not _set_up:
        evasion.Evasion.setUpClass.__func__(evasion.Evasion)
        _set_up["programs"] = evasion.Evasion.system_programs
        install_suite_programs()
    cls.system_programs = _set_up["programs"]


class Writers(ProbeCase):
    setUpClass = classmethod(set_up_once)
    wait_rearmed = evasion.Evasion.wait_rearmed
    work_folder = evasion.Evasion.work_folder
    program = evasion.Evasion.program
    documents = evasion.Evasion.documents

    def rows(self):
        return [(text(v[1024:5120]).decode(), struct.unpack_from("=i", v, 5120)[0]) for v in self.requests(148)]

    def start_gated(self, argv, uid):
        p = subprocess.Popen(argv, preexec_fn=as_uid(uid), stdin=subprocess.PIPE)
        return p

    def assert_stopped_soon(self, p, progress, what):
        try:
            p.wait(timeout=60)
        finally:
            reap(p)
        wrote, after = files_after_decoy(progress)
        self.assertTrue(wrote, f"{what}: no decoy written")
        self.assertIn(p.returncode, (-signal.SIGTERM, -signal.SIGKILL), f"{what}: not stopped ({after} files after)")
        self.assertLessEqual(after, FEW, f"{what}: stopped {after} files after the decoy")
        self.assertTrue(q8test.wait_for(lambda: self.requests(148), timeout=10), what)

    def gate(self, folder):
        path = os.path.join(folder, "gate.py")
        q8test.write_file(path, GATE_SCRIPT)
        return path

    def test_ransomware_whose_main_thread_ended_is_stopped_and_removed(self):
        alice = self.work_folder("alice", ALICE_UID)
        gate = self.gate(alice)
        for run in range(RUNS):
            what = f"main thread ended, run {run + 1}"
            self.documents(ALICE_HOME, ALICE_UID)
            program = self.program(alice, ALICE_UID)
            progress = os.path.join(alice, "progress")
            old_folders, _ = self.probe.decoys()
            p = self.start_gated([program, gate, "thread", os.path.join(alice, "ransom.py"), ALICE_HOME, "plain",
                                  progress, str(PACE)], ALICE_UID)
            try:
                p.stdin.write(b"go\n")
                p.stdin.flush()
                self.assert_stopped_soon(p, progress, what)
                rows = self.rows()
                self.assertEqual(1, len(rows), what)
                # Named through a live thread; its script may not show once
                # the main thread (and its command line) has gone.
                self.assertTrue(rows[0][0] == program or rows[0][0].startswith(program + " (script: "), rows)
                self.assertEqual(CLEANED, rows[0][1], what)
                self.assertFalse(os.path.lexists(program), what)
            finally:
                self.wait_rearmed(old_folders)
                del self.server.requests[:]

    def test_ransomware_run_from_a_path_longer_than_a_page_is_stopped_and_removed(self):
        alice = self.work_folder("alice", ALICE_UID)
        deep = os.path.join(alice, "deep.py")
        q8test.write_file(deep, DEEP_SCRIPT)
        ransom = os.path.join(alice, "ransom.sh")
        q8test.write_file(ransom, SHELL_RANSOM)
        scan_log = os.path.join(LOG_DIR, "q8fbmond_ds_scan.log")
        virus_log = os.path.join(LOG_DIR, "q8fbmond_ds_virus.log")
        # Removed without a quarantine copy asked for; with one asked for,
        # which no request can name, kept and said so.
        for run, quarantine in [(run, 0) for run in range(RUNS)] + [(RUNS, 1)]:
            what = f"long path, run {run + 1}, quarantine {quarantine}"
            self.probe.ask(f"cure 1 1 {quarantine}")
            self.documents(ALICE_HOME, ALICE_UID)
            tree = os.path.join(alice, "tree")
            if os.path.lexists(tree):
                shutil.rmtree(tree)
            subprocess.run(["/bin/mkdir", tree], check=True, preexec_fn=as_uid(ALICE_UID))
            program, folders = deep_program(os.path.realpath(tree))
            progress = os.path.join(alice, "progress")
            old_folders, _ = self.probe.decoys()
            if os.path.lexists(progress):
                os.unlink(progress)
            p = subprocess.Popen([PYTHON, deep, str(LONG_PATH_MIN), os.path.realpath("/bin/sh"), ransom,
                                  ALICE_HOME, progress, str(PACE)], cwd=tree, preexec_fn=as_uid(ALICE_UID),
                                 stdin=subprocess.DEVNULL)
            try:
                self.assert_stopped_soon(p, progress, what)
                self.assertGreater(len(program), 4096, what)
                rows = self.rows()
                self.assertEqual(1, len(rows), what)
                row, status = rows[0]
                # Too long for a row: its head and its name around the mark
                # of the cut, never "unknown".
                self.assertLessEqual(len(row.encode()), 4095, what)
                self.assertRegex(row, r" \[\.\.\.\d+ bytes cut\.\.\.\] ", what)
                head, tail = row.split(" [...", 1)[0], row.rsplit("...] ", 1)[1]
                self.assertTrue(program.startswith(head) and program.endswith(tail) and len(tail) > 1000, row)
                # The decoy virus log names it whole.
                self.assertIn("[Detected] Process : " + program + " ", q8test.logcat(virus_log), what)
                if quarantine:
                    self.assertEqual(NOT_CLEANED, status, what)
                    self.assertTrue(deep_exists(tree, folders, "sh"), f"{what}: removed without its copy")
                    self.assertIn("Kept (path too long for a quarantine copy) : " + program, q8test.logcat(scan_log),
                                  what)
                    self.assertEqual([], self.requests(150), what)
                else:
                    self.assertEqual(CLEANED, status, what)
                    self.assertFalse(deep_exists(tree, folders, "sh"), f"{what}: program kept")
            finally:
                self.wait_rearmed(old_folders)
                del self.server.requests[:]
                shutil.rmtree(tree)

    def install_tree(self):
        """INSTALL/bin/q8scan, root's, as the suite installs it."""
        os.makedirs(os.path.join(INSTALL, "bin"), exist_ok=True)
        scan = os.path.join(INSTALL, "bin", "q8scan")
        if not os.path.exists(scan):
            shutil.copy("/bin/true", scan)
            os.chmod(scan, 0o755)
        return scan

    def test_program_bound_over_the_suites_q8scan_is_stopped(self):
        if not user_namespaces_work(ALICE_UID):
            self.skipTest("no user namespaces for users here")
        scan = self.install_tree()
        real = identity(scan)
        alice = self.work_folder("alice", ALICE_UID)
        for run in range(RUNS):
            what = f"bound over bin/q8scan, run {run + 1}"
            self.documents(ALICE_HOME, ALICE_UID)
            program = self.program(alice, ALICE_UID)
            progress = os.path.join(alice, "progress")
            old_folders, _ = self.probe.decoys()
            logged = q8test.logcat(os.path.join("/tmp/decoylog", "q8fbmond_ds_scan.log"))
            p = subprocess.Popen(["unshare", "-Urm", "/bin/sh", "-c", 'mount --bind "$1" "$2" && shift && exec "$@"',
                                  "sh", program, scan, os.path.join(alice, "ransom.py"), ALICE_HOME, "plain",
                                  progress, str(PACE)], preexec_fn=as_uid(ALICE_UID), stdin=subprocess.DEVNULL)
            try:
                self.assert_stopped_soon(p, progress, what)
                scan_log = q8test.logcat(os.path.join("/tmp/decoylog", "q8fbmond_ds_scan.log"))
                # (Only this run's lines: other tests' root writers are spared.)
                self.assertNotIn("Kept (program of the suite)", scan_log[len(logged):], what)
                # The suite's own file, as this namespace sees it, is untouched.
                self.assertEqual(real, identity(scan), what)
            finally:
                self.wait_rearmed(old_folders)
                del self.server.requests[:]

    def suite_programs(self):
        """INSTALL/bin's SUITE_PROGRAMS (installed before the probe started,
        which learnt them then); the paths."""
        return [os.path.join(INSTALL, "bin", name) for name in SUITE_PROGRAMS]

    def preload_library(self, folder, uid):
        """FOLDER/evil.so, the user's, built from PRELOAD_SOURCE."""
        source, library = os.path.join(folder, "evil.c"), os.path.join(folder, "evil.so")
        q8test.write_file(source, PRELOAD_SOURCE)
        subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", library, source], check=True, timeout=120)
        os.chown(library, uid, uid)
        return library

    def preloaded(self, program, library, uid, decoy, progress, docs=None, gate=None, then=None, as_uid_=None):
        env = {"PATH": "/usr/bin:/bin", "LD_PRELOAD": library, "LD_LIBRARY_PATH": os.path.join(INSTALL, "lib"),
               "Q8RA_DECOY": decoy, "Q8RA_PROGRESS": progress}
        if docs:
            env["Q8RA_DOCS"] = docs
        if gate is not None:
            env["Q8RA_GATE"] = str(gate)
            env["Q8RA_EXEC"] = "|".join(then)
        if as_uid_ is not None:
            env["Q8RA_UID"] = str(as_uid_)
        return subprocess.Popen([program], env=env, preexec_fn=as_uid(uid), stdin=subprocess.DEVNULL,
                                pass_fds=() if gate is None else (gate,))

    def decoy_of(self, prefix):
        return [f for f in self.probe.decoys()[1] if f.startswith(prefix + "/")][0]

    def test_a_users_process_running_a_suite_program_is_judged_like_any_other(self):
        programs = self.suite_programs()
        identities = {path: identity(path) for path in programs}
        service_home = self.work_folder("svc", SERVICE_UID)
        users = [("alice", ALICE_UID, ALICE_HOME, ALICE_HOME), ("bob", BOB_UID, BOB_HOME, BOB_HOME),
                 ("a service account", SERVICE_UID, service_home, "/opt")]
        scan_log = os.path.join(LOG_DIR, "q8fbmond_ds_scan.log")
        logged = len(q8test.logcat(scan_log))
        for who, uid, home, decoys in users:
            library = self.preload_library(self.work_folder(f"lib{uid}", uid), uid)
            for program in programs:
                what = f"{who} running {os.path.basename(program)} with a library of their own preloaded"
                with self.subTest(what):
                    self.documents(home, uid)
                    progress = os.path.join(WORK, f"lib{uid}", "progress")
                    if os.path.lexists(progress):
                        os.unlink(progress)
                    old_folders, _ = self.probe.decoys()
                    p = self.preloaded(program, library, uid, self.decoy_of(decoys), progress,
                                       docs=os.path.join(home, "docs"))
                    try:
                        self.assert_stopped_soon(p, progress, what)
                        self.assertNotIn("Kept (program of the suite)", q8test.logcat(scan_log)[logged:], what)
                        # Root's file: the process is ended, the file kept and reported.
                        self.assertEqual([(program, REPORTED)], self.rows(), what)
                        self.assertEqual(identities[program], identity(program), what)
                    finally:
                        self.wait_rearmed(old_folders)
                        del self.server.requests[:]

    def test_a_writer_let_go_is_judged_again_once_it_runs_her_program_or_the_settings_end_it(self):
        scan = self.suite_programs()[0]
        alice = self.work_folder("alice", ALICE_UID)
        root = self.work_folder("root", 0)
        library = self.preload_library(root, 0)
        os.chmod(library, 0o755)
        script = os.path.join(alice, "ransom.py")
        first_py = os.path.join(alice, "first.py")
        q8test.write_file(first_py, LET_GO_SCRIPT)
        stay_py = os.path.join(alice, "stay.py")
        q8test.write_file(stay_py, LET_GO_STAY_SCRIPT)
        loader = "/lib64/ld-linux-x86-64.so.2"

        def preloaded(uid, decoys):
            return lambda program, first, progress, gate_r: self.preloaded(
                scan, library, uid, self.decoy_of(decoys), first, gate=gate_r,
                then=[program, script, ALICE_HOME, "plain", progress, str(PACE)],
                as_uid_=ALICE_UID if uid == 0 else None)

        def let_go(head, then, first_script=first_py):
            return lambda program, first, progress, gate_r: subprocess.Popen(
                [program if h is None else h for h in head] + [first_script, self.decoy_of(ALICE_HOME), str(gate_r)] +
                then(program) + [script, ALICE_HOME, "plain", progress, str(PACE)],
                pass_fds=(gate_r,), preexec_fn=as_uid(ALICE_UID), stdin=subprocess.DEVNULL)

        # (what, the options it is judged by first, how it starts, whether
        # what it runs at last is her program: else the system's python; the
        # script its row names when not ransom.py)
        cases = [("root's q8scan, spared, becoming alice", "1 1 1", preloaded(0, "/root"), True, script),
                 ("alice's q8scan left running (kill off)", "1 0 0", preloaded(ALICE_UID, ALICE_HOME), True, script),
                 ("the system's python3 left running, exec'ing itself with another script", "1 0 0",
                  let_go([PYTHON], lambda program: [PYTHON]), False, script),
                 # No exec: what changed is the settings, which end it now.
                 ("her python left running (cleaning off), writing on once it is on", "0 0 0",
                  let_go([None], lambda program: [], stay_py), True, stay_py)]
        if os.path.exists(loader):
            cases.append(("the loader running python3 left running, exec'ing the loader with her program", "1 0 0",
                          let_go([loader, PYTHON], lambda program: [loader, program]), True, script))
        for what, options, start, hers, named in cases:
            with self.subTest(what):
                self.documents(ALICE_HOME, ALICE_UID)
                program = self.program(alice, ALICE_UID)
                first, progress = os.path.join(root, "first"), os.path.join(alice, "progress")
                for path in (first, progress):
                    if os.path.lexists(path):
                        os.unlink(path)
                self.probe.ask("cure " + options)
                old_folders, _ = self.probe.decoys()
                gate_r, gate_w = os.pipe()
                p = start(program, first, progress, gate_r)
                os.close(gate_r)
                try:
                    # Judged once and let go: its row, and it still runs.
                    self.assertTrue(q8test.wait_for(lambda: self.requests(148), timeout=30), what)
                    self.wait_rearmed(old_folders)
                    self.assertIsNone(p.poll(), what)
                    self.probe.ask("cure 1 1 1")
                    del self.server.requests[:]
                    old_folders, _ = self.probe.decoys()
                    os.write(gate_w, b"go\n")
                    self.assert_stopped_soon(p, progress, what)
                    if hers:
                        self.assertEqual([(f"{program} (script: {named})", CLEANED)], self.rows(), what)
                        self.assertFalse(os.path.lexists(program), what)
                    else:
                        self.assertEqual([(f"{PYTHON} (script: {named})", REPORTED)], self.rows(), what)
                finally:
                    os.close(gate_w)
                    if p.poll() is None:
                        p.kill()
                    reap(p)
                    self.probe.ask("cure 1 1 1")
                    self.wait_rearmed(old_folders)
                    del self.server.requests[:]

    def test_ransomware_run_through_the_dynamic_loader_is_stopped_and_named(self):
        loader = "/lib64/ld-linux-x86-64.so.2"
        if not os.path.exists(loader):
            self.skipTest("no dynamic loader at " + loader)
        alice = self.work_folder("alice", ALICE_UID)
        script = os.path.join(alice, "ransom.py")
        chdir_py, rewrite_py = os.path.join(alice, "chdir.py"), os.path.join(alice, "rewrite.py")
        for path, body in ((chdir_py, CHDIR_SCRIPT), (rewrite_py, REWRITE_SCRIPT)):
            q8test.write_file(path, body)
            os.chown(path, ALICE_UID, ALICE_UID)
        # A name of the C library as long as her program's (so that it takes
        # its place in her command line whole).
        with open("/proc/self/maps") as maps:
            libc = next(line.split()[-1] for line in maps if line.rstrip().endswith("/libc.so.6"))
        her_program = os.path.join(alice, "python")
        libc_name = os.path.join(alice, "c").replace("/c", "/" * (len(her_program) - len(alice) - 1) + "c")
        self.assertEqual(len(her_program), len(libc_name))
        os.symlink(libc, libc_name)
        my_loader = os.path.join(alice, "myld.so")
        # Another program of hers, named as long as her python.
        other = os.path.join(alice, "pythom")
        # Her C ransomware built to run alone (static-pie: no interpreter).
        source, built = os.path.join(WORK, "cc", "enc.c"), os.path.join(WORK, "cc", "enc")
        self.work_folder("cc", 0)
        q8test.write_file(source, RANSOM_C)
        subprocess.run(["cc", "-O1", "-static-pie", "-o", built, source], check=True, timeout=120)
        static_pie = os.path.join(alice, "enc")
        # The same linked as a library with an entry point, named as long as
        # the program of hers it maps.
        library_source, library_built = os.path.join(WORK, "cc", "libenc.c"), os.path.join(WORK, "cc", "libenc")
        q8test.write_file(library_source, LIBRARY_RANSOM_C)
        subprocess.run(["cc", "-O1", "-shared", "-fPIC", "-nostartfiles", "-Wl,-e,entry", "-o", library_built,
                        library_source], check=True, timeout=120)
        library = os.path.join(alice, "libenc")
        docs, progress = os.path.join(ALICE_HOME, "docs"), os.path.join(alice, "progress")

        def python(head, named=script):
            return lambda program: (head(program) + [script, ALICE_HOME, "plain", progress, str(PACE)],
                                    [f"{program} (script: {named})"], CLEANED)

        def fresh(path, source):
            if os.path.lexists(path):
                os.unlink(path)
            run_as(ALICE_UID, "/bin/cp", source, path)
            return path
        # (what, her command line, the rows that may name the hit and its
        # status, from her python; her working folder; the files of hers
        # that go)
        cases = [("the loader", python(lambda program: [loader, program]), None, [her_program]),
                 ("the loader with options",
                  python(lambda program: [loader, "--inhibit-cache", "--argv0", "enc", program]), None, [her_program]),
                 ("her program named relative to a folder she leaves",
                  python(lambda program: [loader, "./python", chdir_py, "/"], chdir_py), alice, [her_program]),
                 ("her command line rewritten to name the C library",
                  python(lambda program: [loader, program, rewrite_py, libc_name], rewrite_py), None, [her_program]),
                 # Her own loader, which runs alone, went with what it ran.
                 ("her own copy of the loader", python(lambda program: [my_loader, program]), None,
                  [her_program, my_loader]),
                 # Two programs of hers mapped: whichever is named, both go.
                 ("her command line rewritten to name another program of hers it maps",
                  lambda program: ([loader, program, rewrite_py, other, script, ALICE_HOME,
                                    "plain", progress, str(PACE)], [other, f"{program} (script: {rewrite_py})"],
                                   CLEANED), None, [her_program, other]),
                 ("her static-pie program mapping another program of hers",
                  lambda program: ([static_pie, self.decoy_of(ALICE_HOME), docs, progress, "50", other],
                                   [static_pie, other], CLEANED), None, [static_pie, other]),
                 # A library that may be what ran is no program to remove on
                 # that guess: kept, and the hit not cleaned.
                 ("her library with an entry point run by the loader, naming another program of hers it maps",
                  lambda program: ([loader, library, self.decoy_of(ALICE_HOME), docs, progress, "50", other],
                                   [other], NOT_CLEANED), None, [other])]
        for what, command, cwd, gone in cases:
            with self.subTest(what):
                self.documents(ALICE_HOME, ALICE_UID)
                program = self.program(alice, ALICE_UID)
                self.assertEqual(her_program, program)
                for path, copied in ((my_loader, os.path.realpath(loader)), (other, "/bin/true"),
                                     (static_pie, built), (library, library_built)):
                    fresh(path, copied)
                argv, rows, status = command(program)
                if os.path.lexists(progress):
                    os.unlink(progress)
                old_folders, _ = self.probe.decoys()
                p = subprocess.Popen(argv, cwd=cwd, preexec_fn=as_uid(ALICE_UID), stdin=subprocess.DEVNULL)
                try:
                    self.assert_stopped_soon(p, progress, what)
                    if status == CLEANED:
                        self.assertTrue(q8test.wait_for(lambda: self.requests(152), timeout=10), what)
                    # One row, naming one of hers; each of hers the process
                    # ran went, each with its own copy.
                    self.assertEqual(1, len(self.rows()), what)
                    self.assertIn(self.rows()[0][0], rows, what)
                    self.assertEqual(status, self.rows()[0][1], what)
                    for path in (her_program, my_loader, static_pie, other, library):
                        self.assertEqual(path not in gone, os.path.lexists(path), f"{what}: {path}")
                    self.assertEqual(sorted(gone), sorted(text(q[1028:]).decode() for q in self.requests(150)), what)
                finally:
                    self.wait_rearmed(old_folders)
                    del self.server.requests[:]

    def test_ransomware_in_a_mount_namespace_of_its_own_is_named_and_taken_where_the_monitor_sees_it(self):
        if not user_namespaces_work(ALICE_UID):
            self.skipTest("no user namespaces for users here")
        loader = "/lib64/ld-linux-x86-64.so.2"
        alice = self.work_folder("alice", ALICE_UID)
        her_program, script = os.path.join(alice, "python"), os.path.join(alice, "ransom.py")
        progress = os.path.join(alice, "progress")
        python = identity(PYTHON)
        # In a user and mount namespace of hers: a mount, then her command
        # line (after the mount's own arguments).
        def namespace(mount, *args):
            return ["unshare", "-Urm", "/bin/sh", "-c", mount + ' && shift %d && exec "$@"' % len(args), "sh", *args]
        at_mnt = namespace('mount --bind "$1" /mnt', alice)
        tail = [ALICE_HOME, "plain", progress, str(PACE)]
        # (what, her command line, the row's path, its status)
        cases = [("her folder bound at /mnt, through the loader", at_mnt + [loader, "/mnt/python", "/mnt/ransom.py"],
                  f"{her_program} (script: {script})", CLEANED),
                 ("her folder bound at /mnt", at_mnt + ["/mnt/python", "/mnt/ransom.py"],
                  f"{her_program} (script: {script})", CLEANED),
                 ("her python bound over the system's",
                  namespace('mount --bind "$1" "$2"', her_program, PYTHON) + [PYTHON, script],
                  f"{her_program} (script: {script})", CLEANED),
                 # A tmpfs of her own the monitor has no mount of: kept,
                 # named as her namespace names it, and said so.
                 ("a copy on a tmpfs of her own",
                  namespace('mount -t tmpfs none /mnt && cp "$1" /mnt/python', her_program) + ["/mnt/python", script],
                  f"[its mount namespace] /mnt/python (script: {script})", NOT_CLEANED)]
        for what, argv, row, status in cases:
            with self.subTest(what):
                self.documents(ALICE_HOME, ALICE_UID)
                self.assertEqual(her_program, self.program(alice, ALICE_UID))
                old_folders, _ = self.probe.decoys()
                if os.path.lexists(progress):
                    os.unlink(progress)
                p = subprocess.Popen(argv + tail, preexec_fn=as_uid(ALICE_UID), stdin=subprocess.DEVNULL)
                try:
                    self.assert_stopped_soon(p, progress, what)
                    self.assertEqual([(row, status)], self.rows(), what)
                    if status == CLEANED:
                        self.assertEqual([her_program.encode()], [text(v[1028:]) for v in self.requests(150)], what)
                        self.assertFalse(os.path.lexists(her_program), what)
                    else:
                        self.assertEqual([], self.requests(150), what)
                        self.assertTrue(os.path.exists(her_program), what)
                    self.assertEqual(python, identity(PYTHON), what)
                finally:
                    self.wait_rearmed(old_folders)
                    del self.server.requests[:]

    def test_stale_pid_file_protects_nobody(self):
        alice = self.work_folder("alice", ALICE_UID)
        gate = self.gate(alice)
        pid_file = "/var/run/q8mdd.pid"
        self.addCleanup(lambda: os.path.lexists(pid_file) and os.unlink(pid_file))
        for run in range(RUNS):
            what = f"pid file naming her ransomware, run {run + 1}"
            self.documents(ALICE_HOME, ALICE_UID)
            program = self.program(alice, ALICE_UID)
            progress = os.path.join(alice, "progress")
            old_folders, _ = self.probe.decoys()
            p = self.start_gated([program, gate, "plain", os.path.join(alice, "ransom.py"), ALICE_HOME, "plain",
                                  progress, str(PACE)], ALICE_UID)
            try:
                # The pid a killed q8mdd's pid file names is hers by now.
                if os.path.lexists(pid_file):
                    os.unlink(pid_file)
                q8test.write_file(pid_file, f"{p.pid}\n")
                p.stdin.write(b"go\n")
                p.stdin.flush()
                self.assert_stopped_soon(p, progress, what)
                self.assertEqual([(f"{program} (script: {gate})", CLEANED)], self.rows(), what)
            finally:
                self.wait_rearmed(old_folders)
                del self.server.requests[:]


class Burst(ProbeCase):
    """The probe started at the descriptor limit a service gets by default."""
    setUpClass = classmethod(set_up_once)
    wait_rearmed = evasion.Evasion.wait_rearmed
    work_folder = evasion.Evasion.work_folder
    program = evasion.Evasion.program
    documents = evasion.Evasion.documents

    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard <= 1024:
            self.skipTest("no descriptor limit above 1024 to raise to")
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
        try:
            super().setUp()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

    def burst(self, alice, decoy, n):
        """n of alice's writers, waiting to open decoy; returns the process
        and the write end of their gate."""
        script = os.path.join(alice, "burst.py")
        q8test.write_file(script, BURST_SCRIPT)
        gate_r, gate_w = os.pipe()
        ready_r, ready_w = os.pipe()
        p = subprocess.Popen([self.program(alice, ALICE_UID), script, decoy, str(n), str(gate_r), str(ready_w)],
                             pass_fds=(gate_r, ready_w), preexec_fn=as_uid(ALICE_UID), stdin=subprocess.DEVNULL)
        os.close(gate_r)
        os.close(ready_w)
        got = 0
        try:
            while got < n:
                chunk = os.read(ready_r, 4096)
                self.assertTrue(chunk, "alice's writers did not get ready")
                got += len(chunk)
        finally:
            os.close(ready_r)
        return p, gate_w

    def alices_left(self):
        """alice's processes still running (not zombies), stopped ones included."""
        left = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open(f"/proc/{name}/status") as f:
                    status = f.read()
            except OSError:
                continue
            uid = [line for line in status.splitlines() if line.startswith("Uid:")]
            state = [line for line in status.splitlines() if line.startswith("State:")]
            if uid and int(uid[0].split()[1]) == ALICE_UID and state and "Z" not in state[0].split()[1]:
                left.append(int(name))
        return left

    def test_a_burst_of_thousands_of_writers_costs_another_user_under_a_second(self):
        alice = self.work_folder("alice", ALICE_UID)
        bob = self.work_folder("bob", BOB_UID)
        q8test.write_file(os.path.join(bob, "bob.py"), BOB_SCRIPT)
        for n, delay in ((1000, 0.05), (3000, 0.3), (5000, 0.05)):
            what = f"{n} writers, bob {delay} s later"
            with self.subTest(what):
                self.documents(BOB_HOME, BOB_UID)
                old_folders, files = self.probe.decoys()
                decoy = [f for f in files if f.startswith(ALICE_HOME + "/")][0]
                writers, gate_w = self.burst(alice, decoy, n)
                b = None
                try:
                    os.close(gate_w)
                    gate_w = None
                    time.sleep(delay)
                    program = self.program(bob, BOB_UID)
                    progress = os.path.join(bob, "progress")
                    b = subprocess.Popen([program, os.path.join(bob, "bob.py"), BOB_HOME, progress, str(PACE)],
                                         preexec_fn=as_uid(BOB_UID), stdin=subprocess.DEVNULL)
                    b.wait(timeout=120)
                    ended = time.monotonic()
                    self.assertIn(b.returncode, (-signal.SIGTERM, -signal.SIGKILL), f"{what}: bob not stopped")
                    with open(progress) as f:
                        marks = [float(line[1:]) for line in f.read().splitlines() if line.startswith("@")]
                    self.assertTrue(marks, f"{what}: bob wrote no decoy")
                    self.assertLess(ended - marks[0], 1.0, f"{what}: bob ended {ended - marks[0]:.2f} s after")
                    # Every one of hers is acted on: none is left running
                    # (thousands take the kernel a while to tear down).
                    writers.wait(timeout=600)
                    self.assertTrue(q8test.wait_for(lambda: not self.alices_left(), timeout=300),
                                    f"{what}: {len(self.alices_left())} of alice's left")
                finally:
                    if gate_w is not None:
                        os.close(gate_w)
                    if b is not None:
                        reap(b)
                    try:
                        reap(writers)
                    except ProcessLookupError:
                        writers.wait()
                    for pid in self.alices_left():
                        try:
                            os.kill(pid, signal.SIGKILL)
                        except ProcessLookupError:
                            pass
                    self.wait_rearmed(old_folders)
                    del self.server.requests[:]
                # The monitor lives, and stops the next one at once.
                self.assertIsNone(self.probe.p.poll(), f"{what}: the monitor ended")
                self.documents(BOB_HOME, BOB_UID)
                old_folders = self.probe.decoys()[0]
                program = self.program(bob, BOB_UID)
                progress = os.path.join(bob, "progress")
                b = subprocess.Popen([program, os.path.join(bob, "bob.py"), BOB_HOME, progress, "0.2"],
                                     preexec_fn=as_uid(BOB_UID), stdin=subprocess.DEVNULL)
                try:
                    b.wait(timeout=60)
                finally:
                    reap(b)
                    # His write replaces the decoys: the next case picks one
                    # of the new generation, not one about to go.
                    self.wait_rearmed(old_folders)
                with open(progress) as f:
                    lines = [line for line in f.read().splitlines() if not line.startswith("@")]
                after = len(lines) - 1
                self.assertIn(b.returncode, (-signal.SIGTERM, -signal.SIGKILL), f"{what}: the next not stopped")
                self.assertLessEqual(after, 1, f"{what}: the next stopped {after} files after")
                del self.server.requests[:]


# alice's reader: holds N more descriptors for reading (its soft descriptor
# limit raised to its hard one), says so on READY, then opens and closes each
# of the decoys given (one a line) for reading, over and over, for SECONDS
# (for ever when 0).
READER_SCRIPT = """import os, resource, sys, time
decoys, n, ready, seconds = sys.argv[1].splitlines(), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
base = os.open("/dev/null", os.O_RDONLY)
held = [os.dup(base) for _ in range(n)]
os.write(ready, b"r")
os.close(ready)
end = time.monotonic() + seconds
opens = 0
while seconds <= 0 or time.monotonic() < end:
    for d in decoys:
        try:
            os.close(os.open(d, os.O_RDONLY))
            opens += 1
        except OSError:
            pass
print(opens)
"""

# alice's writer through a shared mapping: with "maps" it first maps itself
# N times for reading (its maps text past 4 MiB, the decoy's mapping last),
# with "reads:PATH" it first opens PATH (another decoy) for reading;
# notes in PROGRESS the monotonic time, opens DECOY for reading and writing,
# maps it shared, closes the descriptor (no write event, and its close comes
# only with the mapping's end), stores through the mapping, then writes
# every file of DOCS, one every PACE s, noting each path first.
MAPPED_WRITER_SCRIPT = """import ctypes, mmap, os, sys, time
decoy, docs, progress, how, n, pace = sys.argv[1:4] + [sys.argv[4], int(sys.argv[5]), float(sys.argv[6])]
libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
page = mmap.PAGESIZE
log = open(progress, "w", buffering=1)
if how == "maps":
    filler = os.open(sys.argv[0], os.O_RDONLY)
    for i in range(n):
        # PROT_READ, MAP_PRIVATE | MAP_FIXED_NOREPLACE, two pages apart (no merging)
        if libc.mmap(ctypes.c_void_p(0x100000000 + i * 2 * page), page, 1, 2 | 0x100000, filler, 0) in (
                None, ctypes.c_void_p(-1).value):
            sys.exit("mmap %d failed %d" % (i, ctypes.get_errno()))
log.write("@%f\\n" % time.monotonic())
if how.startswith("reads:"):
    os.close(os.open(how[len("reads:"):], os.O_RDONLY))
fd = os.open(decoy, os.O_RDWR)
a = libc.mmap(None, page, 3, 1, fd, 0)  # PROT_READ | PROT_WRITE, MAP_SHARED
os.close(fd)
ctypes.memmove(a, b"encrypted", 9)
for name in sorted(os.listdir(docs)):
    path = os.path.join(docs, name)
    log.write(path + "\\n")
    with open(path, "r+b") as f:
        f.write(b"encrypted")
    time.sleep(pace)
log.write("done\\n")
"""

# A program that never writes: maps FILE N times for reading (each mapping a
# line of its maps), then reads DECOY, says so on READY and waits to be ended.
MAPPER_SCRIPT = """import ctypes, mmap, os, sys, time
path, n, decoy, ready = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
fd = os.open(path, os.O_RDONLY)
page = mmap.PAGESIZE
# Through the C library (Python's own keeps a descriptor per mapping), two
# pages apart, so that no two neighbours merge into one line.
for i in range(n):
    if libc.mmap(None, page, mmap.PROT_READ, mmap.MAP_PRIVATE, fd, (i % 2) * 2 * page) in (None, ctypes.c_void_p(-1).value):
        sys.exit("mmap failed: %d" % ctypes.get_errno())
with open(decoy, "rb") as f:
    f.read(4096)
os.write(ready, b"r")
time.sleep(600)
"""

# alice's forker of fresh readers: maps FILE MAPS times for reading and holds
# FDS descriptors (its children inherit both), says so on READY, then forks a
# child every INTERVAL s, which opens each of DECOYS once for reading, lingers
# LINGER s and ends; until it is killed.
FORKER_SCRIPT = """import ctypes, mmap, os, resource, sys, time
decoys, maps, fds, interval, linger, ready = (sys.argv[1].splitlines(), int(sys.argv[2]), int(sys.argv[3]),
                                             float(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6]))
libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
page = mmap.PAGESIZE
filler = os.open(sys.argv[0], os.O_RDONLY)
for i in range(maps):
    # PROT_READ, MAP_PRIVATE | MAP_FIXED_NOREPLACE, two pages apart (no merging)
    if libc.mmap(ctypes.c_void_p(0x100000000 + i * 2 * page), page, 1, 2 | 0x100000, filler, 0) in (
            None, ctypes.c_void_p(-1).value):
        sys.exit("mmap failed")
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = [os.dup(filler) for _ in range(min(fds, hard - 50))]
os.write(ready, b"r")
os.close(ready)
while True:
    if os.fork() == 0:
        for d in decoys:
            try:
                os.close(os.open(d, os.O_RDONLY))
            except OSError:
                pass
        time.sleep(linger)
        os._exit(0)
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                break
        except ChildProcessError:
            break
    time.sleep(interval)
"""

NICE_FIELD = 19  # of /proc/<pid>/task/<tid>/stat (1-based), after the name


def raised_cpu_seconds(pid):
    """CPU seconds used so far by the threads of pid whose nice is raised."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # fields[0] is field 3 (the state).
        if int(fields[NICE_FIELD - 3]) < 0:
            total += int(fields[14 - 3]) + int(fields[15 - 3])
    return total / os.sysconf("SC_CLK_TCK")


def state_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


# A ransomware whose process that stores into the decoy and writes the files
# never opens the decoy (argv 1): with "shared" it is forked before the open,
# sharing its opener's descriptors (clone with CLONE_FILES), and maps the
# descriptor its opener opens and leaves to it as it ends; with "socket" a
# child of its opens the decoy, passes the descriptor over a socket and ends,
# and it maps that. Its pid is noted in argv 3, it stores through the
# mapping, then writes every file of argv 2, one every argv 4 ms, noting each
# path first, and "done".
HANDED_WRITER_C = "#define _GNU_SOURCE\n" + C_ENCRYPT + r"""
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>

// A message of one byte that can carry one descriptor.
struct rights {
    char data;
    char control[CMSG_SPACE(sizeof(int))];
    struct iovec iov;
    struct msghdr msg;
};
static void rights_init(struct rights* r) {
    memset(r, 0, sizeof *r);
    r->data = 'd';
    r->iov.iov_base = &r->data;
    r->iov.iov_len = 1;
    r->msg.msg_iov = &r->iov;
    r->msg.msg_iovlen = 1;
    r->msg.msg_control = r->control;
    r->msg.msg_controllen = sizeof r->control;
}

int main(int argc, char** argv) {
    if (argc < 6) return 2;
    int progress = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    int fd = -1;
    if (strcmp(argv[5], "shared") == 0) {
        // The descriptor the open will give: the lowest free one.
        const int next = dup(0);
        close(next);
        const pid_t writer = (pid_t)syscall(SYS_clone, CLONE_FILES | SIGCHLD, 0, 0, 0, 0);
        if (writer < 0) return 3;
        if (writer != 0) {
            dprintf(progress, "pid %d\n", (int)writer);
            _exit(open(argv[1], O_RDWR) == next ? 0 : 1);
        }
        for (int i = 0; i < 10000 && fcntl(next, F_GETFD) < 0; ++i) usleep(1000);
        fd = next;
    } else if (strcmp(argv[5], "socket") == 0) {
        dprintf(progress, "pid %d\n", (int)getpid());
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 3;
        if (fork() == 0) {
            int decoy = open(argv[1], O_RDWR);
            struct rights r;
            rights_init(&r);
            struct cmsghdr* c = CMSG_FIRSTHDR(&r.msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            memcpy(CMSG_DATA(c), &decoy, sizeof decoy);
            _exit(sendmsg(pair[1], &r.msg, 0) == 1 ? 0 : 1);
        }
        close(pair[1]);
        struct rights r;
        rights_init(&r);
        struct cmsghdr* c = recvmsg(pair[0], &r.msg, 0) == 1 ? CMSG_FIRSTHDR(&r.msg) : NULL;
        if (c == NULL || c->cmsg_type != SCM_RIGHTS) return 4;
        memcpy(&fd, CMSG_DATA(c), sizeof fd);
    } else {
        fd = open(argv[1], O_RDWR);
    }
    char* a = fd < 0 ? MAP_FAILED : mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (a == MAP_FAILED) return 5;
    close(fd);
    memcpy(a, "encrypted", 9);
    encrypt_documents(progress, argv[2], atol(argv[4]));
    dprintf(progress, "done\n");
    return 0;
}
"""


class Readers(ProbeCase):
    """Readers of the decoys, however many descriptors and mappings they hold."""
    setUpClass = classmethod(set_up_once)
    wait_rearmed = evasion.Evasion.wait_rearmed
    work_folder = evasion.Evasion.work_folder
    program = evasion.Evasion.program
    documents = evasion.Evasion.documents

    def alices_decoys(self):
        return [f for f in self.probe.decoys()[1] if f.startswith(ALICE_HOME + "/")]

    def readers(self, folder, count, n, seconds=0):
        """count of alice's readers, each holding n descriptors, once all are ready."""
        script = os.path.join(folder, "reader.py")
        q8test.write_file(script, READER_SCRIPT)
        procs = []
        self.addCleanup(lambda: [reap(p) for p in procs])
        decoys = "\n".join(self.alices_decoys())
        for _ in range(count):
            ready_r, ready_w = os.pipe()
            procs.append(subprocess.Popen([PYTHON, script, decoys, str(n), str(ready_w), str(seconds)],
                                          pass_fds=(ready_w,), preexec_fn=as_uid(ALICE_UID),
                                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE))
            os.close(ready_w)
            try:
                self.assertEqual(b"r", os.read(ready_r, 1), "alice's reader did not get ready")
            finally:
                os.close(ready_r)
        return procs

    def test_read_only_openers_with_many_descriptors_cost_bob_under_a_second(self):
        alice = self.work_folder("alice", ALICE_UID)
        bob = self.work_folder("bob", BOB_UID)
        q8test.write_file(os.path.join(bob, "bob.py"), BOB_SCRIPT)
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        for count, n in ((1, 19000), (5, 19000), (20, 5000)):
            # Within the hard limit the processes get here (20,000 where it
            # was found).
            n = min(n, hard - 100)
            what = f"{count} readers of {n} descriptors"
            with self.subTest(what):
                self.documents(BOB_HOME, BOB_UID)
                old_folders = self.probe.decoys()[0]
                readers = self.readers(alice, count, n)
                # Their looks under way.
                time.sleep(0.5)
                progress = os.path.join(bob, "progress")
                b = subprocess.Popen([self.program(bob, BOB_UID), os.path.join(bob, "bob.py"), BOB_HOME, progress,
                                      str(PACE)], preexec_fn=as_uid(BOB_UID), stdin=subprocess.DEVNULL)
                try:
                    b.wait(timeout=120)
                    ended = time.monotonic()
                finally:
                    reap(b)
                self.assertIn(b.returncode, (-signal.SIGTERM, -signal.SIGKILL), f"{what}: bob not stopped")
                with open(progress) as f:
                    marks = [float(line[1:]) for line in f.read().splitlines() if line.startswith("@")]
                self.assertTrue(marks, f"{what}: bob wrote no decoy")
                self.assertLess(ended - marks[0], 1.0, f"{what}: bob ended {ended - marks[0]:.2f} s after")
                for p in readers:
                    self.assertIsNone(p.poll(), f"{what}: a reader of alice's was ended")
                    self.assertNotEqual("T", state_of(p.pid), f"{what}: a reader of alice's was stopped")
                    reap(p)
                self.wait_rearmed(old_folders)
                del self.server.requests[:]

    def test_a_loop_of_read_only_opens_costs_the_raised_threads_little(self):
        alice = self.work_folder("alice", ALICE_UID)
        before = raised_cpu_seconds(self.probe.pid)
        start = time.monotonic()
        [reader] = self.readers(alice, 1, 10, seconds=5)
        out, _ = reader.communicate(timeout=60)
        spent = raised_cpu_seconds(self.probe.pid) - before
        wall = time.monotonic() - start
        opens = int(out)
        self.assertGreater(opens, 1000, "the loop hardly opened")
        self.assertEqual(0, reader.returncode, "alice's reader was ended")
        self.assertLessEqual(spent / wall, 0.25,
                             f"raised threads used {spent:.2f} s of CPU in {wall:.1f} s ({opens} opens)")
        self.assertEqual([], self.requests(148))

    def test_a_writer_through_a_shared_mapping_is_caught_at_its_open(self):
        alice = self.work_folder("alice", ALICE_UID)
        script = os.path.join(alice, "mapped_writer.py")
        q8test.write_file(script, MAPPED_WRITER_SCRIPT)
        # Her own readers (looked at already, opening again and again) ahead
        # of her writer in her queue; a maps text past 4 MiB, the decoy's
        # mapping last.
        for what, how, n, readers in (("behind 70 of her looping readers", "none", 0, 70),
                                      ("with 60,000 mappings", "maps", 60000, 0),
                                      ("right after reading another decoy of hers", "reads:", 0, 0)):
            with self.subTest(what):
                self.documents(ALICE_HOME, ALICE_UID)
                old_folders = self.probe.decoys()[0]
                decoy, other = self.alices_decoys()[:2]
                if how == "reads:":
                    how += other
                procs = self.readers(alice, readers, 2000) if readers else []
                if procs:
                    time.sleep(1.0)
                progress = os.path.join(alice, "progress")
                program = self.program(alice, ALICE_UID)
                w = subprocess.Popen([program, script, decoy, os.path.join(ALICE_HOME, "docs"), progress, how, str(n),
                                      str(PACE)], preexec_fn=as_uid(ALICE_UID), stdin=subprocess.DEVNULL)
                try:
                    w.wait(timeout=120)
                finally:
                    reap(w)
                for p in procs:
                    reap(p)
                with open(progress) as f:
                    lines = f.read().splitlines()
                self.assertTrue(any(line.startswith("@") for line in lines), f"{what}: the decoy was not reached")
                written = [line for line in lines if "/docs/" in line]
                self.assertIn(w.returncode, (-signal.SIGTERM, -signal.SIGKILL),
                              f"{what}: not stopped ({len(written)} files written)")
                self.assertLessEqual(len(written), FEW, what)
                # (Removed as it is taken, which follows its end.)
                self.assertTrue(q8test.wait_for(lambda: not os.path.lexists(program), timeout=30),
                                f"{what}: her program was left")
                self.wait_rearmed(old_folders)
                del self.server.requests[:]

    def test_a_process_that_holds_the_decoy_for_writing_without_opening_it_is_stopped(self):
        alice = self.work_folder("alice", ALICE_UID)
        source, built = os.path.join(WORK, "cc", "handed.c"), os.path.join(WORK, "cc", "handed")
        self.work_folder("cc", 0)
        q8test.write_file(source, HANDED_WRITER_C)
        subprocess.run(["cc", "-O1", "-o", built, source], check=True, timeout=120)
        program = os.path.join(alice, "handed")
        # Its opener ends at once: the descriptor it opened lives on in the
        # process it shared its descriptors with, or it passed on.
        for what, how in (("a process sharing its opener's descriptors", "shared"),
                          ("a descriptor passed over a socket", "socket")):
            with self.subTest(what):
                self.documents(ALICE_HOME, ALICE_UID)
                old_folders = self.probe.decoys()[0]
                progress = os.path.join(alice, "progress")
                if os.path.lexists(program):
                    os.unlink(program)
                run_as(ALICE_UID, "/bin/cp", built, program)
                w = subprocess.Popen([program, self.alices_decoys()[0], os.path.join(ALICE_HOME, "docs"), progress,
                                      str(int(PACE * 1000)), how], preexec_fn=as_uid(ALICE_UID),
                                     stdin=subprocess.DEVNULL)
                try:
                    w.wait(timeout=120)
                finally:
                    reap(w)

                def lines():
                    try:
                        with open(progress) as f:
                            return f.read().splitlines()
                    except FileNotFoundError:
                        return []
                pids = [int(line.split()[1]) for line in lines() if line.startswith("pid ")]
                self.assertTrue(pids, f"{what}: the decoy was not reached ({w.returncode})")

                def ended():
                    try:
                        return state_of(pids[0]) in ("Z", "X")
                    except OSError:
                        return True
                self.assertTrue(q8test.wait_for(ended, timeout=120), f"{what}: still running")
                written = [line for line in lines() if "/docs/" in line]
                self.assertNotIn("done", lines(), f"{what}: not stopped ({len(written)} files written)")
                self.assertLessEqual(len(written), FEW, what)
                self.assertTrue(q8test.wait_for(lambda: not os.path.lexists(program), timeout=30),
                                f"{what}: her program was left")
                self.wait_rearmed(old_folders)
                del self.server.requests[:]

    def test_a_mapped_writer_behind_her_stream_of_fresh_heavy_readers_is_stopped_at_once(self):
        alice = self.work_folder("alice", ALICE_UID)
        forker = os.path.join(alice, "forker.py")
        q8test.write_file(forker, FORKER_SCRIPT)
        writer = os.path.join(alice, "mapped_writer.py")
        q8test.write_file(writer, MAPPED_WRITER_SCRIPT)
        self.documents(ALICE_HOME, ALICE_UID)
        old_folders = self.probe.decoys()[0]
        decoys = self.alices_decoys()
        # Each new reader a full look's worth (50,000 mappings, 15,000
        # descriptors), one every 200 ms, each lingering: before her writer
        # opens, nobody holds her decoys for writing.
        ready_r, ready_w = os.pipe()
        flood = subprocess.Popen([PYTHON, forker, "\n".join(decoys), "50000", "15000", "0.2", "5", str(ready_w)],
                                 pass_fds=(ready_w,), preexec_fn=as_uid(ALICE_UID), start_new_session=True,
                                 stdin=subprocess.DEVNULL)
        os.close(ready_w)

        def stop_flood():
            try:
                os.killpg(flood.pid, signal.SIGKILL)  # (its readers too)
            except ProcessLookupError:
                pass
            reap(flood)
        self.addCleanup(stop_flood)
        try:
            self.assertEqual(b"r", os.read(ready_r, 1), "her forker did not get ready")
        finally:
            os.close(ready_r)
        time.sleep(2.0)
        progress = os.path.join(alice, "progress")
        program = self.program(alice, ALICE_UID)
        w = subprocess.Popen([program, writer, decoys[0], os.path.join(ALICE_HOME, "docs"), progress, "none", "0",
                              str(PACE)], preexec_fn=as_uid(ALICE_UID), stdin=subprocess.DEVNULL)
        try:
            w.wait(timeout=120)
        finally:
            reap(w)
        stop_flood()
        with open(progress) as f:
            lines = f.read().splitlines()
        self.assertTrue(any(line.startswith("@") for line in lines), "the decoy was not reached")
        written = [line for line in lines if "/docs/" in line]
        self.assertIn(w.returncode, (-signal.SIGTERM, -signal.SIGKILL), f"not stopped ({len(written)} files written)")
        self.assertLessEqual(len(written), 2)
        self.assertTrue(q8test.wait_for(lambda: not os.path.lexists(program), timeout=30), "her program was left")
        self.wait_rearmed(old_folders)

    def test_readers_with_more_mappings_than_are_read_are_left_alone(self):
        alice = self.work_folder("alice", ALICE_UID)
        script = os.path.join(alice, "mapper.py")
        q8test.write_file(script, MAPPER_SCRIPT)
        # A long name: 50,000 lines of it are past what the monitor reads.
        data = os.path.join(alice, "mapped-data-file-with-a-name-long-enough-to-fill-maps-soon.bin")
        with open(data, "wb") as f:
            f.truncate(3 * 4096)
        os.chown(data, ALICE_UID, ALICE_UID)
        decoy = self.alices_decoys()[0]
        for who, uid, program in (("alice's", ALICE_UID, self.program(alice, ALICE_UID)), ("root's", 0, PYTHON)):
            with self.subTest(who):
                ready_r, ready_w = os.pipe()
                p = subprocess.Popen([program, script, data, "50000", decoy, str(ready_w)], pass_fds=(ready_w,),
                                     preexec_fn=as_uid(uid), stdin=subprocess.DEVNULL)
                self.addCleanup(reap, p)
                os.close(ready_w)
                try:
                    self.assertEqual(b"r", os.read(ready_r, 1), f"{who} mapper did not get ready")
                finally:
                    os.close(ready_r)
                # Well past both looks at it (the second 50 ms after the first).
                time.sleep(2)
                self.assertIsNone(p.poll(), f"{who} reader was ended")
                self.assertNotEqual("T", state_of(p.pid), f"{who} reader was stopped")
                self.assertTrue(os.path.exists(program), f"{who} program was removed")
                self.assertEqual([], self.requests(148), who)
                self.assertEqual([], self.requests(150), f"{who} program went to quarantine")
                reap(p)

if __name__ == "__main__":
    unittest.main(verbosity=2)
