"""Frames pushed into the kernel's page cache ahead of a player. Once the
kernel knows a frame's node (its container was listed, or its name looked
up), a frame rendered ahead of an in-order reader is written into the
kernel's cache of that node before the reader opens it: its bytes are the
frame a mount without a page cache renders, and after a settings change a
new open never reads a pushed page of the old settings."""
import os
import subprocess
import time

import pytest

from rvffs_mount import binary, mounted, require

FRAMES = 24


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    d = tmp_path_factory.mktemp("push")
    subprocess.run([binary("rvfgen"), "--width", "640", "--height", "360", "--frames", str(FRAMES), "--name",
                    "PUSH", "--audio", "none", str(d)], check=True, capture_output=True, timeout=120)
    return str(d)


def frame(m, n):
    return m.p("PUSH.RVF", f"PUSH_{n:06d}.dng")


def read_whole(path):
    with open(path, "rb", buffering=0) as f:
        parts = []
        while True:
            b = f.read(1 << 20)
            if not b:
                return b"".join(parts)
            parts.append(b)


def resident_bytes(path):
    """Bytes of the file in the kernel's page cache (util-linux's fincore)."""
    out = subprocess.run(["fincore", "--bytes", "--noheadings", "--output", "RES", path], check=True,
                         capture_output=True, text=True, timeout=30).stdout
    return int(out.split()[0])


def set_value(m, body):
    status, _ = m.web("/set_value", data=body, timeout=10)
    assert status == 200


def play_until_pushed(m, played, pushed):
    """Lists the container, reads frames 0 .. played-1 in order, and waits
    until frame `pushed` is wholly in the kernel's cache without having been
    read."""
    require("fincore", "util-linux")
    names = os.listdir(m.p("PUSH.RVF"))
    assert f"PUSH_{pushed:06d}.dng" in names
    for n in range(played):
        read_whole(frame(m, n))
    size = os.stat(frame(m, pushed)).st_size
    deadline = time.monotonic() + 20
    while resident_bytes(frame(m, pushed)) < size:
        assert time.monotonic() < deadline, "the frame ahead never reached the kernel's cache"
        time.sleep(0.05)


def test_pushed_frames_are_the_frames_a_mount_without_a_page_cache_renders(source):
    with mounted(source) as m:
        play_until_pushed(m, 4, 5)
        pushed = {n: read_whole(frame(m, n)) for n in range(4, 8)}
    with mounted(source, "-o", "direct_io") as plain:
        for n, data in pushed.items():
            assert data == read_whole(frame(plain, n)), f"frame {n}"


def test_a_settings_change_leaves_no_pushed_page_to_a_new_open(source):
    with mounted(source) as m:
        play_until_pushed(m, 4, 5)
        set_value(m, "chroma_smooth=2")
        after = read_whole(frame(m, 5))
    with mounted(source, "-o", "direct_io") as plain:
        before = read_whole(frame(plain, 5))
        set_value(plain, "chroma_smooth=2")
        smoothed = read_whole(frame(plain, 5))
    assert before != smoothed, "the setting must change the frame for this test to tell"
    assert after == smoothed
