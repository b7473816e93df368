"""A decoy's writer run through the dynamic loader or in namespaces of its
own, against the monitor's decoy thread (through the probe of fbdecoy_test,
with a scripted q8mdd, set up as fbdecoy_writers_test, whose helpers it
shares): her ransomware run through the dynamic loader is stopped, named and
removed, and so is every other program of hers it was started as or maps
(her copy of the loader, her static-pie program and a copy of another
program of hers, whichever her command line names), each with its own
quarantine copy; run in a user and mount namespace of hers (her folder bound
at /mnt, directly and through the loader, or her python bound over the
system's), it is named by its path as the monitor sees it and removed, the
system's python kept, and one on a tmpfs of her own is kept and named as
her namespace's; a pid file a killed daemon left behind protects nobody who
gets its pid."""
# serial
# labels: slow

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402
import fbdecoy_evasion_test as evasion  # noqa: E402  (as a module: its tests are not run again here)
import fbdecoy_writers_test as writers  # noqa: E402  (likewise)
from fbdecoy_evasion_test import ALICE_HOME, ALICE_UID, PACE, WORK, user_namespaces_work  # noqa: E402
from fbdecoy_test import CLEANED, NOT_CLEANED, PYTHON, ProbeCase, as_uid, identity, run_as, text  # noqa: E402
from fbdecoy_writers_test import (CHDIR_SCRIPT, LIBRARY_RANSOM_C, RANSOM_C, REWRITE_SCRIPT, RUNS,  # noqa: E402
                                  set_up_once)


class Loader(ProbeCase):
    setUpClass = classmethod(set_up_once)
    wait_rearmed = evasion.Evasion.wait_rearmed
    work_folder = evasion.Evasion.work_folder
    program = evasion.Evasion.program
    documents = evasion.Evasion.documents
    rows = writers.Writers.rows
    start_gated = writers.Writers.start_gated
    assert_stopped_soon = writers.Writers.assert_stopped_soon
    gate = writers.Writers.gate
    decoy_of = writers.Writers.decoy_of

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


if __name__ == "__main__":
    unittest.main(verbosity=2)
