"""q8mdd start-up, socket framing and dispatch, seen from a client."""

import os
import signal
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

# Body size of the reply to an empty request, for every request id.
REPLY_SIZES = {
    1: 4, 3: 4, 5: 4, 7: 4, 9: 12, 11: 8, 13: 12, 15: 0, 17: 4, 19: 4, 21: 4,
    31: 4, 33: 4, 35: 12, 37: 16, 39: 4, 41: 4, 43: 4, 61: 4, 81: 4,
    100: 4, 102: 4, 104: 4, 106: 4, 108: 4, 110: 4, 112: 164, 114: 4, 116: 4,
    118: 4, 120: 4, 122: 4, 124: 4, 126: 4, 130: 4, 132: 4, 134: 1,
    140: 56, 142: 12, 144: None, 146: 4, 148: 4, 150: 4, 152: 4, 154: 4,
    156: 20012, 158: 4096, 180: 132, 200: 217, 202: 1029, 204: 4, 206: 4,
    208: 259, 210: 4, 212: 4, 214: 751, 216: 4, 224: 4,
    300: 4, 302: 4, 304: 4, 306: 4, 308: 4, 310: 4, 312: 4, 314: 4, 316: 4,
    400: 4, 402: 4, 404: 4, 406: 4, 408: 16,
}

# Log collections: a count and the rows written since the last collection.
LOG_LISTS = (108, 110, 206)


class Usage(unittest.TestCase):
    def test_usage_without_path(self):
        q8test.require_sandbox()
        exe = os.path.join(q8test.BUILD, "bin", "q8mdd")
        expected = f"\nusage: {exe} -f PATH\n\nexample) ./q8mdd -f ./conf/q8mdd.conf\n\n"
        for args in ([], ["-f", ""]):
            r = subprocess.run([exe, *args], capture_output=True, text=True, timeout=30)
            self.assertEqual(1, r.returncode, args)
            self.assertEqual(expected, r.stdout, args)


class Spine(q8test.DaemonCase):
    def test_daemon_detached_with_its_pid_file(self):
        self.assertEqual(0, self.start_status)
        pid = self.daemon_pid()
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        self.assertEqual(pid, int(fields[3]))  # leads its own session
        self.assertEqual("/", os.readlink(f"/proc/{pid}/cwd"))

    def test_socket_is_root_only(self):
        self.assertEqual(0o600, os.stat(q8test.DAEMON_SOCK).st_mode & 0o777)

    def test_status_request_through_q8pkt(self):
        r = q8test.q8pkt(11)
        self.assertEqual(0, r.returncode, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual("type=12 size=8", lines[0])
        self.assertEqual(16, len(lines[1]))

    def test_every_request_id_gets_its_reply_header(self):
        self.assertEqual(72, len(REPLY_SIZES))
        c = q8test.Client()
        try:
            for rid, size in REPLY_SIZES.items():
                start, ptype, body = c.request(rid)
                if size is None:  # a text and its terminator
                    size = body.index(b"\0") + 1
                if rid in LOG_LISTS:
                    # The log rows written since the start follow the count.
                    self.assertEqual((b"#", rid + 1), (start, ptype), rid)
                    self.assertGreaterEqual(len(body), size, rid)
                    continue
                self.assertEqual((b"#", rid + 1, size), (start, ptype, len(body)), rid)
        finally:
            c.close()

    def test_unknown_ids_get_nine_zero_bytes(self):
        c = q8test.Client()
        try:
            for rid in (999, 2, 45, 47, 0):
                c.send_raw(q8test.frame(rid))
                self.assertEqual(b"\0" * 9, c.recv_exact(9), rid)
        finally:
            c.close()

    def test_two_frames_in_one_write_get_two_replies_in_order(self):
        c = q8test.Client()
        try:
            c.send_raw(q8test.frame(11) + q8test.frame(35))
            self.assertEqual(12, c.reply()[1])
            self.assertEqual(36, c.reply()[1])
        finally:
            c.close()

    def test_frame_written_in_pieces_is_read_as_one(self):
        c = q8test.Client()
        try:
            data = q8test.frame(13, struct.pack("=i", 0))
            for piece in (data[:3], data[3:11], data[11:]):
                c.send_raw(piece)
                time.sleep(0.1)
            self.assertEqual((b"#", 14), c.reply()[:2])
        finally:
            c.close()

    def test_oversized_or_negative_body_size_closes_the_connection(self):
        for size in (20481, -1):
            c = q8test.Client()
            try:
                c.send_raw(struct.pack("=cii", b"#", 11, size))
                self.assertEqual(b"", c.s.recv(16), size)
            finally:
                c.close()
        self.assertEqual(0, q8test.q8pkt(11).returncode)

    def test_other_uid_gets_no_reply_and_root_is_still_served(self):
        # Open the file mode so the connection itself is possible; the peer check decides.
        os.chmod(q8test.DAEMON_SOCK, 0o666)
        try:
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    os.setgid(65534)
                    os.setuid(65534)
                    c = q8test.Client(timeout=5)
                    try:
                        c.send_raw(q8test.frame(11))
                        data = c.s.recv(16)
                        code = 0 if data == b"" else 3
                    except (ConnectionResetError, BrokenPipeError):
                        code = 0
                finally:
                    os._exit(code)
            _, status = os.waitpid(pid, 0)
            self.assertEqual(0, os.waitstatus_to_exitcode(status))
        finally:
            os.chmod(q8test.DAEMON_SOCK, 0o600)
        self.assertEqual("type=12 size=8", q8test.q8pkt(11).stdout.splitlines()[0])

    def test_sixth_client_is_refused_and_a_freed_slot_is_reused(self):
        held = [q8test.Client() for _ in range(5)]
        try:
            for c in held:
                self.assertEqual(12, c.request(11)[1])
            extra = q8test.Client(timeout=5)
            try:
                extra.send_raw(q8test.frame(11))
                self.assertEqual(b"", extra.s.recv(16))
            except (BrokenPipeError, ConnectionResetError):
                pass  # closed before the request went out: refused all the same
            extra.close()
            held.pop().close()
            time.sleep(0.2)
            self.assertEqual(0, q8test.q8pkt(11).returncode)
        finally:
            for c in held:
                c.close()

    def test_zz_still_serving_after_two_sigterms(self):
        pid = self.daemon_pid()
        for _ in range(2):
            os.kill(pid, signal.SIGTERM)
            time.sleep(0.3)
        r = q8test.q8pkt(11)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual("type=12 size=8", r.stdout.splitlines()[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
