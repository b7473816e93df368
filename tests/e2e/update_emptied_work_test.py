"""A work folder emptied by hand after an update's copy step was cut short:
the journal goes with it, and only the copy mark outside it tells whether
files of the update may have gone in. The copy step is stopped at each point
where the mark is written or ended (and while the way out runs), killed there
or cut by a power cut, and the work folder emptied before the admin's start.
Where files may have gone in, code 16 is reported once, request 35 shows it
and no engine runs on the install until `dovrin reinstall` has put the
mirror's set in whole; where the set was whole (before the mark, or once it
was ended), the service runs that set's engine and no code 16 is reported,
but a way back that had ended its mark is still reported, once. The way out
killed at each of its links and renames is held the same way, and what it
left is cleared by the next start or run."""
# timeout: 1800

import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402
import update_sets  # noqa: E402
from update_sets import CUT_SHORT, ENGINE_HELD, EXTRA, IDLE, NOT_PUT_BACK, OXA, REFUSED, START_HELD  # noqa: E402

# The code of a copy step whose service did not run the new engine (the old files back).
NOT_RUN = 14


class WorkFolderEmptiedByHand(update_sets.SetCase):
    def expect_whole_set_runs(self, name):
        """The admin's start after the work folder was emptied: the set name
        whole, the service runs its engine, no code 16 and no mark left."""
        r = self.q8md("start")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertNotIn("could not all be put back", r.stderr)
        self.assertEqual(name, self.installed_set())
        self.assertEqual(name, self.service_finds_mark())
        self.assertEqual(0, self.failures(NOT_PUT_BACK), self.event_log())
        self.assertNotIn(ENGINE_HELD, self.event_log())
        # A mark left by a copy step that ended is gone once a start has looked.
        r = self.q8md("restart")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(name, self.service_finds_mark())
        self.assertEqual([], self.copy_marks())
        self.assertEqual([], self.temp_copies())
        self.assertEqual(0, self.q8md("status").returncode)

    def test_killed_and_power_cut_before_the_mark_is_in(self):
        # Nothing of the install changed yet: the old set runs.
        self.cut_short_at("mark:sync", "kill")
        self.assertEqual("old", self.installed_set())
        self.empty_work_folder()
        self.expect_whole_set_runs("old")
        self.assertEqual([], self.copy_marks())
        # Again, cut by a power cut this time.
        self.cut_short_at("mark:sync", "power")
        self.empty_work_folder()
        self.expect_whole_set_runs("old")

    def test_killed_once_the_mark_is_in_before_any_file(self):
        # Nothing has gone in yet, but nothing but the journal could say so.
        self.cut_short_at("install:1", "kill")
        self.assertEqual("old", self.installed_set())
        self.assertEqual(["copy.begun"], self.copy_marks())
        self.empty_work_folder()
        self.expect_held_until_reinstalled()

    def test_power_cut_while_the_files_go_in(self):
        self.cut_short_at("install:3", "power")
        self.assertEqual("mixed", self.installed_set())
        self.empty_work_folder()
        self.expect_held_until_reinstalled()

    def test_the_work_folder_itself_removed(self):
        self.cut_short_at("install:3", "kill")
        update_sets.shutil.rmtree(self.work_dir)
        self.expect_held_until_reinstalled()

    def test_killed_once_the_commit_has_ended_the_mark(self):
        # The service the copy step started runs the new set, checked; its
        # q8mdd may settle the update before the folder is emptied, or not.
        self.cut_short_at("commit:ended", "kill")
        self.assertEqual("new", self.installed_set())
        self.empty_work_folder()
        self.expect_whole_set_runs("new")

    def test_power_cut_once_the_commit_has_ended_the_mark(self):
        self.cut_short_at("commit:ended", "power")
        self.assertEqual(["copy.ended"], self.copy_marks())
        # A failure line no way back that ended its mark can write (one
        # restored by hand) is no failure of this whole set's.
        mark = os.path.join(self.prefix, "dovrin", "conf", "copy.ended")
        q8test.write_file(mark, update_sets.read(mark).split(b"\n")[0] + b"\nfailed 16\n", 0o600)
        self.empty_work_folder()
        self.expect_whole_set_runs("new")

    def test_killed_once_the_way_back_has_ended_the_mark(self):
        module = update_sets.read(os.path.join(self.oxa, "oxa_mmgr.so"))
        self.stop_at("close:ended")
        self.download()
        # An engine module that does not load: the copy step puts the old files back.
        q8test.write_file(os.path.join(self.work_dir, "stage", OXA, "oxa_mmgr.so"), b"not a module at all\n", 0o755)
        self.copy()
        pid = self.stopped_at("close:ended")
        os.kill(pid, signal.SIGKILL)
        self.assertTrue(q8test.wait_for(lambda: not os.path.exists(f"/proc/{pid}"), timeout=30))
        self.assertEqual("old", self.installed_set())
        self.assertEqual(module, update_sets.read(os.path.join(self.oxa, "oxa_mmgr.so")))
        self.empty_work_folder()
        self.expect_whole_set_runs("old")
        # The failure was not yet the journal's record; the mark kept how the way back ended.
        self.assertEqual(1, self.failures(NOT_RUN), self.event_log())

    def test_a_way_out_cut_short_is_run_again(self):
        self.cut_short_at("install:3", "kill")
        self.empty_work_folder()
        r = self.q8md("start")
        self.assertIn("could not all be put back", r.stderr)
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, NOT_PUT_BACK, 1), timeout=60),
                        (self.status(), self.dovrin_log()))
        # Killed at each link and each rename of the files that differ
        # (the first two of the set are in): every file is staged beside its
        # place before the first rename, so each run is held, its staged
        # files left (what the one before left removed); while one holds the
        # work folder's lock, a new update is refused all the same.
        names = ("p_pad2.bin", EXTRA, "zz_sig.dat")
        staged = {f"reinstall-linked:{OXA}/{name}": i + 1 for i, name in enumerate(names)}
        staged.update({f"reinstall-rename:{OXA}/{name}": len(names) - i for i, name in enumerate(names)})
        points = list(staged)
        for point in points:
            self.stop_at(point)
            way_out = subprocess.Popen([os.path.join(self.prefix, "dovrin", "bin", "dovrin"), "-cf",
                                        os.path.join(self.prefix, "dovrin", "conf", "q8md_update.conf"), "reinstall"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(lambda p=way_out: p.poll() is None and p.kill())
            pid = self.stopped_at(point)
            if point == points[0]:
                self.assertEqual((b"#", 32, REFUSED), q8test.request(31))
                self.assertEqual((IDLE, NOT_PUT_BACK, 1), self.status())
            os.kill(pid, signal.SIGKILL)
            way_out.wait(timeout=60)
            self.assertEqual("mixed", self.installed_set())
            self.assertEqual(staged[point], len(self.temp_copies()), point)
        self.assertIn("re-installed " + OXA + "/p_pad2.bin", self.dovrin_log())
        self.assertTrue(os.path.isdir(os.path.join(self.oxa, "sub")))
        # Still held, and not reported again; the start removes the second link left.
        r = self.q8md("restart")
        self.assertEqual(START_HELD, r.returncode, r.stderr)
        self.assertEqual([], self.temp_copies())
        self.assertIn("could not all be put back", r.stderr)
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, NOT_PUT_BACK, 1), timeout=60),
                        (self.status(), self.dovrin_log()))
        self.assertEqual("not loaded", self.service_finds_mark())
        self.assertEqual(1, self.failures(NOT_PUT_BACK), self.event_log())
        self.assertEqual(0, self.failures(CUT_SHORT), self.event_log())
        r = self.dovrin("reinstall")
        self.assertEqual(0, r.returncode, self.dovrin_log())
        self.assertEqual("new", self.installed_set())
        r = self.q8md("restart")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual("new", self.service_finds_mark())
        self.assertEqual(1, self.failures(NOT_PUT_BACK), self.event_log())
        self.assertEqual([], self.copy_marks())
        self.expect_no_leftovers()


if __name__ == "__main__":
    unittest.main(verbosity=2)
