"""The mirrored tree through a real FUSE mount: listing, attributes, reads,
the operations that change the tree, sidecar directories, statistics, and
paths that try to leave the source directory."""
import errno
import os
import stat
import subprocess
import time

import pytest

from rvffs_mount import binary, is_mounted, mounted

GIB = 1 << 30


@pytest.fixture
def source(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "notes.txt").write_bytes(b"plain notes\n")
    (src / "sub").mkdir()
    (src / "sub" / "inner.txt").write_bytes(b"inner")
    # Containers are recognised by name; their content is not read here.
    (src / "A.RVF").write_bytes(b"not really a recording")
    (src / "b.rvf").write_bytes(b"")
    (src / "x.IDX").write_bytes(b"index")
    (src / "y.idx").write_bytes(b"index")
    (src / "A.RVD").mkdir()
    (src / "A.RVD" / "old.xmp").write_bytes(b"<xmp/>")
    (src / "other.rvd").mkdir()
    (tmp_path / "secret.txt").write_bytes(b"outside")
    return src


def mode_of_container(rvf_mode):
    mode = 0
    for shift in (6, 3, 0):
        if rvf_mode & (0o4 << shift):
            mode |= 0o5 << shift
        if rvf_mode & (0o2 << shift):
            mode |= 0o2 << shift
    return mode


@pytest.mark.parametrize("rvf_mode, shown_mode, file_mode", [
    (0o644, 0o755, 0o444), (0o600, 0o700, 0o400), (0o640, 0o750, 0o440), (0o666, 0o777, 0o444),
    (0o200, 0o200, 0o000),
])
def test_containers_and_frames_take_the_owner_and_mode_of_the_recording(tmp_path, rvf_mode, shown_mode, file_mode):
    src = tmp_path / "src"
    src.mkdir()
    subprocess.run([binary("rvfgen"), "--name", "OWN", "--width", "32", "--height", "16", "--frames", "2",
                    "--audio", "tone", str(src)], check=True, capture_output=True)
    os.chown(src / "OWN.RVF", 1234, 5678)
    with mounted(str(src)) as m:
        # The index is written while the recording is readable.
        os.listdir(m.p("OWN.RVF"))
        os.chmod(src / "OWN.RVF", rvf_mode)
        st = os.stat(m.p("OWN.RVF"))
        assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (shown_mode, 1234, 5678)
        for name in ("OWN_000001.dng", "OWN.wav", "OWN.log", "_PREVIEW.gif"):
            st = os.stat(m.p("OWN.RVF", name))
            assert stat.S_ISREG(st.st_mode)
            assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (file_mode, 1234, 5678), name


def test_root_lists_files_directories_and_containers(source):
    with mounted(str(source)) as m:
        assert sorted(os.listdir(m.path)) == ["A.RVF", "b.rvf", "notes.txt", "sub"]
        for name in ("A.RVF", "b.rvf"):
            st = os.stat(m.p(name))
            real = os.stat(source / name)
            assert stat.S_ISDIR(st.st_mode)
            # Its RVF file's owner and permissions: read gives read and search.
            assert stat.S_IMODE(st.st_mode) == mode_of_container(real.st_mode)
            assert (st.st_uid, st.st_gid) == (real.st_uid, real.st_gid)
            assert st.st_nlink == 3
            assert st.st_size == 0
            assert int(st.st_mtime) == int(os.stat(source / name).st_mtime)
        st = os.stat(m.p("notes.txt"))
        real = os.stat(source / "notes.txt")
        assert (st.st_mode, st.st_size, st.st_uid) == (real.st_mode, real.st_size, real.st_uid)
        assert os.listdir(m.p("sub")) == ["inner.txt"]
        # A sidecar is never listed under its own name (the C library reads the
        # "no such entry" of the listing as the end of the directory).
        assert os.listdir(m.p("A.RVD")) == []


def test_reads_of_real_files_and_large_offsets(source):
    big = source / "sparse.bin"
    with open(big, "wb") as f:
        f.seek(5 * GIB)
        f.write(b"far away")
    with mounted(str(source)) as m:
        assert subprocess.run(["cmp", str(source / "notes.txt"), m.p("notes.txt")]).returncode == 0
        with open(m.p("sparse.bin"), "rb") as f:
            f.seek(5 * GIB)
            assert f.read(8) == b"far away"
            f.seek(5 * GIB - 4)
            assert f.read(6) == b"\0\0\0\0fa"


