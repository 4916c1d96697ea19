"""Frames pushed into the kernel's page cache ahead of a player. A frame
rendered ahead of an in-order reader is written into the kernel's cache
before the reader opens it, whether or not its container was listed: its
bytes are the frame a mount without a page cache renders, and after a
settings change a new open never reads a pushed page of the old settings.
The mount fills the cache by reading its own files: those reads follow no
player of their own, never keep the mount from being unmounted, and never
hold up its end."""
import ctypes
import errno
import os
import signal
import subprocess
import time

import pytest

from rvffs_mount import binary, mounted, read_whole, require

FRAMES = 24
MNT_FORCE, MNT_DETACH = 1, 2


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    d = tmp_path_factory.mktemp("push")
    subprocess.run([binary("rvfgen"), "--width", "640", "--height", "360", "--frames", str(FRAMES), "--name",
                    "PUSH", "--audio", "none", str(d)], check=True, capture_output=True, timeout=120)
    return str(d)


@pytest.fixture(scope="module")
def large_source(tmp_path_factory):
    """Frames that take a while to render and to fill."""
    d = tmp_path_factory.mktemp("push-large")
    subprocess.run([binary("rvfgen"), "--width", "1920", "--height", "1080", "--frames", "40", "--name",
                    "PUSH", "--audio", "none", str(d)], check=True, capture_output=True, timeout=300)
    return str(d)


def frame(m, n):
    return m.p("PUSH.RVF", f"PUSH_{n:06d}.dng")



def resident_bytes(path):
    """Bytes of the file in the kernel's page cache (util-linux's fincore)."""
    out = subprocess.run(["fincore", "--bytes", "--noheadings", "--output", "RES", path], check=True,
                         capture_output=True, text=True, timeout=30).stdout
    return int(out.split()[0])


def set_value(m, body):
    status, _ = m.web("/set_value", data=body, timeout=10)
    assert status == 200


def play_until_pushed(m, played, pushed, listed=True):
    """Lists the container (when `listed`), reads frames 0 .. played-1 in
    order, and waits until frame `pushed` is wholly in the kernel's cache
    without having been read."""
    require("fincore", "util-linux")
    if listed:
        names = os.listdir(m.p("PUSH.RVF"))
        assert f"PUSH_{pushed:06d}.dng" in names
    for n in range(played):
        read_whole(frame(m, n))
    size = os.stat(frame(m, pushed)).st_size
    deadline = time.monotonic() + 20
    while resident_bytes(frame(m, pushed)) < size:
        assert time.monotonic() < deadline, "the frame ahead never reached the kernel's cache"
        time.sleep(0.05)


@pytest.mark.parametrize("listed", [True, False], ids=["listed", "unlisted"])
def test_pushed_frames_are_the_frames_a_mount_without_a_page_cache_renders(source, listed):
    with mounted(source) as m:
        play_until_pushed(m, 4, 5, listed)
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


def test_frames_filled_ahead_lead_no_player_of_their_own(source):
    """The mount's own reads of the frames ahead are not taken for a player
    going on from them: the frames far past the reader stay unrendered."""
    with mounted(source) as m:
        play_until_pushed(m, 4, 5, listed=False)
        time.sleep(1)
        # From the last frame down, so that these opens follow no order.
        far = [n for n in range(FRAMES - 1, 13, -1) if resident_bytes(frame(m, n)) > 0]
        assert far == [], "frames far ahead of the reader were filled"


def unmount_now(path):
    """Unmounts `path` at once (as root, with no helper process to start
    first, which would give the mount time to finish its work); 0, or the
    errno of the refusal."""
    if os.geteuid() != 0:
        done = subprocess.run(["fusermount3", "-u", path], capture_output=True, timeout=30)
        return 0 if done.returncode == 0 else errno.EBUSY
    libc = ctypes.CDLL(None, use_errno=True)
    return 0 if libc.umount2(path.encode(), 0) == 0 else ctypes.get_errno()


def test_an_unmount_right_after_playback_goes_through(large_source):
    """Frames ahead are still being filled when the player stops: an unmount
    at that moment is not refused as busy, and the mount ends."""
    for attempt in range(12):
        with mounted(large_source) as m:
            for n in range(7):
                read_whole(frame(m, n))
            # The open of the next frame has the frames after it rendered and
            # filled; the player stops there, and the unmount comes at some
            # point of that work.
            os.close(os.open(frame(m, 7), os.O_RDONLY))
            time.sleep(attempt / 1000)
            assert unmount_now(m.path) == 0, "the unmount was refused"
            assert m.unmount() == 0


def test_a_signal_during_playback_ends_the_mount(large_source):
    """A mount told to stop while it fills frames ahead ends, and takes its
    mount point with it."""
    for attempt in range(12):
        with mounted(large_source) as m:
            for n in range(7):
                read_whole(frame(m, n))
            os.close(os.open(frame(m, 7), os.O_RDONLY))
            time.sleep(attempt / 1000)
            m.proc.send_signal(signal.SIGTERM)
            try:
                m.exit_status = m.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                # Stuck: its connection is cut so that the test goes on.
                if os.geteuid() == 0:
                    ctypes.CDLL(None, use_errno=True).umount2(m.path.encode(), MNT_FORCE | MNT_DETACH)
                m.proc.kill()
                m.exit_status = m.proc.wait(timeout=20)
                pytest.fail("the mount did not end on SIGTERM")
            deadline = time.monotonic() + 10
            while subprocess.run(["mountpoint", "-q", m.path]).returncode == 0:
                assert time.monotonic() < deadline, "the mount point stayed mounted"
                time.sleep(0.05)
