"""A tar member cleaned in place survives a kill of the process cleaning it:
q8scan killed at each stage of the clean (the engine's test setting
test_clean_kill_stage makes it kill itself there), also on an archive with a
large hole, which stays a hole, and at random moments, and
q8mdd killed in the middle of a scan job's clean. The next start (a q8scan
run, a q8mdd start) finds the interrupted rewrite: the archive is back as it
was, or stays cleaned when the rewrite had completed, every clean member is
whole, no journal is left, and the engine's init log says which. An archive
whose owner used it before the next start (a member appended with tar -rf, a
fresh backup written into the same file with tar -cf) stays byte for byte as
the owner left it, and its journal is kept and named at every start."""

import io
import os
import random
import shutil
import struct
import subprocess
import sys
import tarfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

WORK = "/tmp/q8cleankill"
OWNER = 65534
SPARSE_HOLE = 256 << 20
STAGES = {  # stage -> (archive after the next start is the cleaned one, init log words)
    1: (False, "CLEAN RECOVERY: unfinished journal removed, its archive was not touched"),
    2: (False, "restored to its original after an interrupted clean"),
    3: (False, "restored to its original after an interrupted clean"),
    4: (True, "was cleaned before the interruption, kept cleaned"),
    5: (False, None),  # before the clean opened the archive: nothing to recover
    6: (False, "restored to its original after an interrupted clean"),
    7: (False, "restored to its original after an interrupted clean"),
}


def members(small):
    """Clean members around an infected one; behind it enough bytes that the
    rewrite moves many blocks."""
    keep = bytes((i * 7) & 0xFF for i in range((1 if small else 2) << 20))
    also = bytes((i * 13 + 5) & 0xFF for i in range((3 if small else 14) << 20))
    return [("keep.bin", keep), ("bad.com", q8test.EICAR), ("also.bin", also)]


def make_tar(path, content):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as t:
        for name, data in content:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    q8test.write_file(path, buf.getvalue())
    return buf.getvalue()


def as_owner(*argv, cwd):
    """Runs a command as the archive's owner, as that user would."""
    return subprocess.run(["setpriv", f"--reuid={OWNER}", f"--regid={OWNER}", "--clear-groups", *argv], cwd=cwd,
                          capture_output=True, timeout=120)


def init_log():
    return "".join(q8test.logcat(p) for p in ("/tmp/q8init.log", "/tmp/q8init2.log") if os.path.exists(p))


def clear_init_log():
    for p in ("/tmp/q8init.log", "/tmp/q8init2.log"):
        if os.path.exists(p):
            os.unlink(p)


class Q8scanCase(unittest.TestCase):
    """An install tree whose q8scan runs with an install configuration of its
    own; the work folder, with an empty folder to scan, fresh for each test."""

    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.journal = os.path.join(cls.prefix, "system", "oxa", "clean_journal")
        cls.q8scan = os.path.join(cls.prefix, "bin", "q8scan")
        cls.conf = os.path.join(WORK + "-conf", "install.conf")
        q8test.write_file(cls.conf, f"InstallPath={cls.prefix}\n")

    @classmethod
    def tearDownClass(cls):
        q8test.kill_daemon()
        shutil.rmtree(WORK, ignore_errors=True)

    def setUp(self):
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(os.path.join(WORK, "empty"))
        q8test.write_engine_cfg(self.prefix)

    def q8scan_run(self, *args):
        return subprocess.run([self.q8scan, "-f", self.conf, *args], capture_output=True, timeout=300)


