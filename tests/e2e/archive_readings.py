"""Archives as the programs that unpack them read them, for the differential
test: base archives made at run time (tar in python's and GNU tar's formats,
zip in python's and zip's forms, gzip, gzips that are tars too, .lzma of
other properties, gzips followed by a compress or pack member), mutants of
them with one to three header bytes changed (seeded), and what GNU tar,
unzip, gzip -dc, xz -dc and python's tarfile, zipfile and lzma unpack from a
file (whether any of them unpacks the EICAR test file). The EICAR string
comes from q8test; nothing here stores it."""

import bz2  # noqa: F401  (tarfile's r:* needs the module to try the format)
import gzip
import io
import lzma
import os
import random
import shutil
import struct
import subprocess
import tarfile
import tempfile
import zipfile
import zlib

import q8test

EICAR = q8test.EICAR
EICAR_TAIL = b" \t\r\n\x1a"
CLEAN = b"a line of clean text, nothing to find in it\n" * 3


def is_eicar(data):
    """The engine's built-in test: the 68 characters first, then only blanks,
    128 bytes at most."""
    return (isinstance(data, (bytes, bytearray)) and len(data) <= 128 and data[:68] == EICAR
            and all(c in EICAR_TAIL for c in data[68:]))


# ---------------------------------------------------------------------------
# Base archives and the bytes of their headers.

def _tar_py(fmt, members, pax_headers=None):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt, pax_headers=pax_headers) as t:
        for name, data, kind in members:
            info = tarfile.TarInfo(name)
            info.mtime = 1700000000
            if kind == "dir":
                info.type = tarfile.DIRTYPE
            elif kind == "sym":
                info.type = tarfile.SYMTYPE
                info.linkname = "a.txt"
            else:
                info.size = len(data)
            t.addfile(info, io.BytesIO(data) if kind == "file" else None)
    return buf.getvalue()


def _tar_cli(work, fmt, names):
    """GNU tar's own spelling of every field."""
    src = os.path.join(work, "src_" + fmt)
    os.makedirs(src, exist_ok=True)
    files = []
    for name, data in names:
        with open(os.path.join(src, name), "wb") as f:
            f.write(data)
        os.utime(os.path.join(src, name), (1700000000, 1700000000))
        files.append(name)
    out = subprocess.run(["tar", "-c", "--format=" + fmt, "--owner=0", "--group=0", "-C", src, *files],
                         capture_output=True, check=True)
    return out.stdout


def tar_regions(data, base=0):
    """The header blocks of a well-formed tar, extension data included:
    [(start, end)]."""
    regions = []
    at = 0
    while at + 512 <= len(data):
        block = data[at:at + 512]
        if block == bytes(512):
            break
        size = int(block[124:136].split(b"\0")[0].strip() or b"0", 8)
        kind = block[156:157]
        regions.append((base + at, base + at + 512))
        blocks = (size + 511) // 512
        if kind in (b"L", b"K", b"x", b"g"):
            regions.append((base + at + 512, base + at + 512 + size))
        if kind in (b"0", b"\0", b"7", b"L", b"K", b"x", b"g"):
            at += 512 * (1 + blocks)
        else:
            at += 512
    return regions


def _zip_py(members, method, force64=False, piped=False, comment=b""):
    class Unseekable(io.RawIOBase):
        def __init__(self):
            super().__init__()
            self.data = bytearray()

        def writable(self):
            return True

        def write(self, b):
            self.data += b
            return len(b)

    out = Unseekable() if piped else io.BytesIO()
    with zipfile.ZipFile(out, "w", method) as z:
        for name, data in members:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = method
            with z.open(info, "w", force_zip64=force64) as f:
                f.write(data)
        z.comment = comment
    return bytes(out.data) if piped else out.getvalue()


def piped_zip(members, method):
    """A zip as zipfile writes it where it cannot seek (a pipe): sizes in a
    data descriptor behind each member's data."""
    return _zip_py(members, method, piped=True)


def _zip_cli(work, names):
    src = os.path.join(work, "src_zip")
    os.makedirs(src, exist_ok=True)
    for name, data in names:
        with open(os.path.join(src, name), "wb") as f:
            f.write(data)
    target = os.path.join(work, "cli.zip")
    if os.path.exists(target):
        os.unlink(target)
    subprocess.run(["zip", "-q", "-X", target, *[n for n, _ in names]], cwd=src, check=True)
    with open(target, "rb") as f:
        return f.read()


def zip_regions(data):
    """Local headers, directory entries, zip64 records and the end record."""
    regions = []
    end = data.rfind(b"PK\x05\x06")
    if end < 0:
        return regions
    regions.append((end, len(data)))
    loc = data.rfind(b"PK\x06\x07", 0, end)
    if loc >= 0 and loc == end - 20:
        regions.append((loc, end))
        z64 = data.rfind(b"PK\x06\x06", 0, loc)
        if z64 >= 0:
            regions.append((z64, loc))
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        start_dir = z.start_dir
        for info in z.infolist():
            off = info.header_offset
            n, e = struct.unpack_from("<HH", data, off + 26)
            regions.append((off, off + 30 + n + e))
            if info.flag_bits & 8:
                dd = off + 30 + n + e + info.compress_size
                regions.append((dd, dd + 16))
    regions.append((start_dir, end))
    return regions


