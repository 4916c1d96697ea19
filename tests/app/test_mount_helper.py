"""Mounting like any file system: mount(8) with the type fuse.rvffs, from the
command line and from an fstab line, through the FUSE library's mount helper
(mount.fuse3), which runs `rvffs SOURCE MOUNTPOINT -o OPTIONS` found on the
shell's default PATH. The test links the binary under test as
/usr/local/sbin/rvffs for its duration (one test at a time, under a lock)."""
import contextlib
import fcntl
import json
import os
import subprocess
import sys
import time

import pytest

from rvffs_mount import binary, free_port, is_mounted, require

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "web"))
import webtest as wt  # noqa: E402

HELPER_LINK = "/usr/local/sbin/rvffs"


@contextlib.contextmanager
def program_on_default_path():
    """/usr/local/sbin/rvffs -> the binary under test, removed afterwards; an
    existing link is put back, anything else there is left alone."""
    if os.geteuid() != 0:
        pytest.fail("mounting with mount(8) needs root")
    with open("/run/lock/rvffs-mount-helper-test.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        previous = None
        if os.path.lexists(HELPER_LINK):
            if not os.path.islink(HELPER_LINK):
                pytest.fail(f"{HELPER_LINK} is an installed program, not a link; not replacing it")
            previous = os.readlink(HELPER_LINK)
            os.unlink(HELPER_LINK)
        os.symlink(os.path.realpath(binary()), HELPER_LINK)
        try:
            yield
        finally:
            os.unlink(HELPER_LINK)
            if previous is not None:
                os.symlink(previous, HELPER_LINK)


def processes_serving(mountpoint):
    """The rvffs processes whose command line names this mount point."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if mountpoint.encode() in argv and os.path.basename(argv[0]) == b"rvffs":
            found.append(int(pid))
    return found


def mount_options(mountpoint):
    for line in open("/proc/mounts"):
        fields = line.split()
        if fields[1] == mountpoint:
            return fields[2], set(fields[3].split(","))
    return None, set()


@contextlib.contextmanager
def mounted_by_mount(command, mountpoint):
    """Runs a mount(8) command; yields the pid of the background process;
    unmounts and checks that the process ended."""
    pids = []
    try:
        r = subprocess.run(command, capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, f"{command}: {r.returncode} {r.stderr}"
        assert is_mounted(mountpoint)
        pids = processes_serving(mountpoint)
        assert len(pids) == 1, pids
        yield pids[0]
    finally:
        if is_mounted(mountpoint):
            subprocess.run(["fusermount3", "-u", mountpoint])
        deadline = time.time() + 20
        while any(os.path.exists(f"/proc/{pid}") for pid in pids) and time.time() < deadline:
            time.sleep(0.05)
    assert not any(os.path.exists(f"/proc/{pid}") for pid in pids), "rvffs did not end after the unmount"


@pytest.fixture
def dirs(tmp_path):
    src, mnt = tmp_path / "recordings", tmp_path / "mnt"
    src.mkdir()
    mnt.mkdir()
    wt.recording(src / "A.RVF", frames=3)
    return str(src), str(mnt)


@pytest.mark.parametrize("how", ["fstab", "command line"])
def test_mount_with_type_fuse_rvffs(tmp_path, dirs, how):
    require("mount", "mount")
    require("mount.fuse3", "fuse3")
    src, mnt = dirs
    port = free_port()
    options = f"allow_other,noauto,bad-pix,port={port},web-token=fstabtoken"
    if how == "fstab":
        # The README's line, with a free port for the web page.
        fstab = tmp_path / "fstab"
        fstab.write_text(f"# a private fstab\n{src}  {mnt}  fuse.rvffs  {options}  0  0\n")
        command = ["mount", "-T", str(fstab), mnt]
    else:
        command = ["mount", "-t", "fuse.rvffs", src, mnt, "-o", options]
    with program_on_default_path(), mounted_by_mount(command, mnt):
        assert sorted(os.listdir(mnt)) == ["A.RVF"]
        assert "A_000000.dng" in os.listdir(os.path.join(mnt, "A.RVF"))
        fstype, mounted_with = mount_options(mnt)
        assert fstype == "fuse.rvffs"
        assert {"allow_other", "default_permissions"} <= mounted_with
        token = ("-H", "X-RVFFS-Token: fstabtoken")
        page = wt.wait_for_server(f"http://127.0.0.1:{port}/", *token)
        assert page.status == 200 and 'delayedsrc="A.RVF_ROWDATA.html"' in page.text
        assert json.loads(wt.curl(f"http://127.0.0.1:{port}/get_value", *token).body)["badpix"] == 1
