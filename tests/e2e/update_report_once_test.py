"""A copy step's failure reported once, whatever ends the downloader's
`reported` run that drops its record once q8mdd has the line on disk: a
power cut (or a SIGKILL) with the lock taken and the record still there, and
right after the record went. The next start finds the record's id in the
event log and drops the record without a second line."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402
import update_sets  # noqa: E402
from update_sets import CUT_SHORT, IDLE  # noqa: E402


class ReportedOnce(update_sets.SetCase):
    def test_a_failure_is_logged_once_whatever_ends_its_acknowledgement(self):
        cases = [("reported:locked", "power"), ("reported:dropped", "power"), ("reported:locked", "kill")]
        for point, how in cases:
            with self.subTest(point=point, how=how):
                before = self.failures(CUT_SHORT)
                self.cut_short_at("begun", "kill")
                # The start that reports the failure; its acknowledgement
                # stops at point. The downloader held there keeps what q8mdd
                # gave it of the start's streams: none are read.
                self.stop_at(point)
                start = subprocess.Popen([self.script, "start"], env=self.env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.addCleanup(lambda p=start: p.poll() is not None or p.kill())
                pid = self.stopped_at(point)
                self.assertEqual(before + 1, self.failures(CUT_SHORT), self.event_log())
                if how == "kill":
                    os.kill(pid, 9)
                    self.assertTrue(q8test.wait_for(lambda: not os.path.exists(f"/proc/{pid}"), timeout=30))
                    self.assertEqual(0, start.wait(timeout=180))
                    r = self.q8md("restart")
                else:
                    update_sets.kill_every_process_but_ours()
                    start.wait(timeout=30)  # killed with the rest, or ended before
                    update_sets.empty_as_by_a_reboot()
                    r = self.q8md("start")
                self.assertEqual(0, r.returncode, r.stderr)
                # A record still there is taken up again (its result shown) but not logged again.
                shown = CUT_SHORT if point == "reported:locked" else 0
                self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, shown, 1), timeout=60),
                                (self.status(), self.dovrin_log()))
                # The record goes either way, and the line stays the one.
                self.assertTrue(q8test.wait_for(
                    lambda: not [n for n in os.listdir(self.work_dir) if n.startswith("copy.failed.")], timeout=60),
                    os.listdir(self.work_dir))
                self.assertEqual(before + 1, self.failures(CUT_SHORT), self.event_log())
                self.expect_no_leftovers()
                self.expect_reported_once(CUT_SHORT, before)
                self.assertEqual("old", self.installed_set())


if __name__ == "__main__":
    unittest.main(verbosity=2)
