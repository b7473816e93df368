"""q8mdd's socket under abusive clients: stalled and idle connections do not
keep others waiting, garbage does not flood the log, odd request ids get the
unknown-request reply; the daemons' socket names under a user who keeps
taking them: every start comes up, and what a start killed before it took its
name left is removed at the next; and a user's server at the names while the
daemons are down: root's clients send it nothing."""

import os
import re
import select
import shutil
import socket
import stat
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

AGENT_SOCK = "/tmp/.q8md_agentd.sock"
SOCKETS = {"q8mdd": q8test.DAEMON_SOCK, "q8md-agentd": AGENT_SOCK}
FRAME_DEADLINE = 5.0  # the server's whole-frame deadline, in seconds
IDLE_TIMEOUT = 8      # set through SocketIdleTimeout for this test (default 300 s)
SLOTS = 5


def connect():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(q8test.DAEMON_SOCK)
    return s


def closed_by_server(s, timeout):
    """True when the server ends the connection within the time."""
    s.settimeout(timeout)
    try:
        return s.recv(1) == b""
    except (socket.timeout, ConnectionResetError):
        return False


class Trickler(threading.Thread):
    """Sends one byte of a request every 9 s until the server drops it."""

    def __init__(self):
        super().__init__(daemon=True)
        self.s = connect()
        self.stop = threading.Event()

    def run(self):
        for b in q8test.frame(11):
            try:
                self.s.send(bytes([b]))
            except OSError:
                return
            if self.stop.wait(9):
                return


