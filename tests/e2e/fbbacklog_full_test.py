"""q8fbmond past the bound of its outage backlog, with the install's own log
settings: while q8mdd is down, an ordinary user writes more detected files,
with paths near PATH_MAX, than the backlog holds. Once q8mdd is back and the
backlog is through, every detected file still on disk is named whole by a
"backlog full" line, and the monitor's memory stayed within what the bound
allows."""

import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

COUNT = 2500
# 15 folders of 250 characters under /tmp/deep, then the file's own name:
# paths of 3,785 bytes. A kept file and its row take some 15.6 KiB of the
# backlog's 16 MiB, so about 1,070 of them are held and the rest give way.
DEPTH = 15
SEGMENT = 250
ROOT = "/tmp/deep"
# uid 65534 writes the files one after the other, each by its whole path.
WRITER = """
import sys
folder, count, data = sys.argv[1], int(sys.argv[2]), sys.stdin.buffer.read()
for n in range(count):
    with open(f"{folder}/f{n:05d}.com", "wb") as f:
        f.write(data)
"""
# The monitor and q8mdd work through the burst in about a minute; a busy
# machine gets several times that.
BURST_TIMEOUT = 400
# The most memory the monitor may have held at once (VmHWM), in KiB. With the
# engine and five workers it holds some 16 MiB over a burst of 100 such
# files; the backlog's texts are bounded at 16 MiB, which the heap holds in
# about twice that, beside the burst's events and scans: a run holds 55 to 62
# MiB (some 70 MiB for twice the burst). A backlog that kept this whole burst
# would hold some 100 MiB.
HWM_MAX_KIB = 80 * 1024


def status_kib(pid, key):
    """A figure of /proc/PID/status in KiB; 0 once the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class BacklogFull(q8test.MonitorCase):
    def log_text(self, name):
        """A log of the monitor's, its rotated part first."""
        base = os.path.join(self.prefix, "log", name)
        return "".join(q8test.logcat(p, check=True) for p in (base + ".2", base) if os.path.exists(p))

    def named(self):
        """The files named as given way, not scanned again."""
        return re.findall(r"\] \[CReportBacklog\] backlog full, not scanned again \(\d+ given way\) : (.*)",
                          self.log_text("q8fbmond_backlog.log"))

    def test_every_file_left_past_the_bound_is_named_whole(self):
        # The install's own log settings (MonitorCase sets the level it has).
        conf = q8test.read_text(self.conf)
        self.assertIn("\nLogLevel=5\n", conf)
        self.assertIn("\nLogSize=10\n", conf)

        folder = ROOT + "".join("/" + chr(ord("a") + n) * SEGMENT for n in range(DEPTH))
        os.makedirs(folder)
        os.chown(folder, 65534, 65534)
        paths = [f"{folder}/f{n:05d}.com" for n in range(COUNT)]
        self.assertEqual(3785, len(paths[-1]))

        type(self).proc = q8test.start_monitor(self.prefix, self.db, realtime_cure_option=1,
                                               realtime_move_quarantine=1)
        q8test.kill_daemon()
        try:
            subprocess.run([sys.executable, "-c", WRITER, folder, str(COUNT)], input=q8test.EICAR,
                           user=65534, group=65534, check=True, timeout=BURST_TIMEOUT)
            # A user's files are taken in the order she wrote them: once a
            # file she wrote after the burst has its row kept, the burst has
            # been scanned (but for the workers' last few files).
            sentinel = ROOT + "-after/eicar.com"
            os.makedirs(os.path.dirname(sentinel))
            os.chown(os.path.dirname(sentinel), 65534, 65534)
            subprocess.run([sys.executable, "-c", "import sys; open(sys.argv[1], 'wb').write(sys.stdin.buffer.read())",
                            sentinel], input=q8test.EICAR, user=65534, group=65534, check=True)
            self.assertTrue(q8test.wait_for(lambda: f"waits for q8mdd : {sentinel} |"
                                            in self.log_text("q8fbmond.log"), timeout=BURST_TIMEOUT, step=2),
                            "the row of a file written after the burst was never kept")
        finally:
            q8test.start_q8mdd(self.prefix, self.conf)

        # The files the backlog held are scanned again and cured (their rows,
        # of paths cut to the database's 2,047 characters, cannot tell them
        # apart); those that gave way stay.
        def through():
            return sum(os.path.exists(p) for p in paths) == len(self.named())

        self.assertTrue(q8test.wait_for(through, timeout=BURST_TIMEOUT, step=2),
                        f"{sum(os.path.exists(p) for p in paths)} files left, {len(self.named())} named")
        hwm = status_kib(self.proc.pid, "VmHWM")
        print(f"q8fbmond held {hwm} KiB at most", file=sys.stderr)

        left = [p for p in paths if os.path.exists(p)]
        self.assertGreater(len(left), 1000, "the burst did not pass the bound")
        named = set(self.named())
        unnamed = [p for p in left if p not in named]
        self.assertEqual(0, len(unnamed), f"{len(unnamed)} of the {len(left)} files left are not named, e.g. "
                                          f"{unnamed[:1]}")
        self.assertLessEqual(hwm, HWM_MAX_KIB)


if __name__ == "__main__":
    unittest.main(verbosity=2)
