"""Holders of the decoys against the monitor's decoy thread (through the probe
of fbdecoy_test, with a scripted q8mdd, set up as fbdecoy_writers_test, with
the programs of fbdecoy_readers_test): a process of alice's that holds her
decoy for writing without opening it (sharing its opener's descriptors, or
given its descriptor over a socket) is stopped within a few files and its
program removed; so is her mapped writer behind her stream of fresh heavy
readers; a reader of hers and one of root's with 50,000 mappings (more than
the monitor reads of them) are neither stopped nor killed, nothing is
removed and nothing goes to quarantine."""
# serial
# labels: slow

import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402
import fbdecoy_evasion_test as evasion  # noqa: E402  (as a module: its tests are not run again here)
import fbdecoy_readers_test as readers  # noqa: E402  (likewise)
from fbdecoy_evasion_test import ALICE_HOME, ALICE_UID, FEW, PACE, WORK  # noqa: E402
from fbdecoy_test import PYTHON, ProbeCase, as_uid, reap, run_as  # noqa: E402
from fbdecoy_readers_test import (FORKER_SCRIPT, HANDED_WRITER_C, MAPPED_WRITER_SCRIPT, MAPPER_SCRIPT,  # noqa: E402
                                  state_of)
from fbdecoy_writers_test import set_up_once  # noqa: E402  (as a name: its tests are not run here)


class Holders(ProbeCase):
    setUpClass = classmethod(set_up_once)
    wait_rearmed = evasion.Evasion.wait_rearmed
    work_folder = evasion.Evasion.work_folder
    program = evasion.Evasion.program
    documents = evasion.Evasion.documents
    alices_decoys = readers.Readers.alices_decoys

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