class SocketAbuse(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        q8test.set_conf(cls.conf, LogLevel=5, SocketIdleTimeout=IDLE_TIMEOUT)
        # Once the engine runs the daemon's start-up lines are all written, so
        # the line counts below see only what the tests cause.
        q8test.start_q8mdd(cls.prefix, cls.conf, engine=True)
        cls.event = os.path.join(cls.prefix, "log", "event.log")
        cls.network = os.path.join(cls.prefix, "log", "network.log")

    @classmethod
    def tearDownClass(cls):
        q8test.kill_daemon()

    def timed_request(self, ptype=11):
        """Seconds until a request on a new connection is answered; a refused
        connection (no free slot) is retried."""
        t0 = time.monotonic()
        while time.monotonic() - t0 < 30:
            c = q8test.Client(timeout=30)
            try:
                start, rtype, _ = c.request(ptype)
                self.assertEqual((b"#", ptype + 1), (start, rtype))
                return time.monotonic() - t0
            except (EOFError, ConnectionResetError, BrokenPipeError):
                time.sleep(0.1)
            finally:
                c.close()
        self.fail("no answer within 30 s")

    def test_stalled_and_idle_connections_do_not_hold_others(self):
        trickler = Trickler()
        trickler.start()
        idle = [connect() for _ in range(SLOTS - 1)]
        t0 = time.monotonic()
        try:
            # All five slots taken: the server must not watch a sixth connection;
            # it is closed at once. The stalled frame goes at its deadline, and
            # then a waiting client is served.
            sixth = connect()
            self.assertTrue(closed_by_server(sixth, 2), "a sixth connection is refused")
            sixth.close()
            waited = self.timed_request()
            self.assertLess(waited, FRAME_DEADLINE + 1.5)
            self.assertTrue(closed_by_server(trickler.s, 1), "the trickling client was dropped")
            # With a slot free, requests are answered at once while the idle
            # connections still hold the others.
            for _ in range(3):
                self.assertLess(self.timed_request(), 1.0)
            for s in idle:
                self.assertTrue(closed_by_server(s, IDLE_TIMEOUT + 3), "an idle connection is closed")
            self.assertGreater(time.monotonic() - t0, IDLE_TIMEOUT - 1)
        finally:
            trickler.stop.set()
            for s in idle:
                s.close()
        text = q8test.logcat(self.network)
        self.assertIn("frame not complete within 5000 ms", text)
        self.assertIn(f"connection idle for {IDLE_TIMEOUT * 1000} ms : closed", text)
        self.assertIn("no free client slot", text)

    def test_garbage_writes_a_handful_of_lines(self):
        def count():
            return sum(len(q8test.logcat(p).splitlines()) for p in (self.event, self.network))

        before = count()
        c = q8test.Client()
        c.send_raw(b"A" * (1024 * 1024))
        # Still open after the garbage: a request after it (once the left-over
        # bytes make one more bad header) is answered.
        c.send_raw(b"A" * 5 + q8test.frame(11))
        start, rtype, _ = c.reply()
        self.assertEqual((b"#", 12), (start, rtype))
        c.close()
        self.assertTrue(q8test.wait_for(
            lambda: "more such headers on this connection" in q8test.logcat(self.event)))
        self.assertLessEqual(count() - before, 5)
        self.assertIn("'#' Flag is not started : 116508 more such headers on this connection",
                      q8test.logcat(self.event))

    def test_request_ids_at_the_int32_edges_get_the_unknown_request_reply(self):
        c = q8test.Client()
        try:
            for ptype in (-2**31, 2**31 - 1, -1, 0):
                with self.subTest(ptype=ptype):
                    c.send_raw(struct.pack("=cii", b"#", ptype, 0))
                    self.assertEqual(b"\0" * 9, c.recv_exact(9))
        finally:
            c.close()


# Run by an ordinary user: makes a folder holding the file "kept" at each
# path on its command line again as soon as it is gone, for ever.
SQUATTER = """
import os, sys
while True:
    for path in sys.argv[1:]:
        try:
            os.mkdir(path)
            with open(os.path.join(path, "kept"), "w") as f:
                f.write("theirs\\n")
        except OSError:
            pass
"""
# Trials of each way to start under the user's loops.
LOOP_TRIALS = 10
# How long a loop's first folders and a daemon started by hand are waited for:
# the loops keep the processors busy, and on a loaded machine each round is
# slow; a start that does not come up at all is what is looked for.
LOOP_WAIT = 60


class SocketNames(unittest.TestCase):
    """While one, then two loops of an ordinary user make a folder at both
    socket names again as soon as it is gone, q8md.sh start, restart and a
    hand start of q8mdd each come up, every time: a daemon puts its socket at
    its name in one rename, so the name is never free for a loop to take.
    What the daemons find there is named in their logs."""

    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.script = os.path.join(cls.prefix, "q8md.sh")
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        # q8mdd does not end on SIGTERM anyway: no grace, to keep the trials quick.
        cls.env = dict(os.environ, Q8_STOP_GRACE="0")
        cls.logs = {q8test.DAEMON_SOCK: os.path.join(cls.prefix, "log", "event.log"),
                    AGENT_SOCK: os.path.join(cls.prefix, "log", "agent.log")}

    def setUp(self):
        self.stderr = []
        self.trial = ""  # which trial runs, for the failure messages
        self.said = ""

    def tearDown(self):
        self.sh("stop")

    def sh(self, verb):
        r = subprocess.run([self.script, verb], capture_output=True, text=True, timeout=120, env=self.env,
                           stdin=subprocess.DEVNULL)
        self.stderr.append(r.stderr)
        self.said = r.stdout + r.stderr  # what the last run said, for the failure messages
        return r

    @staticmethod
    def crash(name):
        """Ends a daemon as a crash would (SIGKILL): its pid file and socket stay."""
        q8test.kill_daemon(f"/var/run/{name}.pid")

    def start(self):
        # After a crash: the start clears what the daemons left and meets the loops' folders.
        self.crash("q8md-agentd")
        self.crash("q8mdd")
        r = self.sh("start")  # 0 only once every daemon runs and has its socket
        self.assertEqual(0, r.returncode, self.trial + r.stdout + r.stderr)
        return ("q8mdd", "q8md-agentd")

    def restart(self):
        r = self.sh("restart")
        self.assertEqual(0, r.returncode, self.trial + r.stdout + r.stderr)
        return ("q8mdd", "q8md-agentd")

    def by_hand(self):
        # Its socket goes as a stop removes it: the loops have the name at once.
        self.crash("q8mdd")
        os.unlink(q8test.DAEMON_SOCK)
        r = subprocess.run([os.path.join(self.prefix, "bin", "q8mdd"), "-f", self.conf], capture_output=True,
                           text=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual((0, ""), (r.returncode, r.stderr), self.trial)
        self.assertTrue(q8test.wait_listening(q8test.DAEMON_SOCK, timeout=LOOP_WAIT),
                        self.trial + "q8mdd does not answer")
        return ("q8mdd",)

    def test_users_loops_at_the_socket_names_keep_no_start_from_coming_up(self):
        # What a killed daemon left (its socket) goes first: the loops take the free names.
        self.assertEqual(0, self.sh("stop").returncode)
        for loops in (1, 2):
            users = [subprocess.Popen(["/usr/bin/python3", "-c", SQUATTER, *SOCKETS.values()],
                                      user=q8test.NOBODY, group=q8test.NOBODY, extra_groups=[],
                                      stdin=subprocess.DEVNULL)
                     for _ in range(loops)]
            try:
                self.assertTrue(q8test.wait_for(lambda: all(os.path.isdir(p) for p in SOCKETS.values()),
                                                timeout=LOOP_WAIT))
                for way in (self.start, self.restart, self.by_hand):
                    for trial in range(LOOP_TRIALS):
                        # The first failure ends the test: a start that does
                        # not come up waits half a minute.
                        self.trial = f"{loops} loop(s), {way.__name__}, trial {trial + 1}: "
                        for name in way():
                            st = os.lstat(SOCKETS[name])
                            self.assertTrue(stat.S_ISSOCK(st.st_mode) and st.st_uid == 0,
                                            self.trial + name + ": " + self.said)
                            self.assertEqual(0o600, st.st_mode & 0o777, self.trial + name)
                        r = q8test.q8pkt(11)
                        self.assertTrue(r.stdout.startswith("type=12 "), self.trial + r.stdout + r.stderr)
            finally:
                for user in users:
                    user.kill()
                    user.wait()
            self.assertEqual(0, self.sh("stop").returncode)
            self.assert_named_and_kept()

    def test_a_start_removes_the_sockets_a_killed_start_left_beside_the_names(self):
        # A daemon killed between binding its socket under a new name beside
        # the fixed one and putting it at the name leaves it there: root's
        # socket at "<name>.new-<12 hex digits>". Made here as such a start
        # made it, beside a user's socket at a name of that shape.
        def bound(path, uid=None):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(path)
            s.close()
            if uid is not None:
                os.lchown(path, uid, uid)
            return path
        left = [bound(p + ".new-0123456789ab") for p in SOCKETS.values()]
        users = bound(q8test.DAEMON_SOCK + ".new-00000000cafe", q8test.NOBODY)
        self.start()
        for path in left:
            self.assertFalse(os.path.lexists(path), path)
            log = q8test.logcat(self.logs[path[:-len(".new-0123456789ab")]], check=True)
            self.assertIn(f"{path}: stale socket of an earlier start removed", log)
        self.assertEqual(q8test.NOBODY, os.lstat(users).st_uid, "the user's socket stays")
        os.unlink(users)
        self.assertEqual([], [e for e in os.listdir("/tmp") if ".new-" in e])

    def assert_named_and_kept(self):
        # Each daemon found the loops' folders at its name and said so;
        # everything of theirs that was moved aside is named (by q8md.sh or
        # a daemon) and kept as it was; nothing of the daemons' is left
        # beside the names.
        texts = {path: q8test.logcat(log, check=True) for path, log in self.logs.items()}
        for path, text in texts.items():
            self.assertRegex(text, rf"{re.escape(path)}: (an empty folder|a folder) of uid {q8test.NOBODY} "
                                   "was in the way", path)
        said = "".join(self.stderr) + "".join(texts.values())
        for entry in os.listdir("/tmp"):
            if not entry.startswith((".q8mdd.sock.", ".q8md_agentd.sock.")):
                continue
            aside = os.path.join("/tmp", entry)
            self.assertNotIn(".new-", entry, "a daemon's socket left under the name it was bound at")
            self.assertIn(f" was in the way; moved aside to {aside}\n", said)
            self.assertEqual(q8test.NOBODY, os.lstat(aside).st_uid, aside)
            shutil.rmtree(aside)
        for path in SOCKETS.values():
            q8test.remove_user_folder(path)


# Run by an ordinary user: listens at argv[1] and, for each connection, reads
# until the client closes and prints how many bytes it sent.
USER_SERVER = """
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o777)
s.listen(8)
print("listening", flush=True)
while True:
    c, _ = s.accept()
    n = 0
    while True:
        b = c.recv(65536)
        if not b:
            break
        n += len(b)
    c.close()
    print(n, flush=True)
"""


class UserServer:
    """A server of uid NOBODY at a path; what each of its clients sent."""

    def __init__(self, path):
        self.proc = subprocess.Popen(["/usr/bin/python3", "-c", USER_SERVER, path], user=q8test.NOBODY,
                                     group=q8test.NOBODY, extra_groups=[], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, text=True)
        if self.next_line() != "listening":
            raise AssertionError(f"no user's server at {path}")

    def next_line(self, timeout=30):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        return self.proc.stdout.readline().strip() if ready else None

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


class UsersServerAtTheNames(unittest.TestCase):
    """While the daemons are down an ordinary user binds a server of theirs at
    both socket names. Root's q8pkt sends it nothing, not even the header of
    a request that carries the update proxy's settings, and exits 2 naming the
    user; q8fbmond's client of q8mdd and q8mdd's client of the agent send it
    nothing either."""

    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")
        q8test.set_conf(cls.conf, LogLevel=5)

    @classmethod
    def tearDownClass(cls):
        q8test.kill_daemon()

    def test_root_clients_send_a_users_server_nothing(self):
        for path in SOCKETS.values():
            if os.path.lexists(path):
                os.unlink(path)
        servers = {path: UserServer(path) for path in SOCKETS.values()}
        try:
            # Request 130 with the proxy "proxy:8080" and a password in it.
            body = (struct.pack("=ii", 1, 8080) + b"http://user:secret@proxy".ljust(512, b"\0")).hex()
            for path, server in servers.items():
                with self.subTest(path=path):
                    args = [130, body] if path == q8test.DAEMON_SOCK else ["--socket", path, 130, body]
                    r = q8test.q8pkt(*args)
                    self.assertEqual(2, r.returncode, r.stdout + r.stderr)
                    self.assertEqual("", r.stdout)
                    self.assertEqual(f"q8pkt: {path} is held by uid {q8test.NOBODY} (pid {server.proc.pid}), "
                                     "not root: nothing sent\n", r.stderr)
                    self.assertEqual("0", server.next_line(), "bytes q8pkt sent the user's server")

            # q8fbmond's client of q8mdd.
            probe = subprocess.run([os.path.join(q8test.BUILD, "tests", "q8fbmon_probe"), "net", "--socket",
                                    q8test.DAEMON_SOCK], input="sysinfo support_fanotify\n", capture_output=True,
                                   text=True, timeout=60, cwd="/tmp")
            self.assertIn("value=untouched\nresult=-1\n", probe.stdout)
            self.assertEqual("0", servers[q8test.DAEMON_SOCK].next_line(), "bytes q8fbmond's client sent")

            # q8mdd's client of the agent: q8mdd runs (the user's server at its
            # name is gone, so that only q8mdd answers there), and an update
            # run asks the agent to start the download.
            servers.pop(q8test.DAEMON_SOCK).close()
            os.unlink(q8test.DAEMON_SOCK)
            q8test.start_q8mdd(self.prefix, self.conf)
            q8test.db_execute(self.db, "UPDATE vupdate SET how2update = 1, dir_path = '/opt/mirror' WHERE no = 1")
            _, rtype, rbody = q8test.request(31)
            self.assertEqual((32, 0), (rtype, struct.unpack_from("=i", rbody)[0]))
            self.assertEqual("0", servers[AGENT_SOCK].next_line(), "bytes q8mdd sent the user's agent")
            network = os.path.join(self.prefix, "log", "network.log")
            self.assertTrue(q8test.wait_for(
                lambda: f"server refused : uid {q8test.NOBODY} pid {servers[AGENT_SOCK].proc.pid}"
                in q8test.logcat(network)))
        finally:
            for server in servers.values():
                server.close()
            q8test.kill_daemon()
        for path in SOCKETS.values():
            if os.path.lexists(path):
                os.unlink(path)


if __name__ == "__main__":
    unittest.main(verbosity=2)
