"""Console update, logs and server information through q8mdd's socket: the
event log collected by the console (108) and the platform (206) through one
stored position, the virus log (110) from its own position, the console's and
the platform's server information (112, 200) with the real-time rules that
live pid files decide (a monitor's pid file names a process that runs its
program as root), the console's update start (104) with its refusals and
event rows, and its update settings (106)."""

import os
import shutil
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

AGENT_SOCK = "/tmp/.q8md_agentd.sock"
MIRROR = "/opt/mirror"
WORK = "/root/consolelog"
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCAN_STANDBY = 1
UPDATE_IDLE, UPDATE_RUNNING = 14, 16


def ints(*values):
    return struct.pack(f"={len(values)}i", *values)


def field(text, width):
    data = text.encode()
    return data[:width].ljust(width, b"\0")


def text_at(body, offset, width):
    return body[offset:offset + width].split(b"\0", 1)[0].decode()


class ConsoleLogsAndInfo(unittest.TestCase):
    """One daemon for the class; the tests run in name order."""

    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        with open("/etc/q8md.install.conf", "w") as f:
            f.write(f"InstallPath={cls.prefix}\nUserName=tester\nCompany=test company\nLanguage=en_us\n")
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")
        q8test.set_conf(cls.conf, LogLevel=8, ProductName="Q8_MERIDEL")
        q8test.write_engine_cfg(cls.prefix, test_scan_delay_ms=300)
        shutil.rmtree(WORK, ignore_errors=True)
        for i in range(20):
            q8test.write_file(os.path.join(WORK, f"f{i}.txt"), b"plain\n")
        env = dict(os.environ, PATH=os.path.join(REPO, "tests", "bin") + ":" + os.environ["PATH"])
        subprocess.run([os.path.join(cls.prefix, "bin", "q8md-agentd"), "-f", cls.conf], env=env,
                       check=True, timeout=30)
        q8test.start_q8mdd(cls.prefix, cls.conf, env=env, engine=True)
        if not q8test.wait_for(lambda: q8test.can_connect(AGENT_SOCK)):
            raise AssertionError("q8md-agentd did not open its socket")
        shutil.rmtree(MIRROR, ignore_errors=True)
        shutil.copytree(os.path.join(cls.prefix, "conf"), f"{MIRROR}/conf")
        q8test.write_file(f"{MIRROR}/system/oxa/update.dat", "new signatures\n")
        q8test.write_file(f"{MIRROR}/.dovrin-slow", "100000")
        q8test.db_execute(cls.db, "UPDATE vupdate SET how2update = 1, dir_path = ?, adv_patch = 1 WHERE no = 1",
                          (MIRROR,))
        cls.sleepers = []

    @classmethod
    def tearDownClass(cls):
        for p in getattr(cls, "sleepers", []):
            p.kill()
            p.wait()
        for pidfile in ("/var/run/q8mdd.pid", "/var/run/q8md-agentd.pid"):
            q8test.kill_daemon(pidfile)
        shutil.rmtree(MIRROR, ignore_errors=True)
        shutil.rmtree(WORK, ignore_errors=True)

    def execute(self, sql, args=()):
        q8test.db_execute(self.db, sql, args)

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

    def index(self):
        return self.query("SELECT value FROM rux_info WHERE name = 'event_log2_code_index'")[0][0]

    def update_state(self):
        return struct.unpack("=3i", self.request(35))[0]

    def last_event(self):
        return self.query("SELECT code FROM event_log2_code ORDER BY no DESC LIMIT 1")[0][0]

    def add_event(self, code, args, etype="12902"):
        self.execute("INSERT INTO event_log2_code (time, level, type, code, args) VALUES "
                     "('2024-05-17 10:20:30', 1, ?, ?, ?)", (etype, code, args))
        return self.query("SELECT MAX(no) FROM event_log2_code")[0][0]

    # ---- logs ----

    def test_1_event_log_once_to_either_collector(self):
        # What the daemon logged since it started goes first.
        for _ in range(50):
            if struct.unpack_from("=i", self.request(108))[0] == 0:
                break
        no = self.add_event("4002", "2024-05-17")
        body = self.request(108)
        self.assertEqual(ints(1) + b"2024-05-17 10:20:30#Manual Update completed. (Updated: 2024-05-17)#12902|",
                         body)
        self.assertEqual(str(no), str(self.index()))
        self.assertEqual(ints(0), self.request(108))

        # A row the platform collects is not sent to the console again.
        no = self.add_event("4001", None)
        body = self.request(206)
        self.assertEqual(ints(1) + b"2024-05-17 10:20:30#INFO#12902#4001#|", body)
        self.assertEqual(ints(0), self.request(108))
        self.assertEqual(str(no), str(self.index()))

    def test_2_virus_log_from_its_position(self):
        self.execute("DELETE FROM virus_log")
        con_rows = [(no, f"2024-05-17 11:{no % 60:02d}:00", "EICAR-Test-File", 1, f"/v/{no}", 1)
                    for no in range(101, 151)]
        for row in con_rows:
            self.execute("INSERT INTO virus_log (no, time, virus_name, status, file_name, scan_type) "
                         "VALUES (?, ?, ?, ?, ?, ?)", row)
        self.execute("UPDATE kol_info SET virus_log_index = 0 WHERE no = 1")
        body = self.request(110)
        self.assertEqual(50, struct.unpack_from("=i", body)[0])
        records = body[4:].split(b"\x03")
        self.assertEqual(b"", records[-1])
        self.assertEqual(50, len(records) - 1)
        self.assertEqual([b"2024-05-17 11:41:00", b"EICAR-Test-File", b"1011", b"/v/101", b"20000"],
                         records[0].split(b"\x02"))
        self.assertEqual([(151,)], self.query("SELECT virus_log_index FROM kol_info WHERE no = 1"))

        for no in (152, 154, 157):
            self.execute("INSERT INTO virus_log (no, time, virus_name, status, file_name, scan_type) "
                         "VALUES (?, 't', 'V', 2, ?, 2)", (no, f"/v/{no}"))
        body = self.request(110)
        self.assertEqual(3, struct.unpack_from("=i", body)[0])
        self.assertEqual([b"/v/152", b"/v/154", b"/v/157"],
                         [r.split(b"\x02")[3] for r in body[4:].split(b"\x03")[:-1]])
        self.assertEqual([(158,)], self.query("SELECT virus_log_index FROM kol_info WHERE no = 1"))

    def test_2b_trimmed_gap_does_not_stall_the_daemon(self):
        """Two million trimmed row numbers cost one read: the collections answer
        at once, and so does another client meanwhile (the bound is generous;
        a walk over each number took over a minute)."""
        gap = 2000000
        top = self.query("SELECT MAX(no) FROM event_log2_code")[0][0] or 0
        self.execute("UPDATE rux_info SET value = ? WHERE name = 'event_log2_code_index'", (str(top),))
        for no in (top + gap, top + gap + 2):
            self.execute("INSERT INTO event_log2_code (no, time, level, type, code, args) VALUES "
                         "(?, '2024-05-17 10:20:30', 1, '12902', '4001', NULL)", (no,))
        self.execute("DELETE FROM virus_log")
        self.execute("INSERT INTO virus_log (no, time, virus_name, status, file_name, scan_type) "
                     "VALUES (?, 't', 'V', 1, '/v/gap', 2)", (gap + 1,))
        self.execute("UPDATE kol_info SET virus_log_index = 1 WHERE no = 1")
        entry = b"2024-05-17 10:20:30#Manual Update started.#12902|"
        for ptype, ending in ((108, entry * 2), (110, b"/v/gap\x02" + b"50001\x03")):
            with self.subTest(request=ptype):
                other = q8test.Client(timeout=30)
                waited = {}

                def ask_other():
                    time.sleep(0.05)  # while the collection is being served
                    t0 = time.monotonic()
                    start, rtype, _ = other.request(11)
                    waited["other"] = (time.monotonic() - t0, rtype)

                helper = threading.Thread(target=ask_other)
                t0 = time.monotonic()
                helper.start()
                body = self.request(ptype)
                waited["collection"] = time.monotonic() - t0
                helper.join(60)
                other.close()
                # (Rows the daemon logged itself before the gap may come first.)
                self.assertTrue(body.endswith(ending), body[-200:])
                self.assertLess(waited["collection"], 5.0)
                self.assertEqual(12, waited["other"][1])
                self.assertLess(waited["other"][0], 5.0)
        self.assertEqual(str(top + gap + 2), str(self.index()))
        self.assertEqual([(gap + 2,)], self.query("SELECT virus_log_index FROM kol_info WHERE no = 1"))

    def test_2c_virus_log_numbers_past_2_31(self):
        """Rows numbered around 2^31 go once each and then nothing: the stored
        position passes 2^31 without turning negative (which re-sent every
        row) and the highest number without wrapping (which sent nothing
        again); a row the daemon numbers after them still goes."""
        self.execute("DELETE FROM virus_log")
        self.execute("UPDATE kol_info SET virus_log_index = 0 WHERE no = 1")

        def add(*numbers):
            for no in numbers:
                self.execute("INSERT INTO virus_log (no, time, virus_name, status, file_name, scan_type) "
                             "VALUES (?, 't', 'V', 1, ?, 2)", (no, f"/v/{no}"))

        def collect():
            body = self.request(110)
            files = [r.split(b"\x02")[3].decode() for r in body[4:].split(b"\x03")[:-1]]
            self.assertEqual(len(files), struct.unpack_from("=i", body)[0])
            return files, self.query("SELECT virus_log_index FROM kol_info WHERE no = 1")[0][0]

        steps = [((2147483646,), 2147483647), ((2147483647,), 2147483648),
                 ((2147483648, 2147483649, 2147483650), 2147483651)]
        for numbers, position in steps:
            with self.subTest(rows=numbers):
                add(*numbers)
                self.assertEqual(([f"/v/{no}" for no in numbers], position), collect())
                self.assertEqual(([], position), collect())

        # A detection the monitor reports gets the next number from the daemon.
        self.assertEqual(ints(0), self.request(148, field("EICAR-Test-File", 1024) + field("/v/new", 4096)
                                               + ints(3)))
        self.assertTrue(q8test.wait_for(lambda: self.query(
            "SELECT no FROM virus_log WHERE file_name = '/v/new'") == [(2147483651,)], timeout=5))
        self.assertEqual((["/v/new"], 2147483652), collect())
        self.assertEqual(([], 2147483652), collect())

    # ---- server information ----

    def test_3_console_server_information(self):
        self.execute("UPDATE realtime SET realtime_on = 1 WHERE no = 1")
        self.execute("UPDATE server_info SET last_scan_date = '2024-05-17 08:00:00' WHERE no = 1")
        for support, flag in (("support", 1), ("not support", 0)):
            self.execute("REPLACE INTO system_info (name, value) VALUES ('support_fanotify', ?)", (support,))
            body = self.request(112)
            self.assertEqual(164, len(body))
            self.assertRegex(text_at(body, 0, 16), r"^\d{4}\.\d{2}\.\d{2}\.\d{2}$")
            self.assertEqual("test company", text_at(body, 64, 32))
            self.assertEqual("tester", text_at(body, 96, 32))
            self.assertEqual("2024-05-17 08:00:00", text_at(body, 128, 32))
            self.assertEqual(flag, struct.unpack_from("=i", body, 160)[0], support)
        self.execute("UPDATE realtime SET realtime_on = 0 WHERE no = 1")
        self.execute("REPLACE INTO system_info (name, value) VALUES ('support_fanotify', 'support')")
        self.assertEqual(0, struct.unpack_from("=i", self.request(112), 160)[0])

    def live_pid_file(self, name, program=True, user=None):
        """name's pid file, naming a new process: one that runs the monitor's
        program of the install (sleep put at its name: these tests run no
        monitor) or another program, root's unless user says whose."""
        exe = "/bin/sleep"
        if program:
            exe = os.path.join(self.prefix, "bin", name)
            # Put in place whole (a copy that runs cannot be written over).
            shutil.copyfile("/bin/sleep", exe + ".new")
            os.chmod(exe + ".new", 0o755)
            os.rename(exe + ".new", exe)
        ids = {} if user is None else {"user": user, "group": user, "extra_groups": []}
        p = subprocess.Popen([exe, "600"], **ids)
        self.sleepers.append(p)
        q8test.write_file(f"/var/run/{name}.pid", f"{p.pid}\n", 0o644)

    def on_mode(self):
        body = self.request(200)
        self.assertEqual(217, len(body))
        return struct.unpack_from("=2i", body, 201)

    def test_4_platform_server_information(self):
        self.execute("UPDATE realtime SET realtime_on = 1 WHERE no = 1")
        self.execute("REPLACE INTO system_info (name, value) VALUES ('support_fanotify', 'support')")
        self.execute("REPLACE INTO system_info (name, value) VALUES "
                     "('support_linux_file_filter_driver_realtime', 'support')")
        self.execute("REPLACE INTO key_info (name, value) VALUES ('site_auth_key', 'k-0123456789-0123456789-0123456789')")
        self.execute("UPDATE server_info SET port = 8443 WHERE no = 1")
        for name in ("q8fbmond", "q8dbmond"):
            if os.path.exists(f"/var/run/{name}.pid"):
                os.unlink(f"/var/run/{name}.pid")
        self.assertEqual((0, -1), self.on_mode())  # no monitor runs

        # A pid file of a process that is gone decides nothing, nor does one
        # whose pid another program has, or the monitor's program that
        # another user runs.
        q8test.write_file("/var/run/q8fbmond.pid", "999999\n")
        self.assertEqual((0, -1), self.on_mode())
        self.live_pid_file("q8fbmond", program=False)
        self.assertEqual((0, -1), self.on_mode())
        self.live_pid_file("q8fbmond", user=q8test.NOBODY)
        self.assertEqual((0, -1), self.on_mode())
        self.live_pid_file("q8fbmond")
        self.assertEqual((1, 1), self.on_mode())
        self.live_pid_file("q8dbmond")
        self.assertEqual((1, 0), self.on_mode())  # the driver-based monitor wins
        self.execute("REPLACE INTO info_ex (name, value) VALUES ('filemon_urgent_off', '2')")
        self.assertEqual((0, 2), self.on_mode())
        self.execute("REPLACE INTO info_ex (name, value) VALUES ('filemon_urgent_off', '0')")
        self.execute("UPDATE info SET scan_vailable = 0 WHERE no = 1")
        try:
            self.assertEqual((0, -1), self.on_mode())  # the engine cannot scan
        finally:
            self.execute("UPDATE info SET scan_vailable = 1 WHERE no = 1")

        body = self.request(200)
        self.assertEqual("test company", text_at(body, 73, 32))
        self.assertEqual("tester", text_at(body, 105, 32))
        self.assertEqual("k-0123456789-0123456789-012345", text_at(body, 169, 32))
        self.assertEqual(8443, struct.unpack_from("=i", body, 213)[0])
        # The key never reaches the log in clear.
        log = q8test.logcat(os.path.join(self.prefix, "log", "event.log"))
        self.assertIn("site_auth_key [", log)
        self.assertNotIn("k-0123456789", log)

    # ---- updates ----

    def test_5_update_start_codes(self):
        self.assertEqual(2, self.result(104, ints(2)))

        # A scan runs: 32 and its event row.
        path_list = f"{WORK}|".encode()
        self.assertEqual(0, self.result(1, ints(0, 1) + path_list))
        self.assertEqual(32, self.result(104, ints(0)))
        self.assertEqual("4021", self.last_event())
        # Stopped once the scan thread has taken the job (state 3).
        self.assertTrue(q8test.wait_for(lambda: self.result(3) == 0))
        self.assertTrue(q8test.wait_for(lambda: struct.unpack("=2i", self.request(11))[1] == SCAN_STANDBY,
                                        timeout=60))

        # Requested: 0; while it runs: 48 and its event row.
        self.assertEqual(0, self.result(104, ints(1)))
        self.assertTrue(q8test.wait_for(lambda: self.update_state() == UPDATE_RUNNING, timeout=60))
        self.assertEqual(48, self.result(104, ints(0)))
        self.assertEqual("4022", self.last_event())
        self.assertEqual(0, self.result(33))
        self.assertTrue(q8test.wait_for(lambda: self.update_state() == UPDATE_IDLE, timeout=60))

    def test_6_update_settings(self):
        def body(cycle, view, url_use, url):
            return (ints(1, 12, 1, cycle) + field(view, 30) + ints(0, 1, 0, 1, url_use) + field(url, 4096)
                    + ints(0, 1))
        self.assertEqual(0, self.result(106, body(4, "2020-02-03 04:05:06", 1, "http://mirror.example/u")))
        self.assertEqual([(1, 12, 1, 4, "2020-02-03 04:05:06", "2020-02-03 04:05:06", 2, "http://mirror.example/u")],
                         self.query("SELECT auto_check, auto_term, reserve_check, reserve_cycle, reserve_view_time, "
                                    "reserve_cure_time, how2update, user_url FROM vupdate WHERE no = 1"))
        # An address with a line break would add a line to the downloader's file.
        self.assertEqual(-1, self.result(106, body(1, "2024-05-17 01:00:00", 1, "http://a\nSelfUpdate=1")))
        self.assertEqual([("http://mirror.example/u", 4)],
                         self.query("SELECT user_url, reserve_cycle FROM vupdate WHERE no = 1"))
        # A scheduled update at a time that is no date-time is refused, nothing stored.
        self.assertEqual(-1, self.result(106, body(1, "tomorrow", 0, "")))
        self.assertEqual([("http://mirror.example/u", 4)],
                         self.query("SELECT user_url, reserve_cycle FROM vupdate WHERE no = 1"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
