"""rvfgen's recordings: the demo set, and frames that match their ground truth.

The frames are read back through rvfframe and compared with the noise-free
truth rvfgen writes beside them: every sample must be the truth of its RGGB
channel plus noise of the stated size. A uniform grey photo must come out
with the camera-space ratios that the recorded white balance states, so
that developing with that white balance makes it grey again.
"""
import json
import os
import struct
import subprocess
import tempfile

import numpy as np
import pytest
from PIL import Image

BUILD = os.environ.get("RVFFS_BUILD_DIR", "build")


def tool(name):
    return os.path.join(BUILD, name)


def read_pnm(path):
    data = open(path, "rb").read()
    magic, dims, maxval, rest = data.split(b"\n", 3)
    w, h = map(int, dims.split())
    channels = 3 if magic == b"P6" else 1
    return np.frombuffer(rest, dtype=">u2").reshape(h, w, channels).astype(np.float64)


def frame(path, n, d):
    out = os.path.join(d, "frame%d.pgm" % n)
    subprocess.run([tool("rvfframe"), path, str(n), out], check=True)
    return read_pnm(out)[..., 0]


def blocks(path):
    data = open(path, "rb").read()
    pos = 0
    while pos + 16 <= len(data):
        tag, size = struct.unpack_from("<4sI", data, pos)
        yield tag, data[pos:pos + size]
        pos += size


def cfa_truth(truth):
    h, w, _ = truth.shape
    channel = np.ones((h, w), dtype=int)
    channel[0::2, 0::2] = 0
    channel[1::2, 1::2] = 2
    return np.take_along_axis(truth, channel[..., None], axis=2)[..., 0]


def test_demo_set():
    with tempfile.TemporaryDirectory() as d:
        subprocess.run([tool("rvfgen"), "demo", d], check=True, capture_output=True, timeout=120)
        expected = {"M27-0958.RVF": 25, "M27-1003.RVF": 48, "M27-1010.RVF": 60, "day2/M28-0901.RVF": 40}
        for name, frames in expected.items():
            out = subprocess.run([tool("rvfindex"), os.path.join(d, name)], capture_output=True, text=True)
            assert out.stdout.endswith(": %d frames\n" % frames), out.stdout
        assert os.path.exists(os.path.join(d, "day2", "M28-0901.R00"))


@pytest.mark.parametrize("bits", [10, 12, 14, 16])
def test_frames_are_truth_plus_noise(bits):
    with tempfile.TemporaryDirectory() as d:
        subprocess.run([tool("rvfgen"), "--width", "96", "--height", "64", "--frames", "3", "--bits", str(bits),
                        "--truth", "3", "--photo", "chelsea", "--name", "T", d], check=True, capture_output=True)
        info = json.load(open(os.path.join(d, "T_truth.json")))
        assert (info["bits"], info["width"], info["height"]) == (bits, 96, 64)
        path = os.path.join(d, "T.RVF")
        rawi = next(b for t, b in blocks(path) if t == b"RAWI")
        bpp, black, white = struct.unpack_from("<3i", rawi, 20 + 24)
        assert (bpp, black, white) == (bits, info["black_level"], info["white_level"])
        scale = 2.0 ** (bits - 14)
        for n in range(3):
            truth = cfa_truth(read_pnm(os.path.join(d, "T_truth_%06d.ppm" % n)))
            samples = frame(path, n, d)
            assert samples.max() <= white
            unclipped = truth < white - 200 * scale
            residual = (samples - truth)[unclipped]
            # Read noise 4 and shot noise at 16 electrons per unit, in 14-bit units.
            expected_sd = np.sqrt(16 + (truth[unclipped] - black) / scale / 16).mean() * scale
            assert abs(residual.mean()) < 0.1 * expected_sd + 0.5
            assert 0.8 * expected_sd < residual.std() < 1.25 * expected_sd + 0.5
        # The camera moves between frames.
        assert not np.array_equal(read_pnm(os.path.join(d, "T_truth_000000.ppm")),
                                  read_pnm(os.path.join(d, "T_truth_000001.ppm")))


def test_grey_photo_matches_the_white_balance():
    with tempfile.TemporaryDirectory() as d:
        grey = os.path.join(d, "grey.png")
        Image.new("RGB", (200, 150), (128, 128, 128)).save(grey)
        subprocess.run([tool("rvfgen"), "--width", "64", "--height", "32", "--frames", "1", "--truth", "1",
                        "--photo", grey, "--name", "G", d], check=True, capture_output=True)
        info = json.load(open(os.path.join(d, "G_truth.json")))
        truth = read_pnm(os.path.join(d, "G_truth_000000.ppm")) - info["black_level"]
        ratios = truth.reshape(-1, 3).mean(axis=0) / truth[..., 1].mean()
        wbal = next(b for t, b in blocks(os.path.join(d, "G.RVF")) if t == b"WBAL")
        mode, _, red, green, blue = struct.unpack_from("<5I", wbal, 16)
        assert mode == 6
        assert ratios == pytest.approx([red / green, 1.0, blue / green], abs=0.003)
        # The camera's response to daylight white, from its D65 matrix.
        cm2 = np.array([[6722, -635, -963], [-4287, 12460, 2028], [-908, 2162, 5668]]) / 10000
        response = cm2 @ np.array([0.95047, 1.0, 1.08883])
        assert ratios == pytest.approx(response / response[1], abs=0.003)
