"""Helpers of the end-to-end tests: an install tree, the daemons, packets."""

import os
import shutil
import socket
import sqlite3
import struct
import subprocess
import sys
import time
import unittest

BUILD = os.environ.get("Q8_BUILD_DIR", "")
INSTALL = "/opt/q8md"
DAEMON_SOCK = "/tmp/.q8mdd.sock"
HEADER = struct.Struct("=cii")
# The EICAR test string, put together here so that no file of the tree holds it.
EICAR = (b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + b"EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*")


def require_sandbox():
    if os.geteuid() != 0 or os.environ.get("Q8_IN_SANDBOX") != "1" or not BUILD:
        print("skipped: needs root inside tests/sandbox.sh with Q8_BUILD_DIR")
        sys.exit(77)


def install_tree(prefix=INSTALL):
    """Lays out an install tree from the build and points the install config at it."""
    subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix],
                   check=True, stdout=subprocess.DEVNULL)
    with open("/etc/q8md.install.conf", "w") as f:
        f.write(f"InstallPath={prefix}\nUserName=tester\nCompany=test\nLanguage=en\n")
    return prefix


def write_file(path, data, mode=0o644):
    """Writes text or bytes, making the parent folders."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)
    os.chmod(path, mode)


def logcat(path, check=False):
    """The decoded lines of a daemon log file; "" when q8logcat fails, unless check."""
    r = subprocess.run([os.path.join(BUILD, "bin", "q8logcat"), path],
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        if check:
            raise AssertionError(f"q8logcat {path}: {r.returncode} {r.stderr}")
        return ""
    return r.stdout


def wait_for(pred, timeout=15.0, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return False


def can_connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
        return True
    except OSError:
        return False
    finally:
        s.close()


def wait_listening(path, timeout=15.0):
    """True once a connection to the socket at path succeeds. A server's socket
    file appears when it binds, before it listens: only a connect tells that
    it takes connections."""
    return wait_for(lambda: can_connect(path), timeout=timeout)


def db_query(path, sql, args=()):
    """Rows of a query on the daemon's database; [] while it is missing or busy."""
    try:
        con = sqlite3.connect(path, timeout=30)
    except sqlite3.Error:
        return []
    try:
        return con.execute(sql, args).fetchall()
    except sqlite3.Error:
        return []
    finally:
        con.close()


def db_execute(path, sql, args=()):
    con = sqlite3.connect(path, timeout=30)
    try:
        con.execute(sql, args)
        con.commit()
    finally:
        con.close()


def frame(ptype, body=b""):
    return HEADER.pack(b"#", ptype, len(body)) + body


class Client:
    """One connection to a daemon socket; reads whole reply frames."""

    def __init__(self, path=DAEMON_SOCK, timeout=10.0):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.settimeout(timeout)
        self.s.connect(path)

    def close(self):
        self.s.close()

    def send_raw(self, data):
        self.s.sendall(data)

    def recv_exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.s.recv(n - len(buf))
            if not chunk:
                raise EOFError(f"stream ended after {len(buf)} of {n} bytes")
            buf += chunk
        return buf

    def reply(self):
        start, ptype, size = HEADER.unpack(self.recv_exact(HEADER.size))
        body = self.recv_exact(size) if size > 0 else b""
        return start, ptype, body

    def request(self, ptype, body=b""):
        self.send_raw(frame(ptype, body))
        return self.reply()


def set_conf(conf, **values):
    """Sets key=value lines of a daemon configuration file, replacing old ones."""
    with open(conf) as f:
        lines = [l for l in f.read().splitlines() if l.split("=", 1)[0] not in values]
    with open(conf, "w") as f:
        f.write("\n".join(lines + [f"{k}={v}" for k, v in values.items()]) + "\n")


def write_engine_cfg(prefix, signature_file="oxa_sig.dat", **unix):
    """A plain-text stand-in engine configuration with test settings under [unix]."""
    settings = "".join(f"{k} = {v}\n" for k, v in unix.items())
    write_file(os.path.join(prefix, "system", "oxa", "oxa_mmgr.cfg"),
               f"[common]\nsignature_file = {signature_file}\n[unix]\n{settings}")