class CleanKill(Q8scanCase):

    def assert_whole(self, tar, original, content, cleaned):
        with open(tar, "rb") as f:
            now = f.read()
        if not cleaned:
            self.assertEqual(original, now, "the original archive is back")
            return
        with tarfile.open(tar) as t:
            self.assertEqual(["keep.bin", "also.bin"], t.getnames())
            for name, data in content:
                if name != "bad.com":
                    self.assertEqual(data, t.extractfile(name).read(), name)
        self.assertEqual([], os.listdir(self.journal))

    def test_1_q8scan_killed_at_each_stage(self):
        content = members(small=True)
        for stage, (cleaned, words) in STAGES.items():
            with self.subTest(stage=stage):
                tar = os.path.join(WORK, f"stage{stage}", "pack.tar")
                original = make_tar(tar, content)
                q8test.write_engine_cfg(self.prefix, test_clean_kill_stage=stage)
                r = self.q8scan_run("-a", tar)
                self.assertEqual(-9, r.returncode, r.stdout.decode(errors="replace")[-2000:])
                # The next run of q8scan starts the engine, which finds the journal.
                q8test.write_engine_cfg(self.prefix)
                clear_init_log()
                self.assertEqual(0, self.q8scan_run(os.path.join(WORK, "empty")).returncode)
                self.assert_whole(tar, original, content, cleaned)
                self.assertFalse(os.path.isdir(self.journal) and os.listdir(self.journal))
                log = init_log()
                if words is None:
                    self.assertNotIn("CLEAN RECOVERY", log)
                else:
                    self.assertIn(words, log)
                if stage not in (1, 5):
                    self.assertIn(f"CLEAN RECOVERY: {tar} ", log)

    def test_1b_a_sparse_archive_killed_at_each_stage_comes_back_with_its_hole(self):
        # EICAR, then a member that is all hole, then one with data behind it.
        members = [("bad.com", q8test.EICAR), ("hole.bin", SPARSE_HOLE), ("after.txt", b"after the hole\n" * 100)]
        for stage, (cleaned, words) in STAGES.items():
            with self.subTest(stage=stage):
                tar = os.path.join(WORK, f"sparse{stage}", "pack.tar")
                os.makedirs(os.path.dirname(tar))
                pieces, size = q8test.write_sparse_tar(tar, members)
                before = q8test.allocated(tar)
                q8test.write_engine_cfg(self.prefix, test_clean_kill_stage=stage)
                r = self.q8scan_run("-a", tar)
                self.assertEqual(-9, r.returncode, r.stdout.decode(errors="replace")[-2000:])
                self.assertLess(q8test.allocated(self.journal), 1 << 20, "the journal holds no hole")
                q8test.write_engine_cfg(self.prefix)
                clear_init_log()
                self.assertEqual(0, self.q8scan_run(os.path.join(WORK, "empty")).returncode)
                if cleaned:  # the first member and its header out, the rest moved down
                    pieces, size = [(o - 1024, d) for o, d in pieces[1:]], size - 1024
                self.assertTrue(q8test.holds(tar, pieces, size))
                self.assertLess(q8test.allocated(tar), before + (1 << 20), "the hole is still a hole")
                self.assertEqual([], os.listdir(self.journal))
                if words is not None:
                    self.assertIn(words, init_log())

    def test_2_q8scan_killed_at_random_moments(self):
        content = members(small=False)
        for i in range(5):
            with self.subTest(i=i):
                tar = os.path.join(WORK, f"random{i}", "pack.tar")
                original = make_tar(tar, content)
                p = subprocess.Popen([self.q8scan, "-f", self.conf, "-a", tar], stdout=subprocess.DEVNULL)
                # Once the journal is there the rewrite runs: killed somewhere in it
                # (or after it, when q8scan was quicker than this loop).
                q8test.wait_for(lambda: p.poll() is not None or (os.path.isdir(self.journal)
                                                                 and os.listdir(self.journal)), timeout=60, step=0.001)
                time.sleep(random.uniform(0, 0.05))
                p.kill()
                p.wait(timeout=60)
                self.assertEqual(0, self.q8scan_run(os.path.join(WORK, "empty")).returncode)
                with open(tar, "rb") as f:
                    now = f.read()
                self.assert_whole(tar, original, content, now != original)
                self.assertEqual([], os.listdir(self.journal))

    def test_3_q8mdd_killed_in_a_job_recovers_at_its_next_start(self):
        content = members(small=True)
        tar = os.path.join(WORK, "job", "pack.tar")
        original = make_tar(tar, content)
        q8test.write_engine_cfg(self.prefix, test_clean_kill_stage=3)
        conf = os.path.join(self.prefix, "conf", "q8mdd.conf")
        db = os.path.join(self.prefix, "db", "q8md.db")
        q8test.start_q8mdd(self.prefix, conf, engine=True)
        with open("/var/run/q8mdd.pid") as f:
            pid = int(f.read().split()[0])
        # Archives handled as containers: the engine cleans the member in place.
        q8test.db_execute(db, "UPDATE scan_option SET auto_cure = 1, move_quarantine = 0, cure_option = 2, "
                              "compress_option = 0, compress_use = 0 WHERE no = 1")
        c = q8test.Client()
        try:
            c.request(1, struct.pack("=ii", 0, 1) + (os.path.dirname(tar) + "|").encode())
        finally:
            c.close()
        self.assertTrue(q8test.wait_for(lambda: q8test.ended(pid), timeout=120),
                        "q8mdd killed itself in the rewrite")
        q8test.write_engine_cfg(self.prefix)
        clear_init_log()
        os.unlink("/var/run/q8mdd.pid")
        q8test.start_q8mdd(self.prefix, conf, engine=True)
        line = f"CLEAN RECOVERY: {tar} restored to its original after an interrupted clean"
        self.assertTrue(q8test.wait_for(lambda: line in init_log(), timeout=30), init_log())
        # The job the kill cut short may be resumed and clean the archive again,
        # from its original: whole either way.
        self.assertTrue(q8test.wait_for(lambda: self.standby(), timeout=60))
        with open(tar, "rb") as f:
            now = f.read()
        self.assert_whole(tar, original, content, now != original)
        self.assertEqual([], os.listdir(self.journal))

    def test_4_what_the_owner_did_after_the_kill_is_never_undone(self):
        """Killed mid-rewrite (stage 3) and once rewritten (stage 4); then the
        owner, before any engine starts again, leaves the archive alone,
        appends a member, or writes a fresh backup of the same files into the
        same file (of another size, or of the very same size and members, one
        of them changed behind the cleaned one)."""
        changed = "has changed since the interrupted clean and is left as it is"

        def append(src):
            with open(os.path.join(src, "new.txt"), "wb") as f:
                f.write(b"written after the clean\n" * 100)
            return as_owner("tar", "-rf", "pack.tar", "new.txt", cwd=src)

        def fresh_backup(src):
            with open(os.path.join(src, "keep.bin"), "ab") as f:
                f.write(b"a day's more work\n" * 1000)
            return as_owner("tar", "-cf", "pack.tar", "keep.bin", "bad.com", "also.bin", cwd=src)

        def same_size_backup(src):
            with open(os.path.join(src, "also.bin"), "r+b") as f:
                f.seek(100000)
                f.write(b"edited" * 1000)
            return as_owner("tar", "-cf", "pack.tar", "keep.bin", "bad.com", "also.bin", cwd=src)

        changes = {"nothing": None, "a member appended": append, "a fresh backup": fresh_backup,
                   "a fresh backup of the same size": same_size_backup}
        for stage in (3, 4):
            for i, (what, change) in enumerate(changes.items()):
                with self.subTest(stage=stage, change=what):
                    for name in os.listdir(self.journal):  # one a failed case left
                        os.unlink(os.path.join(self.journal, name))
                    src = os.path.join(WORK, f"owner{stage}-{i}")
                    os.makedirs(src)
                    os.chown(src, OWNER, OWNER)
                    content = members(small=True)
                    for name, data in content:
                        q8test.write_file(os.path.join(src, name), data)
                        os.chown(os.path.join(src, name), OWNER, OWNER)
                    r = as_owner("tar", "-cf", "pack.tar", *(n for n, _ in content), cwd=src)
                    self.assertEqual(0, r.returncode, r.stderr)
                    tar = os.path.join(src, "pack.tar")
                    with open(tar, "rb") as f:
                        original = f.read()
                    q8test.write_engine_cfg(self.prefix, test_clean_kill_stage=stage)
                    r = self.q8scan_run("-a", tar)
                    self.assertEqual(-9, r.returncode, r.stdout.decode(errors="replace")[-2000:])
                    self.assertEqual(1, len(os.listdir(self.journal)))
                    inode = os.stat(tar).st_ino
                    with open(tar, "rb") as f:
                        killed = f.read()
                    if change is not None:
                        r = change(src)
                        # tar skips what it cannot read of a half rewritten
                        # archive (and says so in its status), then appends all the same.
                        self.assertIn(r.returncode, (0, 2) if stage == 3 and change is append else (0,), r.stderr)
                        self.assertEqual(inode, os.stat(tar).st_ino, "the same file")
                    with open(tar, "rb") as f:
                        left = f.read()
                    self.assertEqual(change is None, left == killed)
                    q8test.write_engine_cfg(self.prefix)
                    for start in range(1 if change is None else 2):
                        clear_init_log()
                        self.assertEqual(0, self.q8scan_run(os.path.join(WORK, "empty")).returncode)
                        log = init_log()
                        if change is None:
                            self.assert_whole(tar, original, content, cleaned=stage == 4)
                            self.assertIn(f"CLEAN RECOVERY: {tar} {STAGES[stage][1]}", log)
                            continue
                        with open(tar, "rb") as f:
                            self.assertTrue(left == f.read(), "the owner's archive as the owner left it")
                        self.assertIn(f"CLEAN RECOVERY: {tar} {changed}, its saved bytes are kept in clean_journal",
                                      log)
                        self.assertEqual(1, len(os.listdir(self.journal)), "the journal is kept")
        for name in os.listdir(self.journal):
            os.unlink(os.path.join(self.journal, name))

    @staticmethod
    def standby():
        c = q8test.Client()
        try:
            _, _, body = c.request(11)
        finally:
            c.close()
        return struct.unpack_from("=ii", body)[1] == 1


if __name__ == "__main__":
    unittest.main(verbosity=2)
