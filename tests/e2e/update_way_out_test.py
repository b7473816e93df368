"""The way out of a copy step whose files could not all be put back (code
16): its backup removed by hand after it was cut short. The failure is
reported and shown by request 35, no engine runs on the mixed set, and
`dovrin reinstall` puts the set its journal names in whole from the mirror,
after which the service runs the new set's engine. A work folder emptied by
hand instead takes the journal with it: the copy mark outside it still says
the install holds part of an update, which is reported and held the same
way, and `dovrin reinstall` puts the mirror's set in whole. So does a copy
mark restored from a backup over a whole set; a reinstall whose mirror
cannot mend the install (nothing differs, and the set does not load) keeps it
held. The new set brings a file in a folder the install lacks: reinstall
makes the folder the take-back removed, or the copy step never made."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402
import update_sets  # noqa: E402
from update_sets import ENGINE_HELD, EXTRA, IDLE, NOT_PUT_BACK, OXA, REFUSED, START_HELD  # noqa: E402


class WayOutOfAHalfPutBackUpdate(update_sets.SetCase):
    def test_a_set_whose_backup_is_gone_is_reinstalled_whole(self):
        # Cut once the file in the new folder is in: the take-back removes it and its folder.
        self.cut_short_at("install:5", "kill")
        self.assertTrue(os.path.exists(os.path.join(self.oxa, EXTRA)))
        shutil.rmtree(os.path.join(self.work_dir, "backup"))
        r = self.q8md("start")
        self.assertEqual(START_HELD, r.returncode, r.stderr)
        self.assertIn("could not all be put back", r.stderr)
        self.assertEqual("mixed", self.installed_set())
        self.assertFalse(os.path.lexists(os.path.join(self.oxa, "sub")))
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
        self.assertIn("zz_sig.dat", r.stderr)
        self.assertIn("run reinstall again", r.stderr)
        self.assertEqual("mixed", self.installed_set())
        self.assertFalse(os.path.lexists(os.path.join(self.oxa, "sub")), "changed before the set was checked")
        shutil.move(held, os.path.join(update_sets.MIRROR, update_sets.OXA, "zz_sig.dat"))
        r = self.dovrin("reinstall")
        self.assertEqual(0, r.returncode, self.dovrin_log())
        self.assertEqual("new", self.installed_set())
        # Not restarted yet: the running daemon is still held, status says so
        # and start starts it again on the whole set.
        r = self.q8md("status")
        self.assertNotEqual(0, r.returncode, r.stdout)
        self.assertIn("q8md.sh restart", r.stdout)
        r = self.q8md("start")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn("started again", r.stdout)
        self.assertEqual("new", self.service_finds_mark())
        self.assertEqual(1, self.failures(NOT_PUT_BACK), self.event_log())
        self.expect_no_leftovers()
        self.assertEqual(0, self.q8md("status").returncode)

    def test_a_backup_put_back_by_hand_after_the_failure_was_reported(self):
        # The next start takes the update back whole; the failure it was once
        # is not reported a second time.
        self.cut_short_at("install:5", "kill")
        saved = os.path.join(self.work, "backup")
        shutil.move(os.path.join(self.work_dir, "backup"), saved)
        self.assertEqual(START_HELD, self.q8md("start").returncode)
        self.assertTrue(q8test.wait_for(lambda: self.failures(NOT_PUT_BACK) == 1, timeout=60), self.event_log())
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, NOT_PUT_BACK, 1), timeout=60), self.status())
        self.assertEqual(0, self.q8md("stop").returncode)
        shutil.move(saved, os.path.join(self.work_dir, "backup"))
        r = self.q8md("start")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual("old", self.installed_set())
        self.assertEqual("old", self.service_finds_mark())
        self.assertTrue(q8test.wait_for(lambda: self.status() is not None, timeout=60))
        self.assertEqual(1, self.failures(NOT_PUT_BACK), self.event_log())
        self.assertEqual(0, self.event_log().count("Update Fail. : (errcode=15)"), self.event_log())
        self.assertEqual(0, self.q8md("status").returncode)

    def test_a_work_folder_emptied_by_hand_is_held_until_the_set_is_reinstalled(self):
        self.cut_short_at("install:3", "kill")
        self.empty_work_folder()
        self.assertEqual("mixed", self.installed_set())
        self.expect_held_until_reinstalled()

    def test_a_request_before_the_restart_after_the_way_out(self):
        # The stuck install of an emptied work folder, a download by hand
        # while it is stuck, its way out, then 31 and 39 before the restart:
        # none reports 16 again, and the restart runs the set reinstalled as
        # a good update.
        self.cut_short_at("install:3", "kill")
        self.empty_work_folder()
        r = self.q8md("start")
        self.assertEqual(START_HELD, r.returncode, r.stderr)
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, NOT_PUT_BACK, 1), timeout=60),
                        (self.status(), self.dovrin_log()))
        self.assertTrue(q8test.wait_for(lambda: self.failures(NOT_PUT_BACK) == 1, timeout=60), self.event_log())
        # A download run by hand meanwhile fetches nothing, and tells no
        # daemon of the stuck install a second time.
        r = self.dovrin("down")
        self.assertEqual(1, r.returncode, self.dovrin_log())
        self.assertIn("nothing is fetched", self.dovrin_log())
        r = self.dovrin("reinstall")
        self.assertEqual(0, r.returncode, self.dovrin_log())
        self.assertEqual("new", self.installed_set())
        for request in (31, 39):
            self.assertIn(q8test.request(request)[2], (REFUSED, b"\xff\xff\xff\xff"), request)
        self.assertTrue(q8test.wait_for(lambda: self.status() is not None and self.status()[0] == IDLE, timeout=120),
                        (self.status(), self.dovrin_log()))
        r = self.q8md("restart")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertTrue(q8test.wait_for(lambda: self.status() is not None, timeout=60))
        self.assertEqual("new", self.service_finds_mark())
        self.assertEqual((IDLE, 0, 1), self.status())
        self.assertEqual(1, self.failures(NOT_PUT_BACK), self.event_log())
        self.assertEqual(0, self.q8md("status").returncode)

    def expect_full_disk_changes_nothing(self):
        """The engine folder on a small file system of its own, with no room
        for a copy of one file of the mirror's set: a reinstall fails before
        it replaces anything, and leaves nothing of its own there."""
        def files():
            return {os.path.relpath(os.path.join(d, n), self.oxa): update_sets.read(os.path.join(d, n))
                    for d, _, names in os.walk(self.oxa) for n in names}
        before = files()
        saved = os.path.join(self.work, "oxa")
        shutil.copytree(self.oxa, saved, symlinks=True)
        size = sum(len(data) for data in before.values()) + (4 << 20)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", self.oxa], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", self.oxa])
        shutil.copytree(saved, self.oxa, symlinks=True, dirs_exist_ok=True)
        mirrored = os.path.join(update_sets.MIRROR, OXA, "p_pad2.bin")
        kept = update_sets.read(mirrored)
        q8test.write_file(mirrored, os.urandom(6 << 20))
        r = self.dovrin("reinstall")
        self.assertEqual(1, r.returncode, self.dovrin_log())
        self.assertIn("No space left on device", r.stderr)
        self.assertEqual(before, files())
        self.assertNotEqual([], self.copy_marks())
        subprocess.run(["umount", self.oxa], check=True)
        q8test.write_file(mirrored, kept)
        self.assertEqual("old", self.installed_set())

    def test_a_stale_mark_over_a_whole_set_and_a_mirror_that_cannot_mend(self):
        marks = os.path.join(self.prefix, "dovrin", "conf")
        # Updates were made here before (the downloader's settings are
        # written): one that failed at once will do.
        q8test.write_file(os.path.join(update_sets.MIRROR, ".dovrin-fail"), "7")
        self.assertEqual((b"#", 32, b"\0\0\0\0"), q8test.request(31))
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, 7, 1), timeout=120), self.status())
        os.unlink(os.path.join(update_sets.MIRROR, ".dovrin-fail"))
        # A mark that appears while the service runs holds it from then on.
        q8test.write_file(os.path.join(marks, "copy.begun"), "0a1b2c3d\n", 0o600)
        self.assertEqual((IDLE, NOT_PUT_BACK, 1), self.status())
        self.expect_update_refused()
        # A mark restored with a backup of dovrin/conf over the whole old set,
        # the service stopped meanwhile.
        self.assertEqual(0, self.q8md("stop").returncode)
        q8test.write_file(os.path.join(marks, "copy.begun"), "0a1b2c3d\n", 0o600)
        self.assertEqual("old", self.installed_set())
        self.expect_full_disk_changes_nothing()
        self.expect_held_until_reinstalled()
        self.assertEqual(1, self.failures(NOT_PUT_BACK), self.event_log())

        # The same over the new set, whose signature data is gone from the
        # install and from the mirror: nothing differs, and the set does not load.
        q8test.write_file(os.path.join(marks, "copy.begun"), "4e5f6a7b\n", 0o600)
        for folder in (self.oxa, os.path.join(update_sets.MIRROR, OXA)):
            os.unlink(os.path.join(folder, "zz_sig.dat"))
        r = self.q8md("restart")
        self.assertEqual(START_HELD, r.returncode, r.stderr)
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, NOT_PUT_BACK, 1), timeout=60),
                        (self.status(), self.dovrin_log()))
        q8test.wait_for(lambda: self.failures(NOT_PUT_BACK) > 1, timeout=60)
        r = self.dovrin("reinstall")
        self.assertNotEqual(0, r.returncode, self.dovrin_log())
        self.assertIn("the mirror cannot mend this install", r.stderr)
        self.assertEqual(["copy.stuck"], self.copy_marks())
        self.assertEqual((IDLE, NOT_PUT_BACK, 1), self.status())
        r = self.q8md("status")
        self.assertNotEqual(0, r.returncode)
        self.assertIn("reinstall", r.stdout)
        self.expect_update_refused()
        self.assertEqual(2, self.failures(NOT_PUT_BACK), self.event_log())
        # The mirror mended: the way out.
        q8test.write_file(os.path.join(update_sets.MIRROR, OXA, "zz_sig.dat"), self.new["zz_sig.dat"])
        r = self.dovrin("reinstall")
        self.assertEqual(0, r.returncode, self.dovrin_log())
        self.assertEqual("new", self.installed_set())
        r = self.q8md("restart")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, 0, 1), timeout=60), self.status())
        self.assertEqual("new", self.service_finds_mark())
        self.assertEqual([], self.copy_marks())
        self.assertEqual(2, self.failures(NOT_PUT_BACK), self.event_log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
