"""q8mdd's socket under abusive clients: stalled and idle connections do not
keep others waiting, garbage does not flood the log, odd request ids get the
unknown-request reply."""

import os
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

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


if __name__ == "__main__":
    unittest.main(verbosity=2)
