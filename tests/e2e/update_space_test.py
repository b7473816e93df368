"""An update's copy step on a disk with room for only part of it: the install
tree on a small file system of its own (a tmpfs), the update downloaded, then
the file system shrunk to what it holds and a little more before the copy
step. An update with room for less than its files still goes in whole, as it
needs no more room than it has; an update whose engine then does not load
goes back whole on a disk with no room for any copy of its files, and is
reported failed once, not again when the service starts again."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402
import update_sets  # noqa: E402
from update_sets import IDLE, MIB, OXA  # noqa: E402

# The small file system: room for the install tree, both sets of engine files
# and the check of the staged engine.
ROOM = 256 * MIB
RESTART = 14


class SmallDisk(update_sets.SetCase):
    PAD = 16 * MIB

    def install_at(self):
        prefix = q8test.INSTALL
        if not os.path.ismount(prefix):
            os.makedirs(prefix, exist_ok=True)
            subprocess.run(["mount", "-n", "-t", "tmpfs", "-o", f"size={ROOM},mode=0755", "tmpfs", prefix],
                           check=True)
        else:
            self.shrink(ROOM)
        return prefix

    def shrink(self, size):
        subprocess.run(["mount", "-n", "-o", f"remount,size={size}", q8test.INSTALL], check=True)

    def leave_free(self, room):
        """The file system shrunk to what it holds now and room more."""
        st = os.statvfs(self.prefix)
        used = (st.f_blocks - st.f_bfree) * st.f_frsize
        self.shrink(used + room)
        st = os.statvfs(self.prefix)
        self.assertLess(st.f_bavail * st.f_frsize, room + MIB)

    def test_an_update_larger_than_the_room_left_goes_in_whole(self):
        self.download()
        # Room for two and a half of its data files: too little for a copy of
        # each file it replaces beside a copy of each file that replaces it.
        self.leave_free(5 * self.PAD // 2)
        self.copy()
        self.assertTrue(q8test.wait_for(lambda: self.copy_step_ended(1), timeout=240, step=0.5), self.dovrin_log())
        self.assertTrue(q8test.wait_for(lambda: self.status() is not None and self.status()[0] == IDLE, timeout=60))
        state = self.installed_set()
        self.assertIn(state, ("old", "new"), self.dovrin_log())
        self.assertEqual(state, self.found_mark())
        if state == "old":  # then reported failed, once
            errno = self.status()[1]
            self.assertEqual((IDLE, errno, 1), self.status())
            self.assertEqual(1, self.failures(errno), self.event_log())
            self.assertEqual(0, self.q8md("restart").returncode)
            self.assertEqual(1, self.failures(errno), self.event_log())
        else:
            self.assertEqual((IDLE, 0, 1), self.status())
            self.assertNotIn("Update Fail.", self.event_log())
        self.expect_no_leftovers()

    def test_an_update_that_fails_goes_back_whole_without_room_for_a_copy(self):
        self.download()
        # An engine module that does not load: the copy step puts the old files back.
        q8test.write_file(os.path.join(self.work_dir, "stage", OXA, "oxa_mmgr.so"), b"not a module at all\n", 0o755)
        # Room for the service's logs and database, none for a copy of a data file.
        self.leave_free(2 * MIB)
        self.copy()
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, RESTART, 1), timeout=240, step=0.5),
                        (self.status(), self.dovrin_log()))
        self.assertEqual("old", self.installed_set(), self.dovrin_log())
        self.assertEqual("old", self.found_mark())
        self.assertIn("the files the update replaced are back in place", self.dovrin_log())
        self.assertEqual(1, self.failures(RESTART), self.event_log())
        self.assertIn("Dovrin File Copy Fail: the files the update replaced were put back.", self.event_log())
        self.expect_no_leftovers()
        self.expect_reported_once(RESTART)
        # With room again, the update goes in.
        self.shrink(ROOM)
        self.expect_next_update_whole()


if __name__ == "__main__":
    unittest.main(verbosity=2)
