"""The timing of bench/decoy-hit.sh (run inside the sandbox): see there."""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import q8test  # noqa: E402
from fbdecoy_test import LOG_DIR, PYTHON, DecoyProbe, as_uid, reply  # noqa: E402
from q8test import FakeServer  # noqa: E402

USER, UID, HOME = "q8bench", 1700, "/home/q8bench"
RUNS = int(os.environ.get("BENCH_RUNS", "20"))

# Tells its parent it is ready, waits for a line, then writes the time
# (CLOCK_MONOTONIC, shared by the machine) on its pipe, opens DECOY for
# writing and writes it (a monitor that counts an open for writing as a hit
# stops it at the open; one that waits for the write, at the write); then
# waits to be ended. With "ignore", SIGTERM is ignored (it dies of SIGKILL
# after the grace).
WRITER = """import os, signal, sys, time
decoy, how, out = sys.argv[1], sys.argv[2], int(sys.argv[3])
if how == "ignore":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
print("ready", flush=True)
sys.stdin.readline()
os.write(out, b"%f\\n" % time.monotonic())
fd = os.open(decoy, os.O_WRONLY)
os.pwrite(fd, b"encrypted", 0)
while True:
    time.sleep(1)
"""


def set_up_user(user, uid, home):
    """A login user of the sandbox with a home of his own (and the folders
    the probe needs)."""
    q8test.require_sandbox()
    with open("/etc/passwd", "a") as f:
        f.write(f"{user}:x:{uid}:{uid}::{home}:/bin/sh\n")
    q8test.write_file("/etc/login.defs", "UID_MIN\t\t\t 1000\nUID_MAX\t\t\t60000\n")
    os.makedirs(home, exist_ok=True)
    os.chown(home, uid, uid)
    os.makedirs("/opt", exist_ok=True)
    os.makedirs(LOG_DIR, exist_ok=True)


def main():
    set_up_user(USER, UID, HOME)
    work = "/tmp/q8benchw"
    os.makedirs(work, exist_ok=True)
    os.chown(work, UID, UID)
    script = os.path.join(work, "writer.py")
    q8test.write_file(script, WRITER)
    server = FakeServer(reply)
    probe = DecoyProbe()
    stops, deaths = {"dies": [], "ignore": []}, {"dies": [], "ignore": []}
    try:
        for run in range(RUNS):
            how = "dies" if run % 2 == 0 else "ignore"
            # A fresh copy of the interpreter of the user's (the last one went).
            program = os.path.join(work, "python")
            try:
                os.unlink(program)
            except FileNotFoundError:
                pass  # (the monitor may remove it just now, off its event thread)
            subprocess.run(["/bin/cp", PYTHON, program], check=True, preexec_fn=as_uid(UID))
            folders, files = probe.decoys()
            decoy = [f for f in files if f.startswith(HOME + "/")][0]
            r, w = os.pipe()
            p = subprocess.Popen([program, script, decoy, how, str(w)], pass_fds=(w,), preexec_fn=as_uid(UID),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            os.close(w)
            if p.stdout.readline() != b"ready\n":
                raise SystemExit("the writer did not start")
            p.stdin.write(b"go\n")
            p.stdin.flush()
            info = os.waitid(os.P_PID, p.pid, os.WSTOPPED | os.WEXITED | os.WNOWAIT)
            t_stop = time.monotonic()
            if info.si_code != os.CLD_STOPPED:
                t_stop = None
            p.wait(timeout=60)
            t_death = time.monotonic()
            t_write = float(os.read(r, 64))
            os.close(r)
            p.stdin.close()
            p.stdout.close()
            if t_stop is not None:
                stops[how].append(t_stop - t_write)
            deaths[how].append(t_death - t_write)
            q8test.wait_for(lambda: not set(probe.decoys()[0]) & set(folders), timeout=10)
    finally:
        probe.off()
        server.close()
    for how in ("dies", "ignore"):
        for name, values in (("stop", stops[how]), ("death", deaths[how])):
            if values:
                print(f"writer that {'dies on SIGTERM' if how == 'dies' else 'ignores SIGTERM'}: write to {name}: "
                      f"median {statistics.median(values) * 1000:.1f} ms, highest {max(values) * 1000:.1f} ms "
                      f"({len(values)} of {RUNS // 2 + (how == 'dies' and RUNS % 2)})")
            else:
                # (a writer ended before this process looked shows no stop)
                print(f"writer that {'dies on SIGTERM' if how == 'dies' else 'ignores SIGTERM'}: write to {name}: "
                      "not seen (ended before it was looked at)")


if __name__ == "__main__":
    main()
