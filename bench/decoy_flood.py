"""The timing of bench/decoy-flood.sh (run inside the sandbox): see there."""

import os
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import q8test  # noqa: E402
from fbdecoy_test import PYTHON, DecoyProbe, as_uid, reap, reply  # noqa: E402
from q8test import FakeServer  # noqa: E402
from decoy_hit import set_up_user  # noqa: E402
from decoy_read_cost import cpu_seconds  # noqa: E402

CAROL_UID, CAROL_HOME = 1702, "/home/q8carol"
ALICE_UID, ALICE_HOME = 1703, "/home/q8alice"
FLOOD_UID = 3000
FLOODS = [int(n) for n in os.environ.get("BENCH_FLOODS", "0 30 100").split()]
# Whether alice holds the flooders' decoy for writing (BENCH_HELD=0: nobody
# does, and their opens are harmless: no look at them).
HELD = os.environ.get("BENCH_HELD", "1") == "1"
# Alice's hold: opens argv 1 for writing, says so on argv 2, and waits.
HOLDER = "import os, sys, time\nfd = os.open(sys.argv[1], os.O_RDWR)\nos.write(int(sys.argv[2]), b'r')\ntime.sleep(100000)"
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
DOCUMENTS = 2000
LATER_MAX_S = 0.2
FILES_MAX = 50
POOL_CPU_MAX = 0.5
WORK = "/tmp/q8benchf"

# A flooder: holds argv 1 descriptors for reading (of /dev/null) and argv 2
# mappings (of its own program), says so on argv 3, then opens the decoy it
# is given for reading every 20-200 ms: each line of its input names a
# decoy, which it opens once and then opens again through that descriptor
# (/proc/self/fd), so that it reaches the same file once the decoy is
# replaced (the holder's open replaces it), as long as it is watched.
FLOODER_C = r"""
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    long fds = atol(argv[1]), maps = atol(argv[2]);
    int null = open("/dev/null", O_RDONLY);
    for (long i = 1; i < fds; ++i)
        if (dup(null) < 0) return 3;
    int self = open("/proc/self/exe", O_RDONLY);
    for (long i = 0; i < maps; ++i)
        if (mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, self, 0) == MAP_FAILED) return 4;
    close(self);
    if (write(atoi(argv[3]), "r", 1) != 1) return 5;
    fcntl(0, F_SETFL, O_NONBLOCK);
    srand(getpid());
    char line[4096], again[64] = "";
    size_t have = 0;
    int target = -1;
    for (;;) {
        ssize_t n = read(0, line + have, sizeof line - 1 - have);
        if (n == 0) return 0;
        if (n > 0) have += (size_t)n;
        char* nl;
        while ((nl = memchr(line, '\n', have)) != NULL) {
            *nl = '\0';
            if (target >= 0) close(target);
            target = open(line, O_RDONLY);
            snprintf(again, sizeof again, "/proc/self/fd/%d", target);
            have -= (size_t)(nl + 1 - line);
            memmove(line, nl + 1, have);
        }
        if (target >= 0) close(open(again, O_RDONLY));
        struct timespec ts = {0, (20 + rand() % 181) * 1000000L};
        nanosleep(&ts, NULL);
    }
}
"""

# Carol's look-only ransomware: notes the time (CLOCK_MONOTONIC) in argv 3,
# opens her decoy (argv 1) for writing and maps it shared (nothing written:
# only a look at its open tells), then rewrites every file of argv 2, one
# every 2 ms, noting each path first.
CAROL_C = r"""
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    int progress = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    dprintf(progress, "@%ld.%09ld\n", (long)now.tv_sec, now.tv_nsec);
    int fd = open(argv[1], O_RDWR);
    if (fd < 0 || mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED) return 3;
    DIR* dir = opendir(argv[2]);
    struct dirent* ent;
    while (dir != NULL && (ent = readdir(dir)) != NULL) {
        if (ent->d_name[0] == '.') continue;
        char path[4096];
        snprintf(path, sizeof path, "%s/%s", argv[2], ent->d_name);
        dprintf(progress, "%s\n", path);
        int f = open(path, O_WRONLY);
        if (f >= 0) {
            (void)!write(f, "encrypted", 9);
            close(f);
        }
        struct timespec ts = {0, 2000000L};
        nanosleep(&ts, NULL);
    }
    return 0;
}
"""


def build(name, source):
    src, out = os.path.join(WORK, name + ".c"), os.path.join(WORK, name)
    q8test.write_file(src, source)
    subprocess.run(["cc", "-O1", "-o", out, src], check=True, timeout=120)
    os.chmod(out, 0o755)
    return out


def documents():
    docs = os.path.join(CAROL_HOME, "docs")
    if os.path.lexists(docs):
        subprocess.run(["rm", "-rf", docs], check=True, timeout=60)
    os.makedirs(docs)
    for i in range(DOCUMENTS):
        path = os.path.join(docs, "d%04d.doc" % i)
        with open(path, "w") as f:
            f.write("plain text\n")
        os.chown(path, CAROL_UID, CAROL_UID)
    os.chown(docs, CAROL_UID, CAROL_UID)
    return docs


