"""Unprivileged users made for a test and removed afterwards, and commands
run as them (the multi-user tests run as root)."""
import contextlib
import os
import pwd
import shutil
import stat
import subprocess
import tempfile
from pathlib import Path


@contextlib.contextmanager
def made_users(*names):
    made = []
    try:
        for name in names:
            subprocess.run(["userdel", "-r", name], capture_output=True)
            subprocess.run(["useradd", "-M", "-s", "/bin/sh", name], check=True)
            made.append(name)
        yield [pwd.getpwnam(n) for n in made]
    finally:
        for name in made:
            subprocess.run(["userdel", name], capture_output=True)


def as_user(user, *command, timeout=60):
    return subprocess.run(["setpriv", "--reuid", str(user.pw_uid), "--regid", str(user.pw_gid), "--init-groups",
                           *command], capture_output=True, text=True, timeout=timeout)


@contextlib.contextmanager
def shared_source(prefix):
    """A directory others may enter and in it `src`, a source directory every
    user may write in (sticky, like /tmp); yields (top, src) and removes both
    afterwards."""
    top = Path(tempfile.mkdtemp(prefix=prefix))
    try:
        os.chmod(top, 0o755)
        src = top / "src"
        src.mkdir()
        os.chmod(src, 0o777 | stat.S_ISVTX)
        yield top, src
    finally:
        shutil.rmtree(top, ignore_errors=True)
