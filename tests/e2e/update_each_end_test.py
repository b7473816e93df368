"""Every way an update ends says what it did, and never leaves the service
running an engine the install does not hold. A copy step SIGKILLed after it
started the service on its files, then `dovrin reinstall`: the reinstall
settles it as a start does (the service stopped, the update taken back, the
service started on the old set), says so, and code 15 is reported once (a
download leaves such a copy step to the admin's start: update_crash_test).
`q8md.sh start` while a reinstall holds the update's lock leaves the service
as it is and says why; one whose take-back is killed says the take-back did
not finish, and the next start finishes it. A set with a file name of 255
bytes goes in, is taken back and is reinstalled; a mirror name holding a
line end is named in dovrin.log, and so is every name escaped; product
files named as temporaries once were stay in. `q8md.sh status` and `start`
never answer 0 while the engine q8mdd loaded is not the set installed,
whoever started it and however its files changed. Daemons are known by what
they run, not by pid files; a q8mdd whose look at a copy step did not take it
back says which case it is (a stuck install, 16, only when it is one), also
with no downloader settings to look with."""

import os
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402
import update_sets  # noqa: E402
from update_sets import (CUT_SHORT, IDLE, MIRROR, NOT_FINISHED, NOT_PUT_BACK, OXA, START_HELD,  # noqa: E402
                         TAKE_BACK_UNFINISHED)

# What a download answers, and q8mdd answers while it holds its engine, for a
# copy step killed once it started the service: left to the start.
UNSETTLED = 18

# A name as long as the file system takes one.
LONG = "L" * 251 + ".bin"


