"""A member cleaned in place out of a user's tar while she writes to it: none
of her bytes is lost. q8scan -a is held at each step of the clean (the
engine's test setting test_clean_stop_stage stops it there) while the tar's
owner appends to it, or runs tar -r on it; then it goes on. Afterwards the tar
reads and holds every byte of hers, and it is either cleaned, the clean
reported as a success, or the original, the clean reported as failed. Her
write before the clean holds the archive goes in at once and fails the
clean; once it holds the archive her write waits until the clean is done. An
owner who keeps the tar open for appending the whole time gets the clean
failed and her tar untouched. Then tries without any hook on ext4 (a
loop-mounted image): her append, or her tar -r, starts a random moment after
the clean's journal appears, or after q8scan starts."""

import io
import os
import random
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import clean_kill_test as ck  # noqa: E402
import q8test  # noqa: E402

OWNER = ck.OWNER
EXTRA = bytes((i * 29 + 3) & 0xFF for i in range(15 * 1024))  # her append, 15 KB
NEW = b"her own new member\n" * 500  # what her tar -r adds
# Stage -> (where the clean stops, whether it holds the archive there).
STAGES = {
    5: ("the archive read, not yet opened by the clean", False),
    1: ("the journal written", False),
    2: ("the journal in place", False),
    6: ("the archive held and checked", True),
    3: ("the first block moved", True),
    7: ("every block moved, the archive not yet cut", True),
    4: ("the archive rewritten, its journal still there", True),
}
TRIES = 20
MEMBERS = ck.members(small=True)


def as_owner(argv, cwd, **kw):
    return subprocess.Popen(["setpriv", f"--reuid={OWNER}", f"--regid={OWNER}", "--clear-groups", *argv], cwd=cwd,
                            **kw)


def lease_breaking(path):
    """Whether an open of path waits for the lease the clean holds on it."""
    st = os.stat(path)
    ident = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino} "
    with open("/proc/locks") as f:
        return any("LEASE" in line and "BREAKING" in line and ident in line for line in f)


def wait_stopped(pid):
    """Waits until q8scan stops itself at its hook; False when it ended instead."""
    _, status = os.waitpid(pid, os.WUNTRACED)
    return os.WIFSTOPPED(status)


