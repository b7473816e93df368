#!/usr/bin/python3
"""Corpora and signature data for the scan benchmarks, with planted detections.

Usage: bench/corpus.py WORK CORPUS...      CORPUS: synthetic | usr | archives | archives-KIND

Builds, once per WORK folder (a later call finds WORK/CORPUS/done and keeps it):
  WORK/CORPUS/tree/          the files to scan
  WORK/CORPUS/expected.tsv   one planted detection a line: path TAB signature
                             name TAB kind (eicar, start, end, middle,
                             boundary, nul, hash); nothing else in the tree
                             matches any signature
  WORK/CORPUS/sig/oxa_sig.dat  the engine's data file (plain text with its
                             version header)
  WORK/CORPUS/sig/bench.ndb, bench.hdb  the same signatures for clamscan
  WORK/CORPUS/sig/eicar.txt  the EICAR test string alone, for grep -F -f
  WORK/CORPUS/info.txt       files, folders, folders holding one file, bytes

The corpora:
  synthetic  20,000 files of 512 B to 34 KiB of pseudo-random bytes in 100
             folders of 200 (fixed seed), about 350 MB.
  usr        about 20,000 regular files of the machine's /usr (every k-th
             file of those up to 4 MiB in name order), copied with their
             folder layout, so that small folders are as common as they are
             on a real system.

  archives   archives of many members, each kind in a folder of its own:
             tars of 30,000 members (most of them empty) just over 16 MiB
             and just under it, zips of 30,000 members (27,000 of them empty
             and deflated), .tar.gz files of 30,000 members; one of each
             kind holds the EICAR test file as a member, planted as
             "<archive>/<member>" (clamscan and grep, which report the
             archive, do not run on it). archives-KIND is one kind of them
             alone: archives-tar_over_16m, archives-tar_under_16m,
             archives-zip, archives-tgz.

Signatures (per corpus): the EICAR test string as byte pattern 0, 100,000
random 16-byte patterns and 100,000 MD5 signatures of random digests and sizes
(1 B to 1 MiB, so about one file in ten has a listed size and is hashed). Some
of them are planted, each in a file of its own and none twice:
  eicar     the EICAR string somewhere inside a larger file
  start     a pattern as the file's first bytes
  end       a pattern as the file's last bytes
  middle    a pattern somewhere inside
  boundary  a pattern across 64 KiB, 96 KiB, 128 KiB, 256 KiB, 512 KiB or 1 MiB
            (where readers' blocks end)
  nul       a pattern holding NUL bytes (first, last, inside, several)
  hash      the MD5 and size of a whole file (a corpus file made unique with a
            line of its own at the end), small, medium and over 1 MiB
Files are planted only where no scanner would read them as an archive (gzip,
bzip2, xz, zip, tar, ar, 7z, ... by their first bytes), so every tool sees
the planted bytes as they are. The signature names are Bench-PNNNNNN and
Bench-HNNNNNN (clamscan: Bench.PNNNNNN, Bench.HNNNNNN).
"""

import hashlib
import os
import random
import shutil
import stat
import sys

EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + b"EICAR-STANDARD-" + b"ANTIVIRUS-TEST-FILE!$H+H*"
PATTERNS = 100000
HASHES = 100000
FILES = 20000
USR_MAX_FILE = 4 << 20
BOUNDARIES = (64 << 10, 96 << 10, 128 << 10, 256 << 10, 512 << 10, 1 << 20)

# How many files of each kind are planted.
PLANTS = {"eicar": 20, "start": 20, "end": 20, "middle": 20, "boundary": 18, "nul": 20, "hash": 30}

# First bytes of formats that some scanner reads as a container rather than as bytes.
ARCHIVE_MAGIC = (b"\x1f\x8b", b"BZh", b"\xfd7zXZ", b"PK\x03\x04", b"PK\x05\x06", b"PK\x07\x08", b"!<arch>",
                 b"7z\xbc\xaf", b"Rar!", b"MSCF", b"\x28\xb5\x2f\xfd", b"\x5d\x00\x00", b"LZIP", b"\x04\x22\x4d\x18",
                 b"070707", b"070701", b"070702", b"\xed\xab\xee\xdb", b"%PDF", b"\xd0\xcf\x11\xe0", b"ITSF",
                 b"\x1f\x9d", b"\x1f\xa0", b"CD001", b"\x89HDF")


