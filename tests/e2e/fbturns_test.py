"""q8fbmond (cure and quarantine on, as installed) with q8mdd, each scan
made to take 200 ms by the stand-in engine: alice's 400 files wait in her
turn, and her one open of bob's file, which he still holds writable, does
not move his close-after-write into her turn; her opens of 400 of his files
by processes that have ended before the monitor reads them wait in no turn
of his; 400 files she writes as 400 ids of a user namespace of hers wait in
her one turn; a file judged clean while a
writable shared mapping of it was held (its descriptor closed) is never
taken as clean, and the mapping's release has it judged again; every
ignore mark the monitor places lets the kernel evict its file."""

import mmap
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

ALICE, BOB = 4511, 4512
AHOME, BHOME = "/home/alice", "/home/bob"
# Each scan of the stand-in engine sleeps this long: alice's files keep her
# four workers busy for at least FLOOD * SCAN_MS / 4 ms, whatever the
# machine's speed.
SCAN_MS = 200
FLOOD = 400
# bob's files that alice may read, made before the monitor starts (none of
# them judged yet).
SHELF = os.path.join(BHOME, "shelf")

# Opens each file named on its command line once, each in a child of its own
# that the parent reaps before the next.
OPENER = """import os, sys
for path in sys.argv[1:]:
    pid = os.fork()
    if pid == 0:
        os.close(os.open(path, os.O_RDONLY))
        os._exit(0)
    os.waitpid(pid, 0)
"""

# In a user namespace of its own (its ids mapped by root from outside, as
# newuidmap maps a user's subordinate ids): each of N children takes id i of
# the namespace, writes its file and stays until stdin ends; "written" once
# every file is closed.
NS_WRITER = """import ctypes, os, sys
folder, n = sys.argv[1], int(sys.argv[2])
if ctypes.CDLL(None, use_errno=True).unshare(0x10000000) != 0:
    raise OSError(ctypes.get_errno(), "unshare")
print("unshared", flush=True)
sys.stdin.readline()
r, w = os.pipe()
done_r, done_w = os.pipe()
for i in range(1, n + 1):
    if os.fork() == 0:
        os.close(w)
        os.setresgid(i, i, i)
        os.setresuid(i, i, i)
        with open(f"{folder}/u{i}", "wb") as f:
            f.write(os.urandom(64))
        os.write(done_w, b".")
        os.read(r, 1)
        os._exit(0)
for _ in range(n):
    os.read(done_r, 1)
print("written", flush=True)
sys.stdin.readline()
"""
# Where root maps the namespace's ids.
NS_IDS = 300000

# FAN_MARK_EVICTABLE, as /proc/PID/fdinfo shows a mark's flags.
MARK_EVICTABLE = 0x200

# bob's writer: opens his file for writing, writes half of it, prints
# "open", waits for a line, writes the rest, closes it and prints the
# monotonic time of the close.
BOB_WRITER = """import os, sys, time
path, data = sys.argv[1], sys.argv[2].encode()
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
os.write(fd, data[:10])
print("open", flush=True)
sys.stdin.readline()
os.write(fd, data[10:])
os.close(fd)
print(time.monotonic(), flush=True)
"""

# Maps its file writable and shared, closes the descriptor, prints "mapped",
# waits for a line (meanwhile the file is judged, the mapping held), stores
# the mark through the mapping and ends without unmapping.
MAPPER = """import mmap, os, sys
path, data = sys.argv[1], sys.argv[2].encode()
fd = os.open(path, os.O_RDWR)
m = mmap.mmap(fd, len(data))
os.close(fd)
print("mapped", flush=True)
sys.stdin.readline()
m[:] = data
m.flush()
os._exit(0)
"""


def as_uid(uid):
    def drop():
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
    return drop


def run_as(uid, *argv, **kw):
    return subprocess.run(list(argv), preexec_fn=as_uid(uid), stdin=subprocess.DEVNULL, check=True, **kw)


def ignore_marks(pid):
    """(flags, ignored mask) of every inode mark of the monitor's fanotify groups."""
    out = []
    fds = f"/proc/{pid}/fdinfo"
    for fd in os.listdir(fds):
        try:
            with open(os.path.join(fds, fd)) as f:
                text = f.read()
        except OSError:
            continue
        for line in text.splitlines():
            if line.startswith("fanotify ino:"):
                fields = dict(kv.split(":", 1) for kv in line.split()[1:] if ":" in kv)
                out.append((int(fields.get("mflags", "0"), 16), int(fields.get("ignored_mask", "0"), 16)))
    return out


