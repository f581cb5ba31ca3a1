#!/usr/bin/python3
"""Independent reader and writer of the archive format, checked against the
C++ store in both directions.

    archive_interop.py ARCHIVE_TOOL WORK_DIR

Exit 0 when both directions agree, 1 on a mismatch, 77 when the
cryptography package is missing (the test is then skipped).
"""
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import zlib

try:
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
except ImportError:
    sys.exit(77)

PASSWORD = b"interop password"
KEY_LINE = b"zqvault-key1:" + bytes(range(0x10, 0x30)).hex().encode()
MAGIC = b"ZQARC001"


def derive(password, salt, version=3):
    """Version 3: PBKDF2 of a password; version 4: HKDF of a machine key line."""
    if version == 3:
        return hashlib.pbkdf2_hmac("sha256", password, salt, 100000, 32)
    assert version == 4 and password.startswith(b"zqvault-key1:") and len(password) == 77
    raw = bytes.fromhex(password[13:].decode())
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=b"zqvault archive key").derive(raw)


def seal(key, plain):
    stream = zlib.compress(plain)
    iv = os.urandom(12)
    out = AESGCM(key).encrypt(iv, stream, None)
    ct, tag = out[:-16], out[-16:]
    return b"ZQ_ENC_V3" + bytes([3, 1]) + bytes(6) + os.urandom(16) + iv + tag + ct


def unseal(key, blob):
    assert blob[:9] == b"ZQ_ENC_V3" and blob[10] == 1, "not a sealed blob"
    iv, tag, ct = blob[33:45], blob[45:61], blob[61:]
    return zlib.decompress(AESGCM(key).decrypt(iv, ct + tag, None))


def header(salt, index_offset, version=3):
    h = MAGIC + struct.pack("<I", version) + salt + struct.pack("<Q", index_offset)
    return h + struct.pack("<I", zlib.crc32(h) & 0xFFFFFFFF)


def serialize(entries):
    out = [struct.pack("<I", len(entries))]
    for name, offset, flags, mtime, size in entries:
        out.append(struct.pack("<H", len(name)) + name + struct.pack("<QIqQ", offset, flags, mtime, size))
    return b"".join(out)


def parse(plain):
    (count,), p, entries = struct.unpack_from("<I", plain), 4, []
    for _ in range(count):
        (length,) = struct.unpack_from("<H", plain, p)
        name = plain[p + 2 : p + 2 + length]
        offset, flags, mtime, size = struct.unpack_from("<QIqQ", plain, p + 2 + length)
        entries.append((name, offset, flags, mtime, size))
        p += 30 + length
    return entries


class PyArchive:
    """The whole format in a few lines: append records, rewrite the header."""

    def __init__(self, path, password, create=False, version=3):
        self.path, self.password, self.version = path, password, version
        if create:
            self.salt = os.urandom(16)
            self.key = derive(password, self.salt, version)
            self.entries = []
            with open(path, "wb") as f:
                f.write(header(self.salt, 0, version))
            self.commit()
        else:
            self.load()

    def load(self):
        with open(self.path, "rb") as f:
            data = f.read()
        h = data[:40]
        assert h[:8] == MAGIC and h[8] in (3, 4), "bad magic"
        assert struct.unpack_from("<I", h, 36)[0] == zlib.crc32(h[:36]) & 0xFFFFFFFF, "bad crc"
        self.salt = h[12:28]
        self.version = h[8]
        (self.index_offset,) = struct.unpack_from("<Q", h, 28)
        self.key = derive(self.password, self.salt, self.version)
        self.data = data
        self.entries = parse(unseal(self.key, self.record(self.index_offset)))

    def record(self, offset):
        (n,) = struct.unpack_from("<Q", self.data, offset)
        assert 1 <= n <= 1 << 30 and offset + 8 + n <= len(self.data)
        return self.data[offset + 8 : offset + 8 + n]

    def read(self, name):
        for e in self.entries:
            if e[0] == name:
                return None if e[2] & 1 else unseal(self.key, self.record(e[1]))
        return None

    def append(self, payload):
        with open(self.path, "r+b") as f:
            f.seek(0, 2)
            at = f.tell()
            f.write(struct.pack("<Q", len(payload)) + payload)
        return at

    def put(self, name, plain, mtime, flags=0):
        at = self.append(seal(self.key, plain))
        for i, e in enumerate(self.entries):
            if e[0] == name:
                self.entries[i] = (name, at, e[2] & ~1, mtime, len(plain))
                return
        self.entries.insert(0, (name, at, flags, mtime, len(plain)))

    def commit(self):
        at = self.append(seal(self.key, serialize(self.entries)))
        with open(self.path, "r+b") as f:
            f.write(header(self.salt, at, self.version))


def tool(exe, *args):
    r = subprocess.run([exe, *args], capture_output=True)
    if r.returncode != 0:
        raise SystemExit("archive_tool %s failed: %s" % (args[0], r.stderr.decode(errors="replace")))
    return r.stdout.decode()


def dump(exe, path, password=PASSWORD):
    rows = []
    for line in tool(exe, "dump", path, password.decode()).splitlines():
        name, flags, mtime, size, data = line.split(" ")
        rows.append((bytes.fromhex(name), int(flags), int(mtime), int(size), None if data == "-" else bytes.fromhex(data)))
    return rows


