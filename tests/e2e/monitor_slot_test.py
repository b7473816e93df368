"""q8mdd keeps a client slot for the real-time monitor: with five other root
clients holding every general slot (and a sixth refused), q8fbmond still
connects and its requests are answered."""

import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

SLOTS = 5


def closed_by_server(s, timeout):
    s.settimeout(timeout)
    try:
        return s.recv(1) == b""
    except (socket.timeout, ConnectionResetError):
        return False


class MonitorSlot(q8test.MonitorCase):
    def test_monitor_answered_while_five_tools_hold_the_other_slots(self):
        tools = []
        try:
            for i in range(SLOTS):
                c = q8test.Client(timeout=30)
                tools.append(c)
                start, rtype, _ = c.request(11)  # served: it holds a slot
                self.assertEqual((b"#", 12), (start, rtype), i)
            sixth = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sixth.connect(q8test.DAEMON_SOCK)
            self.assertTrue(closed_by_server(sixth, 5), "a sixth tool finds no slot")
            sixth.close()

            before = q8test.events(self.db, q8test.CODE_REALTIME_ON)
            type(self).proc = q8test.start_monitor(self.prefix, self.db, wait=False)
            self.assertTrue(q8test.wait_for(lambda: q8test.events(self.db, q8test.CODE_REALTIME_ON) > before,
                                            timeout=30), "the monitor's requests were answered")
            # The five tools were not displaced.
            for i, c in enumerate(tools):
                start, rtype, _ = c.request(11)
                self.assertEqual((b"#", 12), (start, rtype), i)
        finally:
            for c in tools:
                c.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
