"""The web interface's token given by the user, through a running mount:
from a file (--web-token-file, -o web-token-file), and on the command line,
whose value the process wipes from its arguments at once."""
import os
import subprocess
import time

import pytest

import webtest as wt


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    src = tmp_path_factory.mktemp("token") / "src"
    src.mkdir()
    wt.recording(src / "A.RVF", frames=3)
    return src


def cmdline(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return f.read()


@pytest.mark.parametrize("form", [("--web-token={t}",), ("-o", "ro,web-token={t},bad-pix"), ("-oweb-token={t}",)],
                         ids=["option", "mount option list", "joined mount option"])
def test_token_leaves_the_command_line(source, form):
    token = "Cmd-Line.Token_" + os.urandom(8).hex()
    with wt.web_mount(source, wt.free_port(), *(a.format(t=token) for a in form), web_token=False) as m:
        m.web_token = token
        wt.wait_for_server(m.url + "/get_value")
        assert wt.get(m, "/get_value").status == 200
        shown = cmdline(m.proc.pid)
        assert token.encode() not in shown
        assert b"web-token=" + b"x" * len(token) in shown
        # The rest of the command line is as given.
        assert f"--rvf-dir={source}".encode() in shown and m.path.encode() in shown
        ps = subprocess.run(["ps", "-o", "args=", "-p", str(m.proc.pid)], capture_output=True, text=True).stdout
        assert token not in ps


@pytest.mark.parametrize("content", ["{t}\n", "{t}", "{t}\r\nnext line\n"], ids=["line", "no line end", "crlf"])
def test_token_from_a_file(source, tmp_path, content):
    token = "file-token-" + os.urandom(8).hex()
    path = tmp_path / "token"
    path.write_text(content.format(t=token))
    os.chmod(path, 0o600)
    for option in (f"--web-token-file={path}", f"-oweb-token-file={path}"):
        with wt.web_mount(source, wt.free_port(), option, web_token=False) as m:
            m.web_token = token
            wt.wait_for_server(m.url + "/get_value")
            assert wt.get(m, "/get_value").status == 200
            assert wt.curl(m.url + "/get_value", "-H", "X-RVFFS-Token: file-token-").status == 403
            assert wt.curl(m.url + "/get_value").status == 403


@pytest.mark.parametrize("case", ["missing", "empty", "directory"])
def test_unreadable_token_file_stops_the_start(source, tmp_path, case):
    path = tmp_path / "token"
    if case == "empty":
        path.write_text("\n")
    elif case == "directory":
        path.mkdir()
    message = {"missing": "cannot read it: No such file or directory",
               "empty": "its first line holds no token",
               "directory": "cannot read it: not a regular file"}[case]
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    r = subprocess.run([wt.binary(), "-f", f"--rvf-dir={source}", f"--web-token-file={path}", str(mnt)],
                       capture_output=True, text=True, timeout=30)
    assert (r.returncode, r.stderr) == (1, f"RVFFS: --web-token-file={path}: {message}\n")
    assert not wt.is_mounted(str(mnt))
