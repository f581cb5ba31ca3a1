#!/usr/bin/python3
"""Second, independent implementation of the encrypted-file and sealed-blob
layouts, checked against the C++ codec in both directions through codec_tool.

usage: codec_interop.py PATH/TO/codec_tool WORKDIR

Exit status 0 when every check passes, 1 on the first mismatch, 77 when
python3-cryptography is missing (reported as skipped by ctest).
"""
import hashlib
import os
import random
import re
import struct
import subprocess
import sys
import zlib

try:
    from cryptography.hazmat.primitives import hashes
    from cryptography.exceptions import InvalidTag
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
except ImportError:
    print("codec_interop: python3-cryptography not installed (apt-get install python3-cryptography)")
    sys.exit(77)

TABLE = bytes.fromhex("3ac5719e24db68f00db2478ce9165fa3")
MAGIC_V2 = b"ZQ_ENC_V2"
MAGIC_V3 = b"ZQ_ENC_V3"
# A machine key line: this prefix and 64 lower-case hex digits. Files made
# under one record derivation 1 in byte 11 (0: PBKDF2 of a password).
KEY_PREFIX = b"zqvault-key1:"


def scramble(data):
    n = len(data)
    return bytes((~b & 0xFF) ^ TABLE[(n - i) % 16] for i, b in enumerate(data))


def header(mode, derivation=0):
    return MAGIC_V3 + bytes([3, mode, derivation]) + bytes(5)


def machine_key(line):
    """The 32 bytes of a machine key line, or None for any other password."""
    hexpart = line[len(KEY_PREFIX):]
    if not line.startswith(KEY_PREFIX) or len(hexpart) != 64 or any(c not in b"0123456789abcdef" for c in hexpart):
        return None
    return bytes.fromhex(hexpart.decode())


def derive(password, salt, derivation=0):
    if derivation == 0:
        return hashlib.pbkdf2_hmac("sha256", password, salt, 100000, 32)
    assert derivation == 1, "unknown derivation %d" % derivation
    raw = machine_key(password)
    assert raw is not None, "derivation 1 needs a machine key line"
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=b"zqvault file key").derive(raw)


def gcm_layout(mode_key, stream, salt_field, derivation=0):
    """Header, salt field, IV, tag, ciphertext; cryptography appends the tag."""
    iv = os.urandom(12)
    sealed = AESGCM(mode_key).encrypt(iv, stream, None)
    return header(1, derivation) + salt_field + iv + sealed[-16:] + sealed[:-16]


def write_v2(plain):
    return MAGIC_V2 + scramble(zlib.compress(plain))


def write_scramble(plain, mode=0):
    return header(mode) + scramble(zlib.compress(plain))


def write_aes(plain, password, derivation=0):
    salt = os.urandom(16)
    return gcm_layout(derive(password, salt, derivation), zlib.compress(plain), salt, derivation)


def write_blob(plain, key):
    return gcm_layout(key, zlib.compress(plain), os.urandom(16))


# The kept-header form: layout byte 12 = 1, the kept text's length in bytes
# 13..14, then "\n", the kept text (ending in "\n"), salt, IV, tag and
# ciphertext; GCM's additional data is every byte before the salt. The kept
# text ends within the first 8 KiB.
KEPT_WINDOW = 8192
KEPT_MAX = KEPT_WINDOW - 18


def write_aes_kept(plain, password, kept, derivation=0):
    assert 0 < len(kept) <= KEPT_MAX and kept.endswith(b"\n")
    salt = os.urandom(16)
    iv = os.urandom(12)
    head = MAGIC_V3 + bytes([3, 1, derivation, 1]) + struct.pack("<H", len(kept)) + bytes(2) + b"\n" + kept
    sealed = AESGCM(derive(password, salt, derivation)).encrypt(iv, zlib.compress(plain), head)
    return head + salt + iv + sealed[-16:] + sealed[:-16]


def kept_of(data):
    """The kept text of a kept-header file, b"" for the ordinary layout."""
    assert data[:9] == MAGIC_V3 and data[10] == 1 and data[12] in (0, 1)
    if data[12] == 0:
        return b""
    n = struct.unpack("<H", data[13:15])[0]
    assert 0 < n <= KEPT_MAX and data[15:17] == bytes(2) and data[17:18] == b"\n" and data[17 + n:18 + n] == b"\n"
    return data[18:18 + n]


