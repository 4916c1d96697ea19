"""The command line of the rvffs binary: usage and help, version, parse
errors, values refused at start, the forms of the source argument and the
mount options, the source-directory check and %NAME% expansion."""
import contextlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

from rvffs_mount import SOURCE_DIR, Mount, binary, free_port, is_mounted, mounted

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "web"))
import webtest as wt  # noqa: E402



def run(*args, env=None):
    return subprocess.run([binary(), *args], capture_output=True, text=True, timeout=30, env=env)


def readme_options():
    """The RVFFS part of the options block of the README."""
    text = open(os.path.join(SOURCE_DIR, "README.md")).read()
    block = text.split("## Options\n\n```\n", 1)[1].split("```", 1)[0]
    return block[block.index("usage: "):]


def cmake_version():
    return re.search(r"project\(rvffs VERSION ([0-9.]+)", open(os.path.join(SOURCE_DIR, "CMakeLists.txt")).read())[1]


def test_help_lists_every_option_as_the_readme_does():
    r = run("--help")
    assert r.returncode == 0 and r.stderr == ""
    ours, fuse = r.stdout.split("\nFUSE options:\n")
    assert ours == readme_options()
    option_lines = [line for line in ours.splitlines() if line.startswith("    --")]
    assert len(option_lines) == 30
    # Every line: the option, then a description.
    assert all(re.fullmatch(r"    (--[a-z0-9-]+(=%[sfd]|=[a-z]+)?(, -h)?) +\S.*", line) for line in option_lines)
    assert "-o allow_other" in fuse and "-f " in fuse
    assert run("-h").stdout == r.stdout


@pytest.mark.parametrize("args", [(), ("-f",), ("-o", "allow_other", "--port=8000")],
                         ids=["nothing", "foreground", "options only"])
def test_usage_without_source_directory(args):
    r = run(*args)
    assert r.returncode == 1
    assert r.stderr == "RVFFS: no rvf path specified\n"
    assert r.stdout == readme_options()


def test_source_without_mount_point(tmp_path):
    r = run(str(tmp_path))
    assert r.returncode == 1
    assert r.stderr == "fuse: no mount point\n"


@pytest.mark.parametrize("args", [("--version",), ("--rvf-dir={src}", "--version", "{src}")],
                         ids=["alone", "with a valid source"])
def test_version(tmp_path, args):
    r = run(*(a.format(src=tmp_path) for a in args))
    assert r.returncode == 0 and r.stderr == ""
    m = re.fullmatch(r"Version: (\S+)(?: \((\S+)\))?\nDate:    (\d{4}-\d\d-\d\d)\n", r.stdout)
    assert m, r.stdout
    assert m[1] == cmake_version()
    if os.path.exists(os.path.join(SOURCE_DIR, ".git")) and shutil.which("git"):
        # `git describe` of the checkout: a tag, or a commit's short name,
        # perhaps marked dirty; the commit named is one of this repository.
        described = re.fullmatch(r"(?:.*-g)?([0-9a-f]{7,})(?:-dirty)?", m[2])
        assert described, m[2]
        commit = subprocess.run(["git", "-C", SOURCE_DIR, "cat-file", "-t", described[1]],
                                capture_output=True, text=True)
        assert commit.stdout.strip() == "commit"


@pytest.mark.parametrize("option", ["--deflicker=abc", "--fps=fast"])
def test_unconvertible_value_is_a_parse_error(tmp_path, option):
    r = run(f"--rvf-dir={tmp_path}", option, str(tmp_path))
    assert r.returncode == 1
    assert r.stdout == ""
    assert "RVFFS" not in r.stderr


def test_file_as_source_is_refused(tmp_path):
    f = tmp_path / "file.txt"
    f.write_text("x")
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    r = run(f"--rvf-dir={f}", str(mnt))
    assert r.returncode == 1
    assert r.stderr == "RVFFS: rvf path is not a directory\n"


def test_environment_reference_is_expanded(tmp_path):
    src = tmp_path / "clips"
    src.mkdir()
    (src / "hello.txt").write_text("hello")
    env = dict(os.environ, RVFFS_TEST_ROOT=str(tmp_path))
    with mounted("%RVFFS_TEST_ROOT%/clips", env=env) as m:
        assert os.listdir(m.path) == ["hello.txt"]
        with open(m.p("hello.txt")) as f:
            assert f.read() == "hello"


def test_unset_reference_stays_as_written(tmp_path):
    literal = tmp_path / "%RVFFS_SURELY_UNSET%"
    literal.mkdir()
    (literal / "a").write_text("a")
    with mounted(str(literal)) as m:
        assert os.listdir(m.path) == ["a"]


