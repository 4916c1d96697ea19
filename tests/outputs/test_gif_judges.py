"""_PREVIEW.gif judged by Pillow, gifsicle and ImageMagick: ten frames
sampled evenly, looping forever at 500 ms, a quarter of the frame size, grey
levels by the mapping of the samples, and exactly the size the listing
reports."""

import math
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

sys.path.insert(0, str(Path(__file__).resolve().parent))
import rvf_fixture as rf  # noqa: E402

GIFSICLE = rf.judge("gifsicle", "gifsicle")
IDENTIFY = rf.judge("identify", "imagemagick")


def preview_size(width, height):
    d = (width // 4) * (height // 4) + 1
    return 10 * (d + 2 * (d // 125)) + 637


def grey_index(samples, black):
    """The palette index of each sample: 0 up to the black level, then the
    square of log2 over the ten stops above it, in single precision."""
    z = (black & 0xFFFF) // 16
    i = np.minimum(np.asarray(samples, dtype=np.int64) // 16, 1023)
    above = np.maximum(i - z, 1).astype(np.float32)
    v = np.trunc(np.log2(above) * np.float32(255) / np.float32(10)).astype(np.int64)
    return np.where(i <= z, 0, v * v // 510)


def recording(path, frames, width, height, black=2048, rawi_at=None):
    """A recording of the given frames (arrays of height x width samples).
    rawi_at: {frame: (width, height)} for RAWI blocks that change the geometry
    before that frame."""
    blocks = [rf.rvfi(0, audio_class=0), rf.rawi(1, width, height, 16, black)]
    for k, frame in enumerate(frames):
        ts = 1000 + 40000 * k
        if rawi_at and k in rawi_at:
            blocks.append(rf.rawi(ts - 1, *rawi_at[k], 16, black))
        blocks.append(rf.vidf(ts, k, rf.frame16(np.asarray(frame).ravel())))
    rf.write_recording(path, [blocks])
    return path


def render_gif(container, out):
    result = subprocess.run([rf.tool("render_output"), "gif", str(container), str(out)], capture_output=True)
    return result


def frames_of(path):
    """The palette index of every pixel of every frame, as Pillow decodes them."""
    out = []
    with Image.open(path) as im:
        for k in range(im.n_frames):
            im.seek(k)
            out.append(np.asarray(im.convert("L"), dtype=np.int64) // 2)
    return out


def sampled(frame_h, frame_w, values, rest):
    """A frame whose samples at row 4y, column 4x + 1 are `values` (in row
    order of the preview) and `rest` everywhere else."""
    frame = np.full((frame_h, frame_w), rest, dtype=np.int64)
    frame[0::4, 1::4][: frame_h // 4, : frame_w // 4] = np.asarray(values).reshape(frame_h // 4, frame_w // 4)
    return frame


def test_full_hd_preview_judged(tmp_path):
    frames = [np.full((1080, 1920), 2048 + 400 * k) for k in range(10)]
    container = recording(tmp_path / "A001.RVF", frames, 1920, 1080)
    assert render_gif(container, tmp_path / "p.gif").returncode == 0
    data = (tmp_path / "p.gif").read_bytes()
    assert len(data) == preview_size(1920, 1080) == 1317367
    assert data[-1] == 0x3B

    with Image.open(tmp_path / "p.gif") as im:
        assert im.size == (480, 270)
        assert im.n_frames == 10
        assert im.info["loop"] == 0
        for k in range(10):
            im.seek(k)
            assert im.info["duration"] == 500

    info = subprocess.run([GIFSICLE, "--info", str(tmp_path / "p.gif")], capture_output=True, text=True)
    assert info.returncode == 0, info.stderr
    assert "10 images" in info.stdout
    assert "logical screen 480x270" in info.stdout
    assert "loop forever" in info.stdout
    assert info.stdout.count("delay 0.50s") == 10
    assert "global color table [128]" in info.stdout

    ident = subprocess.run([IDENTIFY, str(tmp_path / "p.gif")], capture_output=True, text=True)
    assert ident.returncode == 0, ident.stderr
    lines = ident.stdout.strip().splitlines()
    assert len(lines) == 10
    assert all(" GIF 480x270 " in line for line in lines)

    greys = [int(f[0, 0]) for f in frames_of(tmp_path / "p.gif")]
    assert greys == [int(g) for g in grey_index([2048 + 400 * k for k in range(10)], 2048)]


def test_remainder_of_124_pixels_ends_in_20_zero_bytes(tmp_path):
    frames = [np.full((124, 16), 5000 + 100 * k) for k in range(3)]
    container = recording(tmp_path / "A001.RVF", frames, 16, 124)
    assert render_gif(container, tmp_path / "p.gif").returncode == 0
    data = (tmp_path / "p.gif").read_bytes()
    assert len(data) == 1907
    assert data[1886] == 0x3B
    assert data[1887:] == bytes(20)
    with Image.open(tmp_path / "p.gif") as im:
        assert (im.size, im.n_frames) == ((4, 31), 10)
    assert subprocess.run([GIFSICLE, "--info", str(tmp_path / "p.gif")], capture_output=True).returncode == 0
    assert subprocess.run([IDENTIFY, str(tmp_path / "p.gif")], capture_output=True).returncode == 0


@pytest.mark.parametrize("black", [2048, 0, 0x10000 + 512])
def test_grey_mapping_of_every_table_entry(tmp_path, black):
    """Every sample / 16 from 0 to 1023 and samples above the 14-bit range,
    at the sampled positions; every other sample is white."""
    values = [16 * i + i % 16 for i in range(1024)] + [16383, 16384, 20000, 65535] * 4
    values += [2079, 2080] * ((64 * 17 - len(values)) // 2)
    assert len(values) == 64 * 17
    frame = sampled(17 * 4, 64 * 4, values, 65535)
    container = recording(tmp_path / "A001.RVF", [frame], 64 * 4, 17 * 4, black)
    assert render_gif(container, tmp_path / "p.gif").returncode == 0
    got = frames_of(tmp_path / "p.gif")
    assert len(got) == 10
    expected = grey_index(values, black).reshape(17, 64)
    for f in got:
        assert np.array_equal(f, expected)
    flat = got[0].ravel()
    if black == 2048:
        assert (flat[values.index(2079)], flat[values.index(2080)]) == (0, 1)
    if black == 0:
        assert flat[values.index(16383)] == 126
    assert flat[values.index(65535)] == flat[values.index(16383)]


def test_reference_mapping_is_stable_in_double_precision():
    """The expected table above agrees with a double-precision evaluation, so
    the single-precision rule leaves no entry on a rounding edge."""
    for black in (0, 2048):
        z = black // 16
        double = [0 if i <= z else int(math.log2(i - z) * 255 / 10) ** 2 // 510 for i in range(1024)]
        assert list(grey_index([16 * i for i in range(1024)], black)) == double


@pytest.mark.parametrize("count,expected", [
    (5, [0, 0, 1, 1, 2, 2, 3, 3, 4, 4]),
    (25, [0, 2, 5, 7, 10, 12, 15, 17, 20, 22]),
    (13, [0, 1, 2, 3, 5, 6, 7, 9, 10, 11]),
    (1, [0] * 10),
])
def test_frames_are_sampled_evenly(tmp_path, count, expected):
    # Uniform frames of distinct grey levels, so each preview frame names its source.
    levels, values = set(), []
    for i in range(1023, 0, -1):
        g = int(grey_index([16 * i], 0)[0])
        if g not in levels:
            levels.add(g)
            values.append(16 * i)
    frames = [np.full((16, 16), values[k]) for k in range(count)]
    container = recording(tmp_path / "A001.RVF", frames, 16, 16, black=0)
    assert render_gif(container, tmp_path / "p.gif").returncode == 0
    grey_of_frame = {int(grey_index([values[k]], 0)[0]): k for k in range(count)}
    got = [grey_of_frame[int(f[0, 0])] for f in frames_of(tmp_path / "p.gif")]
    assert got == expected


def test_sub_blocks_start_with_a_clear_code_and_hold_at_most_125_pixels(tmp_path):
    frames = [np.full((40, 132), 3000)]   # 33 x 10 = 330 pixels: two full runs and 80
    container = recording(tmp_path / "A001.RVF", frames, 132, 40)
    assert render_gif(container, tmp_path / "p.gif").returncode == 0
    data = (tmp_path / "p.gif").read_bytes()
    at, records = 416, 0
    while data[at] == 0x21:
        assert data[at:at + 8] == bytes([0x21, 0xF9, 0x04, 0x00, 50, 0, 0, 0])
        assert data[at + 8] == 0x2C and data[at + 18] == 7
        at += 19
        sizes, first = [], True
        while data[at]:
            n = data[at]
            sub = data[at + 1:at + 1 + n]
            if first:
                assert sub[0] == 128
                first = False
            pixels = [b for b in sub if b < 128]
            assert len(pixels) <= 125
            sizes.append(n)
            at += 1 + n
        assert sizes == [126, 126, 82]
        at += 1
        records += 1
    assert records == 10 and data[at] == 0x3B


def test_frames_of_another_geometry_are_left_out(tmp_path):
    """Frames after a RAWI block with another frame size are left out with
    the message; the file keeps its size and ends in zeros."""
    small = [np.full((32, 32), 4000 + 500 * k) for k in range(5)]
    large = [np.full((64, 64), 9000) for _ in range(5)]
    container = recording(tmp_path / "A001.RVF", small + large, 32, 32, rawi_at={5: (64, 64)})
    result = render_gif(container, tmp_path / "p.gif")
    assert result.returncode == 0
    assert result.stderr.decode().count("GIF Error: could not get RVF frame headers\n") == 5
    data = (tmp_path / "p.gif").read_bytes()
    assert len(data) == preview_size(32, 32)
    record = 23 + 64
    end = 416 + 5 * record
    assert data[end] == 0x3B and data[end + 1:] == bytes(len(data) - end - 1)
    with Image.open(tmp_path / "p.gif") as im:
        assert im.n_frames == 5
    info = subprocess.run([GIFSICLE, "--info", str(tmp_path / "p.gif")], capture_output=True, text=True)
    assert info.returncode == 0 and "5 images" in info.stdout


@pytest.mark.parametrize("width,height,frames", [(3, 64, 2), (64, 3, 2), (32, 32, 0)])
def test_no_preview_without_a_picture(tmp_path, width, height, frames):
    container = recording(tmp_path / "A001.RVF", [np.zeros((height, width))] * frames, width, height)
    result = render_gif(container, tmp_path / "p.gif")
    assert result.returncode == 1
    assert re.search(rb"no (preview|frame 0)", result.stderr)


def test_rvfgen_recording_preview(tmp_path):
    rf.run([rf.tool("rvfgen"), "--width", "640", "--height", "360", "--frames", "20", "--audio", "none",
            "--name", "M03", str(tmp_path)])
    assert render_gif(tmp_path / "M03.RVF", tmp_path / "p.gif").returncode == 0
    assert (tmp_path / "p.gif").stat().st_size == preview_size(640, 360)
    with Image.open(tmp_path / "p.gif") as im:
        assert (im.size, im.n_frames, im.info["loop"]) == ((160, 90), 10, 0)
        im.seek(3)
        grey = np.asarray(im.convert("L"))
    # A photo, not a flat field: the grey levels spread over the palette.
    assert grey.std() > 10 and grey.max() <= 252
    assert subprocess.run([GIFSICLE, "--info", str(tmp_path / "p.gif")], capture_output=True).returncode == 0
    assert subprocess.run([IDENTIFY, str(tmp_path / "p.gif")], capture_output=True).returncode == 0