def leading_comment(src):
    """What the kept-header form keeps of a source, written from the rule's
    words (docs/formats.md), not from the C++ code."""
    m = re.match(rb"(\xef\xbb\xbf)?<\?php[ \t\r\n]", src, re.I)
    if not m:
        return b""
    i, end, line_end = m.end() - 1, 0, False
    token = re.compile(rb"[ \t\r\n]*(?:(/\*.*?\*/)|((?://|#(?!\[))[^\r\n]*?(?:\r\n|\r|\n|(\?>)|$)))", re.S)
    while True:
        t = token.match(src, i)
        if not t or t.end() == i or t.group(3):
            break
        i = end = t.end()
        line_end = t.group(2) is not None
    if end == 0:
        return b""
    kept = src[:end]
    if not line_end:
        rest = re.match(rb"[ \t]*(\r\n|\r|\n|$)", src[end:])
        if rest:
            kept = src[:end + rest.end()]
    if not kept.endswith(b"\n"):
        kept += b"\n"
    if len(kept) > KEPT_MAX:
        cut = kept.rfind(b"\n", 0, KEPT_MAX)
        kept = kept[:cut + 1] if cut >= 0 else b""
    return kept


def gcm_open(key, data, at=17, aad=None):
    iv, tag, ct = data[at + 16:at + 28], data[at + 28:at + 44], data[at + 44:]
    return AESGCM(key).decrypt(iv, ct + tag, aad)


def read_file(data, password):
    if data[:9] == MAGIC_V2:
        return zlib.decompress(scramble(data[9:]))
    assert data[:9] == MAGIC_V3 and len(data) >= 17
    if data[10] != 1:
        return zlib.decompress(scramble(data[17:]))
    kept = kept_of(data)
    at = 18 + len(kept) if kept else 17
    key = derive(password, data[at:at + 16], data[11])
    return zlib.decompress(gcm_open(key, data, at, data[:at] if kept else None))


def read_blob(data, key):
    assert data[:9] == MAGIC_V3 and data[10] == 1
    return zlib.decompress(gcm_open(key, data))


class Runner:
    def __init__(self, tool, workdir):
        self.tool = tool
        self.workdir = workdir
        self.checks = 0
        self.seq = 0
        os.makedirs(workdir, exist_ok=True)

    def path(self, tag):
        self.seq += 1
        return os.path.join(self.workdir, "%03d_%s" % (self.seq, tag))

    def tool_run(self, args, data, password=None):
        """Runs codec_tool on data; returns (exit status, output bytes)."""
        src, dst = self.path("in"), self.path("out")
        with open(src, "wb") as f:
            f.write(data)
        if os.path.exists(dst):
            os.remove(dst)
        env = dict(os.environb)
        env.pop(b"ZQ_CODEC_PASSWORD", None)
        if password is not None:
            env[b"ZQ_CODEC_PASSWORD"] = password
        argv = [self.tool] + args[:-1] + [src] + ([] if args[-1] is None else [dst])
        proc = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if proc.returncode == 2:
            self.fail("codec_tool usage/io error: %r %s" % (args, proc.stderr.decode(errors="replace")))
        if args[-1] is None:
            return proc.returncode, proc.stdout
        out = b""
        if proc.returncode == 0:
            with open(dst, "rb") as f:
                out = f.read()
        return proc.returncode, out

    def check(self, cond, what):
        if not cond:
            self.fail(what)
        self.checks += 1

    def fail(self, what):
        print("codec_interop: FAIL: " + what)
        sys.exit(1)


def php_like(size, rng):
    words = ["function", "return", "$this->", "array(", "foreach", "echo", "if (", "null", "=>", "'key'"]
    out = bytearray(b"<?php\n")
    while len(out) < size:
        out += ("    %s %s_%d;\n" % (rng.choice(words), rng.choice(words), rng.randrange(1000))).encode()
    return bytes(out[:size])


