"""Dual-ISO frames from a real photo through the preview and the full
reconstruction, written as DNG files and judged by exiftool, LibRaw and dcraw;
a small quality check against the photo's ground truth (the full measurement
is bench/dualiso_quality.py)."""
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

SOURCE = os.environ.get("RVFFS_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("RVFFS_BUILD_DIR", os.path.join(SOURCE, "build"))
sys.path.insert(0, os.path.join(SOURCE, "tools"))
import dualiso_frames as df  # noqa: E402

TOOL = os.path.join(BUILD, "dualiso_eval")
W, H = 960, 540


def need(program, package):
    if shutil.which(program) is None:
        pytest.fail(f"{program} is not installed (Debian package {package})")


def run_eval(tmp, mode, frame, *extra):
    src, dst, dng = (os.path.join(tmp, f"{mode}.{ext}") for ext in ("in.raw", "out.raw", "dng"))
    frame.astype("<u2").tofile(src)
    h, w = frame.shape
    proc = subprocess.run([TOOL, mode, str(w), str(h), str(df.BLACK), str(df.WHITE), src, dst, "--dng", dng, *extra],
                          capture_output=True, text=True, check=True)
    fields = proc.stdout.strip().splitlines()[-1].split()
    out = np.fromfile(dst, "<u2").reshape(h, w)
    return int(fields[1]), int(fields[3]), int(fields[5]), out, dng, proc


@pytest.fixture(scope="module")
def photo_frames():
    truth = df.ground_truth("chelsea.png", W, H, "RGGB")
    dual, low, high = df.render_set(truth, "ddBB", seed=3)
    return truth, dual, low, high


@pytest.mark.parametrize("mode", ["preview", "full"])
def test_dng_judged_by_outside_readers(tmp_path, photo_frames, mode):
    need("exiftool", "libimage-exiftool-perl")
    need("raw-identify", "libraw-bin")
    need("unprocessed_raw", "libraw-bin")
    need("dcraw", "dcraw")
    _, dual, _, _ = photo_frames
    result, black, white, out, dng, proc = run_eval(str(tmp_path), mode, dual)
    assert result == 1, proc.stdout + proc.stderr
    assert (black, white) == (4 * df.BLACK, 4 * df.WHITE)

    validate = subprocess.run(["exiftool", "-validate", "-warning", "-error", "-a", dng],
                              capture_output=True, text=True, check=True).stdout
    assert "Validate                        : OK" in validate, validate
    levels = subprocess.run(["exiftool", "-n", "-s3", "-BlackLevel", "-WhiteLevel", dng],
                            capture_output=True, text=True, check=True).stdout.split()
    assert [int(float(v)) for v in levels] == [black, white]

    ident = subprocess.run(["raw-identify", "-v", dng], capture_output=True, text=True, check=True).stdout
    assert f"Image size:   {W} x {H}" in ident
    assert "Filter pattern: RGGBRGGBRGGBRGGB" in ident
    assert f"black: {black}" in ident

    def pgm(data):
        header_end = 0
        for _ in range(3):
            header_end = data.index(b"\n", header_end) + 1
        assert data[:header_end].split()[:4] == [b"P5", str(W).encode(), str(H).encode(), b"65535"]
        return np.frombuffer(data[header_end:], ">u2").reshape(H, W)

    dcraw = subprocess.run(["dcraw", "-D", "-4", "-c", dng], capture_output=True, check=True).stdout
    np.testing.assert_array_equal(pgm(dcraw), out)
    copy = tmp_path / "libraw.dng"
    shutil.copy(dng, copy)
    subprocess.run(["unprocessed_raw", str(copy)], capture_output=True, check=True)
    np.testing.assert_array_equal(pgm((tmp_path / "libraw.dng.pgm").read_bytes()), out)


def test_full_reconstruction_gains_in_the_shadows_and_keeps_highlights(tmp_path, photo_frames):
    truth, dual, low, high = photo_frames
    q_low = df.quality(df.to_truth_scale(low, df.BLACK), truth)
    q_high = df.quality(df.to_truth_scale(high, df.BLACK, 8.0), truth)
    results = {}
    for mode in ("preview", "full"):
        result, black, _, out, _, proc = run_eval(str(tmp_path), mode, dual)
        assert result == 1, proc.stdout + proc.stderr
        results[mode] = df.quality(df.to_truth_scale(out, black, 4.0), truth)
    gain_high = np.log2(q_low["shadow"] / q_high["shadow"])
    gain_full = np.log2(q_low["shadow"] / results["full"]["shadow"])
    assert gain_high > 0.5
    assert gain_full >= 0.7 * gain_high, (q_low, q_high, results)
    assert results["full"]["frame"] < results["preview"]["frame"]
    assert abs(results["full"]["highlight"] - 1.0) < 0.02


# Two photos, each as the ramped frame of the benchmark (the darkest four
# stops) and as a dim scene eight stops under (below black + 16 DN).
SHADOW_CASES = [
    ("chelsea.png", "ddBB", "RGGB", False),
    ("motorcycle_left.png", "BddB", "GBRG", False),
    ("chelsea.png", "BddB", "GBRG", True),
    ("motorcycle_left.png", "ddBB", "RGGB", True),
]


@pytest.mark.parametrize("photo,pattern,phase,dim", SHADOW_CASES)
def test_preview_never_loses_to_the_low_iso_rows_in_the_shadows(tmp_path, photo, pattern, phase, dim):
    """The preview's shadow error stays at or below the low-ISO rows' own and
    takes a fair share of the high-ISO rows' gain; the full reconstruction
    takes at least half of it on the dim scene."""
    if dim:
        truth = df.ground_truth(photo, 640, 360, phase, ramp_stops=0.0, exposure=1.6 / 256)
        stops = (np.log2((df.WHITE - df.BLACK) / 16.0), 64.0)
    else:
        truth = df.ground_truth(photo, W, H, phase)
        stops = (8.0, 12.0)
    dual, low, high = df.render_set(truth, pattern, seed=5)
    q_low = df.quality(df.to_truth_scale(low, df.BLACK), truth, shadow_stops=stops)
    q_high = df.quality(df.to_truth_scale(high, df.BLACK, 8.0), truth, shadow_stops=stops)
    gain_high = np.log2(q_low["shadow"] / q_high["shadow"])
    assert gain_high > 0.8
    shares = {}
    for mode in ("preview", "full"):
        result, black, _, out, _, proc = run_eval(str(tmp_path), mode, dual)
        assert result == 1, proc.stdout + proc.stderr
        q = df.quality(df.to_truth_scale(out, black, 4.0), truth, shadow_stops=stops)
        shares[mode] = np.log2(q_low["shadow"] / q["shadow"]) / gain_high
        if mode == "preview":
            assert q["shadow"] <= q_low["shadow"], (q_low, q)
    assert shares["preview"] >= 0.5, shares
    assert shares["full"] >= 0.5, shares


@pytest.mark.parametrize("mode", ["preview", "full"])
def test_ordinary_frame_is_left_as_read(tmp_path, photo_frames, mode):
    _, _, low, _ = photo_frames
    result, black, white, out, _, proc = run_eval(str(tmp_path), mode, low)
    assert result == 0
    assert (black, white) == (df.BLACK, df.WHITE)
    np.testing.assert_array_equal(out, low)
    if mode == "preview":
        assert proc.stderr == "Could not detect dual ISO interlaced lines\n"
    else:
        assert ("Bright/dark detection error" in proc.stdout or "Interlacing method not supported" in proc.stdout
                or "Doesn't look like interlaced ISO" in proc.stdout), proc.stdout
