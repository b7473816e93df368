"""An update's hand-over goes to an agent that took it, or not at all: with
the agent killed during a console update's download (104, which hands over
by itself once its download ends), and with the agent still gone at a
request 39, q8mdd keeps its socket and answers every request throughout;
the hand-over fails with code 23, no mark of a requested copy step is left
(so no code 15 follows), and the download waits for its copy step. With the
agent back and its five client slots held by idle root clients, the next
39 is taken (q8mdd has a slot of its own) and puts the update in. A power
cut before the agent has read q8mdd's go leaves no mark of a copy step and
keeps the downloaded files."""

import os
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402
import update_sets  # noqa: E402
from update_sets import CUT_SHORT, IDLE, MIRROR, RUNNING  # noqa: E402

AGENT_SOCK = "/tmp/.q8md_agentd.sock"
AGENT_PID = "/var/run/q8md-agentd.pid"
NOT_TAKEN = 23
KOL_UPDATE = 104


class Pinger:
    """Asks q8mdd for its scan state (11) over and over on a thread of its
    own while it runs; keeps every request that failed (no socket, no
    answer) and the longest wait for an answer."""

    def __init__(self):
        self.failed, self.longest = [], 0.0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            began = time.monotonic()
            try:
                _, rtype, _ = q8test.request(11)
                if rtype != 12:
                    self.failed.append(f"answered with type {rtype}")
            except (OSError, EOFError) as e:
                self.failed.append(repr(e))
            self.longest = max(self.longest, time.monotonic() - began)
            self._stop.wait(0.2)

    def stop(self):
        self._stop.set()
        self._thread.join()


class HandOverToNobody(update_sets.SetCase):
    PAD = 64 * 1024

    def agent_pid(self):
        return q8test.daemon_pid(AGENT_PID)

    def kill_agent(self):
        pid = self.agent_pid()
        self.assertIsNotNone(pid)
        os.kill(pid, signal.SIGKILL)
        self.assertTrue(q8test.wait_for(lambda: q8test.ended(pid), timeout=30))

    def copy_requested(self):
        return os.path.lexists(os.path.join(self.work_dir, "copy.requested"))

    def test_a_hand_over_nobody_takes_leaves_q8mdd_serving_and_the_next_one_goes_in(self):
        pinger = Pinger()
        try:
            # A console update, its agent killed while the download runs.
            q8test.write_file(os.path.join(MIRROR, ".dovrin-slow"), "600")
            self.assertEqual((b"#", KOL_UPDATE + 1, struct.pack("=i", 0)),
                             q8test.request(KOL_UPDATE, struct.pack("=i", 0)))
            self.assertTrue(q8test.wait_for(lambda: os.path.exists("/tmp/.vu.pid"), timeout=120),
                            self.dovrin_log())
            self.kill_agent()
            self.assertTrue(q8test.wait_for(lambda: self.status() == (RUNNING, NOT_TAKEN, 0), timeout=240, step=0.2),
                            (self.status(), self.dovrin_log()))
            self.assertFalse(self.copy_requested())
            self.assertIn("the agent could not take the copy step", self.event_log())
            os.unlink(os.path.join(MIRROR, ".dovrin-slow"))

            # The agent still gone: 39 is answered at once with the same code.
            self.assertEqual((b"#", 40, struct.pack("=i", NOT_TAKEN)), q8test.request(39))
            self.assertEqual((RUNNING, NOT_TAKEN, 0), self.status())
            self.assertFalse(self.copy_requested())
            r = self.q8md("status")
            self.assertEqual(3, r.returncode, r.stdout)
            self.assertIn("q8md-agentd is stopped\n", r.stdout)
            self.assertIn("q8mdd is running (pid", r.stdout)
            self.assertNotIn("does not answer", r.stdout)
            self.assertEqual("old", self.installed_set())
        finally:
            pinger.stop()
        self.assertEqual([], pinger.failed)
        print(f"longest wait for an answer while the agent was gone: {pinger.longest:.2f} s", file=sys.stderr)
        self.assertEqual(0, self.failures(CUT_SHORT), self.event_log())

        # The agent back, its five client slots held by idle root clients,
        # and a sixth one turned away: 39 is taken all the same.
        r = self.q8md("start")
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        self.assertIn("q8md-agentd started", r.stdout)
        idle = [q8test.Client(AGENT_SOCK) for _ in range(5)]
        try:
            sixth = q8test.Client(AGENT_SOCK)
            try:
                self.assertEqual(b"", sixth.s.recv(1), "a sixth root client finds no slot")
            finally:
                sixth.close()
            ends = self.dovrin_log().count("update installed; the service runs it")
            self.copy()
        finally:
            for c in idle:
                c.close()
        self.assertTrue(q8test.wait_for(lambda: self.dovrin_log().count("update installed; the service runs it")
                                        > ends, timeout=240, step=0.5), self.dovrin_log())
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, 0, 1), timeout=60, step=0.5),
                        (self.status(), self.dovrin_log()))
        self.assertEqual("new", self.installed_set())
        self.assertEqual("new", self.found_mark())
        self.assertEqual(0, self.failures(CUT_SHORT), self.event_log())
        self.expect_no_leftovers()
        self.assertEqual(0, self.q8md("status").returncode)


