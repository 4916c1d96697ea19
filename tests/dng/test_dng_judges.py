"""DNG files made of our header and known samples, judged by raw readers that
no one here wrote: exiftool, LibRaw (raw-identify, unprocessed_raw,
dcraw_emu), dcraw, darktable and RawTherapee.

Two kinds of fixture: synthetic frames of random 14-bit samples (identification,
levels and bit-exact samples), and the astronaut photo rendered into a camera's
own space (linear sRGB -> XYZ D65 -> camera RGB through the camera's D65
ColorMatrix) and mosaiced RGGB, with a custom white balance equal to the
camera's response to D65. A raw converter that develops such a DNG with its
matrices and AsShotNeutral must give the photo back, and its grey patch grey.
"""
import json
import os
import re
import shutil
import subprocess

import numpy as np
import pytest
import skimage.io
from PIL import Image

BUILD_DIR = os.environ.get("RVFFS_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
DNGWRITE = os.path.join(BUILD_DIR, "dngwrite")
PHOTO = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png"

BLACK = 2048
WHITE = 15000

# linear sRGB to XYZ (D65)
SRGB_TO_XYZ = np.array([[0.412453, 0.357580, 0.180423],
                        [0.212671, 0.715160, 0.072169],
                        [0.019334, 0.119193, 0.950227]])

# ColorMatrix2 (XYZ to camera, D65) of the cameras the photo is rendered for,
# as published for these sensors.
COLOR_MATRIX2 = {
    "Canon EOS 5D Mark III": [6722, -635, -963, -4287, 12460, 2028, -908, 2162, 5668],
    "Canon EOS 600D": [6461, -907, -882, -4300, 12184, 2378, -819, 1944, 5931],
}

# exiftool -validate warnings that the files may show, with the reason they
# are acceptable. exiftool 12.57 reports none for the headers written here.
KNOWN_WARNINGS = {}

GREY = (slice(32, 96), slice(32, 96))          # the grey patch of the photo
GREY_INNER = (slice(40, 88), slice(40, 88))    # away from its demosaiced edges


def tool(name, package):
    path = shutil.which(name)
    if not path:
        pytest.fail(f"{name} is not installed (Debian package {package})")
    return path


def run(*args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, timeout=300, **kwargs)


def dngwrite(samples, path, **meta):
    """Writes samples (uint16, rows x columns) as a DNG through our header."""
    if not os.access(DNGWRITE, os.X_OK):
        pytest.fail(f"{DNGWRITE} is not built (target dngwrite)")
    raw = str(path) + ".raw"
    samples.astype("<u2").tofile(raw)
    height, width = samples.shape
    args = [f"width={width}", f"height={height}"] + [f"{k}={v}" for k, v in meta.items()]
    run(DNGWRITE, raw, str(path), *args)
    os.unlink(raw)
    return str(path)


def read_pgm(data):
    magic, size, maxval, pixels = data.split(b"\n", 3)
    assert magic == b"P5" and maxval == b"65535"
    width, height = map(int, size.split())
    return np.frombuffer(pixels[: width * height * 2], ">u2").reshape(height, width)


def psnr(image, truth, border=10):
    d = (image - truth)[border:-border, border:-border]
    return 10 * np.log10(1.0 / np.mean(d * d))


def srgb_decode(c):
    return np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)


# ---------------------------------------------------------------- fixtures

SYNTHETIC = {
    # name: (DNG metadata, active area y1, x1, y2, x2)
    "full": ({"camera": "Canon EOS 5D Mark III", "lens": "EF24-105mm f/4L IS USM", "iso": 400,
              "shutter_us": 20000, "aperture": 280, "focal_length": 50, "focal_distance": 3,
              "fps_num": 30000, "fps_den": 1001, "frame": 1800, "rtci": "124,0,31,23,59,50",
              "vidf_us": 15250000, "serial": "093021004711",
              "reel": "/A.RVF", "wb_mode": 6, "gains": "2048,1024,1600"}, (0, 0, 128, 256)),
    "margins": ({"camera": "Canon EOS 7D", "active": "2,4,126,252", "crop": "8,6", "wb_mode": 3,
                 "fps": 23.976}, (2, 4, 126, 252)),
}


