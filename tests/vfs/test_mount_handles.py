"""File handles of the mount, as a server that exports it keeps them: a
handle taken by name_to_handle_at still opens the same file by
open_by_handle_at after the kernel dropped its caches and forgot the node,
and reads the same bytes; a file of the source directory and a directory
too. The kernel answers these by asking the mount for the node of the id it
kept (its "." ), which the mount must still know."""
import ctypes
import ctypes.util
import os

import pytest

from rvffs_mount import binary, mounted
import subprocess

libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
MAX_HANDLE = 128


class FileHandle(ctypes.Structure):
    _fields_ = [("handle_bytes", ctypes.c_uint), ("handle_type", ctypes.c_int),
                ("f_handle", ctypes.c_ubyte * MAX_HANDLE)]


def handle_of(path):
    fh = FileHandle(MAX_HANDLE, 0)
    mount_id = ctypes.c_int()
    if libc.name_to_handle_at(-100, path.encode(), ctypes.byref(fh), ctypes.byref(mount_id), 0) != 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()), path)
    return fh


def open_by_handle(mount_fd, fh, flags=os.O_RDONLY):
    fd = libc.open_by_handle_at(mount_fd, ctypes.byref(fh), flags)
    if fd < 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
    return fd


def read_fd(fd):
    parts = []
    while True:
        b = os.read(fd, 1 << 20)
        if not b:
            return b"".join(parts)
        parts.append(b)


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    d = tmp_path_factory.mktemp("handles")
    subprocess.run([binary("rvfgen"), "--width", "256", "--height", "128", "--frames", "3", "--name", "HAND",
                    "--audio", "none", str(d)], check=True, capture_output=True, timeout=120)
    (d / "notes.txt").write_bytes(b"kept beside the recording\n")
    return d


def test_handles_stay_valid_after_the_kernel_forgets_the_nodes(source):
    if os.geteuid() != 0:
        pytest.skip("opening by handle and dropping the caches are root's")
    with mounted(str(source)) as m:
        names = [m.p("HAND.RVF", "HAND_000001.dng"), m.p("notes.txt"), m.p("HAND.RVF", "HAND.log")]
        expected = []
        handles = []
        for name in names:
            with open(name, "rb") as f:
                expected.append(f.read())
            handles.append(handle_of(name))
        directory = handle_of(m.p("HAND.RVF"))
        mount_fd = os.open(m.path, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for _ in range(2):
                drop_caches()
                for fh, data in zip(handles, expected):
                    fd = open_by_handle(mount_fd, fh)
                    try:
                        assert read_fd(fd) == data
                    finally:
                        os.close(fd)
                fd = open_by_handle(mount_fd, directory, os.O_RDONLY | os.O_DIRECTORY)
                try:
                    assert "HAND_000001.dng" in os.listdir(fd)
                finally:
                    os.close(fd)
        finally:
            os.close(mount_fd)
        assert m.proc.poll() is None
