"""The WAV, the log and the GIF preview through a real mount, judged by
ffprobe, Python's wave module and Pillow, with their bytes against an
independent reading of the recording."""
import json
import os
import struct
import subprocess
import wave

import pytest

import rvf_read
from rvffs_mount import binary, mounted, require


@pytest.fixture(scope="module")
def mount(tmp_path_factory):
    src = tmp_path_factory.mktemp("outputs")
    gen = [binary("rvfgen"), "--width", "640", "--height", "360", "--frames", "50"]
    subprocess.run([*gen, "--name", "TALK", "--audio", "tone", "--chunk-size", "2", str(src)],
                   check=True, capture_output=True, timeout=300)
    subprocess.run([*gen, "--name", "MUTE", "--audio", "none", str(src)], check=True,
                   capture_output=True, timeout=300)
    with mounted(str(src)) as m:
        yield m


def test_wav_through_the_mount(mount):
    require("ffprobe", "ffmpeg")
    path = mount.p("TALK.RVF", "TALK.wav")
    info = json.loads(subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_format",
                                      "-show_streams", path], capture_output=True, check=True).stdout)
    stream = info["streams"][0]
    assert stream["codec_name"].startswith("pcm_s16")
    with wave.open(path, "rb") as w:
        channels, rate, frames = w.getnchannels(), w.getframerate(), w.getnframes()
        assert (channels, w.getsampwidth()) == (int(stream["channels"]), 2)
    # 50 frames at 25 fps are two seconds.
    assert abs(float(info["format"]["duration"]) - 2.0) < 0.01
    payloads = b"".join(b[4][24 + struct.unpack_from("<I", b[4], 20)[0]:]
                        for b in rvf_read.blocks(os.path.join(mount.source, "TALK.RVF")) if b[3] == "AUDF")
    with open(path, "rb") as f:
        data = f.read()
    audio = data[1690:]
    n = min(len(audio), len(payloads))
    assert audio[:n] == payloads[:n]
    assert audio[n:] == b"\0" * (len(audio) - n)
    # Any range reads as the same bytes.
    fd = os.open(path, os.O_RDONLY)
    try:
        for off, size in ((0, 1690), (1000, 1000), (1689, 7), (len(data) - 5, 100), (123457, 65536)):
            assert os.pread(fd, size, off) == data[off:off + size]
    finally:
        os.close(fd)


def test_recording_without_audio_has_no_wav(mount):
    names = os.listdir(mount.p("MUTE.RVF"))
    assert "MUTE.wav" not in names
    assert "MUTE.log" in names


def test_log_is_the_debug_text(mount):
    texts = []
    for b in rvf_read.blocks(os.path.join(mount.source, "TALK.RVF")):
        if b[3] == "DEBG":
            length = struct.unpack_from("<I", b[4], 20)[0]
            texts.append(b[4][24:24 + length].split(b"\0")[0])
    expected = b"".join(texts)
    assert expected
    with open(mount.p("TALK.RVF", "TALK.log"), "rb") as f:
        assert f.read() == expected
    assert os.stat(mount.p("TALK.RVF", "TALK.log")).st_size == len(expected)


def test_gif_preview_through_the_mount(mount):
    from PIL import Image
    path = mount.p("TALK.RVF", "_PREVIEW.gif")
    assert os.stat(path).st_size == 10 * (160 * 90 + 1 + 2 * ((160 * 90 + 1) // 125)) + 637
    with Image.open(path) as im:
        assert im.size == (160, 90)
        assert im.n_frames == 10
        assert im.info.get("loop") == 0
        assert im.info.get("duration") == 500
