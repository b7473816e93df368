"""An update's copy step cut short at each of its first steps, with the
service run by q8md.sh: from the journal that says it began, before it has
changed anything, to the first file that goes in; the downloader SIGKILLed
there, or every process killed as by a power cut (with /run and /tmp emptied
as by the reboot after it). Each time the next start takes it back: the old
set of engine files whole, the service's engine finds the old set's mark,
and the update is reported as cut short (code 15) once, also after a
restart; nothing of the copy is left behind."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import update_sets  # noqa: E402
from update_sets import CUT_SHORT  # noqa: E402


class CopyCutShortEarly(update_sets.SetCase):
    def test_a_copy_step_cut_short_at_each_of_its_first_steps_is_reported_once(self):
        # From the journal that says it began, before anything else changes.
        cases = [("begun", "kill"), ("kept", "kill"), ("install:1", "kill"), ("begun", "power"), ("kept", "power")]
        for point, how in cases:
            with self.subTest(point=point, how=how):
                before = self.failures(CUT_SHORT)
                self.cut_short_at(point, how)
                r = self.q8md("start")
                self.assertEqual(0, r.returncode, r.stderr)
                self.expect_no_leftovers()
                self.expect_old_set_reported_cut_short_once(before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
