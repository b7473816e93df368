"""An update's copy step cut short, with the service run by q8md.sh: the
downloader SIGKILLed while the new files go in, every process killed there
as by a power cut (and /run and /tmp emptied as by the reboot after it), and
the downloader SIGKILLed while it puts the old files back after an engine
that did not load. Each time, once q8md.sh has
started the service again, the install holds the old set of engine files
whole, the engine finds the old set's mark, the update is reported failed
once (also after a restart), and the next update goes in whole and leaves no
temporary copy behind. Then what may come between: a power cut right after
the failure was handed to q8mdd, a backup removed by hand (no file put back:
no engine runs on the mixed set, and q8mdd says so), and a copy step killed
once it has started the service (the next download leaves it to the
admin's start, which takes it back and reports it once)."""

import os
import shutil
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402
import update_sets  # noqa: E402
from update_sets import CUT_SHORT, ENGINE_HELD, IDLE, NOT_PUT_BACK, OXA  # noqa: E402

# What a download ends with when the service runs the files of a copy step
# that is neither in nor taken back.
UNSETTLED = 18
# The long files of the set of other shapes, relative to the install, each
# with the length of its install path: one replaced (its backup's path past
# the system's limit), one added (its download's copy's likewise).
LONG = {}
for _name, _length in (("share/long-old", 4078), (OXA + "/long-new", 4079)):
    _parts, _left = [_name], _length - len(q8test.INSTALL) - len(_name) - 1
    while _left > 0:
        _part = "d" * min(200, _left - 1) if _left > 201 else "f" * (_left - 1)
        _parts.append(_part)
        _left -= len(_part) + 1
    LONG["/".join(_parts)] = _length


