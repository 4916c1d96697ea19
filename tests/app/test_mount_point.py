"""The mount point at start: one left stale by a mount whose process was
killed is unmounted (with one line saying so) and mounted again; one where
a mount is still live is refused, and that mount goes on working."""
import errno
import os
import signal
import subprocess
import time

import pytest

from rvffs_mount import binary, is_mounted, mounted


@pytest.fixture
def source(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "hello.txt").write_text("hello")
    return src


def stat_errno(path):
    try:
        os.stat(path)
        return 0
    except OSError as e:
        return e.errno


def test_stale_mount_point_is_cleaned_and_mounted(source, tmp_path):
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    try:
        with mounted(str(source), mountpoint=str(mnt)) as first:
            assert os.listdir(mnt) == ["hello.txt"]
            first.proc.send_signal(signal.SIGKILL)
            first.proc.wait()
            first.exit_status = -9
            assert stat_errno(mnt) == errno.ENOTCONN
            with mounted(str(source), mountpoint=str(mnt)) as second:
                assert os.listdir(mnt) == ["hello.txt"]
                lines = [line for line in second.log().splitlines() if str(mnt) in line]
                assert lines == [f"RVFFS: {mnt} was left over from a mount that ended without unmounting: "
                                 "unmounted it"]
                assert second.unmount() == 0
        assert stat_errno(mnt) == 0 and not is_mounted(str(mnt))
    finally:
        if stat_errno(mnt) == errno.ENOTCONN or is_mounted(str(mnt)):
            subprocess.run(["fusermount3", "-u", "-z", str(mnt)])


@pytest.mark.parametrize("form", ["absolute", "relative", "link"])
def test_live_mount_point_is_refused(source, tmp_path, form):
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    (tmp_path / "link").symlink_to("mnt")
    with mounted(str(source), mountpoint=str(mnt)) as m:
        given = {"absolute": str(mnt), "relative": "mnt", "link": str(tmp_path / "link")}[form]
        r = subprocess.run([binary(), "-f", str(source), given], capture_output=True, text=True,
                           timeout=30, cwd=str(tmp_path))
        assert r.returncode == 1
        assert r.stderr == (f"RVFFS: {given} is already mounted (fuse.rvffs): unmount it first, or choose another "
                            "mount point\n")
        # The first mount is untouched and still the only one there.
        with open(m.p("hello.txt")) as f:
            assert f.read() == "hello"
        mounts = [line for line in open("/proc/self/mountinfo") if f" {mnt} " in line]
        assert len(mounts) == 1
        assert m.unmount() == 0
