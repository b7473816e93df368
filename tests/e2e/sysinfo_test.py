"""q8mdd start-up records the machine (system_info rows from uname, the C
library and /boot/config-<release>) and registers the Meridel edition once
with the product-inventory stand-in."""

import json
import os
import platform
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

import sqlite3  # noqa: E402

KERNEL_CONFIG = (
    "#\n# Automatically generated file; DO NOT EDIT.\n#\n"
    "CONFIG_FANOTIFY=y\n"
    "# CONFIG_FANOTIFY_ACCESS_PERMISSIONS is not set\n"
    "CONFIG_INOTIFY_USER=y\n"
)
NOBODY = 65534
THRESHOLDS = {
    "support_fanotify_kernel_version": "2.6.37",
    "support_fanotify_glibc_version": "2.13.0",
    "support_inotify_kernel_version": "2.6.13",
    "support_inotify_glibc_version": "2.4.0",
}


def three_numbers(text):
    tokens = [t for t in re.split(r"[.\- ]+", text) if t]
    nums = []
    for t in tokens[:3]:
        m = re.match(r"\d+", t)
        nums.append(int(m.group(0)) if m else 0)
    return (nums + [0, 0, 0])[:3]


def code(nums):
    return nums[0] * 65536 + nums[1] * 256 + nums[2]


