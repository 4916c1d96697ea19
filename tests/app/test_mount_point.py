"""The mount point at start: one left stale by a mount whose process was
killed is unmounted (with one line saying so) and mounted again; one where
a mount is still live is refused, and that mount goes on working."""
import errno
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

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


def test_stale_mount_point_of_a_user():
    """A user's own mount left stale is unmounted with fusermount3 -u -z,
    as that user, before mounting again."""
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "web"))
    from test_web_users import as_user, fuse_device_for, made_user
    # Outside pytest's directories, which only root may enter.
    base = Path(tempfile.mkdtemp(prefix="rvffs-stale-"))
    os.chmod(base, 0o755)
    with made_user("stale") as user, fuse_device_for(user):
        src, mnt = base / "src", base / "mnt"
        for d in (src, mnt):
            d.mkdir()
        (src / "hello.txt").write_text("hello")
        for p in (base, src, mnt, src / "hello.txt"):
            os.chown(p, user.pw_uid, user.pw_gid)

        def start():
            return subprocess.Popen([*as_user(user), binary(), "-f", str(src), str(mnt), "--web-token="],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    text=True, cwd=str(base))

        def user_listing():
            return subprocess.run([*as_user(user), "ls", str(mnt)], capture_output=True, text=True)

        def wait_for_listing():
            deadline = time.time() + 20
            while user_listing().stdout != "hello.txt\n":
                assert time.time() < deadline, "the mount did not come up"
                time.sleep(0.05)

        first = start()
        second = None
        try:
            wait_for_listing()
            first.kill()
            first.wait()
            assert "Transport endpoint is not connected" in user_listing().stderr
            second = start()
            wait_for_listing()
            subprocess.run([*as_user(user), "fusermount3", "-u", str(mnt)], check=True)
            out, _ = second.communicate(timeout=20)
            assert second.returncode == 0, out
            assert [line for line in out.splitlines() if str(mnt) in line] == [
                f"RVFFS: {mnt} was left over from a mount that ended without unmounting: unmounted it"]
        finally:
            for proc in (first, second):
                if proc and proc.poll() is None:
                    proc.kill()
                    proc.wait()
            while any(f" {mnt} " in line for line in open("/proc/self/mountinfo")):
                if subprocess.run(["umount", "-l", str(mnt)]).returncode != 0:
                    break
            shutil.rmtree(base, ignore_errors=True)
