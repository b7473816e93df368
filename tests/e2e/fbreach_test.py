"""q8fbmond (cure and quarantine on, as installed) with q8mdd against a
user who reaches her files in ways the monitor once missed, one monitor
for all cases: malware written and run inside her own user and mount
namespace (also written through a name of hers whose folder is, beneath the
overlay's upper layer, her link back into the overlay), and on a file
system mounted after the monitor started; a file
judged clean and then changed through a shared mapping (made before or
after the judgement); her malware and her clean file swapping names while
she opens them (the quarantine never holds the clean file, which is never
removed); a script with no name left, run through /dev/fd (reported and,
on a tmpfs, its copy quarantined, but not under a name in a folder of
root's that a mount of hers in a namespace of hers shows; on the overlay
home, where a writable mapping of it could not be kept out, not copied); a
file past a
scan limit, reported Not Scanned once however often it is opened."""

import gzip
import hashlib
import mmap
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

ALICE = 4301
HOME = "/home/alice"
LATER = "/tmp/q8later"  # mounted once the monitor runs
RENAME_EXCHANGE = 2

# alice writes her malware at a, then swaps the names of it and of her clean
# file b by renameat2 while both are read, for a number of seconds (the
# monitor judges the malware meanwhile); then she stops.
SWAPPER = """import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
a, b, seconds = sys.argv[1].encode(), sys.argv[2].encode(), float(sys.argv[3])
with open(a, "wb") as f:
    f.write(sys.argv[4].encode())
end = time.monotonic() + seconds
while time.monotonic() < end:
    libc.renameat2(-100, a, -100, b, 2)
    for name in (a, b):
        try:
            with open(name, "rb") as f:
                f.read(4096)
        except OSError:
            pass
"""


def as_alice():
    os.setgroups([])
    os.setgid(ALICE)
    os.setuid(ALICE)


def alice(*argv, **kw):
    return subprocess.run(list(argv), preexec_fn=as_alice, stdin=subprocess.DEVNULL, **kw)


