"""tvnrpt from the install tree: usage and version texts, -print of a class,
classes that cannot be found or collected, the root check and the exit
statuses, and the argument trace with the password masked."""

import glob
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

NOBODY = 65534
TRACE_FOLDER = "/tmp/xel"
BANNER = re.compile(r"^tvnrpt 8\.1\.18\.1 \(Build 298\.2\.x64\.\d\d[1-9A-C][0-3]\d-[0-2]\d[0-5]\d\)\n\n")
FULL_USAGE_HEAD = "Usage: tvnrpt <command> [switches...]\n\ncommands:\n  -{s|save} <filename>       Save the collected contents to file\n"
FULL_USAGE_TAIL = "\ninformative output:\n  -help <command>\n  -version\n\n"
ROOT_MESSAGE = "This program requires root privileges.\nPlease run as root.\n"
TEST_PROPERTIES = ["string", "binary", "boolean", "int32", "uint32", "int64", "uint64", "date", "datetime",
                   "string array", "binary array", "boolean array", "int32 array", "uint32 array",
                   "int64 array", "uint64 array", "date array", "datetime array"]


class Tvnrpt(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        cls.prefix = q8test.install_tree()
        cls.exe = os.path.join(cls.prefix, "bin", "tvnrpt")

    def run_tvnrpt(self, *args, user=None):
        cmd = [self.exe, *args]
        if user is not None:
            cmd = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *cmd]
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=60, cwd="/tmp")
        return r.returncode, r.stdout

    def assert_full_usage(self, out):
        m = BANNER.match(out)
        self.assertIsNotNone(m, out[:200])
        rest = out[m.end():]
        self.assertTrue(rest.startswith(FULL_USAGE_HEAD), rest[:300])
        self.assertTrue(rest.endswith(FULL_USAGE_TAIL), rest[-300:])

    def test_usage_and_version(self):
        for args in ([], ["-help"], ["-nosuch"], ["-save"], ["-days", "1", "-days", "2"]):
            rc, out = self.run_tvnrpt(*args)
            self.assertEqual(rc, 4, args)
            self.assert_full_usage(out)
        rc, out = self.run_tvnrpt("-help", "save")
        self.assertEqual(rc, 0)
        page = out[BANNER.match(out).end():]
        self.assertTrue(page.startswith("Usage: tvnrpt -{s|save} <filename> [switches...]\n\nswitches:\n"
                                        "  -config <configuration>    Set configuration\n"), page)
        self.assertTrue(page.endswith("  -workdir <directory>       Use <directory> as working directory\n\n"), page)
        rc, out = self.run_tvnrpt("--HELP=p")
        self.assertEqual(rc, 0)
        self.assertIn("Usage: tvnrpt -{p|print} [classname] [switches...]\n", out)
        rc, out = self.run_tvnrpt("-version")
        self.assertEqual(rc, 0)
        self.assertIsNotNone(BANNER.match(out))
        self.assertEqual(out[BANNER.match(out).end():], "")

    def test_print_test_class(self):
        rc, out = self.run_tvnrpt("-print", "test")
        self.assertEqual(rc, 0, out)
        self.assertIsNone(BANNER.match(out), "-print shows no banner")
        lines = out.split("\n")
        # The report error, an empty line, then one line per property value.
        self.assertEqual(lines[0:2], ["Err=1.0x7,class error", ""])
        names = [l.split(":", 1)[0] for l in lines[2:2 + len(TEST_PROPERTIES)]]
        self.assertEqual(names, TEST_PROPERTIES)
        self.assertIn("string: string value", lines)
        self.assertIn("int32: -2,147,483,648", lines)

        rc, out = self.run_tvnrpt("-p", "Test", "-csv")
        self.assertEqual(rc, 0, out)
        lines = out.split("\n")
        self.assertEqual(lines[0], '"Err=1.0x7,class error"')  # a CSV field: it holds a comma
        self.assertEqual(lines[2], ",".join(TEST_PROPERTIES + ["error"]))
        self.assertTrue(lines[3].startswith("string value,00010203,True,"), lines[3])
        self.assertNotIn("string: string value", out, "-csv leaves the properties out")

    def test_classes_that_fail(self):
        for args, text, status in (
                (["-print", "Programms"], "Task failed (Err=528,Programms)\n", 5),
                (["-print", "test", "-classattr", "noequals"], "Task failed (Err=4008,noequals)\n", 64),
                (["-print", "test", "-ca", "nosuch=1"], "Task failed (Err=52a,nosuch)\n", 5)):
            rc, out = self.run_tvnrpt(*args)
            self.assertEqual((rc, out), (status, text), args)

    def test_print_collected_classes(self):
        rc, out = self.run_tvnrpt("-print")
        self.assertEqual(0, rc, out)
        self.assertIn("OS family: Linux\n", out)
        rc, out = self.run_tvnrpt("-print", "processors", "-csv")
        self.assertEqual(0, rc, out)
        self.assertEqual("Processor ID,Name,Clock speed,Physical ID,Core ID", out.splitlines()[0])
        with open("/proc/cpuinfo") as f:
            cpus = sum(1 for line in f if line.startswith("processor"))
        self.assertEqual(cpus, len(out.splitlines()) - 1)
        rc, out = self.run_tvnrpt("-print", "ip configuration", "-csv")
        self.assertEqual(0, rc, out)
        lo = [l for l in out.splitlines() if l.startswith("lo,")]
        self.assertEqual(1, len(lo), out)
        self.assertIn(",127.0.0.1,255.0.0.0,", lo[0])

    def test_commands_not_in_this_build(self):
        rc, out = self.run_tvnrpt("-save", "report.tgz")
        self.assertEqual(rc, 64)
        self.assertEqual(out[BANNER.match(out).end():], "The file extension is not arc.\n")
        for args in (["-save", "/tmp/r.ARC"], ["-extract", "/tmp/r.arc"]):
            rc, out = self.run_tvnrpt(*args)
            self.assertEqual(rc, 64, args)
            self.assertRegex(out[BANNER.match(out).end():], r"^Task failed \(Err=400a,-[a-z!]+ is not available in this build\)\n$")
        self.assertFalse(os.path.exists("/tmp/r.ARC"))

    def test_non_root(self):
        for args in (["-print", "test"], ["-print", "Programms"], ["-save", "x.arc"], ["-detect"]):
            rc, out = self.run_tvnrpt(*args, user=NOBODY)
            self.assertEqual(rc, 64, args)
            m = BANNER.match(out)
            body = out[m.end():] if m else out
            self.assertEqual(body, ROOT_MESSAGE, args)
        rc, out = self.run_tvnrpt("-print", "test", "-allowNonRoot", user=NOBODY)
        self.assertEqual(rc, 0, out)
        self.assertTrue(out.startswith("Err=1.0x7,class error\n"), out[:200])
        rc, out = self.run_tvnrpt("-version", user=NOBODY)
        self.assertEqual(rc, 0)

    def test_password_masked_in_trace(self):
        rc, out = self.run_tvnrpt("-print", "test", "-password", "Very$ecret1", "-workdir=/tmp")
        self.assertEqual(rc, 0, out)
        text = ""
        for path in glob.glob(os.path.join(TRACE_FOLDER, "*")):
            r = subprocess.run([os.path.join(q8test.BUILD, "bin", "xeltrace"), path],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            text += r.stdout
        self.assertIn("arg=-password:***", text)
        self.assertIn("arg=-workdir:/tmp", text)
        self.assertNotIn("Very$ecret1", text)


if __name__ == "__main__":
    unittest.main()
