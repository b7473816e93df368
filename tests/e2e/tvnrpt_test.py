"""tvnrpt from the install tree: usage and version texts, -print of a class,
classes that cannot be found or collected, the root check and the exit
statuses, the argument trace with the password masked, the consent prompt and
its policy texts, and -save / -extract: the report container checked with tar,
sha256sum and the openssl command line, tar options that no shell reads, and
crafted containers whose entries would land outside the target folder."""

import glob
import gzip
import hashlib
import io
import json
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tarfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402

NOBODY = 65534
# The fixed initialisation vector of the report container body.
CONTAINER_IV = "5a1ce347902bd60f73a831cc4e956d12"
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

    def run_tvnrpt(self, *args, user=None, keys=None, cwd="/tmp"):
        cmd = [self.exe, *args]
        if user is not None:
            cmd = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *cmd]
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=60, cwd=cwd,
                           input=keys if keys is not None else "")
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
        # -print leaves the banner out, and -version does nothing more.
        self.assertEqual(self.run_tvnrpt("-version", "-print"), (0, ""))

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
        # A property that failed shows its error where the value would be.
        self.assertIn("error: Err=1.0x5,p-err", lines)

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

    def test_save_refuses_another_extension(self):
        for args in (["-save", "report.tgz"], ["-save", "/tmp/r.tgz", "-a"], ["-s", "/tmp/r.arc.gz", "-a"]):
            rc, out = self.run_tvnrpt(*args)
            self.assertEqual(rc, 64, args)
            self.assertEqual(out[BANNER.match(out).end():], "The file extension is not arc.\n", args)
        self.assertEqual(glob.glob("/tmp/r.*"), [])

    def test_save_asks_for_consent(self):
        prompt = ("Please read the privacy policy carefully before proceeding.\n"
                  "If you agree to the privacy policy, press [a]. If not, press any other key.\n"
                  "To view the privacy policy, press [v].\n\n")
        # No key, "n", or the policy read and then refused: not agreed, nothing saved.
        for keys in ("", "n", "vn"):
            rc, out = self.run_tvnrpt("-save", "/tmp/r.ARC", keys=keys)
            self.assertEqual(rc, 64, (keys, out))
            self.assertEqual(out[BANNER.match(out).end():][:len(prompt)], prompt, keys)
            self.assertFalse(os.path.exists("/tmp/r.ARC"), keys)
            self.assertEqual(glob.glob("/tmp/xel*.tmp"), [], keys)

        # 'v' shows the installed English policy between the rules, then asks again.
        with open(os.path.join(self.prefix, "privacypolicy-en")) as f:
            policy = f.read().rstrip("\n")
        rc, out = self.run_tvnrpt("-save", "/tmp/r.ARC", keys="vn")
        self.assertIn(prompt + "----------------\n" + policy + "\n----------------\n\n"
                      "If you agree to the privacy policy, press [a]. If not, press any other key.\n\n", out)
        self.assertIn("AES-256", policy)
        with open(os.path.join(self.prefix, "privacypolicy-ko_KR"), encoding="utf-8") as f:
            self.assertIn("AES-256", f.read())

        # Agreeing after reading saves.
        rc, out = self.run_tvnrpt("-save", "/tmp/r.ARC", "-noEncryption", "-itemsToCollect", "summary", keys="vA")
        self.assertEqual(rc, 0, out)
        self.assertIn("Complete encryption\n", out)
        self.assertTrue(os.path.isfile("/tmp/r.ARC"))
        os.unlink("/tmp/r.ARC")

    def test_policy_text_missing(self):
        # Without its policy texts the prompt says why it cannot show them.
        prefix = "/tmp/bare"
        os.makedirs(os.path.join(prefix, "bin"), exist_ok=True)
        subprocess.run(["cp", self.exe, os.path.join(prefix, "bin", "tvnrpt")], check=True)
        r = subprocess.run([os.path.join(prefix, "bin", "tvnrpt"), "-save", "/tmp/r.arc"], input="v",
                           capture_output=True, text=True, timeout=60, cwd="/tmp")
        self.assertEqual(r.returncode, 64, r.stdout)
        self.assertIn("\nPrivacy policy: ", r.stdout)
        self.assertIn("privacypolicy-en", r.stdout)
        self.assertFalse(os.path.exists("/tmp/r.arc"))

    def read_container(self, path):
        with open(path, "rb") as f:
            data = f.read()
        fields = struct.unpack_from("<6sBB17I", data, 0)
        header = dict(zip(["magic", "version", "revision", "len1", "off1", "format", "id1", "plain", "body_size",
                           "body_off", "cipher", "first", "digest_len", "digest_off", "digest_kind", "key_kind",
                           "len2", "off2", "id2"], fields))
        body = data[header["body_off"]:header["body_off"] + header["body_size"]]
        trailer = data[header["digest_off"]:header["digest_off"] + header["digest_len"]]
        self.assertEqual(len(data), header["digest_off"] + 32)
        return data, header, body, trailer

    def sha256sum(self, path):
        r = subprocess.run(["sha256sum", path], capture_output=True, text=True, check=True)
        return bytes.fromhex(r.stdout.split()[0])

    def saved(self, *args):
        for path in glob.glob("/tmp/t.arc*"):
            os.unlink(path)
        rc, out = self.run_tvnrpt("-save", "/tmp/t.arc", "-a", *args)
        self.assertEqual(rc, 0, out)
        self.assertEqual(os.stat("/tmp/t.arc").st_mode & 0o777, 0o600)
        self.assertEqual(glob.glob("/tmp/xel*.tmp"), [], "the work folder is removed")
        return out

    def tar_listing(self, tgz):
        r = subprocess.run(["tar", "tzvf", tgz], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [line.split()[-1] for line in r.stdout.splitlines()]

    def extract_json(self, tgz):
        r = subprocess.run(["tar", "xzOf", tgz, "TvnRpt.xelj"], capture_output=True, check=True)
        return json.loads(r.stdout)

    def assert_collect_log_of_this_save(self, tgz):
        """The archive's xel/xelt.dat is a trace file of the save that wrote it."""
        folder = "/tmp/collect-log"
        subprocess.run(["rm", "-rf", folder], check=True)
        os.makedirs(folder)
        try:
            subprocess.run(["tar", "xzf", tgz, "-C", folder, "xel/xelt.dat"], check=True)
            r = subprocess.run([os.path.join(q8test.BUILD, "bin", "xeltrace"), folder + "/xel/xelt.dat"],
                               capture_output=True, text=True, timeout=60)
        finally:
            subprocess.run(["rm", "-rf", folder], check=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        for line in ("CollectLog.begin", "Post.CollectC(Summary,id=1)", "CollectLog.end"):
            self.assertIn(line, r.stdout)

    def test_save_plain_container(self):
        out = self.saved("-noEncryption", "-itemsToCollect", "summary")
        for line in ("Start collecting report...", "Collection started: Summary...", "Complete encryption"):
            self.assertIn(line + "\n", out)
        data, h, body, trailer = self.read_container("/tmp/t.arc")
        self.assertEqual(data[:8], b"XEL.MF\x01\x05")
        self.assertEqual((h["cipher"], h["len1"], h["len2"], h["body_off"], h["digest_kind"]), (0, 0, 0, 80, 3))
        self.assertEqual(h["plain"], len(body))
        with open("/tmp/t.tgz", "wb") as f:
            f.write(body)
        self.assertEqual(self.sha256sum("/tmp/t.tgz"), trailer)
        self.assertEqual(body[:2], b"\x1f\x8b")
        self.assertEqual(self.tar_listing("/tmp/t.tgz"), ["TvnRpt.xelj", "xel/xelt.dat", "xel/failed.log"])
        report = self.extract_json("/tmp/t.tgz")
        self.assertEqual(report["_s_version"], "2.0")
        self.assertIn("_time_zone", report)
        self.assertNotIn("Tasks", report)
        r = subprocess.run(["tar", "xzOf", "/tmp/t.tgz", "xel/failed.log"], capture_output=True, check=True)
        self.assertEqual(r.stdout, b"<<Empty>>\r\n")
        self.assert_collect_log_of_this_save("/tmp/t.tgz")

    def test_save_report_tree(self):
        self.saved("-noEncryption", "-itemsToCollect", "report")
        _, _, body, _ = self.read_container("/tmp/t.arc")
        with open("/tmp/t.tgz", "wb") as f:
            f.write(body)
        report = self.extract_json("/tmp/t.tgz")

        def tree(obj):
            return {k: tree(v) for k, v in obj.items() if isinstance(v, dict) and "_a" in v}

        # The files group holds one listing per installed product folder (this
        # machine's differ); its place in the tree is fixed.
        self.assertEqual(list(tree(report)),
                         ["Products", "Files", "Tasks", "System", "Network", "Hardware", "Programs"])
        del report["Files"]
        self.assertEqual(tree(report), {
            "Products": {},
            "Tasks": {"Processes": {}},
            "System": {"Shares": {}},
            "Network": {"IP_configuration": {}, "ARP_cache": {}},
            "Hardware": {"Processors": {}, "Mainboard": {}, "File_systems": {}, "Display": {},
                         "Display_adapters": {}},
            "Programs": {},
        })
        # One class asked for: Summary with that class under it.
        self.saved("-noEncryption", "-class", "Tasks.Processes", "-o", "noMinify")
        _, _, body, _ = self.read_container("/tmp/t.arc")
        with open("/tmp/t.tgz", "wb") as f:
            f.write(body)
        self.assertEqual(tree(self.extract_json("/tmp/t.tgz")), {"Processes": {}})

    def test_save_with_password_round_trip(self):
        secret = "Pw-0123456789abcdef0123456789abcdef-long"  # longer than the 32 key bytes
        self.saved("-password", secret, "-itemsToCollect", "summary")
        data, h, body, trailer = self.read_container("/tmp/t.arc")
        self.assertEqual((h["cipher"], h["key_kind"], h["format"]), (3, 0, 1))
        self.assertEqual((h["len1"], h["off1"], h["id1"]), (256, 80, 37))
        self.assertEqual((h["len2"], h["off2"], h["id2"]), (256, 336, 35))
        self.assertEqual(h["body_off"], 592)
        # The body opens with the openssl command line: key = first 32 bytes of the text.
        key = secret.encode()[:32].hex()
        with open("/tmp/t.body", "wb") as f:
            f.write(body)
        subprocess.run(["openssl", "enc", "-d", "-aes-256-cbc", "-K", key, "-iv", CONTAINER_IV,
                        "-in", "/tmp/t.body", "-out", "/tmp/t.tgz"], check=True)
        self.assertEqual(self.sha256sum("/tmp/t.tgz"), trailer)
        self.assertEqual(self.tar_listing("/tmp/t.tgz"), ["TvnRpt.xelj", "xel/xelt.dat", "xel/failed.log"])
        self.assertNotIn(secret.encode(), data)

        # -extract with the password unpacks into the current folder.
        folder = "/tmp/extract"
        os.makedirs(folder, exist_ok=True)
        r = subprocess.run([self.exe, "-extract", "/tmp/t.arc", "-password", secret], capture_output=True,
                           text=True, timeout=60, cwd=folder)
        self.assertEqual(r.returncode, 0, r.stdout)
        # tar's listing reaches the console.
        self.assertIn("TvnRpt.xelj\n", r.stdout)
        with open(os.path.join(folder, "TvnRpt.xelj"), "rb") as f:
            self.assertEqual(json.load(f), self.extract_json("/tmp/t.tgz"))
        # A wrong or missing password: the reader's error (769), exit status 3, no file left.
        before = set(os.listdir("/tmp"))
        for args in (["-password", "wrong"], []):
            rc, out = self.run_tvnrpt("-extract", "/tmp/t.arc", *args)
            self.assertEqual(rc, 3, out)
            self.assertIn("Invalid password or password unspecified\nTask failed (Err=301|", out)
        self.assertEqual(set(os.listdir("/tmp")), before)

    def test_save_with_computer_id_opens_here(self):
        self.saved("-itemsToCollect", "summary")
        _, h, _, _ = self.read_container("/tmp/t.arc")
        self.assertEqual((h["cipher"], h["key_kind"]), (3, 3))
        folder = "/tmp/extract-id"
        os.makedirs(folder, exist_ok=True)
        r = subprocess.run([self.exe, "-extract", "/tmp/t.arc", "-tar", "-C " + folder], capture_output=True,
                           text=True, timeout=60, cwd="/tmp")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertTrue(os.path.isfile(os.path.join(folder, "xel", "failed.log")))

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

    def test_save_gathers_product_files(self):
        # The productInfo item gathers this system's own install folder under "q8md/";
        # -maxsize caps the total, and a file past it is a line of failed.log.
        q8test.write_file(os.path.join(self.prefix, "log", "e2e-gather.log"), "gathered line\n")
        q8test.write_file(os.path.join(self.prefix, "log", "e2e-big.log"), "b" * 3000000)
        try:
            self.saved("-noEncryption", "-itemsToCollect", "productInfo", "-maxsize", "2000000")
        finally:
            for name in ("e2e-gather.log", "e2e-big.log"):
                os.unlink(os.path.join(self.prefix, "log", name))
        _, _, body, _ = self.read_container("/tmp/t.arc")
        with open("/tmp/t.tgz", "wb") as f:
            f.write(body)
        names = self.tar_listing("/tmp/t.tgz")
        self.assertEqual(names[0], "TvnRpt.xelj")
        self.assertEqual(names[-2:], ["xel/xelt.dat", "xel/failed.log"])
        self.assertIn("q8md/conf/q8mdd.conf", names)
        self.assertIn("q8md/log/e2e-gather.log", names)
        self.assertNotIn("q8md/log/e2e-big.log", names)
        self.assertFalse([n for n in names if n.startswith("cmdout/")], "no system rules without systemInfo")
        r = subprocess.run(["tar", "xzOf", "/tmp/t.tgz", "q8md/conf/q8mdd.conf"], capture_output=True, check=True)
        with open(os.path.join(self.prefix, "conf", "q8mdd.conf"), "rb") as f:
            self.assertEqual(r.stdout, f.read())
        r = subprocess.run(["tar", "xzOf", "/tmp/t.tgz", "xel/failed.log"], capture_output=True, check=True)
        lines = r.stdout.decode().split("\r\n")
        self.assertIn(os.path.join(self.prefix, "log", "e2e-big.log") + "=size limits:3000000", lines)

    def test_size_limit_keeps_the_report_files(self):
        # -maxsize is for gathered files and command outputs: the report's own
        # files always go in, and failed.log names what the limit left out.
        big = os.path.join(self.prefix, "log", "e2e-limit.log")
        q8test.write_file(big, "l" * 5000)
        try:
            self.saved("-noEncryption", "-itemsToCollect", "productInfo", "-maxsize", "3000")
        finally:
            os.unlink(big)
        _, _, body, _ = self.read_container("/tmp/t.arc")
        with open("/tmp/t.tgz", "wb") as f:
            f.write(body)
        names = self.tar_listing("/tmp/t.tgz")
        self.assertEqual(names[0], "TvnRpt.xelj")
        self.assertEqual(names[-2:], ["xel/xelt.dat", "xel/failed.log"])
        self.assertNotIn("q8md/log/e2e-limit.log", names)
        r = subprocess.run(["tar", "xzOf", "/tmp/t.tgz", "xel/failed.log"], capture_output=True, check=True)
        lines = r.stdout.decode().split("\r\n")
        self.assertIn(big + "=size limits:5000", lines)
        self.assertFalse([l for l in lines if "TvnRpt.xelj" in l or "xelt.dat" in l], lines)

    def save_definition(self, text):
        q8test.write_file("/tmp/def.yaml", text)
        self.saved("-noEncryption", "-definition", "/tmp/def.yaml")
        _, _, body, _ = self.read_container("/tmp/t.arc")
        with open("/tmp/t.tgz", "wb") as f:
            f.write(body)
        failed = subprocess.run(["tar", "xzOf", "/tmp/t.tgz", "xel/failed.log"], capture_output=True, check=True)
        return self.tar_listing("/tmp/t.tgz"), failed.stdout.decode().split("\r\n")

    def test_definition_file_names_stay_inside_the_archive(self):
        q8test.write_file("/tmp/defsrc/a.txt", "a\n")
        q8test.write_file("/tmp/defsrc/b.txt", "b\n")
        names, failed = self.save_definition(
            "files:\n"
            "  - location: /abs/loc\n    paths: [ /tmp/defsrc/a.txt ]\n"
            "  - location: ../../evil\n    paths: [ /tmp/defsrc/a.txt ]\n"
            "  - paths: [ /tmp/defsrc/../defsrc/b.txt ]\n")
        self.assertIn("abs/loc/a.txt", names)
        self.assertIn("tmp/defsrc/b.txt", names)
        for name in names:
            self.assertFalse(name.startswith("/") or ".." in name.split("/") or "" in name.split("/"), name)
        self.assertIn("DefY:Err=7e5,../../evil", failed)
        # tvnrpt's own -extract opens the report, into a folder it makes.
        subprocess.run(["rm", "-rf", "/tmp/defx"], check=True)
        rc, out = self.run_tvnrpt("-extract", "/tmp/t.arc", "-tar", "-C /tmp/defx/inner")
        self.assertEqual(rc, 0, out)
        with open("/tmp/defx/inner/abs/loc/a.txt") as f:
            self.assertEqual(f.read(), "a\n")
        self.assertEqual(os.stat("/tmp/defx").st_mode & 0o777, 0o700)
        self.assertEqual(os.stat("/tmp/defx/inner").st_mode & 0o777, 0o700)

    def test_a_backslash_name_in_a_shared_folder_is_refused(self):
        # A root-only file, linked under a name with a backslash in a folder anyone
        # can write to: refused like any other hard link there.
        subprocess.run(["rm", "-rf", "/tmp/share", "/tmp/private"], check=True)
        os.makedirs("/tmp/private", mode=0o700)
        q8test.write_file("/tmp/private/secret", "secret\n", 0o600)
        os.makedirs("/tmp/share")
        os.chmod("/tmp/share", 0o1777)
        os.link("/tmp/private/secret", "/tmp/share/xel\\hard.log")
        q8test.write_file("/tmp/share/own.log", "own\n")
        names, failed = self.save_definition("files:\n  - paths: [ /tmp/share/*.log ]\n")
        self.assertIn("tmp/share/own.log", names)
        self.assertFalse([n for n in names if "hard.log" in n], names)
        self.assertTrue([l for l in failed if l.startswith("tmp/share/xel\\hard.log:Err=60.0x1")], failed)

    def trace_text(self, folder=TRACE_FOLDER):
        text = ""
        for path in sorted(glob.glob(os.path.join(folder, "*.log"))):
            r = subprocess.run([os.path.join(q8test.BUILD, "bin", "xeltrace"), path],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            text += r.stdout
        return text

    def test_a_users_trace_folder_is_moved_aside_and_nothing_of_it_taken(self):
        # Another user's own /tmp/xel (not open to others) holding her file and a
        # second name of a root-only file, both at names the trace rule gathers.
        subprocess.run(["rm", "-rf", TRACE_FOLDER, "/tmp/private"], check=True)
        for old in glob.glob(TRACE_FOLDER + ".dir-*"):
            shutil.rmtree(old)
        os.makedirs("/tmp/private", mode=0o700)
        q8test.write_file("/tmp/private/key", "root-only 5e1b\n", 0o600)
        os.makedirs(TRACE_FOLDER, mode=0o755)
        q8test.write_file(TRACE_FOLDER + "/xel-hers.log", "hers 77c2\n")
        os.link("/tmp/private/key", TRACE_FOLDER + "/xel-hard.log")
        os.chown(TRACE_FOLDER + "/xel-hers.log", NOBODY, NOBODY)
        os.chown(TRACE_FOLDER, NOBODY, NOBODY)
        try:
            names, failed = self.save_definition("files:\n  - location: xel\n    paths: [ /tmp/xel/*.log ]\n")
            body = subprocess.run(["tar", "xzOf", "/tmp/t.tgz"], capture_output=True, check=True).stdout
            self.assertFalse(b"root-only 5e1b" in body, "found in the report: " + repr(b"root-only 5e1b"))
            self.assertFalse(b"hers 77c2" in body, "found in the report: " + repr(b"hers 77c2"))
            self.assertFalse([n for n in names if "xel-h" in n], names)
            # Her folder moved aside as it was; the trace in a folder of root's,
            # saying so.
            aside = glob.glob(TRACE_FOLDER + ".dir-*")
            self.assertEqual(len(aside), 1, os.listdir("/tmp"))
            self.assertEqual(NOBODY, os.lstat(aside[0]).st_uid)
            self.assertEqual(["xel-hard.log", "xel-hers.log"], sorted(os.listdir(aside[0])))
            st = os.lstat(TRACE_FOLDER)
            self.assertEqual((True, 0), (stat.S_ISDIR(st.st_mode), st.st_uid))
            self.assertIn(f"/tmp/xel: a folder of uid {NOBODY} was in the way; moved aside to {aside[0]}",
                          self.trace_text())
            # Root's own trace there is gathered as before.
            self.assertIn("xel/xel.log", names)
        finally:
            for old in glob.glob(TRACE_FOLDER + ".dir-*"):
                shutil.rmtree(old)
            subprocess.run(["rm", "-rf", "/tmp/private"], check=True)

    def test_a_users_folder_gives_only_roots_single_name_files(self):
        # In a folder of another user, and in root's folder inside it (which she
        # can rename), only root's files with one name are taken.
        subprocess.run(["rm", "-rf", "/tmp/hers", "/tmp/private"], check=True)
        os.makedirs("/tmp/private", mode=0o700)
        q8test.write_file("/tmp/private/key", "root-only 91d0\n", 0o600)
        os.makedirs("/tmp/hers/rootdir", mode=0o755)
        q8test.write_file("/tmp/hers/mine.log", "hers 3a3a\n")
        os.chown("/tmp/hers/mine.log", NOBODY, NOBODY)
        q8test.write_file("/tmp/hers/roots.log", "root's own\n", 0o600)
        os.link("/tmp/private/key", "/tmp/hers/hard.log")
        os.link("/tmp/private/key", "/tmp/hers/rootdir/hard.log")
        q8test.write_file("/tmp/hers/rootdir/roots.log", "root's own, deeper\n", 0o600)
        os.chown("/tmp/hers", NOBODY, NOBODY)
        try:
            names, failed = self.save_definition("files:\n  - paths: [ /tmp/hers/*.log, /tmp/hers/rootdir/*.log ]\n")
            body = subprocess.run(["tar", "xzOf", "/tmp/t.tgz"], capture_output=True, check=True).stdout
            self.assertFalse(b"root-only 91d0" in body, "found in the report: " + repr(b"root-only 91d0"))
            self.assertFalse(b"hers 3a3a" in body, "found in the report: " + repr(b"hers 3a3a"))
            for name in ("tmp/hers/mine.log", "tmp/hers/hard.log", "tmp/hers/rootdir/hard.log"):
                self.assertNotIn(name, names)
                self.assertTrue([l for l in failed if l.startswith(name + ":Err=60.0x1")], (name, failed))
            for name, content in (("tmp/hers/roots.log", "root's own\n"),
                                  ("tmp/hers/rootdir/roots.log", "root's own, deeper\n")):
                r = subprocess.run(["tar", "xzOf", "/tmp/t.tgz", name], capture_output=True, check=True)
                self.assertEqual(r.stdout.decode(), content, name)
        finally:
            subprocess.run(["rm", "-rf", "/tmp/hers", "/tmp/private"], check=True)

    def test_gathered_files_never_take_the_reports_own_names(self):
        # Shared folders anyone can write to hold files named like the report's own:
        # another user's xelt.dat (refused when the archive is written) and root's
        # xelt.dat, failed.log and TvnRpt.xelj (packed). Each goes in under another
        # name; the report's own files keep theirs.
        subprocess.run(["rm", "-rf", "/tmp/share", "/tmp/share2"], check=True)
        for folder in ("/tmp/share", "/tmp/share2"):
            os.makedirs(folder)
            os.chmod(folder, 0o1777)
        q8test.write_file("/tmp/share/xelt.dat", "planted by another user\n")
        os.chown("/tmp/share/xelt.dat", NOBODY, NOBODY)
        for name in ("xelt.dat", "failed.log", "TvnRpt.xelj"):
            q8test.write_file(f"/tmp/share2/{name}", f"root's {name}\n")
        names, failed = self.save_definition(
            "files:\n"
            "  - location: xel\n"
            "    paths: [ /tmp/share/xelt.dat, /tmp/share2/xelt.dat, /tmp/share2/failed.log ]\n"
            "  - location: /\n    paths: [ /tmp/share2/TvnRpt.xelj ]\n")
        for own in ("TvnRpt.xelj", "xel/xelt.dat", "xel/failed.log"):
            self.assertEqual(names.count(own), 1, names)
        self.assertNotIn("xel/xelt_2.dat", names)  # another user's file, refused
        self.assertTrue([l for l in failed if l.startswith("xel/xelt_2.dat:Err=60.0x1")], failed)
        for name, content in (("xel/xelt_3.dat", "root's xelt.dat\n"), ("xel/failed_2.log", "root's failed.log\n"),
                              ("TvnRpt_2.xelj", "root's TvnRpt.xelj\n")):
            r = subprocess.run(["tar", "xzOf", "/tmp/t.tgz", name], capture_output=True, check=True)
            self.assertEqual(r.stdout.decode(), content, name)
        self.assertEqual(self.extract_json("/tmp/t.tgz")["_s_version"], "2.0")
        self.assert_collect_log_of_this_save("/tmp/t.tgz")

    def test_failed_save_leaves_nothing_in_the_temporary_folder(self):
        self.saved("-noEncryption", "-itemsToCollect", "summary")  # tvnrpt's own trace folder is there now
        subprocess.run(["rm", "-rf", "/tmp/ro", "/tmp/outdir.arc", "/tmp/afile", "/tmp/wd"], check=True)
        os.makedirs("/tmp/ro")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "ro", "tmpfs", "/tmp/ro"], check=True)
        os.makedirs("/tmp/outdir.arc")
        q8test.write_file("/tmp/afile", "a file\n")
        os.makedirs("/tmp/wd", mode=0o700)

        def listing():
            return sorted(set(os.listdir("/tmp")) - {".sanitizer"})

        try:
            before = listing()
            for output, extra in (("/tmp/nosuch/r.arc", []),              # a folder that does not exist
                                  ("/tmp/ro/r.arc", []),                  # a read-only folder
                                  ("/usr/r.arc", []),                     # the sandbox's read-only root
                                  ("/tmp/afile/r.arc", []),               # a file where a folder should be
                                  ("/tmp/outdir.arc", []),                # a folder where the file should be
                                  ("/tmp/nosuch/r.arc", ["-maxsize", "1"]),
                                  ("/tmp/nosuch/r.arc", ["-workdir=/tmp/wd"])):
                with self.subTest(output=output, extra=extra):
                    rc, out = self.run_tvnrpt("-save", output, "-a", "-noEncryption", *extra,
                                              "-itemsToCollect", "summary", "productInfo")
                    self.assertNotEqual(rc, 0, out)
                    self.assertIn("Task failed (", out)
                    self.assertEqual(listing(), before)
                    self.assertEqual(os.listdir("/tmp/wd"), [])
                    self.assertEqual(os.listdir("/tmp/ro"), [])
                    self.assertEqual(os.listdir("/tmp/outdir.arc"), [])
        finally:
            subprocess.run(["umount", "/tmp/ro"], check=False)
            subprocess.run(["rm", "-rf", "/tmp/ro", "/tmp/outdir.arc", "/tmp/afile", "/tmp/wd"], check=True)

    def test_extract_makes_the_tar_folder_but_follows_no_planted_link(self):
        self.saved("-password", "secret", "-itemsToCollect", "summary")
        subprocess.run(["rm", "-rf", "/tmp/report", "/tmp/planted", "/tmp/plant-target"], check=True)
        rc, out = self.run_tvnrpt("-extract", "/tmp/t.arc", "-password", "secret", "-tar", "-C /tmp/report")
        self.assertEqual(rc, 0, out)
        self.assertTrue(os.path.isfile("/tmp/report/TvnRpt.xelj"))
        self.assertEqual(os.stat("/tmp/report").st_mode & 0o777, 0o700)
        # A link another user put in /tmp under the name is not followed.
        os.makedirs("/tmp/plant-target")
        os.symlink("/tmp/plant-target", "/tmp/planted")
        os.lchown("/tmp/planted", NOBODY, NOBODY)
        for folder in ("/tmp/planted", "/tmp/planted/below"):
            rc, out = self.run_tvnrpt("-extract", "/tmp/t.arc", "-password", "secret", "-tar", "-C " + folder)
            self.assertEqual(rc, 64, out)
            self.assertIn("Refused: the target folder: reached through a link root does not own: /tmp/planted "
                          f"(uid {NOBODY}). Nothing was extracted.\n", out)
            self.assertIn("Task failed (Err=400b", out)
        self.assertEqual(os.listdir("/tmp/plant-target"), [])
        self.assertEqual(glob.glob("/tmp/arc*"), [], "the unpacked container is removed")

    def test_extract_tar_options_reach_no_shell(self):
        self.saved("-password", "secret", "-itemsToCollect", "summary")
        for path in glob.glob("/tmp/pwned*"):
            os.unlink(path)
        folder = "/tmp/extract-opts"
        for options in ("-C " + folder + " --exclude=$(touch${IFS}/tmp/pwned1)",
                        "-C '" + folder + "' '--exclude=`touch /tmp/pwned2`' --exclude=\"$(touch /tmp/pwned3)\"",
                        "-C " + folder + " --exclude=x;touch${IFS}/tmp/pwned4"):
            subprocess.run(["rm", "-rf", folder], check=True)
            os.makedirs(folder)
            rc, out = self.run_tvnrpt("-extract", "/tmp/t.arc", "-password", "secret", "-tar", options)
            self.assertEqual(rc, 0, (options, out))
            self.assertTrue(os.path.isfile(os.path.join(folder, "TvnRpt.xelj")), options)
        # The values after -tar are tar's arguments, one given or several.
        subprocess.run(["rm", "-rf", folder], check=True)
        os.makedirs(folder)
        rc, out = self.run_tvnrpt("-extract", "/tmp/t.arc", "-password", "secret", "-tar", "-C", folder,
                                  "TvnRpt.xelj")
        self.assertEqual(rc, 0, out)
        self.assertEqual(os.listdir(folder), ["TvnRpt.xelj"])
        # Words that a shell would have run are only member names to tar: not found, and
        # nothing runs.
        for options in ("-C " + folder + " $(touch /tmp/pwned5)", "-C " + folder + " `touch /tmp/pwned6`"):
            subprocess.run(["rm", "-rf", folder], check=True)
            os.makedirs(folder)
            rc, out = self.run_tvnrpt("-extract", "/tmp/t.arc", "-password", "secret", "-tar", options)
            self.assertEqual(rc, 64, (options, out))
            self.assertIn("Task failed (Err=4004.", out)
        self.assertEqual(glob.glob("/tmp/pwned*"), [])
        # An open quote stops before anything is read.
        rc, out = self.run_tvnrpt("-extract", "/tmp/t.arc", "-password", "secret", "-tar", "-C '/tmp/x")
        self.assertEqual(rc, 4, out)
        self.assertIn("The tar options cannot be used: the ' quote is not closed.\n", out)
        self.assertEqual(glob.glob("/tmp/arc*"), [])

    @staticmethod
    def plain_container(tgz):
        """A report container without encryption around tgz, as tvnrpt -noEncryption writes it."""
        fields = [b"XEL.MF", 1, 5, 0, 0, 0, 0, len(tgz), len(tgz), 80, 0,
                  struct.unpack_from("<I", tgz.ljust(4, b"\0"))[0], 32, 80 + len(tgz), 3, 0, 0, 0, 0, 0]
        return struct.pack("<6sBB17I", *fields) + b"\0" * 4 + tgz + hashlib.sha256(tgz).digest()

    @staticmethod
    def crafted_tgz(entries):
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as tar:
            for name, kind, target in entries:
                info = tarfile.TarInfo(name)
                data = b"written by a crafted report\n"
                if kind == "file":
                    info.size = len(data)
                    tar.addfile(info, io.BytesIO(data))
                else:
                    info.type = tarfile.SYMTYPE if kind == "symlink" else tarfile.LNKTYPE
                    info.linkname = target
                    tar.addfile(info)
        return gzip.compress(buf.getvalue())

    def test_extract_refuses_entries_outside_the_folder(self):
        # The container writer of this test makes what tvnrpt makes.
        self.saved("-noEncryption", "-itemsToCollect", "summary")
        with open("/tmp/t.arc", "rb") as f:
            real = f.read()
        _, _, body, _ = self.read_container("/tmp/t.arc")
        self.assertEqual(self.plain_container(body), real)

        target = "/tmp/target/inner"
        ok = ("report.txt", "file", None)
        for entries, message in (
                ([ok, ("../evil", "file", None)],
                 'Refused: the entry "../evil" would be written outside the target folder.'),
                ([ok, ("sub/../../../evil", "file", None)],
                 'Refused: the entry "sub/../../../evil" would be written outside the target folder.'),
                ([ok, ("/tmp/abs-evil", "file", None)],
                 'Refused: the entry "/tmp/abs-evil" would be written outside the target folder.'),
                ([("link", "symlink", "/tmp"), ("link/evil", "file", None)],
                 'Refused: a link to "/tmp" would point outside the target folder.'),
                ([ok, ("hard", "hardlink", "../evil")],
                 'Refused: a link to "../evil" would point outside the target folder.'),
                ([ok, ("x" * 120 + "/../../../evil", "file", None)],
                 'Refused: the entry "' + "x" * 120 + '/../../../evil" would be written outside the target folder.')):
            subprocess.run(["rm", "-rf", "/tmp/target", "/tmp/evil", "/tmp/abs-evil"], check=True)
            os.makedirs(target)
            with open("/tmp/crafted.arc", "wb") as f:
                f.write(self.plain_container(self.crafted_tgz(entries)))
            rc, out = self.run_tvnrpt("-extract", "/tmp/crafted.arc", "-tar", "-C " + target)
            self.assertEqual(rc, 64, out)
            self.assertIn(message + " Nothing was extracted.\n", out)
            self.assertIn("Task failed (Err=400a", out)
            self.assertEqual(os.listdir(target), [], "the whole extract is refused")
            self.assertEqual(sorted(os.listdir("/tmp/target")), ["inner"])
            self.assertFalse(os.path.lexists("/tmp/evil"))
            self.assertFalse(os.path.lexists("/tmp/abs-evil"))
            self.assertEqual(glob.glob("/tmp/arc*"), [], "the unpacked container is removed")

        # The same writer's harmless container unpacks: a file and a second name of it.
        with open("/tmp/crafted.arc", "wb") as f:
            f.write(self.plain_container(self.crafted_tgz([ok, ("sub/copy", "hardlink", "report.txt")])))
        rc, out = self.run_tvnrpt("-extract", "/tmp/crafted.arc", "-tar", "-C " + target)
        self.assertEqual(rc, 0, out)
        self.assertTrue(os.path.isfile(os.path.join(target, "report.txt")))
        self.assertTrue(os.path.samefile(os.path.join(target, "report.txt"), os.path.join(target, "sub", "copy")))


if __name__ == "__main__":
    unittest.main()
