"""Everything a recording can make large stays inside the mount's memory
budget: small files whose headers claim frames of hundreds of megabytes, or
frames of a shape that the corrections' scratch grows with, are read by
several readers at once through a real mount, and the daemon's peak resident
memory stays under the budget and a fixed margin while it answers ENOMEM or
EIO for what does not fit. A WAV's length follows the audio the recording
holds, and a budget smaller than one frame is named once."""
import errno
import os
import re
import struct
import subprocess
import threading
import wave

import pytest

import rvf_read
from rvffs_mount import binary, mounted, peak_rss_kib, require, sanitizer

HEADER = 65536
MARGIN_MIB = 64


def gen(out, name, *flags, width=64, height=32, frames=3):
    subprocess.run([binary("rvfgen"), "--width", str(width), "--height", str(height), "--frames", str(frames),
                    "--name", name, *flags, str(out)], check=True, capture_output=True, timeout=300)
    return os.path.join(out, name + ".RVF")


def patch(path, tag, at, fmt, *values):
    """Writes `values` at offset `at` of every `tag` block of the main file."""
    with open(path, "r+b") as f:
        for _, fi, pos, t, _ in rvf_read.blocks(path):
            if t == tag and fi == 0:
                f.seek(pos + at)
                f.write(struct.pack(fmt, *values))


def read_in_parallel(paths, readers=8):
    """Each of `readers` threads reads one of the paths whole (in 1 MiB
    pieces, dropping the bytes); their results, a byte count or an errno."""
    results = [None] * readers

    def reader(k):
        path = paths[k % len(paths)]
        n = 0
        try:
            with open(path, "rb", buffering=0) as f:
                while True:
                    piece = f.read(1 << 20)
                    if not piece:
                        break
                    n += len(piece)
            results[k] = n
        except OSError as e:
            results[k] = e.errno

    threads = [threading.Thread(target=reader, args=(k,)) for k in range(readers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=600)
    return results


def assert_alive(m):
    log = m.log()
    assert m.proc.poll() is None, log
    assert "caught exception" not in log, log


# Frames a 69 KB recording claims: one sample buffer of the whole budget
# (256 MiB), and one (168 MiB) of which one rendering fits at a time, beside
# the preview's file and the frame it is drawn from.
GIANTS = {"whole-budget": (11585, 11585), "one-at-a-time": (11000, 8000)}


@pytest.mark.parametrize("giant", list(GIANTS))
def test_frames_claiming_the_budget_keep_the_daemon_inside_it(tmp_path, giant):
    width, height = GIANTS[giant]
    main = gen(tmp_path, "GIANT", "--audio", "tone", frames=8)
    patch(main, "RAWI", 16, "<HH", width, height)
    budget_mib = 256
    with mounted(str(tmp_path), f"--cache-mb={budget_mib}") as m:
        d = m.p("GIANT.RVF")
        dngs = sorted(os.path.join(d, n) for n in os.listdir(d) if n.endswith(".dng"))
        assert os.stat(dngs[0]).st_size == width * height * 2 + HEADER
        gif = os.path.join(d, "_PREVIEW.gif")
        served = 0
        for paths in (dngs, [gif], dngs[:4] + [gif]):
            results = read_in_parallel(paths)
            for r, path in zip(results, [paths[k % len(paths)] for k in range(len(results))]):
                assert r in (os.stat(path).st_size, errno.ENOMEM, errno.EIO), results
                served += r == os.stat(path).st_size
        # What fits is served.
        assert served > 0 or giant == "whole-budget"
        assert_alive(m)
        if not sanitizer():
            assert peak_rss_kib(m.proc.pid) < (budget_mib + MARGIN_MIB) * 1024, m.log()
        assert m.unmount() == 0


def test_pattern_noise_on_a_frame_of_one_long_column_stays_bounded(tmp_path):
    # 8 x 65535 samples: a 1 MiB frame in a file of some 48 KB.
    main = gen(tmp_path, "TALL", "--audio", "none", frames=4)
    patch(main, "RAWI", 16, "<HH", 8, 65535)
    budget_mib = 256
    with mounted(str(tmp_path), "--fix-pattern-noise", f"--cache-mb={budget_mib}") as m:
        d = m.p("TALL.RVF")
        dngs = sorted(os.path.join(d, n) for n in os.listdir(d) if n.endswith(".dng"))
        size = 8 * 65535 * 2 + HEADER
        results = read_in_parallel(dngs)
        assert results == [size] * len(results), results
        assert_alive(m)
        if not sanitizer():
            assert peak_rss_kib(m.proc.pid) < (budget_mib + MARGIN_MIB) * 1024, m.log()
        assert m.unmount() == 0


def wav_shape(path):
    with wave.open(path, "rb") as w:
        return w.getnframes(), w.getsampwidth() * w.getnchannels(), w.getframerate()


@pytest.mark.parametrize("claim", ["huge-rates", "huge-frame-rate-denominator"])
def test_a_wav_is_as_long_as_the_audio_present_and_a_bounded_silence(tmp_path, claim):
    require("ffprobe", "ffmpeg")
    main = gen(tmp_path, "LONG", "--audio", "tone", frames=3)
    # The audio present: the AUDF payloads (24-byte header and filler left out).
    audio = 0
    for _, _, _, tag, body in rvf_read.blocks(main):
        if tag == "AUDF":
            space, = struct.unpack_from("<I", body, 20)
            audio += len(body) - 24 - space
        if tag == "WAVI":
            bytes_per_second, = struct.unpack_from("<I", body, 24)
    if claim == "huge-rates":
        # One frame per 2^32 - 1 seconds at 2^32 - 1 bytes a second.
        patch(main, "RVFI", 44, "<II", 1, 0xFFFFFFFF)
        patch(main, "WAVI", 24, "<I", 0xFFFFFFFF)
        padding = 16 << 20
    else:
        patch(main, "RVFI", 44, "<II", 1, 100000)
        padding = 10 * bytes_per_second
    with mounted(str(tmp_path)) as m:
        path = m.p("LONG.RVF", "LONG.wav")
        size = os.stat(path).st_size
        assert size == 1690 + audio + padding
        frames, frame_bytes, rate = wav_shape(path)
        assert frames * frame_bytes == audio + padding - (audio + padding) % frame_bytes
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=size", "-of",
                                "default=nw=1:nk=1", path], capture_output=True, text=True, timeout=60)
        assert probe.returncode == 0 and int(probe.stdout.strip()) == size, probe
        with open(path, "rb") as f:
            body = f.read()
        assert len(body) == size
        assert not body[1690 + audio:].strip(b"\0")
        assert_alive(m)


def test_a_budget_smaller_than_a_frame_is_named_once(tmp_path):
    gen(tmp_path, "FULL", "--audio", "none", width=1920, height=1080, frames=4)
    with mounted(str(tmp_path), "--cache-mb=1") as m:
        d = m.p("FULL.RVF")
        dngs = sorted(os.path.join(d, n) for n in os.listdir(d) if n.endswith(".dng"))
        for path in dngs * 2:
            with pytest.raises(OSError) as e:
                with open(path, "rb") as f:
                    f.read(4096)
            assert e.value.errno == errno.ENOMEM
        log = m.log()
        size = 1920 * 1080 * 2 + HEADER
        named = re.findall(r"^frame of (\d+) bytes does not fit the cache of (\d+) MiB$", log, re.M)
        assert named == [(str(size), "1")], log
        assert "image_buffer" not in log, log
        assert_alive(m)
