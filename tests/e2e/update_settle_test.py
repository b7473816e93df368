"""An update's copy step SIGKILLed after it started the service on the files
it put in: before the service's engine was checked ("started") and after it
passed the checks, before the commit ("checked"). Request 35 and `q8md.sh
status` say the update is not settled while it is not; the admin's
`q8md.sh start` then takes an unchecked update back (reported once, code
15) and commits a checked one, and nothing of the copy is left behind."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402
import update_sets  # noqa: E402
from update_sets import CUT_SHORT, IDLE  # noqa: E402


class CopyDiesAfterItsStart(update_sets.SetCase):
    def test_an_unchecked_update_is_taken_back_by_the_admins_start(self):
        self.cut_short_at("started", "kill")
        self.assertEqual("new", self.installed_set())
        # The daemon the copy step started says the update did not end well...
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, CUT_SHORT, 1), timeout=60),
                        (self.status(), self.dovrin_log()))
        self.assertIn("ended before its update was in or taken back", self.event_log())
        # ...and so does status, until a start settles it.
        r = self.q8md("status")
        self.assertNotEqual(0, r.returncode, r.stdout)
        self.assertIn("q8md.sh start settles it", r.stdout)
        r = self.q8md("start")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn("the update taken back", r.stderr)
        self.expect_no_leftovers()
        self.expect_old_set_reported_cut_short_once()
        r = self.q8md("status")
        self.assertEqual(0, r.returncode, r.stdout)
        self.expect_next_update_whole()

    def test_a_checked_update_is_committed(self):
        self.cut_short_at("checked", "kill")
        self.assertEqual("new", self.installed_set())
        r = self.q8md("start")
        self.assertEqual(0, r.returncode, r.stderr)
        # Committed, by the daemon that saw its copy step go or by the start.
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, 0, 1), timeout=60),
                        (self.status(), self.dovrin_log()))
        self.assertIn("the update is committed now", self.dovrin_log())
        self.assertEqual("new", self.installed_set())
        self.assertEqual("new", self.service_finds_mark())
        self.expect_no_leftovers()
        self.assertNotIn("Update Fail.", self.event_log())
        r = self.q8md("status")
        self.assertEqual(0, r.returncode, r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
