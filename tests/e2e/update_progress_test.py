"""Request 35 while an update's copy step runs: polled every 0.2 s from
request 39 to the copy step's end, it never answers the bytes of a finished
good update (14, 0, 1) before the copy step has committed it, and while the
copy step checks the service it started, that service says the update runs
(16, 0, 1)."""

import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402
import update_sets  # noqa: E402
from update_sets import IDLE, RUNNING  # noqa: E402

INSTALLED = "update installed; the service runs it"


class ProgressWhileCopying(update_sets.SetCase):
    def poll_until_idle(self, installs_before, deadline_s=300):
        """Answers of request 35 every 0.2 s until the update is idle again;
        fails on a good update's bytes before the copy step logged its commit."""
        seen = []
        end = time.monotonic() + deadline_s
        while time.monotonic() < end:
            status = self.status()
            # Read after the answer: a commit logged later cannot excuse it.
            committed = self.dovrin_log().count(INSTALLED) > installs_before
            if status is not None and (not seen or seen[-1] != status):
                seen.append(status)
            if status == (IDLE, 0, 1):
                self.assertTrue(committed, (seen, self.dovrin_log()))
                return seen
            if status is not None and status[0] == IDLE:
                self.fail((seen, self.dovrin_log()))
            time.sleep(0.2)
        self.fail(f"no end of the copy step: {seen}")

    def test_35_says_the_update_runs_until_it_is_in(self):
        self.download()
        installs = self.dovrin_log().count(INSTALLED)
        self.copy()
        seen = self.poll_until_idle(installs)
        self.assertIn((RUNNING, 0, 1), seen)
        self.assertEqual("new", self.installed_set())

    def test_35_while_the_copy_step_is_held_at_its_checks(self):
        self.stop_at("checked")
        self.download()
        installs = self.dovrin_log().count(INSTALLED)
        self.copy()
        pid = self.stopped_at("checked")
        # Held after its checks, before its commit: in progress, never done.
        self.assertEqual((RUNNING, 0, 1), self.status())
        time.sleep(2)
        self.assertEqual((RUNNING, 0, 1), self.status())
        # SIGTERM lets a run held by the test switch go on.
        os.kill(pid, signal.SIGTERM)
        self.poll_until_idle(installs)
        self.assertEqual("new", self.installed_set())
        self.expect_no_leftovers()


if __name__ == "__main__":
    unittest.main(verbosity=2)
