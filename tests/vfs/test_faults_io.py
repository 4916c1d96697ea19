"""Faults around the source directory, through a real mount: a read-only
source (everything readable still works, writes fail with an error), a full
disk while the index is written (no half-written index is left, the frames
render from the index built in memory, and the index is saved once there is
room), the process killed in the middle of an index write (the next mount
works and writes a complete index), and a chunk file removed while mounted
(its frames fail gracefully and come back with the file). The source
directories live on small tmpfs mounts made here, so the tests run as root."""
import contextlib
import errno
import os
import shutil
import subprocess
import tempfile
import time

import numpy as np
import pytest

import rvf_read
from rvffs_mount import binary, free_port, is_mounted, mounted, require

HEADER = 65536


@contextlib.contextmanager
def tmpfs(size):
    if os.geteuid() != 0:
        pytest.fail("these tests mount a tmpfs of their own: run them as root")
    path = tempfile.mkdtemp(prefix="rvffs-tmpfs-")
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", path], check=True)
    try:
        yield path
    finally:
        subprocess.run(["umount", path], check=False)
        if not os.path.ismount(path):
            os.rmdir(path)


def remount(path, mode):
    subprocess.run(["mount", "-o", f"remount,{mode}", path], check=True)


def gen(out, name, *flags, width=64, height=32, frames=3):
    subprocess.run([binary("rvfgen"), "--width", str(width), "--height", str(height), "--frames", str(frames),
                    "--name", name, *flags, str(out)], check=True, capture_output=True, timeout=120)
    return os.path.join(out, name + ".RVF")


def read_all(path):
    with open(path, "rb") as f:
        return f.read()


def samples_of(path):
    data = read_all(path)
    assert len(data) == os.stat(path).st_size, path
    return np.frombuffer(data[HEADER:], dtype="<u2")


def recorded(main_path, n):
    return rvf_read.frame(main_path, n)[0].ravel()


def complete_index_of(main_path, scratch):
    """The index rvfindex writes for a copy of the recording."""
    os.makedirs(scratch)
    for p in rvf_read.chunk_paths(main_path):
        shutil.copy(p, scratch)
    copy = os.path.join(scratch, os.path.basename(main_path))
    subprocess.run([binary("rvfindex"), copy], check=True, capture_output=True)
    return read_all(copy[:-3] + "IDX")


def index_files(directory):
    return sorted(n for n in os.listdir(directory) if n.upper().endswith(".IDX"))


# --- a read-only source -------------------------------------------------------

def test_read_only_source(tmp_path):
    with tmpfs("64m") as src:
        main = gen(src, "RO", "--chunk-size", "1", width=256, height=128, frames=30)
        other = gen(src, "STALE", frames=4)
        subprocess.run([binary("rvfindex"), other], check=True, capture_output=True)
        with open(other[:-3] + "IDX", "r+b") as f:
            f.truncate(60)              # a damaged index that cannot be replaced
        os.mkdir(os.path.join(src, "notes"))
        with open(os.path.join(src, "notes", "a.txt"), "w") as f:
            f.write("kept")
        remount(src, "ro")
        before = sorted(os.listdir(src))
        with mounted(src) as m:
            # Index files are hidden, and so are the chunks: they belong to RO.RVF.
            assert sorted(os.listdir(m.p())) == [n for n in before if not n.endswith(".IDX") and
                                                 not n.startswith("RO.R0")]
            names = os.listdir(m.p("RO.RVF"))
            assert sum(n.endswith(".dng") for n in names) == 30
            assert {"RO.wav", "RO.log", "_PREVIEW.gif"} <= set(names)
            for n in (0, 15, 29):
                assert np.array_equal(samples_of(m.p("RO.RVF", f"RO_{n:06d}.dng")), recorded(main, n))
            for n in range(4):
                assert np.array_equal(samples_of(m.p("STALE.RVF", f"STALE_{n:06d}.dng")), recorded(other, n))
            for name in ("RO.wav", "RO.log", "_PREVIEW.gif"):
                body = read_all(m.p("RO.RVF", name))
                assert len(body) == os.stat(m.p("RO.RVF", name)).st_size > 0, name
            assert read_all(m.p("RO.RVF", "_PREVIEW.gif"))[:6] == b"GIF89a"
            assert read_all(m.p("notes", "a.txt")) == b"kept"

            # Every write fails with an error, and nothing reaches the source.
            def fails(action, *errnos):
                with pytest.raises(OSError) as e:
                    action()
                assert e.value.errno in errnos, e.value
            # In a container the sidecar directory cannot be made first, so
            # the file's creation fails for want of it.
            fails(lambda: open(m.p("RO.RVF", "edit.xmp"), "w"), errno.EROFS, errno.ENOENT)
            fails(lambda: open(m.p("new.txt"), "w"), errno.EROFS)
            # A real file is opened as the caller asks, so opening it for
            # writing fails already.
            fails(lambda: os.open(m.p("notes", "a.txt"), os.O_WRONLY), errno.EROFS)
            fails(lambda: os.mkdir(m.p("RO.RVF", "sub")), errno.EROFS, errno.ENOENT)
            fails(lambda: os.mkdir(m.p("sub")), errno.EROFS)
            fails(lambda: os.unlink(m.p("notes", "a.txt")), errno.EROFS)
            fails(lambda: os.rename(m.p("notes", "a.txt"), m.p("notes", "b.txt")), errno.EROFS)
            fails(lambda: os.truncate(m.p("notes", "a.txt"), 0), errno.EROFS)
            # A generated file cannot even be opened for writing.
            fails(lambda: os.open(m.p("RO.RVF", "RO_000001.dng"), os.O_WRONLY), errno.EACCES)
            assert m.proc.poll() is None, m.log()
            assert m.unmount() == 0, m.log()
        assert sorted(os.listdir(src)) == before


