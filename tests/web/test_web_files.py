"""The files the web thread reads, through a running mount: the page
template and script library come from a directory the command line names,
from the installed (here the build tree's) asset directory, or from the
start-up directory only when it and the file belong to the daemon's user
and nobody else may write to them; and a FIFO put where the web thread
expects a file never stalls it."""
import os
import stat
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import webtest as wt

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from test_users import made_users  # noqa: E402

PLANTED_PAGE = "<html><body>PLANTED %s %s %s %s %s</body></html>"
PLANTED_SCRIPT = "window.planted = true;"


def build_assets():
    share = Path(wt.BUILD_DIR) / "share" / "rvffs"
    return (share / "html_template.html").read_text(), (share / "jquery-1.12.0.min.js").read_bytes()


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    src = tmp_path_factory.mktemp("files") / "src"
    src.mkdir()
    wt.recording(src / "A.RVF", frames=5)
    return src


@pytest.fixture(scope="module")
def stranger():
    with made_users("rvffsplant") as (user,):
        yield user


def plant(directory, owner_uid, dir_mode, file_mode=0o644, link=False):
    directory.mkdir()
    for name, text in (("html_template.html", PLANTED_PAGE), ("jquery-1.12.0.min.js", PLANTED_SCRIPT)):
        target = directory / name
        if link:
            real = directory / ("real-" + name)
            real.write_text(text)
            os.chown(real, owner_uid, -1)
            target.symlink_to(real.name)
        else:
            target.write_text(text)
            os.chmod(target, file_mode)
            os.chown(target, owner_uid, -1)
    os.chown(directory, owner_uid, -1)
    os.chmod(directory, dir_mode)


def served(source, cwd, *options):
    """The page and the script as a mount started in `cwd` serves them."""
    with wt.web_mount(source, wt.free_port(), *options, cwd=str(cwd)) as m:
        wt.wait_for_server(m.url + "/get_value")
        page = wt.get(m, "/")
        script = wt.get(m, "/jquery-1.12.0.min.js")
        assert page.status == 200 and script.status == 200
        return page.text, script.body


# (who owns the start-up directory, its mode, the files' mode, files as
# symbolic links, whether the planted files are served)
START_DIRS = [
    ("stranger", 0o755, 0o644, False, False),
    ("stranger", 0o1777, 0o644, False, False),
    ("self", 0o775, 0o644, False, False),
    ("self", 0o757, 0o644, False, False),
    ("self", 0o755, 0o664, False, False),
    ("self", 0o755, 0o644, True, False),
    ("self", 0o755, 0o644, False, True),
]


@pytest.mark.parametrize("owner,dir_mode,file_mode,link,taken", START_DIRS,
                         ids=[f"{o}-{d:o}-{f:o}{'-link' if l else ''}" for o, d, f, l, _ in START_DIRS])
def test_start_up_directory_only_when_private(source, tmp_path, stranger, owner, dir_mode, file_mode, link, taken):
    os.chmod(tmp_path, 0o755)
    start = tmp_path / "start"
    plant(start, stranger.pw_uid if owner == "stranger" else os.geteuid(), dir_mode, file_mode, link)
    page, script = served(source, start)
    template, jquery = build_assets()
    if taken:
        assert page.startswith("<html><body>PLANTED /")
        assert script == PLANTED_SCRIPT.encode()
    else:
        assert "PLANTED" not in page
        assert page.startswith(template[:template.index("%s")])
        assert script == jquery


def test_named_asset_directory_comes_first(source, tmp_path, stranger):
    os.chmod(tmp_path, 0o755)
    named = tmp_path / "assets"
    named.mkdir()
    (named / "html_template.html").write_text("<p>OURS %s %s %s %s %s</p>")
    # Started in a planted directory: the named directory wins, and what it
    # lacks comes from the installed directory, never from the planted one.
    start = tmp_path / "start"
    plant(start, stranger.pw_uid, 0o777)
    page, script = served(source, start, f"--asset-dir={named}")
    assert page.startswith("<p>OURS /")
    assert script == build_assets()[1]


def test_missing_asset_directory_stops_the_start(source, tmp_path):
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    r = subprocess.run([wt.binary(), "-f", f"--rvf-dir={source}", f"--asset-dir={tmp_path}/nowhere", str(mnt)],
                       capture_output=True, text=True, timeout=30)
    assert (r.returncode, r.stderr) == (1, f"RVFFS: --asset-dir={tmp_path}/nowhere: not a directory\n")
    assert not wt.is_mounted(str(mnt))