@pytest.fixture(scope="module", params=sorted(SYNTHETIC))
def synthetic(request, tmp_path_factory):
    meta, area = SYNTHETIC[request.param]
    rng = np.random.default_rng(7)
    samples = rng.integers(0, 16384, size=(128, 256), dtype=np.uint16)
    samples[0, :4] = [0, BLACK, WHITE, 16383]
    path = tmp_path_factory.mktemp("synthetic") / f"{request.param}.dng"
    dngwrite(samples, path, black=BLACK, white=WHITE, **meta)
    return {"path": str(path), "samples": samples, "meta": meta, "area": area}


def render_photo(camera):
    """The photo in linear sRGB with a grey patch, and its mosaic in the
    camera's space; returns (truth, camera image, mosaic, D65 neutral)."""
    srgb = np.asarray(Image.open(PHOTO).convert("RGB"), dtype=np.float64) / 255.0
    truth = srgb_decode(srgb)
    truth[GREY] = 0.18
    cm2 = np.array(COLOR_MATRIX2[camera]).reshape(3, 3) / 10000.0
    to_camera = cm2 @ SRGB_TO_XYZ
    neutral = to_camera @ np.ones(3)             # camera response to D65 white
    cam = np.clip(truth @ to_camera.T / neutral.max(), 0.0, 1.0)
    mosaic = np.empty(cam.shape[:2])
    mosaic[0::2, 0::2] = cam[0::2, 0::2, 0]
    mosaic[0::2, 1::2] = cam[0::2, 1::2, 1]
    mosaic[1::2, 0::2] = cam[1::2, 0::2, 1]
    mosaic[1::2, 1::2] = cam[1::2, 1::2, 2]
    samples = np.round(BLACK + mosaic * (WHITE - BLACK)).astype(np.uint16)
    return truth, cam, samples, neutral / neutral[1]


@pytest.fixture(scope="module", params=sorted(COLOR_MATRIX2))
def photo(request, tmp_path_factory):
    camera = request.param
    truth, cam, samples, neutral = render_photo(camera)
    gains = np.round(neutral * 10000).astype(int)
    directory = tmp_path_factory.mktemp("photo")
    path = dngwrite(samples, directory / "astronaut.dng", camera=camera, black=BLACK, white=WHITE,
                    wb_mode=6, gains=",".join(map(str, gains)))
    return {"path": path, "dir": directory, "truth": truth, "cam": cam, "samples": samples,
            "camera": camera}


# ------------------------------------------------------------------ checks

def validate(path):
    exiftool = tool("exiftool", "libimage-exiftool-perl")
    out = run(exiftool, "-validate", "-warning", "-error", "-a", path).stdout.decode()
    errors = [line for line in out.splitlines() if line.startswith("Error")]
    warnings = [line.split(":", 1)[1].strip() for line in out.splitlines() if line.startswith("Warning")]
    assert not errors, out
    assert set(warnings) <= set(KNOWN_WARNINGS), out
    if not warnings:
        assert re.search(r"^Validate\s+: OK$", out, re.M), out


def test_exiftool_validates_synthetic(synthetic):
    validate(synthetic["path"])


def test_exiftool_validates_photo(photo):
    validate(photo["path"])


def test_exiftool_reads_metadata(tmp_path):
    exiftool = tool("exiftool", "libimage-exiftool-perl")
    meta, _ = SYNTHETIC["full"]
    path = dngwrite(np.full((128, 256), 3000, np.uint16), tmp_path / "meta.dng", black=BLACK, white=WHITE, **meta)
    tags = json.loads(run(exiftool, "-j", "-n", "-a", path).stdout)[0]
    expected = {
        "Make": "Canon", "Model": "Canon EOS 5D Mark III", "UniqueCameraModel": "Canon EOS 5D Mark III",
        "Software": "RVFFS", "ModifyDate": "2024:02:01 00:00:05", "ImageWidth": 256, "ImageHeight": 128,
        "BitsPerSample": 16, "PhotometricInterpretation": 32803, "CFAPattern2": "0 1 1 2",
        "CFARepeatPatternDim": "2 2", "BlackLevel": BLACK, "WhiteLevel": WHITE, "ActiveArea": "0 0 128 256",
        "DefaultCropSize": "256 128", "AsShotNeutral": "2 1 1.5625", "CalibrationIlluminant1": 17,
        "CalibrationIlluminant2": 21, "ReelName": "/A.RVF", "ExposureTime": 0.02, "FNumber": 2.8, "ISO": 400,
        "FocalLength": 50, "SubjectDistance": 3, "LensModel": "EF24-105mm f/4L IS USM", "DNGVersion": "1 4 0 0",
        "StripOffsets": 65536, "StripByteCounts": 256 * 128 * 2, "FocalPlaneResolutionUnit": 2,
        "DateTimeOriginal": "2024:02:01 00:00:05", "SubSecTimeOriginal": 250, "SerialNumber": "093021004711",
    }
    for key, value in expected.items():
        assert tags.get(key) == value, (key, tags.get(key))
    assert tags["FrameRate"] == pytest.approx(30000 / 1001)
    # frame 1800 at 30000/1001, drop-frame: 00:01:02, frame 2
    assert tags["TimeCodes"] == "82.02.01.00.00.00.00.00"
    timecode = run(exiftool, "-s3", "-TimeCodes", path).stdout.decode().strip()
    assert timecode == "00:01:02.02", timecode
    # Both serial number tags, the DNG one in IFD0 and the EXIF one.
    groups = json.loads(run(exiftool, "-j", "-G1", "-a", "-SerialNumber", "-CameraSerialNumber", path).stdout)[0]
    assert groups.get("IFD0:CameraSerialNumber") == "093021004711", groups
    assert groups.get("ExifIFD:SerialNumber") == "093021004711", groups
    composite = run(exiftool, "-s3", "-SubSecDateTimeOriginal", path).stdout.decode().strip()
    assert composite == "2024:02:01 00:00:05.250", composite


