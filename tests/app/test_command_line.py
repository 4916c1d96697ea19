"""The command line of the rvffs binary: usage, version, parse errors, the
source-directory check and %NAME% expansion."""
import os
import subprocess

import pytest

from rvffs_mount import binary, mounted

OPTION_LINES = [
    "--rvf-dir=%s", "--port=%s", "--web-token=%s", "--resolve-naming", "--cs2x2", "--cs3x3", "--cs5x5",
    "--bad-pix", "--really-bad-pix", "--stripes", "--dual-iso-preview", "--dual-iso",
    "--amaze-edge", "--mean23", "--no-alias-map", "--alias-map", "--fps=%f",
    "--deflicker=%d", "--fix-pattern-noise", "--version",
]


def run(*args, env=None):
    return subprocess.run([binary(), *args], capture_output=True, text=True, timeout=30, env=env)


def test_usage_without_source_directory(tmp_path):
    r = run(str(tmp_path))
    assert r.returncode == 1
    assert r.stderr == "RVFFS: no rvf path specified\n"
    expected = "\n\nRVFFS options:\n" + "".join(f"    {o}\n" for o in OPTION_LINES) + "\n"
    assert r.stdout == expected


def test_version_wins_over_a_valid_source(tmp_path):
    r = run(f"--rvf-dir={tmp_path}", "--version", str(tmp_path))
    assert r.returncode == 1
    assert r.stdout == "Version: UNKNOWN\nDate:    UNKNOWN\n"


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
