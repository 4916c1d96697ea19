"""An independent reader of RVF recordings for the end-to-end tests: walks
the blocks of the main file and its chunks with struct, orders them by
timestamp as the format says, and unpacks a frame's samples with numpy (LZMA
payloads through Python's lzma module). It shares no code with the system."""
import lzma
import os
import struct

import numpy as np


def chunk_paths(main_path):
    paths = [main_path]
    for k in range(99):
        p = main_path[:-2] + "%02d" % k
        if not os.path.exists(p):
            break
        paths.append(p)
    return paths


def blocks(main_path):
    """Every block as (timestamp, file index, offset, tag, bytes), in time order."""
    out = []
    for fi, path in enumerate(chunk_paths(main_path)):
        data = open(path, "rb").read()
        pos = 0
        while pos + 16 <= len(data):
            tag = data[pos:pos + 4].decode("latin-1")
            size, ts = struct.unpack_from("<IQ", data, pos + 4)
            if size < 16 or size > 0x40000000:
                break
            if tag == "RVFI":
                ts = 0
            if tag != "NULL":
                out.append((ts, fi, pos, tag, data[pos:pos + size]))
            pos += size
    out.sort(key=lambda b: b[0])
    return out


def frame(main_path, n):
    """(samples as a height × width uint16 array, metadata dict) of frame n."""
    meta = {}
    count = 0
    for ts, fi, pos, tag, body in blocks(main_path):
        if tag == "VIDF":
            if count == n:
                return unpack_frame(body, meta), meta
            count += 1
        elif tag in ("RVFI", "RAWI", "RTCI", "IDNT", "WBAL", "EXPO", "LENS"):
            meta[tag] = body
    raise IndexError(n)


def unpack_bits(packed, count, bits):
    words = np.frombuffer(packed, dtype="<u2")
    stream = np.unpackbits(words.astype(">u2").view(np.uint8))
    need = count * bits
    if len(stream) < need:
        stream = np.concatenate([stream, np.zeros(need - len(stream), np.uint8)])
    chunks = stream[:need].reshape(count, bits).astype(np.uint32)
    weights = (1 << np.arange(bits - 1, -1, -1)).astype(np.uint32)
    return (chunks * weights).sum(axis=1).astype(np.uint16)


def unpack_frame(vidf, meta):
    width, height = struct.unpack_from("<HH", meta["RAWI"], 16)
    bits = struct.unpack_from("<i", meta["RAWI"], 20 + 24)[0]
    video_class = struct.unpack_from("<H", meta["RVFI"], 32)[0]
    frame_space = struct.unpack_from("<I", vidf, 28)[0]
    payload = vidf[32 + frame_space:]
    if video_class & 0x80:
        size = struct.unpack_from("<I", payload, 0)[0]
        props = payload[4:9]
        lc, rest = props[0] % 9, props[0] // 9
        lp, pb = rest % 5, rest // 5
        dict_size = struct.unpack_from("<I", props, 1)[0]
        filters = [{"id": lzma.FILTER_LZMA1, "lc": lc, "lp": lp, "pb": pb, "dict_size": dict_size}]
        d = lzma.LZMADecompressor(format=lzma.FORMAT_RAW, filters=filters)
        payload = d.decompress(payload[9:], max_length=size)
    samples = unpack_bits(payload, width * height, bits)
    return samples.reshape(height, width)


def levels(meta):
    black, white = struct.unpack_from("<ii", meta["RAWI"], 20 + 28)
    return black, white
