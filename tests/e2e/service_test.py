"""The install tree as a service: q8md.sh start, status, stop and watchdogstop
by checked pid files, the systemd unit of the q8merid service, and the admin
tools under tools/."""

import ctypes
import os
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

AGENT_SOCK = "/tmp/.q8md_agentd.sock"
PID_FILES = {"q8mdd": "/var/run/q8mdd.pid", "q8md-agentd": "/var/run/q8md-agentd.pid",
             "q8fbmond": "/var/run/q8fbmond.pid"}
SOCKETS = {"q8mdd": q8test.DAEMON_SOCK, "q8md-agentd": AGENT_SOCK}
STANDIN_LOG = "/tmp/standin.log"
WATCH_PID_FILE = "/var/run/q8md-watch.pid"
NOBODY = q8test.NOBODY
# Every verb of the script, each of which needs root.
VERBS = ("start", "stop", "restart", "status", "watchdogstop", "watchdogstart", "supervise")


def read_pid(path):
    with open(path) as f:
        return int(f.read().split()[0])


def running(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return "\nState:\tZ" not in f.read()
    except OSError:
        return False


def status_fields(pid):
    with open(f"/proc/{pid}/status") as f:
        return dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)


# Run by an ordinary user: holds every pid file named on its command line
# open and locked in each way a reader can (a shared flock and an fcntl read
# lock), again on every line it reads, answering "locked". Every signal but
# SIGKILL and SIGSTOP is blocked, so one sent to it stays pending, to be seen.
LOCKER = """
import fcntl, os, signal, sys
signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())
held = []
for line in sys.stdin:
    for path in sys.argv[1:]:
        a, b = os.open(path, os.O_RDONLY), os.open(path, os.O_RDONLY)
        fcntl.flock(a, fcntl.LOCK_SH | fcntl.LOCK_NB)
        fcntl.lockf(b, fcntl.LOCK_SH | fcntl.LOCK_NB)
        held += [a, b]
    print("locked", flush=True)
"""


# A daemon whose first thread ends by itself on SIGTERM (the exit system call
# of that thread alone) while another thread goes on for 60 s.
LINGERER = """
import ctypes, signal, threading, time
libc = ctypes.CDLL(None, use_errno=True)
def linger():
    time.sleep(60)
def term(signo, frame):
    threading.Thread(target=linger, daemon=True).start()
    libc.syscall(60, 0)  # SYS_exit: this thread only
signal.signal(signal.SIGTERM, term)
print("ready", flush=True)
while True:
    time.sleep(0.1)
"""

def user_runs_stopped(program, uid=NOBODY):
    """Starts program as uid and holds it stopped at its first instruction by
    tracing it from here: a process of that user running that program, as a
    user could keep one. A signal sent to it stays pending, where
    status_fields shows it. Returns its pid."""
    libc = ctypes.CDLL(None, use_errno=True)
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            if libc.ptrace(0, 0, None, None) == 0:  # PTRACE_TRACEME: stop at the exec
                os.execv(program, [program])
        finally:
            os._exit(127)
    _, status = os.waitpid(pid, 0)
    if not os.WIFSTOPPED(status):
        raise AssertionError(f"{program} run by uid {uid} did not stop: {status}")
    return pid


