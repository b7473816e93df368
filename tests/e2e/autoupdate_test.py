"""An automatic update coming due in q8mdd: with automatic updates on and the
last one more than a term ago, the schedule thread's first check requests a
run through the real q8md-agentd and the downloader stand-in; its start and end
rows are written, the new files are copied without a client asking, and the
next automatic time moves to now. The schedule's seconds last 200 ms here
(q8mdd's test hook): the first check comes about 13 s after start."""

import datetime
import os
import shutil
import sqlite3
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

# The mirrors laid out here are root's and writable by root alone, as the
# downloader requires, whatever umask the tests are run with.
os.umask(0o022)

AGENT_SOCK = "/tmp/.q8md_agentd.sock"
STANDIN_LOG = "/tmp/standin.log"
MIRROR = "/opt/mirror"
TIME_FORMAT = "%Y-%m-%d %H:%M:%S"
SCHEDULER_START, SCHEDULER_DONE = "4008", "4009"
NEW_FILES = {"system/oxa/update.dat": "new signatures\n", "lib/libnew.so": "new library\n"}


class AutomaticUpdate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        # A machine run by systemd: the service is stopped and started with systemctl.
        cls.systemd = q8test.FakeSystemd()
        cls.prefix = q8test.install_tree()
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")
        q8test.set_conf(cls.conf, LogLevel=8, ProductName="Q8_MERIDEL")
        shutil.rmtree(MIRROR, ignore_errors=True)
        shutil.copytree(os.path.join(cls.prefix, "conf"), f"{MIRROR}/conf")
        for rel, text in NEW_FILES.items():
            os.makedirs(os.path.dirname(f"{MIRROR}/{rel}"), exist_ok=True)
            with open(f"{MIRROR}/{rel}", "w") as f:
                f.write(text)
        if os.path.exists(STANDIN_LOG):
            os.unlink(STANDIN_LOG)

        env = q8test.service_env(cls.prefix, STANDIN_LOG, Q8_TEST_SCHEDULE_SECOND_MS="200")
        cls.env = env
        subprocess.run([os.path.join(cls.prefix, "bin", "q8md-agentd"), "-f", cls.conf], env=env,
                       check=True, timeout=30)
        q8test.start_q8mdd(cls.prefix, cls.conf, env=env)
        assert q8test.wait_listening(AGENT_SOCK), "q8md-agentd did not open its socket"
        # Automatic updates every hour, the last one two hours ago; set before
        # the schedule thread's first check.
        cls.started = datetime.datetime.now().replace(microsecond=0)
        last = (cls.started - datetime.timedelta(hours=2)).strftime(TIME_FORMAT)
        con = sqlite3.connect(cls.db, timeout=30)
        with con:
            con.execute("UPDATE vupdate SET how2update = 1, dir_path = ?, adv_patch = 1, auto_check = 1, "
                        "auto_term = 1, auto_cure_time = ?, reserve_check = 0 WHERE no = 1", (MIRROR, last))
        con.close()

    @classmethod
    def tearDownClass(cls):
        # The copy step started the service again through the unit's stand-in.
        subprocess.run([os.path.join(cls.prefix, "q8md.sh"), "stop"], env=cls.env, capture_output=True, timeout=120)
        for pidfile in ("/var/run/q8mdd.pid", "/var/run/q8md-agentd.pid"):
            q8test.kill_daemon(pidfile)
        shutil.rmtree(MIRROR, ignore_errors=True)
        cls.systemd.close()

    def query(self, sql, args=()):
        return q8test.db_query(self.db, sql, args)

    def codes(self):
        return [c for (c,) in self.query("SELECT code FROM event_log2_code ORDER BY no")]

    def standin(self):
        return q8test.standin_calls(STANDIN_LOG)

    def dovrin_log(self):
        return q8test.read_text(os.path.join(self.prefix, "dovrin", "log", "dovrin.log"))

    def test_due_update_runs_and_copies(self):
        # The copy step ends once the service it started runs the new engine.
        self.assertTrue(q8test.wait_for(lambda: "update installed; the service runs it" in self.dovrin_log(),
                                        timeout=240, step=0.2), (self.codes(), self.standin(), self.dovrin_log()))
        codes = self.codes()
        self.assertEqual(1, codes.count(SCHEDULER_START), codes)
        self.assertEqual(1, codes.count(SCHEDULER_DONE), codes)
        self.assertLess(codes.index(SCHEDULER_START), codes.index(SCHEDULER_DONE))
        # The copy hand-over follows on its own: no client sent request 39.
        self.assertEqual(["q8md.sh watchdogstop", "systemctl stop q8merid"] + q8test.COPY_START_UNDER_SYSTEMD,
                         self.standin())
        for rel, text in NEW_FILES.items():
            with open(f"{self.prefix}/{rel}") as f:
                self.assertEqual(text, f.read(), rel)
        (moved,), = self.query("SELECT auto_cure_time FROM vupdate WHERE no = 1")
        self.assertGreaterEqual(datetime.datetime.strptime(moved, TIME_FORMAT), self.started)


if __name__ == "__main__":
    unittest.main(verbosity=2)
