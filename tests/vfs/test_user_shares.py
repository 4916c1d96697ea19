"""One user of a shared mount cannot starve the others: a mount run by root
with -o allow_other, whose descriptor limit is made small for the test, and
unprivileged users who hold as many files open through it as they can."""
import errno
import os
import shutil
import stat
import subprocess
import tempfile
from pathlib import Path

import pytest

from rvffs_mount import binary, mounted, require
from test_users import as_user, made_users

LIMIT = 1024          # the daemon's descriptor limit in these tests
SHARE = LIMIT // 4    # what one user's open files may hold of it

# Opens the PATHS in turn as often as it can (COUNT opens at most), says how
# often and why it stopped, and holds the descriptors until its input ends.
HOG = """
import errno, os, sys
count, paths = int(sys.argv[1]), sys.argv[2:]
fds, why = [], "none"
while len(fds) < count:
    try:
        fds.append(os.open(paths[len(fds) % len(paths)], os.O_RDONLY))
    except OSError as e:
        why = errno.errorcode.get(e.errno, str(e.errno))
        break
print(len(fds), why, flush=True)
sys.stdin.read()
"""


def gen(src, name, frames=3):
    subprocess.run([binary("rvfgen"), "--name", name, "--width", "64", "--height", "32", "--frames", str(frames),
                    "--audio", "none", str(src)], check=True, capture_output=True, timeout=300)


