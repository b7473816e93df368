"""Quarantine restore, licence, update-proxy, endpoint-platform and engine
version requests through q8mdd's socket: 81 after a quarantine copy by 150
(bytes, owner and mode back; a link planted at the name is never followed),
132/134, 130 with the daemon configuration's other lines unchanged, the site
key of 204/202 kept out of every log file, the hardware record of 216/214,
the agent identifier of 210/208, and 408 with no engine."""

import os
import shutil
import stat
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

WORK = "/root/restore"
OUTSIDE = "/root/outside.txt"


def ints(*values):
    return struct.pack(f"={len(values)}i", *values)


def field(text, width):
    data = text.encode() if isinstance(text, str) else text
    return data[:width].ljust(width, b"\0")


# Hardware record fields and widths in record order.
HW_FIELDS = [("CpuName", 200), ("TotalMem", 10), ("TotalSwp", 10), ("OsPlatform", 10), ("OsName", 100),
             ("OsRelease", 100), ("HostName", 256), ("AgentHwHash", 65)]


class PlatformRequests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        q8test.set_conf(cls.conf, LogLevel=8)
        with open(cls.conf, "rb") as f:
            cls.original = f.read()
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")
        # No engine: the engine version is never written.
        shutil.rmtree(os.path.join(cls.prefix, "system", "oxa"))
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(WORK)
        q8test.start_q8mdd(cls.prefix, cls.conf)
        cls.quarantine = os.path.join(cls.prefix, "quarantine-test")
        q8test.db_execute(cls.db, "UPDATE info SET quarantine_path = ? WHERE no = 1", (cls.quarantine,))

    @classmethod
    def tearDownClass(cls):
        q8test.kill_daemon()
        shutil.rmtree(WORK, ignore_errors=True)

    def query(self, sql, args=()):
        return q8test.db_query(self.db, sql, args)

    def request(self, ptype, body=b""):
        c = q8test.Client()
        try:
            start, rtype, rbody = c.request(ptype, body)
        finally:
            c.close()
        self.assertEqual((b"#", ptype + 1), (start, rtype))
        return rbody

    def result(self, ptype, body=b""):
        rbody = self.request(ptype, body)
        self.assertEqual(4, len(rbody))
        return struct.unpack("=i", rbody)[0]

    def quarantine_row(self, path):
        """Copies a file into quarantine with request 150 and returns its row."""
        body = ints(1) + field("EICAR-Test-File", 1024) + field(path, 4096)
        self.assertEqual(0, self.result(150, body))
        rows = []
        self.assertTrue(q8test.wait_for(lambda: rows.extend(self.query(
            "SELECT no FROM quarantine WHERE file_name = ? AND file_path = ?",
            (os.path.basename(path), os.path.dirname(path)))) or rows, timeout=10))
        return rows[-1][0]

    def restore(self, row, overwrite):
        rbody = self.request(81, ints(row, overwrite, 0))
        return struct.unpack_from("=i", rbody)[0], rbody[4:].decode()

    def test_restore(self):
        path = os.path.join(WORK, "a.bin")
        data = bytes(range(256)) * 40
        q8test.write_file(path, data, mode=0o640)
        os.chown(path, 1234, 2345)
        row = self.quarantine_row(path)
        os.unlink(path)
        self.assertEqual((0, f"{WORK}|a.bin"), self.restore(row, 0))
        with open(path, "rb") as f:
            self.assertEqual(data, f.read())
        st = os.lstat(path)
        self.assertEqual((0o640, 1234, 2345), (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid))
        self.assertEqual([], self.query("SELECT * FROM quarantine WHERE no = ?", (row,)))
        # The row is gone: the restore cannot find it.
        self.assertEqual((1, ""), self.restore(row, 0))

    def test_restore_never_follows_a_planted_link(self):
        q8test.write_file(OUTSIDE, "outside file")
        path = os.path.join(WORK, "b.txt")
        q8test.write_file(path, "quarantined bytes", mode=0o600)
        row = self.quarantine_row(path)
        os.unlink(path)
        os.symlink(OUTSIDE, path)
        self.assertEqual(4, self.restore(row, 0)[0])
        self.assertEqual(0, self.restore(row, 1)[0])
        with open(OUTSIDE) as f:
            self.assertEqual("outside file", f.read())
        self.assertTrue(stat.S_ISREG(os.lstat(path).st_mode))
        with open(path) as f:
            self.assertEqual("quarantined bytes", f.read())
        self.assertEqual(["b.txt"], [n for n in os.listdir(WORK) if n.startswith(("b", ".q8"))])

    def conf_bytes(self):
        with open(self.conf, "rb") as f:
            return f.read()

    def test_eula(self):
        self.assertEqual(1, self.result(132, ints(0)))
        self.assertTrue(self.conf_bytes().endswith(b"\nEULA=No\n"))
        self.assertEqual(b"\x00", self.request(134))
        self.assertEqual(1, self.result(132, ints(1)))
        self.assertTrue(self.conf_bytes().endswith(b"\nEULA=Yes\n"))
        self.assertEqual(b"\x01", self.request(134))

    def test_update_proxy(self):
        before = self.conf_bytes()
        self.assertEqual(-3, self.result(130, ints(1, 70000) + field("proxy.test", 512)))
        self.assertEqual(before, self.conf_bytes())
        self.assertEqual(0, self.result(130, ints(0, 3128) + field("proxy.test", 512)))
        after = self.conf_bytes().split(b"\n")
        keys = (b"UpdateProxyON=", b"UpdateProxyServer=", b"UpdateProxyPort=")
        self.assertEqual([l for l in before.split(b"\n") if not l.startswith(keys)],
                         [l for l in after if not l.startswith(keys)])
        self.assertEqual([b"UpdateProxyON=no", b"UpdateProxyServer=proxy.test", b"UpdateProxyPort=3128"],
                         [l for l in after if l.startswith(keys)])

    def test_site_key_and_agent_uid(self):
        # Long enough that no encoded log line holds it by chance (a two-letter
        # key did, in a build folder of another name).
        key = "site-key-7f3a9c"
        self.assertEqual(0, self.result(204, key.encode() + b"\0"))
        rbody = self.request(202)
        self.assertEqual(1029, len(rbody))
        self.assertEqual(ints(0) + field(key, 1025), rbody)
        self.assertEqual(0, self.result(210, b"agent-7\0"))
        rbody = self.request(208)
        self.assertEqual(ints(0) + field("agent-7", 255), rbody)
        # The database stays private and no log file holds the key.
        self.assertEqual(0o600, stat.S_IMODE(os.stat(self.db).st_mode))
        time.sleep(0.5)
        logdir = os.path.join(self.prefix, "log")
        names = os.listdir(logdir)
        self.assertIn("event.log", names)
        for name in names:
            path = os.path.join(logdir, name)
            with open(path, "rb") as f:
                self.assertNotIn(key.encode(), f.read(), name)
            self.assertNotIn(key, q8test.logcat(path), name)
        self.assertIn("site_auth_key [********]", q8test.logcat(os.path.join(logdir, "event.log")))

    def test_hardware_record_and_engine_version(self):
        values = {"CpuName": "Test CPU", "TotalMem": "16384000", "TotalSwp": "2048", "OsPlatform": "Linux",
                  "OsName": "Debian GNU/Linux", "OsRelease": "12", "HostName": "host-1",
                  "AgentHwHash": "ab" * 32}
        record = b"".join(field(values[name], width) for name, width in HW_FIELDS)
        self.assertEqual(751, len(record))
        self.assertEqual(0, self.result(216, record))
        self.assertEqual(record, self.request(214))
        self.assertEqual([("host-1",)], self.query("SELECT value FROM rux_info WHERE name = 'HostName'"))
        self.assertEqual(b"\0" * 16, self.request(408))


if __name__ == "__main__":
    unittest.main()
