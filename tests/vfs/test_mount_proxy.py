"""NAME_PROXY.avi through a real mount, for recordings made by rvfgen from
real photos: ffprobe's streams, ffmpeg's frame at a seek time against the
frame's own development (develop_frame) and against dcraw's development of
the frame's DNG (mean CIELAB dE2000 under 3), the audio in step with the
WAV, mpv playing it to the end, the size at stat against the bytes read, and
the proxy setting's sizes."""
import json
import os
import re
import shutil
import subprocess

import numpy as np
import pytest
import skimage.color

from rvffs_mount import binary, mounted, require

RECORDINGS = {
    # name: photo, frame rate, frames
    "ASTRO": ("astronaut", "25000/1000", 30),
    "COFFEE": ("coffee", "30000/1001", 24),
}
WIDTH, HEIGHT = 640, 360

SRGB_TO_XYZ = np.array([[0.412453, 0.357580, 0.180423],
                        [0.212671, 0.715160, 0.072169],
                        [0.019334, 0.119193, 0.950227]])


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    src = tmp_path_factory.mktemp("proxy")
    for name, (photo, fps, frames) in RECORDINGS.items():
        subprocess.run([binary("rvfgen"), "--name", name, "--width", str(WIDTH), "--height", str(HEIGHT),
                        "--frames", str(frames), "--fps", fps, "--bits", "14", "--photo", photo, "--audio", "tone",
                        str(src)], check=True, capture_output=True, timeout=300)
    return src


@pytest.fixture(scope="module")
def mount(source):
    with mounted(str(source)) as m:
        yield m


def proxy(m, name):
    return m.p(f"{name}.RVF", f"{name}_PROXY.avi")


def probe(path):
    require("ffprobe", "ffmpeg")
    out = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_streams", "-show_format", "-count_frames",
                          path], capture_output=True, check=True, timeout=300).stdout
    return json.loads(out)


def frame_at(path, t, width, height):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-ss", str(t), "-i", path, "-map", "0:v", "-frames:v", "1",
                          "-f", "rawvideo", "-pix_fmt", "uyvy422", "-"], capture_output=True, check=True).stdout
    assert len(raw) == width * height * 2
    return np.frombuffer(raw, np.uint8).reshape(height, width * 2)