class Hog:
    """A process of `user` holding up to `count` opens of `paths` (one path
    or a list, opened in turn) through the mount until it is stopped."""

    def __init__(self, user, paths, count):
        paths = [paths] if isinstance(paths, str) else paths
        self.proc = subprocess.Popen(
            ["setpriv", "--reuid", str(user.pw_uid), "--regid", str(user.pw_gid), "--init-groups",
             "/usr/bin/python3", "-c", HOG, str(count), *paths],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        assert len(line) == 2, self.proc.stderr.read()
        self.held, self.why = int(line[0]), line[1]

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


@pytest.fixture
def crowd():
    """A source directory, four users with a folder each (alice's holds her
    recording), and a mount by root for all of them with a descriptor limit
    of LIMIT; yields (mount, source, users)."""
    require("setpriv", "util-linux")
    require("prlimit", "util-linux")
    top = Path(tempfile.mkdtemp(prefix="rvffs-shares-"))
    os.chmod(top, 0o755)
    src = top / "src"
    src.mkdir()
    os.chmod(src, 0o755)
    tag = os.getpid() % 100000
    try:
        with made_users(*(f"rvf{c}{tag}" for c in "ghij")) as users:
            for user in users:
                home = src / user.pw_name
                home.mkdir()
                (home / "mine.txt").write_text(f"{user.pw_name}'s\n")
                os.chown(home / "mine.txt", user.pw_uid, user.pw_gid)
                os.chown(home, user.pw_uid, user.pw_gid)
            gen(src / users[0].pw_name, "REC")
            for path in (src / users[0].pw_name).iterdir():
                os.chown(path, users[0].pw_uid, users[0].pw_gid)
            with mounted(str(src), "-o", "allow_other", prefix=("prlimit", f"--nofile={LIMIT}:{LIMIT}", "--")) as m:
                yield m, src, users
    finally:
        shutil.rmtree(top, ignore_errors=True)


def test_one_user_holding_files_open_leaves_the_others_theirs(crowd):
    m, src, (alice, mallory, *_) = crowd
    # Mallory opens her own file through the mount from two processes, as
    # often as she can.
    target = m.p(mallory.pw_name, "mine.txt")
    hogs = [Hog(mallory, target, SHARE // 2)]
    try:
        hogs.append(Hog(mallory, target, 4 * LIMIT))
        held = sum(h.held for h in hogs)
        assert hogs[1].why == "EMFILE" and held <= SHARE, (held, hogs[1].why)
        # Alice still opens, lists and reads her own files and recording.
        home = m.p(alice.pw_name)
        r = as_user(alice, "cat", os.path.join(home, "mine.txt"))
        assert r.returncode == 0 and r.stdout == f"{alice.pw_name}'s\n", r.stderr
        r = as_user(alice, "ls", "-la", home)
        assert r.returncode == 0 and "mine.txt" in r.stdout and "REC.RVF" in r.stdout, r.stderr
        r = as_user(alice, "ls", os.path.join(home, "REC.RVF"))
        assert r.returncode == 0 and "REC_000002.dng" in r.stdout, r.stderr
        r = as_user(alice, "head", "-c", "4", os.path.join(home, "REC.RVF", "REC_000001.dng"))
        assert r.returncode == 0 and r.stdout == "II*\0", r.stderr
        r = as_user(alice, "sh", "-c", f"echo new > '{os.path.join(home, 'new.txt')}'")
        assert r.returncode == 0, r.stderr
        # Once Mallory lets go, her share is hers again.
        for h in hogs:
            h.stop()
        hogs = [Hog(mallory, target, SHARE // 2)]
        assert hogs[0].held == SHARE // 2, hogs[0].why
    finally:
        for h in hogs:
            h.stop()


def test_open_frames_of_many_recordings_hold_only_their_owners_share(crowd):
    m, src, (alice, mallory, *_) = crowd
    # Mallory makes 110 small recordings of ten files each (the main file and
    # nine chunks) and holds one generated file of each open: every one keeps
    # its recording's ten descriptors in the daemon.
    home = src / mallory.pw_name
    gen(home, "M000")
    main = (home / "M000.RVF").read_bytes()
    for n in range(110):
        name = f"M{n:03d}"
        if n:
            (home / f"{name}.RVF").write_bytes(main)
        for k in range(9):
            chunk = bytearray(main[:52])
            chunk[24:26] = (k + 1).to_bytes(2, "little")    # file number k + 1 of the same group
            (home / f"{name}.R{k:02d}").write_bytes(chunk)
    for path in home.iterdir():
        os.chown(path, mallory.pw_uid, mallory.pw_gid)
    logs = [m.p(mallory.pw_name, f"M{n:03d}.RVF", f"M{n:03d}.log") for n in range(110)]
    hog = Hog(mallory, logs, len(logs))
    try:
        assert hog.why == "EMFILE" and hog.held * 10 <= SHARE, (hog.held, hog.why)
        # Alice's recording and files are hers as ever.
        mine = m.p(alice.pw_name)
        r = as_user(alice, "ls", os.path.join(mine, "REC.RVF"))
        assert r.returncode == 0 and "REC_000002.dng" in r.stdout, r.stderr
        r = as_user(alice, "head", "-c", "4", os.path.join(mine, "REC.RVF", "REC_000001.dng"))
        assert r.returncode == 0 and r.stdout == "II*\0", r.stderr
        r = as_user(alice, "cat", os.path.join(mine, "mine.txt"))
        assert r.returncode == 0, r.stderr
    finally:
        hog.stop()


def test_a_recording_the_process_has_no_descriptor_for_is_an_error_not_missing(crowd):
    m, src, (alice, *others) = crowd
    # Three users and root each hold their share: the process has no
    # descriptor left. Alice's recording, not opened before, cannot be
    # opened now: that is "too many open files", never "no such file" or a
    # directory without frames.
    hogs = []
    try:
        for user in others:
            hogs.append(Hog(user, m.p(user.pw_name, "mine.txt"), SHARE))
        fds = []
        try:
            while len(fds) < LIMIT:
                fds.append(os.open(m.p(others[0].pw_name, "mine.txt"), os.O_RDONLY))
        except OSError as e:
            assert e.errno in (errno.EMFILE, errno.ENFILE), e
        try:
            home = m.p(alice.pw_name)
            for command in (["ls", os.path.join(home, "REC.RVF")],
                            ["cat", os.path.join(home, "REC.RVF", "REC.log")],
                            ["head", "-c", "4", os.path.join(home, "REC.RVF", "REC_000001.dng")]):
                r = as_user(alice, *command)
                assert r.returncode != 0 and "Too many open files" in r.stderr, (command, r.stdout, r.stderr)
        finally:
            for fd in fds:
                os.close(fd)
        for h in hogs:
            h.stop()
        hogs = []
        # With descriptors free again, the recording is there as it was.
        r = as_user(alice, "ls", m.p(alice.pw_name, "REC.RVF"))
        assert r.returncode == 0 and "REC_000002.dng" in r.stdout, r.stderr
    finally:
        for h in hogs:
            h.stop()
