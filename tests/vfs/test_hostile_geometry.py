"""Frame descriptions no camera writes, rendered with every correction on:
frames of no, one or a few pixels, single rows and columns of the largest
width or height, black and white levels out of order or out of range, and
every metadata field at the extremes of its type. Every DNG reads whole at
its reported size and every preview whole or empty; no correction faults (the
fault guard would report it, and the sanitizer build stops at any overflow)
and the process unmounts cleanly."""
import errno
import os
import shutil
import struct
import subprocess

import pytest

import rvf_read
from rvffs_mount import binary, mounted

# (case, x_res, y_res, black level, white level); None keeps the recorded value.
CASES = [
    ("no-width", 0, 32, None, None),
    ("no-height", 64, 0, None, None),
    ("one-pixel", 1, 1, None, None),
    ("two-by-two", 2, 2, None, None),
    ("three-by-five", 3, 5, None, None),
    ("seven-by-three", 7, 3, None, None),
    ("nine-by-nine", 9, 9, None, None),
    ("widest-row", 65535, 1, None, None),
    ("tallest-column", 1, 65535, None, None),
    ("taller-than-the-payload", 8, 1000, None, None),
    ("black-too-high", None, None, 16385, None),
    ("black-negative", None, None, -5, None),
    ("white-zero", None, None, None, 0),
    ("white-below-black", None, None, 2048, 1000),
    ("white-at-black", None, None, 2048, 2048),
    ("white-beyond-16-bits", None, None, None, 70000),
]

# Every field of the metadata blocks (all but the frame size) filled with a
# pattern; "depth-kept" keeps 14 bits per pixel so that the corrections work
# on real samples.
FILLS = [
    ("all-ones", b"\xff" * 4, False),
    ("largest-positive", b"\xff\xff\xff\x7f", False),
    ("most-negative", b"\x00\x00\x00\x80", False),
    ("most-negative-depth-kept", b"\x00\x00\x00\x80", True),
    ("largest-positive-depth-kept", b"\xff\xff\xff\x7f", True),
]
METADATA = {"RAWI": 20, "RTCI": 16, "IDNT": 16, "EXPO": 16, "LENS": 16, "WBAL": 16}

SETTINGS = {
    "all-but-dual-iso-merge": ["--really-bad-pix", "--cs5x5", "--stripes", "--fix-pattern-noise", "--deflicker=3",
                               "--dual-iso-preview", "--fps=23.976"],
    "dual-iso-merge": ["--dual-iso", "--cs3x3", "--bad-pix", "--stripes", "--fix-pattern-noise"],
}


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    root = tmp_path_factory.mktemp("geometry")
    gen_dir = root / "gen"
    subprocess.run([binary("rvfgen"), "--width", "64", "--height", "32", "--frames", "3", "--audio", "none",
                    "--name", "G", str(gen_dir)], check=True, capture_output=True, timeout=120)
    src = root / "src"
    for case, width, height, black, white in CASES:
        shutil.copytree(gen_dir, src / case)
        main = str(src / case / "G.RVF")
        rawi = [b[2] for b in rvf_read.blocks(main) if b[3] == "RAWI"][0]
        with open(main, "r+b") as f:
            if width is not None:
                f.seek(rawi + 16)
                f.write(struct.pack("<HH", width, height))
            for value, at in ((black, 28), (white, 32)):
                if value is not None:
                    f.seek(rawi + 20 + at)
                    f.write(struct.pack("<i", value))
    for case, pattern, depth_kept in FILLS:
        shutil.copytree(gen_dir, src / case)
        main = str(src / case / "G.RVF")
        with open(main, "r+b") as f:
            for _, _, pos, tag, body in rvf_read.blocks(main):
                if tag in METADATA:
                    start = METADATA[tag]
                    f.seek(pos + start)
                    f.write((pattern * len(body))[:len(body) - start])
                    if tag == "RAWI" and depth_kept:
                        f.seek(pos + 20 + 24)
                        f.write(struct.pack("<i", 14))
                if tag == "RVFI":
                    f.seek(pos + 44)
                    f.write(pattern * 2)        # the frame rate's numerator and denominator
    return src


ALL_CASES = [c[0] for c in CASES] + [c[0] for c in FILLS]


@pytest.mark.parametrize("settings", list(SETTINGS))
def test_every_correction_on_hostile_frames(source, settings):
    with mounted(str(source), *SETTINGS[settings]) as m:
        sizes = {c[0]: (c[1], c[2]) for c in CASES}
        for case in ALL_CASES:
            width, height = sizes.get(case, (None, None))
            d = m.p(case, "G.RVF")
            names = sorted(os.listdir(d))
            assert sum(n.endswith(".dng") for n in names) == 3, case
            for name in names:
                path = os.path.join(d, name)
                size = os.stat(path).st_size
                try:
                    with open(path, "rb") as f:
                        body = f.read()
                except OSError as e:
                    # A preview that cannot be made is an I/O error, never a
                    # short file; every frame here renders.
                    assert name == "_PREVIEW.gif" and e.errno == errno.EIO, (case, name, e)
                    continue
                if name.endswith(".dng"):
                    w, h = (64, 32) if width is None else (width, height)
                    assert size == w * h * 2 + 65536, (case, name)
                    assert len(body) == size and body[:4] == b"II*\0", (case, name)
                else:
                    assert len(body) in (0, size), (case, name)
        log = m.log()
        assert "caught exception" not in log, log
        assert m.proc.poll() is None, log
        assert m.unmount() == 0, log
