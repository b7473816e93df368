"""Differential test of the stand-in engine against the programs that unpack
archives: tar, zip and gzip files (in python's, GNU tar's, zip's and gzip's
own forms, made at run time), gzips whose first block is a tar header, .lzma
streams of other properties and small dictionaries (alone and holding a
tar), gzips followed by a compress or pack member, and xz and .lzma
streams followed by an lzip member, with one to three header bytes changed,
a few thousand of them from a fixed seed; GNU tar, unzip, gzip -dc, xz -dc
and python's tarfile, zipfile and lzma on this machine say which ones they
unpack the EICAR test file from; q8scan, over all of them at once, must
call none of those Normal. Q8_ARCHIVE_MUTANTS and Q8_ARCHIVE_SEED make more
of them, or others."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402
import archive_readings  # noqa: E402

MUTANTS = int(os.environ.get("Q8_ARCHIVE_MUTANTS", "3000"))
SEED = int(os.environ.get("Q8_ARCHIVE_SEED", "125"))


class ArchiveDifferentialCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        q8test.require_sandbox()
        for tool in ("tar", "unzip", "gzip", "zip", "xz"):
            if shutil.which(tool) is None:
                raise AssertionError(f"{tool} is needed (see .ci/run's packages)")
        cls.prefix = q8test.install_tree()
        cls.work = tempfile.mkdtemp(prefix="archive_diff.")
        cls.conf = os.path.join(cls.work, "install.conf")
        with open(cls.conf, "w") as f:
            f.write(f"InstallPath={cls.prefix}\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_no_mutant_an_unpacking_program_finds_eicar_in_is_normal(self):
        bases = archive_readings.fixtures(os.path.join(self.work, "bases"))
        # The bases themselves: every program unpacks EICAR from each.
        folder = os.path.join(self.work, "mutants")
        os.makedirs(folder)
        items = []
        for name, (data, kind, _) in bases.items():
            items.append(("base_" + name, data, kind))
        changes = {}
        for name, data, kind, change in archive_readings.mutants(bases, MUTANTS, SEED):
            items.append((name, data, kind))
            changes[name] = change
        for name, data, _ in items:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        started = time.monotonic()
        found = archive_readings.unpacking_tools_batch(folder, items, os.path.join(self.work, "unpacked"))
        unpacked = time.monotonic() - started
        for name in bases:
            self.assertTrue(found["base_" + name], f"no program unpacks EICAR from the base {name}")
        r = subprocess.run([os.path.join(self.prefix, "bin", "q8scan"), "-f", self.conf, "-s", folder],
                           capture_output=True, timeout=600)
        out = r.stdout.decode(errors="replace")
        self.assertEqual(r.returncode, 0, out[-2000:])
        verdicts = archive_readings.verdicts(out, folder)
        normal = [(name, found[name], changes.get(name)) for name in sorted(found)
                  if found[name] and verdicts.get(name) == "Normal"]
        counts = {}
        for name in found:
            if found[name]:
                counts[verdicts.get(name)] = counts.get(verdicts.get(name), 0) + 1
        print(f"{len(items)} files, {sum(counts.values())} unpacked to EICAR by a program ({unpacked:.1f} s): {counts}")
        self.assertEqual([], normal, "unpacked to EICAR, yet Normal: (file, programs, [(offset, was, now)])")


if __name__ == "__main__":
    unittest.main(verbosity=2)