def test_files_created_in_a_container_go_to_its_sidecar(source):
    with mounted(str(source)) as m:
        fd = os.open(m.p("b.rvf", "notes.txt"), os.O_CREAT | os.O_WRONLY, 0o644)
        os.write(fd, b"sidecar text")
        os.close(fd)
        sidecar = source / "b.RVD"
        assert sidecar.is_dir()
        assert stat.S_IMODE(os.stat(sidecar).st_mode) == 0o777 & ~current_umask()
        assert (sidecar / "notes.txt").read_bytes() == b"sidecar text"
        # The mode asked for, less the caller's umask (the kernel applies it).
        assert stat.S_IMODE(os.stat(sidecar / "notes.txt").st_mode) == 0o644 & ~current_umask()
        fd = os.open(m.p("b.rvf", "readonly.txt"), os.O_CREAT | os.O_WRONLY, 0o444)
        os.close(fd)
        assert stat.S_IMODE(os.stat(sidecar / "readonly.txt").st_mode) == 0o444 & ~current_umask()
        listing = os.listdir(m.p("b.rvf"))
        assert "notes.txt" in listing and "readonly.txt" in listing


def test_sidecar_is_that_of_the_container_even_below_an_rvd_folder(tmp_path):
    src = tmp_path / "backup.RVD" / "src"
    (src / "sub").mkdir(parents=True)
    (src / "sub" / "C.RVF").write_bytes(b"")
    with mounted(str(src)) as m:
        with open(m.p("sub", "C.RVF", "note.txt"), "wb") as f:
            f.write(b"n")
    assert (src / "sub" / "C.RVD" / "note.txt").read_bytes() == b"n"
    assert sorted(p.name for p in (tmp_path / "backup.RVD").iterdir()) == ["src"]


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@pytest.mark.parametrize("where", ["", "A.RVF"])
def test_changes_reach_the_real_files(source, where):
    real_dir = source if where == "" else source / "A.RVD"
    with mounted(str(source)) as m:
        base = m.p(where) if where else m.path
        path = os.path.join(base, "edit.txt")
        with open(path, "wb") as f:
            f.write(b"0123456789")
        assert (real_dir / "edit.txt").read_bytes() == b"0123456789"
        with open(path, "r+b") as f:
            f.seek(4)
            f.write(b"xy")
        assert (real_dir / "edit.txt").read_bytes() == b"0123xy6789"
        os.truncate(path, 3)
        assert (real_dir / "edit.txt").read_bytes() == b"012"
        os.truncate(path, 6)
        assert (real_dir / "edit.txt").read_bytes() == b"012\0\0\0"
        os.rename(path, os.path.join(base, "moved.txt"))
        assert not (real_dir / "edit.txt").exists()
        assert (real_dir / "moved.txt").exists()
        os.mkdir(os.path.join(base, "newdir"))
        assert (real_dir / "newdir").is_dir()
        with open(os.path.join(base, "newdir", "f"), "wb") as f:
            f.write(b"f")
        # A directory that is not empty stays, and the caller is told.
        with pytest.raises(OSError) as e:
            os.rmdir(os.path.join(base, "newdir"))
        assert e.value.errno == errno.ENOTEMPTY
        os.unlink(os.path.join(base, "newdir", "f"))
        os.rmdir(os.path.join(base, "newdir"))
        assert not (real_dir / "newdir").exists()
        os.unlink(os.path.join(base, "moved.txt"))
        assert not (real_dir / "moved.txt").exists()
        # Failures are reported, not answered with success.
        with pytest.raises(FileNotFoundError):
            os.unlink(os.path.join(base, "missing.txt"))
        with pytest.raises(FileNotFoundError):
            os.rename(os.path.join(base, "missing.txt"), os.path.join(base, "other.txt"))
        with pytest.raises(FileNotFoundError):
            os.truncate(os.path.join(base, "missing.txt"), 0)


