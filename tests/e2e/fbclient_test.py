"""The real-time monitor's client of q8mdd: field limits checked before
anything is sent, a server that restarted or answered out of step, a server
that is not root, a server that never answers; and the settings read back
from a running q8mdd as sqlite3 wrote them."""

import os
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402
from q8test import FAKE_SOCK, FakeServer, i32  # noqa: E402


def ok_handler(ptype, body):
    if ptype == 142:
        text = b"a||b|"
        return 143, i32(0, 1, 2) + text
    if ptype == 180:
        return 181, i32(0) + b"support".ljust(128, b"\0")
    return ptype + 1, i32(0)


class Probe:
    """One q8fbmon_probe net process; one request a line."""

    def __init__(self, *options):
        exe = os.path.join(q8test.BUILD, "tests", "q8fbmon_probe")
        self.p = subprocess.Popen([exe, "net", *options], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True, cwd="/tmp")

    def ask(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        out = []
        while True:
            l = self.p.stdout.readline()
            if not l:
                raise AssertionError(f"probe ended during {line!r}: {out}")
            l = l.rstrip("\n")
            if l.startswith("result="):
                return int(l[7:]), out
            out.append(l)

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=30)


class AgainstAFakeServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()

    def test_limits_are_checked_before_sending(self):
        server = FakeServer(ok_handler)
        probe = Probe("--socket", FAKE_SOCK)
        try:
            cases = [
                ("virus @1023n /tmp/x 3", 0, True),
                ("virus @1024n /tmp/x 3", -1, False),
                ("virus EICAR @4095p 3", 0, True),
                ("virus EICAR @4096p 3", -1, False),
                ("quarantine EICAR @1025p 3", 0, True),
                ("quarantine EICAR @4095p 3", 0, True),
                ("quarantine EICAR @4096p 3", -1, False),
                ("sysinfo @62s", 0, True),
                ("sysinfo @63s", -1, False),
            ]
            for line, want, sent in cases:
                before = len(server.requests)
                code, _ = probe.ask(line)
                self.assertEqual(want, code, line)
                self.assertEqual(sent, len(server.requests) == before + 1, line)
            virus = [b for t, b in server.requests if t == 148]
            self.assertEqual(b"n" * 1023 + b"\0", virus[0][:1024])
            code, out = probe.ask("dmz 1")
            self.assertEqual(0, code)
            self.assertEqual(["item=kept", "item=a", "item=b"], out)
        finally:
            probe.close()
            server.close()

    def test_a_settings_row_or_engine_state_that_could_not_be_read_is_no_setting(self):
        row = i32(1, 0, 7, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0)
        replies = {140: 0, 158: 0}

        def handler(ptype, body):
            # A good answer, then q8mdd's answer for a row it could not read.
            if ptype == 140:
                replies[140] += 1
                return 141, row if replies[140] == 1 else b""
            if ptype == 158:
                replies[158] += 1
                return 159, b"\x01".ljust(4096, b"\0") if replies[158] == 1 else b""
            return ok_handler(ptype, body)

        server = FakeServer(handler)
        probe = Probe("--socket", FAKE_SOCK)
        try:
            self.assertEqual((0, ["on=1 interval=7 restart=0 target=1 decoy=1 quarantine=1"]), probe.ask("cfg"))
            self.assertEqual((-1, ["on=1 interval=7 restart=0 target=1 decoy=1 quarantine=1"]), probe.ask("cfg"))
            self.assertEqual(-3, probe.ask("realtime")[0])
            self.assertEqual((0, ["value=1"]), probe.ask("avail"))
            self.assertEqual((-3, ["value=9"]), probe.ask("avail"), "no answer, and the value untouched")
            self.assertEqual(0, probe.ask("event 21")[0], "the connection stays usable")
        finally:
            probe.close()
            server.close()

    def test_a_long_folder_list_is_read_in_parts_and_a_cut_one_refused(self):
        entries = [f"/e{i:03d}" for i in range(10)]
        parts = {0: entries[:4], 4: entries[4:7], 7: entries[7:]}

        def paged(ptype, body):
            if ptype != 142:
                return ok_handler(ptype, body)
            first = struct.unpack("=i", body[4:8])[0] if len(body) >= 8 else 0
            got = parts.get(first, [])
            status = 0 if first == 7 else 64
            return 143, i32(status, 1, len(got)) + "|".join(got).encode()

        def cut(ptype, body):
            if ptype != 142:
                return ok_handler(ptype, body)
            # A peer that cut the text where it filled its 19,999 bytes, inside
            # the 205th entry, and counted the pieces: only the full field tells.
            text = "|".join(f"/{i:03d}" + "x" * 93 for i in range(210)).encode()[:19999]
            self.assertEqual(205, len(text.split(b"|")))
            return 143, i32(0, 1, 205) + text

        for handler, want_code, want_items in ((paged, 0, ["kept"] + entries), (cut, -3, ["kept"])):
            server = FakeServer(handler)
            probe = Probe("--socket", FAKE_SOCK)
            try:
                code, out = probe.ask("dmz 1")
                self.assertEqual(want_code, code, handler.__name__)
                self.assertEqual([f"item={e}" for e in want_items], out, handler.__name__)
                self.assertEqual(["kept"] if want_code else ["kept"] + entries,
                                 [l[5:] for l in probe.ask("excl 1")[1]], handler.__name__)
            finally:
                probe.close()
                server.close()
        dmz = [b for t, b in server.requests if t == 142]
        self.assertEqual(i32(1, 0), dmz[0], "the first part is asked for from entry 0")

    def test_restarted_server_answers_the_second_request(self):
        server = FakeServer(ok_handler)
        probe = Probe("--socket", FAKE_SOCK)
        try:
            self.assertEqual(0, probe.ask("event 21")[0])
            server.close()
            server = FakeServer(ok_handler)
            self.assertEqual(-1, probe.ask("event 21")[0])
            self.assertEqual(0, probe.ask("event 21")[0])
        finally:
            probe.close()
            server.close()

    def test_a_reply_out_of_step_does_not_reach_the_next_request(self):
        answers = {"n": 0}

        def handler(ptype, body):
            answers["n"] += 1
            if answers["n"] == 1:
                # The wrong type, then a late reply that would be read by the next request.
                return 999, i32(0) + i32(7)
            return ok_handler(ptype, body)

        server = FakeServer(handler)
        probe = Probe("--socket", FAKE_SOCK)
        try:
            self.assertEqual(-1, probe.ask("state 1")[0])
            code, out = probe.ask("sysinfo support_fanotify")
            self.assertEqual(0, code)
            self.assertEqual(["value=support"], out)
        finally:
            probe.close()
            server.close()

    def test_a_server_that_is_not_root_is_refused(self):
        server = FakeServer(ok_handler, uid=65534)
        probe = Probe("--socket", FAKE_SOCK)
        try:
            code, out = probe.ask("sysinfo support_fanotify")
            self.assertEqual(-1, code)
            self.assertEqual(["value=untouched"], out)
        finally:
            probe.close()
            server.close()

    def test_a_server_that_never_answers_times_out(self):
        server = FakeServer(lambda t, b: None)
        probe = Probe("--socket", FAKE_SOCK, "--timeout", "1")
        try:
            t0 = time.monotonic()
            self.assertEqual(-1, probe.ask("avail")[0])
            self.assertLess(time.monotonic() - t0, 10)
        finally:
            probe.close()
            server.close()