class SystemInfoAndRegistration(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.conf = os.path.join(cls.prefix, "conf", "q8mdd.conf")
        with open(cls.conf, "rb") as f:
            cls.original = f.read()
        cls.event = os.path.join(cls.prefix, "log", "event.log")
        cls.db = os.path.join(cls.prefix, "db", "q8md.db")
        cls.library = os.path.join(cls.prefix, "lib", "libtvnprod.so")
        cls.calls = os.path.join(cls.prefix, "lib", "tvnprod.calls")
        # A private /boot inside the sandbox's mount namespace.
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/boot"], check=True)
        cls.boot_config = "/boot/config-" + platform.release()
        cls.proc = None

    def setUp(self):
        for path in (self.calls, "/etc/tvnprod.conf", self.boot_config):
            if os.path.exists(path):
                os.unlink(path)
        subprocess.run(["rm", "-rf", os.path.join(self.prefix, "db"), os.path.join(self.prefix, "log")],
                       check=True)
        with open(self.conf, "wb") as f:
            f.write(self.original)

    def tearDown(self):
        self.stop()

    def set_product(self, name):
        text = re.sub(rb"(?m)^ProductName=.*$", b"ProductName=" + name.encode(), self.original)
        with open(self.conf, "wb") as f:
            f.write(text)

    def start(self, **tvnprod):
        if os.path.exists(q8test.DAEMON_SOCK):
            os.unlink(q8test.DAEMON_SOCK)
        env = {k: v for k, v in os.environ.items() if not k.startswith("TVNPROD_")}
        env.update(tvnprod)
        self.proc = subprocess.Popen([os.path.join(self.prefix, "bin", "q8mdd"), "-f", self.conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        self.assertTrue(q8test.wait_for(lambda: "Thread started.(thread_recv)" in q8test.logcat(self.event)),
                        "q8mdd did not start its threads")
        self.assertTrue(q8test.wait_listening(q8test.DAEMON_SOCK))

    def stop(self):
        # The daemon forked from the started process: it is ended, and its
        # lock let go, only once it is gone itself.
        if self.proc is None:
            return
        q8test.kill_daemon(launcher=self.proc)
        self.proc = None

    def query(self, sql):
        with sqlite3.connect(self.db) as con:
            return con.execute(sql).fetchall()

    def system_info(self):
        return dict(self.query("SELECT name, value FROM system_info"))

    def registered_flag(self):
        rows = self.query("SELECT value FROM info_ex WHERE name = 'tvnprod_register_product'")
        return rows[0][0] if rows else None

    def register_calls(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return [l for l in f.read().splitlines() if l.startswith("register_product\t")]

    def expected_rows(self, fanotify, fanotify_perm, inotify, inotify_user):
        kernel = three_numbers(platform.release())
        libc = three_numbers(os.confstr("CS_GNU_LIBC_VERSION").split()[1])
        rows = {
            "os": platform.system(),
            "kernel_version": "%d.%d.%d" % tuple(kernel),
            "glibc_version": "%d.%d.%d" % tuple(libc),
            "kernel_config_fanotify": "y" if fanotify else "n",
            "kernel_config_fanotify_access_permissions": "y" if fanotify_perm else "n",
            "kernel_config_inotify": "y" if inotify else "n",
            "kernel_config_inotify_user": "y" if inotify_user else "n",
            "support_fanotify": "support" if code(kernel) >= 132645 and code(libc) >= 134400 and fanotify
            else "unsupport",
            "support_inotify": "support" if code(kernel) >= 132621 and code(libc) >= 132096
            and (inotify or inotify_user) else "unsupport",
        }
        rows.update(THRESHOLDS)
        return rows

    def test_rows_follow_the_kernel_configuration_file(self):
        with open(self.boot_config, "w") as f:
            f.write(KERNEL_CONFIG)
        self.start()
        self.assertEqual(self.expected_rows(True, False, False, True), self.system_info())

    def test_without_the_file_the_running_kernel_is_asked(self):
        # This machine's kernel has fanotify and inotify (the real-time tests
        # rely on them); without a configuration file the daemon asks it.
        self.start()
        rows = self.system_info()
        perm = rows["kernel_config_fanotify_access_permissions"] == "y"
        self.assertEqual(self.expected_rows(True, perm, False, True), rows)
        self.assertEqual(("support", "support"), (rows["support_fanotify"], rows["support_inotify"]))

    def test_meridel_registers_once(self):
        self.start()
        self.assertEqual("1", str(self.registered_flag()))
        self.assertEqual(1, len(self.register_calls()))
        self.assertEqual(["register_product", "129", "Q8 Meridel", "1.0.0(Build 1)", self.prefix],
                         self.register_calls()[0].split("\t")[:5])
        with open("/etc/tvnprod.conf") as f:
            products = json.load(f)["products"]
        self.assertEqual([(129, self.prefix, "1.0.0(Build 1)")],
                         [(p["product_id"], p["install_path"], p["product_version"]) for p in products])

        self.stop()
        self.start()
        self.assertIn("[RegisterQ8ProductToTvnprod]Already Register Product to tvnprod", q8test.logcat(self.event))
        self.assertEqual(1, len(self.register_calls()))

    def test_without_the_library_the_failure_is_logged_and_the_daemon_serves(self):
        aside = self.library + ".aside"
        os.rename(self.library, aside)
        try:
            self.start()
        finally:
            os.rename(aside, self.library)
        log = q8test.logcat(self.event)
        self.assertIn("[RegisterQ8ProductToTvnprod]Fail init tvnprod : ", log)
        self.assertIn("[main]RegisterQ8ProductToTvnprod fail [0x4000] ", log)
        self.assertEqual("0", str(self.registered_flag()))
        r = q8test.q8pkt(11)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual("type=12 size=8", r.stdout.splitlines()[0])

    def test_a_library_of_an_ordinary_user_is_refused_and_never_runs(self):
        # root q8mdd takes code from libtvnprod.so only as from the engine's
        # files: root's, in a folder of root's, writable by neither group nor
        # others. The stand-in logs its load (its constructor) when asked.
        os.chown(self.library, NOBODY, NOBODY)
        self.addCleanup(os.chown, self.library, 0, 0)
        self.start(TVNPROD_LOG_LOAD="1")
        log = q8test.logcat(self.event)
        self.assertIn(f"[RegisterQ8ProductToTvnprod]Fail init tvnprod : Refusing {self.library}: "
                      "owned by uid 65534, not root (0x4000) ", log)
        self.assertIn("[main]RegisterQ8ProductToTvnprod fail [0x4000] ", log)
        self.assertEqual("0", str(self.registered_flag()))
        self.assertFalse(os.path.exists(self.calls), "the library ran")
        with open("/var/run/q8mdd.pid") as f:
            pid = int(f.read())
        with open(f"/proc/{pid}/maps") as f:
            self.assertNotIn(self.library, f.read())
        r = q8test.q8pkt(11)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual("type=12 size=8", r.stdout.splitlines()[0])

        # Root's again, it is loaded, and the next start registers.
        self.stop()
        os.chown(self.library, 0, 0)
        self.start(TVNPROD_LOG_LOAD="1")
        self.assertEqual("1", str(self.registered_flag()))
        with open(self.calls) as f:
            self.assertIn("load\t0", f.read().splitlines())

    def test_ondrel_makes_no_attempt(self):
        self.set_product("Q8ONDREL")
        self.start()
        self.assertNotIn("register product to tvnprod", q8test.logcat(self.event))
        self.assertEqual([], self.register_calls())
        self.assertFalse(os.path.exists("/etc/tvnprod.conf"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
