"""Files whose install paths are 4,088 and 4,095 bytes long (the longest the
system takes), below an install folder of 7 bytes ("/opt/q8"): their paths in
the mirror, the downloader's stage and its backup are longer than that, and
longer than a path through a descriptor with theirs below it. A set that adds
them goes in whole (request 35 then reads 14, 0, 1, and q8md.sh status 0) and
stays whole across a power cut; the next set that replaces them, cut short by
a power cut as it goes in, is taken back whole at the next start (code 15
once), and then goes in whole."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import q8test  # noqa: E402
import update_sets  # noqa: E402
from update_sets import CUT_SHORT, IDLE, MIRROR  # noqa: E402

INSTALL = "/opt/q8"
PATH_MAX = 4096


def rel_of_length(top, length, first):
    """A path below top whose whole path is length bytes long: folders of 200
    bytes below the folder first, then one name."""
    rel = first
    while len(top) + 1 + len(rel) + 1 + 200 + 10 < length:
        rel += "/" + "d" * 200
    return rel + "/" + "f" * (length - len(top) - 1 - len(rel) - 1)


def open_folder_below(top, folders, make):
    """A descriptor of the folder folders (a list of names) below top, each
    entered without following a link; made (0755) when missing with make."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for name in folders:
            if make:
                try:
                    os.mkdir(name, 0o755, dir_fd=fd)
                except FileExistsError:
                    pass
            next_fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
            os.close(fd)
            fd = next_fd
    except BaseException:
        os.close(fd)
        raise
    return fd


def write_below(top, rel, data):
    """Writes data as the file rel below top (root's, 0644), whatever the
    length of its path."""
    *folders, name = rel.split("/")
    fd = open_folder_below(top, folders, True)
    try:
        out = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o644, dir_fd=fd)
        try:
            os.write(out, data)
            os.fchmod(out, 0o644)
        finally:
            os.close(out)
    finally:
        os.close(fd)


def read_below(top, rel):
    """The bytes of the file rel below top, None when there is none."""
    *folders, name = rel.split("/")
    try:
        fd = open_folder_below(top, folders, False)
    except FileNotFoundError:
        return None
    try:
        f = os.open(name, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=fd)
    except FileNotFoundError:
        return None
    finally:
        os.close(fd)
    try:
        return os.read(f, 1 << 20)
    finally:
        os.close(f)


class LongInstallPaths(update_sets.SetCase):
    PAD = 64 * 1024

    def install_at(self):
        return INSTALL

    def files(self):
        return {rel: read_below(self.prefix, rel) for rel in self.long}

    def test_files_at_the_longest_install_paths_go_in_and_come_back_whole(self):
        self.assertEqual(7, len(self.prefix))
        self.long = [rel_of_length(self.prefix, 4088, "share/a"), rel_of_length(self.prefix, PATH_MAX - 1, "share/b")]
        self.assertEqual([4088, 4095], [len(self.prefix) + 1 + len(rel) for rel in self.long])
        first = {rel: b"first " + rel[-1:].encode() * 8 for rel in self.long}
        second = {rel: b"second " + rel[-1:].encode() * 8 for rel in self.long}
        for rel, data in first.items():
            write_below(MIRROR, rel, data)

        # The set that adds them goes in whole.
        self.expect_next_update_whole()
        self.assertEqual(first, self.files())
        self.assertEqual((IDLE, 0, 1), self.status())

        # A power cut: the set stays whole, and the service comes up on it.
        update_sets.kill_every_process_but_ours()
        update_sets.empty_as_by_a_reboot()
        r = self.q8md("start")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, 0, 1), timeout=60), self.status())
        self.assertEqual(first, self.files())
        self.assertEqual("new", self.installed_set())
        self.assertEqual(0, self.q8md("status").returncode)

        # The next set replaces them; a power cut once the first of them is
        # in: the next start takes it back whole, from the backup.
        for rel, data in second.items():
            write_below(MIRROR, rel, data)
        self.cut_short_at("install:2", "power")
        r = self.q8md("start")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertTrue(q8test.wait_for(lambda: self.status() == (IDLE, CUT_SHORT, 1), timeout=60),
                        (self.status(), self.dovrin_log()))
        self.assertEqual(first, self.files())
        self.assertTrue(q8test.wait_for(lambda: self.failures(CUT_SHORT) == 1, timeout=60), self.event_log())

        # And then it goes in whole.
        self.expect_next_update_whole()
        self.assertEqual(second, self.files())
        self.assertEqual(1, self.failures(CUT_SHORT), self.event_log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
