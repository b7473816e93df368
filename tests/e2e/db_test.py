"""q8mdd and its database: schema and default rows after the first start, the
server-information row, service start and stop rows, a second start that
changes nothing but event rows, a locked database at start-up, and the
trimming of the event table."""

import os
import signal
import sqlite3
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

TABLES = [
    "dir", "dmz", "event_log", "event_log2_code", "handed_over", "info", "info_ex", "key_info", "kol_info",
    "quarantine", "quarantine_weight", "realtime", "reserve", "resume_scan", "rux_info", "scan_option",
    "scan_option_adv", "scan_result", "server_info", "statistics", "system_info", "temp_dir", "temp_dmz",
    "temp_reserve", "temp_scan_option", "temp_user_list", "user_list", "virus_log", "vupdate", "vupdate_ex",
]
INDEXES = [
    "index_dir_no", "index_dmz_no", "index_info_ex_name", "index_key_info_name", "index_reserve_no",
    "index_rux_info_name", "index_scan_option_adv_name", "index_statistics_no", "index_system_info_name",
    "index_user_list_no", "index_virus_log_no", "index_vupdate_ex_name",
]
# What keeps the quarantine's total weight (quarantine_weight) with its rows.
TRIGGERS = ["quarantine_weight_delete", "quarantine_weight_insert", "quarantine_weight_update"]
DEFAULT_ROWS = {
    "vupdate": [(1, 1, 1, "", 0, 1, None, None, 3, None, None, None, None, 1, 1, 1)],
    "scan_option": [(1, 1, 0, None, 2, 1, 0, 1, 0, 80, 0, 60, 0, 0, 1000)],
    "kol_info": [(1, 0, 0)],
    "realtime": [(1, 1, 0, 3, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0)],
    "rux_info": [("event_log2_code_index", "0"), ("AgentUid", ""), ("OsPlatform", ""), ("OsName", ""),
                 ("OsRelease", ""), ("CpuName", ""), ("TotalMem", ""), ("TotalSwp", ""), ("HostName", ""),
                 ("AgentHwHash", "")],
    "scan_option_adv": [("closed_network_use", "0"), ("cloud_scan_use", "1")],
    "vupdate_ex": [("engine_type", "0")],
    "info": [(1, "/opt/Talvenor/q8meridel/quarantine", 2000000, 400000, 400000, 1, 1, 1, 0)],
    "quarantine_weight": [(1, 0)],
}