class CopyCutShort(update_sets.SetCase):
    def expect_taken_back_at_the_next_start(self):
        r = self.q8md("start")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertNotIn("could not all be put back", r.stderr)
        self.assertEqual("old", self.installed_set())
        self.assertEqual("old", self.found_mark())
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, CUT_SHORT, 1), timeout=60), self.status())
        self.assertEqual(1, self.failures(CUT_SHORT), self.event_log())
        self.assertIn("Dovrin File Copy Fail: the copy step was cut short; the files the update replaced were put "
                      "back.", self.event_log())
        self.assertIn("a copy step did not end: the files it replaced go back", self.dovrin_log())
        self.expect_no_leftovers()
        self.expect_reported_once(CUT_SHORT)

    def cut_short_while_going_in(self):
        """The copy step stopped once the option file and the first data file
        are in; its pid."""
        self.stop_at("install:3")
        self.download()
        self.copy()
        pid = self.stopped_at("install:3")
        # Half an update: the option file names a signature file not there yet.
        self.assertEqual("mixed", self.installed_set())
        self.assertIsNone(update_sets.read(os.path.join(self.oxa, "zz_sig.dat")))
        return pid

    def test_downloader_killed_while_the_files_go_in(self):
        os.kill(self.cut_short_while_going_in(), signal.SIGKILL)
        # A copy across file systems cut short inside a file leaves its
        # temporary file beside it: this one stands for it.
        q8test.write_file(os.path.join(self.oxa, ".dovrin-tmp-Kx7Qp2"), b"part of a copy", 0o600)
        self.expect_taken_back_at_the_next_start()
        self.expect_next_update_whole()

    def test_power_cut_while_the_files_go_in(self):
        self.cut_short_while_going_in()
        update_sets.kill_every_process_but_ours()
        update_sets.empty_as_by_a_reboot()
        self.expect_taken_back_at_the_next_start()
        self.expect_next_update_whole()

    def shapes(self):
        """What the install holds of the entries the set of other shapes
        changes: each path and its bytes (None for a folder's own entry)."""
        out = {}
        for rel in ("conv", "tables"):
            path = os.path.join(self.oxa, rel)
            if os.path.isdir(path) and not os.path.islink(path):
                out[rel] = (None, os.stat(path).st_ino)
                for d, _, names in os.walk(path):
                    for n in names:
                        out[os.path.relpath(os.path.join(d, n), self.oxa)] = update_sets.read(os.path.join(d, n))
            else:
                out[rel] = update_sets.read(path)
        for rel in LONG:
            out[rel] = update_sets.read(os.path.join(self.prefix, rel))
        return out

    def lay_other_shapes(self):
        """The install holds system/oxa/conv as a file, system/oxa/tables as a
        folder (a file in it, and one in a folder below) and a file whose
        install path is 4,078 bytes; the mirror's set, besides the new set,
        has a file in a folder at conv, a file at tables, the long file anew
        and a new file whose install path is 4,079 bytes. The install's
        entries, as shapes() reads them."""
        q8test.write_file(os.path.join(self.oxa, "conv"), b"the old conv file\n")
        q8test.write_file(os.path.join(self.oxa, "tables", "a.tbl"), b"old table a\n")
        q8test.write_file(os.path.join(self.oxa, "tables", "more", "b.tbl"), b"old table b\n")
        replaced, added = LONG
        q8test.write_file(os.path.join(self.prefix, replaced), b"the old long one\n")
        for rel in LONG:
            self.assertEqual(len(os.path.join(self.prefix, rel)), LONG[rel])
        q8test.write_file(os.path.join(update_sets.MIRROR, OXA, "conv", "x.dat"), b"conv is a folder now\n")
        q8test.write_file(os.path.join(update_sets.MIRROR, OXA, "tables"), b"tables is a file now\n")
        q8test.write_file(os.path.join(update_sets.MIRROR, replaced), b"the new long one\n")
        q8test.write_file(os.path.join(update_sets.MIRROR, added), b"a new long one\n")
        return self.shapes()

    def test_a_set_of_other_shapes_is_taken_back_whole_and_goes_in(self):
        # A file becomes a folder and a folder a file, and paths as long as
        # the install takes: cut short (killed once all but the last file are
        # in, the power cut half-way), the start puts back the old file and
        # the old folder whole; then the set goes in whole.
        old = self.lay_other_shapes()
        for point, how in (("install:9", "kill"), ("install:5", "power")):
            with self.subTest(how):
                before = self.failures(CUT_SHORT)
                self.cut_short_at(point, how)
                self.assertNotEqual(old, self.shapes())
                r = self.q8md("start")
                self.assertEqual(0, r.returncode, r.stderr)
                self.assertEqual(old, self.shapes())
                self.assertEqual("old", self.installed_set())
                self.assertTrue(q8test.wait_for(lambda: self.failures(CUT_SHORT) > before, timeout=60),
                                self.event_log())
                self.expect_no_leftovers()
        self.expect_next_update_whole()
        now = self.shapes()
        self.assertEqual(b"conv is a folder now\n", now["conv/x.dat"])
        self.assertEqual(b"tables is a file now\n", now["tables"])
        self.assertEqual([b"the new long one\n", b"a new long one\n"], [now[rel] for rel in LONG])
        self.assertNotIn("the staged engine cannot be laid out", self.dovrin_log())

    def test_downloader_killed_while_the_old_files_go_back(self):
        module = update_sets.read(os.path.join(self.oxa, "oxa_mmgr.so"))
        self.stop_at("restore:2")
        self.download()
        # An engine module that does not load, as a disk that fails between
        # the two steps would leave it: the copy step puts the old files back.
        q8test.write_file(os.path.join(self.work_dir, "stage", OXA, "oxa_mmgr.so"), b"not a module at all\n", 0o755)
        self.copy()
        pid = self.stopped_at("restore:2")
        # The new signature file is gone again, the new option file that names it is not.
        self.assertEqual("mixed", self.installed_set())
        self.assertIsNone(update_sets.read(os.path.join(self.oxa, "zz_sig.dat")))
        self.assertIn("[ERROR] the engine of the installed update does not load and scan:", self.dovrin_log())
        os.kill(pid, signal.SIGKILL)
        self.expect_taken_back_at_the_next_start()
        self.assertEqual(module, update_sets.read(os.path.join(self.oxa, "oxa_mmgr.so")))
        self.expect_next_update_whole()


    def test_a_power_cut_right_after_the_failure_is_handed_over_loses_no_report(self):
        self.cut_short_at("install:3", "kill")
        # q8mdd's look at the copy step has told it of the failure, and has
        # not yet written it into its log.
        self.stop_at("report:handed")
        start = self.start_in_background()
        self.stopped_at("report:handed")
        update_sets.kill_every_process_but_ours()
        update_sets.empty_as_by_a_reboot()
        start.communicate()
        r = self.q8md("start")
        self.assertEqual(0, r.returncode, r.stderr)
        self.expect_old_set_reported_cut_short_once()

    def test_a_backup_removed_by_hand_is_no_file_put_back(self):
        self.cut_short_at("install:3", "kill")
        shutil.rmtree(os.path.join(self.work_dir, "backup"))
        r = self.q8md("start")
        self.assertIn("could not all be put back", r.stderr)
        # The new option file stays without its signature data: q8mdd says
        # the update failed with what became of the files, and runs no engine.
        self.assertEqual("mixed", self.installed_set())
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, NOT_PUT_BACK, 1), timeout=60),
                        (self.status(), self.dovrin_log()))
        self.assertEqual(1, self.failures(NOT_PUT_BACK), self.event_log())
        self.assertEqual(0, self.failures(CUT_SHORT), self.event_log())
        self.assertIn(ENGINE_HELD, self.event_log())
        self.assertIn("is not the file the update replaced: it cannot be put back", self.dovrin_log())
        self.assertEqual("not loaded", self.service_finds_mark())
        # A restart tries again, fails again, and reports nothing new.
        r = self.q8md("restart")
        self.assertTrue(q8test.wait_for(lambda: self.status() is not None, timeout=60))
        self.assertEqual((IDLE, NOT_PUT_BACK, 1), self.status())
        self.assertEqual(1, self.failures(NOT_PUT_BACK), self.event_log())
        self.assertEqual("not loaded", self.service_finds_mark())

    def test_a_copy_step_killed_once_it_has_started_the_service_is_left_to_start_by_the_next_download(self):
        self.cut_short_at("started", "kill")
        # The service runs the new set, which no copy step has vouched for.
        self.assertEqual("new", self.installed_set())
        # Its daemon has seen the copy step go without an outcome: no update runs.
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, CUT_SHORT, 1), timeout=60),
                        (self.status(), self.dovrin_log()))
        # The next download fetches nothing and takes nothing back under the
        # running service: it ends with its own code and leaves the update to
        # the admin's start.
        self.assertEqual((b"#", 32, b"\0\0\0\0"), q8test.request(31))
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, UNSETTLED, 1), timeout=180),
                        (self.status(), self.dovrin_log()))
        self.assertEqual("new", self.installed_set())
        self.assertEqual("new", self.service_finds_mark())
        self.assertEqual(0, self.failures(CUT_SHORT), self.event_log())
        self.assertEqual(1, self.failures(UNSETTLED), self.event_log())
        r = self.q8md("status")
        self.assertNotEqual(0, r.returncode, r.stdout)
        self.assertIn("q8md.sh start settles it", r.stdout)
        r = self.q8md("start")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn("the update taken back", r.stderr)
        self.assertEqual("old", self.installed_set())
        self.assertTrue(q8test.wait_for(lambda: self.failures(CUT_SHORT) == 1, timeout=60), self.event_log())
        self.assertIn("Dovrin File Copy Fail: the copy step was cut short; the files the update replaced were put "
                      "back.", self.event_log())
        self.assertEqual("old", self.service_finds_mark())
        # An update after it goes in, and nothing reports the old failure again.
        self.expect_next_update_whole()
        r = self.q8md("restart")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertTrue(q8test.wait_for(lambda: self.status() is not None, timeout=60))
        self.assertEqual((IDLE, 0, 1), self.status())
        self.assertEqual(1, self.failures(CUT_SHORT), self.event_log())
        self.assertEqual("new", self.service_finds_mark())

if __name__ == "__main__":
    unittest.main(verbosity=2)
