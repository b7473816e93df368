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
the owner left it, and its journal is kept and named at every start. An
archive whose folder the owner swapped for a link (to /dev, to a folder of
hers with a FIFO at its name) gets nothing opened through the link at any
start, its journal is kept and named, and the original comes back once the
folder is."""

import ctypes
import glob
import io
import os
import re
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


IN_CLOSE_WRITE, IN_OPEN = 0x08, 0x20


class OpenWatch:
    """Whether a file (a FIFO) is opened while watched, through inotify."""

    def __init__(self, path):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or self.libc.inotify_add_watch(self.fd, path.encode(), IN_OPEN | IN_CLOSE_WRITE) < 0:
            raise OSError(ctypes.get_errno(), f"cannot watch {path}")

    def seen(self):
        """The event masks seen since the last call, or-ed together."""
        mask = 0
        while True:
            try:
                buf = os.read(self.fd, 4096)
            except BlockingIOError:
                return mask
            at = 0
            while at + 16 <= len(buf):
                _, m, _, n = struct.unpack_from("=iIII", buf, at)
                mask |= m
                at += 16 + n

    def close(self):
        os.close(self.fd)


OPEN_CALL = re.compile(r'\bopen(?:at)?\((?:[^",]+, )?"((?:[^"\\]|\\.)*)".*\)\s+=\s+(-?\d+)')


def opens_in_trace(prefix):
    """(path as passed, result) of every open and openat in the strace -ff
    output files named prefix.PID."""
    calls = []
    for name in glob.glob(prefix + ".*"):
        with open(name, errors="replace") as f:
            for line in f:
                m = OPEN_CALL.search(line)
                if m:
                    calls.append((m.group(1), int(m.group(2))))
    return calls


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

    def test_5_a_folder_swapped_for_a_link_is_never_followed(self):
        """Killed mid-rewrite (stage 3) on an archive named "null" in a folder
        of its owner's; she swaps the folder for a link to /dev, then for a
        link to a folder of hers with a FIFO at the archive's name. No start
        (q8scan's, traced; q8mdd's) opens anything through her link: the
        journal is kept and named at each start, the archive left as the kill
        left it; once her folder is back, the original comes back."""
        home = os.path.join(WORK, "alice")
        box = os.path.join(home, "box")
        tar = os.path.join(box, "null")
        for d in (home, box):
            os.makedirs(d, exist_ok=True)
            os.chown(d, OWNER, OWNER)
        original = make_tar(tar, members(small=True))
        os.chown(tar, OWNER, OWNER)
        q8test.write_engine_cfg(self.prefix, test_clean_kill_stage=3)
        r = self.q8scan_run("-a", tar)
        self.assertEqual(-9, r.returncode, r.stdout.decode(errors="replace")[-2000:])
        q8test.write_engine_cfg(self.prefix)
        self.assertEqual(1, len(os.listdir(self.journal)))
        with open(tar, "rb") as f:
            killed = f.read()
        self.assertNotEqual(original, killed)
        kept = f"CLEAN RECOVERY: {tar} is reached through a link root does not own and is not opened, " \
               "its saved bytes are kept in clean_journal"

        # A link to /dev: the path names /dev/null. One q8scan start traced.
        for argv in (["mv", "box", "box.moved"], ["ln", "-s", "/dev", "box"]):
            r = as_owner(*argv, cwd=home)
            self.assertEqual(0, r.returncode, r.stderr)
        clear_init_log()
        if shutil.which("strace"):
            trace = os.path.join(WORK + "-conf", "trace")
            r = subprocess.run(["strace", "-ff", "-qq", "-e", "trace=open,openat", "-o", trace, self.q8scan, "-f",
                                self.conf, os.path.join(WORK, "empty")], capture_output=True, timeout=300)
            self.assertEqual(0, r.returncode, r.stderr.decode(errors="replace")[-2000:])
            calls = opens_in_trace(trace)
            for name in glob.glob(trace + ".*"):
                os.unlink(name)
            self.assertTrue(any(p == "clean_journal" and rc >= 0 for p, rc in calls),
                            "the traced start looked into the journal folder")
            through = [(p, rc) for p, rc in calls if rc >= 0 and (
                p.startswith(box + "/") or p == box or p in ("box", "null"))]
            self.assertEqual([], through, "nothing opened through her link")
        else:
            self.assertEqual(0, self.q8scan_run(os.path.join(WORK, "empty")).returncode)
        self.assertIn(kept, init_log())
        self.assertEqual(1, len(os.listdir(self.journal)), "the journal is kept")

        # A link to her folder with a FIFO at the archive's name: never opened.
        for argv in (["rm", "box"], ["mkdir", "trap"], ["mkfifo", "trap/null"], ["ln", "-s", "trap", "box"]):
            r = as_owner(*argv, cwd=home)
            self.assertEqual(0, r.returncode, r.stderr)
        watch = OpenWatch(os.path.join(home, "trap", "null"))
        try:
            clear_init_log()
            self.assertEqual(0, self.q8scan_run(os.path.join(WORK, "empty")).returncode)
            self.assertIn(kept, init_log())
            q8test.kill_daemon()  # one an earlier test left running
            if os.path.exists("/var/run/q8mdd.pid"):
                os.unlink("/var/run/q8mdd.pid")
            clear_init_log()
            conf = os.path.join(self.prefix, "conf", "q8mdd.conf")
            q8test.start_q8mdd(self.prefix, conf, engine=True)
            self.assertTrue(q8test.wait_for(lambda: kept in init_log(), timeout=30), init_log())
            q8test.kill_daemon()
            self.assertEqual(0, watch.seen(), "her FIFO was never opened")
        finally:
            watch.close()
        self.assertEqual(1, len(os.listdir(self.journal)), "the journal is kept")
        with open(os.path.join(home, "box.moved", "null"), "rb") as f:
            self.assertTrue(killed == f.read(), "the archive as the kill left it")

        # Her folder back: the next start puts the original back.
        for argv in (["rm", "box"], ["mv", "box.moved", "box"]):
            r = as_owner(*argv, cwd=home)
            self.assertEqual(0, r.returncode, r.stderr)
        clear_init_log()
        self.assertEqual(0, self.q8scan_run(os.path.join(WORK, "empty")).returncode)
        self.assertIn(f"CLEAN RECOVERY: {tar} restored to its original after an interrupted clean", init_log())
        with open(tar, "rb") as f:
            self.assertTrue(original == f.read())
        self.assertEqual([], os.listdir(self.journal))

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