def gzip_regions(data):
    """Each member's header (its optional fields included) and trailer."""
    regions = []
    at = 0
    while at < len(data) and data[at:at + 2] in (b"\x1f\x8b", b"\x1f\x9e"):
        flags = data[at + 3]
        h = at + 10
        if flags & 4:
            h += 2 + struct.unpack_from("<H", data, h)[0]
        for bit in (8, 16):
            if flags & bit:
                h = data.index(b"\0", h) + 1
        if flags & 2:
            h += 2
        d = zlib.decompressobj(-15)
        d.decompress(data[h:])
        end = len(data) - len(d.unused_data)
        regions.append((at, h))
        regions.append((end, end + 8))
        at = end + 8
    return regions


def fixtures(work):
    """{name: (bytes, kind, regions)}: kind tar, zip, gzip or tgz."""
    clean, e = CLEAN, EICAR
    out = {}
    two = [("a.txt", clean, "file"), ("e.com", e, "file")]
    typed = [("d", b"", "dir"), ("s", b"", "sym"), ("a.txt", clean, "file"), ("e.com", e, "file")]
    long_name = [("a.txt", clean, "file"), ("deep/" + "n" * 120 + "/e.com", e, "file")]
    tars = {
        "ustar.tar": _tar_py(tarfile.USTAR_FORMAT, two),
        "gnu_py.tar": _tar_py(tarfile.GNU_FORMAT, long_name),
        "pax_py.tar": _tar_py(tarfile.PAX_FORMAT, long_name),
        "pax_global.tar": _tar_py(tarfile.PAX_FORMAT, two, pax_headers={"comment": "made for a test"}),
        "typed.tar": _tar_py(tarfile.USTAR_FORMAT, typed),
        "gnu_cli.tar": _tar_cli(work, "gnu", [("a.txt", clean), ("e.com", e)]),
        "v7_cli.tar": _tar_cli(work, "v7", [("a.txt", clean), ("e.com", e)]),
        "posix_cli.tar": _tar_cli(work, "posix", [("a.txt", clean), ("e.com", e)]),
    }
    for name, data in tars.items():
        out[name] = (data, "tar", tar_regions(data))
    zips = {
        "deflated.zip": _zip_py([("a.txt", clean), ("e.com", e)], zipfile.ZIP_DEFLATED),
        "stored.zip": _zip_py([("a.txt", clean), ("e.com", e)], zipfile.ZIP_STORED),
        "piped.zip": _zip_py([("a.txt", clean), ("e.com", e)], zipfile.ZIP_DEFLATED, piped=True),
        "zip64.zip": _zip_py([("a.txt", clean), ("e.com", e)], zipfile.ZIP_STORED, force64=True),
        "commented.zip": _zip_py([("e.com", e)], zipfile.ZIP_DEFLATED, comment=b"a comment"),
        "cli.zip": _zip_cli(work, [("a.txt", clean), ("e.com", e)]),
    }
    stub = b"#!/bin/sh\necho a self-extractor\nexit 0\n"
    zips["stub.zip"] = stub + zips["stored.zip"]
    for name, data in zips.items():
        regions = zip_regions(data)
        out[name] = (data, "zip", regions)
    gzips = {
        "eicar_cli.gz": subprocess.run(["gzip", "-c", "-n"], input=e, capture_output=True, check=True).stdout,
        "eicar_named.gz": _gzip_named(e, b"e.com"),
        "two_members.gz": gzip.compress(b"", mtime=0) + gzip.compress(e, mtime=0),
    }
    for name, data in gzips.items():
        out[name] = (data, "gzip", gzip_regions(data))
    tgz = gzip.compress(tars["ustar.tar"], mtime=0)
    out["ustar.tgz"] = (tgz, "tgz", gzip_regions(tgz))
    # A gzip (of either magic) whose first block is a tar header holding EICAR.
    for name, magic in (("gzip_that_is_a_tar.gz", b"\x1f\x8b"), ("old_gzip_that_is_a_tar.gz", b"\x1f\x9e")):
        data = gzip_that_is_a_tar(e, magic, member_gzipped=False)
        out[name] = (data, "gztar", [(0, 512)] + gzip_regions(data)[1:])
    # .lzma of properties and dictionaries GNU tar's magic does not cover.
    for name, props in LZMA_PROPS.items():
        data = lzma_alone(e, **props)
        out[name + ".lzma"] = (data, "lzma", [(0, 13)])
        tar = lzma_alone(_tar_py(tarfile.USTAR_FORMAT, [("e.com", e, "file")]), **props)
        out[name + ".tar.lzma"] = (tar, "tlzma", [(0, 13)])
    # gzip -dc's other members behind an (empty) gzip member.
    first = gzip.compress(b"", mtime=0)
    z = compress_z(e)
    out["gzip_then_compress.gz"] = (first + z, "gzZ", gzip_regions(first) + [(len(first), len(first) + 3)])
    pk = pack(e)
    out["gzip_then_pack.gz"] = (first + pk, "gzZ", gzip_regions(first) + [(len(first), len(first) + 8)])
    # An lzip member python's lzma reads on into behind an (empty) xz or
    # .lzma stream.
    for name, data in followed_lzma_streams(e).items():
        at = data.find(b"LZIP")
        out[name] = (data, "lzma", [(at, at + 6)])
    return out


