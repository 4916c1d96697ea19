"""What the kernel keeps after a settings change, through a real mount: the
pages of the frames whose settings changed go, those of a recording whose
settings stayed keep theirs, a file held open reads the rendering it opened,
and names that a change of the naming scheme took away leave the kernel's
cache even when it was told to keep names for a minute."""
import ctypes
import errno
import mmap
import os
import subprocess
import time

import pytest

from rvffs_mount import binary, mounted

HEADER = 65536
WIDTH, HEIGHT = 256, 128


def gen(out, name):
    subprocess.run([binary("rvfgen"), "--width", str(WIDTH), "--height", str(HEIGHT), "--frames", "3",
                    "--name", name, "--audio", "none", str(out)], check=True, capture_output=True, timeout=120)


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    d = tmp_path_factory.mktemp("change")
    gen(d, "AAA")
    gen(d, "BBB")
    return d


def read_whole(path):
    with open(path, "rb", buffering=0) as f:
        return read_fd(f.fileno())


def read_fd(fd):
    parts, at = [], 0
    while True:
        b = os.pread(fd, 1 << 20, at)
        if not b:
            return b"".join(parts)
        parts.append(b)
        at += len(b)


libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p]


def resident_pages(fd, size):
    """Pages of the open file's node in the kernel's page cache (mincore of
    a shared mapping of that very descriptor: a new open of the name would
    reach another node)."""
    addr = libc.mmap(None, size, mmap.PROT_READ, mmap.MAP_SHARED, fd, 0)
    assert addr not in (None, ctypes.c_void_p(-1).value), os.strerror(ctypes.get_errno())
    try:
        pages = (size + mmap.PAGESIZE - 1) // mmap.PAGESIZE
        vec = ctypes.create_string_buffer(pages)
        assert libc.mincore(addr, size, vec) == 0, os.strerror(ctypes.get_errno())
        return sum(b & 1 for b in vec.raw)
    finally:
        libc.munmap(addr, size)


def web(m, path, body):
    status, _ = m.web(path, data=body, timeout=10)
    assert status == 200


def test_a_recordings_change_drops_its_stale_pages_and_no_others(source):
    frame = "{0}.RVF/{0}_000001.dng"
    with mounted(str(source), "--cs2x2") as smoothed:
        new_a = read_whole(smoothed.p(frame.format("AAA")))
    with mounted(str(source)) as m:
        a_path, b_path = m.p(frame.format("AAA")), m.p(frame.format("BBB"))
        old_a, old_b = read_whole(a_path), read_whole(b_path)
        assert old_a != new_a, "the setting must change the frame for this test to tell"
        size = len(old_a)
        pages = (size + mmap.PAGESIZE - 1) // mmap.PAGESIZE
        fa, fb = os.open(a_path, os.O_RDONLY), os.open(b_path, os.O_RDONLY)
        try:
            assert read_fd(fa) == old_a and read_fd(fb) == old_b
            assert resident_pages(fa, size) == pages and resident_pages(fb, size) == pages
            web(m, "/set_recording_value", "recording=/AAA.RVF&chroma_smooth=2")
            deadline = time.monotonic() + 10
            while resident_pages(fa, size) != 0:
                assert time.monotonic() < deadline, "the old frame's pages stayed in the kernel"
                time.sleep(0.02)
            # The other recording's frame kept every page.
            assert resident_pages(fb, size) == pages
            # The file held open reads the rendering it opened, whole; a new
            # open reads the new one.
            assert read_fd(fa) == old_a
            assert read_whole(a_path) == new_a
            assert read_whole(b_path) == old_b
        finally:
            os.close(fa)
            os.close(fb)


def test_names_a_scheme_change_takes_away_leave_the_kernel(source):
    with mounted(str(source), "--resolve-naming", "-o", "entry_timeout=60,attr_timeout=60") as m:
        shown = sorted(os.listdir(m.path))[0]
        assert shown.startswith("AAA_") and shown != "AAA.RVF"
        container, dng = m.p(shown), m.p(shown, f"{shown}_000001.dng")
        assert os.stat(dng).st_size == HEADER + WIDTH * HEIGHT * 2
        # Under file names again the names by recording date are gone.
        web(m, "/set_value", "name_scheme=0")
        deadline = time.monotonic() + 10
        for path in (dng, container):
            while True:
                try:
                    os.stat(path)
                except FileNotFoundError:
                    break
                assert time.monotonic() < deadline, f"{path} is still known after the names changed"
                time.sleep(0.02)
        assert os.stat(m.p("AAA.RVF", "AAA_000001.dng")).st_size == HEADER + WIDTH * HEIGHT * 2
