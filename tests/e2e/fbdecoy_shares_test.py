"""Each user's decoy looks and sweeps on her own share, and every decoy write
recorded once (through the probe of fbdecoy_test, with a scripted q8mdd, set
up as fbdecoy_writers_test, with carol beside alice and bob): while bob holds
one of alice's decoys open for writing, alice keeps ten idle processes of
19,000 descriptors each, and a process of root's opens that decoy for
reading from children that end at once every 2 ms (each open a sweep of
alice's processes), carol's ransomware whose decoy opener is a clone child
that maps her decoy shared and ends (the parent stores through the mapping)
is stopped within 200 files, with its row, in every round (Q8_SHARES_ROUNDS,
default 3). Carol's writer that maps her decoy, stores through the mapping
and ends at once is reported every time, whether or not it was looked at
before it ended. Root's q8scan of the suite, a library preloaded that writes
root's decoy once and holds it 3 s, is spared and recorded at most twice,
never again as "unknown" once it has ended."""
# serial
# labels: slow

import os
import resource
import signal
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402
import fbdecoy_evasion_test as evasion  # noqa: E402  (as a module: its tests are not run again here)
from fbdecoy_evasion_test import ALICE_HOME, ALICE_UID, BOB_UID, WORK  # noqa: E402
from fbdecoy_test import LOG_DIR, PYTHON, REPORTED, ProbeCase, as_uid, reap, run_as, text  # noqa: E402
from fbdecoy_writers_test import C_ENCRYPT, INSTALL, set_up_once  # noqa: E402  (as names: its tests are not run here)

CAROL, CAROL_UID, CAROL_HOME = "q8carol", 1502, "/home/q8carol"
# Dave's home is an overlay whose upper folder the monitor cannot reach (a
# mount over the folder that holds it): on a kernel that maps an overlay's
# own file, nothing leads the monitor to the file beneath, whose inode alone
# counts a shared mapping once its descriptor is closed.
DAVE, DAVE_UID, DAVE_HOME = "q8dave", 1503, "/home/q8dave"
DAVE_LAYERS = "/tmp/q8dave"
ROUNDS = int(os.environ.get("Q8_SHARES_ROUNDS", "3"))
# Carol's documents: more than she could rewrite in the time a sweep waits
# for alice's; "stopped within" this many.
CAROL_DOCUMENTS = 1500
CAROL_MOST = 200

# Carol's ransomware: a clone child sharing its memory opens her decoy
# (argv 1) for writing, maps it shared and writable, closes it and ends; the
# parent then stores into the decoy through the mapping (no write event),
# notes "@" in argv 3, and rewrites every file of argv 2, one every argv 4
# ms, noting each path first. With argv 5 "end", it ends right after the
# store instead.
CLONE_RANSOM_C = "#define _GNU_SOURCE\n" + C_ENCRYPT + r"""
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

static char* volatile mapped;
static const char* decoy;

static int child(void* arg) {
    (void)arg;
    int fd = open(decoy, O_RDWR);
    if (fd < 0) _exit(4);
    char* a = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (a == MAP_FAILED) _exit(5);
    close(fd);
    mapped = a;
    _exit(0);
}

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    decoy = argv[1];
    static char stack[65536];
    pid_t pid = clone(child, stack + sizeof stack, CLONE_VM | SIGCHLD, NULL);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !mapped)
        return 3;
    int progress = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    memcpy(mapped, "encrypted", 9);
    dprintf(progress, "@\n");
    if (argc > 5 && strcmp(argv[5], "end") == 0) return 0;
    encrypt_documents(progress, argv[2], atol(argv[4]));
    dprintf(progress, "done\n");
    return 0;
}
"""

# A process opening the decoy argv 1 for reading from a child that ends at
# once, every argv 2 microseconds, for ever.
GONE_OPENER_C = r"""
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    long pause = atol(argv[2]);
    for (;;) {
        pid_t pid = fork();
        if (pid == 0) {
            open(argv[1], O_RDONLY);
            _exit(0);
        }
        if (pid > 0) waitpid(pid, NULL, 0);
        struct timespec ts = {0, pause * 1000L};
        nanosleep(&ts, NULL);
    }
}
"""

# Holds N descriptors for reading of the file argv 1 (its soft limit raised
# to its hard one), says so on argv 3, and sleeps.
IDLE_HOLDER_SCRIPT = """import os, resource, sys, time
path, n, ready = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
fds = [os.open(path, os.O_RDONLY) for _ in range(n)]
os.write(ready, b"r")
while True:
    time.sleep(3600)
"""

