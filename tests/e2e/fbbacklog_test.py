"""q8fbmond while q8mdd cannot answer, with q8mdd and the stand-in engine in
the sandbox: files detected while q8mdd is down are each recorded once, with
the outcome they really had, and every cure has its statistics row, whether
the cure waited for q8mdd's quarantine copy or was made during the outage;
a burst well past a thousand files is kept whole and every file cured; a
q8mdd killed again just after it came back, between writing a row and
answering for it, or just after answering for a row that had to wait for
another connection's write, costs no row and doubles none;
and an engine state that q8mdd cannot read under a database lock leaves the
monitor's setting as it was."""

import os
import re
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

FILES = 5
BEHIND_RELAY = q8test.BEHIND_RELAY
# Where a relay listens before it is moved into q8mdd's place.
RELAY_SOCK = "/tmp/.q8mdd-relay.sock"
# An ordinary user writes the files of a burst, one after the other.
WRITER = """
import sys
data = sys.stdin.buffer.read()
for path in sys.argv[1:]:
    with open(path, "wb") as f:
        f.write(data)
"""
# The monitor and q8mdd work through a burst of a thousand files in well
# under a minute; a busy machine gets five times that and more.
BURST_TIMEOUT = 400
# Seconds another connection keeps a write open over the first row after an
# outage.
HELD_WRITE = 3


