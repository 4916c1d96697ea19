"""Two unprivileged users made for the test on one machine: A mounts a
source directory of its own (mode 0700) and holds the token, B does not.
Tried as B would: every page, the row data, the previews and a settings
change, without a token and with guessed ones, are refused with 403, and
A's token file cannot be read; A's own requests with the token are
answered, with A's rights on the files."""
import contextlib
import json
import os
import pwd
import shutil
import stat
import struct
import subprocess
import tempfile

import pytest

import webtest as wt

PAGES = ["/", "/clips/", "/A.RVF", "/A.RVF_ROWDATA.html", "/clips/B.RVF_ROWDATA.html", "/A.RVF/_PREVIEW.gif",
         "/get_value", "/jquery-1.12.0.min.js", "/secret.RVF_ROWDATA.html"]

ACL_XATTR = "system.posix_acl_access"


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True)


@contextlib.contextmanager
def made_user(tag):
    """An unprivileged user without a home directory, removed afterwards
    (every process the test starts as it has ended by then)."""
    name = f"rvffs-{tag}-{os.getpid() % 100000}"
    run("useradd", "-M", "-s", "/usr/sbin/nologin", name)
    try:
        yield pwd.getpwnam(name)
    finally:
        subprocess.run(["userdel", name], capture_output=True)


def as_user(user):
    return ("setpriv", "--reuid", str(user.pw_uid), "--regid", str(user.pw_gid), "--init-groups", "--")


@contextlib.contextmanager
def fuse_device_for(user):
    """The FUSE device opened to the user for the test (it is root's only on
    this machine; libfuse opens it before it calls fusermount3): an access
    ACL entry for that user, removed afterwards."""
    device = "/dev/fuse"
    mode = stat.S_IMODE(os.stat(device).st_mode)
    if mode & 0o006 == 0o006:
        yield
        return
    undefined = 0xFFFFFFFF
    entries = [(0x01, (mode >> 6) & 7, undefined), (0x02, 6, user.pw_uid), (0x04, (mode >> 3) & 7, undefined),
               (0x10, 6, undefined), (0x20, mode & 7, undefined)]
    os.setxattr(device, ACL_XATTR, struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries))
    try:
        yield
    finally:
        os.removexattr(device, ACL_XATTR)
        os.chmod(device, mode)


def mounted_here(path):
    """Whether a mount is at `path`, read from the mount table: the mount of
    another user cannot even be looked at by root without allow_other."""
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path for line in f)


@contextlib.contextmanager
def mount_as(user, source, mountpoint, port, env, cwd):
    """rvffs run by `user` in the foreground; ready once its web interface
    answers (it starts after the mount); unmounted by that user at the end,
    and its exit checked."""
    log = tempfile.TemporaryFile()
    proc = subprocess.Popen([*as_user(user), wt.binary(), "-f", f"--rvf-dir={source}", f"--port={port}", mountpoint],
                            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env, cwd=cwd)

    def printed():
        log.seek(0)
        return log.read().decode(errors="replace")
    try:
        try:
            wt.wait_for_server(f"http://127.0.0.1:{port}/get_value", timeout=20)
        except RuntimeError:
            raise RuntimeError(f"the mount did not come up: {printed()}")
        assert mounted_here(mountpoint), printed()
        yield printed
    finally:
        subprocess.run([*as_user(user), "fusermount3", "-u", mountpoint], capture_output=True)
        try:
            assert proc.wait(timeout=20) == 0, printed()
        finally:
            if proc.poll() is None:
                subprocess.run(["umount", "-l", mountpoint], capture_output=True)
                proc.kill()
                proc.wait()
        assert not mounted_here(mountpoint)


@pytest.fixture
def users():
    if os.geteuid() != 0:
        raise RuntimeError("the test makes users: it needs root")
    wt.require("setpriv", "util-linux")
    wt.require("useradd", "passwd")
    with made_user("a") as a, made_user("b") as b:
        yield a, b


