"""Helpers of the end-to-end tests: an install tree, the daemons, packets."""

import contextlib
import os
import re
import shutil
import socket
import sqlite3
import struct
import subprocess
import sys
import threading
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
    point_install_conf(prefix)
    return prefix


def point_install_conf(prefix):
    """Points the install config at the install tree at prefix."""
    with open("/etc/q8md.install.conf", "w") as f:
        f.write(f"InstallPath={prefix}\nUserName=tester\nCompany=test\nLanguage=en\n")


def write_file(path, data, mode=0o644):
    """Writes text or bytes, making the parent folders. The mode is set before
    the file is closed: a monitor may take the file away at its close."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)
        os.fchmod(f.fileno(), mode)


def read_text(path):
    """A file's text; "" while it cannot be read (not written yet, say)."""
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def logcat(path, check=False):
    """The decoded lines of a daemon log file; "" when q8logcat fails, unless
    check. A record a daemon is appending as the log is read may show only
    its first page (a write is copied into the file a page at a time), so a
    check reads again a while before it fails on damage that stays."""
    for _ in range(50 if check else 1):
        r = subprocess.run([os.path.join(BUILD, "bin", "q8logcat"), path],
                           capture_output=True, text=True, timeout=60)
        if r.returncode == 0:
            return r.stdout
        if check:
            time.sleep(0.1)
    if check:
        raise AssertionError(f"q8logcat {path}: {r.returncode} {r.stderr}")
    return ""