def check(cond, what):
    if not cond:
        print("MISMATCH:", what)
        sys.exit(1)


def main():
    exe, work = sys.argv[1], sys.argv[2]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    # 1. Python writes, C++ reads.
    path = os.path.join(work, "py.zq")
    big = os.urandom(300000) + b"tail" * 50000
    py = PyArchive(path, PASSWORD, create=True)
    py.put(b"hello.txt", b"Hello, world\n", 1700000000)
    py.put(b"bin/\x00x", b"\x00\x01\x02", 1)  # a NUL ends the name for C++
    py.put("naïve/ü".encode(), big, -3)
    py.put(b"flags", b"odd bits", 42, flags=0x80000000)
    py.commit()
    py.put(b"gone", b"deleted", 5)
    py.entries = [(n, o, f | (1 if n == b"gone" else 0), m, s) for n, o, f, m, s in py.entries]
    py.put(b"hello.txt", b"Hello again\n", 1700000001)  # updated in place
    py.commit()

    want = [
        (b"gone", 1, 5, 7, None),
        (b"flags", 0x80000000, 42, 8, b"odd bits"),
        ("naïve/ü".encode(), 0, -3, len(big), big),
        (b"bin/", 0, 1, 3, b"\x00\x01\x02"),
        (b"hello.txt", 0, 1700000001, 12, b"Hello again\n"),
    ]
    got = dump(exe, path)
    check(got == want, "C++ reading the Python archive: %r" % [(g[0], g[1], g[2], g[3]) for g in got])

    # An empty archive written by Python opens as an empty list.
    empty = os.path.join(work, "empty.zq")
    PyArchive(empty, PASSWORD, create=True)
    check(dump(exe, empty) == [], "empty Python archive")

    # 2. C++ writes, deletes and compacts; Python reads each stage.
    cpath = os.path.join(work, "cpp.zq")
    tool(exe, "create", cpath, PASSWORD.decode())
    files = {}
    for i, data in enumerate([b"alpha", os.urandom(70000), b"\xff" * 1000, b"x"]):
        fp = os.path.join(work, "in%d" % i)
        with open(fp, "wb") as f:
            f.write(data)
        files["e%d" % i] = (fp, data)
    tool(exe, "put", cpath, PASSWORD.decode(), *[a for n, (fp, _) in files.items() for a in (n.encode().hex(), fp)])
    tool(exe, "delete", cpath, PASSWORD.decode(), b"e1".hex())

    c = PyArchive(cpath, PASSWORD)
    check([e[0] for e in c.entries] == [b"e3", b"e2", b"e1", b"e0"], "order of the C++ archive: %r" % c.entries)
    check(c.entries[2][2] & 1 == 1 and c.read(b"e1") is None, "deleted entry")
    for n, (fp, data) in files.items():
        if n != "e1":
            check(c.read(n.encode()) == data, "Python reading %s" % n)
            check(next(e for e in c.entries if e[0] == n.encode())[4] == len(data), "size of %s" % n)

    tool(exe, "compact", cpath, PASSWORD.decode())
    c = PyArchive(cpath, PASSWORD)
    check([e[0] for e in c.entries] == [b"e0", b"e2", b"e3"], "order after compaction: %r" % c.entries)
    check(c.index_offset + 8 + len(c.record(c.index_offset)) == len(c.data), "index is the last record")
    check(c.record(40) and parse(unseal(c.key, c.record(40))) == [], "empty first index at 40")

    # 3. Python adds to the C++ archive; C++ reads the mix.
    c.put(b"from-python", b"mixed", 9)
    c.commit()
    rows = dump(exe, cpath)
    check([r[0] for r in rows] == [b"from-python", b"e0", b"e2", b"e3"], "mixed order")
    check(rows[0][4] == b"mixed" and rows[1][4] == b"alpha", "mixed contents")

    # 4. Under a machine key (version 4, HKDF): both directions, and a
    #    version 4 header never derives by PBKDF2.
    kpath = os.path.join(work, "key.zq")
    k = PyArchive(kpath, KEY_LINE, create=True, version=4)
    k.put(b"k.php", b"<?php echo 'key';", 7)
    k.commit()
    krows = dump(exe, kpath, KEY_LINE)
    check([(r[0], r[4]) for r in krows] == [(b"k.php", b"<?php echo 'key';")], "C++ reading the Python key archive")
    r = subprocess.run([exe, "dump", kpath, PASSWORD.decode()], capture_output=True)
    check(r.returncode != 0, "a password opened a key archive")
    cpath = os.path.join(work, "cpp-key.zq")
    tool(exe, "create", cpath, KEY_LINE.decode())
    tool(exe, "put", cpath, KEY_LINE.decode(), b"e".hex(), files["e0"][0])
    c = PyArchive(cpath, KEY_LINE)
    check(c.version == 4 and c.read(b"e") == b"alpha", "Python reading the C++ key archive (version %d)" % c.version)
    print("archive interop: ok (python->c++ %d entries, c++->python %d entries)" % (len(want), len(rows)))


if __name__ == "__main__":
    main()