def start_q8mdd(prefix, conf, env=None, engine=False):
    """Starts q8mdd (it forks; the started process ends at once) and waits for
    its socket and, with engine, for the scan thread's engine (it writes the
    engine version once the engine runs)."""
    subprocess.run([os.path.join(prefix, "bin", "q8mdd"), "-f", conf], env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    if not wait_listening(DAEMON_SOCK):
        raise AssertionError("q8mdd did not open its socket")
    db = os.path.join(prefix, "db", "q8md.db")
    if engine and not wait_for(lambda: db_query(db, "SELECT engine_version FROM server_info")[:1]
                               not in ([], [("",)], [(None,)]), timeout=30):
        raise AssertionError("the engine did not start")


# The event rows the monitor writes through q8mdd when real-time scanning goes
# on and off (rows 21 and 22).
CODE_REALTIME_ON, CODE_REALTIME_OFF = "2015", "2016"


def events(db, code):
    """How many event-log rows of code the database holds."""
    return db_query(db, "SELECT count(*) FROM event_log2_code WHERE code = ?", (code,))[0][0]


def start_monitor(prefix, db, wait=True, **settings):
    """Sets the realtime row (on, read again every second, no automatic
    restart, decoys off, then settings) and starts the install tree's q8fbmond
    in / ; with wait, until it has reported real-time scanning on. Returns the
    process."""
    values = dict(realtime_on=1, realtime_on_check_interval=1, realtime_auto_restart=0, decoy_on=0)
    values.update(settings)
    db_execute(db, "UPDATE realtime SET " + ", ".join(f"{k} = ?" for k in values) + " WHERE no = 1",
               tuple(values.values()))
    on = events(db, CODE_REALTIME_ON)
    proc = subprocess.Popen([os.path.join(prefix, "bin", "q8fbmond")], cwd="/",
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if wait and not wait_for(lambda: events(db, CODE_REALTIME_ON) > on, timeout=30):
        stop_monitor(proc)
        raise AssertionError("real-time monitoring did not start")
    return proc


def stop_monitor(proc):
    """SIGKILL to a monitor start_monitor started, if it still runs."""
    if proc is not None and proc.poll() is None:
        proc.kill()
        proc.wait()


def kill_daemon(pidfile="/var/run/q8mdd.pid"):
    """SIGKILL to the daemon of a pid file, waiting until it is gone."""
    try:
        with open(pidfile) as f:
            pid = int(f.read().split()[0])
        os.kill(pid, 9)
    except (OSError, ValueError, IndexError):
        return
    wait_for(lambda: not os.path.exists(f"/proc/{pid}"), timeout=10)


class FakeSystemd:
    """Makes the sandbox look like a machine that systemd runs, as the suite's
    programs check it: the folder systemd keeps while it is the init system
    and its manager socket, which takes connections. With tests/bin on PATH
    the systemctl stand-in then answers for the manager. Without it (the
    sandbox as it is) they find no systemd and use q8md.sh."""

    RUNTIME = "/run/systemd"

    def __init__(self):
        os.makedirs(os.path.join(self.RUNTIME, "system"), exist_ok=True)
        path = os.path.join(self.RUNTIME, "private")
        if os.path.lexists(path):
            os.unlink(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(128)

    def close(self):
        self.sock.close()
        shutil.rmtree(self.RUNTIME, ignore_errors=True)


def q8pkt(*args):
    return subprocess.run([os.path.join(BUILD, "bin", "q8pkt"), *map(str, args)],
                          capture_output=True, text=True, timeout=60)


class DaemonCase(unittest.TestCase):
    """Starts q8mdd from a fresh install tree for the test class."""

    @classmethod
    def setUpClass(cls):
        require_sandbox()
        cls.prefix = install_tree()
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        # The daemon forks: the started process returns 0 and the daemon carries on.
        r = subprocess.run([os.path.join(cls.prefix, "bin", "q8mdd"), "-f", cls.conf],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        cls.start_status = r.returncode
        if not wait_listening(DAEMON_SOCK):
            raise AssertionError("q8mdd did not open its socket")

    @classmethod
    def daemon_pid(cls):
        with open("/var/run/q8mdd.pid") as f:
            return int(f.read().split()[0])

    @classmethod
    def tearDownClass(cls):
        try:
            os.kill(cls.daemon_pid(), 9)
        except (OSError, ValueError):
            pass
