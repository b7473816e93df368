"""What a file's length or a job's detections may cost q8mdd: a job over files
of 8 EiB and 1 TiB that hold (next to) nothing ends at once, one that starts
like a tar and reads its holes as zeros is bounded and reported not scanned;
a stop while a file is read brings the job back to standby; and 200,000
detections in one job, in a folder of 200,000 long names, keep q8mdd's memory
bounded."""

import gzip
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

EICAR = q8test.EICAR
WORK = "/tmp/bounds"
SCAN_STANDBY, SCAN_ING = 1, 3
LONGEST = 2 ** 63 - 1  # 8 EiB less a byte, the longest a file can be
DETECTIONS = 200000
PEAK_RSS_LIMIT_KB = 150 * 1024
# The links' names are long, so that one folder's listing would take some 60
# MB if the walk held it whole (a peak of some 95 MB then); taken in bounded
# batches, the job's peak stays well below this.
LONG_NAME = "-" + "n" * 240
PEAK_RSS_LISTING_LIMIT_KB = 80 * 1024


def sparse(path, length, pieces=()):
    with open(path, "wb") as f:
        for offset, data in pieces:
            f.seek(offset)
            f.write(data)
        f.truncate(length)


class ScanBounds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        q8test.set_conf(cls.conf, LogLevel=5)
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(WORK)
        q8test.start_q8mdd(cls.prefix, cls.conf, engine=True)

    @classmethod
    def tearDownClass(cls):
        q8test.kill_daemon()
        shutil.rmtree(WORK, ignore_errors=True)

    def ints(self, ptype, body=b"", n=1):
        return q8test.request_ints(ptype, body, n)

    def state(self):
        return self.ints(11, n=2)[0][1]

    def start(self, folder):
        self.assertEqual(0, self.ints(1, struct.pack("=ii", 0, 1) + (folder + "|").encode())[0][0])

    def detections(self):
        paths, first = [], 0
        while True:
            (infected, _, count), text = self.ints(13, struct.pack("=i", first), n=3)
            paths += [e.split("#")[3] for e in text.decode(errors="replace").split("|") if e]
            if count == 0:
                return infected, paths
            first += count

    def log(self, name):
        return q8test.logcat(os.path.join(self.prefix, "log", name))

    def test_1_length_alone_buys_no_time(self):
        folder = os.path.join(WORK, "sparse")
        os.makedirs(folder)
        sparse(os.path.join(folder, "huge.bin"), LONGEST)
        sparse(os.path.join(folder, "tera.bin"), 2 ** 40, [(2 ** 39, b"some data in the middle")])
        # A tar whose member is followed by nothing but a hole to the longest length.
        head = os.path.join(WORK, "head.tar")
        with tarfile.open(head, "w", format=tarfile.USTAR_FORMAT) as t:
            info = tarfile.TarInfo("in.com")
            info.size = len(EICAR)
            t.addfile(info, __import__("io").BytesIO(EICAR))
        with open(head, "rb") as f:
            member = f.read(512 + 512)
        sparse(os.path.join(folder, "tarred.bin"), LONGEST, [(0, member)])
        q8test.write_file(os.path.join(folder, "eicar.com"), EICAR)
        started = time.monotonic()
        self.start(folder)
        self.assertTrue(q8test.wait_for(lambda: self.state() == SCAN_STANDBY, timeout=60, step=0.1),
                        "the job still runs after 60 s")
        took = time.monotonic() - started
        infected, paths = self.detections()
        self.assertIn(os.path.join(folder, "eicar.com"), paths)
        # The tar's own bytes were read up to the bound on zeros out of holes:
        # the file is named as not scanned, never counted clean.
        virus = self.log("virus.log")
        self.assertIn(f"NOT SCANNED : {folder}/tarred.bin (over a scan limit or not supported", virus)
        self.assertNotIn(f"NOT SCANNED : {folder}/huge.bin", virus)
        self.assertNotIn(f"NOT SCANNED : {folder}/tera.bin", virus)
        self.assertIn("Scan objects not scanned : 1\n", self.log("event.log"))
        print(f"sparse job: {took:.1f} s, {infected} detections", file=sys.stderr)

    def test_2_a_stop_acts_within_a_files_read(self):
        folder = os.path.join(WORK, "stop")
        os.makedirs(folder)
        # 4 GiB of zeros as 4096 gzip members (a few MB): read for seconds
        # whatever the engine's budget lets through.
        member = gzip.compress(bytes(1 << 20), compresslevel=9)
        with open(os.path.join(folder, "a_bomb.gz"), "wb") as f:
            f.write(member * 4096)
        sparse(os.path.join(folder, "b_huge.bin"), LONGEST)
        self.start(folder)

        def reading():
            (count, state, _), text = self.ints(9, n=3)
            return state == SCAN_ING and "a_bomb.gz" in text.decode(errors="replace")
        self.assertTrue(q8test.wait_for(reading, timeout=60, step=0.02))
        asked = time.monotonic()
        self.assertEqual(0, self.ints(3)[0][0])
        self.assertTrue(q8test.wait_for(lambda: self.state() == SCAN_STANDBY, timeout=15, step=0.05),
                        "not back at standby 15 s after the stop")
        print(f"stop to standby: {time.monotonic() - asked:.2f} s", file=sys.stderr)
        # A new job is taken at once.
        q8test.write_file(os.path.join(WORK, "after", "eicar.com"), EICAR)
        self.start(os.path.join(WORK, "after"))
        self.assertTrue(q8test.wait_for(lambda: self.state() == SCAN_STANDBY, timeout=60, step=0.05))
        self.assertEqual([os.path.join(WORK, "after", "eicar.com")], self.detections()[1])

    def test_3_many_detections_keep_memory_bounded(self):
        folder = os.path.join(WORK, "many")
        os.makedirs(folder)
        first = os.path.join(folder, "e000000")
        q8test.write_file(first, EICAR)
        for i in range(1, DETECTIONS):
            os.link(first, os.path.join(folder, f"e{i:06d}" + LONG_NAME))
        # Errors only: a detection's eight log lines would take most of the
        # job's time (restarted with that level).
        q8test.kill_daemon()
        q8test.set_conf(self.conf, LogLevel=3)
        q8test.start_q8mdd(self.prefix, self.conf, engine=True)
        pid = q8test.daemon_pid()
        # No CPU limit: the time is the job's own.
        q8test.db_execute(self.db, "UPDATE scan_option SET cpu_usage = 100 WHERE no = 1")
        started = time.monotonic()
        self.start(folder)
        self.assertTrue(q8test.wait_for(lambda: self.state() == SCAN_STANDBY, timeout=500, step=0.5))
        took = time.monotonic() - started
        (infected, _, _), _ = self.ints(13, struct.pack("=i", DETECTIONS - 1), n=3)
        self.assertEqual(DETECTIONS, infected)
        # The last detections are listed as the first ones are.
        _, text = self.ints(13, struct.pack("=i", DETECTIONS - 2), n=3)
        self.assertIn(f"#EICAR-Test-File#{folder}/e{DETECTIONS - 1:06d}{LONG_NAME}|", text.decode())
        _, text = self.ints(13, struct.pack("=i", 0), n=3)
        self.assertTrue(text.decode().startswith(f"0#1#EICAR-Test-File#{first}|"), text[:200])
        with open(f"/proc/{pid}/status") as f:
            status = dict(line.split(":", 1) for line in f.read().splitlines())
        peak = int(status["VmHWM"].split()[0])
        print(f"{DETECTIONS} detections: {took:.1f} s, q8mdd peak RSS {peak} kB, now {status['VmRSS'].strip()}",
              file=sys.stderr)
        self.assertLessEqual(peak, PEAK_RSS_LIMIT_KB)
        self.assertLessEqual(peak, PEAK_RSS_LISTING_LIMIT_KB, "the folder's listing was held whole")
        self.assertTrue(q8test.wait_for(
            lambda: q8test.db_query(self.db, "SELECT COUNT(*) FROM virus_log")[0][0] >= DETECTIONS, timeout=300,
            step=1), "the virus-log rows were not all written")


if __name__ == "__main__":
    unittest.main(verbosity=2)
