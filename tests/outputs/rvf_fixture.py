"""Small RVF recordings for the judge tests, written block by block with
struct from the block layouts, and the programs the tests run."""

import os
import struct
import subprocess
from pathlib import Path

BUILD_DIR = Path(os.environ.get("RVFFS_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))


def tool(name):
    path = BUILD_DIR / name
    if not path.exists():
        raise RuntimeError(f"{path} is not built (cmake --build {BUILD_DIR} --target {name})")
    return str(path)


def judge(name, package):
    """The path of a judge program; fails naming its Debian package."""
    for d in ("/usr/bin", "/bin", "/usr/local/bin"):
        if os.access(os.path.join(d, name), os.X_OK):
            return os.path.join(d, name)
    raise RuntimeError(f"{name} is missing: apt-get install -y {package}")


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw)


def block(tag, ts, body=b""):
    return tag + struct.pack("<IQ", 16 + len(body), ts) + body


def rvfi(file_number=0, group_id=77, audio_class=1, fps=(25000, 1000), video_class=0):
    body = struct.pack("<QH", group_id, file_number) + bytes(6)
    body += struct.pack("<HHIIII", video_class, audio_class, 0, 0, fps[0], fps[1])
    return block(b"RVFI", 0, body)


def rawi(ts, width, height, bits=16, black=2048, white=15000):
    info = bytearray(160)
    struct.pack_into("<iii", info, 24, bits, black, white)
    return block(b"RAWI", ts, struct.pack("<HH", width, height) + bytes(info))


def wavi(ts, channels, rate, bits):
    align = channels * bits // 8
    return block(b"WAVI", ts, struct.pack("<HHIIHH", 1, channels, rate, rate * align, align, bits))


def rtci(ts, year, month, day, hour, minute, second):
    """year since 1900, month from 0, as the camera stores them."""
    body = struct.pack("<HHHHHH", second, minute, hour, day, month, year) + bytes(4)
    return block(b"RTCI", ts, body + struct.pack("<H", 0) + bytes(10))


def idnt(ts, name, model, serial):
    return block(b"IDNT", ts, name.encode().ljust(32, b"\0")[:32] + struct.pack("<I", model) +
                 serial.encode().ljust(32, b"\0")[:32])


def vidf(ts, number, payload, frame_space=0):
    body = struct.pack("<I", number) + bytes(4) + struct.pack("<HHI", 0, 0, frame_space)
    return block(b"VIDF", ts, body + bytes(frame_space) + payload)


def audf(ts, pcm, frame_space=0):
    return block(b"AUDF", ts, struct.pack("<II", 0, frame_space) + bytes(frame_space) + pcm)


def frame16(samples):
    """A frame of 16-bit samples: at 16 bits per pixel the packed stream is
    one little-endian word per sample."""
    import numpy as np
    return np.asarray(samples, dtype="<u2").tobytes()


def write_recording(path, files):
    """files[0] is the main file NAME.RVF, files[k] the chunk NAME.R(k-1)."""
    path = Path(path)
    for k, blocks in enumerate(files):
        name = path if k == 0 else path.with_name(path.name[:-2] + f"{k - 1:02d}")
        name.write_bytes(b"".join(blocks))
    return path


def walk_blocks(data):
    """(tag, offset, size, timestamp) of every block of one file."""
    out, at = [], 0
    while at + 16 <= len(data):
        tag, size, ts = data[at:at + 4], *struct.unpack_from("<IQ", data, at + 4)
        if size < 16:
            break
        out.append((tag, at, size, ts))
        at += size
    return out


def audf_payloads(main_path):
    """The AUDF payloads of a recording in time order, read from its files
    without the system's code."""
    main_path = Path(main_path)
    files = [main_path.read_bytes()]
    k = 0
    while (chunk := main_path.with_name(main_path.name[:-2] + f"{k:02d}")).exists():
        files.append(chunk.read_bytes())
        k += 1
    entries = []
    for data in files:
        for tag, at, size, ts in walk_blocks(data):
            if tag == b"AUDF":
                space = struct.unpack_from("<I", data, at + 20)[0]
                entries.append((ts, data[at + 24 + space:at + size]))
    entries.sort(key=lambda e: e[0])
    return [p for _, p in entries]
