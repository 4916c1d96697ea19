"""The colour development of frames (render/develop.h, through the
develop_frame tool) against dcraw's development of the same frame's DNG from
a real mount: as-shot white balance, sRGB primaries, the Rec. 709 transfer,
no auto-brightening. Both are compared in CIELAB at the same size, on two
scenes made from real photos in the camera's own colour space."""
import os
import re
import subprocess

import numpy as np
import pytest
import skimage.color

from rvffs_mount import binary, mounted, require

SCENES = {"ASTRO": "astronaut", "COFFEE": "coffee"}

SRGB_TO_XYZ = np.array([[0.412453, 0.357580, 0.180423],
                        [0.212671, 0.715160, 0.072169],
                        [0.019334, 0.119193, 0.950227]])


def rec709_decode(v):
    return np.where(v < 4.5 * 0.018, v / 4.5, ((v + 0.099) / 1.099) ** (1 / 0.45))


def lab(encoded):
    xyz = rec709_decode(np.clip(encoded, 0, 1)) @ SRGB_TO_XYZ.T
    return skimage.color.xyz2lab(xyz)


def read_pnm(data):
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    assert m, data[:20]
    w, h, maxval = int(m.group(1)), int(m.group(2)), int(m.group(3))
    dtype = ">u2" if maxval > 255 else "u1"
    pixels = np.frombuffer(data[m.end():m.end() + w * h * 3 * np.dtype(dtype).itemsize], dtype)
    return pixels.reshape(h, w, 3).astype(np.float64) / maxval


@pytest.fixture(scope="module")
def mount(tmp_path_factory):
    src = tmp_path_factory.mktemp("develop")
    for name, photo in SCENES.items():
        subprocess.run([binary("rvfgen"), "--name", name, "--width", "640", "--height", "360", "--frames", "1",
                        "--bits", "14", "--photo", photo, "--audio", "none", str(src)],
                       check=True, capture_output=True, timeout=300)
    with mounted(str(src)) as m:
        yield m


@pytest.mark.parametrize("scale", [1, 2, 4])
@pytest.mark.parametrize("name", list(SCENES))
def test_development_matches_dcraw(mount, name, scale, tmp_path):
    require("dcraw", "dcraw")
    dng = mount.p(f"{name}.RVF", f"{name}_000000.dng")
    ref = read_pnm(subprocess.run(["dcraw", "-c", "-w", "-W", "-o", "1", "-4", "-g", "2.222", "4.5", "-q", "0",
                                   "-H", "0", dng], capture_output=True, check=True).stdout)
    out = tmp_path / "developed.ppm"
    subprocess.run([binary("develop_frame"), os.path.join(mount.source, f"{name}.RVF"), "0", str(scale),
                    str(out)], check=True, capture_output=True)
    ours = read_pnm(out.read_bytes())
    # dcraw develops at full size; at half size both are compared as the
    # mean of each 2 x 2 block of dcraw's, in linear light.
    if scale > 1:
        lin = rec709_decode(ref)
        h, w = ours.shape[:2]
        lin = lin[: h * scale, : w * scale].reshape(h, scale, w, scale, 3).mean(axis=(1, 3))
        ref = np.where(lin < 0.018, 4.5 * lin, 1.099 * lin ** 0.45 - 0.099)
    assert ours.shape == ref.shape
    # Away from the edges, where the two demosaics treat the border apart.
    inner = (slice(4, -4), slice(4, -4))
    de = skimage.color.deltaE_ciede2000(lab(ours[inner]), lab(ref[inner]))
    print(f"{name} 1/{scale}: mean dE2000 {de.mean():.2f}, 99th percentile {np.percentile(de, 99):.2f}")
    assert de.mean() < 3.0