class Outage(q8test.MonitorCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.mon_log = os.path.join(cls.prefix, "log", "q8fbmond.log")
        # Room for the lines of the bursts: the monitor logs each file it keeps.
        q8test.set_conf(cls.conf, LogSize=200)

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
        replies = []

        def relay(ptype, body, forward):
            holder = None
            if ptype == 158 and not replies:
                holder = sqlite3.connect(self.db, isolation_level=None)
                holder.execute("BEGIN EXCLUSIVE")
            try:
                rtype, rbody = forward()
            finally:
                if holder is not None:
                    holder.execute("ROLLBACK")
                    holder.close()
            if ptype == 158:
                replies.append(rbody)
            return rtype, rbody

        with q8test.daemon_relay(relay) as server:
            on = q8test.events(self.db, q8test.CODE_REALTIME_ON)
            type(self).proc = q8test.start_monitor(self.prefix, self.db, wait=False, realtime_cure_option=1,
                                                   realtime_move_quarantine=1)
            # Switched on once the state could be read.
            self.assertTrue(q8test.wait_for(lambda: q8test.events(self.db, q8test.CODE_REALTIME_ON) > on,
                                            timeout=60, step=0.2), "real-time scanning never went on")
        self.assertEqual(b"", replies[0], "the state read under the lock is refused")
        self.assertEqual(1, replies[-1][:1][0], "the state read after it")
        sent = server.requests
        self.assertNotIn((154, q8test.i32(0)), sent, "off written back")
        self.assertNotIn((146, q8test.i32(25) + bytes(20)), sent, "an engine that is not ready reported")
        self.assertEqual([(1,)], q8test.db_query(self.db, "SELECT realtime_on FROM realtime WHERE no = 1"))

    def burst(self, folder, count):
        """uid 65534 writes count files holding EICAR into folder; their paths."""
        os.makedirs(folder)
        os.chown(folder, 65534, 65534)
        paths = [f"{folder}/f{n:05d}.com" for n in range(count)]
        subprocess.run([sys.executable, "-c", WRITER, *paths], input=q8test.EICAR, user=65534, group=65534,
                       check=True, timeout=120)
        return paths

    def kept(self, folder, status):
        """The files of folder whose row the monitor keeps, with that status."""
        found = re.findall(r"waits for q8mdd : (" + re.escape(folder) + r"/\S+) \| EICAR-Test-File \| " + str(status),
                           q8test.logcat(self.mon_log))
        return set(found)

    def outage_of_a_burst(self, folder, count, quarantine=1):
        """q8mdd down while a burst is written, until the monitor has kept the
        row of every file of it: with quarantine on, the files are kept too
        (no copy can be asked for); with it off, they are cured at once."""
        q8test.stop_monitor(self.proc)
        type(self).proc = q8test.start_monitor(self.prefix, self.db, realtime_cure_option=1,
                                               realtime_move_quarantine=quarantine)
        stats_before = self.count("SELECT coalesce(max(no), 0) FROM statistics")
        q8test.kill_daemon()
        paths = self.burst(folder, count)
        status = 2 if quarantine else 3
        self.assertTrue(q8test.wait_for(lambda: len(self.kept(folder, status)) == count, timeout=BURST_TIMEOUT,
                                        step=1), f"{len(self.kept(folder, status))} of {count} rows kept")
        self.assertEqual([bool(quarantine)] * count, [os.path.exists(p) for p in paths])
        return paths, stats_before

    def assert_each_cured_once(self, folder, paths, stats_before):
        """Every file cured, with one virus-log row and one statistics row.
        Returns the number of quarantine copies of the files."""
        def rows():
            return self.count("SELECT count(*) FROM virus_log WHERE file_name LIKE ?", (folder + "/%",))

        def statistics():
            return self.count("SELECT count(*) FROM statistics WHERE no > ?", (stats_before,))

        self.assertTrue(q8test.wait_for(lambda: not any(os.path.exists(p) for p in paths)
                                        and rows() >= len(paths) and statistics() >= len(paths),
                                        timeout=BURST_TIMEOUT, step=1),
                        f"{sum(os.path.exists(p) for p in paths)} files left, {rows()} rows, "
                        f"{statistics()} statistics rows")
        # Rows go out in their order and a new one behind those that wait:
        # once a file detected now has its row, nothing of the burst is left
        # to come.
        sentinel = folder + "-after/eicar.com"
        q8test.write_file(sentinel, q8test.EICAR)
        self.assertTrue(q8test.wait_for(lambda: self.count("SELECT count(*) FROM virus_log WHERE file_name = ?",
                                                           (sentinel,)) == 1, timeout=BURST_TIMEOUT, step=0.5))
        got = q8test.db_query(self.db, "SELECT file_name, status, scan_type, count(*) FROM virus_log "
                                       "WHERE file_name LIKE ? GROUP BY file_name, status, scan_type",
                              (folder + "/%",))
        self.assertEqual({(p, 3, 4, 1) for p in paths}, set(got))
        # The sentinel's statistics row follows its virus-log row (a request
        # of its own, written by q8mdd's batch writer within a second or so).
        q8test.wait_for(lambda: statistics() > len(paths), timeout=30, step=0.2)
        self.assertEqual(len(paths) + 1, statistics(), "one statistics row each, the sentinel's too")
        copies = q8test.db_query(self.db, "SELECT file_path || '/' || file_name FROM quarantine "
                                          "WHERE file_path = ?", (folder,))
        if copies:
            self.assertEqual(set(paths), {c for (c,) in copies}, "each file has its quarantine copy")
        return len(copies)

    def test_3_a_burst_past_a_thousand_files_is_kept_whole_and_cured(self):
        folder = "/tmp/burst"
        paths, stats_before = self.outage_of_a_burst(folder, 1100)
        q8test.start_q8mdd(self.prefix, self.conf)
        self.assertEqual(len(paths), self.assert_each_cured_once(folder, paths, stats_before),
                         "one quarantine copy each")
        self.assertNotIn("backlog full", q8test.logcat(os.path.join(self.prefix, "log", "q8fbmond_backlog.log"),
                                                       check=True))

    def test_4_q8mdd_killed_again_while_the_backlog_goes_out_costs_no_row(self):
        # With quarantine on, the rows wait for the rescans q8mdd's return
        # starts, and q8mdd is killed half a second after it returns; with it
        # off, 1,200 rows wait and go out at once, and q8mdd is killed as soon
        # as the first of them are in the database.
        for quarantine in (1, 0):
            with self.subTest(quarantine=quarantine):
                folder = f"/tmp/again-{quarantine}"
                paths, stats_before = self.outage_of_a_burst(folder, 600, quarantine)
                q8test.start_q8mdd(self.prefix, self.conf)
                if quarantine:
                    time.sleep(0.5)  # the scenario's own timing, not a wait for a state
                else:
                    self.assertTrue(q8test.wait_for(
                        lambda: self.count("SELECT count(*) FROM virus_log WHERE file_name LIKE ?",
                                           (folder + "/%",)) > 0, timeout=BURST_TIMEOUT, step=0.02))
                q8test.kill_daemon()
                q8test.start_q8mdd(self.prefix, self.conf)
                copies = self.assert_each_cured_once(folder, paths, stats_before)
                if quarantine:
                    # A copy whose answer was lost to the kill may be made
                    # twice; the detection's rows are not.
                    self.assertGreaterEqual(copies, len(paths))
                else:
                    self.assertEqual(0, copies)

    def test_5_q8mdd_ended_between_a_rows_write_and_its_answer_costs_no_row(self):
        # The first rows after an outage go out through a relay in the place
        # of q8mdd's socket. At the first virus-log row (and, in the second
        # case, the first statistics row) the relay lets q8mdd write it, then
        # kills q8mdd before the answer reaches the monitor and starts it
        # again: the monitor never hears of the row and sends it again. In the
        # third case another connection has a write open when that first row
        # comes (as q8mdd's batch writer or a scan's rows may), and the answer
        # does reach the monitor, q8mdd killed just after giving it: the
        # monitor lets go of the row, so the answer must mean the row is on
        # disk, not only queued for a batch the kill takes with it.
        for kind, held in ((148, False), (152, False), (148, True)):
            with self.subTest(kind=kind, held=held):
                folder = f"/tmp/between-{kind}{'-held' if held else ''}"
                paths, stats_before = self.outage_of_a_burst(folder, FILES, quarantine=0)
                cut = []
                lock = threading.Lock()
                upstream = None
                holders = []

                def hold_a_write():
                    # Given up well after a row only queued would have been
                    # answered and q8mdd killed (while the write still keeps
                    # the batch writer out), and well before q8mdd's busy
                    # handler gives up on a row that waits (some 20 s).
                    holder = sqlite3.connect(self.db, isolation_level=None, check_same_thread=False)
                    holder.execute("BEGIN IMMEDIATE")
                    release = threading.Timer(HELD_WRITE, holder.execute, ("ROLLBACK",))
                    holders.append((holder, release))
                    release.start()

                def relay(ptype, body):
                    with lock:
                        if cut:
                            return "close"  # a request that reached the relay late: q8mdd has the name again
                        if held and ptype == kind:
                            hold_a_write()
                        _, rtype, rbody = upstream.request(ptype, body)
                        if ptype != kind:
                            return rtype, rbody
                        cut.append(rbody)
                        q8test.kill_daemon()
                        relay_inode = os.stat(q8test.DAEMON_SOCK).st_ino
                        q8test.start_q8mdd(self.prefix, self.conf)
                        # Its socket takes the name from the relay's.
                        if not q8test.wait_for(lambda: os.stat(q8test.DAEMON_SOCK).st_ino != relay_inode
                                               and q8test.can_connect(q8test.DAEMON_SOCK), timeout=30):
                            cut.append("q8mdd did not take its name back")
                        return (rtype, rbody) if held else "close"

                # The monitor waits while q8mdd comes back behind the relay, so
                # that no request of its reaches q8mdd past it.
                os.kill(self.proc.pid, signal.SIGSTOP)
                server = None
                try:
                    q8test.start_q8mdd(self.prefix, self.conf)
                    os.rename(q8test.DAEMON_SOCK, BEHIND_RELAY)
                    upstream = q8test.Client(BEHIND_RELAY, timeout=60)
                    server = q8test.FakeServer(relay, path=RELAY_SOCK)
                    os.rename(RELAY_SOCK, q8test.DAEMON_SOCK)
                finally:
                    os.kill(self.proc.pid, signal.SIGCONT)
                try:
                    self.assertTrue(q8test.wait_for(lambda: cut, timeout=BURST_TIMEOUT, step=0.2),
                                    f"no request {kind} came")
                    with lock:
                        self.assertEqual([q8test.i32(0)], cut, "q8mdd wrote the row, then ended")
                    self.assertEqual(0, self.assert_each_cured_once(folder, paths, stats_before))
                finally:
                    if server is not None:
                        server.close()
                    if upstream is not None:
                        upstream.close()
                    if os.path.lexists(BEHIND_RELAY):
                        os.unlink(BEHIND_RELAY)
                    for holder, release in holders:
                        release.join()
                        holder.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
