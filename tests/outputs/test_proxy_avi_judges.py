"""The proxy movie's AVI layout alone (outputs/proxy_avi.h, written by the
avi_write tool with test pictures: frame k has luma 16 + k mod 220, audio
byte i is i mod 251), judged by ffprobe, ffmpeg and mpv: streams, frame
counts, rates, every frame's picture in order, seeking, the audio bytes,
playing to the end, and an OpenDML file over 1 GiB."""
import json
import os
import shutil
import subprocess

import numpy as np
import pytest

BUILD_DIR = os.environ.get("RVFFS_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))

CASES = {
    # name: width, height, frames, fps numerator, denominator, channels, sampling rate
    "pal": (320, 180, 50, 25, 1, 2, 48000),
    "ntsc": (320, 180, 45, 30000, 1001, 2, 48000),
    "film_mono": (160, 90, 30, 24000, 1001, 1, 44100),
    "silent": (320, 180, 40, 25, 1, 0, 0),
}


def tool(name, package):
    path = shutil.which(name)
    if not path:
        pytest.fail(f"{name} is not installed (Debian package {package})")
    return path


def write(path, case, read_size=1 << 20):
    args = [os.path.join(BUILD_DIR, "avi_write"), str(path), *map(str, case), str(read_size)]
    subprocess.run(args, check=True, capture_output=True, timeout=600)
    return str(path)


def probe(path):
    out = subprocess.run([tool("ffprobe", "ffmpeg"), "-v", "error", "-of", "json", "-show_streams", "-count_frames",
                          path], capture_output=True, check=True, timeout=600).stdout
    return json.loads(out)["streams"]


def lumas(path, width, height, *before):
    raw = subprocess.run([tool("ffmpeg", "ffmpeg"), "-v", "error", *before, "-i", path, "-map", "0:v", "-f",
                          "rawvideo", "-pix_fmt", "uyvy422", "-"], capture_output=True, check=True,
                         timeout=600).stdout
    frames = np.frombuffer(raw, np.uint8).reshape(-1, height, width * 2)
    assert (frames[:, :, 0::2] == 128).all()
    return [int(f[0, 1]) for f in frames if (f[:, 1::2] == f[0, 1]).all()]


@pytest.mark.parametrize("name", list(CASES))
def test_players_read_the_layout(name, tmp_path):
    width, height, frames, num, den, channels, rate = CASES[name]
    path = write(tmp_path / f"{name}.avi", CASES[name])
    streams = probe(path)
    video = [s for s in streams if s["codec_type"] == "video"]
    audio = [s for s in streams if s["codec_type"] == "audio"]
    assert len(video) == 1 and len(audio) == (1 if channels else 0)
    v = video[0]
    assert (v["codec_tag_string"], v["width"], v["height"]) == ("UYVY", width, height)
    assert v["r_frame_rate"] == f"{num}/{den}" and int(v["nb_read_frames"]) == frames
    # Every frame in order.
    assert lumas(path, width, height) == [16 + k % 220 for k in range(frames)]
    # The frame at time T: the first whose time is T or later.
    for t in (0.5, 1.0):
        k = -(-int(t * 1e6) * num // (den * 1000000))
        assert lumas(path, width, height, "-ss", str(t))[0] == 16 + k % 220
    if channels:
        a = audio[0]
        assert (int(a["channels"]), int(a["sample_rate"]), a["codec_name"]) == (channels, rate, "pcm_s16le")
        pcm = subprocess.run([tool("ffmpeg", "ffmpeg"), "-v", "error", "-i", path, "-map", "0:a", "-f", "s16le",
                              "-"], capture_output=True, check=True).stdout
        total = frames * den * rate * channels * 2 // num
        total -= total % (2 * channels)
        assert len(pcm) == total
        assert pcm == bytes(i % 251 for i in range(total))
    # Reads of another size give the same file.
    other = write(tmp_path / "other.avi", CASES[name], read_size=4093)
    assert open(other, "rb").read() == open(path, "rb").read()


@pytest.mark.parametrize("name", ["pal", "silent"])
def test_mpv_plays_to_the_end(name, tmp_path):
    mpv = tool("mpv", "mpv")
    path = write(tmp_path / f"{name}.avi", CASES[name])
    r = subprocess.run([mpv, "--no-config", "--vo=null", "--ao=null", "--untimed", "--term-playing-msg=",
                        "--msg-level=all=warn", path], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "error" not in (r.stdout + r.stderr).lower(), r.stdout + r.stderr


def test_opendml_over_one_gib(tmp_path):
    """300 frames of 1920 x 1080 at 29.97 fps: two RIFF lists, read through
    their indexes from the first frame to the last and from a seek."""
    case = (1920, 1080, 300, 30000, 1001, 2, 48000)
    path = write(tmp_path / "big.avi", case)
    assert os.path.getsize(path) > 1 << 30
    with open(path, "rb") as f:
        data = f.read(1 << 16)
    assert data[:4] == b"RIFF" and data[8:12] == b"AVI " and b"indx" in data and b"odml" in data
    size = int.from_bytes(data[4:8], "little") + 8
    with open(path, "rb") as f:
        f.seek(size)
        assert f.read(12)[8:12] == b"AVIX"
    streams = probe(path)
    assert int(streams[0]["nb_read_frames"]) == 300
    # The last frames lie in the second list.
    raw = subprocess.run([tool("ffmpeg", "ffmpeg"), "-v", "error", "-ss", "9.9", "-i", path, "-map", "0:v",
                          "-f", "rawvideo", "-pix_fmt", "uyvy422", "-"], capture_output=True, check=True).stdout
    frames = np.frombuffer(raw, np.uint8).reshape(-1, 1080, 3840)
    assert [int(f[0, 1]) for f in frames] == [16 + k % 220 for k in range(297, 300)]