class Database(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        with open(cls.conf) as f:
            lines = [l for l in f.read().splitlines()
                     if l.split("=", 1)[0] not in ("InstallDate", "Version", "Build", "LogLevel", "ProductName")]
        lines += ["InstallDate=20210102123000", "Version=3.2.1", "Build=77", "LogLevel=8",
                  "ProductName=Q8_MERIDEL"]
        with open(cls.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")
        cls.event = os.path.join(cls.prefix, "log", "event.log")

    def setUp(self):
        self.kill()
        for folder in ("db", "log"):
            subprocess.run(["rm", "-rf", os.path.join(self.prefix, folder)], check=True)

    def tearDown(self):
        self.kill()

    def kill(self):
        q8test.kill_daemon()
        if os.path.exists(q8test.DAEMON_SOCK):
            os.unlink(q8test.DAEMON_SOCK)

    def start(self, env=None):
        subprocess.run([os.path.join(self.prefix, "bin", "q8mdd"), "-f", self.conf], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        self.assertTrue(q8test.wait_for(lambda: "Thread started.(thread_queue_pool)" in q8test.logcat(self.event)),
                        q8test.logcat(self.event))

    def query(self, sql):
        con = sqlite3.connect(self.db, timeout=30)
        try:
            return con.execute(sql).fetchall()
        finally:
            con.close()

    def event_codes(self):
        return [r[0] for r in self.query("SELECT code FROM event_log2_code ORDER BY no")]

    def test_first_start_creates_everything_and_a_second_changes_only_events(self):
        self.start()
        self.assertEqual(0o700, stat.S_IMODE(os.stat(os.path.dirname(self.db)).st_mode))
        self.assertEqual(0o600, stat.S_IMODE(os.stat(self.db).st_mode))
        names = self.query("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name")
        self.assertEqual(TABLES, [n for t, n in names if t == "table"])
        self.assertEqual(INDEXES, [n for t, n in names if t == "index"])
        self.assertEqual(TRIGGERS, [n for t, n in names if t == "trigger"])
        for table, rows in DEFAULT_ROWS.items():
            self.assertEqual(rows, self.query(f"SELECT * FROM {table} ORDER BY rowid"), table)
        row = self.query("SELECT id, install_date, product_version, product_type, product_name, install_path, "
                         "language, port FROM server_info")
        self.assertEqual([("q8net", "2021-01-02 12:30:00", "3.2.1(Build 77)", "64", "Q8 Meridel", self.prefix,
                           "ko_kr", 80)], row)
        self.assertEqual(["1015"], self.event_codes())  # the service-start row

        def dump():
            con = sqlite3.connect(self.db)
            try:
                return [l for l in con.iterdump() if "event_log2_code" not in l and "kol_time" not in l
                        and "server_info" not in l]
            finally:
                con.close()
        before = dump()
        self.kill()
        self.start()
        self.assertEqual(before, dump())
        self.assertEqual(["1015", "1015"], self.event_codes())

    def test_sigterm_writes_one_stop_row(self):
        self.start()
        with open("/var/run/q8mdd.pid") as f:
            pid = int(f.read().split()[0])
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(q8test.wait_for(lambda: "1016" in self.event_codes()))
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(q8test.wait_for(lambda: q8test.logcat(self.event).count("[sigterm] sigterm executed") == 2))
        self.assertEqual(["1015", "1016"], self.event_codes())

    def test_locked_database_stops_the_start_with_status_1(self):
        os.makedirs(os.path.dirname(self.db), mode=0o700)
        con = sqlite3.connect(self.db, isolation_level=None)
        con.execute("CREATE TABLE keep (a)")
        con.execute("BEGIN EXCLUSIVE")
        # As a child of process 1 q8mdd does not fork, so its exit status is seen here.
        r = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c", '"$0" -f "$1"',
                            os.path.join(self.prefix, "bin", "q8mdd"), self.conf],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        con.execute("ROLLBACK")
        con.close()
        self.assertEqual(1, r.returncode)
        self.assertEqual([("keep",)], self.query("SELECT name FROM sqlite_master"))
        self.assertIn("[BusyCallback]retry is over (count : 500)",
                      q8test.logcat(os.path.join(self.prefix, "log", "db.log")))
        self.assertIn("[main]Database patch failure", q8test.logcat(self.event))
        self.assertFalse(os.path.exists("/var/run/q8mdd.pid"))

    def test_event_table_is_trimmed_to_its_limit_oldest_first(self):
        self.start()
        self.kill()
        con = sqlite3.connect(self.db)
        con.execute("UPDATE info SET event_log_size = 150")
        con.executemany("INSERT INTO event_log2_code (time, level, type, code, args) VALUES "
                        "('2020-01-01 00:00:00', 2, '', ?, NULL)", [(str(i),) for i in range(248)])
        con.commit()
        con.close()
        # Adds its start row: 250 rows. The trim comes 31 schedule seconds after
        # the 5-second start delay, each second 100 ms here (q8mdd's test hook).
        self.start(env=dict(os.environ, Q8_TEST_SCHEDULE_SECOND_MS="100"))
        self.assertTrue(q8test.wait_for(lambda: self.query("SELECT COUNT(*) FROM event_log2_code")[0][0] == 150,
                                        timeout=60, step=0.2))
        self.assertEqual([(101,)], self.query("SELECT MIN(no) FROM event_log2_code"))


if __name__ == "__main__":
    unittest.main()