def traced_until_killed(pid, syscall, nth, out):
    """strace on every thread of process pid, which is killed on entry to
    its nth call of syscall (each thread counts its own; the call is not
    made); returns the tracer once it holds every thread."""
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-p", str(pid), "-e", f"trace={syscall}", "-xx", "-s", "16",
                               "-e", f"inject={syscall}:signal=SIGKILL:error=EPIPE:when={nth}", "-o", out],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def holds():
        try:
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/status") as f:
                    if "\nTracerPid:\t0\n" in f.read():
                        return False
        except OSError:
            pass
        return True
    if not q8test.wait_for(holds, timeout=30):
        tracer.kill()
        raise AssertionError(f"strace did not take process {pid}")
    return tracer


class PowerCutBeforeTheGo(update_sets.SetCase):
    """A power cut between the agent's answer and its reading of the go
    (q8mdd ended before it sent the go, or the go sent and the agent ended
    before it read it): nothing was handed over, so the next start reports
    no copy step cut short and keeps the downloaded files; the next update
    goes in."""

    PAD = 64 * 1024

    def test_a_power_cut_before_the_agent_has_the_go_leaves_no_mark_and_the_download(self):
        if not shutil.which("strace"):
            self.skipTest("strace is needed to end a daemon at one of its calls")
        # (whose call, the call, its number in its thread): q8mdd's go (its
        # second send on the receive thread, after request 47), the agent's
        # read of the go (its second read, after request 47).
        cases = [("q8mdd", "sendto", 2), ("q8md-agentd", "recvfrom", 2)]
        for i, (who, syscall, nth) in enumerate(cases):
            with self.subTest(who=who):
                if i > 0:
                    r = self.q8md("start")
                    self.assertEqual(0, r.returncode, r.stdout + r.stderr)
                self.download()
                pid = q8test.daemon_pid(AGENT_PID if who == "q8md-agentd" else "/var/run/q8mdd.pid")
                self.assertIsNotNone(pid)
                out = os.path.join(self.work, "trace")
                tracer = traced_until_killed(pid, syscall, nth, out)
                try:
                    c = q8test.Client()
                    c.send_raw(q8test.frame(39))
                    self.assertTrue(q8test.wait_for(lambda: q8test.ended(pid), timeout=60, step=0.005),
                                    q8test.read_text(out))
                    # The power goes before anyone could do more.
                    update_sets.kill_every_process_but_ours()
                    c.close()
                finally:
                    tracer.kill()
                    tracer.wait()
                if who == "q8mdd":
                    # It ended as it was about to send the go (request 47 with a body), and sent none.
                    self.assertRegex(q8test.read_text(out), r'sendto\(\d+, "\\x23\\x2f\\x00\\x00\\x00\\x04'
                                                            r'\\x00\\x00\\x00", 9, MSG_NOSIGNAL, NULL, 0\) = \?')
                update_sets.empty_as_by_a_reboot()
                r = self.q8md("start")
                self.assertEqual(0, r.returncode, r.stdout + r.stderr)
                self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, 0, 1), timeout=60, step=0.2),
                                (self.status(), self.dovrin_log()))
                work = os.listdir(self.work_dir)
                self.assertNotIn("copy.requested", work)
                self.assertIn("stage", work)
                self.assertIn("stage.ready", work)
                self.assertEqual("old", self.installed_set())
                self.assertNotIn("a copy step was handed the update", self.dovrin_log())
                self.assertEqual(0, self.failures(CUT_SHORT), self.event_log())
                r = self.q8md("stop")
                self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        r = self.q8md("start")
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        self.expect_next_update_whole()


if __name__ == "__main__":
    unittest.main(verbosity=2)