REFUSED = [
    (("--port=abc",), "RVFFS: --port=abc: not a port number or HOST:PORT\n"),
    (("--port=70000",), "RVFFS: --port=70000: not a port number or HOST:PORT\n"),
    (("--port=0",), "RVFFS: --port=0: not a port number or HOST:PORT\n"),
    (("--port=[::1]8080",), "RVFFS: --port=[::1]8080: not a port number or HOST:PORT\n"),
    (("--port=host:port",), "RVFFS: --port=host:port: not a port number or HOST:PORT\n"),
    (("-o", "port=127.0.0.1:65536"), "RVFFS: --port=127.0.0.1:65536: not a port number or HOST:PORT\n"),
    (("--fps=-1",), "RVFFS: --fps=-1: not a frame rate (a number, 0 or more)\n"),
    (("--fps=inf",), "RVFFS: --fps=inf: not a frame rate (a number, 0 or more)\n"),
    (("--fps=nan",), "RVFFS: --fps=nan: not a frame rate (a number, 0 or more)\n"),
    (("-o", "fps=-0.5"), "RVFFS: --fps=-0.5: not a frame rate (a number, 0 or more)\n"),
    (("--deflicker=-1",), "RVFFS: --deflicker=-1: not a target level (0 or more)\n"),
    (("-o", "deflicker=-3000"), "RVFFS: --deflicker=-3000: not a target level (0 or more)\n"),
]


@pytest.mark.parametrize("args,message", REFUSED, ids=[" ".join(a) for a, _ in REFUSED])
def test_impossible_value_stops_the_start(tmp_path, args, message):
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    try:
        r = run(str(tmp_path), str(mnt), *args)
        assert (r.returncode, r.stdout, r.stderr) == (1, "", message)
        assert not is_mounted(str(mnt))
    finally:
        if is_mounted(str(mnt)):
            subprocess.run(["fusermount3", "-u", str(mnt)])


@contextlib.contextmanager
def mounted_as(args, mnt):
    """rvffs -f with exactly these arguments; unmounted on the way out."""
    log_fd, log_path = tempfile.mkstemp(prefix="rvffs-log-")
    proc = subprocess.Popen([binary(), "-f", *args], stdout=log_fd, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)
    os.close(log_fd)
    m = Mount(None, mnt, proc, log_path)
    try:
        deadline = time.time() + 20
        while not is_mounted(mnt):
            assert proc.poll() is None, f"rvffs exited with {proc.returncode}: {m.log()}"
            assert time.time() < deadline, f"mount did not come up: {m.log()}"
            time.sleep(0.05)
        yield m
        assert m.unmount() == 0
    finally:
        if m.exit_status is None:
            m.unmount()
        os.unlink(log_path)


SOURCE_FORMS = [
    ("{src}", "{mnt}", "--port={port}"),
    ("{mnt}", "--rvf-dir={src}", "--port={port}"),
    ("-o", "rvf-dir={src},port={port}", "{mnt}"),
    # mount(8)'s device field, then the source as a mount option.
    ("recordings", "{mnt}", "-o", "rw,rvf-dir={src},port={port}"),
]


@pytest.mark.parametrize("form", SOURCE_FORMS, ids=[" ".join(f) for f in SOURCE_FORMS])
def test_source_forms(tmp_path, form):
    src, mnt = tmp_path / "src", tmp_path / "mnt"
    src.mkdir()
    mnt.mkdir()
    (src / "a.txt").write_text("a")
    port = free_port()
    with mounted_as([a.format(src=src, mnt=mnt, port=port) for a in form] + ["--web-token=formtoken"], str(mnt)) as m:
        assert os.listdir(m.path) == ["a.txt"]
        reply = wt.wait_for_server(f"http://127.0.0.1:{port}/get_value", "-H", "X-RVFFS-Token: formtoken")
        assert reply.status == 200


def test_settings_as_mount_options(tmp_path):
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    port = free_port()
    with mounted_as([str(tmp_path), str(mnt), "-o", f"bad-pix,cs3x3,fps=25,deflicker=3000,port={port},web-token=t1"],
                    str(mnt)):
        values = json.loads(wt.wait_for_server(f"http://127.0.0.1:{port}/get_value", "-H", "X-RVFFS-Token: t1").body)
    assert (values["badpix"], values["chroma_smooth"]) == (1, 3)
    assert (float(values["fps"]), int(values["deflicker"])) == (25, 3000)
