"""Rendered DNG files mapped into memory through a real mount: private and
shared read-only maps, of the whole file and from the first sample on, give
the bytes that read() gives, for packed and LZMA recordings, also when the
map is made before any read renders the frame; on a buffered mount and on
one with -o direct_io, whose files the kernel maps shared only when the
mount asks for it in its answer to the kernel's first request."""
import mmap
import os
import subprocess

import pytest

from rvffs_mount import binary, mounted

RECORDINGS = {
    # name: rvfgen options
    "PACK14": ["--width", "1920", "--height", "1080", "--frames", "2", "--bits", "14"],
    "PACK12": ["--width", "638", "--height", "358", "--frames", "2", "--bits", "12"],
    "LZMA14": ["--width", "640", "--height", "360", "--frames", "2", "--bits", "14", "--lzma"],
}

MAPS = {"private": mmap.MAP_PRIVATE, "shared": mmap.MAP_SHARED}

DNG_HEADER_SIZE = 65536


def kernel_maps_direct_files():
    """Kernels from 6.6 on map files opened for direct I/O when asked to."""
    major, minor = (int(x) for x in os.uname().release.split(".")[:2])
    return (major, minor) >= (6, 6)


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    src = tmp_path_factory.mktemp("mmapsrc")
    for name, opts in RECORDINGS.items():
        subprocess.run([binary("rvfgen"), "--name", name, "--audio", "none", *opts, str(src)],
                       check=True, capture_output=True, timeout=300)
    return src


@pytest.fixture(scope="module", params=[[], ["-o", "direct_io"]], ids=["buffered", "direct_io"])
def mount(source, request):
    if request.param and not kernel_maps_direct_files():
        pytest.skip("this kernel maps no file opened for direct I/O shared")
    with mounted(str(source), *request.param) as m:
        yield m


def mapped(path, flags, offset=0):
    fd = os.open(path, os.O_RDONLY)
    try:
        size = os.fstat(fd).st_size - offset
        with mmap.mmap(fd, size, flags=flags, prot=mmap.PROT_READ, offset=offset) as mm:
            return bytes(mm)
    finally:
        os.close(fd)


@pytest.mark.parametrize("name", sorted(RECORDINGS))
@pytest.mark.parametrize("kind", sorted(MAPS))
def test_maps_give_the_bytes_of_read(mount, name, kind):
    first = mount.p(f"{name}.RVF", f"{name}_000000.dng")
    second = mount.p(f"{name}.RVF", f"{name}_000001.dng")
    # Frame 1 is mapped before anything reads it, frame 0 after a read.
    unread = mapped(second, MAPS[kind])
    with open(first, "rb") as f:
        read = f.read()
    assert len(read) == os.stat(first).st_size
    assert mapped(first, MAPS[kind]) == read
    assert mapped(first, MAPS[kind], DNG_HEADER_SIZE) == read[DNG_HEADER_SIZE:]
    with open(second, "rb") as f:
        assert unread == f.read()
    assert unread[:4] == b"II*\x00" and any(unread[DNG_HEADER_SIZE:])