def answers_quickly(m, seconds=5):
    r = wt.curl(m.url + "/get_value", *wt.auth(m), timeout=seconds + 5)
    return r is not None and r.status == 200


def test_fifo_in_place_of_the_template_does_not_stall(source, tmp_path):
    """A FIFO where the template is looked for first: the web thread does
    not wait for a writer that never comes; the page is the installed one,
    and the daemon exits when unmounted."""
    start = tmp_path / "start"
    start.mkdir(mode=0o700)
    os.mkfifo(start / "html_template.html", 0o600)
    with wt.web_mount(source, wt.free_port(), cwd=str(start)) as m:
        wt.wait_for_server(m.url + "/get_value")
        page = wt.curl(m.url + "/", *wt.auth(m), "--max-time", "5", timeout=10)
        assert page is not None and page.status == 200
        assert answers_quickly(m)
        assert m.unmount(timeout=10) == 0


def test_recording_swapped_for_a_fifo_does_not_stall(source, tmp_path):
    """A.RVF is a link that flips between a recording and a FIFO while the
    page asks for its row again and again: whatever it meets, the web
    thread answers and goes on, and the daemon exits when unmounted."""
    src = tmp_path / "src"
    src.mkdir()
    wt.recording(src / "real.RVF", frames=3)
    os.mkfifo(src / "pipe", 0o644)
    (src / "A.RVF").symlink_to("real.RVF")
    stop = threading.Event()

    def flip():
        while not stop.is_set():
            for target in ("pipe", "real.RVF"):
                os.symlink(target, src / "next")
                os.replace(src / "next", src / "A.RVF")
                time.sleep(0.0005)

    with wt.web_mount(src, wt.free_port()) as m:
        wt.wait_for_server(m.url + "/get_value")
        flipper = threading.Thread(target=flip)
        flipper.start()
        try:
            deadline = time.time() + 8
            while time.time() < deadline:
                r = wt.curl(m.url + "/A.RVF_ROWDATA.html", *wt.auth(m), "--max-time", "5", timeout=10)
                assert r is not None, "the web thread stopped answering"
        finally:
            stop.set()
            flipper.join()
        assert answers_quickly(m)
        assert m.unmount(timeout=10) == 0


CAMERA_MODEL = 0x80000285   # the model id rvfgen records


@pytest.mark.parametrize("place", ["planted", "own", "named"])
def test_focus_pixel_maps_follow_the_same_rule(tmp_path, stranger, place):
    """A focus-pixel map is read from the start-up directory only when it is
    private to the daemon's user, and from fpm/ of --asset-dir."""
    os.chmod(tmp_path, 0o755)
    src = tmp_path / "src"
    src.mkdir()
    subprocess.run([wt.binary("rvfgen"), "--width", "64", "--height", "32", "--frames", "2", "--name", "FP",
                    "--audio", "none", str(src)], check=True, capture_output=True, timeout=120)
    name = f"{CAMERA_MODEL:x}_64x32.fpm"
    start = tmp_path / "start"
    start.mkdir()
    options = ()
    if place == "named":
        (tmp_path / "assets" / "fpm").mkdir(parents=True)
        (tmp_path / "assets" / "fpm" / name).write_text("10 10\n")
        options = (f"--asset-dir={tmp_path / 'assets'}",)
    else:
        (start / name).write_text("10 10\n")
        if place == "planted":
            os.chown(start / name, stranger.pw_uid, -1)
            os.chown(start, stranger.pw_uid, -1)
            os.chmod(start, 0o777)
    with wt.web_mount(src, wt.free_port(), *options, cwd=str(start)) as m:
        with open(m.p("FP.RVF", "FP_000000.dng"), "rb") as f:
            assert len(f.read()) > 65536
        loaded = [line for line in m.log().splitlines() if line.startswith("Loading focus pixel map")]
        if place == "planted":
            assert loaded == []
        elif place == "own":
            assert loaded == [f"Loading focus pixel map '{name}'..."]
        else:
            assert loaded == [f"Loading focus pixel map '{tmp_path}/assets/fpm/{name}'..."]