def wait_for(pred, timeout=15.0, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return False


def downloader_stopped_at(work_dir, point, timeout, step=0.05):
    """The pid of the downloader once it waits at the point its test switch
    (.dovrin-stop) names, as it says in work_dir/.dovrin-stopped; None when it
    does not get there within timeout."""
    path = os.path.join(work_dir, ".dovrin-stopped")
    found = []

    def waits():
        words = read_text(path).split()
        if len(words) == 2 and words[0] == point:
            found.append(int(words[1]))
        return bool(found)
    return found[0] if wait_for(waits, timeout=timeout, step=step) else None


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


def i32(*values):
    """32-bit numbers of a packet body, in the daemons' byte order."""
    return struct.pack(f"={len(values)}i", *values)


class Client:
    """One connection to a daemon socket; reads whole reply frames."""

    def __init__(self, path=DAEMON_SOCK, timeout=10.0):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            self.s.settimeout(timeout)
            self.s.connect(path)
        except BaseException:
            self.s.close()
            raise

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


def request(ptype, body=b"", path=DAEMON_SOCK):
    """One request on a connection of its own: the reply's (start, type, body)."""
    c = Client(path)
    try:
        return c.request(ptype, body)
    finally:
        c.close()


def request_ints(ptype, body=b"", n=1, path=DAEMON_SOCK):
    """One request: the reply's first n 32-bit numbers and the bytes after
    them; a reply of another type than ptype + 1 fails."""
    _, rtype, rbody = request(ptype, body, path)
    if rtype != ptype + 1:
        raise AssertionError(f"request {ptype} answered with type {rtype}")
    return struct.unpack_from(f"={n}i", rbody), rbody[4 * n:]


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


def start_q8mdd(prefix, conf, env=None, engine=False, preexec_fn=None):
    """Starts q8mdd (it forks; the started process ends at once) and waits for
    its socket and, with engine, for the scan thread's engine (it writes the
    engine version once the engine runs). preexec_fn runs in the child before
    q8mdd does (to set its limits, say)."""
    subprocess.run([os.path.join(prefix, "bin", "q8mdd"), "-f", conf], env=env, preexec_fn=preexec_fn,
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


def ended(pid):
    """Whether process pid has ended: gone, or a zombie its parent has not
    reaped yet whose threads have all ended too. A process's descriptors, and
    with them its locks, go with its last thread, which may end well after
    the first (the one whose state /proc/PID/stat shows)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                return False
        return len(os.listdir(f"/proc/{pid}/task")) <= 1
    except (OSError, IndexError):
        return True


def wait_ended(pid, timeout=120):
    """Returns once process pid has ended; fails the test when it has not
    within timeout (a killed process may wait long for a busy machine's
    cores, never for ever)."""
    if not wait_for(lambda: ended(pid), timeout=timeout):
        raise AssertionError(f"process {pid} still runs {timeout} s after it was ended")


def daemon_pid(pidfile="/var/run/q8mdd.pid"):
    """The pid a daemon's pid file names while that process runs the daemon
    the file is named after (q8mdd for q8mdd.pid); None otherwise."""
    name = os.path.basename(pidfile).rsplit(".", 1)[0]
    try:
        with open(pidfile) as f:
            pid = int(f.read().split()[0])
        with open(f"/proc/{pid}/comm") as f:
            return pid if f.read().strip() == name[:15] and not ended(pid) else None
    except (OSError, ValueError, IndexError):
        return None


def kill_daemon(pidfile="/var/run/q8mdd.pid", launcher=None):
    """SIGKILL to the daemon of a pid file, returning once it has ended, so
    that a daemon started next finds its lock free. launcher, the Popen that
    started it (the daemon forks from it), is ended and waited for too."""
    pid = daemon_pid(pidfile)
    if pid is not None:
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass
    if launcher is not None:
        if launcher.poll() is None:
            launcher.kill()
        launcher.wait(timeout=120)
    if pid is not None:
        wait_ended(pid)


def scd_unpack(prefix, path):
    """The text of a packed engine file, by the install tree's scdtool."""
    r = subprocess.run([os.path.join(prefix, "tools", "scdtool"), "unpack", path],
                       capture_output=True, text=True, timeout=60, check=True)
    return r.stdout


def scd_pack(prefix, text, path, version, date, force=False):
    """text packed into path (mode 0644) by the install tree's scdtool, with
    version and date; force packs lines the engine would skip."""
    plain = path + ".txt"
    write_file(plain, text)
    argv = [os.path.join(prefix, "tools", "scdtool"), "pack", plain, path, "--version", version, "--date", date]
    subprocess.run(argv + (["--force"] if force else []), check=True, capture_output=True, timeout=60)
    os.unlink(plain)
    os.chmod(path, 0o644)


def start_service_for_updates(script, env, mirror, realtime_on):
    """Starts the service of an install tree with its q8md.sh (stopped and
    started once more, the database being made by the first start), updates
    taken from the mirror folder and real-time scanning set to realtime_on."""
    db = os.path.join(os.path.dirname(script), "db", "q8md.db")
    for verb in ("start", "stop", "start"):
        r = subprocess.run([script, verb], env=env, capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise AssertionError(f"q8md.sh {verb}: {r.returncode} {r.stderr}")
        if verb == "start":
            db_execute(db, "UPDATE vupdate SET how2update = 1, dir_path = ? WHERE no = 1", (mirror,))
            db_execute(db, "UPDATE realtime SET realtime_on = ? WHERE no = 1", (realtime_on,))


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


# The calls an update's copy step makes to start the service under systemd:
# its start gets the copy step's token (a random one, written TOKEN by
# standin_calls) through the manager's environment.
COPY_START_UNDER_SYSTEMD = ["systemctl set-environment DOVRIN_COPY_TOKEN=TOKEN", "systemctl start q8merid",
                            "systemctl unset-environment DOVRIN_COPY_TOKEN"]


def standin_calls(path):
    """The calls the stand-ins (tests/bin/systemctl, q8md.sh) logged in path,
    with a copy step's token written TOKEN."""
    return [re.sub(r"DOVRIN_COPY_TOKEN=[0-9a-f]{32}$", "DOVRIN_COPY_TOKEN=TOKEN", line)
            for line in read_text(path).splitlines()]


def service_env(prefix, standin_log, **more):
    """An environment whose systemctl is the stand-in of tests/bin, which runs
    the service of the install tree at prefix through its q8md.sh as the
    unit would (FakeSystemd makes the programs use it), and logs every call
    in standin_log."""
    repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    return dict(os.environ, Q8_STANDIN_LOG=standin_log, Q8_STANDIN_SERVICE=os.path.join(prefix, "q8md.sh"),
                PATH=os.path.join(repo, "tests", "bin") + ":" + os.environ["PATH"], **more)


# An ordinary user: what such a user leaves at the suite's fixed names in
# /tmp must cost no daemon and no update.
NOBODY = 65534


def user_folder(path):
    """A folder holding the file "kept" ("theirs"), made at path by uid NOBODY."""
    subprocess.run(["/bin/sh", "-c", 'mkdir -- "$1" && echo theirs > "$1/kept"', "sh", path],
                   user=NOBODY, group=NOBODY, check=True, timeout=30)


def remove_user_folder(path):
    """Removes a folder user_folder left at path (a test's clean-up, so a
    failure there does not spill into the next test)."""
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)


def moved_user_folder(path, text):
    """Where the line of text that says user_folder's folder at path was
    moved aside says it went, when that folder is there as the user left it;
    None otherwise."""
    m = re.search(rf"{re.escape(path)}: a folder of uid {NOBODY} was in the way; moved aside to "
                  rf"({re.escape(path)}\.dir-[0-9]{{14}}-[0-9A-Za-z]{{6}})\n", text)
    if m is None:
        return None
    aside = m.group(1)
    try:
        with open(os.path.join(aside, "kept")) as f:
            kept = f.read()
        return aside if os.lstat(aside).st_uid == NOBODY and kept == "theirs\n" else None
    except OSError:
        return None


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
        kill_daemon()


class MonitorCase(unittest.TestCase):
    """q8mdd with its engine from a fresh install tree (log level 5, the
    quarantine folder set) for a test class that starts q8fbmond as cls.proc;
    both are ended after the class."""

    @classmethod
    def setUpClass(cls):
        require_sandbox()
        cls.prefix = install_tree()
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        set_conf(cls.conf, LogLevel=5)
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")
        start_q8mdd(cls.prefix, cls.conf, engine=True)
        db_execute(cls.db, "UPDATE info SET quarantine_path = ?", (os.path.join(cls.prefix, "quarantine"),))
        cls.proc = None

    @classmethod
    def tearDownClass(cls):
        stop_monitor(cls.proc)
        kill_daemon()


# Where a FakeServer listens unless told otherwise.
FAKE_SOCK = "/tmp/.fbfake.sock"


class FakeServer:
    """q8mdd's side of the protocol, scripted: handler(type, body) gives the
    reply (type, body), None for no reply, or "close"."""

    def __init__(self, handler, path=FAKE_SOCK, uid=None):
        self.handler, self.path, self.uid = handler, path, uid
        self.requests = []
        self.conns = []
        if os.path.exists(path):
            os.unlink(path)
        self.pid = None
        if uid is not None:
            # A server of another user: a child process that drops to that uid first.
            self.pid = os.fork()
            if self.pid == 0:
                try:
                    os.setgid(uid)
                    os.setuid(uid)
                    self._serve_forever(self._listen())
                finally:
                    os._exit(0)
            wait_listening(path)
            return
        self.lsock = self._listen()
        self.thread = threading.Thread(target=self._serve_forever, args=(self.lsock,), daemon=True)
        self.thread.start()

    def _listen(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(self.path)
        os.chmod(self.path, 0o777)
        s.listen(5)
        return s

    def _serve_forever(self, lsock):
        while True:
            try:
                conn, _ = lsock.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            while True:
                head = b""
                while len(head) < 9:
                    chunk = conn.recv(9 - len(head))
                    if not chunk:
                        return
                    head += chunk
                start, ptype, size = struct.unpack("=cii", head)
                body = b""
                while len(body) < size:
                    chunk = conn.recv(size - len(body))
                    if not chunk:
                        return
                    body += chunk
                self.requests.append((ptype, body))
                reply = self.handler(ptype, body)
                if reply == "close":
                    return
                if reply is not None:
                    rtype, rbody = reply
                    conn.sendall(struct.pack("=cii", b"#", rtype, len(rbody)) + rbody)
        except OSError:
            return
        finally:
            conn.close()

    def close(self):
        if self.pid:
            os.kill(self.pid, 9)
            os.waitpid(self.pid, 0)
        else:
            self.lsock.shutdown(socket.SHUT_RDWR)
            self.lsock.close()
            for conn in self.conns:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        if os.path.exists(self.path):
            os.unlink(self.path)


# Where q8mdd's socket is moved while a relay stands in its place.
BEHIND_RELAY = "/tmp/.q8mdd-behind-relay.sock"


@contextlib.contextmanager
def daemon_relay(hook):
    """A relay in the place of q8mdd's socket for the with block. Requests
    reach it one at a time as hook(type, body, forward), where forward()
    passes the request on to q8mdd and gives its reply (type, body); hook
    returns the reply. Yields the relay's FakeServer (its requests)."""
    os.rename(DAEMON_SOCK, BEHIND_RELAY)
    upstream = server = None
    try:
        upstream = Client(BEHIND_RELAY, timeout=60)
        lock = threading.Lock()

        def relay(ptype, body):
            with lock:
                return hook(ptype, body, lambda: upstream.request(ptype, body)[1:])

        server = FakeServer(relay, path=DAEMON_SOCK)
        yield server
    finally:
        if server is not None:
            server.close()
        if upstream is not None:
            upstream.close()
        os.rename(BEHIND_RELAY, DAEMON_SOCK)


# Files with holes (the sandbox's /tmp and the overlays' upper layers are
# tmpfs, which keeps them).
SPARSE_WRITER = ("import os, struct, sys\n"
                 "d = sys.stdin.buffer.read()\n"
                 "fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)\n"
                 "i = 0\n"
                 "while i < len(d):\n"
                 "    o, n = struct.unpack_from('<QQ', d, i)\n"
                 "    os.pwrite(fd, d[i + 16:i + 16 + n], o)\n"
                 "    i += 16 + n\n"
                 "os.ftruncate(fd, int(sys.argv[2]))\n"
                 "os.close(fd)\n")


def write_sparse_tar(path, members, uid=None):
    """Writes a ustar archive of members (name, bytes), or (name, size) for a
    member of size zeros that are never written: the file keeps them as a
    hole, and its end-of-archive blocks too. With uid, that user writes the
    file (its folder must let them). Returns its data pieces [(offset,
    bytes)] and its size."""
    import tarfile
    pieces, offset = [], 0
    for name, content in members:
        info = tarfile.TarInfo(name)
        info.size = content if isinstance(content, int) else len(content)
        info.mode = 0o644
        data = info.tobuf(format=tarfile.USTAR_FORMAT)
        if not isinstance(content, int):
            data += content + bytes(-len(content) % 512)
        pieces.append((offset, data))
        offset += 512 + info.size + (-info.size % 512)
    size = offset + 1024
    cmd = ["/usr/bin/python3", "-c", SPARSE_WRITER, path, str(size)]
    if uid is not None:
        cmd = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", *cmd]
    subprocess.run(cmd, input=b"".join(struct.pack("<QQ", o, len(d)) + d for o, d in pieces), check=True,
                   timeout=60)
    return pieces, size


def data_extents(path):
    """The (start, end) stretches of a file that hold data, by SEEK_DATA/SEEK_HOLE."""
    out = []
    with open(path, "rb") as f:
        fd, end, pos = f.fileno(), os.fstat(f.fileno()).st_size, 0
        while pos < end:
            try:
                start = os.lseek(fd, pos, os.SEEK_DATA)
            except OSError:
                break  # a hole to the end
            pos = os.lseek(fd, start, os.SEEK_HOLE)
            out.append((start, pos))
    return out


def holds(path, pieces, size):
    """Whether the file is exactly pieces [(offset, bytes)] over zeros, size
    bytes long; only its data and the pieces are read."""
    if os.stat(path).st_size != size:
        return False
    with open(path, "rb") as f:
        for offset, data in pieces:
            f.seek(offset)
            if f.read(len(data)) != data:
                return False
        for start, end in data_extents(path):
            f.seek(start)
            block = bytearray(f.read(end - start))
            for offset, data in pieces:  # what the pieces hold was checked
                lo, hi = max(offset, start), min(offset + len(data), end)
                if lo < hi:
                    block[lo - start:hi - start] = bytes(hi - lo)
            if any(block):
                return False
    return True


def allocated(path):
    """Bytes a file takes on disk, or all files below a folder."""
    if os.path.isdir(path):
        return sum(os.lstat(os.path.join(d, n)).st_blocks * 512 for d, _, names in os.walk(path) for n in names)
    return os.lstat(path).st_blocks * 512 if os.path.lexists(path) else 0
