"""The web page's colour picture of a frame, judged against dcraw's
development of the same DNG (as-shot white balance, sRGB primaries and
transfer, no brightening, bilinear, halved in linear light), in CIEDE2000,
and against ffmpeg's decoding of the same frame of the proxy movie; and what
the picture endpoints answer: the recording's settings against every
correction off, a raw histogram with the clipped share, the recording's
facts (dual ISO or not among them), at most 1280 pixels wide."""
import io
import json
import os
import shutil
import subprocess
import tempfile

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


def srgb_decode(v):
    return np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)


def dcraw_half(path):
    """dcraw's development: -w as-shot balance, -W no brightening, -o 1
    sRGB primaries, -g 2.4 12.92 the sRGB transfer, -q 0 the bilinear
    demosaic, in 16 bits at full size; halved by the mean of 2 x 2 pixels in
    linear light and encoded again."""
    out = subprocess.run(["dcraw", "-c", "-w", "-W", "-o", "1", "-4", "-g", "2.4", "12.92", "-q", "0", "-H", "0",
                          path], check=True, capture_output=True, timeout=120).stdout
    full = np.asarray(Image.open(io.BytesIO(out))).astype(np.float64)
    full = full / (65535.0 if full.max() > 255 else 255.0)
    h, w = full.shape[0] // 2 * 2, full.shape[1] // 2 * 2
    lin = srgb_decode(full[:h, :w]).reshape(h // 2, 2, w // 2, 2, 3).mean(axis=(1, 3))
    enc = np.where(lin <= 0.0031308, 12.92 * lin, 1.055 * lin ** (1 / 2.4) - 0.055)
    return np.round(np.clip(enc, 0, 1) * 255)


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


def rec709_encode(lin):
    return np.where(lin < 0.018, 4.5 * lin, 1.099 * lin ** 0.45 - 0.099)


def rgb_to_uyvy_601(rgb):
    """R'G'B' in [0, 1] to limited-range Rec. 601 UYVY (the matrix players take
    for pictures of at most 576 lines), each pair of pixels with the mean of
    their chroma; unrounded."""
    r, g, b = rgb[..., 0], rgb[..., 1], rgb[..., 2]
    y = 0.299 * r + 0.587 * g + 0.114 * b
    cb, cr = (b - y) / 1.772, (r - y) / 1.402
    out = np.empty((rgb.shape[0], rgb.shape[1] * 2))
    out[:, 1::2] = 16 + 219 * y
    out[:, 0::4] = 128 + 224 * (cb[:, 0::2] + cb[:, 1::2]) / 2
    out[:, 2::4] = 128 + 224 * (cr[:, 0::2] + cr[:, 1::2]) / 2
    return out


@pytest.mark.parametrize("photo", ["astronaut", "coffee"])
def test_the_proxy_frame_at_a_time_is_the_pictures_development(photo):
    """ffmpeg's frame of the proxy movie at T against the web picture of the
    same frame, both at half size. The picture is sRGB in 8 bits, the proxy
    Rec. 709 R'G'B' turned into 8-bit 4:2:2 Y'CbCr; the picture is carried
    over to the proxy's coding (sRGB decoded, Rec. 709 encoded, the same
    matrix and chroma pairs) and compared byte for byte. One sRGB code spans
    at most 1.13 Rec. 709 codes (at white; less below), so with the proxy's
    own rounding of R'G'B' a channel differs by at most 1.07 / 255, Y' by at
    most 0.92 codes and Cb or Cr, where two pixels' errors add, by at most
    1.8 codes; against the exact value the byte adds its own rounding: no
    byte more than 2.3 from it. A
    different development (another demosaic, other levels or balance) moves
    every edge and most flat areas by far more."""
    require("ffmpeg", "ffmpeg")
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src")
        os.mkdir(src)
        gen(src, "S", photo, 640, 360, 20, "--fps", "25000/1000", "--bits", "14")
        with mounted(src) as m:
            t, k = 0.5, 13                      # the frame at 0.5 s of 25 frames/s
            raw = subprocess.run(["ffmpeg", "-v", "error", "-ss", str(t), "-i", m.p("S.RVF", "S_PROXY.avi"),
                                  "-map", "0:v", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "uyvy422", "-"],
                                 capture_output=True, check=True, timeout=120).stdout
            picture = png(m, f"/S.RVF/_PICTURE_{k:06d}.png")
    assert picture.shape == (180, 320, 3) and len(raw) == 320 * 180 * 2
    got = np.frombuffer(raw, np.uint8).reshape(180, 640).astype(np.float64)
    want = rgb_to_uyvy_601(rec709_encode(srgb_decode(picture / 255.0)))
    diff = np.abs(got - want)
    print(f"{photo}: proxy against picture: max {diff.max():.2f}, mean {diff.mean():.3f} codes")
    assert np.std(got[:, 1::2]) > 20          # a picture, not a flat field
    assert diff.max() <= 2.3 and diff.mean() < 0.5


@pytest.mark.parametrize("mount_flags", [[], ["--dual-iso"]])
def test_the_facts_tell_whether_the_frames_are_dual_iso(tmp_path, mount_flags):
    """A plain recording and a dual-ISO one (rows read at two gains) of the
    same scene: the facts say which is which, with the dual-ISO merge off or
    on for the mount (the fact is of the frames as recorded)."""
    src = tmp_path / "src"
    src.mkdir()
    gen(src, "PLAIN", "astronaut", 640, 360, 2, "--noise", "6")
    gen(src, "DUAL", "astronaut", 640, 360, 2, "--noise", "6", "--dual-iso", "ddBB", "--dual-iso-gain", "8")
    with mounted(str(src), *mount_flags) as m:
        facts = {}
        for name in ("PLAIN", "DUAL"):
            status, body = m.web(f"/{name}.RVF/_PICTURE_000001.json")
            assert status == 200, body
            facts[name] = json.loads(body)["dual_iso"]
    assert facts == {"PLAIN": False, "DUAL": True}
