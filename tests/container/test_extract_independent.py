"""Frames packed and compressed by independent encoders come out as stored.

Each case writes a one-frame recording with struct: the samples packed by
numpy (a most-significant-bit-first stream of little-endian 16-bit words),
and for LZMA frames compressed by Python's lzma module (FORMAT_RAW with
FILTER_LZMA1) or by the xz command (--format=raw --lzma1). rvfframe extracts
the frame as a PGM, which must hold exactly the original samples.
"""
import lzma
import os
import struct
import subprocess
import tempfile

import numpy as np
import pytest

BUILD = os.environ.get("RVFFS_BUILD_DIR", "build")
WIDTH, HEIGHT = 90, 12


def pack(samples, bits):
    as_bits = ((samples[:, None] >> np.arange(bits - 1, -1, -1)) & 1).astype(np.uint8).ravel()
    as_bits = np.concatenate([as_bits, np.zeros(-len(as_bits) % 16, np.uint8)])
    stream = np.packbits(as_bits)  # big-endian bytes of the bit stream
    return stream.reshape(-1, 2)[:, ::-1].tobytes()  # each word little-endian


def props(lc, lp, pb, dict_size):
    return bytes([(pb * 5 + lp) * 9 + lc]) + struct.pack("<I", dict_size)


def python_lzma(packed):
    filters = [{"id": lzma.FILTER_LZMA1, "lc": 3, "lp": 0, "pb": 2, "dict_size": 1 << 20}]
    stream = lzma.compress(packed, format=lzma.FORMAT_RAW, filters=filters)
    return struct.pack("<I", len(packed)) + props(3, 0, 2, 1 << 20) + stream


def xz_lzma(packed):
    stream = subprocess.run(["xz", "--format=raw", "--lzma1=lc=1,lp=2,pb=0,dict=64KiB", "-c"],
                            input=packed, capture_output=True, check=True).stdout
    return struct.pack("<I", len(packed)) + props(1, 2, 0, 64 << 10) + stream


def recording(path, bits, video_class, payload):
    rvfi = struct.pack("<4sI8sQH6sHHIIII", b"RVFI", 52, b"", 42, 0, b"", video_class, 0, 0, 0, 25, 1)
    raw_info = struct.pack("<40i", 0, 0, HEIGHT, WIDTH, 0, 0, bits, 0, (1 << bits) - 1, *([0] * 31))
    rawi = struct.pack("<4sIQHH", b"RAWI", 180, 1, WIDTH, HEIGHT) + raw_info
    vidf = struct.pack("<4sIQI4sHHI", b"VIDF", 32 + 100 + len(payload), 10, 0, b"", 0, 0, 100)
    with open(path, "wb") as f:
        f.write(rvfi + rawi + vidf + bytes(100) + payload)


def extract(path):
    pgm = path + ".pgm"
    subprocess.run([os.path.join(BUILD, "rvfframe"), path, "0", pgm], check=True)
    data = open(pgm, "rb").read()
    header = b"P5\n%d %d\n65535\n" % (WIDTH, HEIGHT)
    assert data.startswith(header)
    return np.frombuffer(data[len(header):], dtype=">u2").astype(np.uint16)


CASES = [(bits, "packed") for bits in (1, 5, 10, 12, 14, 16)] + \
        [(bits, enc) for bits in (10, 12, 14, 16) for enc in ("python-lzma", "xz")]


@pytest.mark.parametrize("bits,encoding", CASES)
def test_frame_equals_its_samples(bits, encoding):
    rng = np.random.default_rng(bits)
    samples = rng.integers(0, 1 << bits, WIDTH * HEIGHT, dtype=np.uint32)
    packed = pack(samples, bits)
    if encoding == "packed":
        payload, video_class = packed, 0
    elif encoding == "python-lzma":
        payload, video_class = python_lzma(packed), 0x81
    else:
        payload, video_class = xz_lzma(packed), 0x181
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "F.RVF")
        recording(path, bits, video_class, payload)
        assert np.array_equal(extract(path), samples.astype(np.uint16))
