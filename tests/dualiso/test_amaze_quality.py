"""Quality floor of the AMaZE demosaic on real photos: the photo is turned
into linear light, mosaiced to RGGB on a 14-bit scale with read noise,
demosaiced by amaze_cli and compared with the photo itself. The floors lie
well below the measured figures (bench/demosaic_quality.py), so they catch a
broken interpolation, not noise."""

import os
import subprocess

import numpy as np
import pytest
from PIL import Image

BUILD = os.environ.get("RVFFS_BUILD_DIR", "build")
CLI = os.path.join(BUILD, "amaze_cli")
PHOTO_DIR = "/usr/lib/python3/dist-packages/skimage/data"
BLACK, WHITE = 2048, 15000


def linear_photo(name):
    srgb = np.asarray(Image.open(os.path.join(PHOTO_DIR, name)).convert("RGB"), dtype=np.float64) / 255.0
    return np.where(srgb <= 0.04045, srgb / 12.92, ((srgb + 0.055) / 1.055) ** 2.4)


def mosaic(truth, sigma, seed=3):
    h, w, _ = truth.shape
    channel = np.ones((h, w), dtype=np.intp)
    channel[0::2, 0::2] = 0
    channel[1::2, 1::2] = 2
    lin = np.take_along_axis(truth, channel[:, :, None], axis=2)[:, :, 0]
    raw = BLACK + lin * (WHITE - BLACK) + np.random.default_rng(seed).normal(0.0, sigma, lin.shape)
    return np.clip(np.rint(raw), 0, WHITE).astype("<u2")


def psnr(result, truth, border=10):
    err = result[border:-border, border:-border] - truth[border:-border, border:-border]
    return 10.0 * np.log10(1.0 / np.mean(err ** 2))


def demosaic(raw, tmp_path, threads=None):
    h, w = raw.shape
    src, dst = tmp_path / "m.raw", tmp_path / "out.f32"
    raw.tofile(src)
    cmd = [CLI] + (["--threads", str(threads)] if threads else [])
    cmd += [str(w), str(h), str(BLACK), str(WHITE), str(src), str(dst)]
    run = subprocess.run(cmd, capture_output=True, text=True, check=True)
    assert run.stdout.startswith("AMaZE interpolation ...\n")
    return np.fromfile(dst, dtype="<f4").reshape(h, w, 3)


@pytest.fixture(scope="module", autouse=True)
def cli_built():
    if not os.access(CLI, os.X_OK):
        pytest.fail(f"{CLI} is missing: build the amaze_cli target")


@pytest.mark.parametrize(
    "photo, floor",
    [
        ("chelsea.png", 38.5),  # measured 40.6 dB
        ("coffee.png", 31.5),  # measured 33.4 dB
    ],
)
def test_photo_quality_floor(photo, floor, tmp_path):
    truth = linear_photo(photo)
    out = demosaic(mosaic(truth, sigma=4.0), tmp_path)
    assert np.isfinite(out).all()
    assert psnr(out, truth) > floor


def test_clearly_better_than_bilinear(tmp_path):
    # The same mosaic through plain bilinear interpolation of each channel.
    truth = linear_photo("chelsea.png")
    raw = mosaic(truth, sigma=0.0)
    lin = np.maximum(raw.astype(np.float64) - BLACK, 0) / (WHITE - BLACK)
    h, w = raw.shape
    bilinear = np.zeros((h, w, 3))
    masks = np.zeros((h, w, 3))
    masks[0::2, 0::2, 0] = 1
    masks[0::2, 1::2, 1] = masks[1::2, 0::2, 1] = 1
    masks[1::2, 1::2, 2] = 1
    kernel = np.array([[0.25, 0.5, 0.25], [0.5, 1.0, 0.5], [0.25, 0.5, 0.25]])
    for c in range(3):
        num = np.pad(lin * masks[:, :, c], 1, mode="reflect")
        den = np.pad(masks[:, :, c], 1, mode="reflect")
        acc_n = sum(kernel[i, j] * num[i:i + h, j:j + w] for i in range(3) for j in range(3))
        acc_d = sum(kernel[i, j] * den[i:i + h, j:j + w] for i in range(3) for j in range(3))
        bilinear[:, :, c] = acc_n / acc_d
    ours = demosaic(raw, tmp_path)
    assert psnr(ours, truth) > psnr(bilinear, truth) + 3.0  # measured 40.6 against 34.9