class Service(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.script = os.path.join(cls.prefix, "q8md.sh")
        # q8mdd does not end on SIGTERM (it stops its scan job and waits for
        # the SIGKILL): no grace, which only made each stop a second longer;
        # a second's grace where a case looks at what is done in it.
        cls.env = dict(os.environ, Q8_STOP_GRACE="0")
        cls.graced = dict(os.environ, Q8_STOP_GRACE="1")

    def tearDown(self):
        self.sh("stop")

    def sh(self, *args, env=None, user=None):
        return subprocess.run([self.script, *args], capture_output=True, text=True, timeout=120,
                              env=env or self.env, stdin=subprocess.DEVNULL, user=user)

    def assert_nothing_runs(self):
        r = self.sh("status")
        self.assertEqual("q8md-agentd is stopped\nq8mdd is stopped\nq8fbmond is stopped\n", r.stdout)
        for name, path in PID_FILES.items():
            self.assertFalse(os.path.lexists(path), name)

    def test_start_status_stop(self):
        r = self.sh("status")
        self.assertEqual((3, "q8md-agentd is stopped\nq8mdd is stopped\nq8fbmond is stopped\n"),
                         (r.returncode, r.stdout))

        r = self.sh("start")
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        pids = {name: read_pid(path) for name, path in PID_FILES.items()}
        for name, pid in pids.items():
            self.assertTrue(running(pid), name)
            self.assertEqual(os.path.join(self.prefix, "bin", name), os.readlink(f"/proc/{pid}/exe"))
            if name in SOCKETS:  # the monitor serves no socket
                self.assertTrue(q8test.can_connect(SOCKETS[name]), name)
        r = self.sh("status")
        self.assertEqual((0, f"q8md-agentd is running (pid {pids['q8md-agentd']})\n"
                             f"q8mdd is running (pid {pids['q8mdd']})\n"
                             f"q8fbmond is running (pid {pids['q8fbmond']})\n"), (r.returncode, r.stdout))
        # A second start leaves the running daemons alone.
        r = self.sh("start")
        self.assertEqual(0, r.returncode)
        self.assertEqual(pids, {name: read_pid(path) for name, path in PID_FILES.items()})

        r = self.sh("stop", env=self.graced)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        for name, pid in pids.items():
            self.assertFalse(running(pid), name)
            self.assertFalse(os.path.lexists(PID_FILES[name]), name)
            if name in SOCKETS:
                self.assertFalse(os.path.lexists(SOCKETS[name]), name)
        self.assertEqual(3, self.sh("status").returncode)
        # q8mdd ended after its SIGTERM work: the service stop is in its log.
        log = q8test.logcat(os.path.join(self.prefix, "log", "event.log"), check=True)
        self.assertIn("[sigterm] Q8Net Stop executed", log)

    def assert_moved_aside(self, path, text):
        aside = q8test.moved_user_folder(path, text)
        self.assertIsNotNone(aside, text)
        shutil.rmtree(aside)

    def assert_serving(self):
        self.assertEqual(0, self.sh("status").returncode)
        for name, path in SOCKETS.items():
            st = os.lstat(path)
            self.assertTrue(stat.S_ISSOCK(st.st_mode), name)
            self.assertEqual(0, st.st_uid, name)
        r = q8test.q8pkt(11)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertTrue(r.stdout.startswith("type=12 "), r.stdout)

    def test_a_users_folders_at_the_socket_names_do_not_stop_a_start(self):
        # While the service is stopped (a restart, an update, a crash) any
        # user may take the names; the start moves what it finds aside.
        for planted in ([AGENT_SOCK], [q8test.DAEMON_SOCK], [AGENT_SOCK, q8test.DAEMON_SOCK]):
            with self.subTest(planted=planted):
                self.assertEqual(0, self.sh("stop").returncode)
                self.assertEqual(3, self.sh("status").returncode)
                for path in planted:
                    q8test.user_folder(path)
                    self.addCleanup(q8test.remove_user_folder, path)
                r = self.sh("start")
                self.assertEqual(0, r.returncode, r.stdout + r.stderr)
                self.assertIn("q8fbmond started", r.stdout)
                self.assert_serving()
                for path in planted:
                    self.assert_moved_aside(path, r.stderr)

    def test_daemons_started_by_hand_move_aside_what_is_at_their_socket_names(self):
        # Without the script (or when a user is quicker than it), each daemon
        # frees its name itself and says so in its own log.
        conf = os.path.join(self.prefix, "conf", "q8mdd.conf")
        for path in SOCKETS.values():
            q8test.user_folder(path)
            self.addCleanup(q8test.remove_user_folder, path)
        for name in ("q8md-agentd", "q8mdd"):
            r = subprocess.run([os.path.join(self.prefix, "bin", name), "-f", conf], capture_output=True,
                               text=True, timeout=60, stdin=subprocess.DEVNULL)
            self.assertEqual(0, r.returncode, r.stderr)
        for path in SOCKETS.values():
            self.assertTrue(q8test.wait_listening(path), path)
        r = q8test.q8pkt(11)
        self.assertTrue(r.stdout.startswith("type=12 "), r.stdout + r.stderr)
        log = os.path.join(self.prefix, "log")
        self.assert_moved_aside(AGENT_SOCK, q8test.logcat(os.path.join(log, "agent.log"), check=True))
        self.assert_moved_aside(q8test.DAEMON_SOCK, q8test.logcat(os.path.join(log, "event.log"), check=True))

    def test_watchdogstop_stops_the_scanner_and_leaves_the_agent(self):
        self.assertEqual(0, self.sh("start").returncode)
        agent, daemon = read_pid(PID_FILES["q8md-agentd"]), read_pid(PID_FILES["q8mdd"])
        r = self.sh("watchdogstop")
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        self.assertFalse(running(daemon))
        self.assertFalse(os.path.lexists(PID_FILES["q8mdd"]))
        self.assertFalse(os.path.lexists(q8test.DAEMON_SOCK))
        self.assertTrue(running(agent))

    def test_a_pid_another_user_takes_after_the_daemon_ended_is_left_alone(self):
        # q8fbmond ends on SIGTERM at once; the moment its pid is free, a
        # process of another user takes it (the namespace's last pid set
        # just below it). The stop neither signals that process nor waits
        # the monitor's grace (10 s) for it, and says the monitor stopped.
        # Tried a few times: the stop's own programs may take the pid first.
        seen = 0
        for attempt in range(6):
            self.assertEqual(0, self.sh("start").returncode)
            pid = read_pid(PID_FILES["q8fbmond"])
            began = time.monotonic()
            stop = subprocess.Popen([self.script, "stop"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True, env=self.env, stdin=subprocess.DEVNULL)
            while os.path.exists(f"/proc/{pid}") and time.monotonic() - began < 60:
                pass
            with open("/proc/sys/kernel/ns_last_pid", "w") as f:
                f.write(str(pid - 1))
            other = subprocess.Popen(["/bin/sleep", "120"], user=NOBODY, group=NOBODY, extra_groups=[])
            self.addCleanup(other.wait)
            self.addCleanup(other.kill)
            # Timed to the monitor's own line: the rest of the stop (q8mdd,
            # the agent) is no part of the monitor's grace.
            said = ""
            while "q8fbmond stopped" not in said:
                line = stop.stdout.readline()
                if not line:
                    break
                said += line
            took = time.monotonic() - began
            out, err = stop.communicate(timeout=120)
            out = said + out
            self.assertEqual(0, stop.returncode, out + err)
            self.assertIn("q8fbmond stopped", out)
            if other.pid != pid:
                continue  # something else took it first
            seen += 1
            self.assertIsNone(other.poll(), "the process that took the pid was signalled")
            self.assertLess(took, 10, out + err)
        self.assertGreater(seen, 0, "no attempt had the pid taken")

    def test_stop_waits_for_a_daemons_last_thread(self):
        # A daemon's first thread may end before its others (a zombie whose
        # other threads still run, its start-up lock still held): stop returns
        # only once the last has ended, or the next start finds the daemon
        # still running and fails. The stand-in runs from the install tree
        # under q8mdd's name; on SIGTERM its first thread ends alone and
        # another goes on for far longer than the grace.
        program = os.path.join(self.prefix, "bin", "q8mdd")
        kept = program + ".kept"
        os.rename(program, kept)
        self.addCleanup(os.rename, kept, program)
        shutil.copy(os.path.realpath(sys.executable), program)
        lingers = subprocess.Popen([program, "-c", LINGERER], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lingers.stdout.close)
        self.addCleanup(lingers.wait)
        self.addCleanup(lingers.kill)
        self.assertEqual("ready\n", lingers.stdout.readline())
        q8test.write_file(PID_FILES["q8mdd"], f"{lingers.pid}\n")
        r = self.sh("stop", env=self.graced)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        self.assertIn("q8mdd stopped", r.stdout)
        self.assertTrue(q8test.ended(lingers.pid), os.listdir(f"/proc/{lingers.pid}/task"))
        self.assertFalse(os.path.lexists(PID_FILES["q8mdd"]))

    def test_a_second_daemon_started_by_hand_changes_nothing(self):
        # Each daemon holds its pid file locked: a second one, started beside
        # the service, says so and leaves the first one's pid file, socket
        # and process alone, so that stop and status still find it.
        self.assertEqual(0, self.sh("start").returncode)
        conf = os.path.join(self.prefix, "conf", "q8mdd.conf")
        for name in ("q8mdd", "q8md-agentd"):
            with self.subTest(name):
                pid = read_pid(PID_FILES[name])
                with open(PID_FILES[name], "rb") as f:
                    text = f.read()
                before = {path: os.stat(path).st_ino for path in (PID_FILES[name], SOCKETS[name])}
                r = subprocess.run([os.path.join(self.prefix, "bin", name), "-f", conf], capture_output=True,
                                   text=True, timeout=60, stdin=subprocess.DEVNULL)
                self.assertEqual((1, f"{name} is already running (pid {pid})\n"), (r.returncode, r.stderr))
                self.assertTrue(running(pid))
                with open(PID_FILES[name], "rb") as f:
                    self.assertEqual(text, f.read())
                self.assertEqual(before, {path: os.stat(path).st_ino for path in before})
                self.assertTrue(q8test.can_connect(SOCKETS[name]))
                self.assertEqual(0, self.sh("status").returncode)
        self.assertEqual(0, q8test.q8pkt(11).returncode)
        r = self.sh("stop")
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        for name in PID_FILES:
            self.assertEqual([], [pid for pid in os.listdir("/proc") if pid.isdigit() and
                                  os.path.realpath(f"/proc/{pid}/exe") == os.path.join(self.prefix, "bin", name)],
                             f"{name} still runs")
        self.assert_nothing_runs()

    def test_pid_files_are_checked_before_signalling(self):
        # A pid file naming another program, process 1 or garbage is stale:
        # nothing is signalled and the file is removed. Only the pid file of a
        # live daemon of that name from another install tree stays.
        stranger = subprocess.Popen(["sleep", "3600"])
        self.addCleanup(stranger.wait)
        self.addCleanup(stranger.kill)
        other_tree = "/opt/other-tree/bin"
        os.makedirs(other_tree, exist_ok=True)
        shutil.copy("/bin/sleep", os.path.join(other_tree, "q8mdd"))
        other = subprocess.Popen([os.path.join(other_tree, "q8mdd"), "3600"])
        self.addCleanup(other.wait)
        self.addCleanup(other.kill)
        for content in (str(stranger.pid), "1", "-5", "12abc", "", str(other.pid)):
            with self.subTest(content):
                for path in PID_FILES.values():
                    q8test.write_file(path, content)
                r = self.sh("stop")
                self.assertEqual(0, r.returncode, r.stderr)
                self.assertTrue(running(stranger.pid))
                self.assertTrue(running(other.pid))
                self.assertEqual(3, self.sh("status").returncode)
                for name, path in PID_FILES.items():
                    self.assertEqual(content == str(other.pid) and name == "q8mdd", os.path.exists(path), path)
        os.unlink(PID_FILES["q8mdd"])
        # A stale pid file of a killed daemon does not stop a start.
        for path in PID_FILES.values():
            q8test.write_file(path, "999999")
        self.assertEqual(0, self.sh("start").returncode)
        self.assertEqual(0, self.sh("status").returncode)

    def test_a_users_hold_on_a_killed_daemons_pid_file_stops_nothing(self):
        # After a daemon died by SIGKILL, an ordinary user holds its pid file
        # open and locked, and owns a process at the pid it names (what a
        # recycled pid looks like): a process of another program, or one
        # running that very daemon's program file. Daemons started by hand,
        # start, supervise, status and stop all see the daemon as not running,
        # start it, and never signal the user's processes.
        bins = {name: os.path.join(self.prefix, "bin", name) for name in PID_FILES}
        locker = subprocess.Popen(["/usr/bin/python3", "-c", LOCKER, *PID_FILES.values()], user=NOBODY,
                                  group=NOBODY, extra_groups=[], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        copies = {name: user_runs_stopped(bins[name]) for name in ("q8mdd", "q8fbmond")}

        def end_users():
            locker.kill()
            locker.wait()
            for pid in copies.values():
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
        self.addCleanup(end_users)
        users = dict(copies, **{"q8md-agentd": locker.pid})

        def assert_users_untouched():
            for pid in users.values():
                fields = status_fields(pid)
                self.assertEqual(0, int(fields["ShdPnd"], 16) | int(fields["SigPnd"], 16), fields)
                self.assertNotIn("Z", fields["State"], fields)
            self.assertEqual("S", status_fields(locker.pid)["State"].split()[0])

        def daemon_pid(name):
            try:
                pid = read_pid(PID_FILES[name])
                return pid if running(pid) and os.readlink(f"/proc/{pid}/exe") == bins[name] else None
            except (OSError, ValueError, IndexError):
                return None

        monitor = []  # a q8fbmond started here, reaped here once killed

        def gone(pid):
            for proc in monitor:
                if proc.pid == pid:
                    return proc.poll() is not None
            return q8test.ended(pid)

        def leave_killed():
            for name in PID_FILES:
                pid = daemon_pid(name)
                self.assertIsNotNone(pid, name)
                os.kill(pid, signal.SIGKILL)
                self.assertTrue(q8test.wait_for(lambda: gone(pid), timeout=120), name)
                with open(PID_FILES[name], "w") as f:  # the same file, which the user may hold
                    f.write(str(users[name]))
            locker.stdin.write("lock\n")
            locker.stdin.flush()
            self.assertEqual("locked\n", locker.stdout.readline())

        def assert_all_run():
            r = self.sh("status")
            self.assertEqual(0, r.returncode, r.stdout + r.stderr)
            for name in PID_FILES:
                pid = daemon_pid(name)
                self.assertIsNotNone(pid, name)
                self.assertEqual(["0"] * 4, status_fields(pid)["Uid"].split(), name)
                self.assertIn(f"{name} is running (pid {pid})\n", r.stdout)
            assert_users_untouched()

        self.assertEqual(0, self.sh("start").returncode)
        leave_killed()
        r = self.sh("status")
        self.assertEqual((3, "q8md-agentd is stopped\nq8mdd is stopped\nq8fbmond is stopped\n"),
                         (r.returncode, r.stdout))
        assert_users_untouched()

        # Started by hand, in the order q8md.sh starts them.
        conf = os.path.join(self.prefix, "conf", "q8mdd.conf")
        for name, sock in (("q8md-agentd", AGENT_SOCK), ("q8mdd", q8test.DAEMON_SOCK)):
            r = subprocess.run([bins[name], "-f", conf], capture_output=True, text=True, timeout=60,
                               stdin=subprocess.DEVNULL)
            self.assertEqual((0, ""), (r.returncode, r.stderr), name)
            self.assertTrue(q8test.wait_for(lambda: daemon_pid(name) is not None), name)
            self.assertTrue(q8test.wait_listening(sock), name)
        monitor.append(subprocess.Popen([bins["q8fbmond"]], cwd="/", start_new_session=True,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL))
        self.assertTrue(q8test.wait_for(lambda: daemon_pid("q8fbmond") == monitor[0].pid, timeout=30),
                        monitor[0].poll())
        assert_all_run()

        leave_killed()
        r = self.sh("start")
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        assert_all_run()

        leave_killed()
        r = self.sh("supervise")
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        assert_all_run()
        self.assertTrue(running(read_pid(WATCH_PID_FILE)))

        # A stop finds nothing of its own to stop and removes the stale files.
        leave_killed()
        r = self.sh("stop")
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        assert_users_untouched()
        self.assert_nothing_runs()

    def test_calls_are_recorded_for_tests(self):
        if os.path.exists(STANDIN_LOG):
            os.unlink(STANDIN_LOG)
        env = dict(self.env, Q8_STANDIN_LOG=STANDIN_LOG)
        self.assertEqual(3, self.sh("status", env=env).returncode)
        self.assertEqual(2, self.sh("bogus", env=env).returncode)
        with open(STANDIN_LOG) as f:
            self.assertEqual(["q8md.sh status", "q8md.sh bogus"], f.read().splitlines())

    def test_systemd_unit_is_installed_and_valid(self):
        unit = os.path.join(self.prefix, "systemd", "q8merid.service")
        with open(unit) as f:
            text = f.read()
        # The main process is the watcher q8md.sh supervise leaves: a daemon
        # that dies ends it, and systemd restarts the service.
        self.assertIn(f'ExecStart="{self.prefix}/q8md.sh" supervise\n', text)
        self.assertIn(f'ExecStop="{self.prefix}/q8md.sh" stop\n', text)
        self.assertIn("Type=forking\n", text)
        self.assertIn("PIDFile=/run/q8md-watch.pid\n", text)
        self.assertIn("Restart=on-failure\n", text)
        self.assertIn("KillMode=process\n", text)
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze is not installed")
        r = subprocess.run(["systemd-analyze", "verify", unit], capture_output=True, text=True, timeout=60)
        self.assertEqual((0, ""), (r.returncode, r.stdout + r.stderr))

    def test_every_verb_needs_root(self):
        self.assertEqual(0, self.sh("start").returncode)
        pids = {name: read_pid(path) for name, path in PID_FILES.items()}
        for verb in VERBS:
            with self.subTest(verb):
                r = self.sh(verb, user=NOBODY)
                self.assertEqual((4, "", f"q8md.sh: {verb} needs root\n"), (r.returncode, r.stdout, r.stderr))
        # Nothing was stopped or started by any of them.
        for name, pid in pids.items():
            self.assertTrue(running(pid), name)
            self.assertEqual(pid, read_pid(PID_FILES[name]), name)
        self.assertFalse(os.path.lexists(WATCH_PID_FILE))

    def test_failed_start_says_why_and_leaves_nothing_running(self):
        conf = os.path.join(self.prefix, "conf", "q8mdd.conf")
        with open(conf) as f:
            original = f.read()
        with open("/etc/q8md.install.conf") as f:
            install_conf = f.read()

        def restore():
            with open(conf, "w") as f:
                f.write(original)
            with open("/etc/q8md.install.conf", "w") as f:
                f.write(install_conf)
        self.addCleanup(restore)

        def wrong_install_path():
            q8test.set_conf(conf, InstallPath="/opt/nowhere")

        def wrong_monitor_install_path():
            q8test.write_file("/etc/q8md.install.conf", "InstallPath=/opt/nowhere\n")

        cases = (
            # The agent's own reason reaches the caller: it is the first started.
            ("wrong InstallPath", wrong_install_path,
             [f"q8md-agentd: {conf}: InstallPath /opt/nowhere is not a directory\n",
              "q8md-agentd failed to start (exit status 1)\n",
              "q8md.sh: start failed; it started no daemon\n"]),
            # So does the monitor's, which has no terminal of its own; the
            # daemons started before it are stopped.
            ("wrong InstallPath of the monitor", wrong_monitor_install_path,
             ["q8fbmond: [CUtil::GetInstallPath] /etc/q8md.install.conf: InstallPath /opt/nowhere is not a directory\n",
              "q8fbmond ended while starting (exit status 8)\n",
              "q8md.sh: start failed; stopping what it started: q8md-agentd q8mdd\n"]),
            # The monitor would end silently without it: nothing is started.
            ("no install configuration", lambda: os.unlink("/etc/q8md.install.conf"),
             ["q8md.sh: cannot read /etc/q8md.install.conf (q8fbmond takes InstallPath from it; "
              f"write InstallPath={self.prefix} there)\n"]),
        )
        for name, change, reasons in cases:
            with self.subTest(name):
                restore()
                change()
                r = self.sh("start")
                self.assertEqual(1, r.returncode, r.stdout + r.stderr)
                for reason in reasons:
                    self.assertIn(reason, r.stderr)
                self.assert_nothing_runs()

    def test_watcher_ends_when_a_watched_daemon_dies(self):
        r = self.sh("supervise")
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        watcher = read_pid(WATCH_PID_FILE)

        def watcher_args():
            # (Read while the watcher may still be starting: empty until then.)
            with open(f"/proc/{watcher}/cmdline", "rb") as f:
                return f.read().split(b"\0")[1:3]
        self.assertTrue(q8test.wait_for(lambda: watcher_args() == [self.script.encode(), b"watch"], timeout=30),
                        watcher_args())
        for name in ("q8fbmond", "q8mdd"):
            with self.subTest(name):
                q8test.kill_daemon(PID_FILES[name])
                # It looks every 2 seconds; its end is the unit's cue to restart.
                self.assertTrue(q8test.wait_for(lambda: not running(watcher), timeout=15))
                self.assertFalse(os.path.lexists(WATCH_PID_FILE))
                r = self.sh("supervise")
                self.assertEqual(0, r.returncode, r.stdout + r.stderr)
                self.assertIn(f"{name} started", r.stdout)
                self.assertEqual(0, self.sh("status").returncode)
                watcher = read_pid(WATCH_PID_FILE)
        # A stop ends the watcher first, with the daemons.
        self.assertEqual(0, self.sh("stop").returncode)
        self.assertFalse(running(watcher))
        self.assertFalse(os.path.lexists(WATCH_PID_FILE))
        self.assert_nothing_runs()

    def test_status_fails_without_the_monitor_while_realtime_is_on(self):
        self.assertEqual(0, self.sh("start").returncode)
        q8test.kill_daemon(PID_FILES["q8fbmond"])
        db = os.path.join(self.prefix, "db", "q8md.db")
        head = (f"q8md-agentd is running (pid {read_pid(PID_FILES['q8md-agentd'])})\n"
                f"q8mdd is running (pid {read_pid(PID_FILES['q8mdd'])})\nq8fbmond is stopped\n")
        # A PATH without the sqlite3 program: the setting cannot be read.
        nosqlite = "/tmp/bin-without-sqlite3"
        shutil.rmtree(nosqlite, ignore_errors=True)
        os.makedirs(nosqlite)
        for folder in ("/usr/bin", "/bin"):
            for name in os.listdir(folder):
                if name != "sqlite3" and not os.path.lexists(os.path.join(nosqlite, name)):
                    os.symlink(os.path.join(folder, name), os.path.join(nosqlite, name))
        cases = (
            ("on", 1, None, 1, "real-time protection is on (realtime_on = 1) but q8fbmond is not running: "
                            "files are not scanned as they are written\n"),
            ("off", 0, None, 3, ""),
            ("no sqlite3", 1, nosqlite, 3, "q8fbmond is not running; whether real-time protection is on is "
                                           "unknown (realtime_on could not be read with sqlite3)\n"),
        )
        for name, on, path, code, note in cases:
            with self.subTest(name):
                q8test.db_execute(db, "UPDATE realtime SET realtime_on = ? WHERE no = 1", (on,))
                env = dict(self.env, PATH=path) if path else None
                r = self.sh("status", env=env)
                self.assertEqual((code, head + note), (r.returncode, r.stdout), r.stderr)

    def test_admin_tools_work_from_the_install_tree(self):
        tools = os.path.join(self.prefix, "tools")
        for name in ("q8logcat", "q8pkt", "seccat", "scdtool"):
            self.assertTrue(os.access(os.path.join(tools, name), os.X_OK), name)
        self.assertEqual(0, self.sh("start").returncode)
        r = subprocess.run([os.path.join(tools, "q8pkt"), "11"], capture_output=True, text=True, timeout=60)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertTrue(r.stdout.startswith("type=12 "), r.stdout)
        r = subprocess.run([os.path.join(tools, "q8logcat"), os.path.join(self.prefix, "log", "event.log")],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn("Thread started.(thread_recv)", r.stdout)
        r = subprocess.run([os.path.join(tools, "scdtool"), "unpack",
                            os.path.join(self.prefix, "system", "oxa", "oxa_sig.dat")],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn("signature = NAME | CODE | TYPE", r.stdout)
        for name in ("q8logcat", "q8pkt", "seccat", "scdtool"):
            for option in ("-h", "--help"):
                with self.subTest(name, option=option):
                    r = subprocess.run([os.path.join(tools, name), option], capture_output=True, text=True,
                                       timeout=60)
                    self.assertEqual((0, ""), (r.returncode, r.stderr))
                    self.assertTrue(r.stdout.startswith("usage: "), r.stdout)

    def test_adding_a_bad_signature_line_is_refused(self):
        # The README's way of adding a signature, with a mistyped line.
        data = os.path.join(self.prefix, "system", "oxa", "oxa_sig.dat")
        scdtool = os.path.join(self.prefix, "tools", "scdtool")
        text = "/tmp/oxa_sig.txt"
        subprocess.run([scdtool, "unpack", data, text], check=True, timeout=60)
        with open(text) as f:
            lines = len(f.read().splitlines())
        with open(text, "a") as f:
            f.write("signature = My-Test | 0x22000042 | 0x22000000 | 0x200 | 1 | hex:4d592d544\n")
            f.write("signature = My-Test | 0x22000042 | 0x22000000 | 0x200 | hex:4d592d544553\n")
        with open(data, "rb") as f:
            before = f.read()
        r = subprocess.run([scdtool, "pack", text, data, "--version", "1.0.0.2", "--date", "2026.12.14.1"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(3, r.returncode, r.stderr)
        self.assertEqual(f"scdtool: {text}:{lines + 1}: bad hex pattern: signature = My-Test | 0x22000042 | "
                         "0x22000000 | 0x200 | 1 | hex:4d592d544\n"
                         f"scdtool: {text}:{lines + 2}: signature needs six fields: signature = My-Test | 0x22000042 "
                         "| 0x22000000 | 0x200 | hex:4d592d544553\n"
                         f"scdtool: 2 line(s) the engine would skip; {data} not written (--force packs anyway)\n",
                         r.stderr)
        with open(data, "rb") as f:
            self.assertEqual(before, f.read())


if __name__ == "__main__":
    unittest.main(verbosity=2)
