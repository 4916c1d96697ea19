"""Playback through a real mount: frames rendered ahead of an in-order
reader, re-reads served by the kernel's page cache until a setting changes
(then never a stale frame, and a file that stayed open reads the rendering it
opened, never a frame of two), and the
memory budget of the rendered files against frames far larger than it."""
import errno
import hashlib
import os
import struct
import subprocess
import threading
import time

import pytest

import rvf_read
from rvffs_mount import binary, mounted, peak_rss_kib, read_whole, sanitizer

HEADER = 65536


def gen(out, name, *flags, width=256, height=128, frames=24):
    subprocess.run([binary("rvfgen"), "--width", str(width), "--height", str(height), "--frames", str(frames),
                    "--name", name, "--audio", "none", *flags, str(out)], check=True, capture_output=True, timeout=120)
    return os.path.join(out, name + ".RVF")



def sha(data):
    return hashlib.sha256(data).hexdigest()


def io_counter(pid, name):
    """Bytes the process moved: "wchar" counts the replies it wrote to the
    FUSE device, "rchar" what it read, the recording's files among it."""
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            key, value = line.split(":")
            if key == name:
                return int(value)
    raise AssertionError(name)


def set_value(m, body):
    status, _ = m.web("/set_value", data=body, timeout=10)
    assert status == 200


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    d = tmp_path_factory.mktemp("play")
    gen(d, "PLAY")
    return d


def frame_path(m, n):
    return m.p("PLAY.RVF", f"PLAY_{n:06d}.dng")


def test_a_reread_comes_from_the_kernel_until_a_setting_changes(source):
    with mounted(str(source)) as m:
        pid = m.proc.pid
        path = frame_path(m, 5)
        size = os.stat(path).st_size
        first = read_whole(path)
        before = io_counter(pid, "wchar")
        for _ in range(3):
            assert read_whole(path) == first
        # Three more opens and reads moved none of the file's bytes through the mount.
        assert io_counter(pid, "wchar") - before < size // 4
        set_value(m, "fps=30")
        before = io_counter(pid, "wchar")
        changed = read_whole(path)
        assert changed != first
        assert io_counter(pid, "wchar") - before >= size
        set_value(m, "fps=0")
        assert read_whole(path) == first


def test_a_settings_change_mid_playback_never_serves_a_stale_frame(source):
    frames = 24
    with mounted(str(source)) as plain, mounted(str(source), "--fps=30") as changed:
        old = [sha(read_whole(frame_path(plain, n))) for n in range(frames)]
        new = [sha(read_whole(frame_path(changed, n))) for n in range(frames)]
    assert all(a != b for a, b in zip(old, new))
    with mounted(str(source)) as m:
        # A file held open through the change, its pages in the kernel.
        held = open(frame_path(m, 3), "rb", buffering=0)
        assert sha(held.read(1 << 24)) == old[3]
        changed_at = []
        seen = []

        def play():
            for rounds in range(3):
                for n in range(frames):
                    started = time.monotonic()
                    seen.append((n, started, sha(read_whole(frame_path(m, n)))))

        player = threading.Thread(target=play)
        player.start()
        while len(seen) < frames // 2:
            time.sleep(0.001)
        set_value(m, "fps=30")
        changed_at.append(time.monotonic())
        player.join()
        for n, started, digest in seen:
            assert digest in (old[n], new[n]), n
            if started > changed_at[0]:
                assert digest == new[n], n
        assert any(started > changed_at[0] for _, started, _ in seen)
        # The file held open reads the rendering it opened, whole; the next
        # open reads the new one.
        held.seek(0)
        assert sha(held.read(1 << 24)) == old[3]
        held.close()
        assert sha(read_whole(frame_path(m, 3))) == new[3]


