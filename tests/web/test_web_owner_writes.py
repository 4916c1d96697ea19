"""A root mount with allow_other serving recordings of two unprivileged
users in a shared (sticky) source directory: a settings change made on the
web page makes the recording's sidecar directory and its rvffs.conf with the
rights of the recording's owner, not as root, so that the owner can change
or remove them through the mount or by hand and no one else can."""
import os
import stat
import subprocess
import urllib.parse

import pytest

from rvffs_mount import binary, mounted, require
from test_users import as_user, made_users, shared_source


def gen(src, name):
    subprocess.run([binary("rvfgen"), "--name", name, "--width", "96", "--height", "64", "--frames", "2",
                    "--audio", "none", str(src)], check=True, capture_output=True, timeout=300)


@pytest.fixture
def team():
    require("setpriv", "util-linux")
    if os.geteuid() != 0:
        pytest.skip("needs root to make users and a root mount")
    tag = os.getpid() % 100000
    with shared_source("rvffs-webown-") as (top, src):
        with made_users(f"rvfw{tag}", f"rvfx{tag}") as (alice, bob):
            for name, user in (("A", alice), ("B", bob)):
                gen(src, name)
                os.chown(src / f"{name}.RVF", user.pw_uid, user.pw_gid)
                os.chmod(src / f"{name}.RVF", 0o644)
            # Bob's recording already has a sidecar directory of his, private.
            (src / "B.RVD").mkdir()
            os.chown(src / "B.RVD", bob.pw_uid, bob.pw_gid)
            os.chmod(src / "B.RVD", 0o700)
            with mounted(str(src), "-o", "allow_other") as m:
                yield m, src, alice, bob


def post(m, **form):
    return m.web("/set_recording_value", urllib.parse.urlencode(form))


def test_a_web_change_writes_as_the_recordings_owner(team):
    m, src, alice, bob = team
    status, body = post(m, recording="/A.RVF", badpix="1")
    assert status == 200, body
    for path in (src / "A.RVD", src / "A.RVD" / "rvffs.conf"):
        st = os.stat(path)
        assert (st.st_uid, st.st_gid) == (alice.pw_uid, alice.pw_gid), path
    assert "bad-pix" in (src / "A.RVD" / "rvffs.conf").read_text()
    # Alice, not root, holds them: she changes the file through the mount and
    # removes the directory by hand; Bob may do neither.
    r = as_user(bob, "sh", "-c", f"echo cs5x5 > '{m.p('A.RVF', 'rvffs.conf')}'")
    assert r.returncode != 0
    r = as_user(alice, "sh", "-c", f"echo cs5x5 > '{m.p('A.RVF', 'rvffs.conf')}'")
    assert r.returncode == 0, r.stderr
    assert (src / "A.RVD" / "rvffs.conf").read_text() == "cs5x5\n"
    r = as_user(alice, "rm", "-r", str(src / "A.RVD"))
    assert r.returncode == 0, r.stderr

    # Into Bob's private sidecar directory the change goes as Bob, his file.
    status, body = post(m, recording="/B.RVF", chroma_smooth="3")
    assert status == 200, body
    st = os.stat(src / "B.RVD" / "rvffs.conf")
    assert (st.st_uid, st.st_gid) == (bob.pw_uid, bob.pw_gid)
    assert stat.S_IMODE(os.stat(src / "B.RVD").st_mode) == 0o700
    assert "cs3x3" in (src / "B.RVD" / "rvffs.conf").read_text()