LZMA_PROPS = {
    "lzma_lc0": {"lc": 0, "lp": 0, "pb": 0},
    "lzma_lc1": {"lc": 1, "lp": 0, "pb": 2},
    "lzma_lc4": {"lc": 4, "lp": 0, "pb": 4},
    "lzma_lp4": {"lc": 0, "lp": 4, "pb": 0},
    "lzma_dict4k": {"dict_size": 4096},
    "lzma_dict12k": {"dict_size": 12288},
}


def lzma_alone(data, **options):
    """An .lzma stream (xz's older format) with the given LZMA1 options."""
    return lzma.compress(data, format=lzma.FORMAT_ALONE, filters=[dict(id=lzma.FILTER_LZMA1, **options)])


def lzip(data):
    """An lzip member: its header (64 KiB of dictionary), the LZMA data with
    its end mark, its CRC, data size and member size."""
    raw = lzma.compress(data, format=lzma.FORMAT_RAW,
                        filters=[dict(id=lzma.FILTER_LZMA1, dict_size=1 << 16, lc=3, lp=0, pb=2)])
    body = b"LZIP\x01\x10" + raw
    return body + struct.pack("<IQQ", zlib.crc32(data), len(data), len(body) + 20)


def compress_z(data):
    """data in compress(1)'s format (.Z) as gzip -dc unpacks it: every byte a
    9-bit code of its own (fewer than 256 bytes never widen the codes)."""
    assert len(data) < 250
    out = bytearray(b"\x1f\x9d\x90")
    acc = used = 0
    for b in data:
        acc |= b << used
        used += 9
        while used >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            used -= 8
    if used:
        out.append(acc & 0xFF)
    return bytes(out)