class Reach(q8test.MonitorCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        os.makedirs(HOME, exist_ok=True)
        os.chown(HOME, ALICE, ALICE)
        os.makedirs(LATER, exist_ok=True)
        os.environ["Q8_FBMOND_MOUNTS"] = os.environ.get("Q8_FBMOND_MOUNTS", "") + ":" + LATER
        cls.quarantine = os.path.join(cls.prefix, "quarantine")
        cls.proc = q8test.start_monitor(cls.prefix, cls.db, realtime_cure_option=1, realtime_move_quarantine=1)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        subprocess.run(["umount", "-l", LATER], stderr=subprocess.DEVNULL)

    def rows(self, path):
        return q8test.db_query(self.db, "SELECT status FROM virus_log WHERE file_name = ?", (path,))

    def assert_taken(self, path, timeout):
        t0 = time.monotonic()
        self.assertTrue(q8test.wait_for(lambda: not os.path.lexists(path) and self.rows(path) == [(3,)],
                                        timeout=timeout),
                        f"{path}: there {os.path.lexists(path)}, rows {self.rows(path)}")
        return time.monotonic() - t0

    def test_in_her_own_namespaces(self):
        for folder in ("/tmp", HOME):
            with self.subTest(folder=folder):
                path = os.path.join(folder, "ns-malware.sh")
                script = (f"printf '%s' '{q8test.EICAR.decode()}' > {path}; sh {path} 2>/dev/null; "
                          f"cat {path} >/dev/null 2>&1; true")
                alice("unshare", "-Urm", "sh", "-c", script, check=True)
                self.assert_taken(path, 10)

    def test_written_through_her_link_beneath_the_upper_layer(self):
        # /home is an overlay. Her link L leads to her folder; in a user and
        # mount namespace of hers, a root of her own whose alice/L is a
        # folder (her folder bound there): she writes /alice/L/evil, a name
        # that beneath the overlay's upper folder passes through her link
        # and leads, here, to the very file. Detected all the same.
        target, link = os.path.join(HOME, "target"), os.path.join(HOME, "L")
        alice("mkdir", "-p", target, check=True)
        alice("ln", "-sfn", target, link, check=True)
        script = ('r=$(mktemp -d /tmp/q8r.XXXXXX) && mount -t tmpfs t "$r" && mkdir -p "$r/alice/L" "$r/old" && '
                  f'mount --bind {target} "$r/alice/L" && cd "$r" && pivot_root . old && cd / && '
                  f"printf '%s' '{q8test.EICAR.decode()}' > /alice/L/evil")
        r = alice("unshare", "-Urm", "sh", "-c", script, capture_output=True, timeout=30)
        if r.returncode != 0 and b"unshare" in r.stderr:
            self.skipTest("no user namespaces for users here")
        self.assertEqual(0, r.returncode, r.stderr)

        def rows():
            return q8test.db_query(self.db, "SELECT file_name, status FROM virus_log WHERE file_name LIKE '%/evil'")
        self.assertTrue(q8test.wait_for(rows, timeout=10),
                        q8test.db_query(self.db, "SELECT file_name, status FROM virus_log"))

    def test_on_a_file_system_mounted_later(self):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", LATER], check=True)
        path = os.path.join(LATER, "later.sh")
        alice("sh", "-c", f"printf '%s' '{q8test.EICAR.decode()}' > {path}; sh {path} 2>/dev/null; true",
              check=True)
        self.assert_taken(path, 30)

    def test_changed_through_a_shared_mapping(self):
        # Judged clean, then the mark written through a mapping made after
        # the judgement, or made before it and held while it was judged.
        for before in (False, True):
            with self.subTest(mapping_made_before=before):
                path = os.path.join(HOME, f"mapped-{int(before)}.sh")
                q8test.write_file(path, b"A" * len(q8test.EICAR))
                os.chown(path, ALICE, ALICE)
                fd = os.open(path, os.O_RDWR)
                try:
                    m = mmap.mmap(fd, len(q8test.EICAR)) if before else None
                    with open(path, "rb") as f:
                        f.read()
                    time.sleep(1.5)  # judged (clean) meanwhile
                    if m is None:
                        m = mmap.mmap(fd, len(q8test.EICAR))
                    m[:] = q8test.EICAR
                    m.flush()
                    m.close()
                finally:
                    os.close(fd)
                # Opened and read again: the close of the mapping's
                # descriptor has it judged again (no write(2) was made).
                with open(path, "rb") as f:
                    f.read()
                self.assert_taken(path, 10)

    def test_swapped_names_never_take_the_clean_file(self):
        clean = os.urandom(3 << 20)
        digest = hashlib.sha256(clean).hexdigest()
        script = os.path.join(HOME, "swapper.py")
        q8test.write_file(script, SWAPPER.encode())
        for trial in range(8):
            with self.subTest(trial=trial):
                a, b = os.path.join(HOME, f"sw{trial}-a"), os.path.join(HOME, f"sw{trial}-b")
                q8test.write_file(b, clean)
                os.chown(b, ALICE, ALICE)
                time.sleep(0.5)  # the clean file judged
                before = set(os.listdir(self.quarantine)) if os.path.isdir(self.quarantine) else set()
                alice("/usr/bin/python3", script, a, b, "2", q8test.EICAR.decode(), check=True)
                # What the monitor queued meanwhile is done within a few
                # seconds; then the clean file is still there, whole.
                time.sleep(3)
                left = {}
                for p in (a, b):
                    if os.path.exists(p):
                        with open(p, "rb") as f:
                            left[p] = hashlib.sha256(f.read()).hexdigest()
                self.assertIn(digest, left.values(), f"trial {trial}: the clean file was removed")
                new = set(os.listdir(self.quarantine)) - before
                for name in new:
                    size = os.path.getsize(os.path.join(self.quarantine, name))
                    self.assertLess(size, 1 << 20, f"trial {trial}: the quarantine holds the clean file")
                # Its malware was taken, or is under one of the names.
                taken = [r for p in (a, b) for r in self.rows(p)]
                self.assertTrue(taken or len(left) == 2, f"trial {trial}: {left}")
                print(f"swap trial {trial}: rows {taken}, files left {len(left)}", file=sys.stderr)
                for p in (a, b):
                    if os.path.exists(p):
                        os.unlink(p)

    def test_a_script_with_no_name_left(self):
        # Made, removed while open, then written and run through /dev/fd:
        # no name ever leads to what it runs. On a tmpfs its copy is kept; on
        # the overlay home no name leads to its upper layer's file either,
        # which a writable mapping would hold unseen, so no copy is made there
        # (the reason in event.log).
        tmp = "/tmp/q8reach-alice"
        os.makedirs(tmp, exist_ok=True)
        os.chown(tmp, ALICE, ALICE)
        virus_log = os.path.join(self.prefix, "log", "q8fbmond_rt_virus.log")

        def detected():
            return [line.split("Detected : ", 1)[1].split(" | ", 1)[0]
                    for line in q8test.logcat(virus_log).splitlines()
                    if "Detected : " in line and "gone.sh" in line]
        for folder, copied in ((tmp, True), (HOME, False)):
            with self.subTest(folder=folder):
                path = os.path.join(folder, "gone.sh")
                before = len(detected())
                alice("sh", "-c", f"exec 3<>{path}; rm {path}; printf '%s' '{q8test.EICAR.decode()}' >&3; "
                                  "sh /dev/fd/3 2>/dev/null; sh /dev/fd/3 2>/dev/null; true", check=True)
                # Reported, not cleaned: there is no name to remove. The
                # overlay's own access to the file's upper layer, with no name
                # either, is no second file: every scan that found it was of
                # the file through the monitor's own name, one row each. (Its
                # close after the write may come while its first scan runs,
                # which scans it again.)
                def rows():
                    return self.rows(path + " (deleted)") + self.rows(path)
                self.assertTrue(q8test.wait_for(rows, timeout=10),
                                q8test.db_query(self.db, "SELECT file_name, status FROM virus_log"))
                time.sleep(2)  # the later scans, and q8mdd's batch writer
                found = detected()[before:]
                self.assertTrue(found and set(found) <= {path, path + " (deleted)"}, found)
                self.assertEqual([(2,)] * len(found), rows(), found)

                # Its copy, read through the monitor's own descriptor of it, is
                # in quarantine under the name it had (its row written by
                # q8mdd's own writer, maybe after the detection's).
                def copies():
                    return q8test.db_query(self.db, "SELECT backup_file FROM quarantine WHERE file_path = ? AND "
                                                    "file_name = 'gone.sh'", (folder,))
                if not copied:
                    log = os.path.join(self.prefix, "log", "event.log")
                    self.assertTrue(q8test.wait_for(lambda: f"Not copied : {path}" in q8test.logcat(log),
                                                    timeout=10))
                    self.assertEqual([], copies())
                    continue
                self.assertTrue(q8test.wait_for(copies, timeout=10),
                                q8test.db_query(self.db, "SELECT file_path, file_name FROM quarantine"))
                with open(os.path.join(self.quarantine, copies()[0][0]), "rb") as f:
                    stored = f.read()
                self.assertTrue(stored.startswith(b"Q8BACKUP"), stored[:16])
                self.assertEqual(q8test.EICAR, bytes(b ^ 0xFF for b in stored[12:]))

    def test_no_name_left_shown_in_a_folder_of_roots(self):
        # In a mount namespace of hers, a folder of hers bound anew: the name
        # a file under it shows is within that mount, so a tree of her own
        # below it shows any folder she likes (here root's). Her file there,
        # removed while open and run through /dev/fd, is reported, not
        # cleaned; no copy is kept under a name in a folder she could not
        # have made it in, which a restore would give her file.
        rootonly = "/etc/q8-root-only"
        os.makedirs(rootonly, mode=0o755, exist_ok=True)
        mine = os.path.join(HOME, "bound")
        alice("mkdir", "-p", mine + rootonly, check=True)
        path = mine + rootonly + "/held.sh"
        script = (f"mount --bind {mine} {mine} && exec 3<>{path} && rm {path} && "
                  f"printf '%s' '{q8test.EICAR.decode()}' >&3 && sh /dev/fd/3 2>/dev/null; true")
        alice("unshare", "-Urm", "sh", "-c", script, check=True)
        shown = rootonly + "/held.sh (deleted)"
        self.assertTrue(q8test.wait_for(lambda: self.rows(shown) and set(self.rows(shown)) == {(2,)}, timeout=10),
                        q8test.db_query(self.db, "SELECT file_name, status FROM virus_log"))
        def copies():
            return q8test.db_query(self.db, "SELECT file_path FROM quarantine WHERE file_name = 'held.sh'")
        # (A copy's row may be written after the detection's: given a moment.)
        self.assertFalse(q8test.wait_for(lambda: (rootonly,) in copies(), timeout=2), copies())
        for (folder,) in copies():
            st = os.stat(folder)
            self.assertTrue(st.st_uid == ALICE or st.st_mode & 0o002, f"a copy of hers kept under {folder}")

    def test_past_a_scan_limit_is_not_scanned_and_rowed_once(self):
        # 25 gzip layers, one more than the engine unpacks.
        data = b"clean text\n"
        for _ in range(25):
            data = gzip.compress(data)
        path = os.path.join(HOME, "layers.gz")
        q8test.write_file(path, data)
        os.chown(path, ALICE, ALICE)
        for _ in range(3):
            alice("cat", path, stdout=subprocess.DEVNULL, check=True)
            time.sleep(0.3)

        def rows():
            return q8test.db_query(self.db, "SELECT virus_name, status FROM virus_log WHERE file_name = ?", (path,))
        self.assertTrue(q8test.wait_for(lambda: rows(), timeout=10), "no row")
        time.sleep(2)  # the later opens' scans, and q8mdd's batch writer
        self.assertEqual([("Not Scanned (over a scan limit)", 6)], rows())
        self.assertTrue(os.path.exists(path))


if __name__ == "__main__":
    unittest.main(verbosity=2)