def test_frames_read_while_the_settings_flip_are_never_torn(tmp_path):
    """Several readers, some slow, read frames in small pieces while the
    settings flip back and forth: every frame read is whole, as a fresh mount
    renders it with the old settings or with the new ones."""
    gen(tmp_path, "FLIP", width=1024, height=512, frames=6)
    frames = 6

    def path(m, n):
        return m.p("FLIP.RVF", f"FLIP_{n:06d}.dng")

    with mounted(str(tmp_path)) as plain, mounted(str(tmp_path), "--cs2x2") as changed:
        old = [sha(read_whole(path(plain, n))) for n in range(frames)]
        new = [sha(read_whole(path(changed, n))) for n in range(frames)]
    # The samples differ, not only the header, which one read takes whole.
    assert all(a != b for a, b in zip(old, new))
    with mounted(str(tmp_path)) as m:
        stop = threading.Event()
        seen = []
        failures = []

        def reader(slow):
            try:
                while not stop.is_set():
                    for n in range(frames):
                        with open(path(m, n), "rb", buffering=0) as f:
                            # Without read-ahead each read is one request.
                            os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_RANDOM)
                            parts = []
                            while True:
                                b = f.read(1 << 16)
                                if not b:
                                    break
                                parts.append(b)
                                if slow:
                                    time.sleep(0.002)
                        seen.append((n, sha(b"".join(parts))))
            except OSError as e:
                failures.append(e)

        readers = [threading.Thread(target=reader, args=(k % 2 == 1,)) for k in range(4)]
        for t in readers:
            t.start()
        for k in range(16):
            time.sleep(0.15)
            set_value(m, "chroma_smooth=2" if k % 2 == 0 else "chroma_smooth=0")
        stop.set()
        for t in readers:
            t.join()
        assert not failures, failures
        assert len(seen) > 4 * frames
        torn = [(n, d) for n, d in seen if d not in (old[n], new[n])]
        assert not torn, f"{len(torn)} of {len(seen)} frames torn"


def test_frames_ahead_of_an_in_order_reader_are_rendered_before_their_reads(tmp_path):
    main = gen(tmp_path, "AHEAD", width=640, height=360, frames=12)
    # What reading one frame's payload costs the mount in read bytes.
    payload = len(rvf_read.frame(main, 0)[0].tobytes()) * 14 // 16
    with mounted(str(tmp_path)) as m:
        pid = m.proc.pid
        os.listdir(m.p("AHEAD.RVF"))
        start = io_counter(pid, "rchar")
        for n in (0, 1):
            read_whole(m.p("AHEAD.RVF", f"AHEAD_{n:06d}.dng"))
        deadline = time.monotonic() + 30
        # Beside the two frames read, frames 2 and 3 at least are read from
        # the recording with no client asking for them.
        while io_counter(pid, "rchar") - start < 4 * payload and time.monotonic() < deadline:
            time.sleep(0.02)
        assert io_counter(pid, "rchar") - start >= 4 * payload
        # And what is read later is the same as rendered on demand.
        ahead = [read_whole(m.p("AHEAD.RVF", f"AHEAD_{n:06d}.dng")) for n in range(2, 6)]
    with mounted(str(tmp_path)) as fresh:
        for n, data in zip(range(2, 6), ahead):
            assert read_whole(fresh.p("AHEAD.RVF", f"AHEAD_{n:06d}.dng")) == data


def test_the_budget_holds_against_huge_frames_opened_sixteen_times(tmp_path):
    main = gen(tmp_path, "HUGE", width=64, height=32, frames=16)
    # A small file that declares 11000 x 11000 frames: 242 MB renderings.
    rawi = [b[2] for b in rvf_read.blocks(main) if b[3] == "RAWI" and b[1] == 0][0]
    with open(main, "r+b") as f:
        f.seek(rawi + 16)
        f.write(struct.pack("<HH", 11000, 11000))
    size = 11000 * 11000 * 2 + HEADER
    budget_mb = 600
    with mounted(str(tmp_path), f"--cache-mb={budget_mb}") as m:
        assert os.stat(m.p("HUGE.RVF", "HUGE_000000.dng")).st_size == size
        base = peak_rss_kib(m.proc.pid)
        results = [None] * 16

        def reader(n):
            try:
                with open(m.p("HUGE.RVF", f"HUGE_{n:06d}.dng"), "rb", buffering=0) as f:
                    head = f.read(1 << 20)
                    f.seek(size - (1 << 20))
                    tail = f.read(1 << 20)
                    time.sleep(0.3)  # held open: its rendering stays pinned
                results[n] = (len(head), len(tail), tail.count(0))
            except OSError as e:
                results[n] = e.errno

        threads = [threading.Thread(target=reader, args=(n,)) for n in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        served = [r for r in results if isinstance(r, tuple)]
        # Each either read whole (zeros past the tiny payload) or found no room.
        assert all(r == (1 << 20, 1 << 20, 1 << 20) for r in served), results
        assert all(r in served or r == errno.ENOMEM for r in results), results
        assert len(served) >= 2, results
        if not sanitizer():
            assert peak_rss_kib(m.proc.pid) - base < (budget_mb + 64) * 1024, m.log()
        assert m.proc.poll() is None


def test_buffered_reads_come_in_requests_of_a_mebibyte(source):
    if os.geteuid() != 0:
        pytest.skip("the read-ahead window of a mount is root's to set")
    with mounted(str(source)) as m:
        os.listdir(m.p("PLAY.RVF"))
        device = os.stat(m.path).st_dev
        with open(f"/sys/class/bdi/{os.major(device)}:{os.minor(device)}/read_ahead_kb") as f:
            assert int(f.read()) == 1024