# --- a full disk ------------------------------------------------------------

def fill(directory, leave=0):
    """Fills the file system of `directory` with one file, then gives back
    `leave` bytes of it."""
    path = os.path.join(directory, "filler")
    with open(path, "wb", buffering=0) as f:
        block = b"\xff" * 65536
        while True:
            try:
                f.write(block)
                f.flush()
            except OSError as e:
                assert e.errno == errno.ENOSPC
                break
    size = os.path.getsize(path)
    os.truncate(path, max(0, size - leave))
    return path


@pytest.mark.parametrize("leave", [0, 4096], ids=["no-room", "room-for-part"])
def test_full_disk_while_the_index_is_written(tmp_path, leave):
    with tmpfs("16m") as src:
        main = gen(src, "FULL", "--audio", "tone", frames=600)
        full_index = complete_index_of(main, str(tmp_path / "twin"))
        # More than the room left: the index cannot be written whole.
        assert len(full_index) > leave
        filler = fill(src, leave)
        with mounted(src) as m:
            names = os.listdir(m.p("FULL.RVF"))
            assert sum(n.endswith(".dng") for n in names) == 600
            for n in (0, 299, 599):
                assert np.array_equal(samples_of(m.p("FULL.RVF", f"FULL_{n:06d}.dng")), recorded(main, n))
            assert len(read_all(m.p("FULL.RVF", "FULL.wav"))) == os.stat(m.p("FULL.RVF", "FULL.wav")).st_size
            # No index, whole or in part, and no temporary file is left.
            assert index_files(src) == []
            assert sorted(os.listdir(src)) == ["FULL.RVF", "filler"]

            # Once there is room, the next lookup saves the whole index.
            os.unlink(filler)
            assert sum(n.endswith(".dng") for n in os.listdir(m.p("FULL.RVF"))) == 600
            assert index_files(src) == ["FULL.IDX"]
            assert read_all(os.path.join(src, "FULL.IDX")) == full_index
            assert m.proc.poll() is None, m.log()
            assert m.unmount() == 0, m.log()


# --- killed while writing the index ----------------------------------------

KILL_POINTS = {
    # The temporary file exists, nothing written yet.
    "after-creating": ["-e", "trace=fchmod", "-e", "inject=fchmod:signal=SIGKILL"],
    # Part of the index written: the header block is, the XREF block not yet.
    # The index is written with positioned writes, which nothing else of the
    # process makes (strace counts the calls of each thread on its own).
    "mid-write": ["-e", "trace=pwrite64", "-e", "inject=pwrite64:signal=SIGKILL:when=2"],
    # All of it written, not yet renamed into place.
    "before-rename": ["-e", "trace=rename,renameat,renameat2",
                      "-e", "inject=rename,renameat,renameat2:signal=SIGKILL"],
}


