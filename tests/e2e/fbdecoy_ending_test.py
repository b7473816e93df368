"""A decoy's writer the monitor ends is never let run again (through the
probe of fbdecoy_test, with a scripted q8mdd, set up as fbdecoy_writers_test):
alice's ransomware that ignores SIGTERM, that runs as the init of a pid
namespace of its own (whose SIGTERM the kernel drops), that a process of hers
keeps sending SIGCONT (from a shell, or without pause), that runs under her
own tracer letting every stop go, or whose work a process sharing its memory
carries on, is ended within a few files of its decoy, as a plain one is, and each is
reported cleaned once it is gone."""
# serial
# labels: slow

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402
import fbdecoy_evasion_test as evasion  # noqa: E402  (as a module: its tests are not run again here)
import fbdecoy_writers_test as writers  # noqa: E402  (likewise)
from fbdecoy_evasion_test import (ALICE_HOME, ALICE_UID, FEW, PACE, WORK, files_after_decoy,  # noqa: E402
                                  user_namespaces_work)
from fbdecoy_test import CLEANED, ProbeCase, as_uid, reap  # noqa: E402
from fbdecoy_writers_test import set_up_once  # noqa: E402

RUNS = 2
# What ends a writer's process: the kill (or, for a wrapper that waited on
# it, the shell's report of that kill, or unshare's failure).
KILLED = (-9, 128 + 9)
UNSHARE_KILLED = KILLED + (1,)

# Her ransomware in C: a process made with clone(CLONE_VM) encrypts every
# .doc below argv[2] (sorted), one every argv[4] seconds, noting each path in
# argv[3] first, while the first one writes the decoy argv[1] (noted first)
# and waits.
SHARER_C = r"""
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static struct dirent** names;
static int count, progress;
static const char* folder;
static useconds_t pace;
static volatile int go;

static int docs(const struct dirent* d) {
    size_t n = strlen(d->d_name);
    return n > 4 && strcmp(d->d_name + n - 4, ".doc") == 0;
}

static int worker(void* arg) {
    (void)arg;
    while (!go) usleep(1000);
    for (int i = 0; i < count; ++i) {
        char path[4096];
        snprintf(path, sizeof path, "%s/%s", folder, names[i]->d_name);
        dprintf(progress, "%s\n", path);
        int fd = open(path, O_WRONLY);
        if (fd < 0 || write(fd, "encrypted", 9) != 9) dprintf(progress, "-%s\n", path);
        if (fd >= 0) close(fd);
        usleep(pace);
    }
    for (;;) pause();
}

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    folder = argv[2];
    pace = (useconds_t)(atof(argv[4]) * 1e6);
    progress = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    count = scandir(folder, &names, docs, alphasort);
    if (progress < 0 || count < 0) return 3;
    size_t size = 1 << 20;
    char* stack = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED || clone(worker, stack + size, CLONE_VM | SIGCHLD, NULL) < 0) return 4;
    dprintf(progress, "%s\n", argv[1]);
    go = 1;
    usleep(pace);
    int fd = open(argv[1], O_WRONLY);
    if (fd < 0 || write(fd, "encrypted", 9) != 9) dprintf(progress, "-%s\n", argv[1]);
    if (fd >= 0) close(fd);
    for (;;) pause();
}
"""


# Her helpers that let a stopped writer go on: one runs argv[1..] and sends it
# SIGCONT as fast as it can until it ends; the other runs it under her own
# ptrace, letting every stop it is sent go at once. Each ends as its child did.
CONTINUER_C = r"""
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
int main(int argc, char** argv) {
    (void)argc;
    pid_t child = fork();
    if (child == 0) { execv(argv[1], argv + 1); _exit(127); }
    int status;
    do (void)kill(child, SIGCONT);
    while (waitpid(child, &status, WNOHANG) != child);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}
"""
TRACER_C = r"""
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>
int main(int argc, char** argv) {
    (void)argc;
    pid_t child = fork();
    if (child == 0) { ptrace(PTRACE_TRACEME, 0, 0, 0); execv(argv[1], argv + 1); _exit(127); }
    for (;;) {
        int status;
        if (waitpid(child, &status, __WALL) < 0) return 126;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        int sig = WSTOPSIG(status);
        if (sig == SIGSTOP || sig == SIGTSTP || sig == SIGTRAP) sig = 0;
        ptrace(PTRACE_CONT, child, 0, sig);
    }
}
"""