class Turns(q8test.MonitorCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for home, uid in ((AHOME, ALICE), (BHOME, BOB)):
            os.makedirs(home, exist_ok=True)
            os.chown(home, uid, uid)
            os.chmod(home, 0o755)
        os.makedirs(SHELF, exist_ok=True)
        for i in range(FLOOD):
            q8test.write_file(os.path.join(SHELF, f"s{i}"), os.urandom(64))
        for name in os.listdir(SHELF) + [""]:
            os.chown(os.path.join(SHELF, name), BOB, BOB)
            os.chmod(os.path.join(SHELF, name), 0o755 if not name else 0o644)
        q8test.write_engine_cfg(cls.prefix, test_scan_delay_ms=SCAN_MS)
        cls.proc = q8test.start_monitor(cls.prefix, cls.db, realtime_cure_option=1, realtime_move_quarantine=1)

    def rows(self, path):
        # (A scan that met the file while it was being written may also have
        # left a row saying it could not read it whole.)
        return q8test.db_query(self.db, "SELECT status FROM virus_log WHERE file_name = ?", (path,))

    def assert_taken_in_his_turn(self, path, limit, closed, backlog_short):
        """bob's file at path, closed at closed, is removed with its row before
        limit seconds, by when the backlog ahead of him in a shared turn would
        still hold it: long before, which no machine's speed can shorten."""
        self.assertGreater(limit, 5, backlog_short)
        self.assertTrue(q8test.wait_for(lambda: not os.path.lexists(path) and (3,) in self.rows(path),
                                        timeout=limit, step=0.02),
                        f"bob's file there {os.path.lexists(path)}, rows {self.rows(path)}")
        print(f"bob's file taken {time.monotonic() - closed:.2f} s after his close", file=sys.stderr)

    def test_her_open_of_his_file_leaves_his_close_in_his_turn(self):
        flood = os.path.join(AHOME, "flood")
        run_as(ALICE, "/usr/bin/python3", "-c",
               "import os, sys\nos.mkdir(sys.argv[1])\n"
               "for i in range(int(sys.argv[2])):\n"
               "    with open(f'{sys.argv[1]}/f{i}', 'wb') as f: f.write(os.urandom(64))\n",
               flood, str(FLOOD))
        # From here on her files keep her workers busy for at least this long.
        backlog = FLOOD * SCAN_MS / 1000 / 4
        queued = time.monotonic()
        script = os.path.join(BHOME, "writer.py")
        q8test.write_file(script, BOB_WRITER.encode())
        path = os.path.join(BHOME, "held.com")
        bob = subprocess.Popen(["/usr/bin/python3", script, path, q8test.EICAR.decode()], preexec_fn=as_uid(BOB),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual("open", bob.stdout.readline().strip())
            # His open is judged in his turn (the file is held writable: no
            # mark); then alice opens his file once, which queues it in hers.
            time.sleep(3 * SCAN_MS / 1000)
            run_as(ALICE, "cat", path, stdout=subprocess.DEVNULL)
            time.sleep(0.5)
            bob.stdin.write("\n")
            bob.stdin.flush()
            closed = float(bob.stdout.readline())
        finally:
            bob.stdin.close()
            bob.wait(timeout=30)
            bob.stdout.close()
        # Taken in his own turn: long before her files are done, which no
        # machine's speed can shorten.
        self.assert_taken_in_his_turn(path, queued + backlog - closed, closed, "alice's backlog did not outlast bob's close")

    def test_her_opens_of_his_files_by_ended_processes_wait_in_no_turn_of_his(self):
        script = os.path.join(AHOME, "opener.py")
        q8test.write_file(script, OPENER.encode())
        # The monitor reads her opens only once every process that made one
        # has ended and been reaped.
        os.kill(self.proc.pid, signal.SIGSTOP)
        try:
            run_as(ALICE, "/usr/bin/python3", script, *sorted(os.path.join(SHELF, n) for n in os.listdir(SHELF)))
        finally:
            os.kill(self.proc.pid, signal.SIGCONT)
        backlog = FLOOD * SCAN_MS / 1000 / 4
        queued = time.monotonic()
        path = os.path.join(BHOME, "after-her-opens.com")
        run_as(BOB, "/usr/bin/python3", "-c", f"open({path!r}, 'wb').write({q8test.EICAR!r})")
        closed = time.monotonic()
        self.assert_taken_in_his_turn(path, queued + backlog - closed, closed, "her opens' backlog did not outlast bob's close")

    def test_her_namespace_ids_share_her_turn(self):
        script = os.path.join(AHOME, "ns_writer.py")
        q8test.write_file(script, NS_WRITER.encode())
        folder = os.path.join(AHOME, "ns-flood")
        os.makedirs(folder, exist_ok=True)
        os.chmod(folder, 0o777)
        w = subprocess.Popen(["/usr/bin/python3", script, folder, str(FLOOD)], preexec_fn=as_uid(ALICE),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual("unshared", w.stdout.readline().strip())
            for kind in ("uid", "gid"):
                with open(f"/proc/{w.pid}/{kind}_map", "w") as f:
                    f.write(f"0 {NS_IDS} {FLOOD + 1}\n")
            # Her files, each in a turn of its own, would take all five
            # workers at least this long from her first write on.
            first = time.monotonic()
            backlog = FLOOD * SCAN_MS / 1000 / 5
            w.stdin.write("\n")
            w.stdin.flush()
            self.assertEqual("written", w.stdout.readline().strip())
            queued = first
            path = os.path.join(BHOME, "after-her-ids.com")
            run_as(BOB, "/usr/bin/python3", "-c", f"open({path!r}, 'wb').write({q8test.EICAR!r})")
            closed = time.monotonic()
            self.assert_taken_in_his_turn(path, queued + backlog - closed, closed, "her files' backlog did not outlast bob's close")
        finally:
            w.stdin.close()
            w.wait(timeout=30)
            w.stdout.close()

    def test_judged_clean_while_a_writable_mapping_is_held(self):
        script = os.path.join(BHOME, "mapper.py")
        q8test.write_file(script, MAPPER.encode())
        tmp = "/tmp/bob"
        os.makedirs(tmp, exist_ok=True)
        os.chown(tmp, BOB, BOB)
        for folder, opened in ((BHOME, False), (BHOME, True), (tmp, False), (tmp, True)):
            with self.subTest(folder=folder, opened_again=opened):
                path = os.path.join(folder, f"mapped-{int(opened)}.sh")
                run_as(BOB, "/usr/bin/python3", "-c",
                       f"open({path!r}, 'wb').write(b'A' * {len(q8test.EICAR)})")
                m = subprocess.Popen(["/usr/bin/python3", script, path, q8test.EICAR.decode()],
                                     preexec_fn=as_uid(BOB), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
                try:
                    self.assertEqual("mapped", m.stdout.readline().strip())
                    run_as(BOB, "cat", path, stdout=subprocess.DEVNULL)
                    time.sleep(1.5)  # judged (clean) while the mapping is held
                    m.stdin.write("\n")
                    m.stdin.flush()
                finally:
                    m.stdin.close()
                    m.wait(timeout=30)
                    m.stdout.close()
                # The mapping's release alone has it judged again; opened
                # once a second, it is judged at its opens as well.
                end = time.monotonic() + 10
                while opened and os.path.exists(path) and time.monotonic() < end:
                    try:
                        run_as(BOB, "cat", path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    except subprocess.CalledProcessError:
                        pass
                    time.sleep(1)
                self.assertTrue(q8test.wait_for(lambda: not os.path.lexists(path) and (3,) in self.rows(path),
                                                timeout=max(0.5, end - time.monotonic())),
                                f"{path}: there {os.path.lexists(path)}, rows {self.rows(path)}")

    def test_ignore_marks_are_evictable(self):
        folder = os.path.join(BHOME, "clean")
        run_as(BOB, "/usr/bin/python3", "-c",
               "import os, sys\nos.mkdir(sys.argv[1])\n"
               "for i in range(20):\n"
               "    with open(f'{sys.argv[1]}/c{i}', 'wb') as f: f.write(b'clean %d' % i)\n", folder)
        def marks():
            return [(flags, mask) for flags, mask in ignore_marks(self.proc.pid) if mask]
        self.assertTrue(q8test.wait_for(lambda: len(marks()) >= 20, timeout=30), marks())
        pinned = [m for m in marks() if not m[0] & MARK_EVICTABLE]
        self.assertEqual([], pinned, "ignore marks that pin their inodes")


if __name__ == "__main__":
    unittest.main(verbosity=2)