# Holds the file argv 1 open for writing as its descriptor 100 (which
# others reach through /proc once the decoy is replaced: his write does not
# count against him, and is a tamperer's), says so on argv 2, and sleeps.
HOLDER_SCRIPT = """import os, sys, time
os.dup2(os.open(sys.argv[1], os.O_RDWR), 100)
os.write(int(sys.argv[2]), b"r")
while True:
    time.sleep(3600)
"""

# A library root preloads into the suite's q8scan: its constructor opens
# Q8SP_DECOY for writing, writes it once, holds it Q8SP_SECONDS and closes it.
SPARED_PRELOAD = r"""
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void q8sp(void) {
    const char* decoy = getenv("Q8SP_DECOY");
    if (decoy == NULL) return;
    int fd = open(decoy, O_WRONLY);
    if (fd < 0) return;
    if (write(fd, "encrypted", 9) != 9) _exit(3);
    sleep(atoi(getenv("Q8SP_SECONDS")));
    close(fd);
}
"""


# A writer of root's decoy argv 1 that is none of the suite's programs: it
# writes once and waits to be ended.
MARKER_SCRIPT = """import os, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY)
os.write(fd, b"encrypted")
time.sleep(3600)
"""


def build(name, source, uid=0, shared=False):
    """Compiles source into WORK/cc/NAME (a library when shared) and gives it
    to uid; its path."""
    folder = os.path.join(WORK, "cc")
    os.makedirs(folder, exist_ok=True)
    os.chmod(folder, 0o755)
    src, out = os.path.join(folder, name + ".c"), os.path.join(folder, name)
    q8test.write_file(src, source)
    argv = ["cc", "-O1", "-o", out, src] + (["-shared", "-fPIC"] if shared else [])
    subprocess.run(argv, check=True, timeout=120)
    os.chown(out, uid, uid)
    return out


