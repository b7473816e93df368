"""Root's scans read the tree they opened: while a q8mdd job or root's
q8scan walks alice's home, alice watches her folders and a file with inotify
and, the moment the walk opens each (and holds it: the engine's test pause
between an open and its event), renames one folder away, swaps another for a
link to where she moved it, moves the file away behind an empty one, and
renames the parent of a folder the walk is in. Every EICAR file is found, in
every run; none is dropped as a link, a missing path or an empty file. A run
in which the racer missed a target's window (a busy machine let the walk go
on before it acted) is checked all the same but not counted: the run is done
again until RUNS runs raced every target. A root
alice turns into a link of hers is not followed (it is reported not
scanned), and /proc, however reached, is passed over unread."""

import os
import shutil
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

EICAR = q8test.EICAR
ALICE = 4321
HOME = "/home/alice"
OPEN_DELAY_MS = 50
# An open held longer than this is the walk's (q8mdd's directory count opens,
# reads and closes a folder at once).
HELD_MS = 12
RUNS = 10
# Runs in all, counted or not: the racer must act within the walk's pause,
# which processors shared with other work can make it miss now and then.
MAX_RUNS = 4 * RUNS
TARGETS = ["d1", "d2", "d3/sub", "f.com"]
SCAN_STANDBY = 1

# Runs as alice: watches the targets, and acts on each once it has been held
# open for HELD_MS. Prints "ready", then, once all are done or its standard
# input ends (the walk is over), the targets it acted on.
RACER = r'''
import ctypes, os, select, struct, sys, time
libc = ctypes.CDLL(None, use_errno=True)
IN_OPEN, IN_CLOSE = 0x20, 0x18
home, held = sys.argv[1], float(sys.argv[2]) / 1000
fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
names = {}
for name in ("d1", "d2", "f.com", "d3/sub"):
    wd = libc.inotify_add_watch(fd, os.path.join(home, name).encode(), IN_OPEN | IN_CLOSE)
    if wd < 0:
        sys.exit("no watch on " + name)
    names[wd] = name
opened = {}  # name -> [opens not yet closed, since]
done = []

def act(name):
    if name == "d3/sub":              # the folder's parent, while the walk is in it
        os.rename(os.path.join(home, "d3"), os.path.join(home, ".moved-d3"))
        return
    path = os.path.join(home, name)
    moved = os.path.join(home, ".moved-" + name)
    os.rename(path, moved)
    if name == "d2":
        os.symlink(moved, path)       # a link where the folder was
    elif name == "f.com":
        open(path, "wb").close()      # an empty file where the file was

print("ready", flush=True)
deadline = time.monotonic() + 60
over = False
while len(done) < len(names) and time.monotonic() < deadline and not over:
    now = time.monotonic()
    waits = [since + held - now for n, (count, since) in opened.items() if count > 0]
    ready = select.select([fd, sys.stdin], [], [], max(0.0, min(waits, default=1.0)))[0]
    over = sys.stdin in ready
    if fd in ready:
        data = os.read(fd, 65536)
        i = 0
        while i < len(data):
            wd, mask, _, size = struct.unpack_from("iIII", data, i)
            i += 16 + size
            name = names.get(wd)
            if name is None or name in done:
                continue
            count, since = opened.get(name, [0, 0.0])
            if mask & IN_OPEN:
                opened[name] = [count + 1, since if count else time.monotonic()]
            elif mask & IN_CLOSE and count:
                opened[name] = [count - 1, since]
    if over:
        break                         # too late: the walk is over
    now = time.monotonic()
    for name, (count, since) in list(opened.items()):
        if count > 0 and now - since >= held and name not in done:
            act(name)
            done.append(name)
print(" ".join(sorted(done)), flush=True)
'''


