"""Updates while another user (uid 65534) re-makes the downloader's fixed
names in /tmp ("/tmp/.vu.down" and "/tmp/.vu.pid") as folders in two loops as
fast as it can: five updates in a row, each downloaded (request 31) and
copied (request 39) with the service run by q8md.sh, each bringing new bytes
for one data file. The downloader takes each name in one rename or exchange,
so every update goes in whole; none is reported failed, and none is left
waiting as if ready. Once the loops have stopped, one more goes in."""

import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402
import update_sets  # noqa: E402
from update_sets import IDLE, MIRROR, OXA, RUNNING  # noqa: E402

NAMES = ("/tmp/.vu.down", "/tmp/.vu.pid")
# A folder at the name again the moment it is free, with no pause between tries.
MKDIR_LOOP = ("import os, sys\n"
              "while True:\n"
              "    try:\n"
              "        os.mkdir(sys.argv[1])\n"
              "    except OSError:\n"
              "        pass\n")
ROUNDS = 5


class FixedNamesUnderALoop(update_sets.SetCase):
    PAD = 64 * 1024

    def start_loops(self):
        loops = []
        for name in NAMES:
            proc = subprocess.Popen(["/usr/bin/python3", "-c", MKDIR_LOOP, name], user=q8test.NOBODY,
                                    group=q8test.NOBODY, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            loops.append(proc)
            self.addCleanup(lambda p=proc: p.poll() is not None or (p.kill(), p.wait()))
        # Each loop has made its folder once: it runs.
        self.assertTrue(q8test.wait_for(lambda: all(os.path.isdir(n) for n in NAMES), timeout=30))
        return loops

    def update_round(self, n):
        """Request 31 for a mirror whose first data file has new bytes, then,
        once the download is ready, request 39: what became of it ("in", or
        the failure code the service reported)."""
        pad = os.urandom(self.PAD)
        q8test.write_file(os.path.join(MIRROR, OXA, "p_pad1.bin"), pad)
        ends = self.dovrin_log().count("update installed; the service runs it")
        self.assertEqual((b"#", 32, b"\0\0\0\0"), q8test.request(31), n)
        # Ready, or ended: never a run that stays between.
        self.assertTrue(q8test.wait_for(lambda: (self.status() or (0,))[0] == IDLE or self.status() == (RUNNING, 0, 0),
                                        timeout=240, step=0.2), (n, self.status(), self.dovrin_log()))
        status = self.status()
        if status[0] == IDLE:
            self.assertIn(f" : (errcode={status[1]})", self.event_log(), n)
            self.assertNotEqual(pad, update_sets.read(os.path.join(self.oxa, "p_pad1.bin")), n)
            return status[1]
        self.copy()
        self.assertTrue(q8test.wait_for(lambda: self.dovrin_log().count("update installed; the service runs it") > ends,
                                        timeout=240, step=0.5), (n, self.dovrin_log()))
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, 0, 1), timeout=60, step=0.5),
                        (n, self.status()))
        self.assertEqual(pad, update_sets.read(os.path.join(self.oxa, "p_pad1.bin")), n)
        return "in"

    def test_updates_go_in_while_a_user_remakes_the_names_in_a_loop(self):
        loops = self.start_loops()
        outcomes = [self.update_round(n) for n in range(1, ROUNDS + 1)]
        self.assertEqual(["in"] * ROUNDS, outcomes, self.dovrin_log())
        self.assertNotIn("Update Fail.", self.event_log())
        # What the loops put at the names was taken out of the way, and said.
        self.assertIn("/tmp/.vu.pid: an empty folder of uid 65534 was in the way; removed",
                      self.dovrin_log() + self.event_log())
        for proc in loops:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
        for name in NAMES:
            q8test.remove_user_folder(name)
        self.assertEqual("in", self.update_round(ROUNDS + 1))
        self.assertEqual("new", self.found_mark())
        self.assertEqual(0, self.q8md("status").returncode)


if __name__ == "__main__":
    unittest.main(verbosity=2)