class Shares(ProbeCase):
    wait_rearmed = evasion.Evasion.wait_rearmed
    work_folder = evasion.Evasion.work_folder

    @classmethod
    def setUpClass(cls):
        set_up_once(cls)
        with open("/etc/passwd", "a") as f:
            f.write(f"{CAROL}:x:{CAROL_UID}:{CAROL_UID}::{CAROL_HOME}:/bin/sh\n")
        with open("/etc/group", "a") as f:
            f.write(f"{CAROL}:x:{CAROL_UID}:\n")
        # A file system of her own, as alice's (a mapping of a file on an
        # overlay holds the file beneath).
        os.makedirs(CAROL_HOME, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "q8carol", CAROL_HOME], check=True, timeout=30)
        os.chown(CAROL_HOME, CAROL_UID, CAROL_UID)
        with open("/etc/passwd", "a") as f:
            f.write(f"{DAVE}:x:{DAVE_UID}:{DAVE_UID}::{DAVE_HOME}:/bin/sh\n")
        for sub in ("lower", "upper/u", "work"):
            os.makedirs(os.path.join(DAVE_LAYERS, sub), exist_ok=True)
        os.makedirs(DAVE_HOME, exist_ok=True)
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        f"lowerdir={DAVE_LAYERS}/lower,upperdir={DAVE_LAYERS}/upper/u,workdir={DAVE_LAYERS}/work",
                        DAVE_HOME], check=True, timeout=30)
        os.chown(DAVE_HOME, DAVE_UID, DAVE_UID)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0700", "q8hide", os.path.join(DAVE_LAYERS, "upper")],
                       check=True, timeout=30)

    def decoy_of(self, home):
        return [f for f in self.probe.decoys()[1] if f.startswith(home + "/")][0]

    def carols_documents(self, n, home=CAROL_HOME, uid=CAROL_UID):
        docs = os.path.join(home, "docs")
        if os.path.lexists(docs):
            subprocess.run(["rm", "-rf", docs], check=True, timeout=60)
        os.makedirs(docs)
        for i in range(n):
            with open(os.path.join(docs, "d%04d.doc" % i), "w") as f:
                f.write("plain text\n")
            os.chown(os.path.join(docs, "d%04d.doc" % i), uid, uid)
        os.chown(docs, uid, uid)
        return docs

    def start(self, argv, uid, ready=True):
        """argv as uid in a session of its own (ended with all it made at
        cleanup); waits for its byte on the ready pipe (its last argument)."""
        if not ready:
            p = subprocess.Popen(argv, preexec_fn=as_uid(uid), start_new_session=True, stdin=subprocess.DEVNULL)
        else:
            ready_r, ready_w = os.pipe()
            p = subprocess.Popen(argv + [str(ready_w)], pass_fds=(ready_w,), preexec_fn=as_uid(uid),
                                 start_new_session=True, stdin=subprocess.DEVNULL)
            os.close(ready_w)
            try:
                self.assertEqual(b"r", os.read(ready_r, 1), f"{argv[:2]} did not get ready")
            finally:
                os.close(ready_r)

        def stop():
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            reap(p)
        self.addCleanup(stop)
        return p

    def carols_ransomware(self, folder, decoy, docs, progress, how="docs", uid=CAROL_UID):
        program = os.path.join(folder, "carol")
        if os.path.lexists(program):
            os.unlink(program)
        run_as(uid, "/bin/cp", self.carol_built, program)
        if os.path.lexists(progress):
            os.unlink(progress)  # (the last round's)
        argv = [program, decoy, docs, progress, "2"] + (["end"] if how == "end" else [])
        return program, subprocess.Popen(argv, preexec_fn=as_uid(uid), stdin=subprocess.DEVNULL)

    def clone_ransom_progress(self, p, progress, rnd):
        """The lines of the clone ransomware's progress: its decoy written
        ("@"), or its child stopped at its open or close, before any store
        (the parent then gives up, status 3, unless it was ended first)."""
        lines = []
        if os.path.exists(progress):
            with open(progress) as f:
                lines = f.read().splitlines()
        if "@" not in lines:
            self.assertIn(p.returncode, (3, -signal.SIGTERM, -signal.SIGKILL),
                          f"round {rnd}: the decoy was not written, and its writer was not stopped")
        return lines

    def carols_rows(self, program):
        rows = [text(v[1024:5120]).decode() for v in self.requests(148)]
        return [r for r in rows if r.startswith(program) or r.startswith("unknown")]

    def test_a_clone_childs_mapping_is_found_while_gone_openers_spend_another_users_share(self):
        carol = self.work_folder("carol", CAROL_UID)
        self.carol_built = build("clone_ransom", CLONE_RANSOM_C)
        opener = build("gone_opener", GONE_OPENER_C)
        alice = self.work_folder("alice", ALICE_UID)
        q8test.write_file(os.path.join(alice, "idle.py"), IDLE_HOLDER_SCRIPT)
        q8test.write_file(os.path.join(alice, "holder.py"), HOLDER_SCRIPT)
        n = min(19000, resource.getrlimit(resource.RLIMIT_NOFILE)[1] - 100)
        for rnd in range(ROUNDS):
            with self.subTest(round=rnd):
                docs = self.carols_documents(CAROL_DOCUMENTS)
                old_folders = self.probe.decoys()[0]
                held = self.decoy_of(ALICE_HOME)
                # Bob holds alice's decoy for writing (it does not count
                # against him); alice's ten costly processes; a flood of
                # openers of it gone before their opens are read.
                holder = self.start([PYTHON, os.path.join(alice, "holder.py"), held], BOB_UID)
                attack = [holder]
                attack += [self.start([PYTHON, os.path.join(alice, "idle.py"), os.path.join(alice, "idle.py"),
                                       str(n)], ALICE_UID) for _ in range(10)]
                # (Root's: the held decoy reached through bob's descriptor.)
                attack.append(self.start([opener, f"/proc/{holder.pid}/fd/100", "2000"], 0, ready=False))
                time.sleep(1.0)
                progress = os.path.join(carol, "progress")
                program, p = self.carols_ransomware(carol, self.decoy_of(CAROL_HOME), docs, progress)
                try:
                    p.wait(timeout=120)
                finally:
                    reap(p)
                for a in attack:
                    try:
                        os.killpg(a.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                    reap(a)
                lines = self.clone_ransom_progress(p, progress, rnd)
                written = [line for line in lines if "/docs/" in line]
                self.assertLessEqual(len(written), CAROL_MOST, f"round {rnd}: {len(written)} files ({p.returncode})")
                self.assertTrue(q8test.wait_for(lambda: self.carols_rows(program), timeout=30),
                                f"round {rnd}: no row")
                # Bob's hold, found again by every round of the sweeps while
                # he held it, is logged once (and his decoy closed as he
                # ended, once).
                scan = q8test.logcat(os.path.join(LOG_DIR, "q8fbmond_ds_scan.log"))
                bobs = [line for line in scan.splitlines() if f" by pid {holder.pid} (uid {BOB_UID})" in line]
                self.assertLessEqual(len(bobs), 2, f"round {rnd}: bob's hold logged {len(bobs)} times: {bobs}")
                self.wait_rearmed(old_folders)
                del self.server.requests[:]

    def test_a_clone_childs_mapping_is_found_on_an_overlay_whose_file_beneath_is_out_of_reach(self):
        # The test for writers counts the overlay's own descriptors alone
        # there: the child's close of its descriptor has dave's processes
        # looked at, his ransomware among them.
        dave = self.work_folder("dave", DAVE_UID)
        self.carol_built = build("clone_ransom", CLONE_RANSOM_C)
        for rnd in range(3):
            with self.subTest(round=rnd):
                docs = self.carols_documents(CAROL_DOCUMENTS, DAVE_HOME, DAVE_UID)
                old_folders = self.probe.decoys()[0]
                progress = os.path.join(dave, "progress")
                program, p = self.carols_ransomware(dave, self.decoy_of(DAVE_HOME), docs, progress, uid=DAVE_UID)
                try:
                    p.wait(timeout=120)
                finally:
                    reap(p)
                lines = self.clone_ransom_progress(p, progress, rnd)
                written = [line for line in lines if "/docs/" in line]
                if len(written) > CAROL_MOST:
                    scan = q8test.logcat(os.path.join(LOG_DIR, "q8fbmond_ds_scan.log"))
                    seen = [line for line in scan.splitlines() if DAVE_HOME in line][-20:]
                    self.fail(f"round {rnd}: {len(written)} files ({p.returncode}); the log of dave's decoys: {seen}")
                self.assertTrue(q8test.wait_for(lambda: self.carols_rows(program), timeout=30), f"round {rnd}: no row")
                self.wait_rearmed(old_folders)
                del self.server.requests[:]

    def test_a_writer_ended_through_a_mapping_is_reported_every_time(self):
        carol = self.work_folder("carol", CAROL_UID)
        self.carol_built = build("clone_ransom", CLONE_RANSOM_C)
        docs = self.carols_documents(1)
        for rnd in range(5):
            with self.subTest(round=rnd):
                old_folders = self.probe.decoys()[0]
                progress = os.path.join(carol, "progress")
                program, p = self.carols_ransomware(carol, self.decoy_of(CAROL_HOME), docs, progress, how="end")
                try:
                    p.wait(timeout=60)
                finally:
                    reap(p)
                self.clone_ransom_progress(p, progress, rnd)
                # Looked at before it ended, or told as its mapping went:
                # never nothing.
                self.assertTrue(q8test.wait_for(lambda: self.carols_rows(program), timeout=30),
                                f"round {rnd}: no row ({p.returncode})")
                self.wait_rearmed(old_folders)
                del self.server.requests[:]

    def test_a_spared_suite_program_holding_its_decoy_is_recorded_once(self):
        library = build("spared.so", SPARED_PRELOAD, shared=True)
        q8scan = os.path.join(INSTALL, "bin", "q8scan")
        for rnd in range(2):
            with self.subTest(round=rnd):
                old_folders = self.probe.decoys()[0]
                decoy = self.decoy_of("/root")
                env = dict(os.environ, LD_PRELOAD=library, Q8SP_DECOY=decoy, Q8SP_SECONDS="3")
                p = subprocess.Popen([q8scan, "--help"], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    p.wait(timeout=60)
                finally:
                    reap(p)
                self.assertNotIn(p.returncode, (-signal.SIGTERM, -signal.SIGKILL), "the suite's program was ended")
                self.assertTrue(q8test.wait_for(lambda: self.requests(148), timeout=10), "no row")
                # Its decoy closed as it ended, and any look meanwhile: no
                # more rows. Another writer's hit after it (a write of the
                # next generation's decoy) is handled after that close, and
                # its row comes after any row of it.
                self.wait_rearmed(old_folders)
                marker_folders = self.probe.decoys()[0]
                marker = subprocess.Popen([PYTHON, "-c", MARKER_SCRIPT, self.decoy_of("/root")],
                                          stdin=subprocess.DEVNULL)
                python = os.path.realpath(PYTHON)
                try:
                    self.assertTrue(q8test.wait_for(lambda: any(r.startswith(python) for r, _ in self.rows()),
                                                    timeout=30), "no row of the writer after it")
                finally:
                    marker.kill()
                    reap(marker)
                rows = [r for r in self.rows() if not r[0].startswith(python)]
                self.assertLessEqual(len(rows), 2, rows)
                self.assertEqual({(q8scan, REPORTED)}, set(rows))
                self.wait_rearmed(marker_folders)
                del self.server.requests[:]

    def rows(self):
        """(file name, status) of each row sent."""
        return [(text(v[1024:5120]).decode(), struct.unpack_from("=i", v, 5120)[0]) for v in self.requests(148)]


if __name__ == "__main__":
    unittest.main(verbosity=2)
