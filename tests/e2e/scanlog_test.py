"""q8mdd's logs name files escaped: a scanned file whose name holds a line
break and a terminal escape cannot forge a line of the virus log, and the end
of a scan job says how many objects could not be scanned."""

import os
import shutil
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

WORK = "/root/scanlog"
SCAN_STANDBY = 1


class ScanLog(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        q8test.set_conf(cls.conf, LogLevel=8)
        shutil.rmtree(WORK, ignore_errors=True)
        q8test.start_q8mdd(cls.prefix, cls.conf, engine=True)

    @classmethod
    def tearDownClass(cls):
        q8test.kill_daemon()
        shutil.rmtree(WORK, ignore_errors=True)

    def request(self, ptype, body=b""):
        c = q8test.Client()
        try:
            start, rtype, rbody = c.request(ptype, body)
        finally:
            c.close()
        self.assertEqual((b"#", ptype + 1), (start, rtype))
        return rbody

    def test_a_forged_name_is_logged_on_one_line(self):
        forged = os.path.join(WORK, "bad\n[2026-01-01 00:00:00][NORMAL] forged\x1b[2J.com")
        q8test.write_file(forged, q8test.EICAR)
        body = struct.pack("=ii", 0, 1) + (WORK + "|").encode()
        self.assertEqual(0, struct.unpack_from("=i", self.request(1, body))[0])
        self.assertTrue(q8test.wait_for(
            lambda: "Scan objects not scanned : 0" in q8test.logcat(os.path.join(self.prefix, "log", "event.log")),
            timeout=60))
        self.assertTrue(q8test.wait_for(lambda: struct.unpack_from("=2i", self.request(11))[1] == SCAN_STANDBY))

        virus = q8test.logcat(os.path.join(self.prefix, "log", "virus.log"), check=True)
        shown = f"{WORK}/bad\\n[2026-01-01 00:00:00][NORMAL] forged\\x1b[2J.com"
        self.assertIn(f"Scan : {shown}\n", virus)
        self.assertNotIn("\x1b", virus)
        self.assertFalse([l for l in virus.splitlines() if l.startswith("[2026-01-01 00:00:00]")], virus)


if __name__ == "__main__":
    unittest.main(verbosity=2)