def pack(data):
    """data as pack(1) writes it, which gzip -dc unpacks: every byte value of
    it and the end code coded in max_len bits (a full tree of 2^max_len
    leaves, unused byte values among them)."""
    syms = sorted(set(data))
    bits = max(1, len(syms).bit_length())
    n = 1 << bits
    leaves = syms + [b for b in range(256) if b not in syms][:n - 1 - len(syms)]
    out = bytearray(b"\x1f\x1e") + struct.pack(">I", len(data)) + bytes([bits])
    out += bytes([0] * (bits - 1) + [n - 2]) + bytes(leaves)
    code = {s: i for i, s in enumerate(leaves)}
    text = "".join(format(code[b], "0%db" % bits) for b in data) + format(n - 1, "0%db" % bits)
    text += "0" * (-len(text) % 8)
    return bytes(out) + int(text, 2).to_bytes(len(text) // 8, "big")


def gzip_that_is_a_tar(body, magic=b"\x1f\x8b", member_gzipped=True, clean=None):
    """A gzip whose header's extra field makes its first block a tar header
    and holds that tar's member (body, or a gzip of it) and end blocks, then a
    deflate stream of clean text: gzip -dc gives the text, GNU tar and
    python's tarfile extract the member."""
    clean = CLEAN if clean is None else clean
    member = gzip.compress(body, mtime=0) if member_gzipped else body
    rest = 500 + len(_pad(member)) + 1024
    prefix = magic + b"\x08\x04" + bytes(6) + struct.pack("<H", rest)
    head = bytearray(_ustar_header(b"placeholder", len(member), extra=((0, prefix + bytes(100 - len(prefix))),)))
    head[148:156] = b" " * 8
    head[148:156] = b"%06o\0 " % sum(head)
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    text = c.compress(clean) + c.flush()
    return bytes(head) + _pad(member) + bytes(1024) + text + struct.pack("<II", zlib.crc32(clean), len(clean))


def _gzip_named(data, name):
    buf = io.BytesIO()
    with gzip.GzipFile(filename=name.decode(), mode="wb", fileobj=buf, mtime=0) as g:
        g.write(data)
    return buf.getvalue()


SPECIAL = b" \t\n\r\x00\x80\xff0123456789xX+-_o/."


def mutate(data, regions, rng):
    """One to three bytes of the regions changed: to a random byte, one off
    the byte that was there, or a byte parsers treat apart."""
    data = bytearray(data)
    spots = [(a, b) for a, b in regions if b > a]
    changes = []
    for _ in range(rng.randint(1, 3)):
        a, b = rng.choice(spots)
        at = rng.randrange(a, min(b, len(data)))
        roll = rng.random()
        if roll < 0.4:
            value = rng.randrange(256)
        elif roll < 0.6:
            value = (data[at] + rng.choice((1, -1))) & 0xFF
        else:
            value = rng.choice(SPECIAL)
        changes.append((at, data[at], value))
        data[at] = value
    return bytes(data), changes


def mutants(bases, count, seed):
    """[(file name, bytes, kind, changes)], spread over the bases."""
    rng = random.Random(seed)
    names = sorted(bases)
    out = []
    for i in range(count):
        base = names[i % len(names)]
        data, kind, regions = bases[base]
        mutated, changes = mutate(data, regions, rng)
        stem, ext = base.rsplit(".", 1)
        out.append((f"m{i:05d}_{stem}.{ext}", mutated, kind, changes))
    return out


# ---------------------------------------------------------------------------
# What the unpacking programs make of a file.

def python_tar(data):
    """Whether python's tarfile unpacks EICAR: every member it would write as
    a file, read as its extraction reads it, up to an error."""
    try:
        t = tarfile.open(fileobj=io.BytesIO(data))
    except Exception:
        return False
    try:
        for m in t:
            if not (m.isreg() or m.type not in tarfile.SUPPORTED_TYPES):
                continue
            try:
                f = t.extractfile(m)
                got = f.read(200) if f else b""
            except Exception:
                continue
            if is_eicar(got):
                return True
    except Exception:
        pass
    return False


def python_zip(data):
    """Whether python's zipfile unpacks EICAR: what each member gives before
    any error (an extraction leaves that much on disk)."""
    try:
        z = zipfile.ZipFile(io.BytesIO(data))
    except Exception:
        return False
    for info in z.infolist():
        got = b""
        try:
            with z.open(info) as f:
                while len(got) <= 200:
                    chunk = f.read(64)
                    if not chunk:
                        break
                    got += chunk
        except Exception:
            pass
        if is_eicar(got):
            return True
    return False


def python_lzma(data):
    """Whether python's lzma module unpacks EICAR (what it gives before any
    error, as a reader that writes out what it reads gets it), reading on
    behind a stream into whatever its probe takes, as lzma.decompress and
    lzma.open do: an error there ends it."""
    got = b""
    first = True
    while data and len(got) <= 256:
        d = lzma.LZMADecompressor()
        try:
            got += d.decompress(data, max_length=257 - len(got))
        except Exception:
            if first:
                return False
            break
        if not d.eof:
            break
        data, first = d.unused_data, False
    return is_eicar(got)


def _extracted(folder):
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            try:
                if os.path.islink(path) or not os.path.isfile(path) or os.path.getsize(path) > 200:
                    continue
                with open(path, "rb") as f:
                    if is_eicar(f.read()):
                        return True
            except OSError:
                continue
    return False


def _run_into(argv, folder, stdin=None):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    try:
        subprocess.run(argv, cwd=folder, stdin=stdin if stdin is not None else subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
    except subprocess.TimeoutExpired:
        pass
    found = _extracted(folder)
    shutil.rmtree(folder, ignore_errors=True)
    return found


def gnu_tar(path, folder, gzipped=False):
    argv = ["tar", "-x", "--no-same-owner", "--no-same-permissions", "-f", path]
    if gzipped:
        argv.insert(1, "-z")
    return _run_into(argv, folder)


def unzip(path, folder):
    return _run_into(["unzip", "-o", "-qq", "-P", "", path], folder)


def gzip_dc(path):
    try:
        r = subprocess.run(["gzip", "-dc", path], capture_output=True, timeout=20)
    except subprocess.TimeoutExpired:
        return False
    return is_eicar(r.stdout)


def unpacking_tools(path, data, kind, scratch):
    """The programs that unpack EICAR from the file: GNU tar and python's
    tarfile for tars (and compressed tars), unzip, gzip -dc and python's
    zipfile for zips, gzip -dc, GNU tar and python for gzip files."""
    found = []
    if kind in ("tar", "tgz", "gzip", "gztar", "tlzma") and python_tar(data):
        found.append("python tarfile")
    if kind == "zip" and python_zip(data):
        found.append("python zipfile")
    if kind == "lzma" and python_lzma(data):
        found.append("python lzma")
    if kind in ("zip", "gzip", "tgz", "gztar", "gzZ") and gzip_dc(path):
        found.append("gzip -dc")
    if kind == "zip" and unzip(path, scratch):
        found.append("unzip")
    if kind in ("tar", "tgz", "gztar") and gnu_tar(path, scratch):
        found.append("GNU tar")
    if kind == "tgz" and gnu_tar(path, scratch, gzipped=True):
        found.append("GNU tar -z")
    return found


# ---------------------------------------------------------------------------
# What q8scan says of each file of a folder.

def verdicts(q8scan_output, folder):
    """{file name: "Malicious" | "Not Scanned" | "Normal"} for the files
    directly in folder, from a q8scan run over it."""
    out = {name: "Normal" for name in os.listdir(folder)}
    prefix = folder.rstrip("/") + "/"

    def top(path):
        rest = path[len(prefix):]
        return rest.split("/", 1)[0]

    for line in q8scan_output.splitlines():
        for marker, verdict in (("Infected Virus Path: ", "Malicious"), ("Not Scanned: ", "Not Scanned")):
            if line.startswith(marker + prefix):
                name = top(line[len(marker):].rsplit(" (", 1)[0] if verdict == "Not Scanned" else line[len(marker):])
                if name in out and out[name] != "Malicious":
                    out[name] = verdict
    return out


def scratch_folder():
    return tempfile.mkdtemp(prefix="unpack.")


# ---------------------------------------------------------------------------
# Shapes that two readers read differently, each made around a body (EICAR,
# or clean text), with the form without its trick beside it.

def _ustar_header(name, size, typeflag=b"0", checksum=None, size_field=None, magic=b"ustar\x0000", extra=()):
    h = bytearray(512)
    h[0:len(name)] = name
    h[100:108] = b"0000644\0"
    h[108:116] = b"0000000\0"
    h[116:124] = b"0000000\0"
    h[124:136] = size_field if size_field is not None else b"%011o\0" % size
    h[136:148] = b"14000000000\0"
    h[156:157] = typeflag
    h[257:265] = magic
    for off, value in extra:
        h[off:off + len(value)] = value
    h[148:156] = b" " * 8
    total = sum(h)
    h[148:156] = checksum(total) if checksum else b"%06o\0 " % total
    return bytes(h)


def _pad(data):
    return data + bytes(-len(data) % 512)


def _pax_record(key, value, lead=b"", sep=b" "):
    rest = sep + key + b"=" + value + b"\n"
    n = len(lead) + len(rest) + 1
    while len(lead + str(n).encode() + rest) != n:
        n = len(lead + str(n).encode() + rest)
    return lead + str(n).encode() + rest


def _pax(typeflag, records):
    body = b"".join(records)
    return _ustar_header(b"PaxHeader", len(body), typeflag) + _pad(body)


def _zip_parts(data):
    """A zip's local part (members) and its directory with the end record."""
    end = data.rfind(b"PK\x05\x06")
    size, offset = struct.unpack_from("<II", data, end + 12)
    return data[:offset], data[offset:]


def _shift_zip(directory, by):
    """A directory and end record whose offsets are moved on by `by`."""
    d = bytearray(directory)
    at = 0
    while d[at:at + 4] == b"PK\x01\x02":
        local, = struct.unpack_from("<I", d, at + 42)
        struct.pack_into("<I", d, at + 42, local + by)
        n, e, c = struct.unpack_from("<HHH", d, at + 28)
        at += 46 + n + e + c
    end = d.find(b"PK\x05\x06")
    offset, = struct.unpack_from("<I", d, end + 16)
    struct.pack_into("<I", d, end + 16, offset + by)
    return bytes(d)


def _zip_stored(name, body):
    return _zip_py([(name, body)], zipfile.ZIP_STORED)


def _as_zip64(data, shift=0):
    """A zip given zip64 end records: the directory's place and size in a
    zip64 end record and its locator, the end record's fields all ones (as
    writers of zip64 leave them); offsets moved on by shift."""
    members, directory = _zip_parts(data)
    end = directory.find(b"PK\x05\x06")
    cd = bytearray(directory[:end])
    at = 0
    count = 0
    while cd[at:at + 4] == b"PK\x01\x02":
        local, = struct.unpack_from("<I", cd, at + 42)
        struct.pack_into("<I", cd, at + 42, local + shift)
        n, e, c = struct.unpack_from("<HHH", cd, at + 28)
        at += 46 + n + e + c
        count += 1
    cd_at = len(members) + shift
    z64_at = cd_at + len(cd)
    z64 = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, len(cd), cd_at)
    locator = struct.pack("<IIQI", 0x07064B50, 0, z64_at, 1)
    record = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    return members, bytes(cd) + z64 + locator + record


def _zip64_unlisted_first(body):
    """A zip64 whose first local header (EICAR's) no directory lists: the
    directory lists the member behind it."""
    unlisted, _ = _zip_parts(_zip_stored("e.com", body))
    members, rest = _as_zip64(_zip_stored("a.txt", CLEAN), shift=len(unlisted))
    return unlisted + members + rest


def _zip64(body):
    members, rest = _as_zip64(_zip_stored("e.com", body))
    return members + rest


def shapes(body):
    """{file name: (bytes, tricked)}: each shape with body inside, tricked
    True for the form that readers read apart, False for the form without
    the trick (which every reader reads alike)."""
    out = {}
    e = body
    # A file that is a tar (or a gzip) and a zip at once.
    members, directory = _zip_parts(_zip_stored("e.com", e))
    tar_head = _ustar_header(b"z.bin", len(members))
    tarzip = tar_head + _pad(members) + bytes(1024)
    out["tar_and_zip.zip"] = (tarzip + _shift_zip(directory, len(tar_head)), True)
    whole = _zip_stored("e.com", e)
    out["zip_in.tar"] = (_ustar_header(b"z.zip", len(whole)) + _pad(whole) + bytes(1024), False)
    extra = b"ZP" + struct.pack("<H", len(members)) + members
    gz_head = b"\x1f\x8b\x08\x04" + bytes(6) + struct.pack("<H", len(extra)) + extra
    gz = gz_head + zlib.compress(CLEAN)[2:-4] + struct.pack("<II", zlib.crc32(CLEAN), len(CLEAN))
    out["gzip_and_zip.zip"] = (gz + _shift_zip(directory, len(b"\x1f\x8b\x08\x04") + 6 + 2 + 4), True)
    # Self-extractors whose end record unzip takes: counts that differ, a
    # disk number.
    stub = b"#!/bin/sh\necho a self-extractor\nexit 0\n"
    z = _zip_stored("e.com", e)
    counts = bytearray(z)
    end = counts.rfind(b"PK\x05\x06")
    struct.pack_into("<H", counts, end + 8, 2)
    disk = bytearray(z)
    struct.pack_into("<H", disk, end + 4, 1)
    out["sfx_counts.zip"] = (stub + bytes(counts), True)
    out["sfx_disk.zip"] = (stub + bytes(disk), True)
    out["sfx.zip"] = (stub + z, False)
    out["plain.zip"] = (z, False)
    # gzip's oldest magic: alone, second, around a tar.
    gz1 = gzip.compress(e, mtime=0)
    old = b"\x1f\x9e" + gz1[2:]
    out["old_magic.gz"] = (old, True)
    out["old_magic_second.gz"] = (gzip.compress(b"", mtime=0) + old, True)
    tar1 = _ustar_header(b"e.com", len(e)) + _pad(e) + bytes(1024)
    out["old_magic.tgz"] = (b"\x1f\x9e" + gzip.compress(tar1, mtime=0)[2:], True)
    out["new_magic.gz"] = (gz1, False)
    out["new_magic.tgz"] = (gzip.compress(tar1, mtime=0), False)
    # tar headers GNU tar reads otherwise than libarchive.
    v7 = b"\0" * 8
    a = _ustar_header(b"a.txt", len(CLEAN)) + _pad(CLEAN)
    out["v7_sum_tab_before.tar"] = (_ustar_header(b"e.com", len(e), magic=v7, checksum=lambda s: b"\t%06o\0" % s) + _pad(e) + bytes(1024), True)
    out["v7_sum_tab_after.tar"] = (_ustar_header(b"e.com", len(e), magic=v7, checksum=lambda s: b"%06o\t " % s) + _pad(e) + bytes(1024), True)
    out["v7_sum_newline_after.tar"] = (_ustar_header(b"e.com", len(e), magic=v7, checksum=lambda s: b"%06o\n " % s) + _pad(e) + bytes(1024), True)
    out["v7_sum_base256.tar"] = (_ustar_header(b"e.com", len(e), magic=v7, checksum=lambda s: b"\x80" + s.to_bytes(7, "big")) + _pad(e) + bytes(1024), True)
    out["v7.tar"] = (_ustar_header(b"e.com", len(e), magic=v7) + _pad(e) + bytes(1024), False)
    out["pax_size_global.tar"] = (_pax(b"g", [_pax_record(b"size", b"%d" % len(e))]) + _ustar_header(b"e.com", 0) + _pad(e) + bytes(1024), True)
    out["pax_size_blank.tar"] = (_pax(b"x", [_pax_record(b"size", b"%d" % len(e), lead=b" ")]) + _ustar_header(b"e.com", 0) + _pad(e) + bytes(1024), True)
    out["pax_size_tab.tar"] = (_pax(b"x", [_pax_record(b"size", b"%d" % len(e), sep=b"\t")]) + _ustar_header(b"e.com", 0) + _pad(e) + bytes(1024), True)
    out["pax_size_two_blanks.tar"] = (_pax(b"x", [_pax_record(b"size", b"%d" % len(e), sep=b"  ")]) + _ustar_header(b"e.com", 0) + _pad(e) + bytes(1024), True)
    out["pax_size.tar"] = (_pax(b"x", [_pax_record(b"size", b"%d" % len(e))]) + _ustar_header(b"e.com", 0) + _pad(e) + bytes(1024), False)
    hidden = _ustar_header(b"e.com", len(e)) + _pad(e)
    out["size_1x.tar"] = (a + _ustar_header(b"z.txt", 0, size_field=b"0000000001x\0") + hidden + bytes(1024), True)
    out["size_1.tar"] = (a + _ustar_header(b"z.txt", 1) + _pad(b"z") + hidden + bytes(1024), False)
    gnu = b"ustar  \0"
    out["gnu_old_sparse_set.tar"] = (_ustar_header(b"e.com", len(e), magic=gnu, extra=((386, b"00000000005\0"),)) + _pad(e) + bytes(1024), True)
    out["gnu.tar"] = (_ustar_header(b"e.com", len(e), magic=gnu) + _pad(e) + bytes(1024), False)
    # zips whose directory and local headers disagree.
    deflated = _zip_py([("e.com", e)], zipfile.ZIP_DEFLATED)
    stored = bytearray(_zip_stored("e.com", e))
    method = bytearray(stored)
    cd = method.find(b"PK\x01\x02")
    struct.pack_into("<H", method, cd + 10, 8)  # the directory says deflate, the local header stored
    out["method_directory_deflate.zip"] = (bytes(method), True)
    method2 = bytearray(stored)
    struct.pack_into("<H", method2, 8, 8)  # the local header says deflate, the directory stored
    out["method_local_deflate.zip"] = (bytes(method2), True)
    sizes = bytearray(_zip_stored("e.com", e + b"JUNK"))
    cd = sizes.find(b"PK\x01\x02")
    struct.pack_into("<II", sizes, cd + 20, len(e), len(e))  # the directory: 68, the local header: 72
    struct.pack_into("<I", sizes, cd + 16, zlib.crc32(e))
    struct.pack_into("<I", sizes, 14, zlib.crc32(e))
    out["sizes_68_72.zip"] = (bytes(sizes), True)
    out["stored.zip"] = (bytes(stored), False)
    out["deflated.zip"] = (deflated, False)
    # zip64: a local header no directory lists in front; two zip64 end records.
    out["zip64_unlisted_first.zip"] = (_zip64_unlisted_first(e), True)
    out["zip64.zip"] = (_zip64(e), False)
    out["zip64_two_ends.zip"] = (_zip64_two_ends(e), True)
    # A script in front of a zip64 (python's exe_with_z64 shape).
    out["script_zip64.zip"] = (b"#!/bin/bash\necho script\nexit 0\n" + _zip64(e), True)
    # Sparse maps and sizes GNU tar reads otherwise than python: a map that
    # ends short of the size (GNU tar's file ends with the map), a chunk of no
    # bytes that cuts the file, a pax 0.1 map without numblocks (no sparse
    # member to GNU tar), a realsize on a file that is not sparse (that many
    # bytes read, a member hidden behind them).
    def oct12(v):
        return b"%011o\0" % v

    def old_sparse(chunks, real, stored):
        extra = [(483, oct12(real))]
        for i, (o, n) in enumerate(chunks):
            extra += [(386 + 24 * i, oct12(o)), (398 + 24 * i, oct12(n))]
        return _ustar_header(b"e.com", len(stored), b"S", magic=gnu, extra=extra) + _pad(stored) + bytes(1024)

    out["sparse_short_map.tar"] = (old_sparse([(0, len(e))], len(e) + 32, e), True)
    out["sparse_cut.tar"] = (old_sparse([(0, len(e) + 4), (len(e), 0)], len(e) + 4, e + b"JUNK"), True)
    out["sparse.tar"] = (old_sparse([(0, len(e))], len(e), e), False)
    size = b"%d" % len(e)
    out["pax_map_no_numblocks.tar"] = (_pax(b"x", [_pax_record(b"GNU.sparse.size", size), _pax_record(b"GNU.sparse.map", b"1,%d" % (len(e) - 1))])
                                       + _ustar_header(b"e.com", len(e)) + _pad(e) + bytes(1024), True)
    out["pax_map.tar"] = (_pax(b"x", [_pax_record(b"GNU.sparse.size", size), _pax_record(b"GNU.sparse.numblocks", b"1"),
                                      _pax_record(b"GNU.sparse.map", b"0," + size)]) + _ustar_header(b"e.com", len(e)) + _pad(e) + bytes(1024), False)
    out["pax_realsize.tar"] = (_pax(b"x", [_pax_record(b"GNU.sparse.realsize", b"512")]) + _ustar_header(b"a.bin", 1536) + bytes(512)
                               + hidden + bytes(1024), True)
    out["two_members.tar"] = (_ustar_header(b"a.bin", 512) + bytes(512) + hidden + bytes(1024), False)
    # Blocks of zeros tar -i passes over; a tar at a multiple of 512 of a zip
    # (GNU tar reads any file as a tar behind bytes that are no header), alone
    # and inside a tar; the .lzma format.
    out["zero_block_first.tar"] = (bytes(512) + hidden + bytes(1024), True)
    out["junk_block_first.tar"] = (b"junk" * 128 + hidden + bytes(1024), False)
    tar_in_zip = _tar_in_zip(hidden + bytes(1024))
    out["tar_in.zip"] = (tar_in_zip, True)
    out["tar_in_zip_in.tar"] = (_ustar_header(b"in.zip", len(tar_in_zip)) + _pad(tar_in_zip) + bytes(1024), True)
    out["body.lzma"] = (lzma.compress(e, format=lzma.FORMAT_ALONE), True)
    # Streams whose first block is a tar header GNU tar and python take before
    # their magic (gzip, gzip's old magic), alone, in a tar, a zip, a .tgz.
    gz_tar = gzip_that_is_a_tar(e)
    out["gzip_that_is_a_tar.gz"] = (gz_tar, True)
    out["old_gzip_that_is_a_tar.gz"] = (gzip_that_is_a_tar(e, b"\x1f\x9e"), True)
    out["gzip_that_is_a_tar_in.tar"] = (_ustar_header(b"in.gz", len(gz_tar)) + _pad(gz_tar) + bytes(1024), True)
    out["gzip_that_is_a_tar_in.zip"] = (_zip_stored("in.gz", gz_tar), True)
    out["gzip_that_is_a_tar_in.tgz"] = (gzip.compress(_ustar_header(b"in.gz", len(gz_tar)) + _pad(gz_tar) + bytes(1024), mtime=0), True)
    # .lzma as xz and python probe it: other properties bytes, dictionaries
    # under 64 KiB; alone, holding a tar, in a tar, in a zip.
    for name in ("lzma_lc0", "lzma_lc1", "lzma_dict4k", "lzma_dict12k"):
        x = lzma_alone(e, **LZMA_PROPS[name])
        out[name + ".lzma"] = (x, True)
        out[name + ".tar.lzma"] = (lzma_alone(hidden + bytes(1024), **LZMA_PROPS[name]), True)
        out[name + "_in.tar"] = (_ustar_header(b"x.lzma", len(x)) + _pad(x) + bytes(1024), True)
        out[name + "_in.zip"] = (_zip_stored("x.lzma", x), True)
    out["default.lzma"] = (lzma_alone(e), False)
    return out


def followed_gzip_members(body):
    """{file name: bytes}: body in a member gzip -dc reads on into behind an
    empty gzip member, of a format not unpacked here (compress, pack)."""
    first = gzip.compress(b"", mtime=0)
    return {"gzip_then_compress.gz": first + compress_z(body), "gzip_then_pack.gz": first + pack(body)}


def followed_lzma_streams(body):
    """{file name: bytes}: body in an lzip member python's lzma reads on
    into behind an empty xz or .lzma stream (behind zeros it takes for .lzma
    streams of nothing), a format not unpacked here."""
    return {"xz_then_lzip.xz": lzma.compress(b"") + lzip(body),
            "lzma_then_lzip.lzma": lzma_alone(b"") + bytes(18) + lzip(body)}


def _tar_in_zip(tar):
    """A zip whose stored member holds tar at a multiple of 512 of the file
    (not of the member)."""
    at = _zip_stored("x.bin", b"j").find(b"j")
    return _zip_stored("x.bin", b"j" * ((512 - at % 512) % 512 + 512) + tar)


def _zip64_two_ends(body):
    """Two zip64 end records, each leading to a directory of its own: the
    locator says where the clean one is, python reads the one right before
    the locator (EICAR's)."""
    a_members, a_rest = _as_zip64(_zip_stored("a.txt", CLEAN))
    e_members, e_rest = _as_zip64(_zip_stored("e.com", body), shift=len(a_members))
    a_cd = a_rest[:a_rest.find(b"PK\x06\x06")]
    a_z64 = bytearray(a_rest[a_rest.find(b"PK\x06\x06"):a_rest.find(b"PK\x06\x07")])
    e_cd = e_rest[:e_rest.find(b"PK\x06\x06")]
    e_z64 = bytearray(e_rest[e_rest.find(b"PK\x06\x06"):e_rest.find(b"PK\x06\x07")])
    locator = bytearray(e_rest[e_rest.find(b"PK\x06\x07"):e_rest.find(b"PK\x05\x06")])
    record = e_rest[e_rest.find(b"PK\x05\x06"):]
    a_cd_at = len(a_members) + len(e_members)
    struct.pack_into("<Q", a_z64, 48, a_cd_at)
    a_z64_at = a_cd_at + len(a_cd)
    e_cd_at = a_z64_at + len(a_z64)
    struct.pack_into("<Q", e_z64, 48, e_cd_at)
    struct.pack_into("<Q", locator, 8, a_z64_at)
    return a_members + e_members + a_cd + bytes(a_z64) + e_cd + bytes(e_z64) + bytes(locator) + record


def _batch(script, files, jobs):
    """Runs a shell loop over files in jobs shells at once."""
    chunks = [files[i::jobs] for i in range(jobs)]
    procs = [subprocess.Popen(["sh", "-c", script, "sh", *chunk], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for chunk in chunks if chunk]
    for p in procs:
        p.wait(timeout=600)


def unpacking_tools_batch(folder, items, scratch, jobs=2):
    """{file name: [programs that unpack EICAR from it]} for the (name, bytes,
    kind) items written in folder: python's readers in this process, then
    each program over the files none of the readers before found EICAR in,
    each run of them a shell loop (its folders made here: a process less
    for each file)."""
    found = {name: [] for name, _, _ in items}
    kinds = {name: kind for name, _, kind in items}
    for name, data, kind in items:
        if kind in ("tar", "tgz", "gzip", "gztar", "tlzma") and python_tar(data):
            found[name].append("python tarfile")
        if kind == "zip" and python_zip(data):
            found[name].append("python zipfile")
        if kind == "lzma" and python_lzma(data):
            found[name].append("python lzma")
    os.makedirs(scratch, exist_ok=True)

    def pending(*want):
        return [name for name in found if not found[name] and kinds[name] in want]

    def outputs(names, tag, tool):
        for name in names:
            out = os.path.join(scratch, name + tag)
            if os.path.isdir(out):
                if _extracted(out):
                    found[name].append(tool)
            elif os.path.exists(out):
                with open(out, "rb") as f:
                    if is_eicar(f.read(200)):
                        found[name].append(tool)

    # gzip -dc: of a zip its first member, of a gzip file what it holds (a
    # .tgz gives a tar, which GNU tar reads below).
    names = pending("zip", "gzip", "gztar", "gzZ")
    _batch(f'for f; do gzip -dc "{folder}/$f" > "{scratch}/$f.gzip" 2>/dev/null; done', names, jobs)
    outputs(names, ".gzip", "gzip -dc")
    # xz -dc: an .lzma's contents; of a .tar.lzma, GNU tar reads what it gives.
    names = pending("lzma")
    _batch(f'for f; do xz -dc "{folder}/$f" > "{scratch}/$f.xz" 2>/dev/null; done', names, jobs)
    outputs(names, ".xz", "xz -dc")
    names = pending("tlzma")
    for name in names:
        os.makedirs(os.path.join(scratch, name + ".xztar"))
    _batch(f'for f; do xz -dc "{folder}/$f" 2>/dev/null | tar -x -m --no-same-owner --no-same-permissions -f - '
           f'-C "{scratch}/$f.xztar" 2>/dev/null; done', names, jobs)
    outputs(names, ".xztar", "xz -dc | GNU tar")
    names = pending("zip")
    for name in names:
        os.makedirs(os.path.join(scratch, name + ".unzip"))
    _batch(f'for f; do unzip -o -qq -P "" "{folder}/$f" -d "{scratch}/$f.unzip"; done', names, jobs)
    outputs(names, ".unzip", "unzip")
    # GNU tar: on its own it takes gzip's usual magic alone; told -z, gzip
    # reads the stream as it reads any (its old magic too).
    names = pending("tar", "gztar")
    for name in names:
        os.makedirs(os.path.join(scratch, name + ".tar"))
    _batch(f'for f; do tar -x -m --no-same-owner --no-same-permissions -f "{folder}/$f" -C "{scratch}/$f.tar"; done',
           names, jobs)
    outputs(names, ".tar", "GNU tar")
    names = pending("tgz")
    for name in names:
        os.makedirs(os.path.join(scratch, name + ".tarz"))
    _batch(f'for f; do tar -xz -m --no-same-owner --no-same-permissions -f "{folder}/$f" -C "{scratch}/$f.tarz"; done',
           names, jobs)
    outputs(names, ".tarz", "GNU tar -z")
    shutil.rmtree(scratch, ignore_errors=True)
    return found
