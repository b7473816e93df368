"""An update that meets what else runs on the service, with the service run
by q8md.sh: a supervise loop (q8md.sh start every 0.3 s) through a whole
update; a download asked for while the copy step before it is held after its
own start (the next update then goes in whole after it, or is refused with
its code, never reported as a success that installed nothing); and a mirror
copied from a whole install folder, whose database, logs, quarantine,
configuration and downloader work folder are never fetched nor installed;
and downloads that meet: q8mdd's held before it stages its files with one
run by hand beside it, both started with natural timing again and again,
and one run by hand first: one download at a time, the other told at once,
neither taking the other's files, pid file or result."""

import hashlib
import os
import random
import re
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402
import service_race_test  # noqa: E402
import update_sets  # noqa: E402
from update_sets import IDLE, MIRROR, RUNNING  # noqa: E402

# The downloader's code for a download refused because a copy step held the
# work folder past its wait.
COPY_RUNS = 17
# A product file that only the next update brings.
EXTRA = "lib/extra-3.bin"
# The downloader's exit status while another download runs; q8mdd's result
# when a download run by hand held the lock as its own was to start; what 31
# answers while one runs (its preparation leaves the other's files alone).
HAND_REFUSED, DOWNLOAD_RUNS = 3, 21
INIT_REFUSED = b"\xe7\xff\xff\xff"
PID_FILE, PROGRESS_FILE = "/tmp/.vu.pid", "/tmp/.vu.down"
# What a run's state reads while q8mdd has not taken its result yet.
REQUESTED = 15


