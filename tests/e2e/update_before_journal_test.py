"""An update's copy step cut short before its journal is in: as it starts
(before it opens its log), once it holds the work folder's lock, and with its
first journal written but not yet synced; the downloader SIGKILLed there, or
every process killed as by a power cut. The daemon marked the hand-over
before it, so the next start knows a copy step was asked for: the old set
runs, request 35 never reads like a good update, the failure (code 15) is
reported once, and nothing of the copy is left behind."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402
import update_sets  # noqa: E402
from update_sets import CUT_SHORT, IDLE  # noqa: E402


class CopyDiesBeforeItsJournal(update_sets.SetCase):
    def test_a_copy_step_gone_before_its_journal_is_reported_once(self):
        cases = [("entered", "kill"), ("copy:locked", "kill"), ("begin:sync", "kill"),
                 ("entered", "power"), ("begin:sync", "power")]
        for point, how in cases:
            with self.subTest(point=point, how=how):
                before = self.failures(CUT_SHORT)
                self.cut_short_at(point, how)
                r = self.q8md("start")
                self.assertEqual(0, r.returncode, r.stderr)
                # From the first answer on, never the bytes of a good update.
                self.assertTrue(q8test.wait_for(lambda: self.status() is not None, timeout=60))
                self.assertNotEqual((IDLE, 0, 1), self.status(), self.dovrin_log())
                self.assertIn("ended before its journal was in", self.dovrin_log())
                self.expect_no_leftovers()
                self.expect_old_set_reported_cut_short_once(before)
                self.assertEqual(0, self.q8md("status").returncode)


if __name__ == "__main__":
    unittest.main(verbosity=2)
