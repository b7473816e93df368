"""Real-time protection on, with the service run by q8md.sh, through an engine
that is not ready: its signature data gone and the service restarted. The
monitor waits and says so, leaves the admin's realtime_on as it was set, and
q8md.sh status says why protection is off; once the engine is back (the data
put back and q8mdd started again under the same monitor, or an update with
good data) real-time scanning comes on by itself and a marked file written in
/home is taken away."""

import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402
import update_sets  # noqa: E402
from update_sets import IDLE  # noqa: E402

MONITOR_PID = "/var/run/q8fbmond.pid"
NOT_READY = "[RealTimeScan_CheckEngineAvailable] Engine is not ready"
# One line of every control pass of the monitor (log level 5).
PASS_MARK = "Excepted File List not updated"
WAITING = ("real-time protection is on (realtime_on = 1) but files are not scanned as they are written: "
           "the scan engine is not ready (q8mdd runs none; log/event.log says why); q8fbmond turns real-time "
           "scanning on by itself once it can\n")


class EngineComesBack(update_sets.SetCase):
    def setUp(self):
        super().setUp()
        self.db = os.path.join(self.prefix, "db", "q8md.db")
        self.mon_log = os.path.join(self.prefix, "log", "q8fbmond.log")
        self.home = os.path.join("/home", "rt-engine-test")
        self.addCleanup(shutil.rmtree, self.home, True)
        # The marked sample of the sets is in no folder real-time scanning
        # would be asked about: nothing in these tests opens it.
        on = q8test.events(self.db, q8test.CODE_REALTIME_ON)
        q8test.db_execute(self.db, "UPDATE realtime SET realtime_on = 1, realtime_on_check_interval = 1, "
                                   "realtime_auto_restart = 0, decoy_on = 0 WHERE no = 1")
        self.expect_scanning(on)

    def realtime_on(self):
        return q8test.db_query(self.db, "SELECT realtime_on FROM realtime WHERE no = 1")

    def monitor_pid(self):
        with open(MONITOR_PID) as f:
            return int(f.read().split()[0])

    def not_ready_lines(self):
        return q8test.logcat(self.mon_log).count(NOT_READY)

    def expect_scanning(self, on_before):
        """Real-time scanning reported on since on_before such events, status
        0, and a marked file written in /home taken away."""
        self.assertTrue(q8test.wait_for(lambda: q8test.events(self.db, q8test.CODE_REALTIME_ON) > on_before,
                                        timeout=60, step=0.2), q8test.logcat(self.mon_log)[-3000:])
        r = self.q8md("status")
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        self.assertNotIn("not scanned", r.stdout)
        path = os.path.join(self.home, f"eicar-{on_before}.com")
        q8test.write_file(path, q8test.EICAR)
        self.assertTrue(q8test.wait_for(lambda: not os.path.exists(path), timeout=30), "the marked file stays")
        self.assertEqual([(1,)], self.realtime_on())

    def break_engine(self):
        """The engine's signature data gone and the service restarted: the
        monitor waits, the setting stays on, status says why. Returns where
        the data was put aside."""
        data = os.path.join(self.oxa, "atk_sig.dat")
        aside = os.path.join(self.work, "atk_sig.dat")
        shutil.move(data, aside)
        lines = self.not_ready_lines()
        r = self.q8md("restart")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertTrue(q8test.wait_for(lambda: self.not_ready_lines() > lines, timeout=60, step=0.2),
                        q8test.logcat(self.mon_log)[-3000:])
        self.wait_passes(2)
        self.assertEqual([(1,)], self.realtime_on())
        r = self.q8md("status")
        self.assertEqual(1, r.returncode, r.stdout + r.stderr)
        self.assertTrue(r.stdout.endswith(f"q8fbmond is running (pid {self.monitor_pid()})\n" + WAITING), r.stdout)
        # The admin sets real-time protection on while the engine is not
        # ready: it is left so, pass after pass.
        q8test.db_execute(self.db, "UPDATE realtime SET realtime_on = 1 WHERE no = 1")
        self.wait_passes(5)
        self.assertEqual([(1,)], self.realtime_on())
        return aside

    def wait_passes(self, n):
        """Until the monitor has run n more control passes."""
        def passes():
            return q8test.logcat(self.mon_log).count(PASS_MARK)
        start = passes()
        self.assertTrue(q8test.wait_for(lambda: passes() >= start + n, timeout=60, step=0.2),
                        "the control loop stalled")

    def test_the_data_put_back_and_q8mdd_started_again(self):
        aside = self.break_engine()
        monitor = self.monitor_pid()
        on = q8test.events(self.db, q8test.CODE_REALTIME_ON)
        shutil.move(aside, os.path.join(self.oxa, "atk_sig.dat"))
        # Only q8mdd is started again: the monitor that waited turns real-time
        # scanning on by itself.
        q8test.kill_daemon()
        r = self.q8md("start")
        self.assertEqual(0, r.returncode, r.stderr)
        self.expect_scanning(on)
        self.assertEqual(monitor, self.monitor_pid())

    def test_an_update_with_good_data(self):
        self.break_engine()
        on = q8test.events(self.db, q8test.CODE_REALTIME_ON)
        self.download()
        self.copy()
        self.assertTrue(q8test.wait_for(lambda: "update installed; the service runs it" in self.dovrin_log(),
                                        timeout=240, step=0.5), self.dovrin_log())
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, 0, 1), timeout=60, step=0.5),
                        (self.status(), self.dovrin_log()))
        self.expect_scanning(on)


if __name__ == "__main__":
    unittest.main(verbosity=2)