def test_libraw_identifies(synthetic):
    raw_identify = tool("raw-identify", "libraw-bin")
    out = run(raw_identify, "-v", synthetic["path"]).stdout.decode()
    y1, x1, y2, x2 = synthetic["area"]
    camera = synthetic["meta"]["camera"]
    assert re.search(rf"^Camera: {re.escape(camera)}\b", out, re.M), out
    assert re.search(r"^Normalized Make/Model: =Canon/", out, re.M), out
    assert "Full size:    256 x 128" in out
    assert f"Image size:   {x2 - x1} x {y2 - y1}" in out
    assert "Filter pattern: RGGBRGGBRGGBRGGB" in out
    assert re.search(rf"^black: {BLACK}$", out, re.M), out


def test_dcraw_identifies(synthetic):
    dcraw = tool("dcraw", "dcraw")
    out = run(dcraw, "-i", "-v", synthetic["path"]).stdout.decode()
    y1, x1, y2, x2 = synthetic["area"]
    assert f"Camera: {synthetic['meta']['camera']}" in out
    assert "Full size:    256 x 128" in out
    assert f"Image size:   {x2 - x1} x {y2 - y1}" in out
    assert "Filter pattern: RG/GB" in out
    # The levels dcraw develops with.
    err = run(dcraw, "-v", "-c", "-4", synthetic["path"]).stderr.decode()
    assert f"Scaling with darkness {BLACK}, saturation {WHITE}," in err, err


def test_unprocessed_raw_returns_samples(synthetic, tmp_path):
    unprocessed_raw = tool("unprocessed_raw", "libraw-bin")
    copy = tmp_path / "frame.dng"
    shutil.copy(synthetic["path"], copy)
    run(unprocessed_raw, str(copy))
    with open(str(copy) + ".pgm", "rb") as f:
        got = read_pgm(f.read())
    np.testing.assert_array_equal(got, synthetic["samples"])


def test_dcraw_returns_active_samples(synthetic):
    dcraw = tool("dcraw", "dcraw")
    got = read_pgm(run(dcraw, "-D", "-4", "-c", synthetic["path"]).stdout)
    y1, x1, y2, x2 = synthetic["area"]
    np.testing.assert_array_equal(got, synthetic["samples"][y1:y2, x1:x2])


def scaled(samples):
    """Samples over the black level, with the white level at 65535."""
    return np.clip((samples.astype(np.float64) - BLACK) * 65535.0 / (WHITE - BLACK), 0, 65535)


