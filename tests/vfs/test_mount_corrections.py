"""Raw corrections through the mount: frames from real photos with one kind
of planted defect each (tools/plant_defects.py keeps the ground truth),
wrapped into recordings, rendered with the matching option on and scored
against the truth. Also: with every option off the samples are exactly the
recorded ones, and a setting changed while mounted applies to the frames
rendered afterwards."""
import os
import subprocess
import sys
import time

import pytest

from rvffs_mount import SOURCE_DIR, binary, mounted, require

PLANT = os.path.join(SOURCE_DIR, "tools", "plant_defects.py")


@pytest.fixture(scope="module")
def defects(tmp_path_factory):
    root = tmp_path_factory.mktemp("defects")
    subprocess.run(["/usr/bin/python3", PLANT, "make", "--photo", "astronaut", "--defect", "all",
                    "--out", str(root / "planted")], check=True, capture_output=True, timeout=300)
    src = root / "src"
    src.mkdir()
    for kind in sorted(os.listdir(root / "planted")):
        d = root / "planted" / kind
        meta = read_meta(d)
        args = [binary("rvfwrap"), "--width", meta["width"], "--height", meta["height"], "--repeat", "2"]
        if "camera_model" in meta:
            args += ["--camera-model", meta["camera_model"], "--raw-width", meta["raw_width"],
                     "--raw-height", meta["raw_height"], "--pan", f"{meta['pan_x']},{meta['pan_y']}"]
        subprocess.run([*args, str(src / f"{kind.upper()}.RVF"), str(d / "defect.raw")], check=True,
                       capture_output=True)
    return root


def read_meta(directory):
    meta = {}
    for line in open(os.path.join(directory, "meta.txt")):
        key, value = line.split(None, 1)
        meta[key] = value.strip()
    return meta


def render(m, kind, frame, out):
    with open(m.p(f"{kind.upper()}.RVF", f"{kind.upper()}_{frame:06d}.dng"), "rb") as f:
        data = f.read()
    out.write_bytes(data[65536:])
    return data


def score(planted, kind, corrected=None, bias=None):
    args = ["/usr/bin/python3", PLANT, "score", "--dir", str(planted / kind)]
    args += ["--corrected", str(corrected)] if corrected else ["--bias", str(bias)]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    return {k: float(v) for k, v in (line.split() for line in out.splitlines())}


CASES = [
    # defect, options, check on the scores
    ("badpix", ["--bad-pix"], lambda s: s["hot_mae_after"] < s["hot_mae_before"] / 20
     and s["cold_mae_after"] < s["cold_mae_before"] / 10 and s["clean_changed_fraction"] < 1e-4),
    ("badpix", ["--really-bad-pix"], lambda s: s["hot_mae_after"] < s["hot_mae_before"] / 20
     and s["cold_mae_after"] < s["cold_mae_before"] / 10 and s["clean_changed_fraction"] < 1e-3),
    ("focus", [], lambda s: s["focus_mae_after"] < s["focus_mae_before"] / 2
     and s["clean_changed_fraction"] == 0),
    ("chroma", ["--cs2x2"], lambda s: s["colour_noise_after"] < 0.7 * s["colour_noise_before"]),
    ("chroma", ["--cs3x3"], lambda s: s["colour_noise_after"] < 0.6 * s["colour_noise_before"]),
    ("chroma", ["--cs5x5"], lambda s: s["colour_noise_after"] < 0.5 * s["colour_noise_before"]),
    ("stripes", ["--stripes"], lambda s: s["stripe_gain_error_after_pct"] < 0.2),
    ("fpn", ["--fix-pattern-noise"], lambda s: s["column_offset_rms_after"] < s["column_offset_rms_before"] / 1.5
     and s["row_offset_rms_after"] < s["row_offset_rms_before"] / 1.5),
]


@pytest.mark.parametrize("kind,options,check", CASES, ids=[f"{c[0]}{''.join(c[1])}" for c in CASES])
def test_correction_repairs_its_defect(defects, kind, options, check, tmp_path):
    planted = defects / "planted"
    # The focus-pixel map is looked up in the working directory.
    with mounted(str(defects / "src"), *options, cwd=str(planted / kind)) as m:
        render(m, kind, 0, tmp_path / "corrected.raw")
    s = score(planted, kind, corrected=tmp_path / "corrected.raw")
    print(kind, options, s)
    assert check(s), s


def test_with_every_option_off_samples_are_as_recorded(defects, tmp_path):
    planted = defects / "planted"
    # No focus-pixel map in this working directory: nothing may change.
    with mounted(str(defects / "src"), cwd=str(tmp_path)) as m:
        for kind in ("badpix", "focus", "chroma", "stripes", "fpn"):
            render(m, kind, 0, tmp_path / "out.raw")
            assert (tmp_path / "out.raw").read_bytes() == (planted / kind / "defect.raw").read_bytes(), kind


def test_deflicker_baseline_exposure(defects, tmp_path):
    require("exiftool", "libimage-exiftool-perl")
    planted = defects / "planted"
    target = read_meta(planted / "flicker")["target"]
    with mounted(str(defects / "src"), f"--deflicker={target}") as m:
        dng = render(m, "flicker", 0, tmp_path / "out.raw")
    (tmp_path / "f.dng").write_bytes(dng)
    value = subprocess.run(["exiftool", "-s3", "-n", "-BaselineExposure", str(tmp_path / "f.dng")],
                           capture_output=True, text=True, check=True).stdout.strip()
    expected = score(planted, "flicker", bias=0)["bias_expected"]
    assert abs(float(value) - expected / 10000) < 1e-4, (value, expected)
    s = score(planted, "flicker", bias=round(float(value) * 10000))
    assert abs(s["restored_level_ratio"] - 1) < 0.01


def test_setting_changed_while_mounted_applies_to_later_frames(defects, tmp_path):
    planted = defects / "planted"
    with mounted(str(defects / "src"), cwd=str(tmp_path)) as m:
        render(m, "badpix", 0, tmp_path / "before.raw")
        assert m.web("/set_value", data="badpix=1") == (200, b'{"success": true}')
        render(m, "badpix", 1, tmp_path / "after.raw")
    assert (tmp_path / "before.raw").read_bytes() == (planted / "badpix" / "defect.raw").read_bytes()
    s = score(planted, "badpix", corrected=tmp_path / "after.raw")
    assert s["hot_mae_after"] < s["hot_mae_before"] / 20