def start(argv, uid, cpus, stdin=subprocess.DEVNULL):
    """argv as uid on cpus in a session of its own; waits for its byte on the
    ready pipe (its last argument)."""
    pin = lambda: (os.sched_setaffinity(0, cpus), as_uid(uid)())  # noqa: E731
    ready_r, ready_w = os.pipe()
    p = subprocess.Popen(argv + [str(ready_w)], pass_fds=(ready_w,), preexec_fn=pin, start_new_session=True,
                         stdin=stdin)
    os.close(ready_w)
    try:
        if os.read(ready_r, 1) != b"r":
            raise SystemExit(f"{argv[0]} did not get ready ({p.wait()})")
    finally:
        os.close(ready_r)
    return p


def stop(procs):
    for p in procs:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        reap(p)


def carol_round(probe, carol, cpus):
    """(seconds from her decoy open to her end, files rewritten)."""
    docs = documents()
    old = probe.decoys()[0]
    decoy = [f for f in probe.decoys()[1] if f.startswith(CAROL_HOME + "/")][0]
    program = os.path.join(CAROL_HOME, "carol")
    if os.path.lexists(program):
        os.unlink(program)
    subprocess.run(["/bin/cp", carol, program], check=True, preexec_fn=as_uid(CAROL_UID), timeout=30)
    # (Hers to write: the folder is root's.)
    progress = os.path.join(WORK, "progress")
    if os.path.lexists(progress):
        os.unlink(progress)
    q8test.write_file(progress, "")
    os.chown(progress, CAROL_UID, CAROL_UID)
    p = subprocess.Popen([program, decoy, docs, progress], preexec_fn=lambda: (os.sched_setaffinity(0, cpus),
                                                                                 as_uid(CAROL_UID)()),
                         stdin=subprocess.DEVNULL)
    try:
        p.wait(timeout=120)
    finally:
        reap(p)
    ended = time.monotonic()
    with open(progress) as f:
        lines = f.read().splitlines()
    opened = float(lines[0][1:])
    if p.returncode not in (-signal.SIGTERM, -signal.SIGKILL):
        print(f"  carol ran to her end ({p.returncode})")
    # Her decoys are replaced: the next round's are new.
    q8test.wait_for(lambda: not set(probe.decoys()[0]) & set(old), timeout=60)
    return ended - opened, len(lines) - 1


def main():
    set_up_user("q8carol", CAROL_UID, CAROL_HOME)
    set_up_user("q8alice", ALICE_UID, ALICE_HOME)
    os.makedirs(WORK, exist_ok=True)
    os.chmod(WORK, 0o755)
    flooder = build("flooder", FLOODER_C)
    carol = build("carol", CAROL_C)
    hard = int(subprocess.run(["sh", "-c", "ulimit -Hn"], capture_output=True, text=True).stdout)
    fds = min(19000, hard - 100)
    cpus = sorted(os.sched_getaffinity(0))[:2]
    server = FakeServer(reply)
    probe = DecoyProbe()
    failed = False
    try:
        for tid in os.listdir(f"/proc/{probe.pid}/task"):
            os.sched_setaffinity(int(tid), cpus)
        results = {}
        pool_cpu = None
        for n in FLOODS:
            flooders, holder = [], None
            try:
                for k in range(n):
                    flooders.append(start([flooder, str(fds), "10000"], FLOOD_UID + k, cpus, stdin=subprocess.PIPE))

                def flood():
                    """The flooders on the current /opt decoy, held for writing
                    by alice (it does not count against her: its open is a
                    tamperer's, and it is replaced, but watched still):
                    every flooder's open is looked at."""
                    nonlocal holder
                    if not n:
                        return
                    opt = [f for f in probe.decoys()[1] if f.startswith("/opt/")][0]
                    for f in flooders:
                        f.stdin.write((opt + "\n").encode())
                        f.stdin.flush()
                    if holder:
                        stop([holder])
                    if HELD:
                        holder = start([PYTHON, "-c", HOLDER, opt], ALICE_UID, cpus)
                    time.sleep(2.0)

                flood()
                if n == 30:
                    before, t = cpu_seconds(probe.pid), time.monotonic()
                    time.sleep(10.0)
                    pool_cpu = (cpu_seconds(probe.pid) - before) / (time.monotonic() - t)
                results[n] = []
                for r in range(ROUNDS):
                    if r:
                        flood()  # (carol's hit replaced the decoys: the held one may be forgotten soon)
                    results[n].append(carol_round(probe, carol, cpus))
            finally:
                stop(flooders + ([holder] if holder else []))
            times = [r[0] for r in results[n]]
            files = [r[1] for r in results[n]]
            print(f"{n} flooders: carol ended {statistics.median(times):.3f} s (highest {max(times):.3f}) after "
                  f"her decoy open, {statistics.median(files)} files (highest {max(files)})", flush=True)
        if probe.p.poll() is not None:
            raise SystemExit("the monitor ended")
    finally:
        probe.off()
        server.close()
    if 0 in results:
        base = statistics.median(r[0] for r in results[0])
        for n in FLOODS:
            later = statistics.median(r[0] for r in results[n]) - base
            if n and later > LATER_MAX_S:
                print(f"target missed: {n} flooders cost carol {later:.3f} s (target <= {LATER_MAX_S})")
                failed = True
    if 100 in results and max(r[1] for r in results[100]) > FILES_MAX:
        print(f"target missed: carol rewrote more than {FILES_MAX} files with 100 flooders")
        failed = True
    if pool_cpu is not None:
        print(f"the monitor with 30 flooders: {pool_cpu:.2f} of a processor (target <= {POOL_CPU_MAX})")
        failed = failed or pool_cpu > POOL_CPU_MAX
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
