#!/usr/bin/python3
"""Writes the small seed corpora of the codec fuzz targets with the
independent writer in tests/interop/codec_interop.py. Deterministic except for
salts and IVs; rerun only when a seed should change.

usage: tests/fuzz/codec_make_corpus.py
"""
import os
import random
import sys
import zlib

sys.dont_write_bytecode = True

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "interop"))
import codec_interop as w  # noqa: E402

FUZZ_KEY = bytes(range(32))  # the key codec_fuzz_open_blob uses
# The machine key line codec_fuzz_decrypt_payload tries on HKDF files.
FUZZ_KEY_LINE = w.KEY_PREFIX + FUZZ_KEY.hex().encode()


def put(target, name, data):
    d = os.path.join(here, "corpus", "codec_" + target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main():
    rng = random.Random(7)
    php = w.php_like(3000, rng)
    small = b"<?php echo 'hi';\n"
    noise = bytes(rng.getrandbits(8) for _ in range(600))

    put("decrypt_payload", "v2_php", w.write_v2(php))
    put("decrypt_payload", "v3_scramble_small", w.write_scramble(small))
    put("decrypt_payload", "v3_mode7_php", w.write_scramble(php, 7))
    put("decrypt_payload", "v3_empty_stream", w.header(0) + w.scramble(zlib.compress(b"")))
    put("decrypt_payload", "v3_trailing", w.header(0) + w.scramble(zlib.compress(small) + b"tail"))
    put("decrypt_payload", "v3_aes_small", w.write_aes(small, b"pw"))
    put("decrypt_payload", "v3_aes_key", w.write_aes(php, FUZZ_KEY_LINE, 1))

    kept_seeds(php)

    put("open_blob", "blob_small", w.write_blob(small, FUZZ_KEY))
    put("open_blob", "blob_php", w.write_blob(php, FUZZ_KEY))
    put("open_blob", "blob_noise", w.write_blob(noise, FUZZ_KEY))

    put("payload_inflate", "stream_php", zlib.compress(php))
    put("payload_inflate", "stream_small_best", zlib.compress(small, 9))
    put("payload_inflate", "stream_empty", zlib.compress(b""))
    put("payload_inflate", "stream_noise_stored", zlib.compress(noise, 0))
    d = zlib.compressobj(zdict=b"echo")
    put("payload_inflate", "stream_dictionary", d.compress(small) + d.flush())
    differential(php, small, noise)


def kept_seeds(php):
    """Sources for kept_header, and kept-header files (under the fuzz key
    line, HKDF) for it and decrypt_payload."""
    plugin = b"<?php\n/**\n * @package P\n */\n/*\nPlugin Name: P\nVersion: 1\n*/\n" + php[6:]
    sources = {
        "src_plugin": plugin,
        "src_template": b"<?php /* Template Name: W */ get_header();\n" + php[6:600],
        "src_lines_crlf": b"<?php\r\n// Name: L\r\n# Slug: s ?> x\r\n",
        "src_long": b"<?php\n/*\n" + b" * Line: abcdefghij\n" * 500 + b"*/\n",
    }
    for name, src in sources.items():
        put("kept_header", name, src)
    kept_file = w.write_aes_kept(plugin, FUZZ_KEY_LINE, w.leading_comment(plugin), 1)
    put("kept_header", "file_plugin", kept_file)
    put("decrypt_payload", "v3_aes_kept_key", kept_file)


def differential(php, small, noise):
    """Seeds of inflate_differential: two bytes of bound (0x80..: none), then
    the stream; bounds on both sides of the plaintext's length."""
    none = b"\x80\x00"

    def bound(n):
        return bytes([n >> 8, n & 0xFF])

    stream = zlib.compress(php)
    put("inflate_differential", "php_unbounded", none + stream)
    put("inflate_differential", "php_bound_exact", bound(len(php)) + stream)
    put("inflate_differential", "php_bound_short", bound(len(php) - 1) + stream)
    put("inflate_differential", "php_cut", none + stream[: len(stream) // 2])
    put("inflate_differential", "php_no_trailer", none + stream[:-4])
    put("inflate_differential", "small_trailing", none + zlib.compress(small, 9) + b"tail")
    put("inflate_differential", "noise_stored_bounded", bound(300) + zlib.compress(noise, 0))
    put("inflate_differential", "empty", none + zlib.compress(b""))


if __name__ == "__main__":
    main()