class EachEndSaysWhatItDid(update_sets.SetCase):
    def killed_once_the_service_runs_its_files(self):
        self.cut_short_at("started", "kill")
        self.assertEqual("new", self.installed_set())
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, CUT_SHORT, 1), timeout=60),
                        (self.status(), self.dovrin_log()))

    def expect_status_says(self, text):
        r = self.q8md("status")
        self.assertNotEqual(0, r.returncode, r.stdout)
        self.assertIn(text, r.stdout)

    def q8mdd_by_hand(self):
        """q8mdd started as the README allows, not by q8md.sh."""
        r = subprocess.run([os.path.join(self.prefix, "bin", "q8mdd"), "-f",
                            os.path.join(self.prefix, "conf", "q8mdd.conf")], env=self.env, capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertTrue(q8test.wait_for(lambda: self.status() is not None, timeout=60))

    def engine_held_for(self, code, says):
        """The q8mdd started last holds its engine, answers code, and says why."""
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, code, 1), timeout=60), self.status())
        self.assertTrue(q8test.wait_for(lambda: self.engine_held_since_start(), timeout=60), self.event_log())
        held = self.event_log().split(update_sets.START_BANNER)[-1]
        self.assertIn(says, held)
        self.assertNotIn("the way out", held)
        self.assertEqual("not loaded", self.service_finds_mark())

    def test_reinstall_settles_a_copy_step_killed_once_it_started_the_service(self):
        self.killed_once_the_service_runs_its_files()
        r = self.dovrin("reinstall")
        self.assertEqual(0, r.returncode, r.stdout + r.stderr + self.dovrin_log())
        self.assertIn("took back an update's copy step", r.stdout)
        self.assertIn("the service was restarted", r.stdout)
        self.assertNotIn("nothing to re-install", r.stdout)
        # Said once done: nothing of its own before the service's stop.
        self.assertLess(r.stdout.index("q8mdd stopped"), r.stdout.index("dovrin: "), r.stdout)
        # The service runs the engine of the set installed, and 15 is told once.
        self.expect_no_leftovers()
        self.expect_old_set_reported_cut_short_once()
        self.assertEqual(0, self.q8md("status").returncode)

        # Whatever changes the engine's files under the running q8mdd: status
        # says so, and start loads the set installed.
        fresh = os.path.join(self.oxa, "p_pad2.bin.by-hand")
        q8test.write_file(fresh, os.urandom(4096))
        os.rename(fresh, os.path.join(self.oxa, "p_pad2.bin"))
        self.expect_status_says("changed since it loaded them")
        r = self.q8md("start")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn("started again", r.stdout)
        self.assertEqual(0, self.q8md("status").returncode)

        # So also for a q8mdd started by hand, and a file rewritten in place
        # with its size and modification time kept.
        q8test.kill_daemon()
        self.q8mdd_by_hand()
        self.assertEqual(0, self.q8md("status").returncode)
        pad = os.path.join(self.oxa, "p_pad2.bin")
        st = os.stat(pad)
        with open(pad, "r+b") as f:
            f.write(os.urandom(64))
        os.utime(pad, ns=(st.st_atime_ns, st.st_mtime_ns))
        self.expect_status_says("changed since it loaded them")
        r = self.q8md("start")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn("started again", r.stdout)
        self.assertEqual(0, self.q8md("status").returncode)

    def test_daemons_are_known_by_what_they_run_and_q8mdd_says_why_it_holds(self):
        self.killed_once_the_service_runs_its_files()
        mdd = q8test.daemon_pid()
        for name in ("q8mdd", "q8fbmond"):
            os.unlink(f"/run/{name}.pid")
        # A download takes nothing back under the daemons that run the files,
        # though no pid file names them.
        self.assertEqual((b"#", 32, b"\0\0\0\0"), q8test.request(31))
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, UNSETTLED, 1), timeout=180),
                        (self.status(), self.dovrin_log()))
        self.assertEqual("new", self.installed_set())
        self.assertFalse(q8test.ended(mdd))
        # q8mdd killed and started by hand beside the monitor, which still
        # runs the files: left to the start (18), never a stuck install (16).
        os.kill(mdd, signal.SIGKILL)
        q8test.wait_ended(mdd)
        self.q8mdd_by_hand()
        self.engine_held_for(UNSETTLED, "no engine runs until q8md.sh start settles it")
        # The downloader's modes by hand change nothing and say why.
        for mode in ("look", "recover"):
            r = self.dovrin(mode)
            self.assertEqual(4, r.returncode, r.stderr)
            self.assertIn("q8md.sh start", r.stderr)
        self.assertEqual("new", self.installed_set())
        self.expect_status_says("q8md.sh start settles it")

        # Without the downloader's settings nothing can take it back: said so
        # by status and start, and a q8mdd started by hand holds its engine.
        conf = os.path.join(self.prefix, "dovrin", "conf", "q8md_update.conf")
        os.rename(conf, conf + ".away")
        self.expect_status_says("are missing: nothing can take it back")
        r = self.q8md("start")
        self.assertEqual(1, r.returncode, r.stderr)
        self.assertIn("nothing can take it back, and nothing is started", r.stderr)
        self.assertNotIn("did not finish", r.stderr)
        # q8mdd alone ended (a stop would end the monitor no pid file names
        # too, which the start below is to find).
        q8test.kill_daemon()
        self.q8mdd_by_hand()
        self.engine_held_for(NOT_FINISHED, "are missing: nothing can take it back")
        self.assertIn(TAKE_BACK_UNFINISHED, self.event_log())
        self.assertEqual("new", self.installed_set())

        # With them back, the start stops the monitor no pid file names, takes
        # the update back, and 15 is told once, 16 never.
        os.rename(conf + ".away", conf)
        r = self.q8md("start")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn("q8fbmond (pid", r.stderr)
        self.assertIn("runs although no pid file names it: it is stopped too", r.stderr)
        self.expect_old_set_reported_cut_short_once()
        self.assertEqual(0, self.failures(NOT_PUT_BACK), self.event_log())
        self.assertEqual(0, self.q8md("status").returncode)

    def test_start_while_a_reinstall_holds_the_update_lock(self):
        self.cut_short_at("install:5", "kill")
        shutil.rmtree(os.path.join(self.work_dir, "backup"))
        self.assertEqual(START_HELD, self.q8md("start").returncode)
        self.assertTrue(q8test.wait_for(lambda: self.failures(NOT_PUT_BACK) == 1, timeout=60), self.event_log())
        held = q8test.daemon_pid()
        point = f"reinstall:{OXA}/oxa_mmgr.cfg"
        self.stop_at(point)
        reinstall = subprocess.Popen([os.path.join(self.prefix, "dovrin", "bin", "dovrin"), "-cf",
                                      os.path.join(self.prefix, "dovrin", "conf", "q8md_update.conf"), "reinstall"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: reinstall.poll() is None and reinstall.kill())
        pid = self.stopped_at(point)
        # A second reinstall says at once that one runs, and leaves its note.
        r = self.dovrin("reinstall")
        self.assertNotEqual(0, r.returncode)
        self.assertIn(f"another reinstall (pid {pid}) runs", r.stderr)
        self.assertNotIn("this reinstall waits", self.dovrin_log())
        self.assertTrue(os.path.exists(os.path.join(self.work_dir, "lock.reinstall")))
        # The held q8mdd is left alone, and start says why.
        r = self.q8md("start")
        self.assertNotIn(r.returncode, (0, START_HELD), r.stderr)
        self.assertIn("a reinstall of an update's files runs", r.stderr)
        self.assertNotIn("whole again", r.stdout)
        self.assertEqual(held, q8test.daemon_pid())
        self.expect_status_says("a reinstall of an update's files runs")
        # Nor does a start of the stopped service start it meanwhile.
        self.assertEqual(0, self.q8md("stop").returncode)
        r = self.q8md("start")
        self.assertNotIn(r.returncode, (0, START_HELD), r.stderr)
        self.assertIn("a reinstall of an update's files runs", r.stderr)
        self.assertIsNone(self.status())
        # q8mdd started by hand holds its engine, saying a reinstall runs (19).
        self.q8mdd_by_hand()
        self.engine_held_for(19, "a reinstall of an update's files runs")
        # The reinstall goes on from its stop; the q8mdd it held back is then
        # no good answer, and the start loads its engine.
        os.kill(pid, signal.SIGTERM)
        out, err = reinstall.communicate(timeout=180)
        self.assertEqual(0, reinstall.returncode, out + err + self.dovrin_log())
        self.assertEqual("new", self.installed_set())
        self.expect_status_says("q8mdd runs without its engine since an update's copy step was not settled")
        r = self.q8md("start")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn("it is started again", r.stdout)
        self.assertEqual("new", self.service_finds_mark())
        self.assertEqual(1, self.failures(NOT_PUT_BACK), self.event_log())
        self.assertEqual(0, self.q8md("status").returncode)

    def test_a_take_back_killed_under_start_is_finished_by_the_next(self):
        self.cut_short_at("install:3", "kill")
        for point in ("restore:2", "close:ended"):
            with self.subTest(point=point):
                self.stop_at(point)
                start = self.start_in_background()
                os.kill(self.stopped_at(point), signal.SIGKILL)
                _, err = start.communicate(timeout=180)
                self.assertNotIn(start.returncode, (0, START_HELD), err)
                self.assertIn("the take-back of an update's copy step did not finish", err)
                self.assertNotIn("could not all be put back", err)
        # What a power cut leaves of a token's or a mark's write goes with the next start.
        marks = os.path.join(self.prefix, "dovrin", "conf")
        left = [os.path.join(self.work_dir, "copy.token.dovrin-Ab12Cd"), os.path.join(marks, "copy.ended.dovrin-Xy34Zw")]
        for path in left:
            q8test.write_file(path, "", 0o600)
        r = self.q8md("start")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual([], [path for path in left if os.path.lexists(path)])
        self.expect_no_leftovers()
        self.expect_old_set_reported_cut_short_once()
        self.assertEqual(0, self.q8md("status").returncode)

    def test_a_file_name_of_255_bytes_goes_in_back_and_in_again(self):
        installed, mirrored = os.path.join(self.oxa, LONG), os.path.join(MIRROR, OXA, LONG)
        q8test.write_file(installed, b"old " + os.urandom(64))
        q8test.write_file(mirrored, b"new " + os.urandom(64))
        old, new = update_sets.read(installed), update_sets.read(mirrored)
        q8test.write_file(os.path.join(MIRROR, OXA, "line\nend.bin"), b"passed over")
        # Cut once the long-named file, the engine's configuration and the
        # first data file are in; the data file's backup then gone: the way
        # back puts the long-named file back, and the set is held.
        self.cut_short_at("install:4", "kill")
        self.assertEqual(new, update_sets.read(installed))
        os.unlink(os.path.join(self.work_dir, "backup", OXA, "p_pad1.bin"))
        r = self.q8md("start")
        self.assertEqual(START_HELD, r.returncode, r.stderr)
        self.assertEqual(old, update_sets.read(installed))
        self.assertIn(f"{OXA}/line\\nend.bin of the mirror is passed over", self.dovrin_log())
        # The way out puts it in again with the rest of the set.
        r = self.dovrin("reinstall")
        self.assertEqual(0, r.returncode, r.stderr + self.dovrin_log())
        self.assertEqual("new", self.installed_set())
        self.assertEqual(new, update_sets.read(installed))
        self.assertEqual(0, self.q8md("restart").returncode)
        # And an update of it goes in whole, with product files named as
        # temporaries once were, which stay in; and names that are not UTF-8
        # or hold a C1 control are escaped in every line of dovrin.log. A
        # mirror file of the temporaries' own form is passed over.
        q8test.write_file(mirrored, b"newer " + os.urandom(64))
        newer = update_sets.read(mirrored)
        odd = [f"{OXA}/data.dovrin-tmp-Ab12Cd".encode(), f"{OXA}/{update_sets.NEW_FOLDER}/keep.dovrin-Xy34Zw".encode(),
               OXA.encode() + b"/latin-\xe9\xff.bin", OXA.encode() + b"/c1-\xc2\x85.bin"]
        for rel in odd:
            q8test.write_file(os.path.join(MIRROR.encode(), rel), b"product data " + rel)
        q8test.write_file(os.path.join(MIRROR, OXA, ".dovrin-tmp-Zz99Zz"), b"no product file")
        self.download()
        self.copy()
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, 0, 1) and
                                        update_sets.read(installed) == newer, timeout=240, step=0.5),
                        (self.status(), self.dovrin_log()))
        self.assertEqual("new", self.installed_set())
        self.expect_no_leftovers()
        self.assertEqual(0, self.q8md("status").returncode)
        self.assertEqual(0, self.q8md("restart").returncode)
        for rel in odd:
            self.assertEqual(b"product data " + rel, update_sets.read(os.path.join(self.prefix.encode(), rel)), rel)
        self.assertFalse(os.path.exists(os.path.join(self.oxa, ".dovrin-tmp-Zz99Zz")))
        with open(os.path.join(self.prefix, "dovrin", "log", "dovrin.log"), "rb") as f:
            log = f.read()
        for raw in (b"\xe9", b"\xff", b"\xc2\x85"):
            self.assertNotIn(raw, log)
        for line in (b"fetched system/oxa/latin-\\xe9\\xff.bin", b"installed system/oxa/c1-\\xc2\\x85.bin",
                     b"system/oxa/.dovrin-tmp-Zz99Zz of the mirror is passed over"):
            self.assertIn(line, log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
