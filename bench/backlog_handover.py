#!/usr/bin/python3
"""What q8mdd's CPU pays per detection of the real-time monitor's outage
backlog, with the hand-over id and without it.

Plays the monitor handing its backlog to q8mdd once q8mdd is back: for each
detection a virus-log row (request 148) and its statistics row (request 152),
one after the other on one connection, each sent when the last is answered,
as the monitor does. Each round sends a backlog of DETECTIONS detections with
an id on every row (as the monitor sends it) and one without (as an older
monitor did), the two taking turns a slice of SLICE detections at a time
(which goes first alternates by round), so that the machine's other work
weighs on both alike; ROUNDS counted rounds after a warm-up. q8mdd's CPU is
the sum of its threads' run time (schedstat, nanoseconds), summed over each
backlog's slices. Each row must be answered 0 and stored once: the rows of
each backlog are counted in the database after its round, and removed.

Usage: backlog_handover.py Q8MDD_PID DB DETECTIONS ROUNDS TARGET
Prints the figures; exits 1 when a row is lost or doubled or the median of
the rounds' ratios (with id / without) is above TARGET, 2 when it cannot
measure.
"""

import itertools
import os
import random
import socket
import sqlite3
import statistics
import struct
import sys
import time

SOCK = "/tmp/.q8mdd.sock"
VIRUS_LOG_REQ = 148
STATISTICS_REQ = 152
NAME_FIELD = 1024
PATH_FIELD = 4096
TIME_FIELD = 20
VIRUS = "EICAR-Test-File"
STATUS = 3
# Detections a backlog sends before the other backlog of its round takes its turn.
SLICE = 100
STAMP_BASE = 1767225600  # 2026-01-01 00:00:00 UTC
STAMPS = itertools.count()


def fail(text, code=2):
    print(f"backlog-handover: {text}", file=sys.stderr)
    sys.exit(code)


class Client:
    def __init__(self):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.settimeout(60)
        self.s.connect(SOCK)

    def read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.s.recv(n - len(data))
            if not chunk:
                fail("q8mdd closed the connection")
            data += chunk
        return data

    def request(self, rtype, body):
        self.s.sendall(struct.pack("=cii", b"#", rtype, len(body)) + body)
        start, rtype_back, size = struct.unpack("=cii", self.read(9))
        reply = self.read(size)
        if start != b"#" or rtype_back != rtype + 1 or size < 4:
            fail(f"a malformed reply to request {rtype}")
        return struct.unpack("=i", reply[:4])[0]


def field(text, size):
    raw = text.encode()
    if len(raw) >= size:
        fail(f"{text!r} does not fit its field")
    return raw + b"\0" * (size - len(raw))


def cpu_ns(pid):
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended took its time with it: the rounds alternate, so both sides risk it
    return total


def count(con, sql, args=()):
    return con.execute(sql, args).fetchone()


class Backlog:
    """One backlog of detections, with the monitor's ids on its rows or
    without; sent a slice at a time, q8mdd's CPU summed over its slices."""

    def __init__(self, label, detections, with_id):
        self.label, self.detections, self.with_id = label, detections, with_id
        self.run = random.getrandbits(63) | 1
        # Its statistics rows carry a time of their own, so that they can be
        # told apart.
        self.stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(STAMP_BASE + next(STAMPS)))
        self.sent = 0
        self.cpu = 0

    def send(self, client, pid, n):
        before = cpu_ns(pid)
        for i in range(self.sent, min(self.sent + n, self.detections)):
            path = f"/tmp/backlog/{self.label}/{i}/eicar.com"
            virus = field(VIRUS, NAME_FIELD) + field(path, PATH_FIELD) + struct.pack("=i", STATUS)
            stats = field(self.stamp, TIME_FIELD)
            if self.with_id:
                # The monitor's ids: its run, then the rows' count (a statistics
                # row's id follows its detection's).
                virus += struct.pack("=QQ", self.run, 2 * i + 1)
                stats += struct.pack("=QQ", self.run, 2 * i + 2)
            if client.request(VIRUS_LOG_REQ, virus) != 0 or client.request(STATISTICS_REQ, stats) != 0:
                fail(f"q8mdd refused a row of backlog {self.label}", 1)
        self.sent = min(self.sent + n, self.detections)
        self.cpu += cpu_ns(pid) - before

    def check_and_remove(self, con):
        """Each of its rows was stored once; they go, so that every backlog
        meets the same tables."""
        like = f"/tmp/backlog/{self.label}/%"
        rows = count(con, "SELECT count(*), count(DISTINCT file_name) FROM virus_log WHERE file_name LIKE ? "
                          "AND virus_name = ? AND status = ?", (like, VIRUS, STATUS))
        if rows != (self.detections, self.detections):
            fail(f"backlog {self.label}: {rows[0]} virus-log rows over {rows[1]} paths, "
                 f"not {self.detections} once each", 1)
        stats = count(con, "SELECT count(*) FROM statistics WHERE time = ?", (self.stamp,))[0]
        if stats != self.detections:
            fail(f"backlog {self.label}: {stats} statistics rows, not {self.detections}", 1)
        with con:
            con.execute("DELETE FROM virus_log WHERE file_name LIKE ?", (like,))
            con.execute("DELETE FROM statistics WHERE time = ?", (self.stamp,))


def round_of(client, con, pid, r, detections):
    """Both backlogs of round r, their slices taking turns (which goes first
    alternates by round), so that a change in the machine's load weighs on
    both alike; returns (CPU with the id, CPU without)."""
    with_id = Backlog(f"r{r}-id", detections, True)
    plain = Backlog(f"r{r}-plain", detections, False)
    pair = (with_id, plain) if r % 2 == 0 else (plain, with_id)
    while with_id.sent < detections or plain.sent < detections:
        for b in pair:
            b.send(client, pid, SLICE)
    for b in pair:
        b.check_and_remove(con)
    return with_id.cpu, plain.cpu


def main():
    if len(sys.argv) != 6:
        fail("usage: backlog_handover.py Q8MDD_PID DB DETECTIONS ROUNDS TARGET")
    pid, db, detections, rounds, target = (int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]),
                                           float(sys.argv[5]))
    client = Client()
    con = sqlite3.connect(db, timeout=60)
    ratios, with_id, without = [], [], []
    for r in range(rounds + 1):
        cpu_id, cpu_plain = round_of(client, con, pid, r, detections)
        if r == 0:
            continue  # warm-up: the statements' first compiles, the files' first pages
        with_id.append(cpu_id / detections / 1000)
        without.append(cpu_plain / detections / 1000)
        ratios.append(cpu_id / cpu_plain)
        print(f"round {r}: {with_id[-1]:.1f} us per detection with the id, {without[-1]:.1f} without, "
              f"ratio {ratios[-1]:.3f}", flush=True)
    client.s.close()
    con.close()

    ratio = statistics.median(ratios)
    print(f"q8mdd's CPU per detection (two rows), median of {rounds} rounds: "
          f"{statistics.median(with_id):.1f} us with the hand-over id, {statistics.median(without):.1f} us without; "
          f"median ratio {ratio:.3f} (rounds {min(ratios):.3f}-{max(ratios):.3f}; target at most {target})")
    if ratio > target:
        fail(f"a row with the hand-over id costs {ratio:.3f} times one without (target at most {target})", 1)


if __name__ == "__main__":
    main()
