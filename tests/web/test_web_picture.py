"""The web page's colour picture of a frame, judged against dcraw's
development of the same DNG (as-shot white balance, sRGB primaries and
transfer, no brightening, half size), in CIEDE2000; and what the picture
endpoints answer: the recording's settings against every correction off,
a raw histogram with the clipped share, the recording's facts, at most
1280 pixels wide."""
import io
import json
import shutil
import subprocess

import numpy as np
import pytest
from PIL import Image
from skimage.color import deltaE_ciede2000, rgb2lab

from rvffs_mount import binary, mounted, require


def gen(src, name, photo, width, height, frames=2, *flags):
    subprocess.run([binary("rvfgen"), "--name", name, "--photo", photo, "--width", str(width), "--height",
                    str(height), "--frames", str(frames), "--audio", "none", *flags, str(src)],
                   check=True, capture_output=True, timeout=300)


def png(m, path):
    status, body = m.web(path)
    assert status == 200, (path, status, body[:200])
    return np.asarray(Image.open(io.BytesIO(body)).convert("RGB"))


def dcraw_half(path):
    """dcraw's development: -w as-shot balance, -W no brightening, -o 1
    sRGB primaries, -g 2.4 12.92 the sRGB transfer, -h half size."""
    out = subprocess.run(["dcraw", "-c", "-w", "-W", "-o", "1", "-g", "2.4", "12.92", "-h", path],
                         check=True, capture_output=True, timeout=120).stdout
    return np.asarray(Image.open(io.BytesIO(out)).convert("RGB"))


def mean_delta_e(a, b):
    h, w = min(a.shape[0], b.shape[0]), min(a.shape[1], b.shape[1])
    la = rgb2lab(a[:h, :w] / 255.0)
    lb = rgb2lab(b[:h, :w] / 255.0)
    return float(np.mean(deltaE_ciede2000(la, lb)))


@pytest.mark.parametrize("photo", ["astronaut", "coffee"])
def test_the_picture_matches_dcraw_of_the_same_dng(photo, tmp_path):
    require("dcraw", "dcraw")
    src = tmp_path / "src"
    src.mkdir()
    gen(src, "S", photo, 960, 540)
    with mounted(str(src)) as m:
        ours = png(m, "/S.RVF/_PICTURE_000001.png")
        dng = tmp_path / "S_000001.dng"
        shutil.copy(m.p("S.RVF", "S_000001.dng"), dng)
    theirs = dcraw_half(str(dng))
    assert abs(ours.shape[0] - theirs.shape[0]) <= 1 and abs(ours.shape[1] - theirs.shape[1]) <= 1
    assert ours.std() > 20                    # a picture, not a flat field
    score = mean_delta_e(ours, theirs)
    print(f"{photo}: mean CIEDE2000 {score:.2f}")
    assert score < 3.0


def test_before_and_after_histogram_facts_and_width(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    gen(src, "W", "astronaut", 2880, 1620, 3)
    gen(src, "N", "chelsea", 640, 360, 2)
    (src / "N.RVD").mkdir()
    (src / "N.RVD" / "rvffs.conf").write_text("cs5x5\nbad-pix\n")
    with mounted(str(src)) as m:
        wide = png(m, "/W.RVF/_PICTURE_000002.png")
        assert wide.shape[1] == 1280 and abs(wide.shape[0] - 720) <= 1
        after = png(m, "/N.RVF/_PICTURE_000001.png")
        before = png(m, "/N.RVF/_PICTURE_000001_before.png")
        assert after.shape == before.shape == (180, 320, 3)
        assert np.abs(after.astype(int) - before.astype(int)).mean() > 0.2
        # A recording without settings of its own: before is after.
        plain = png(m, "/W.RVF/_PICTURE_000000.png")
        assert (plain == png(m, "/W.RVF/_PICTURE_000000_before.png")).all()
        status, body = m.web("/N.RVF/_PICTURE_000001.json")
        assert status == 200
        facts = json.loads(body)
        assert facts["width"] == 640 and facts["height"] == 360 and facts["frames"] == 2
        assert facts["bit_depth"] == 14 and facts["audio"] is False
        assert "cs5x5\n" in facts["own_settings"]
        assert "bad-pix\n" in facts["own_settings"]
        hist = np.array(facts["histogram"])
        assert hist.shape == (3, 64)
        # Every sample of the active area is counted once: two greens a cell.
        assert hist[1].sum() == 2 * hist[0].sum() == 2 * hist[2].sum() > 0
        assert all(0 <= c <= 1 for c in facts["clipped"])
        for path in ("/N.RVF/_PICTURE_000002.png", "/NONE.RVF/_PICTURE_000000.png", "/N.RVF/_PICTURE_1.png"):
            assert m.web(path)[0] == 404, path