@pytest.fixture
def place(users):
    """A directory both users may pass through, holding A's source
    directory, mount point and home; a recording in the source that only
    root may read."""
    a, _ = users
    base = tempfile.mkdtemp(prefix="rvffs-users-")
    os.chmod(base, 0o755)
    try:
        src = os.path.join(base, "src")
        os.makedirs(os.path.join(src, "clips"))
        wt.recording(os.path.join(src, "A.RVF"), frames=5)
        wt.recording(os.path.join(src, "clips", "B.RVF"), frames=3)
        wt.recording(os.path.join(src, "secret.RVF"), frames=2)
        for name in ("mnt", "home"):
            os.mkdir(os.path.join(base, name))
        for root, dirs, files in os.walk(base):
            for n in dirs + files:
                os.chown(os.path.join(root, n), a.pw_uid, a.pw_gid)
        os.chown(os.path.join(src, "secret.RVF"), 0, 0)
        os.chmod(os.path.join(src, "secret.RVF"), 0o600)
        os.chmod(src, 0o700)
        os.chmod(os.path.join(base, "home"), 0o700)
        yield base
    finally:
        shutil.rmtree(base, ignore_errors=True)


def test_only_the_owner_of_the_token_is_answered(users, place):
    a, b = users
    port = wt.free_port()
    home = os.path.join(place, "home")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home}
    token_file = os.path.join(home, ".cache", "rvffs", f"{port}.token")
    with fuse_device_for(a), \
            mount_as(a, os.path.join(place, "src"), os.path.join(place, "mnt"), port, env, place) as log:
        url = f"http://127.0.0.1:{port}"
        printed = [line for line in log().splitlines() if "?token=" in line]
        assert len(printed) == 1
        st = os.stat(token_file)
        assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (a.pw_uid, 0o600)
        assert printed[0].endswith("?token=" + open(token_file).read().strip())

        # B: the token file and A's directories are closed to it.
        for path in (token_file, os.path.join(place, "src", "A.RVF")):
            r = subprocess.run([*as_user(b), "cat", path], capture_output=True, text=True)
            assert r.returncode != 0 and "Permission denied" in r.stderr, path
        r = subprocess.run([*as_user(b), "ls", os.path.join(place, "src")], capture_output=True, text=True)
        assert r.returncode != 0

        # B asks for every page, without a token and with guessed ones.
        guesses = [(), ("-H", "X-RVFFS-Token: " + "0" * 64), ("-H", f"Cookie: rvffs_token_{port}=" + "f" * 64)]
        for page in PAGES:
            for args in guesses:
                r = wt.curl(url + page, *args, prefix=as_user(b))
                assert r.status == 403, (page, args, r.status)
                assert b"<td>" not in r.body and b"GIF8" not in r.body and b'"fps"' not in r.body
            r = wt.curl(f"{url}{page}?token={'0' * 64}", prefix=as_user(b))
            assert r.status == 403, page
        r = wt.curl(url + "/set_value", "-d", "badpix=2&dual_iso=2", prefix=as_user(b))
        assert r.status == 403

        # A, with the token from its file: answered, with A's rights.
        token = subprocess.run([*as_user(a), "cat", token_file], capture_output=True, text=True,
                               check=True).stdout.strip()
        header = ("-H", f"X-RVFFS-Token: {token}")
        expected = {"/secret.RVF_ROWDATA.html": 500}
        for page in PAGES:
            r = wt.curl(url + page, *header, prefix=as_user(a))
            assert r.status == expected.get(page, 200), (page, r.status)
        assert json.loads(wt.curl(url + "/get_value", *header, prefix=as_user(a)).body)["badpix"] == 0
        r = wt.curl(url + "/set_value", *header, "-d", "badpix=1", prefix=as_user(a))
        assert r.status == 200
        assert json.loads(wt.curl(url + "/get_value", *header, prefix=as_user(a)).body)["badpix"] == 1
    assert not os.path.exists(token_file)