class WalkRace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")
        q8test.write_engine_cfg(cls.prefix, test_open_delay_ms=OPEN_DELAY_MS)
        q8test.start_q8mdd(cls.prefix, cls.conf, engine=True)
        cls.scan_conf = os.path.join(cls.prefix, "conf", "q8scan-install.conf")
        with open(cls.scan_conf, "w") as f:
            f.write(f"InstallPath={cls.prefix}\n")

    @classmethod
    def tearDownClass(cls):
        q8test.kill_daemon()
        shutil.rmtree(HOME, ignore_errors=True)

    def make_home(self):
        """alice's home: two folders of two EICAR files each, one EICAR file
        and one in a folder below another; the paths where the walk finds
        them."""
        shutil.rmtree(HOME, ignore_errors=True)
        os.makedirs(HOME)
        found = []
        for d in ("d1", "d2"):
            for i in range(2):
                path = os.path.join(HOME, d, f"e{i}.com")
                q8test.write_file(path, EICAR)
                found.append(path)
        q8test.write_file(os.path.join(HOME, "f.com"), EICAR)
        found.append(os.path.join(HOME, "f.com"))
        q8test.write_file(os.path.join(HOME, "d3", "sub", "e.com"), EICAR)
        found.append(os.path.join(HOME, "d3", "sub", "e.com"))
        subprocess.run(["chown", "-R", f"{ALICE}:{ALICE}", HOME], check=True)
        return sorted(found)

    def racer(self):
        proc = subprocess.Popen(["setpriv", f"--reuid={ALICE}", f"--regid={ALICE}", "--clear-groups",
                                 "/usr/bin/python3", "-c", RACER, HOME, str(HELD_MS)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.assertEqual("ready", proc.stdout.readline().strip())
        return proc

    def raced(self, proc):
        """What the racer acted on, once the walk is over."""
        out, _ = proc.communicate(input="", timeout=90)
        return out.split()

    def ints(self, ptype, body=b"", n=1):
        return q8test.request_ints(ptype, body, n)

    def race(self, one_run):
        """Runs one_run (which checks the product and returns what the racer
        acted on) until RUNS runs raced every target; a run whose racer
        missed one is checked as strictly but done again."""
        raced = missed = 0
        for run in range(MAX_RUNS):
            if raced == RUNS:
                break
            try:
                done = one_run()
            except AssertionError as e:
                raise AssertionError(f"run {run}: {e}") from e
            if done == TARGETS:
                raced += 1
            else:
                missed += 1
                print(f"run {run}: the racer acted on {done} only, run again", file=sys.stderr)
        self.assertEqual(RUNS, raced, f"the racer missed a target in {missed} of {raced + missed} runs")

    def test_1_q8mdd_job(self):
        def one_run():
            expected = self.make_home()
            racer = self.racer()
            body = struct.pack("=ii", 0, 1) + (HOME + "|").encode()
            self.assertEqual(0, self.ints(1, body)[0][0])
            self.assertTrue(q8test.wait_for(lambda: self.ints(11, n=2)[0][1] == SCAN_STANDBY, timeout=120,
                                            step=0.05))
            done = self.raced(racer)
            (infected, _, count), text = self.ints(13, struct.pack("=i", 0), n=3)
            paths = sorted(e.split("#")[3] for e in text.decode(errors="replace").split("|") if e)
            self.assertEqual(expected, paths)
            self.assertEqual((len(expected), len(expected)), (infected, count))
            return done
        self.race(one_run)

    def test_2_root_q8scan(self):
        def one_run():
            expected = self.make_home()
            racer = self.racer()
            r = subprocess.run([os.path.join(self.prefix, "bin", "q8scan"), "-f", self.scan_conf, "-s", HOME],
                               capture_output=True, text=True, errors="replace", timeout=120)
            self.assertEqual(0, r.returncode, r.stdout[-2000:])
            done = self.raced(racer)
            for path in expected:
                self.assertIn(f"Infected Virus Path: {path}\n", r.stdout)
            self.assertIn(f"Malicious Count: {len(expected)}\n", r.stdout)
            self.assertIn("Not Scanned Count: 0\n", r.stdout)
            return done
        self.race(one_run)

    def test_3_a_users_link_as_the_root_and_proc(self):
        shutil.rmtree(HOME, ignore_errors=True)
        os.makedirs(HOME)
        os.chown(HOME, ALICE, ALICE)
        # Root's folder, which alice's link points the scans at.
        q8test.write_file("/tmp/roots/e.com", EICAR)
        link = os.path.join(HOME, "docs")
        subprocess.run(["setpriv", f"--reuid={ALICE}", f"--regid={ALICE}", "--clear-groups", "ln", "-s", "/tmp/roots",
                        link], check=True)
        virus_log = os.path.join(self.prefix, "log", "virus.log")
        for root, line in ((link, f"NOT SCANNED : {link} (cannot be read"),
                           ("/proc", "NOT SCANNED : /proc (virtual file system)")):
            with self.subTest(root=root):
                body = struct.pack("=ii", 0, 1) + (root + "|").encode()
                self.assertEqual(0, self.ints(1, body)[0][0])
                self.assertTrue(q8test.wait_for(lambda: self.ints(11, n=2)[0][1] == SCAN_STANDBY, timeout=60,
                                                step=0.05))
                (infected, _, _), _ = self.ints(13, struct.pack("=i", 0), n=3)
                self.assertEqual(0, infected)
                self.assertIn(line, q8test.logcat(virus_log))
                r = subprocess.run([os.path.join(self.prefix, "bin", "q8scan"), "-f", self.scan_conf, "-s", root],
                                   capture_output=True, text=True, errors="replace", timeout=120)
                self.assertEqual(0, r.returncode, r.stdout[-2000:])
                self.assertIn("Malicious Count: 0\nNormal Count: 0\nNot Scanned Count: 1\n", r.stdout)
        self.assertNotIn("/proc/kmsg", q8test.logcat(virus_log))


if __name__ == "__main__":
    unittest.main(verbosity=2)
