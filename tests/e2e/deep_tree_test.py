"""A deep tree of one user takes no descriptors from the cures of another's
files. alice makes a chain of 1,015 nested folders in her home, each of the
levels the walk enters holding empty files (which the engine's helpers open
ahead of the walk and leave to it), beside bob's 3,000 marked files; a job
over both homes with automatic cure, q8mdd started with 1,024 descriptors
(soft and hard alike, so that raising its limit gains it nothing): every one
of bob's files is cured, none fails for want of a descriptor, and alice's
chain is read down to the walk's depth and reported not scanned below it. Started with a soft
limit of 1,024 under a hard one of 4,096, q8mdd runs with 4,096."""

import os
import resource
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

EICAR = q8test.EICAR
ALICE, BOB = 4321, 4322
ALICE_HOME, BOB_HOME = "/home/alice", "/home/bob"
CHAIN = 1015
# The walk enters folders this deep below its path; the next one is reported.
WALK_DEPTH = 256
EMPTY_FILES = 20
# Folders at the chain's end, far below the walk's depth: what keeps a count
# that would go there busy while it holds every folder above open.
WIDE = 10000
BOB_FILES = 3000
FILES = 1024
SCAN_STANDBY = 1
DETECTED, CURED = 1, 3


def limit_files(soft, hard):
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def remove(path):
    # Deeper than python's own removal recurses.
    subprocess.run(["rm", "-rf", "--", path], check=True, timeout=120)


class DeepTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")
        cls.event_log = os.path.join(cls.prefix, "log", "event.log")
        for home in (ALICE_HOME, BOB_HOME):
            remove(home)
        # alice's chain, the levels the walk enters each with empty files
        # that sort after the folder below it.
        folder = ALICE_HOME
        for level in range(CHAIN):
            folder += "/d"
            if level < WALK_DEPTH:
                os.makedirs(folder)
                for i in range(EMPTY_FILES):
                    open(os.path.join(os.path.dirname(folder), f"e{i:02d}"), "wb").close()
        os.makedirs(folder, exist_ok=True)
        end = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for i in range(WIDE):
                os.mkdir(f"w{i}", dir_fd=end)
        finally:
            os.close(end)
        cls.bob = [os.path.join(BOB_HOME, f"m{i:04d}.com") for i in range(BOB_FILES)]
        os.makedirs(BOB_HOME)
        for path in cls.bob:
            with open(path, "wb") as f:
                f.write(EICAR)
        subprocess.run(["chown", "-R", f"{ALICE}:{ALICE}", ALICE_HOME], check=True, timeout=120)
        subprocess.run(["chown", "-R", f"{BOB}:{BOB}", BOB_HOME], check=True, timeout=120)
        q8test.start_q8mdd(cls.prefix, cls.conf, engine=True, preexec_fn=limit_files(FILES, FILES))
        q8test.db_execute(cls.db, "UPDATE info SET quarantine_path = ?", (os.path.join(cls.prefix, "quarantine"),))
        q8test.db_execute(cls.db, "UPDATE scan_option SET auto_cure = 1, move_quarantine = 1, cure_option = 2, "
                          "cpu_usage = 100 WHERE no = 1")

    @classmethod
    def tearDownClass(cls):
        q8test.kill_daemon()
        for home in (ALICE_HOME, BOB_HOME):
            remove(home)

    def ints(self, ptype, body=b"", n=1):
        return q8test.request_ints(ptype, body, n)

    def statuses(self):
        rows = q8test.db_query(self.db, "SELECT status, COUNT(*) FROM virus_log WHERE file_name LIKE ? "
                               "GROUP BY status", (BOB_HOME + "/%",))
        return dict(rows)

    def test_1_every_one_of_bobs_files_is_cured_beside_alices_chain(self):
        with open(f"/proc/{q8test.daemon_pid()}/limits") as f:
            self.assertRegex(f.read(), rf"Max open files +{FILES} +{FILES} ")
        # bob's home first: his files are cured while the job's folder count
        # goes through alice's chain.
        body = struct.pack("=ii", 0, 1) + f"{BOB_HOME}|{ALICE_HOME}|".encode()
        self.assertEqual(0, self.ints(1, body)[0][0])
        self.assertTrue(q8test.wait_for(lambda: self.ints(11, n=2)[0][1] == SCAN_STANDBY, timeout=400, step=0.2))
        left = [path for path in self.bob if os.path.lexists(path)]
        self.assertEqual([], left[:10], f"{len(left)} of bob's files left")
        self.assertTrue(q8test.wait_for(lambda: self.statuses() == {DETECTED: BOB_FILES, CURED: BOB_FILES},
                                        timeout=60), self.statuses())
        self.assertFalse("Too many open files" in q8test.logcat(self.event_log))
        # Every folder of alice's the walk enters is read, and the one below
        # its depth is reported, never taken for clean.
        virus_log = q8test.logcat(os.path.join(self.prefix, "log", "virus.log"))
        below = ALICE_HOME + "/d" * (WALK_DEPTH + 1)
        self.assertTrue(f"NOT SCANNED : {below} (" in virus_log, "the folder below the walk's depth not reported")
        self.assertFalse("cannot be read" in virus_log, "some of alice's files or folders not read")

    def test_2_the_soft_limit_goes_up_to_the_hard_one(self):
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if hard != resource.RLIM_INFINITY and hard < 4 * FILES:
            self.skipTest(f"a hard limit of {hard}")
        q8test.kill_daemon()
        q8test.start_q8mdd(self.prefix, self.conf, preexec_fn=limit_files(FILES, 4 * FILES))
        with open(f"/proc/{q8test.daemon_pid()}/limits") as f:
            self.assertRegex(f.read(), rf"Max open files +{4 * FILES} +{4 * FILES} ")
        self.assertIn(f"Descriptor limit : {4 * FILES}", q8test.logcat(self.event_log))


if __name__ == "__main__":
    unittest.main(verbosity=2)
