"""q8fbmond while q8mdd cannot answer, with q8mdd and the stand-in engine in
the sandbox: files detected while q8mdd is down are each recorded once, with
the outcome they really had, and every cure has its statistics row, whether
the cure waited for q8mdd's quarantine copy or was made during the outage;
and an engine state that q8mdd cannot read under a database lock leaves the
monitor's setting as it was."""

import os
import sqlite3
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

FILES = 5
# Where q8mdd's socket is moved while a relay stands in its place.
BEHIND_RELAY = "/tmp/.q8mdd-behind-relay.sock"


class Outage(q8test.MonitorCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.mon_log = os.path.join(cls.prefix, "log", "q8fbmond.log")

    def count(self, sql, args=()):
        rows = q8test.db_query(self.db, sql, args)
        return rows[0][0] if rows else -1

    def test_1_detections_while_q8mdd_is_down_are_recorded_once_with_their_outcome(self):
        recorded = {}
        for quarantine in (1, 0):
            with self.subTest(quarantine=quarantine):
                q8test.stop_monitor(self.proc)
                type(self).proc = q8test.start_monitor(self.prefix, self.db, realtime_cure_option=1,
                                                       realtime_move_quarantine=quarantine)
                folder = f"/tmp/outage-{quarantine}"
                paths = [f"{folder}/{n}/eicar.com" for n in range(FILES)]
                stats_before = self.count("SELECT coalesce(max(no), 0) FROM statistics")
                q8test.kill_daemon()
                try:
                    for path in paths:
                        q8test.write_file(path, q8test.EICAR)
                    # Each detection waits for q8mdd: with quarantine on, the file
                    # is kept for want of its copy; with it off, it is cured now
                    # and its rows wait.
                    kept = [f"waits for q8mdd : {p} | EICAR-Test-File" for p in paths]
                    self.assertTrue(q8test.wait_for(lambda: all(k in q8test.logcat(self.mon_log) for k in kept),
                                                    timeout=30, step=0.2), "not every detection was kept")
                    self.assertEqual([bool(quarantine)] * FILES, [os.path.exists(p) for p in paths])
                    restarted = time.strftime("%Y-%m-%d %H:%M:%S")
                finally:
                    q8test.start_q8mdd(self.prefix, self.conf)

                def rows():
                    return {p: q8test.db_query(self.db, "SELECT status, scan_type FROM virus_log WHERE file_name = ? "
                                                        "ORDER BY no", (p,)) for p in paths}

                def statistics():
                    return q8test.db_query(self.db, "SELECT time FROM statistics WHERE no > ?", (stats_before,))

                self.assertTrue(q8test.wait_for(lambda: all(rows().values()) and len(statistics()) >= FILES,
                                                timeout=30, step=0.2), f"rows: {rows()} statistics: {statistics()}")
                self.assertEqual({p: [(3, 4)] for p in paths}, rows(), "one row each: cleaned")
                self.assertEqual([False] * FILES, [os.path.exists(p) for p in paths])
                self.assertEqual(FILES, len(statistics()))
                if not quarantine:
                    # Cured during the outage: the rows carry the time of the cure.
                    self.assertTrue(all(t <= restarted for (t,) in statistics()), (statistics(), restarted))
                quarantined = self.count("SELECT count(*) FROM quarantine WHERE file_path LIKE ?", (folder + "/%",))
                self.assertEqual(FILES if quarantine else 0, quarantined)
                recorded.update(rows())
        # Nothing came late for the first case while the second one ran.
        for path in recorded:
            self.assertEqual([(3, 4)], q8test.db_query(
                self.db, "SELECT status, scan_type FROM virus_log WHERE file_name = ?", (path,)), path)

    def test_2_an_engine_state_q8mdd_cannot_read_leaves_the_monitors_setting(self):
        # The monitor asks for the engine state once, at its start, before it
        # switches real-time scanning on. A relay in the place of q8mdd's
        # socket holds the database locked while q8mdd answers that first
        # question (q8mdd gives up after its busy handler's 20 seconds).
        q8test.stop_monitor(self.proc)
        type(self).proc = None
        os.rename(q8test.DAEMON_SOCK, BEHIND_RELAY)
        upstream = q8test.Client(BEHIND_RELAY, timeout=60)
        replies = []
        lock = threading.Lock()

        def relay(ptype, body):
            with lock:
                holder = None
                if ptype == 158 and not replies:
                    holder = sqlite3.connect(self.db, isolation_level=None)
                    holder.execute("BEGIN EXCLUSIVE")
                try:
                    _, rtype, rbody = upstream.request(ptype, body)
                finally:
                    if holder is not None:
                        holder.execute("ROLLBACK")
                        holder.close()
                if ptype == 158:
                    replies.append(rbody)
                return rtype, rbody

        server = q8test.FakeServer(relay, path=q8test.DAEMON_SOCK)
        try:
            on = q8test.events(self.db, q8test.CODE_REALTIME_ON)
            type(self).proc = q8test.start_monitor(self.prefix, self.db, wait=False, realtime_cure_option=1,
                                                   realtime_move_quarantine=1)
            # Switched on once the state could be read.
            self.assertTrue(q8test.wait_for(lambda: q8test.events(self.db, q8test.CODE_REALTIME_ON) > on,
                                            timeout=60, step=0.2), "real-time scanning never went on")
        finally:
            server.close()
            upstream.close()
            os.rename(BEHIND_RELAY, q8test.DAEMON_SOCK)
        self.assertEqual(b"", replies[0], "the state read under the lock is refused")
        self.assertEqual(1, replies[-1][:1][0], "the state read after it")
        sent = server.requests
        self.assertNotIn((154, q8test.i32(0)), sent, "off written back")
        self.assertNotIn((146, q8test.i32(25) + bytes(20)), sent, "an engine that is not ready reported")
        self.assertEqual([(1,)], q8test.db_query(self.db, "SELECT realtime_on FROM realtime WHERE no = 1"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