def uyvy_to_rgb(uyvy):
    """Limited-range Rec. 601 (the matrix players take for pictures of at most
    576 lines) to R'G'B' in [0, 1]."""
    u, y0, v, y1 = (uyvy[:, i::4].astype(np.float64) for i in range(4))
    y = np.empty((uyvy.shape[0], uyvy.shape[1] // 2))
    y[:, 0::2], y[:, 1::2] = y0, y1
    cb = np.repeat(u, 2, axis=1) - 128
    cr = np.repeat(v, 2, axis=1) - 128
    y = (y - 16) / 219
    cb, cr = cb / 224, cr / 224
    r = y + 1.402 * cr
    b = y + 1.772 * cb
    g = (y - 0.299 * r - 0.114 * b) / 0.587
    return np.clip(np.stack([r, g, b], axis=2), 0, 1)


def rgb_to_uyvy(rgb):
    """R'G'B' in [0, 1] to limited-range Rec. 601 UYVY, each pair of pixels
    with the mean of their chroma."""
    r, g, b = rgb[..., 0], rgb[..., 1], rgb[..., 2]
    y = 0.299 * r + 0.587 * g + 0.114 * b
    cb = (b - y) / 1.772
    cr = (r - y) / 1.402
    out = np.empty((rgb.shape[0], rgb.shape[1] * 2))
    out[:, 1::2] = 16 + 219 * y
    out[:, 0::4] = 128 + 224 * (cb[:, 0::2] + cb[:, 1::2]) / 2
    out[:, 2::4] = 128 + 224 * (cr[:, 0::2] + cr[:, 1::2]) / 2
    return np.clip(np.round(out), 0, 255).astype(np.uint8)


def rec709_decode(v):
    return np.where(v < 4.5 * 0.018, v / 4.5, ((v + 0.099) / 1.099) ** (1 / 0.45))


def lab(encoded):
    return skimage.color.xyz2lab(rec709_decode(np.clip(encoded, 0, 1)) @ SRGB_TO_XYZ.T)


def read_ppm(data):
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    w, h, maxval = int(m.group(1)), int(m.group(2)), int(m.group(3))
    dtype = ">u2" if maxval > 255 else "u1"
    pixels = np.frombuffer(data[m.end():m.end() + w * h * 3 * np.dtype(dtype).itemsize], dtype)
    return pixels.reshape(h, w, 3).astype(np.float64) / maxval


@pytest.mark.parametrize("name", list(RECORDINGS))
def test_streams_seek_and_colour(mount, name, tmp_path):
    photo, fps, frames = RECORDINGS[name]
    num, den = map(int, fps.split("/"))
    path = proxy(mount, name)
    info = probe(path)
    video = [s for s in info["streams"] if s["codec_type"] == "video"]
    audio = [s for s in info["streams"] if s["codec_type"] == "audio"]
    assert len(video) == 1 and len(audio) == 1
    v = video[0]
    assert (v["width"], v["height"], v["pix_fmt"]) == (WIDTH // 2, HEIGHT // 2, "uyvy422")
    assert int(v["nb_read_frames"]) == frames
    assert v["r_frame_rate"] == f"{num // np.gcd(num, den)}/{den // np.gcd(num, den)}"

    # The audio: the WAV's samples, as long as the WAV.
    wav = mount.p(f"{name}.RVF", f"{name}.wav")
    pcm = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a", "-f", "s16le", "-"],
                         capture_output=True, check=True).stdout
    wav_bytes = open(wav, "rb").read()[1690:]
    assert len(wav_bytes) - len(pcm) < 4 and wav_bytes.startswith(pcm)
    wav_duration = float(probe(wav)["format"]["duration"])
    assert abs(len(pcm) / (int(audio[0]["sample_rate"]) * 4) - wav_duration) < 0.001

    # The frame at T is frame ceil(T x rate), developed as develop_frame does.
    t = 0.5
    k = -(-int(t * 1e6) * num // (den * 1000000))
    got = frame_at(path, t, WIDTH // 2, HEIGHT // 2)
    out = tmp_path / "frame.ppm"
    subprocess.run([binary("develop_frame"), os.path.join(mount.source, f"{name}.RVF"), str(k), "2", str(out)],
                   check=True, capture_output=True)
    developed = read_ppm(out.read_bytes())
    diff = np.abs(got.astype(int) - rgb_to_uyvy(developed).astype(int))
    assert diff.max() <= 1, diff.max()

    # Against dcraw's development of that frame's DNG, halved in linear light.
    require("dcraw", "dcraw")
    dng = mount.p(f"{name}.RVF", f"{name}_{k:06d}.dng")
    ref = read_ppm(subprocess.run(["dcraw", "-c", "-w", "-W", "-o", "1", "-4", "-g", "2.222", "4.5", "-q", "0",
                                   "-H", "0", dng], capture_output=True, check=True).stdout)
    lin = rec709_decode(ref).reshape(HEIGHT // 2, 2, WIDTH // 2, 2, 3).mean(axis=(1, 3))
    ref = np.where(lin < 0.018, 4.5 * lin, 1.099 * lin ** 0.45 - 0.099)
    inner = (slice(4, -4), slice(4, -4))
    de = skimage.color.deltaE_ciede2000(lab(uyvy_to_rgb(got)[inner]), lab(ref[inner]))
    print(f"{name}: proxy frame {k} against dcraw: mean dE2000 {de.mean():.2f}")
    assert de.mean() < 3.0


def test_mpv_plays_to_the_end(mount):
    require("mpv", "mpv")
    r = subprocess.run(["mpv", "--no-config", "--vo=null", "--ao=null", "--untimed", proxy(mount, "ASTRO")],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Exiting... (End of file)" in r.stdout + r.stderr, r.stdout + r.stderr


def test_size_at_stat_is_the_bytes_read(mount, tmp_path):
    path = proxy(mount, "COFFEE")
    size = os.stat(path).st_size
    first = open(path, "rb").read()
    assert len(first) == size
    copy = tmp_path / "copy.avi"
    shutil.copyfile(path, copy)
    assert copy.read_bytes() == first
    # Any range reads as the same bytes.
    fd = os.open(path, os.O_RDONLY)
    try:
        for off, n in ((0, 100), (size // 2, 70000), (size - 10, 100), (123457, 1 << 20)):
            assert os.pread(fd, n, off) == first[off:off + n]
    finally:
        os.close(fd)


@pytest.mark.parametrize("setting, size", [("off", None), ("quarter", (160, 90)), ("full", (640, 360)),
                                           ("half", (320, 180))])
def test_proxy_setting(source, setting, size):
    with mounted(str(source), f"--proxy={setting}") as m:
        names = os.listdir(m.p("ASTRO.RVF"))
        if size is None:
            assert "ASTRO_PROXY.avi" not in names
            assert not os.path.exists(proxy(m, "ASTRO"))
            return
        assert "ASTRO_PROXY.avi" in names
        v = probe(proxy(m, "ASTRO"))["streams"][0]
        assert (v["width"], v["height"]) == size
        assert int(v["nb_read_frames"]) == 30


def test_a_settings_change_renders_the_frames_again(source):
    """With chroma smoothing switched on through the web interface, the
    proxy's frames are developed from the smoothed DNGs, and from the plain
    ones again once it is off; the file keeps its size."""
    with mounted(str(source)) as m:
        path = proxy(m, "ASTRO")
        size = os.stat(path).st_size
        before = open(path, "rb").read()
        dng_before = open(m.p("ASTRO.RVF", "ASTRO_000005.dng"), "rb").read()
        held = os.open(path, os.O_RDONLY)
        try:
            assert os.pread(held, size, 0) == before
            assert m.web("/set_value", data="chroma_smooth=5") == (200, b'{"success": true}')
            # A file open across the change reads the new pictures too: the
            # kernel's pages of the old ones went with the change.
            kept = os.pread(held, size, 0)
        finally:
            os.close(held)
        after = open(path, "rb").read()
        assert kept == after
        dng_after = open(m.p("ASTRO.RVF", "ASTRO_000005.dng"), "rb").read()
        assert dng_after != dng_before
        assert len(after) == size == len(before)
        assert after != before
        # The headers before the first picture stay.
        first_picture = before.index(b"00dc", before.index(b"movi")) + 8
        assert after[:first_picture] == before[:first_picture]
        assert m.web("/set_value", data="chroma_smooth=0") == (200, b'{"success": true}')
        assert open(path, "rb").read() == before