class AgainstQ8mdd(q8test.DaemonCase):
    def test_settings_read_back_as_stored(self):
        db = os.path.join(self.prefix, "db", "q8md.db")
        q8test.db_execute(db, "UPDATE realtime SET realtime_on = 1, realtime_auto_restart = 5, "
                              "realtime_on_check_interval = 9, realtime_target = 2, decoy_on = 1, "
                              "realtime_move_quarantine = 1 WHERE no = 1")
        q8test.db_execute(db, "DELETE FROM dmz")
        for value in ("a", "", "b", ""):
            q8test.db_execute(db, "INSERT INTO dmz (type, value, whoset) VALUES (1, ?, 1)", (value,))
        q8test.db_execute(db, "UPDATE info SET dmz_use = 1")
        probe = Probe()
        try:
            code, out = probe.ask("cfg")
            self.assertEqual(0, code)
            self.assertEqual(["on=1 interval=9 restart=5 target=2 decoy=1 quarantine=1"], out)
            code, out = probe.ask("realtime")
            row = q8test.db_query(db, "SELECT * FROM realtime WHERE no = 1")[0][1:]
            self.assertEqual(" ".join(map(str, row)), out[0])
            code, out = probe.ask("dmz 1")
            self.assertEqual((0, ["item=kept", "item=a", "item=b"]), (code, out))
            code, out = probe.ask("excl 1")
            self.assertEqual((0, ["item=kept", "item=a", "item=b"]), (code, out))
            q8test.db_execute(db, "UPDATE info SET dmz_use = 0")
            self.assertEqual((-2, ["item=kept"]), probe.ask("dmz 1"))
            self.assertEqual((0, []), probe.ask("excl 1"))
            code, out = probe.ask("sysinfo support_fanotify")
            stored = q8test.db_query(db, "SELECT value FROM system_info WHERE name = 'support_fanotify'")[0][0]
            self.assertEqual((0, [f"value={stored}"]), (code, out))
        finally:
            probe.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