class Owned:
    """A folder of the owner's holding her tar of keep.bin, bad.com (EICAR) and
    also.bin, and the files she adds to it."""

    def __init__(self, root, name, big=False):
        self.dir = os.path.join(root, name)
        os.makedirs(self.dir)
        os.chown(self.dir, OWNER, OWNER)
        self.content, self.original, self.cleaned = Owned.tar_of(big)
        self.tar = os.path.join(self.dir, "pack.tar")
        q8test.write_file(self.tar, self.original)
        for name, data in (("extra.bin", EXTRA), ("new.txt", NEW)):
            q8test.write_file(os.path.join(self.dir, name), data)
            os.chown(os.path.join(self.dir, name), OWNER, OWNER)
        os.chown(self.tar, OWNER, OWNER)

    made = {}

    @staticmethod
    def tar_of(big):
        """The members, the tar and the tar as cleaned (made once)."""
        if big not in Owned.made:
            content = list(MEMBERS)
            if big:  # enough behind the member that the rewrite takes a while
                content[2] = ("also.bin", bytes((i * 13 + 5) & 0xFF for i in range(256)) * ((24 << 20) // 256))
            buf = io.BytesIO()
            with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as t:
                for name, data in content:
                    info = tarfile.TarInfo(name)
                    info.size = len(data)
                    t.addfile(info, io.BytesIO(data))
            original = buf.getvalue()
            with tarfile.open(fileobj=io.BytesIO(original)) as t:
                bad = t.getmember("bad.com")
            end = bad.offset_data + (bad.size + 511) // 512 * 512
            Owned.made[big] = (content, original, original[:bad.offset] + original[end:])
        return Owned.made[big]

    def appender(self, started=True):
        """Her append of extra.bin, begun now or (started False) when a line comes on its standard input."""
        cmd = "cat extra.bin >> pack.tar"
        return as_owner(["/bin/sh", "-c", cmd if started else f"read go; {cmd}"], self.dir,
                        stdin=None if started else subprocess.PIPE)

    def tar_r(self, started=True):
        cmd = "exec tar -rf pack.tar new.txt"
        return as_owner(["/bin/sh", "-c", cmd if started else f"read go; {cmd}"], self.dir,
                        stdin=None if started else subprocess.PIPE, stderr=subprocess.PIPE)

    def now(self):
        with open(self.tar, "rb") as f:
            return f.read()


class CleanRace(ck.Q8scanCase):

    def setUp(self):
        super().setUp()
        self.clear_journals()

    def clear_journals(self):
        """Journals an earlier case kept by design (of a tar its owner changed)."""
        for name in (os.listdir(self.journal) if os.path.isdir(self.journal) else []):
            os.unlink(os.path.join(self.journal, name))

    def clean(self, tar, out):
        return subprocess.Popen([self.q8scan, "-f", self.conf, "-a", tar], stdout=out, stderr=subprocess.STDOUT)

    def assert_hers_kept(self, owned, writer, out, expect_cleaned=None):
        """Her bytes all there, the tar cleaned or the original as the clean reported; returns whether cleaned."""
        success = "Clean Result - Success!" in out
        self.assertNotEqual(success, "Clean Result - Fail!" in out, out[-2000:])
        if expect_cleaned is not None:
            self.assertEqual(expect_cleaned, success, out[-2000:])
        now = owned.now()
        if writer == "append":
            self.assertTrue(now == (owned.cleaned if success else owned.original) + EXTRA,
                            "her append kept, the rest cleaned or as it was")
        else:
            with tarfile.open(owned.tar) as t:
                names = t.getnames()
                expected = ["keep.bin", "also.bin", "new.txt"] if success else \
                    ["keep.bin", "bad.com", "also.bin", "new.txt"]
                self.assertEqual(expected, names)
                for name, data in owned.content + [("new.txt", NEW)]:
                    if name in names:
                        self.assertTrue(t.extractfile(name).read() == data, name)
            # Up to her member the archive is the one the clean left (or the original).
            base = owned.cleaned if success else owned.original
            with tarfile.open(fileobj=io.BytesIO(base)) as t:
                last = t.getmembers()[-1]
            end = last.offset_data + (last.size + 511) // 512 * 512
            self.assertTrue(now[:end] == base[:end])
        self.assertFalse(os.path.isdir(self.journal) and os.listdir(self.journal), "no journal left")
        return success

    def test_1_held_at_each_step_while_the_owner_writes(self):
        for writer in ("append", "tar -r"):
            for stage, (where, holds) in STAGES.items():
                with self.subTest(writer=writer, stage=where):
                    owned = Owned(ck.WORK, f"held-{writer[0]}{stage}")
                    q8test.write_engine_cfg(self.prefix, test_clean_stop_stage=stage)
                    with tempfile.TemporaryFile() as out:
                        p = self.clean(owned.tar, out)
                        if not wait_stopped(p.pid):
                            p.wait()
                            self.fail("q8scan did not stop at the hook")
                        try:
                            her = owned.appender() if writer == "append" else owned.tar_r()
                            # She is done, or her open waits for the clean.
                            self.assertTrue(q8test.wait_for(lambda: her.poll() is not None
                                                            or lease_breaking(owned.tar), timeout=60, step=0.01))
                            self.assertEqual(holds, her.poll() is None,
                                             "her write waits exactly while the clean holds the archive")
                        finally:
                            os.kill(p.pid, signal.SIGCONT)
                            p.wait(timeout=300)
                        her.communicate(timeout=300)
                        self.assertEqual(0, her.returncode)
                        out.seek(0)
                        text = out.read().decode(errors="replace")
                    self.assertEqual(0, p.returncode, text[-2000:])
                    # Held before it holds the archive, her write comes first
                    # and the clean fails; after, it waits for the clean.
                    self.assert_hers_kept(owned, writer, text, expect_cleaned=holds)

    def test_2_an_owner_who_keeps_the_tar_open_for_appending(self):
        owned = Owned(ck.WORK, "open")
        q8test.write_engine_cfg(self.prefix)
        script = "import sys\nf = open('pack.tar', 'ab')\nprint('open', flush=True)\nsys.stdin.readline()\n" \
                 "f.write(open('extra.bin', 'rb').read())\nf.close()\n"
        her = as_owner(["/usr/bin/python3", "-c", script], owned.dir, stdin=subprocess.PIPE,
                       stdout=subprocess.PIPE)
        try:
            self.assertEqual(b"open\n", her.stdout.readline())
            r = self.q8scan_run("-a", owned.tar)
            text = r.stdout.decode(errors="replace")
            self.assertIn(f"Infected Virus Path: {owned.tar}/bad.com\n", text)
            self.assertTrue(owned.now() == owned.original, "untouched while she has it open")
        finally:
            her.communicate(b"go\n", timeout=60)
        self.assertEqual(0, her.returncode)
        self.assert_hers_kept(owned, "append", text, expect_cleaned=False)

    def test_2b_killed_at_each_step_while_the_owner_writes(self):
        """q8scan killed where it was held, her write done before or (when the
        clean held the archive) right after the kill: the next start leaves
        her tar exactly as she left it, never applying the journal to it."""
        changed = "has changed since the interrupted clean and is left as it is"
        for writer in ("append", "tar -r"):
            for stage, (where, holds) in STAGES.items():
                with self.subTest(writer=writer, stage=where):
                    self.clear_journals()
                    owned = Owned(ck.WORK, f"killed-{writer[0]}{stage}")
                    q8test.write_engine_cfg(self.prefix, test_clean_stop_stage=stage)
                    p = self.clean(owned.tar, subprocess.DEVNULL)
                    if not wait_stopped(p.pid):
                        p.wait()
                        self.fail("q8scan did not stop at the hook")
                    try:
                        her = owned.appender() if writer == "append" else owned.tar_r()
                        self.assertTrue(q8test.wait_for(lambda: her.poll() is not None
                                                        or lease_breaking(owned.tar), timeout=60, step=0.01))
                    finally:
                        p.kill()
                        p.wait(timeout=60)
                    her.communicate(timeout=300)
                    left = owned.now()
                    if writer == "append":
                        self.assertTrue(left.endswith(EXTRA))
                    else:
                        self.assertIn(NEW, left)
                    q8test.write_engine_cfg(self.prefix)
                    ck.clear_init_log()
                    self.assertEqual(0, self.q8scan_run(os.path.join(ck.WORK, "empty")).returncode)
                    self.assertTrue(owned.now() == left, "her tar as she left it")
                    log = ck.init_log()
                    if stage == 5:
                        self.assertNotIn("CLEAN RECOVERY", log)
                    elif stage == 1:
                        self.assertIn("CLEAN RECOVERY: unfinished journal removed, its archive was not touched", log)
                    else:
                        self.assertIn(f"CLEAN RECOVERY: {owned.tar} {changed}", log)

    def test_3_tries_without_a_hook_on_ext4(self):
        disk = os.path.join(ck.WORK, "disk")
        image = os.path.join(ck.WORK, "ext4.img")
        os.makedirs(disk)
        with open(image, "wb") as f:
            f.truncate(256 << 20)
        subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True, capture_output=True, timeout=120)
        r = subprocess.run(["mount", "-o", "loop", image, disk], capture_output=True, timeout=120)
        if r.returncode != 0:
            self.skipTest(f"no loop-mounted ext4 here: {r.stderr.decode(errors='replace').strip()}")
        try:
            q8test.write_engine_cfg(self.prefix)
            outcomes = {"append": [], "tar -r": []}
            for i in range(TRIES):
                for writer in outcomes:
                    with self.subTest(writer=writer, i=i):
                        outcomes[writer].append(self.one_try(disk, f"try-{writer[0]}{i}", writer, i % 2 == 0))
            for writer, cleaned in outcomes.items():
                print(f"{writer}: {sum(cleaned)} of {len(cleaned)} tries cleaned, the others failed", file=sys.stderr)
        finally:
            subprocess.run(["umount", disk], timeout=120)

    def one_try(self, disk, name, writer, at_journal):
        """Her write starts a moment after the clean's journal appears
        (at_journal), else at a moment of the whole run of q8scan."""
        owned = Owned(disk, name, big=True)
        try:
            return self.race(owned, writer, at_journal)
        finally:
            shutil.rmtree(owned.dir)

    def race(self, owned, writer, at_journal):
        her = owned.appender(started=False) if writer == "append" else owned.tar_r(started=False)
        with tempfile.TemporaryFile() as out:
            p = self.clean(owned.tar, out)
            if at_journal:
                q8test.wait_for(lambda: p.poll() is not None or (os.path.isdir(self.journal)
                                                                 and os.listdir(self.journal)), timeout=60, step=0.001)
                time.sleep(random.uniform(0, 0.03))
            else:
                time.sleep(random.uniform(0, 0.4))
            her.communicate(b"go\n", timeout=300)
            self.assertEqual(0, her.returncode)
            p.wait(timeout=300)
            out.seek(0)
            text = out.read().decode(errors="replace")
        self.assertEqual(0, p.returncode, text[-2000:])
        return self.assert_hers_kept(owned, writer, text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