def kept_header(r, password, key_line):
    """The kept-header form both ways, and what of a source it keeps."""
    code = b"\nfunction f() { return 'zq-code'; }\n" * 50
    long_comment = b"<?php\n/*\n" + b" * Line: abcdefghij\n" * 600 + b" */\n"
    sources = {
        "hello.php": b"<?php\n/**\n * @package Hello\n */\n/*\nPlugin Name: Hello\nVersion: 1.7\n*/\n" + code,
        "template": b"<?php /* Template Name: Wide */ get_header();" + code,
        "crlf": b"<?php\r\n/*\r\n * Title: T\r\n */\r\n" + code,
        "line comments": b"<?php\n// Name: A\n# Slug: b\n" + code,
        "?> in a line comment": b"<?php\n/* a */\n// b ?> html\n" + code,
        "blank rest": b"<?php /* a */ \t\n" + code,
        "at the end": b"<?php\n/* only */",
        "attribute": b"<?php\n#[A]\n" + code,
        "no comment": b"<?php\n" + code,
        "over the window": long_comment + code,
    }
    for name, src in sources.items():
        for pw, derivation in ((password, 0), (key_line, 1)):
            rc, out = r.tool_run(["encrypt", "keep", "out"], src, pw)
            r.check(rc == 0 and out[11] == derivation, "C++ kept-header file (%s, derivation %d)" % (name, derivation))
            kept = kept_of(out)
            r.check(kept == leading_comment(src), "C++ kept %r, python's rule %r (%s)" % (kept[:80], leading_comment(src)[:80], name))
            r.check(b"zq-code" not in out, "no code in the C++ kept-header file (%s)" % name)
            r.check(len(out) - (18 + len(kept) if kept else 17) - 44 == len(zlib.compress(src)),
                    "C++ kept-header file length (%s)" % name)
            r.check(read_file(out, pw) == src, "python read of C++ kept-header file (%s)" % name)
            if not kept:
                continue
            r.check(18 + len(kept) <= KEPT_WINDOW, "kept text within the first 8 KiB (%s)" % name)
            mine = write_aes_kept(src, pw, kept, derivation)
            rc, got = r.tool_run(["decrypt", "out"], mine, pw)
            r.check(rc == 0 and got == src, "C++ decrypt of python kept-header file (%s)" % name)
    # A changed byte of the kept text, of the length or of the layout byte:
    # refused as a changed ciphertext byte is.
    src = sources["hello.php"]
    kept = leading_comment(src)
    mine = write_aes_kept(src, password, kept)
    for at, what in ((20, "kept text"), (13, "length"), (12, "layout byte"), (len(mine) - 1, "ciphertext")):
        bad = bytearray(mine)
        bad[at] ^= 1
        rc, _ = r.tool_run(["decrypt", "out"], bytes(bad), password)
        r.check(rc == 1, "C++ decrypt of a python kept-header file with its %s changed must fail" % what)
    # Read as the ordinary layout (a reader from before the layout byte):
    # salt, IV and tag come out of the kept text and GCM refuses.
    try:
        gcm_open(derive(password, mine[17:33]), mine)
        r.check(False, "the ordinary layout's reading of a kept-header file must fail")
    except InvalidTag:
        r.check(True, "")


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    r = Runner(sys.argv[1], sys.argv[2])
    rng = random.Random(20240601)
    plaintexts = {
        "one byte": b"\x00",
        "hello": b"<?php echo 'hi';\n",
        "php 200k": php_like(200000, rng),
        "random 300k": bytes(rng.getrandbits(8) for _ in range(300000)),
    }
    password = b"p\xc3\xa4ss w\xf6rd"  # raw, non-ASCII bytes reach PBKDF2 unchanged
    key = bytes(range(0x40, 0x60))
    other_key = bytes(32)

    for name, plain in plaintexts.items():
        # This side writes, the C++ codec reads.
        for form, data in (("v2", write_v2(plain)), ("v3 mode 0", write_scramble(plain)),
                           ("v3 mode 7", write_scramble(plain, 7))):
            rc, out = r.tool_run(["decrypt", "out"], data, password)
            r.check(rc == 0 and out == plain, "C++ decrypt of python %s (%s)" % (form, name))
        aes = write_aes(plain, password)
        rc, out = r.tool_run(["decrypt", "out"], aes, password)
        r.check(rc == 0 and out == plain, "C++ decrypt of python AES file (%s)" % name)
        rc, _ = r.tool_run(["decrypt", "out"], aes, b"p\xc3\xa4ss w\xf6rD")
        r.check(rc == 1, "C++ decrypt of python AES file with a wrong password must fail (%s)" % name)
        blob = write_blob(plain, key)
        rc, out = r.tool_run(["open", key.hex(), "out"], blob)
        r.check(rc == 0 and out == plain, "C++ open_blob of python blob (%s)" % name)
        rc, _ = r.tool_run(["open", other_key.hex(), "out"], blob)
        r.check(rc == 1, "C++ open_blob under another key must fail (%s)" % name)

        # The C++ codec writes, this side reads.
        stream_len = len(zlib.compress(plain))
        rc, out = r.tool_run(["encrypt", "scramble", "out"], plain)
        r.check(rc == 0 and out == write_scramble(plain),
                "C++ scramble-mode file differs from the python one (%s)" % name)
        r.check(read_file(out, None) == plain, "python read of C++ scramble file (%s)" % name)
        rc, out = r.tool_run(["encrypt", "aes", "out"], plain, password)
        r.check(rc == 0 and len(out) == stream_len + 61 and out[:17] == header(1),
                "C++ AES file length/header (%s)" % name)
        r.check(read_file(out, password) == plain, "python read of C++ AES file (%s)" % name)
        rc, out = r.tool_run(["seal", key.hex(), "out"], plain)
        r.check(rc == 0 and len(out) == stream_len + 61 and out[:17] == header(1),
                "C++ blob length/header (%s)" % name)
        r.check(read_blob(out, key) == plain, "python open of C++ blob (%s)" % name)

    for data, expect in ((write_v2(b"x"), b"0"), (write_scramble(b"x", 7), b"7"), (write_aes(b"x", b"k"), b"1"),
                         (b"ZQ_ENC_V", b"-1")):
        rc, out = r.tool_run(["detect", None], data)
        r.check(rc == 0 and out.strip() == expect, "C++ detect_payload on %r" % data[:17])

    # Machine keys: the derivation is the file's byte 11, never the text's form.
    key_line = KEY_PREFIX + bytes(rng.choice(b"0123456789abcdef") for _ in range(64))
    plain = plaintexts["php 200k"]
    hkdf_file = write_aes(plain, key_line, 1)
    rc, out = r.tool_run(["decrypt", "out"], hkdf_file, key_line)
    r.check(rc == 0 and out == plain, "C++ decrypt of python HKDF file")
    for wrong, what in ((key_line[:-1] + b"0" if key_line[-1:] != b"0" else key_line[:-1] + b"1", "another key"),
                        (password, "a password")):
        rc, _ = r.tool_run(["decrypt", "out"], hkdf_file, wrong)
        r.check(rc == 1, "C++ decrypt of python HKDF file under %s must fail" % what)
    rc, _ = r.tool_run(["decrypt", "out"], hkdf_file[:11] + b"\x00" + hkdf_file[12:], key_line)
    r.check(rc == 1, "C++ decrypt of the HKDF file recorded as PBKDF2 must fail")
    rc, _ = r.tool_run(["decrypt", "out"], hkdf_file[:11] + b"\x02" + hkdf_file[12:], key_line)
    r.check(rc == 1, "C++ decrypt of an unknown derivation must fail")
    as_text = write_aes(plain, key_line, 0)
    rc, out = r.tool_run(["decrypt", "out"], as_text, key_line)
    r.check(rc == 0 and out == plain, "C++ decrypt of a PBKDF2 file whose password is a key line's text")
    rc, out = r.tool_run(["encrypt", "aes", "out"], plain, key_line)
    r.check(rc == 0 and out[:17] == header(1, 1), "C++ AES file under a key line records derivation 1")
    r.check(read_file(out, key_line) == plain, "python read of C++ HKDF file")

    kept_header(r, password, key_line)

    print("codec_interop: %d checks passed" % r.checks)
    return 0


if __name__ == "__main__":
    sys.exit(main())
