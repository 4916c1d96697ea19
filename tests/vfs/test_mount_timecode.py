"""Time codes from the camera clock (--timecode=clock) through a real mount:
exiftool's TimeCodes of the first and the last DNG and the WAV's bext time
reference, read by ffprobe and exiftool, name the clock time of the first
frame (the clock block's reading plus the time to the frame's timestamp) and
advance one label a frame. A recording without a clock block keeps the
frame count, with one message. Without the option the files are those of a
default mount but for these bytes."""
import json
import os
import struct
import subprocess
import sys
from pathlib import Path

import pytest

import rvf_read
from rvffs_mount import binary, mounted, require

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "outputs"))
import rvf_fixture as rf  # noqa: E402

RECORDINGS = {
    # name: (rvfgen frame rate, frames)
    "PAL": ("25000/1000", 60),
    "NTSC": ("30000/1001", 40),
}


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    src = tmp_path_factory.mktemp("timecode")
    for name, (fps, frames) in RECORDINGS.items():
        subprocess.run([binary("rvfgen"), "--name", name, "--width", "320", "--height", "180", "--frames",
                        str(frames), "--fps", fps, "--audio", "tone", str(src)],
                       check=True, capture_output=True, timeout=300)
    # A recording with sound and no clock block.
    files = [[rf.rvfi(0), rf.rawi(1, 8, 8), rf.idnt(3, "Canon EOS 5D Mark III", 0x285, "012345678901"),
              rf.wavi(4, 2, 48000, 16)]]
    for f in range(10):
        files[0].append(rf.vidf(1000 + f * 40000, f, rf.frame16([3000] * 64)))
        files[0].append(rf.audf(1001 + f * 40000, bytes(7680)))
    rf.write_recording(src / "NOCLOCK.RVF", files)
    return src


def exif(*paths, tags):
    require("exiftool", "libimage-exiftool-perl")
    out = subprocess.run(["exiftool", "-j", *[f"-{t}" for t in tags], *paths], capture_output=True, text=True,
                         check=True).stdout
    return json.loads(out)


def ffprobe_time_reference(path):
    require("ffprobe", "ffmpeg")
    info = json.loads(subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_format", path],
                                     capture_output=True, check=True).stdout)
    return int(info["format"]["tags"]["time_reference"])


def first_frame_clock(main):
    """Microseconds since midnight of the first frame, by the clock block."""
    blocks = rvf_read.blocks(main)
    rtci = next(b for b in blocks if b[3] == "RTCI")
    vidf = next(b for b in blocks if b[3] == "VIDF")
    sec, minute, hour = struct.unpack_from("<3H", rtci[4], 16)
    return ((hour * 60 + minute) * 60 + sec) * 1000000 + vidf[0] - rtci[0]


