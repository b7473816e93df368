"""Readers of the decoys against the monitor's decoy thread (through the
probe of fbdecoy_test, with a scripted q8mdd, set up as
fbdecoy_writers_test): alice's readers (1 and 5 of them holding 19,000
descriptors for reading each, 20 holding 5,000) opening her decoys for
reading in a loop cost bob's ransomware its stop within a bound of his
decoy write (a generous one here, which a busy machine keeps: the second
that a quiet one keeps is bench/decoy-readers.sh's, which runs this file
with Q8_READERS_BOUND=1); one of her loops costs the monitor's raised threads at most a
quarter of a processor. Her writer through
a shared mapping (its descriptor closed before it stores: no write event) is
stopped within a few files and its program removed, behind 70 of her own
readers opening her decoys in a loop and with 60,000 mappings of its own.
(The holders of her decoys are in fbdecoy_holders_test, which shares this
file's programs.)"""
# serial
# labels: slow

import os
import resource
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402
import fbdecoy_evasion_test as evasion  # noqa: E402  (as a module: its tests are not run again here)
from fbdecoy_evasion_test import ALICE_HOME, ALICE_UID, BOB_HOME, BOB_UID, FEW, PACE  # noqa: E402
from fbdecoy_test import PYTHON, ProbeCase, as_uid, reap  # noqa: E402
from fbdecoy_writers_test import BOB_SCRIPT, C_ENCRYPT, set_up_once  # noqa: E402  (as names: its tests are not run here)

# Seconds from bob's first decoy write to his end: what two processors kept
# busy by other work keep too.
BOUND = float(os.environ.get("Q8_READERS_BOUND", "10"))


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
        # All started before the first is waited for: their start-ups (dozens
        # of interpreters) overlap.
        pending = []
        try:
            for _ in range(count):
                ready_r, ready_w = os.pipe()
                pending.append(ready_r)
                try:
                    procs.append(subprocess.Popen([PYTHON, script, decoys, str(n), str(ready_w), str(seconds)],
                                                  pass_fds=(ready_w,), preexec_fn=as_uid(ALICE_UID),
                                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE))
                finally:
                    os.close(ready_w)
            for ready_r in pending:
                self.assertEqual(b"r", os.read(ready_r, 1), "alice's reader did not get ready")
        finally:
            for ready_r in pending:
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
                print(f"readers: {what}: bob ended {ended - marks[0]:.3f} s after his first decoy write",
                      file=sys.stderr, flush=True)
                self.assertLess(ended - marks[0], BOUND, f"{what}: bob ended {ended - marks[0]:.2f} s after")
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