def looks_like_container(head):
    if any(head.startswith(m) for m in ARCHIVE_MAGIC):
        return True
    # tar: "ustar" at 257, or a header block whose checksum holds
    if len(head) >= 512:
        if head[257:262] == b"ustar":
            return True
        try:
            stored = int(head[148:156].split(b"\0")[0].strip() or b"-1", 8)
        except ValueError:
            stored = -1
        if stored == sum(head[:148]) + 8 * 32 + sum(head[156:512]):
            return True
    return False


def random_pattern(rng):
    while True:
        p = rng.randbytes(16)
        if b"\n" not in p and not looks_like_container(p):
            return p


def nul_pattern(rng, i):
    """Patterns with NUL bytes in every place a matcher could trip over."""
    body = bytearray(random_pattern(rng))
    shape = i % 4
    if shape == 0:
        body[0] = 0                      # NUL first
    elif shape == 1:
        body[-1] = 0                     # NUL last
    elif shape == 2:
        body[5:9] = b"\0\0\0\0"          # a run inside
    else:
        body[0] = body[7] = body[-1] = 0  # several
    return bytes(body)


def build_tree_synthetic(tree):
    rng = random.Random(20261213)
    pool = rng.randbytes(64 << 20)
    files = []
    for i in range(FILES):
        d = os.path.join(tree, "d%03d" % (i // 200))
        os.makedirs(d, exist_ok=True)
        path = os.path.join(d, "f%05d.bin" % i)
        size = rng.randint(512, 34 * 1024)
        start = rng.randint(0, len(pool) - size)
        with open(path, "wb") as f:
            f.write(pool[start:start + size])
        files.append(path)
    return files, pool


ARCHIVE_MEMBERS = 30000
# (folder, count): tars just over and just under 16 MiB, zips, .tar.gz files.
ARCHIVE_SETS = (("tar_over_16m", 16), ("tar_under_16m", 16), ("zip", 8), ("tgz", 4))


def _tar_member(name, data):
    import tarfile
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mtime = 1700000000
    return info.tobuf(format=tarfile.GNU_FORMAT) + data + bytes(-len(data) % 512)


def archive_tar(rng, target, payload=None):
    """A tar of ARCHIVE_MEMBERS members, most of them empty, one in twenty
    holding up to 256 bytes of random bytes, its last member filling it up to
    target bytes (the end blocks included)."""
    parts, size = [], 0
    for i in range(ARCHIVE_MEMBERS - 1):
        data = rng.randbytes(rng.randint(1, 256)) if i % 20 == 0 else b""
        if payload is not None and i == ARCHIVE_MEMBERS // 2:
            data = payload
        part = _tar_member("d%02d/m%05d.txt" % (i % 50, i), data)
        parts.append(part)
        size += len(part)
    rest = target - size - 512 - 1024
    if rest < 0:
        sys.exit("corpus: archive members take more than %d bytes" % target)
    parts.append(_tar_member("fill.bin", rng.randbytes(rest // 512 * 512)))
    return b"".join(parts) + bytes(1024)


def archive_zip(rng, payload=None):
    """A zip of ARCHIVE_MEMBERS members: 27,000 empty deflated ones, the
    others up to 1 KiB of random bytes, stored or deflated."""
    import io
    import zipfile
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for i in range(ARCHIVE_MEMBERS):
            info = zipfile.ZipInfo("d%02d/m%05d.txt" % (i % 50, i), date_time=(2024, 1, 1, 0, 0, 0))
            if i % 10 != 0:
                info.compress_type = zipfile.ZIP_DEFLATED
                z.writestr(info, b"")
                continue
            info.compress_type = zipfile.ZIP_STORED if i % 20 == 0 else zipfile.ZIP_DEFLATED
            data = payload if payload is not None and i == ARCHIVE_MEMBERS // 2 else rng.randbytes(rng.randint(1, 1024))
            z.writestr(info, data)
    return buf.getvalue()


def build_tree_archives(tree, only=None):
    """The archives corpus (or one of its kinds, only); returns its planted
    rows (path, name, kind)."""
    import gzip
    rng = random.Random(20261217)
    rows = []
    for folder, count in ARCHIVE_SETS:
        if only is not None and folder != only:
            continue
        d = os.path.join(tree, folder)
        os.makedirs(d, exist_ok=True)
        for i in range(count):
            payload = EICAR if i == 0 else None
            if folder == "tar_over_16m":
                name, data = "a%02d.tar" % i, archive_tar(rng, (16 << 20) + (128 << 10), payload)
            elif folder == "tar_under_16m":
                name, data = "a%02d.tar" % i, archive_tar(rng, (16 << 20) - (128 << 10), payload)
            elif folder == "zip":
                name, data = "a%02d.zip" % i, archive_zip(rng, payload)
            else:
                name, data = "a%02d.tar.gz" % i, gzip.compress(archive_tar(rng, 16 << 20, payload), 6, mtime=0)
            path = os.path.join(d, name)
            write(path, data)
            if payload is not None:
                member = "d%02d/m%05d.txt" % ((ARCHIVE_MEMBERS // 2) % 50, ARCHIVE_MEMBERS // 2)
                rows.append((path + "/" + member, "EICAR-Test-File", "eicar"))
    return rows


def usr_files():
    found = []
    for root, dirs, names in os.walk("/usr"):
        dirs.sort()
        for name in sorted(names):
            p = os.path.join(root, name)
            try:
                st = os.lstat(p)
            except OSError:
                continue
            if stat.S_ISREG(st.st_mode) and st.st_size <= USR_MAX_FILE:
                found.append(p)
    return found


def build_tree_usr(tree):
    every = usr_files()
    if len(every) < FILES:
        sys.exit("corpus: /usr holds %d regular files, fewer than %d" % (len(every), FILES))
    step = len(every) / FILES
    files = []
    for i in range(FILES):
        src = every[int(i * step)]
        dst = os.path.join(tree, os.path.relpath(src, "/usr"))
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        try:
            with open(src, "rb") as f:
                data = f.read()
        except OSError:
            continue  # unreadable: left out
        # A file of the machine that holds the EICAR string would be a detection
        # nobody planted: left out.
        if EICAR in data:
            continue
        with open(dst, "wb") as f:
            f.write(data)
        files.append(dst)
    return files, None


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def plant(corpus, files, pool, rng):
    """Plants detections into files of the tree; returns (expected rows, patterns, hashes)."""
    patterns = [EICAR] + [random_pattern(rng) for _ in range(PATTERNS)]
    hashes = [(rng.randbytes(16).hex(), rng.randint(1, 1 << 20)) for _ in range(HASHES)]
    # Files that may be planted: plain bytes to every scanner.
    # (Plain printable names: printed the same way by every tool.)
    candidates = [p for p in files
                  if p.isascii() and p.isprintable() and not looks_like_container(read(p)[:512])]
    rng.shuffle(candidates)
    used_patterns = {0}
    used_hashes = set()
    rows = []

    def take_file(min_size=0):
        for k, p in enumerate(candidates):
            if os.path.getsize(p) >= min_size:
                return candidates.pop(k)
        return candidates.pop() if candidates else None

    def take_index(used, n):
        while True:
            k = rng.randrange(1, n)
            if k not in used:
                used.add(k)
                return k

    def grow(data, size):
        """The file's bytes repeated (or, synthetic, random bytes) up to size."""
        if len(data) >= size:
            return bytearray(data)
        if pool is not None:
            start = rng.randint(0, len(pool) - size)
            return bytearray(pool[start:start + size])
        out = bytearray(data or b"\0")
        while len(out) < size:
            out += bytes(out)
        return out[:size]

    for kind, count in PLANTS.items():
        for i in range(count):
            if kind == "hash":
                size = (rng.randint(100, 4000), rng.randint(20000, 200000), rng.randint(1100000, 2000000))[i % 3]
                path = take_file(min_size=size // 2 if i % 3 == 2 else 0)
                data = grow(read(path), size)
                # Made unique, so that no other file of the tree has this digest.
                data += b"\nq8-bench unique file %s %d\n" % (corpus.encode(), i)
                write(path, data)
                k = take_index(used_hashes, HASHES)
                hashes[k] = (hashlib.md5(data).hexdigest(), len(data))
                rows.append((path, "Bench-H%06d" % k, kind))
                continue
            if kind == "eicar":
                k, pat = 0, EICAR
            else:
                k = take_index(used_patterns, PATTERNS + 1)
                if kind == "nul":
                    patterns[k] = nul_pattern(rng, i)
                pat = patterns[k]
            if kind == "boundary":
                edge = BOUNDARIES[i % len(BOUNDARIES)]
                path = take_file(min_size=edge + 4096)
                data = grow(read(path), max(os.path.getsize(path), edge + rng.randint(1024, 65536)))
                # Across the edge: 1 to 15 of its bytes before it.
                at = edge - 1 - (i // len(BOUNDARIES) * 7 + i) % 15
            else:
                path = take_file()
                data = bytearray(read(path))
                if len(data) < len(pat) + 2:
                    data = grow(data, 4096)
                if kind == "start":
                    at = 0
                elif kind == "end":
                    at = len(data) - len(pat)
                elif kind == "nul":
                    at = (0, len(data) - len(pat), rng.randint(1, len(data) - len(pat) - 1))[i % 3]
                else:
                    at = rng.randint(1, len(data) - len(pat) - 1)
            data[at:at + len(pat)] = pat
            write(path, data)
            rows.append((path, "Bench-P%06d" % k, kind))
    return rows, patterns, hashes


# The version header the engine needs on plain-text signature data.
SIG_HEADER = "version = 1.0.0.1\nbuild = 1\ndate = 2026.12.13.1\n"


def ensure_sig_header(path):
    """Puts the version header on a data file written before the engine
    required one (a corpus kept from an earlier run)."""
    with open(path) as f:
        text = f.read()
    if not text.startswith(SIG_HEADER):
        with open(path, "w") as f:
            f.write(SIG_HEADER + text)


def write_signatures(sdir, patterns, hashes):
    os.makedirs(sdir, exist_ok=True)
    sig, ndb, hdb = [SIG_HEADER], [], []
    for i, p in enumerate(patterns):
        sig.append("signature = Bench-P%06d | 0x%08x | 0x23000000 | 0 | 1 | hex:%s\n" % (i, 0x23000000 + i, p.hex()))
        ndb.append("Bench.P%06d:0:*:%s\n" % (i, p.hex()))
    for i, (digest, size) in enumerate(hashes):
        sig.append("signature = Bench-H%06d | 0x%08x | 0x31000000 | 0 | 3 | md5:%s:%d\n" % (i, 0x31000000 + i, digest, size))
        hdb.append("%s:%d:Bench.H%06d\n" % (digest, size, i))
    for name, lines in (("oxa_sig.dat", sig), ("bench.ndb", ndb), ("bench.hdb", hdb)):
        with open(os.path.join(sdir, name), "w") as f:
            f.writelines(lines)
    write(os.path.join(sdir, "eicar.txt"), EICAR + b"\n")


def build(work, corpus):
    base = os.path.join(work, corpus)
    if os.path.exists(os.path.join(base, "done")):
        ensure_sig_header(os.path.join(base, "sig", "oxa_sig.dat"))
        return
    shutil.rmtree(base, ignore_errors=True)
    tree = os.path.join(base, "tree")
    os.makedirs(tree)
    rng = random.Random(58000 + len(corpus))
    if corpus == "archives" or corpus.startswith("archives-"):
        # The same signatures as the others, none of them planted but EICAR.
        rows = build_tree_archives(tree, None if corpus == "archives" else corpus[len("archives-"):])
        if not rows:
            sys.exit("corpus: unknown corpus %s" % corpus)
        patterns = [EICAR] + [random_pattern(rng) for _ in range(PATTERNS)]
        hashes = [(rng.randbytes(16).hex(), rng.randint(1, 1 << 20)) for _ in range(HASHES)]
    else:
        if corpus == "synthetic":
            files, pool = build_tree_synthetic(tree)
        elif corpus == "usr":
            files, pool = build_tree_usr(tree)
        else:
            sys.exit("corpus: unknown corpus %s" % corpus)
        rows, patterns, hashes = plant(corpus, files, pool, rng)
    write_signatures(os.path.join(base, "sig"), patterns, hashes)
    with open(os.path.join(base, "expected.tsv"), "w") as f:
        for row in sorted(rows):
            f.write("\t".join(row) + "\n")
    folders, single, size, count = 0, 0, 0, 0
    for root, dirs, names in os.walk(tree):
        folders += 1
        single += len(names) == 1
        count += len(names)
        size += sum(os.path.getsize(os.path.join(root, n)) for n in names)
    with open(os.path.join(base, "info.txt"), "w") as f:
        f.write("%d %d %d %d\n" % (count, folders, single, size))
    open(os.path.join(base, "done"), "w").close()


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    for corpus in sys.argv[2:]:
        build(sys.argv[1], corpus)


if __name__ == "__main__":
    main()