def label(frames, rate, drop):
    """HH:MM:SS.FF of a frame count since midnight (drop: two labels left out
    at each minute but every tenth, at 30 labels a second)."""
    if drop:
        tens, rest = divmod(frames, 17982)
        frames += 18 * tens + (2 * ((rest - 2) // 1798) if rest >= 2 else 0)
    s, ff = divmod(frames, rate)
    return f"{s // 3600 % 24:02d}:{s // 60 % 60:02d}:{s % 60:02d}.{ff:02d}"


def label_count(us, rate, drop):
    """Frame count since midnight of the label that a clock time takes."""
    s, ff = us // 1000000, us % 1000000 * rate // 1000000
    minutes = s // 60
    if drop and s % 60 == 0 and minutes % 10 and ff < 2:
        ff = 2
    return s * rate + ff - (2 * (minutes - minutes // 10) if drop else 0)


@pytest.mark.parametrize("name", list(RECORDINGS))
def test_dngs_and_wav_start_at_the_clock(source, name):
    fps, frames = RECORDINGS[name]
    num, den = map(int, fps.split("/"))
    rate, drop = round(num / den), num % den != 0 and round(num / den) == 30
    us = first_frame_clock(os.path.join(source, f"{name}.RVF"))
    with mounted(str(source), "--timecode=clock") as m:
        first, last = m.p(f"{name}.RVF", f"{name}_000000.dng"), m.p(f"{name}.RVF", f"{name}_{frames - 1:06d}.dng")
        codes = [t["TimeCodes"] for t in exif(first, last, tags=["TimeCodes"])]
        start = label_count(us, rate, drop)
        assert codes == [label(start, rate, drop), label(start + frames - 1, rate, drop)]
        # The rvfgen clock reads 09:58:53, and its first frame is 20 ms later.
        assert codes[0] == "09:58:53.00"
        wav = m.p(f"{name}.RVF", f"{name}.wav")
        seconds, ff = us // 1000000, us % 1000000 * rate // 1000000
        want = seconds * 48000 + ff * 48000 // rate
        assert ffprobe_time_reference(wav) == want
        assert exif(wav, tags=["TimeReference"])[0]["TimeReference"] == want


def test_recording_without_a_clock_keeps_the_frame_count(source):
    with mounted(str(source), "--timecode=clock") as m:
        paths = [m.p("NOCLOCK.RVF", f"NOCLOCK_{k:06d}.dng") for k in (0, 9, 3)]
        codes = [t["TimeCodes"] for t in exif(*paths, tags=["TimeCodes"])]
        assert codes == ["00:00:00.00", "00:00:00.09", "00:00:00.03"]
        assert ffprobe_time_reference(m.p("NOCLOCK.RVF", "NOCLOCK.wav")) == 0
        log = m.log()
    assert log.count("NOCLOCK.RVF: the recording has no camera clock; its time codes count the frames from "
                     "00:00:00:00") == 1, log


def test_only_the_time_code_bytes_differ_from_a_default_mount(source):
    def files(*options):
        with mounted(str(source), *options) as m:
            return {n: open(m.p("PAL.RVF", n), "rb").read()
                    for n in ("PAL_000000.dng", "PAL_000059.dng", "PAL.wav")}

    default, clock = files(), files("--timecode=clock")
    frames_only = files("--timecode=clock", "--timecode=frames")
    for n in ("PAL_000000.dng", "PAL_000059.dng"):
        assert frames_only[n] == default[n]
        a, b = bytearray(default[n]), bytearray(clock[n])
        changed = [i for i in range(len(a)) if a[i] != b[i]]
        assert changed and len(a) == len(b), n
        # The four time-code bytes of the TimeCodes value and nothing else.
        entry = next(e for e in read_ifd(a, 8) if e[0] == 0xC763)
        assert min(changed) >= entry[3] and max(changed) < entry[3] + 4, (n, changed)
    # 09:58:53 at 25 fps on frame 59: 2 s and 9 frames later.
    assert exif_bytes(default["PAL_000059.dng"]) == bytes([0x09, 0x02, 0, 0, 0, 0, 0, 0])
    assert exif_bytes(clock["PAL_000059.dng"]) == bytes([0x09, 0x55, 0x58, 0x09, 0, 0, 0, 0])
    # The WAV: the time reference (and the originator reference's random
    # digits, drawn anew by each mount).
    a, b = bytearray(default["PAL.wav"]), bytearray(clock["PAL.wav"])
    assert struct.unpack_from("<Q", a, 358)[0] == 0
    assert struct.unpack_from("<Q", b, 358)[0] == 35933 * 48000
    for buf in (a, b):
        buf[308:340] = bytes(32)
        buf[358:366] = bytes(8)
    assert a == b


def read_ifd(data, offset):
    n = struct.unpack_from("<H", data, offset)[0]
    return [struct.unpack_from("<HHII", data, offset + 2 + 12 * i) for i in range(n)]


def exif_bytes(dng):
    entry = next(e for e in read_ifd(dng, 8) if e[0] == 0xC763)
    return dng[entry[3]:entry[3] + 8]
