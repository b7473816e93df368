"""Starts of the service that meet an update's copy step, with the service
run by q8md.sh: an administrator's start while a copy step is held with half
its files in waits for it, then finds the update in or takes back the copy
step it finds cut short; two starts at once after a copy step was cut short
(the first held while it puts the old files back), the second waiting for
the first; and q8mdd started on its own after a copy step was cut short, its
look at the copy step killed at each of its steps: q8mdd then runs no engine
and says why, and the next start finishes the way back. Each time the service
ends on a whole set with its engine loaded (a scan job of q8mdd finds that
set's mark) or without an engine and saying so, and never on a mixed set
reported as a success; a failure is reported once."""

import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402
import update_sets  # noqa: E402
from update_sets import CUT_SHORT, IDLE, NOT_FINISHED, TAKE_BACK_UNFINISHED  # noqa: E402


class StartsMeetACopyStep(update_sets.SetCase):
    def start_while_the_copy_step_runs(self):
        """An administrator's q8md.sh start while the copy step is held with
        half its files in: it waits, and starts nothing meanwhile. The start
        and the copy step's pid."""
        self.stop_at("install:3")
        self.download()
        self.copy()
        pid = self.stopped_at("install:3")
        start = self.start_in_background()
        self.assertTrue(q8test.wait_for(self.start_waits, timeout=60), self.dovrin_log())
        self.assertFalse(q8test.can_connect(q8test.DAEMON_SOCK))
        self.assertIsNone(start.poll())
        return start, pid

    def test_a_start_while_a_copy_step_runs_waits_for_it_to_go_in(self):
        start, pid = self.start_while_the_copy_step_runs()
        os.kill(pid, signal.SIGTERM)  # the copy step goes on from where it was held
        self.assertTrue(q8test.wait_for(lambda: self.copy_step_ended(1), timeout=240, step=0.5), self.dovrin_log())
        self.ended_with(start, 0)
        self.assertIn("update installed; the service runs it", self.dovrin_log())
        self.assertEqual("new", self.installed_set())
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, 0, 1), timeout=60), self.status())
        self.assertNotIn("Update Fail.", self.event_log())
        self.assertEqual("new", self.service_finds_mark())

    def test_a_start_while_a_copy_step_runs_takes_it_back_once_it_is_cut_short(self):
        start, pid = self.start_while_the_copy_step_runs()
        os.kill(pid, signal.SIGKILL)
        self.ended_with(start, 0)
        self.expect_old_set_reported_cut_short_once()

    def test_two_starts_at_once_after_a_copy_step_was_cut_short(self):
        self.cut_short_at("install:3", "kill")
        # The first start is held while it puts the old files back...
        self.stop_at("restore:2")
        first = self.start_in_background()
        held = self.stopped_at("restore:2")
        # ...and the second one waits for it.
        second = self.start_in_background()
        self.assertTrue(q8test.wait_for(self.start_waits, timeout=60), self.dovrin_log())
        self.assertFalse(q8test.can_connect(q8test.DAEMON_SOCK))
        os.kill(held, signal.SIGTERM)
        for start in (first, second):
            self.ended_with(start, 0)
        self.expect_old_set_reported_cut_short_once()

    def test_q8mdd_s_look_at_a_copy_step_killed_at_each_of_its_steps(self):
        conf = os.path.join(self.prefix, "conf", "q8mdd.conf")
        # (where q8mdd's look is killed, the result q8mdd answers meanwhile):
        # a look that did not finish, never a stuck install (16).
        cases = [("report:locked", NOT_FINISHED), ("restore:1", NOT_FINISHED), ("restore:3", NOT_FINISHED),
                 ("report:handed", CUT_SHORT)]
        for point, meanwhile in cases:
            with self.subTest(point=point):
                before = self.failures(CUT_SHORT)
                held = self.event_log().count(TAKE_BACK_UNFINISHED)
                self.cut_short_at("install:3", "kill")
                # q8mdd started by hand: its own look is all there is.
                self.stop_at(point)
                subprocess.run([os.path.join(self.prefix, "bin", "q8mdd"), "-f", conf], env=self.env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
                os.kill(self.stopped_at(point), signal.SIGKILL)
                # Without an engine, and saying why; never a success.
                self.assertTrue(q8test.wait_for(lambda: self.status() is not None, timeout=60))
                self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, meanwhile, 1), timeout=60),
                                self.status())
                # (the status may be read before this q8mdd's scan thread has
                # said why it holds the engine back)
                self.assertTrue(
                    q8test.wait_for(lambda: self.event_log().count(TAKE_BACK_UNFINISHED) == held + 1, timeout=60),
                    self.event_log())
                self.assertEqual(0, self.failures(16), self.event_log())
                self.assertEqual("not loaded", self.service_finds_mark())
                # The next start finishes the way back: the old set, its engine, one report.
                q8test.kill_daemon()
                r = self.q8md("start")
                self.assertEqual(0, r.returncode, r.stderr)
                if meanwhile != CUT_SHORT:  # reported by this start
                    self.expect_old_set_reported_cut_short_once(before)
                else:  # reported by the daemon that had no engine
                    self.assertEqual("old", self.installed_set())
                    self.assertEqual("old", self.service_finds_mark())
                    self.expect_reported_once(CUT_SHORT, before)



if __name__ == "__main__":
    unittest.main(verbosity=2)
