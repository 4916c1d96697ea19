"""Dual-ISO recordings made by rvfgen from real photos, through a real mount
with --dual-iso-preview and with --dual-iso: the four row patterns on both
Bayer phases are detected (the reconstruction's findings in the process
log), the DNGs state the levels times 4 and pass exiftool, LibRaw and dcraw;
an ordinary recording is rejected with the system's messages and renders
byte for byte as without the option; and in the darkest four stops the full
reconstruction comes closer to the photo's ground truth than the low-ISO rows
alone (bench/dualiso_quality.py is the full measurement)."""
import math
import os
import re
import shutil
import subprocess

import numpy as np
import pytest

import rvf_read
from rvffs_mount import binary, mounted, require

W, H = 960, 540
BLACK, WHITE = 2048, 15000
GAIN = 8
# The sensor of the quality benchmark: 6 DN read noise at ISO 100, 12 DN at
# ISO 800, 40000 electrons at the white level.
SENSOR = ["--noise", "6", "--dual-iso-noise", "12", "--shot", "3.09", "--dual-iso-gain", str(GAIN)]
DUAL = {
    # name: row pattern (classes y mod 4, 'B' read at the high gain), phase, photo
    "DDBB": ("ddBB", "rggb", "chelsea"),
    "DBBD": ("dBBd", "gbrg", "astronaut"),
    "BBDD": ("BBdd", "rggb", "coffee"),
    "BDDB": ("BddB", "gbrg", "motorcycle_left"),
}
PLAIN = "PLAIN"
OPTIONS = {"off": [], "preview": ["--dual-iso-preview"], "full": ["--dual-iso"],
           "preview_badpix": ["--dual-iso-preview", "--bad-pix"], "full_badpix": ["--dual-iso", "--bad-pix"]}
REJECTIONS = ("Bright/dark detection error\n", "Interlacing method not supported\n",
              "Doesn't look like interlaced ISO\n")


@pytest.fixture(scope="module")
def rendered(tmp_path_factory):
    """Every DNG of the source read once under each option, one at a time,
    with what the process printed while it rendered."""
    src = tmp_path_factory.mktemp("dualisosrc")
    common = ["--width", str(W), "--height", str(H), "--frames", "1", "--audio", "none"]
    jobs = [[binary("rvfgen"), "--name", name, *common, "--photo", photo, "--dual-iso", pattern,
             "--phase", phase, "--ramp", "8", "--truth", "1", *SENSOR, str(src)]
            for name, (pattern, phase, photo) in DUAL.items()]
    jobs.append([binary("rvfgen"), "--name", PLAIN, *common, "--photo", "chelsea", str(src)])
    procs = [subprocess.Popen(j, stdout=subprocess.PIPE, stderr=subprocess.STDOUT) for j in jobs]
    for p in procs:
        out = p.communicate(timeout=300)[0]
        assert p.returncode == 0, out
    out_dir = tmp_path_factory.mktemp("dualisodng")
    result = {"source": str(src)}
    for option, args in OPTIONS.items():
        with mounted(str(src), *args, cwd=str(out_dir)) as m:
            for name in [*DUAL, PLAIN]:
                before = len(m.log())
                with open(m.p(f"{name}.RVF", f"{name}_000000.dng"), "rb") as f:
                    data = f.read()
                path = out_dir / f"{name}_{option}.dng"
                path.write_bytes(data)
                result[option, name] = (data, m.log()[before:], path)
    return result


def truth_mosaic(source, name, phase):
    """The noiseless frame on the low-ISO scale, above black: the truth's
    camera RGB sampled by the mosaic (GBRG is RGGB one row down)."""
    data = open(os.path.join(source, f"{name}_truth_000000.ppm"), "rb").read()
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+65535\s", data)
    assert m and (int(m.group(1)), int(m.group(2))) == (W, H)
    rgb = np.frombuffer(data[m.end():], ">u2").reshape(H, W, 3).astype(np.float64)
    y, x = np.mgrid[0:H, 0:W]
    y = y + (phase == "gbrg")
    colour = np.where((y % 2 == 0) & (x % 2 == 0), 0, np.where((y % 2 == 1) & (x % 2 == 1), 2, 1))
    return np.take_along_axis(rgb, colour[..., None], axis=2)[..., 0] - BLACK


def dng_samples(data):
    return np.frombuffer(data[65536:], "<u2").reshape(H, W)


def read_pgm(data):
    m = re.match(rb"P5\s+(\d+)\s+(\d+)\s+65535\s", data)
    assert m and (int(m.group(1)), int(m.group(2))) == (W, H), data[:20]
    return np.frombuffer(data[m.end():m.end() + W * H * 2], ">u2").reshape(H, W)