def test_levels_and_cfa_as_developed(synthetic, tmp_path):
    """Without demosaic or white balance both readers scale each sample by our
    black and white levels and keep it in the channel of its CFA colour."""
    dcraw = tool("dcraw", "dcraw")
    dcraw_emu = tool("dcraw_emu", "libraw-bin")
    y1, x1, y2, x2 = synthetic["area"]
    want = scaled(synthetic["samples"][y1:y2, x1:x2])

    doc = read_pgm(run(dcraw, "-d", "-4", "-r", "1", "1", "1", "1", "-t", "0", "-c", synthetic["path"]).stdout)
    assert np.abs(doc - want).max() <= 1.0

    out = tmp_path / "mosaic.tiff"
    run(dcraw_emu, "-disinterp", "-o", "0", "-4", "-r", "1", "1", "1", "1", "-t", "0", "-c", "0", "-H", "0",
        "-T", "-Z", str(out), synthetic["path"])
    rgb = skimage.io.imread(str(out)).astype(np.float64)
    channel = np.empty(want.shape, dtype=int)
    channel[0::2, 0::2], channel[0::2, 1::2], channel[1::2, 0::2], channel[1::2, 1::2] = 0, 1, 1, 2
    got = np.take_along_axis(rgb, channel[..., None], axis=2)[..., 0]
    assert np.abs(got - want).max() <= 1.0
    others = rgb.sum(axis=2) - got
    assert not others.any(), "samples outside their CFA channel"


def check_developed(name, linear, truth, min_psnr):
    """The developed image, fitted by one exposure factor, against the photo."""
    scale = (linear * truth).sum() / (linear * linear).sum()
    quality = psnr(linear * scale, truth)
    grey = linear[GREY_INNER].reshape(-1, 3).mean(axis=0)
    print(f"{name}: PSNR {quality:.2f} dB, exposure factor {scale:.4f}, grey {grey / grey[1]}")
    assert 0.9 < scale < 1.1, scale
    assert quality > min_psnr, quality
    np.testing.assert_allclose(grey / grey[1], 1.0, atol=0.01)


def test_dcraw_emu_demosaic_in_camera_space(photo):
    """testing.md's measuring flags: camera space, no white balance."""
    dcraw_emu = tool("dcraw_emu", "libraw-bin")
    out = photo["dir"] / "camera.tiff"
    out.unlink(missing_ok=True)
    run(dcraw_emu, "-q", "3", "-o", "0", "-4", "-T", "-W", "-r", "1", "1", "1", "1", "-t", "0", "-c", "0",
        "-H", "0", "-Z", str(out), photo["path"])
    cam = skimage.io.imread(str(out)).astype(np.float64) / 65535.0
    quality = psnr(cam, photo["cam"])
    print(f"dcraw_emu AHD camera space: PSNR {quality:.2f} dB")
    assert quality > 33.0


def test_dcraw_emu_develops_photo(photo):
    dcraw_emu = tool("dcraw_emu", "libraw-bin")
    out = photo["dir"] / "srgb.tiff"
    out.unlink(missing_ok=True)
    run(dcraw_emu, "-q", "3", "-w", "-o", "1", "-4", "-T", "-W", "-t", "0", "-c", "0", "-H", "0",
        "-Z", str(out), photo["path"])
    linear = skimage.io.imread(str(out)).astype(np.float64) / 65535.0
    check_developed(f"dcraw_emu {photo['camera']}", linear, photo["truth"], 31.0)


def test_darktable_develops_photo(photo):
    darktable = tool("darktable-cli", "darktable")
    out = photo["dir"] / "darktable.tif"
    out.unlink(missing_ok=True)
    config = photo["dir"] / "darktable-config"
    # The "none" workflow applies no filmic or exposure module, so the linear
    # Rec.709 export is the white-balanced, colour-converted scene.
    run(darktable, photo["path"], str(out), "--icc-type", "LIN_REC709", "--apply-custom-presets", "false",
        "--core", "--configdir", str(config), "--cachedir", str(config), "--library", ":memory:",
        "--conf", "plugins/imageio/format/tiff/bpp=32", "--conf", "plugins/imageio/format/tiff/compress=0",
        "--conf", "plugins/darkroom/workflow=none")
    linear = skimage.io.imread(str(out)).astype(np.float64)
    check_developed(f"darktable {photo['camera']}", linear, photo["truth"], 31.0)


def test_rawtherapee_develops_photo(photo):
    rawtherapee = tool("rawtherapee-cli", "rawtherapee")
    out = photo["dir"] / "rawtherapee.tif"
    out.unlink(missing_ok=True)
    run(rawtherapee, "-Y", "-q", "-t", "-b16", "-o", str(out), "-c", photo["path"])
    # sRGB-encoded, 4 pixels cut on every side (the grey patch stays inside
    # the measured window).
    linear = srgb_decode(skimage.io.imread(str(out)).astype(np.float64) / 65535.0)
    truth = photo["truth"][4:-4, 4:-4]
    assert linear.shape == truth.shape
    check_developed(f"rawtherapee {photo['camera']}", linear, truth, 31.0)