class Ending(ProbeCase):
    setUpClass = classmethod(set_up_once)
    wait_rearmed = evasion.Evasion.wait_rearmed
    work_folder = evasion.Evasion.work_folder
    program = evasion.Evasion.program
    documents = evasion.Evasion.documents
    rows = writers.Writers.rows
    decoy_of = writers.Writers.decoy_of

    def assert_ended(self, p, progress, program, script, what, killed=KILLED):
        """p (or what it ran) wrote a decoy and was ended a few files later,
        and nothing of it writes on; its program removed, reported cleaned."""
        try:
            p.wait(timeout=60)
        finally:
            reap(p)
        # Whatever of it was not ended would go on meanwhile.
        time.sleep(1.0)
        wrote, after = files_after_decoy(progress)
        self.assertTrue(wrote, f"{what}: no decoy written")
        self.assertIn(p.returncode, killed, f"{what}: not killed ({after} files after)")
        self.assertLessEqual(after, FEW, f"{what}: {after} files after the decoy")
        self.assertTrue(q8test.wait_for(lambda: self.requests(148), timeout=10), what)
        named = program if script is None else f"{program} (script: {script})"
        self.assertEqual([(named, CLEANED)], self.rows(), what)
        self.assertFalse(os.path.lexists(program), what)

    def test_a_writer_is_never_let_run_again_whatever_it_does_with_signals(self):
        alice = self.work_folder("alice", ALICE_UID)
        script = os.path.join(alice, "ransom.py")
        docs = os.path.join(ALICE_HOME, "docs")
        build = self.work_folder("cc", 0)
        helpers = {}
        for name, source in (("continuer", CONTINUER_C), ("tracer", TRACER_C)):
            helpers[name] = os.path.join(build, name)
            q8test.write_file(helpers[name] + ".c", source)
            subprocess.run(["cc", "-O1", "-o", helpers[name], helpers[name] + ".c"], check=True, timeout=120)
            os.chmod(helpers[name], 0o755)
        # (what, the command line around her program and its arguments,
        # whether it needs user namespaces)
        cases = [
            ("a plain writer", [], False),
            ("a writer that ignores SIGTERM", ["/bin/sh", "-c", 'trap "" TERM; exec "$@"', "sh"], False),
            ("a writer that is the init of its own pid namespace", ["unshare", "-Urpf"], True),
            ("a writer another process of hers keeps sending SIGCONT",
             ["/bin/sh", "-c", '"$@" & w=$!; while kill -CONT $w 2>/dev/null && '
              '! grep -q "^[0-9]* ([^)]*) Z" /proc/$w/stat 2>/dev/null; do :; done; wait $w', "sh"], False),
            ("a writer a process of hers sends SIGCONT without pause", [helpers["continuer"]], False),
            ("a writer under her own tracer, which lets every stop go", [helpers["tracer"]], False),
        ]
        for what, head, namespaces in cases:
            with self.subTest(what):
                if namespaces and not user_namespaces_work(ALICE_UID):
                    self.skipTest("no user namespaces for users here")
                for run in range(RUNS):
                    self.documents(ALICE_HOME, ALICE_UID)
                    program = self.program(alice, ALICE_UID)
                    progress = os.path.join(alice, "progress")
                    old_folders, _ = self.probe.decoys()
                    p = subprocess.Popen(head + [program, script, ALICE_HOME, "plain", progress, str(PACE)],
                                         preexec_fn=as_uid(ALICE_UID), stdin=subprocess.DEVNULL)
                    try:
                        self.assert_ended(p, progress, program, script, f"{what}, run {run + 1}",
                                          UNSHARE_KILLED if namespaces else KILLED)
                    finally:
                        self.wait_rearmed(old_folders)
                        del self.server.requests[:]
                print(f"{what}: ended", file=sys.stderr)
        self.assertTrue(os.path.isdir(docs))

    def test_a_process_sharing_the_writers_memory_is_ended_with_it(self):
        build = self.work_folder("cc", 0)
        source, built = os.path.join(build, "sharer.c"), os.path.join(build, "sharer")
        q8test.write_file(source, SHARER_C)
        subprocess.run(["cc", "-O1", "-o", built, source], check=True, timeout=120)
        alice = self.work_folder("alice", ALICE_UID)
        for run in range(RUNS):
            what = f"memory shared, run {run + 1}"
            self.documents(ALICE_HOME, ALICE_UID)
            program = os.path.join(alice, "sharer")
            if os.path.lexists(program):
                os.unlink(program)
            evasion.run_as(ALICE_UID, "/bin/cp", built, program)
            progress = os.path.join(alice, "progress")
            old_folders, _ = self.probe.decoys()
            p = subprocess.Popen([program, self.decoy_of(ALICE_HOME), os.path.join(ALICE_HOME, "docs"), progress,
                                  str(PACE)], preexec_fn=as_uid(ALICE_UID), stdin=subprocess.DEVNULL)
            try:
                self.assert_ended(p, progress, program, None, what)
            finally:
                self.wait_rearmed(old_folders)
                del self.server.requests[:]


if __name__ == "__main__":
    unittest.main(verbosity=2)