def judge(path, samples, black, white, tmp_path):
    """exiftool, LibRaw and dcraw on one DNG: structure, levels, geometry and
    the samples bit for bit."""
    require("exiftool", "libimage-exiftool-perl")
    require("raw-identify", "libraw-bin")
    require("unprocessed_raw", "libraw-bin")
    require("dcraw", "dcraw")
    v = subprocess.run(["exiftool", "-validate", "-warning", "-error", "-a", str(path)],
                       capture_output=True, text=True, check=True).stdout
    assert re.search(r"Validate\s+: OK\n", v), v
    levels = subprocess.run(["exiftool", "-n", "-s3", "-BlackLevel", "-WhiteLevel", str(path)],
                            capture_output=True, text=True, check=True).stdout.split()
    assert [int(float(x)) for x in levels] == [black, white]
    ident = subprocess.run(["raw-identify", "-v", str(path)], capture_output=True, text=True, check=True).stdout
    assert re.search(rf"Image size:\s+{W} x {H}\n", ident)
    assert "Filter pattern: RGGBRGGBRGGBRGGB" in ident
    assert f"black: {black}\n" in ident
    dv = subprocess.run(["dcraw", "-v", "-4", "-c", str(path)], stdout=subprocess.DEVNULL,
                        stderr=subprocess.PIPE, text=True, check=True).stderr
    assert f"darkness {black}, saturation {white}" in dv
    out = subprocess.run(["dcraw", "-D", "-4", "-c", str(path)], capture_output=True, check=True).stdout
    np.testing.assert_array_equal(read_pgm(out), samples)
    copy = tmp_path / "libraw.dng"
    shutil.copyfile(path, copy)
    subprocess.run(["unprocessed_raw", str(copy)], capture_output=True, check=True)
    np.testing.assert_array_equal(read_pgm((tmp_path / "libraw.dng.pgm").read_bytes()), samples)


def check_reconstruction_log(log, pattern, phase):
    """The findings the full reconstruction prints, tied to one another: a
    GBRG frame is analysed one row down, so its row classes count from row 1."""
    shown = pattern[1:] + pattern[0] if phase == "gbrg" else pattern
    assert f"ISO pattern     : {shown} {phase.upper()}\n" in log, log
    assert "Noise levels    : 8.00 8.00 8.00 8.00 (14-bit)\n" in log
    assert "Noise level     : 8.00 (20-bit), ideally 8.00\n" in log
    white, white_bright = map(int, re.search(r"^White levels    : (\d+) (\d+)\n", log, re.M).groups())
    assert BLACK < white <= 16383 and BLACK < white_bright <= 16383
    ev, percent = re.search(r"^ISO difference  : (\d+\.\d\d) EV \((\d+)\)\n", log, re.M).groups()
    assert abs(float(ev) - math.log2(GAIN)) < 0.05 and abs(int(percent) - 100 * GAIN) < 25
    assert re.search(r"^Black delta     : -?\d+\.\d\d\n", log, re.M)
    dr = math.log2((white - BLACK) * 64) - (6 + 3)
    dr_b = math.log2((white_bright - BLACK) * 64) - (6 + 3)
    theory = re.search(r"^Dynamic range   : (\S+) \(\+\) (\S+) => (\S+) EV \(in theory\)\n", log, re.M).groups()
    assert [float(t) for t in theory] == pytest.approx([dr, dr_b, dr_b + float(ev)], abs=0.011)
    cooked = float(re.search(r"^Dynamic range   : (\S+) EV \(cooked\)\n", log, re.M).group(1))
    assert cooked == pytest.approx(math.log2((white - BLACK) * 64) - 3, abs=0.006)
    assert not any(r in log for r in REJECTIONS)


@pytest.mark.parametrize("option", ["preview", "full"])
@pytest.mark.parametrize("name", list(DUAL))
def test_dual_iso_frames_are_merged_and_judged(rendered, option, name, tmp_path):
    pattern, phase, _ = DUAL[name]
    data, log, path = rendered[option, name]
    if option == "preview":
        assert log == ""            # the quick merge prints nothing when it succeeds
    else:
        check_reconstruction_log(log, pattern, phase)
    samples = dng_samples(data)
    judge(path, samples, 4 * BLACK, 4 * WHITE, tmp_path)
    if option == "preview":
        assert not np.any(samples % 4)

    # The bright rows now hold the dark exposure's scale: well-exposed samples
    # that the high gain did not clip agree with the truth.
    truth = truth_mosaic(rendered["source"], name, phase)
    raw, _ = rvf_read.frame(os.path.join(rendered["source"], f"{name}.RVF"), 0)
    bright = np.array([c == "B" for c in pattern])[np.arange(H) % 4][:, None] & np.ones((1, W), bool)
    mid = bright & (truth > 200) & (raw < WHITE - 500)
    mid[:8] = mid[-8:] = False
    estimate = samples / 4.0 - BLACK
    assert mid.sum() > 10000
    assert np.median(estimate[mid] / truth[mid]) == pytest.approx(1.0, abs=0.03)


