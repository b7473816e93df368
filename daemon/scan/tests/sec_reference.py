#!/usr/bin/python3
"""Independent reference of the configuration-file cipher, used by sec_file_test.

It builds SEED's S-boxes from their algebraic form, checks its own standard
16-round SEED against published known answers (and against `openssl enc
-seed-ecb` when the legacy provider is there), and only then computes the
12-round variant the daemon uses: little-endian key words, the reordered round
function and the final word order W2 W3 W0 W1, in CBC mode with zero padding.

Usage: sec_reference.py KEY_HEX IV_HEX IN_FILE OUT_FILE
IN_FILE holds one plain text in hex per line ("-" for an empty one); OUT_FILE
receives the padded CBC encipherment of each, in hex, one per line.
Exit status 0 on success, 1 when the self-check fails, 2 on usage errors.
"""

import os
import random
import shutil
import subprocess
import sys

MASK32 = 0xFFFFFFFF
POLY = 0x163  # x^8 + x^6 + x^5 + x + 1


def gf_mul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a <<= 1
        if a & 0x100:
            a ^= POLY
        b >>= 1
    return r


def gf_pow(x, e):
    r = 1
    for _ in range(e):
        r = gf_mul(r, x)
    return r


def affine(rows, v, c):
    out = 0
    for i, row in enumerate(rows):
        out |= (bin(row & v).count("1") & 1) << i
    return out ^ c


A1 = [0x14, 0x88, 0x21, 0x45, 0x42, 0x85, 0xFE, 0x8A]
A2 = [0x14, 0x42, 0x88, 0x8A, 0x21, 0xFE, 0x85, 0x45]
S1 = [affine(A1, gf_pow(x, 247), 169) for x in range(256)]
S2 = [affine(A2, gf_pow(x, 251), 56) for x in range(256)]
M = [0xFC, 0xF3, 0xCF, 0x3F]


def g(x):
    b = [(x >> (8 * i)) & 0xFF for i in range(4)]
    s = [S1[b[0]], S2[b[1]], S1[b[2]], S2[b[3]]]
    z = 0
    for j in range(4):  # output byte j
        zj = 0
        for i in range(4):  # input byte i through mask (i + j) % 4
            zj ^= s[i] & M[(i + j) % 4]
        z |= zj << (8 * j)
    return z


def kc(i):
    k = 0x9E3779B9
    for _ in range(i):
        k = ((k << 1) | (k >> 31)) & MASK32
    return k


def words(data, order):
    return [int.from_bytes(data[4 * i:4 * i + 4], order) for i in range(len(data) // 4)]


def key_schedule(key, rounds, order):
    a, b, c, d = words(key, order)
    keys = []
    for i in range(1, rounds + 1):
        keys.append((g((a + c - kc(i - 1)) & MASK32), g((b - d + kc(i - 1)) & MASK32)))
        if i % 2 == 1:
            ab = ((a << 32) | b)
            ab = ((ab >> 8) | (ab << 56)) & ((1 << 64) - 1)
            a, b = ab >> 32, ab & MASK32
        else:
            cd = ((c << 32) | d)
            cd = ((cd << 8) | (cd >> 56)) & ((1 << 64) - 1)
            c, d = cd >> 32, cd & MASK32
    return keys


def standard_f(r0, r1, k0, k1):
    c = r0 ^ k0
    d = r1 ^ k1
    d = g(d ^ c)
    c = g((c + d) & MASK32)
    d = g((d + c) & MASK32)
    c = (c + d) & MASK32
    return c, d


def standard_encrypt(key, block):
    keys = key_schedule(key, 16, "big")
    l0, l1, r0, r1 = words(block, "big")
    for k0, k1 in keys:
        f0, f1 = standard_f(r0, r1, k0, k1)
        l0, l1, r0, r1 = r0, r1, l0 ^ f0, l1 ^ f1
    out = [r0, r1, l0, l1]  # no swap after the last round
    return b"".join(w.to_bytes(4, "big") for w in out)


def variant_block(keys, block):
    w = words(block, "big")
    for i, (k0, k1) in enumerate(keys, start=1):
        x, y = (0, 2) if i % 2 == 1 else (2, 0)
        t0 = w[x] ^ k0
        t1 = w[x + 1] ^ k1
        t0 = g(t0 ^ t1)
        t1 = g((t1 + t0) & MASK32)
        t0 = g((t0 + t1) & MASK32)
        t1 = (t1 + t0) & MASK32
        w[y] ^= t0
        w[y + 1] ^= t1
    return b"".join(v.to_bytes(4, "big") for v in (w[2], w[3], w[0], w[1]))


def variant_cbc_encrypt(key, iv, plain):
    keys = key_schedule(key, 12, "little")
    padded = plain + b"\0" * (16 * ((len(plain) + 1 + 15) // 16) - len(plain))
    chain = iv
    out = b""
    for off in range(0, len(padded), 16):
        block = bytes(p ^ c for p, c in zip(padded[off:off + 16], chain))
        chain = variant_block(keys, block)
        out += chain
    return out


# Known answers of standard SEED (RFC 4269, Appendix B).
KNOWN = [
    ("00000000000000000000000000000000", "000102030405060708090a0b0c0d0e0f",
     "5ebac6e0054e166819aff1cc6d346cdb"),
    ("000102030405060708090a0b0c0d0e0f", "00000000000000000000000000000000",
     "c11f22f20140505084483597e4370f43"),
    ("4706480851e61be85d74bfb3fd956185", "83a2f8a288641fb9a4e9a5cc2f131c7d",
     "ee54d13ebcae706d226bc3142cd40d4a"),
]


def openssl_seed(key, block):
    exe = shutil.which("openssl")
    if exe is None:
        return None
    try:
        res = subprocess.run(
            [exe, "enc", "-seed-ecb", "-K", key.hex(), "-nopad", "-provider", "legacy",
             "-provider", "default"], input=block, capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return res.stdout if res.returncode == 0 and len(res.stdout) == 16 else None


def self_check():
    for key, plain, cipher in KNOWN:
        got = standard_encrypt(bytes.fromhex(key), bytes.fromhex(plain)).hex()
        if got != cipher:
            print("standard SEED known answer mismatch: %s != %s" % (got, cipher), file=sys.stderr)
            return False
    rng = random.Random(4269)
    for _ in range(8):
        key = bytes(rng.randrange(256) for _ in range(16))
        block = bytes(rng.randrange(256) for _ in range(16))
        ref = openssl_seed(key, block)
        if ref is None:
            break  # no SEED in this OpenSSL; the known answers have to do
        if ref != standard_encrypt(key, block):
            print("standard SEED differs from openssl for key %s" % key.hex(), file=sys.stderr)
            return False
    return True


def main(argv):
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    key, iv = bytes.fromhex(argv[1]), bytes.fromhex(argv[2])
    if len(key) != 16 or len(iv) != 16:
        print("key and iv must be 16 bytes", file=sys.stderr)
        return 2
    if not self_check():
        return 1
    with open(argv[3]) as f:
        lines = [ln.strip() for ln in f if ln.strip()]
    out = []
    for ln in lines:
        plain = b"" if ln == "-" else bytes.fromhex(ln)
        out.append(variant_cbc_encrypt(key, iv, plain).hex())
    tmp = argv[4] + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(out) + "\n")
    os.replace(tmp, argv[4])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
