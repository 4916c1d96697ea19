"""Recordings cut short, through a real mount: one small recording (packed,
LZMA and lossless-JPEG frames, audio and debug log) cut at every block
boundary and at several places inside every block, all cuts side by side in
one source directory. Every listed name is stat'ed and read whole: a DNG
reads at its reported size, with the samples the file still holds (those of
the uncut recording up to where its payload ends, zeros after); the WAV and
the log read at their reported sizes, the log holding exactly the pieces the
cut left whole; the preview is whole or empty. The process stays up and
unmounts cleanly."""
import os
import shutil
import struct
import subprocess

import numpy as np
import pytest

import rvf_read
from rvffs_mount import binary, mounted

HEADER = 65536


def raw_blocks(path):
    """(offset, tag, size) of every block of a file, NULL filler included."""
    data = open(path, "rb").read()
    out, pos = [], 0
    while pos + 16 <= len(data):
        size = struct.unpack_from("<I", data, pos + 4)[0]
        out.append((pos, data[pos:pos + 4].decode("latin-1"), size))
        if size < 16:
            break
        pos += size
    return out


def cut_positions(path):
    """Every block boundary, and inside every block: in its header, at its
    first body byte, in its middle and at its last byte."""
    cuts = set()
    for pos, tag, size in raw_blocks(path):
        cuts.update({pos, pos + 1, pos + 15, pos + 16, pos + 17, pos + size // 2, pos + size - 1})
    end = os.path.getsize(path)
    return sorted(c for c in cuts if 0 < c < end)


def whole_debug_pieces(data):
    """The log as the cut file holds it: the texts of the DEBG blocks whose
    text lies wholly inside both their block and the file, in time order."""
    pieces = []
    pos = 0
    while pos + 16 <= len(data):
        tag = data[pos:pos + 4]
        size, ts = struct.unpack_from("<IQ", data, pos + 4)
        if size < 16 or size > 0x40000000:
            break
        if tag == b"DEBG" and pos + 24 <= len(data) and size >= 24:
            length = struct.unpack_from("<I", data, pos + 20)[0]
            if 24 + length <= size and pos + 24 + length <= len(data):
                pieces.append((ts, data[pos + 24:pos + 24 + length].split(b"\0")[0]))
        pos += size
    return b"".join(text for ts, text in sorted(pieces, key=lambda p: p[0]))


def read_all(path):
    with open(path, "rb") as f:
        return f.read()


def held_samples(data, cut, vidf_offset, encoding, uncut):
    """The samples a frame's DNG must hold when its file ends at `cut`:
    packed samples from the payload bytes the file still holds, the missing
    ones zero; a compressed frame is whole when its payload is, else it fails
    and its samples stay zero (None: either is right, the stream may not need
    its last bytes)."""
    size = struct.unpack_from("<I", data, vidf_offset + 4)[0]
    frame_space = struct.unpack_from("<I", data, vidf_offset + 28)[0]
    start, end = vidf_offset + 32 + frame_space, vidf_offset + size
    if cut >= end:
        return uncut
    if encoding != "packed":
        return None
    payload = data[start:cut] if cut > start else b""
    payload += b"\0" * (len(payload) % 2)
    return rvf_read.unpack_bits(payload, len(uncut), 14)


@pytest.mark.parametrize("encoding", ["packed", "lzma", "lj92"])
def test_every_cut_lists_and_reads(tmp_path, encoding):
    gen = tmp_path / "gen"
    gen.mkdir()
    flags = {"packed": [], "lzma": ["--lzma"], "lj92": ["--lj92"]}[encoding]
    subprocess.run([binary("rvfgen"), "--width", "64", "--height", "32", "--frames", "3", "--audio", "tone",
                    "--name", "CUT", *flags, str(gen)], check=True, capture_output=True, timeout=120)
    whole = gen / "CUT.RVF"
    data = whole.read_bytes()
    src = tmp_path / "src"
    src.mkdir()
    shutil.copy(whole, src / "CUT.RVF")
    cuts = cut_positions(str(whole))
    vidf_offsets = [b[2] for b in rvf_read.blocks(str(whole)) if b[3] == "VIDF"]
    assert len(cuts) > 60
    for c in cuts:
        d = src / f"at{c:06d}"
        d.mkdir()
        (d / "CUT.RVF").write_bytes(data[:c])

    with mounted(str(src)) as m:
        uncut = {name: read_all(m.p("CUT.RVF", name)) for name in os.listdir(m.p("CUT.RVF"))}
        uncut_frames = sorted(n for n in uncut if n.endswith(".dng"))
        assert len(uncut_frames) == 3
        for c in cuts:
            where = f"cut at {c}"
            cdir = m.p(f"at{c:06d}", "CUT.RVF")
            names = os.listdir(cdir)
            frames = sorted(n for n in names if n.endswith(".dng"))
            assert {"CUT.log", "_PREVIEW.gif"} <= set(names), where
            assert frames == uncut_frames[:len(frames)], where
            for name in names:
                path = os.path.join(cdir, name)
                try:
                    st = os.stat(path)
                except FileNotFoundError:
                    # Without frame 0 the generated files have no attributes.
                    assert not frames and not name.endswith(".dng"), f"{where}: {name}"
                    continue
                body = read_all(path)
                if name.endswith(".dng"):
                    assert len(body) == st.st_size == len(uncut[name]), f"{where}: {name}"
                    assert body[:4] == b"II*\0", f"{where}: {name}"
                    got = np.frombuffer(body[HEADER:], dtype="<u2")
                    want = np.frombuffer(uncut[name][HEADER:], dtype="<u2")
                    held = held_samples(data, c, vidf_offsets[frames.index(name)], encoding, want)
                    if held is None:
                        assert not got.any() or np.array_equal(got, want), f"{where}: {name}"
                    else:
                        assert np.array_equal(got, held), f"{where}: {name}"
                elif name.endswith(".gif"):
                    assert len(body) in (0, st.st_size), f"{where}: {name}"
                    if body:
                        assert body[:6] == b"GIF89a" and st.st_size == len(uncut[name]), f"{where}: {name}"
                elif name == "CUT.log":
                    assert body == whole_debug_pieces(data[:c]), where
                    assert st.st_size == len(body), where
                elif name == "CUT_PROXY.avi":
                    assert len(body) == st.st_size and body[:4] == b"RIFF", where
                else:
                    assert name == "CUT.wav", f"{where}: {name}"
                    assert len(body) == st.st_size, where
        assert m.proc.poll() is None, m.log()
        assert m.unmount() == 0, m.log()