@pytest.mark.parametrize("option", ["preview", "full"])
def test_ordinary_recording_is_rejected_and_renders_as_without_the_option(rendered, option):
    data, log, _ = rendered[option, PLAIN]
    if option == "preview":
        assert log == "Could not detect dual ISO interlaced lines\n"
    else:
        lines = log.splitlines(keepends=True)
        assert lines and lines[-1] in REJECTIONS, log
        findings = ("ISO pattern     : ", "White levels    : ", "Noise levels    : ")
        assert all(line.startswith(findings) for line in lines[:-1]), log
    off, off_log, _ = rendered["off", PLAIN]
    assert off_log == ""
    assert data == off
    raw, meta = rvf_read.frame(os.path.join(rendered["source"], f"{PLAIN}.RVF"), 0)
    assert rvf_read.levels(meta) == (BLACK, WHITE)
    np.testing.assert_array_equal(dng_samples(data), raw)


def rms(e):
    return float(np.sqrt(np.mean(e * e)))


@pytest.mark.parametrize("name", list(DUAL))
def test_full_reconstruction_is_closer_to_the_truth_in_the_shadows(rendered, name):
    """RMS error against the truth where it lies 8 to 12 stops below white:
    the low-ISO rows and the high-ISO rows of the recorded frame alone, and
    the full reconstruction over every sample. Its gain over the low-ISO
    rows must reach a generous share of the high-ISO rows' gain (the
    benchmark asks 0.7 on larger frames)."""
    pattern, phase, _ = DUAL[name]
    truth = truth_mosaic(rendered["source"], name, phase)
    raw, _ = rvf_read.frame(os.path.join(rendered["source"], f"{name}.RVF"), 0)
    raw = raw.astype(np.float64) - BLACK
    scale = WHITE - BLACK
    band = (truth >= scale / 4096) & (truth < scale / 256)
    band[:8] = band[-8:] = False
    band[:, :8] = band[:, -8:] = False
    bright = np.array([c == "B" for c in pattern])[np.arange(H) % 4][:, None]
    low = rms((raw - truth)[band & ~bright])
    high = rms((raw / GAIN - truth)[band & bright])
    results = {}
    for option in ("preview", "full"):
        estimate = dng_samples(rendered[option, name][0]) / 4.0 - BLACK
        results[option] = rms((estimate - truth)[band])
    gain_high = math.log2(low / high)
    gain_full = math.log2(low / results["full"])
    print(f"{name} {phase}: shadow RMS DN low {low:.2f} high {high:.2f} preview {results['preview']:.2f} "
          f"full {results['full']:.2f}; share of the high-ISO gain {gain_full / gain_high:.2f}")
    assert band.sum() > 50000
    assert gain_high > 0.8
    assert results["full"] < low
    assert gain_full >= 0.4 * gain_high


@pytest.mark.parametrize("option", ["preview", "full"])
@pytest.mark.parametrize("name", ["DDBB", "BDDB"])
def test_bad_pixel_repair_leaves_the_dual_iso_merge_as_it_was(rendered, option, name):
    """Bad-pixel repair before the dual-ISO step compares rows of the same
    exposure only: on a frame without defects it changes a few isolated
    samples, never whole rows. Comparing rows of the two exposures flagged
    bright-row samples against dark-row neighbours, moved the exposure match
    and gave horizontal colour streaks over a third of the rows."""
    plain = dng_samples(rendered[option, name][0]).astype(np.float64)
    repaired = dng_samples(rendered[f"{option}_badpix", name][0]).astype(np.float64)
    changed = np.abs(repaired - plain) > 0.01 * np.maximum(plain, 1.0)
    rows = changed.mean(axis=1)
    print(f"{name} {option}: samples changed by more than 1 %: {changed.mean():.5f}, "
          f"worst row {rows.max():.4f}, rows with more than 2 %: {int((rows > 0.02).sum())}")
    assert changed.mean() < 0.002
    assert (rows > 0.02).sum() == 0