class UpdateRaces(update_sets.SetCase):
    # Small data files: each download here is one of many.
    PAD = 256 * 1024

    def db_rows(self, table):
        db = sqlite3.connect(f"file:{os.path.join(self.prefix, 'db', 'q8md.db')}?mode=ro", uri=True, timeout=30)
        try:
            return db.execute(f"SELECT * FROM {table}").fetchall()
        finally:
            db.close()

    def expect_every_daemon_named(self):
        self.assertEqual([], service_race_test.unnamed_daemons(self.prefix))

    def test_a_supervise_loop_through_an_update(self):
        stop = threading.Event()
        results = []

        def supervise():
            while not stop.is_set():
                r = self.q8md("start")
                results.append((r.returncode, r.stderr))
                stop.wait(0.3)
        loop = threading.Thread(target=supervise)
        loop.start()
        try:
            self.download()
            self.copy()
            self.assertTrue(q8test.wait_for(lambda: self.copy_step_ended(1), timeout=300, step=0.5),
                            self.dovrin_log())
            # A few more rounds of the loop on the service the update left
            # (its starts waited for the copy step while it ran).
            rounds = len(results)
            self.assertTrue(q8test.wait_for(lambda: len(results) >= rounds + 3, timeout=180, step=0.5), results)
        finally:
            stop.set()
            loop.join(timeout=600)
        self.assertFalse(loop.is_alive())
        self.assertGreater(len(results), 2)
        self.assertIn("update installed; the service runs it", self.dovrin_log())
        self.assertNotIn("Update Fail.", self.event_log())
        self.assertEqual("new", self.installed_set())
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, 0, 1), timeout=60), self.status())
        self.expect_every_daemon_named()
        r = self.q8md("status")
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        self.assertEqual("new", self.service_finds_mark())

    def next_update_asked_for_while_the_copy_step_is_held(self):
        """Update 2's copy step held after it started the service; update 3
        (one more product file) asked for meanwhile. The service's daemon
        refuses request 31 while its copy step runs; the downloader started
        for a download all the same (as the agent starts it) waits to stage
        its files. The copy step's pid and the download's process."""
        self.stop_at("started")
        self.download()
        self.copy()
        held = self.stopped_at("started")
        q8test.write_file(os.path.join(MIRROR, EXTRA), b"the third update's own file\n")
        self.assertTrue(q8test.wait_for(lambda: self.status() is not None, timeout=120))
        self.assertEqual((RUNNING, 0, 1), self.status())  # the copy step's outcome is not known yet
        self.assertEqual((b"#", 32, b"\xfd\xff\xff\xff"), q8test.request(31))  # -3: an update runs
        dovrin = os.path.join(self.prefix, "dovrin")
        down = subprocess.Popen([os.path.join(dovrin, "bin", "dovrin"), "-cf",
                                 os.path.join(dovrin, "conf", "q8md_update.conf"), "down"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: down.poll() is not None or (down.kill(), down.wait()))
        self.assertTrue(q8test.wait_for(lambda: "the fetched files wait up to 60 s to be staged" in self.dovrin_log(),
                                        timeout=180, step=0.5), self.dovrin_log())
        return held, down

    def expect_update_3_whole_when_asked_again(self, copies_before):
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, 0, 1), timeout=120), self.status())
        self.download()
        self.copy()
        self.assertTrue(q8test.wait_for(lambda: self.copy_step_ended(copies_before + 1), timeout=300, step=0.5),
                        self.dovrin_log())
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, 0, 1), timeout=60), self.status())
        self.assertEqual(b"the third update's own file\n", update_sets.read(os.path.join(self.prefix, EXTRA)))
        self.assertEqual("new", self.installed_set())
        self.assertNotIn("Update Fail.", self.event_log())
        self.expect_no_leftovers()

    def test_a_download_waits_for_a_copy_step_held_after_its_start(self):
        held, down = self.next_update_asked_for_while_the_copy_step_is_held()
        os.kill(held, signal.SIGTERM)  # the copy step goes on from where it was held
        # Update 2 goes in, and only then does the download stage update 3.
        self.assertTrue(q8test.wait_for(lambda: self.copy_step_ended(1), timeout=300, step=0.5), self.dovrin_log())
        self.assertEqual(0, down.wait(timeout=240))
        log = self.dovrin_log()
        self.assertIn("update installed; the service runs it", log)
        self.assertLess(log.index("update installed; the service runs it"), log.rindex("the fetched files are staged"))
        self.assertIn("download ended, ErrNo 0", log)
        self.assertFalse(os.path.exists(os.path.join(self.prefix, EXTRA)))
        self.expect_update_3_whole_when_asked_again(1)

    def test_a_download_refused_while_a_copy_step_holds_on(self):
        held, down = self.next_update_asked_for_while_the_copy_step_is_held()
        # Held past the download's wait: the download ends with its code and stages nothing.
        down.wait(timeout=240)
        self.assertTrue(q8test.wait_for(lambda: f"download ended, ErrNo {COPY_RUNS}" in self.dovrin_log(),
                                        timeout=60, step=0.5), self.dovrin_log())
        os.kill(held, signal.SIGTERM)
        self.assertTrue(q8test.wait_for(lambda: self.copy_step_ended(1), timeout=300, step=0.5), self.dovrin_log())
        self.assertIn("update installed; the service runs it", self.dovrin_log())
        self.assertEqual("new", self.installed_set())
        self.assertFalse(os.path.exists(os.path.join(self.prefix, EXTRA)))
        # Asked for again, update 3 goes in whole.
        self.expect_update_3_whole_when_asked_again(1)

    def hand_download(self):
        """The downloader run by hand in download mode, not waited for."""
        dovrin = os.path.join(self.prefix, "dovrin")
        proc = subprocess.Popen([os.path.join(dovrin, "bin", "dovrin"), "-cf",
                                 os.path.join(dovrin, "conf", "q8md_update.conf"), "down"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: proc.poll() is not None or (proc.kill(), proc.wait()))
        return proc

    def digests(self, top):
        """The files below top (relative) and their digests."""
        return {os.path.relpath(os.path.join(d, n), top): hashlib.sha256(update_sets.read(os.path.join(d, n))).hexdigest()
                for d, _, names in os.walk(top) for n in names}

    def mirror_set(self):
        return {rel: digest for rel, digest in self.digests(MIRROR).items() if not rel.startswith(".dovrin-")}

    def expect_staged_whole(self):
        """The stage holds the mirror's set, every file as the mirror has it."""
        self.assertEqual(self.mirror_set(), self.digests(os.path.join(self.work_dir, "stage")))

    def run_ended(self):
        """q8mdd's run has its result: ready, or ended."""
        status = self.status()
        return status is not None and status[0] != REQUESTED and status != (RUNNING, 0, 1)

    def test_a_download_by_hand_beside_the_daemons_held_before_it_stages(self):
        self.stop_at("publish")
        self.assertEqual((b"#", 32, b"\0\0\0\0"), q8test.request(31))
        held = self.stopped_at("publish")
        pid_file, progress = update_sets.read(PID_FILE), update_sets.read(PROGRESS_FILE)
        self.assertEqual(f"{held}\n".encode(), pid_file)
        # One run by hand is told at once and takes nothing; another, killed
        # as it starts, takes nothing either.
        r = self.dovrin("down")
        self.assertEqual(HAND_REFUSED, r.returncode, r.stderr)
        self.assertIn(f"another download runs (pid {held}", r.stderr)
        killed = self.hand_download()
        killed.kill()
        killed.wait()
        self.assertEqual(pid_file, update_sets.read(PID_FILE))
        self.assertEqual(progress, update_sets.read(PROGRESS_FILE))
        self.assertFalse(os.path.exists(os.path.join(self.work_dir, "stage")))
        os.kill(held, signal.SIGTERM)  # let go: it stages its files
        self.assertTrue(q8test.wait_for(lambda: self.status() == (RUNNING, 0, 0), timeout=180),
                        (self.status(), self.dovrin_log()))
        self.expect_staged_whole()
        self.assertNotIn("Update Fail.", self.event_log())
        self.copy()
        self.assertTrue(q8test.wait_for(lambda: self.copy_step_ended(1), timeout=300, step=0.5), self.dovrin_log())
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, 0, 1), timeout=60), self.status())
        self.assertEqual("new", self.installed_set())
        self.assertEqual("new", self.service_finds_mark())
        self.assertEqual(0, self.q8md("status").returncode)

    def test_a_download_by_hand_first_then_the_daemons(self):
        # The downloader's settings are written by q8mdd's first update: one
        # that fails at once will do.
        q8test.write_file(os.path.join(MIRROR, ".dovrin-fail"), "7")
        self.assertEqual((b"#", 32, b"\0\0\0\0"), q8test.request(31))
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, 7, 1), timeout=120), self.status())
        os.unlink(os.path.join(MIRROR, ".dovrin-fail"))
        # Held between its files: q8mdd's preparation leaves its pid and
        # progress files alone, and no update starts.
        q8test.write_file(os.path.join(MIRROR, ".dovrin-slow"), "400")
        hand = self.hand_download()
        self.assertTrue(q8test.wait_for(lambda: update_sets.read(PID_FILE) == f"{hand.pid}\n".encode(), timeout=60),
                        (hand.poll(), update_sets.read(PID_FILE), self.dovrin_log()[-3000:]))
        self.assertEqual((b"#", 32, INIT_REFUSED), q8test.request(31))
        self.assertEqual(f"{hand.pid}\n".encode(), update_sets.read(PID_FILE))
        self.assertTrue(q8test.wait_for(lambda: f"A download runs (pid {hand.pid}" in self.event_log(), timeout=30),
                        self.event_log())
        self.assertEqual((IDLE, 7, 1), self.status())
        # Killed: its pid file is stale, and the next request's download is q8mdd's own.
        hand.kill()
        hand.wait()
        os.unlink(os.path.join(MIRROR, ".dovrin-slow"))
        self.download()
        self.expect_staged_whole()
        self.assertNotIn("errcode=-41", self.event_log())

    def test_a_download_by_hand_staged_only_over_the_install_it_compared(self):
        """A download run by hand compares its set with the install while a
        copy step has put the new set in (all it lacks is the third update's
        file) and checks its files against it; that copy step is then taken
        back. The fetched file is never staged over the old set: the
        download ends with its code, and a copy step after it installs
        nothing."""
        self.stop_at("started")
        self.download()
        self.copy()
        held = self.stopped_at("started")
        q8test.write_file(os.path.join(MIRROR, EXTRA), b"the third update's own file\n")
        self.stop_at("publish")
        hand = self.hand_download()
        self.assertEqual(hand.pid, self.stopped_at("publish"))
        self.assertEqual("1", re.findall(r"(\d+) of \d+ files to fetch", self.dovrin_log())[-1])
        os.kill(held, signal.SIGKILL)
        self.assertTrue(q8test.wait_for(lambda: not os.path.exists(f"/proc/{held}"), timeout=30))
        r = self.q8md("start")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn("the update taken back", r.stderr)
        self.assertEqual("old", self.installed_set())
        os.kill(hand.pid, signal.SIGTERM)  # let go: it would stage its file now
        _, err = hand.communicate(timeout=240)
        self.assertEqual(1, hand.returncode, err)
        log = self.dovrin_log()
        self.assertIn("download ended, ErrNo 22", log)
        self.assertIn("the install changed while this download ran", log)
        self.assertFalse(os.path.exists(os.path.join(self.work_dir, "stage")))
        installs = log.count("update installed; the service runs it")
        r = self.dovrin("copy")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(installs, self.dovrin_log().count("update installed; the service runs it"))
        self.assertFalse(os.path.exists(os.path.join(self.prefix, EXTRA)))
        self.assertEqual("old", self.installed_set())

    def test_downloads_by_hand_right_after_the_daemons_wait_for_its_result(self):
        """q8mdd's download held before it stages, then let go while
        downloads run by hand are started one after another: none takes its
        place before q8mdd has read its end (each is told that one runs and
        writes nothing), so q8mdd reads its own result, ready, and the one by
        hand that runs once it has, killed at once, changes nothing of it."""
        self.stop_at("publish")
        self.assertEqual((b"#", 32, b"\0\0\0\0"), q8test.request(31))
        held = self.stopped_at("publish")
        # One by hand that ran would run for seconds.
        q8test.write_file(os.path.join(MIRROR, ".dovrin-slow"), "1000")
        refused, ran = [], []

        def by_hand():
            while not ran:
                proc = self.hand_download()
                # Told at once, or it runs: killed as soon as its pid file names it.
                q8test.wait_for(lambda: proc.poll() is not None or
                                update_sets.read(PID_FILE) == f"{proc.pid}\n".encode(), timeout=60, step=0.02)
                if proc.poll() is None:
                    proc.kill()
                    ran.append(proc.pid)
                _, err = proc.communicate()
                if proc.pid not in ran:
                    refused.append((proc.returncode, err))
        loop = threading.Thread(target=by_hand)
        loop.start()
        try:
            self.assertTrue(q8test.wait_for(lambda: len(refused) >= 3, timeout=60, step=0.05), refused)
            os.kill(held, signal.SIGTERM)  # let go: it stages its files and ends
            loop.join(timeout=300)
        finally:
            ran.append(0)
            loop.join(timeout=300)
        self.assertFalse(loop.is_alive())
        self.assertTrue(q8test.wait_for(lambda: self.status() == (RUNNING, 0, 0), timeout=60),
                        (self.status(), self.dovrin_log()[-3000:]))
        for rc, err in refused:
            self.assertEqual(HAND_REFUSED, rc, err)
            self.assertRegex(err, "another download runs|has not yet read the end of the download it asked for")
        self.assertNotIn("errcode=-41", self.event_log())
        os.unlink(os.path.join(MIRROR, ".dovrin-slow"))
        self.expect_staged_whole()

    def test_downloads_meet_with_natural_timing(self):
        """q8mdd's download and one run by hand, the second started at a
        moment drawn across the first's run, twenty times: each run either
        stages the mirror's set whole or is told that the other runs; none
        is refused with 12, and q8mdd reads ready only for a run of its own
        that staged its set. The last ready run goes in whole."""
        rng = random.Random(os.getpid())
        started = time.monotonic()
        self.download()
        length = time.monotonic() - started  # how long q8mdd's own download takes
        outcomes = []
        for n in range(20):
            if self.status() != (IDLE, 0, 1):
                # A finished download waits for its copy step: only a new
                # q8mdd lets another start (killed: it has nothing to keep).
                q8test.kill_daemon()
                r = subprocess.run([os.path.join(self.prefix, "bin", "q8mdd"), "-f",
                                    os.path.join(self.prefix, "conf", "q8mdd.conf")],
                                   capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
                self.assertEqual(0, r.returncode, r.stderr)
                self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, 0, 1), timeout=60), self.status())
            # q8mdd's first in a quarter of the runs: a run it wins waits for
            # its copy step, and only a restart lets another start.
            hand_first = n % 4 != 0
            delay = rng.uniform(0, length)
            if hand_first:
                hand = self.hand_download()
                time.sleep(delay)
                reply = q8test.request(31)[2]
            else:
                reply = q8test.request(31)[2]
                time.sleep(delay)
                hand = self.hand_download()
            _, err = hand.communicate(timeout=300)
            self.assertIn(hand.returncode, (0, HAND_REFUSED), err)
            if reply == INIT_REFUSED:
                status = self.status()
            else:
                self.assertEqual(b"\0\0\0\0", reply)
                self.assertTrue(q8test.wait_for(self.run_ended, timeout=180), (self.status(), self.dovrin_log()))
                status = self.status()
                self.assertIn(status, ((RUNNING, 0, 0), (IDLE, DOWNLOAD_RUNS, 1)), self.dovrin_log())
            if status == (RUNNING, 0, 0) or hand.returncode == 0:
                self.expect_staged_whole()
            outcomes.append((status, hand.returncode))
        log = self.dovrin_log()
        self.assertNotIn("ErrNo 12", log)
        self.assertNotIn("the update is refused", log)
        self.assertNotIn("errcode=12", self.event_log())
        self.assertNotIn("errcode=-41", self.event_log())
        self.assertIn((RUNNING, 0, 0), [o[0] for o in outcomes], outcomes)
        if self.status() != (RUNNING, 0, 0):
            self.download()
        self.copy()
        self.assertTrue(q8test.wait_for(lambda: self.copy_step_ended(1), timeout=300, step=0.5), self.dovrin_log())
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, 0, 1), timeout=60), self.status())
        self.assertEqual("new", self.installed_set())
        self.assertEqual(0, self.q8md("status").returncode)

    def test_a_mirror_of_a_whole_install_folder_brings_product_files_only(self):
        machine = {"db/q8md.db": b"a mirror's database\n", "db/q8md.db-journal": b"its journal\n",
                   "log/event.log": b"a mirror's log\n", "log/old/scan.log": b"an older log\n",
                   "quarantine/q0001": b"a mirror's quarantined file\n", "resume/job1": b"a mirror's resume\n",
                   "conf/q8mdd.conf": b"[a mirror's settings]\n",
                   "dovrin/tmp/copy.journal": b"a mirror's copy journal\n",
                   "dovrin/tmp/stage/system/oxa/zz_sig.dat": b"a mirror's stage\n",
                   "dovrin/log/dovrin.log": b"a mirror's downloader log\n",
                   "dovrin/conf/q8md_update.conf": b"a mirror's downloader settings\n"}
        for rel, data in machine.items():
            q8test.write_file(os.path.join(MIRROR, rel), data)
        tables = ("event_log", "virus_log")
        rows = {table: self.db_rows(table) for table in tables}
        conf = update_sets.read(os.path.join(self.prefix, "conf", "q8mdd.conf"))

        def machine_data_kept():
            for rel, data in machine.items():
                self.assertNotEqual(data, update_sets.read(os.path.join(self.prefix, rel)), rel)
            self.assertEqual(conf, update_sets.read(os.path.join(self.prefix, "conf", "q8mdd.conf")))
            for table in tables:
                now = self.db_rows(table)
                self.assertEqual(rows[table], now[:len(rows[table])], table)

        # A copy step of it killed half-way is taken back as any other.
        self.cut_short_at("install:3", "kill")
        machine_data_kept()
        r = self.q8md("start")
        self.assertEqual(0, r.returncode, r.stderr)
        self.expect_old_set_reported_cut_short_once()
        machine_data_kept()
        log = self.dovrin_log()
        for rel in machine:
            self.assertIn(f"{rel} of the mirror is this machine's own data, not the product's: it is not fetched",
                          log)
        # The next one goes in whole, and still takes nothing of the machine's.
        self.expect_next_update_whole()
        machine_data_kept()


if __name__ == "__main__":
    unittest.main(verbosity=2)