@pytest.mark.parametrize("point", list(KILL_POINTS))
def test_killed_during_an_index_write(tmp_path, point):
    require("strace", "strace")
    src, mnt = tmp_path / "src", tmp_path / "mnt"
    src.mkdir()
    mnt.mkdir()
    main = gen(src, "KILL", "--audio", "tone", frames=600)
    full_index = complete_index_of(main, str(tmp_path / "twin"))
    options = KILL_POINTS[point]
    log = open(tmp_path / "log", "w")
    proc = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", *options, binary(), "-f",
                             # No token file: its writes would meet the kill points.
                             f"--rvf-dir={src}", f"--port={free_port()}", "--web-token=", str(mnt)],
                            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        deadline = time.time() + 60
        while not is_mounted(str(mnt)):
            assert proc.poll() is None and time.time() < deadline, open(tmp_path / "log").read()
            time.sleep(0.05)
        # The first listing builds the index, and the process dies in it.
        with pytest.raises(OSError) as e:
            os.listdir(mnt / "KILL.RVF")
        assert e.value.errno in (errno.ECONNABORTED, errno.ENOTCONN)
        proc.wait(timeout=60)
    finally:
        subprocess.run(["fusermount3", "-u", str(mnt)], check=False)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    # The index was being written: its temporary file is there, the index is not.
    left = index_files(src)
    assert "KILL.IDX" not in left and len(left) == 1, left
    partial = read_all(src / left[0])
    if point == "after-creating":
        assert partial == b""
    elif point == "mid-write":
        assert 0 < len(partial) < len(full_index) and full_index.startswith(partial)
    else:
        assert partial == full_index

    with mounted(str(src)) as m:
        names = os.listdir(m.p())
        assert names == ["KILL.RVF"]      # the temporary file is hidden like an index
        assert sum(n.endswith(".dng") for n in os.listdir(m.p("KILL.RVF"))) == 600
        assert read_all(src / "KILL.IDX") == full_index
        assert np.array_equal(samples_of(m.p("KILL.RVF", "KILL_000599.dng")), recorded(main, 599))
        assert m.unmount() == 0, m.log()


# --- a chunk removed while mounted ------------------------------------------

@pytest.mark.parametrize("chunk", [1, 2], ids=["R00", "R01"])
def test_chunk_removed_while_mounted(tmp_path, chunk):
    src, away = tmp_path / "src", tmp_path / "away"
    src.mkdir()
    away.mkdir()
    main = gen(src, "GONE", "--chunk-size", "1", width=256, height=128, frames=40)
    paths = rvf_read.chunk_paths(main)
    assert len(paths) == 3
    frame_files = [b[1] for b in rvf_read.blocks(main) if b[3] == "VIDF"]
    lost = [n for n, fi in enumerate(frame_files) if fi >= chunk]
    kept = [n for n in range(40) if n not in lost]
    expected = {n: recorded(main, n) for n in (kept[0], kept[-1], lost[0], lost[-1], lost[len(lost) // 2])}
    # Every read reaches the process: no page cache and no cached sizes in the kernel.
    with mounted(str(src), "-o", "direct_io,attr_timeout=0,entry_timeout=0") as m:
        d = m.p("GONE.RVF")
        assert np.array_equal(samples_of(os.path.join(d, f"GONE_{lost[0]:06d}.dng")), expected[lost[0]])
        moved = os.path.join(away, os.path.basename(paths[chunk]))
        os.rename(paths[chunk], moved)

        # The chunk's frames are gone from the directory until it comes back;
        # the others still read whole.
        assert not os.path.exists(os.path.join(d, f"GONE_{lost[-1]:06d}.dng"))
        with pytest.raises(FileNotFoundError):
            read_all(os.path.join(d, f"GONE_{lost[-1]:06d}.dng"))
        assert sum(n.endswith(".dng") for n in os.listdir(d)) == len(kept)
        assert np.array_equal(samples_of(os.path.join(d, f"GONE_{kept[-1]:06d}.dng")), expected[kept[-1]])
        assert len(read_all(os.path.join(d, "GONE.wav"))) == os.stat(os.path.join(d, "GONE.wav")).st_size

        os.rename(moved, paths[chunk])
        assert sum(n.endswith(".dng") for n in os.listdir(d)) == 40
        for n in (lost[-1], lost[len(lost) // 2], kept[0]):
            assert np.array_equal(samples_of(os.path.join(d, f"GONE_{n:06d}.dng")), expected[n]), n
        assert m.proc.poll() is None, m.log()
        assert m.unmount() == 0, m.log()
