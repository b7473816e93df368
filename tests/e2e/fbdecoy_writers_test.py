"""A decoy's writer is stopped by what it is, never by a name it shapes
(through the probe of fbdecoy_test, with a scripted q8mdd): alice's
ransomware whose main thread has ended, or run from a folder whose path is
longer than the kernel names through /proc/<pid>/exe, is stopped within a
few files and its program removed (kept, and said so, where a quarantine
copy is asked for that no request can name); her program bound over the suite's bin/q8scan in namespaces of
her own is stopped, and the suite's real file is left as it was. Alice, bob and a
service account running the suite's q8scan, tvnrpt and q8mdreport with a
library of their own preloaded that writes their decoy and then their files
are stopped within a few files (the suite's file kept and reported); a writer
let go (root's q8scan, spared; alice's, with the kill option off) that then
runs her program is stopped within a few files and her program removed.
(Her ransomware run through the dynamic loader or in namespaces of her own,
the burst of writers and the readers are in fbdecoy_loader_test,
fbdecoy_burst_test and fbdecoy_readers_test, which share this file's
programs, helpers and set-up.)"""
# serial
# labels: slow


import os
import shutil
import signal
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402
import fbdecoy_evasion_test as evasion  # noqa: E402  (as a module: its tests are not run again here)
from fbdecoy_evasion_test import (ALICE_HOME, ALICE_UID, BOB_HOME, BOB_UID, FEW, PACE, WORK,  # noqa: E402
                                  files_after_decoy, user_namespaces_work)
from fbdecoy_test import (CLEANED, LOG_DIR, NOT_CLEANED, PYTHON, REPORTED, ProbeCase, as_uid, identity,  # noqa: E402
                          reap, text)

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


if __name__ == "__main__":
    unittest.main(verbosity=2)
