"""The way out of a copy step whose files could not all be put back (code
16): its backup removed by hand after it was cut short. The failure is
reported and shown by request 35, no engine runs on the mixed set, and
`dovrin reinstall` puts the set its journal names in whole from the mirror,
after which the service runs the new set's engine. A work folder emptied by
hand instead takes the journal with it: the copy mark outside it still says
the install holds part of an update, which is reported and held the same
way, and `dovrin reinstall` puts the mirror's set in whole."""

import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402
import update_sets  # noqa: E402
from update_sets import ENGINE_HELD, IDLE, NOT_PUT_BACK  # noqa: E402


class WayOutOfAHalfPutBackUpdate(update_sets.SetCase):
    def test_a_set_whose_backup_is_gone_is_reinstalled_whole(self):
        self.cut_short_at("install:3", "kill")
        shutil.rmtree(os.path.join(self.work_dir, "backup"))
        r = self.q8md("start")
        self.assertIn("could not all be put back", r.stderr)
        self.assertEqual("mixed", self.installed_set())
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, NOT_PUT_BACK, 1), timeout=60),
                        (self.status(), self.dovrin_log()))
        self.assertIn(ENGINE_HELD, self.event_log())
        self.assertEqual("not loaded", self.service_finds_mark())
        r = self.q8md("status")
        self.assertNotEqual(0, r.returncode)
        self.assertIn("not all back", r.stdout)
        # A mirror that lacks one of the files re-installs nothing.
        held = os.path.join(self.work, "zz_sig.dat")
        shutil.move(os.path.join(update_sets.MIRROR, update_sets.OXA, "zz_sig.dat"), held)
        r = self.dovrin("reinstall")
        self.assertEqual(1, r.returncode, self.dovrin_log())
        self.assertEqual("mixed", self.installed_set())
        shutil.move(held, os.path.join(update_sets.MIRROR, update_sets.OXA, "zz_sig.dat"))
        r = self.dovrin("reinstall")
        self.assertEqual(0, r.returncode, self.dovrin_log())
        self.assertEqual("new", self.installed_set())
        r = self.q8md("restart")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual("new", self.service_finds_mark())
        self.assertEqual(1, self.failures(NOT_PUT_BACK), self.event_log())
        self.expect_no_leftovers()
        self.assertEqual(0, self.q8md("status").returncode)

    def test_a_work_folder_emptied_by_hand_is_held_until_the_set_is_reinstalled(self):
        self.cut_short_at("install:3", "kill")
        self.empty_work_folder()
        self.assertEqual("mixed", self.installed_set())
        self.expect_held_until_reinstalled()


if __name__ == "__main__":
    unittest.main(verbosity=2)
