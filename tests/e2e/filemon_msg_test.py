"""q8mdd serving the real-time monitor's requests (140-158, 180) as q8fbmond
would send them: settings and lists read back as stored, rows written by the
batch writer with the real-time scan type, the quarantine copy, and what a
request may not do."""

import os
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402


def i32(*values):
    return struct.pack(f"={len(values)}i", *values)


def field(text, width):
    data = text.encode() if isinstance(text, str) else text
    return data[:width].ljust(width, b"\0")


class FileMonRequests(q8test.DaemonCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")

    def request(self, ptype, body=b""):
        c = q8test.Client()
        try:
            start, rtype, reply = c.request(ptype, body)
        finally:
            c.close()
        self.assertEqual((b"#", ptype + 1), (start, rtype))
        return reply

    def test_realtime_row_in_column_order(self):
        q8test.db_execute(self.db, "UPDATE realtime SET realtime_on_check_interval = 7, decoy_on = 1, "
                                   "decoy_move_quarantine = 1 WHERE no = 1")
        row = q8test.db_query(self.db, "SELECT * FROM realtime WHERE no = 1")[0][1:]
        reply = self.request(140)
        self.assertEqual(56, len(reply))
        self.assertEqual(tuple(row), struct.unpack("=14i", reply))

    def test_exclusion_lists_whole_and_in_parts(self):
        q8test.db_execute(self.db, "DELETE FROM dmz")
        q8test.db_execute(self.db, "INSERT INTO dmz (type, value, whoset) VALUES (1, '/tmp', 1), (1, '/var', 1)")
        reply = self.request(142, i32(1))
        self.assertEqual(i32(0, 1, 2) + b"/tmp|/var", reply)
        q8test.db_execute(self.db, "DELETE FROM dmz")
        for i in range(250):  # 250 entries of 99 characters and their separators: 24,999 bytes
            q8test.db_execute(self.db, "INSERT INTO dmz (type, value, whoset) VALUES (1, ?, 1)", ("/" + "d" * 98,))
        # Parts of whole entries: 199 entries (19,899 bytes), more follow; then the other 51.
        reply = self.request(142, i32(1))
        self.assertEqual(i32(64, 1, 199), reply[:12])
        self.assertEqual(b"|".join([b"/" + b"d" * 98] * 199), reply[12:])
        reply = self.request(142, i32(1, 199))
        self.assertEqual(i32(0, 1, 51) + b"|".join([b"/" + b"d" * 98] * 51), reply)
        q8test.db_execute(self.db, "DELETE FROM dmz")

    def test_virus_log_row_of_the_monitor(self):
        body = field("EICAR", 1024) + field("/tmp/x", 4096) + i32(3)
        self.assertEqual(i32(0), self.request(148, body))
        self.assertTrue(q8test.wait_for(lambda: q8test.db_query(
            self.db, "SELECT virus_name, file_name, status, scan_type FROM virus_log ORDER BY no DESC LIMIT 1")
            == [("EICAR", "/tmp/x", 3, 4)], timeout=2.5))
        count = q8test.db_query(self.db, "SELECT count(*) FROM virus_log")
        self.assertEqual(i32(-1), self.request(148, field("EICAR", 1024) + field("", 4096) + i32(3)))
        time.sleep(1.5)  # one pass of the batch writer
        self.assertEqual(count, q8test.db_query(self.db, "SELECT count(*) FROM virus_log"))

    def test_quarantine_copy_of_a_file_and_never_of_a_link(self):
        quarantine = self.request(144).rstrip(b"\0").decode()
        self.assertTrue(quarantine.startswith("/"), quarantine)
        os.makedirs("/tmp/fm", exist_ok=True)
        q8test.write_file("/tmp/fm/bad.bin", b"\x00\xffA", 0o640)
        os.symlink("/tmp/fm/bad.bin", "/tmp/fm/link.bin")
        before = set(os.listdir(quarantine)) if os.path.isdir(quarantine) else set()
        reply = self.request(150, i32(1) + field("EICAR-Test-File", 1024) + field("/tmp/fm/link.bin", 4096))
        self.assertEqual(i32(-1), reply)
        self.assertEqual(before, set(os.listdir(quarantine)) if os.path.isdir(quarantine) else set())

        reply = self.request(150, i32(1) + field("EICAR-Test-File", 1024) + field("/tmp/fm/bad.bin", 4096))
        self.assertEqual(i32(0), reply)
        new = set(os.listdir(quarantine)) - before
        self.assertEqual(1, len(new), new)
        copy = os.path.join(quarantine, new.pop())
        self.assertEqual(0o600, os.stat(copy).st_mode & 0o777)
        with open(copy, "rb") as f:
            self.assertTrue(f.read().startswith(b"Q8BACKUP"))

    def test_quarantine_copy_named_by_identity_is_of_that_very_file(self):
        # The monitor names the file by its path as its writer saw it and by
        # its device and inode: q8mdd copies the file at the path only while
        # it is that file. A path that leads to root's file here (a user's
        # own mount over /etc, seen only by her processes) copies nothing.
        quarantine = self.request(144).rstrip(b"\0").decode()
        os.makedirs("/tmp/fm", exist_ok=True)
        q8test.write_file("/tmp/fm/prog", b"a user's program", 0o755)
        os.chown("/tmp/fm/prog", 1500, 1500)
        prog = os.stat("/tmp/fm/prog")
        q8test.write_file("/tmp/fm/other", b"another file", 0o755)

        def body(path, st):
            return (i32(1) + field("Malware/RKW.Ransom", 1024) + field(path, 4096) +
                    struct.pack("=QQ", st.st_dev, st.st_ino))

        def copies():
            return set(os.listdir(quarantine)) if os.path.isdir(quarantine) else set()

        def rows():
            return q8test.db_query(self.db, "SELECT file_path, file_name FROM quarantine ORDER BY no")
        before, rows_before = copies(), rows()
        shadow = os.stat("/etc/shadow")
        for path in ("/etc/shadow", "/tmp/fm/other"):
            with self.subTest(path):
                self.assertEqual(i32(-1), self.request(150, body(path, prog)))
                self.assertEqual(before, copies())
                self.assertEqual(rows_before, rows())
        self.assertEqual((shadow.st_ino, shadow.st_mtime_ns), (os.stat("/etc/shadow").st_ino,
                                                                os.stat("/etc/shadow").st_mtime_ns))
        # Its own path and identity: copied.
        self.assertEqual(i32(0), self.request(150, body("/tmp/fm/prog", prog)))
        self.assertEqual(1, len(copies() - before))
        self.assertEqual(rows_before + [("/tmp/fm", "prog")], rows())

    def test_allowed_malware_list_whole_or_refused(self):
        q8test.db_execute(self.db, "DELETE FROM dmz")
        q8test.db_execute(self.db, "UPDATE info SET dmz_use = 1")
        # 200 names of 99 characters and their separators: 19,999 bytes, sent whole.
        for i in range(200):
            q8test.db_execute(self.db, "INSERT INTO dmz (type, value, whoset) VALUES (4, ?, 1)", ("m" * 99,))
        reply = self.request(156)
        self.assertEqual(20012, len(reply))
        self.assertEqual(i32(0, 1, 200), reply[:12])
        self.assertEqual(19999, len(reply[12:].rstrip(b"\0")))
        q8test.db_execute(self.db, "INSERT INTO dmz (type, value, whoset) VALUES (4, '', 1)")
        reply = self.request(156)  # one more separator: 20,000 bytes
        self.assertEqual(20012, len(reply))
        self.assertEqual(i32(64, 1, 201), reply[:12])
        self.assertEqual(b"", reply[12:].rstrip(b"\0"))
        q8test.db_execute(self.db, "DELETE FROM dmz")

    def test_event_index_checked(self):
        count = q8test.db_query(self.db, "SELECT count(*) FROM event_log2_code")
        self.assertEqual(i32(-1), self.request(146, i32(41) + bytes(20)))
        self.assertEqual(count, q8test.db_query(self.db, "SELECT count(*) FROM event_log2_code"))
        self.assertEqual(i32(0), self.request(146, i32(21) + bytes(20)))
        self.assertEqual(count[0][0] + 1, q8test.db_query(self.db, "SELECT count(*) FROM event_log2_code")[0][0])

    def test_statistics_state_availability_and_system_info(self):
        self.assertEqual(i32(0), self.request(152, field("2026-12-13 10:11:12", 20)))
        self.assertEqual(i32(-1), self.request(152, field("2026-12-32 10:11:12", 20)))
        self.assertTrue(q8test.wait_for(lambda: ("2026-12-13 10:11:12",) in q8test.db_query(
            self.db, "SELECT time FROM statistics"), timeout=2.5))

        self.assertEqual(i32(0), self.request(154, i32(0)))
        self.assertEqual([(0,)], q8test.db_query(self.db, "SELECT realtime_on FROM realtime WHERE no = 1"))
        self.assertEqual(i32(0), self.request(154, i32(1)))
        self.assertEqual([(1,)], q8test.db_query(self.db, "SELECT realtime_on FROM realtime WHERE no = 1"))

        available = q8test.db_query(self.db, "SELECT scan_vailable FROM info WHERE no = 1")[0][0]
        reply = self.request(158)
        self.assertEqual(4096, len(reply))
        self.assertEqual(available, reply[0])

        stored = q8test.db_query(self.db, "SELECT value FROM system_info WHERE name = 'support_fanotify'")
        self.assertEqual(1, len(stored))
        reply = self.request(180, field("support_fanotify", 64))
        self.assertEqual(132, len(reply))
        self.assertEqual(i32(0), reply[:4])
        self.assertEqual(stored[0][0].encode(), reply[4:].rstrip(b"\0"))
        self.assertEqual(i32(16), self.request(180, field("no_such_name", 64))[:4])
        self.assertEqual(i32(2), self.request(180, bytes(64))[:4])


if __name__ == "__main__":
    unittest.main(verbosity=2)