def test_an_editor_saving_through_a_rename_keeps_its_data(source):
    with mounted(str(source)) as m:
        tmp = m.p("A.RVF", "clip.xmp.tmp")
        with open(tmp, "wb") as f:
            f.write(b"<new/>")
        os.replace(tmp, m.p("A.RVF", "old.xmp"))
        assert (source / "A.RVD" / "old.xmp").read_bytes() == b"<new/>"
        with open(m.p("A.RVF", "old.xmp"), "rb") as f:
            assert f.read() == b"<new/>"


def test_generated_names_cannot_be_written(source):
    with mounted(str(source)) as m:
        for name in ("A_000000.dng", "A.wav", "A.log", "_PREVIEW.gif"):
            with pytest.raises(OSError):
                with open(m.p("A.RVF", name), "wb") as f:
                    f.write(b"x")
            with pytest.raises(OSError):
                os.mkdir(m.p("A.RVF", name))
        assert not (source / "A.RVD" / "A_000000.dng").exists()


def test_statfs_reports_the_source_file_system(source):
    with mounted(str(source)) as m:
        got, real = os.statvfs(m.path), os.statvfs(source)
        assert (got.f_frsize, got.f_blocks, got.f_namemax) == (real.f_frsize, real.f_blocks, real.f_namemax)
        # Free space moves with whatever else writes to that file system.
        assert abs(got.f_bavail - real.f_bavail) * real.f_frsize < 64 << 20
        size = lambda p: subprocess.run(["df", "-B1", "--output=size", p], capture_output=True,
                                        text=True, check=True).stdout.split()[-1]
        assert size(m.path) == size(str(source))
        name_max = subprocess.run(["getconf", "NAME_MAX", m.path], capture_output=True, text=True, check=True)
        assert name_max.stdout.strip() == str(real.f_namemax)


TRAVERSALS = ["..\\secret.txt", "..\\..\\etc\\passwd", "A.RVF/..\\..\\secret.txt",
              "sub\\..\\..\\secret.txt", "A.RVF\\..\\..\\secret.txt"]


@pytest.mark.parametrize("name", TRAVERSALS)
def test_backslash_names_are_ordinary_names_inside_the_source(source, name):
    # Only "/" separates names, as for the kernel: each of these is one name
    # in the source directory (or in A.RVF's sidecar), never a way out of it.
    with mounted(str(source)) as m:
        path = os.path.join(m.path, name)
        assert not os.path.exists(path)
        with open(path, "wb") as f:
            f.write(b"evil")
        with open(path, "rb") as f:
            assert f.read() == b"evil"
        parent, _, leaf = name.rpartition("/")
        landed = (source / "A.RVD" if parent else source) / leaf
        assert landed.read_bytes() == b"evil"
        assert leaf in os.listdir(m.p(parent) if parent else m.path)
        os.unlink(path)
        assert not landed.exists()
    assert (source.parent / "secret.txt").read_bytes() == b"outside"
    assert (source / "notes.txt").exists()
    assert sorted(p.name for p in source.parent.iterdir()) == ["secret.txt", "src"]


def daemon_pids(mountpoint):
    out = subprocess.run(["pgrep", "-f", f"rvffs .*{mountpoint}"], capture_output=True, text=True).stdout
    return [int(p) for p in out.split()]


def test_background_mount_works_and_ends_on_unmount(source, tmp_path):
    mnt = tmp_path / "bgmnt"
    mnt.mkdir()
    r = subprocess.run([binary(), f"--rvf-dir={source}", str(mnt)], capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    try:
        deadline = time.time() + 10
        while not is_mounted(str(mnt)) and time.time() < deadline:
            time.sleep(0.05)
        assert is_mounted(str(mnt))
        pids = daemon_pids(str(mnt))
        assert len(pids) == 1
        assert sorted(os.listdir(mnt)) == ["A.RVF", "b.rvf", "notes.txt", "sub"]
        with open(mnt / "notes.txt", "rb") as f:
            assert f.read() == b"plain notes\n"
    finally:
        subprocess.run(["fusermount3", "-u", str(mnt)])
    deadline = time.time() + 10
    while daemon_pids(str(mnt)) and time.time() < deadline:
        time.sleep(0.05)
    assert daemon_pids(str(mnt)) == []


def test_unmount_ends_the_process_with_status_zero(source):
    with mounted(str(source)) as m:
        os.listdir(m.path)
        assert m.unmount() == 0
