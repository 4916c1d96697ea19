"""A recording's own settings in NAME.RVD/rvffs.conf, through a real mount:
they change that recording's DNG bytes and no other's; hand edits, writes
through the mount and the web interface take effect at the next read and
survive a remount; a bad line is told with its number and changes nothing
else; a mount-wide change leaves the recordings that set the field
themselves as they were; and users write each other's files only as the
real permissions let them."""
import hashlib
import json
import os
import shutil
import subprocess
import urllib.parse

import pytest

from rvffs_mount import binary, mounted, require
from test_users import shared_source, as_user, made_users

NAMES = ["A", "B", "C"]


def gen(src, name, frames=2):
    subprocess.run([binary("rvfgen"), "--name", name, "--width", "96", "--height", "64", "--frames", str(frames),
                    "--audio", "none", str(src)], check=True, capture_output=True, timeout=300)


def dng(m, name, frame=0):
    return m.p(f"{name}.RVF", f"{name}_{frame:06d}.dng")


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def hashes(m, frames=2):
    return {name: [digest(dng(m, name, f)) for f in range(frames)] for name in NAMES}


def resident(path):
    """Bytes of the file in the kernel's page cache (fincore)."""
    out = subprocess.run(["fincore", "-nb", "-o", "RES", path], check=True, capture_output=True, text=True).stdout
    return int(out.split()[0])


@pytest.fixture
def source(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    for name in NAMES:
        gen(src, name)
    return src


def expected(source, tmp_path, *options):
    """The DNG hashes of a mount whose settings are `options`, with no file
    of a recording's own."""
    plain = tmp_path / f"plain{len(list(tmp_path.iterdir()))}"
    plain.mkdir()
    for name in NAMES:
        shutil.copy(source / f"{name}.RVF", plain)
    with mounted(str(plain), *options) as m:
        return hashes(m)


def post(m, path, **form):
    status, body = m.web(path, urllib.parse.urlencode(form))
    return status, json.loads(body)


def test_own_settings_change_only_their_recording_and_survive_a_remount(source, tmp_path):
    with_pix = expected(source, tmp_path, "--bad-pix", "--cs3x3", "--fps=30")
    with_smooth = expected(source, tmp_path, "--cs2x2", "--deflicker=3000")
    with mounted(str(source)) as m:
        before = hashes(m)
        assert before["A"] != with_pix["A"] and before["B"] != with_smooth["B"]
        # By hand, beside the recording: seen at the next open.
        (source / "A.RVD").mkdir()
        (source / "A.RVD" / "rvffs.conf").write_text("# the noisy take\nbad-pix\ncs3x3   # smooth it\nfps=30\n")
        after = hashes(m)
        assert after["A"] == with_pix["A"]
        assert after["B"] == before["B"] and after["C"] == before["C"]
        # The file shows in the container directory like any sidecar file.
        assert "rvffs.conf" in os.listdir(m.p("A.RVF"))
        # Through the mount: B's own file, written in the container directory.
        with open(m.p("B.RVF", "rvffs.conf"), "w") as f:
            f.write("cs2x2\ndeflicker=3000\n")
        assert (source / "B.RVD" / "rvffs.conf").read_text() == "cs2x2\ndeflicker=3000\n"
        after = hashes(m)
        assert after["B"] == with_smooth["B"]
        assert after["A"] == with_pix["A"] and after["C"] == before["C"]
        # Through the web page: C's own settings. The pages the kernel keeps
        # of the other recordings' frames stay.
        kept = {name: resident(dng(m, name)) for name in ("A", "B")}
        assert all(kept.values())
        status, answer = post(m, "/set_recording_value", recording="/C.RVF", badpix="1", chroma_smooth="3",
                              fps="30")
        assert status == 200, answer
        assert answer["own"] == {"fps": 30.0, "badpix": 1, "chroma_smooth": 3}
        assert answer["values"]["badpix"] == 1 and answer["values"]["deflicker"] == 0
        assert {name: resident(dng(m, name)) for name in ("A", "B")} == kept
        after = hashes(m)
        assert after["C"] == with_pix["C"]
        assert after["A"] == with_pix["A"] and after["B"] == with_smooth["B"]
        conf = (source / "C.RVD" / "rvffs.conf").read_text()
        assert "bad-pix\n" in conf and "cs3x3\n" in conf and "fps=30\n" in conf
        # Nothing of the writes is left beside it.
        assert sorted(os.listdir(source / "C.RVD")) == ["rvffs.conf"]
        status, answer = m.web("/recording_value?recording=/C.RVF")
        assert status == 200 and json.loads(answer)["own"]["badpix"] == 1
        assert m.web("/recording_value?recording=/NONE.RVF")[0] == 404
        settled = after
    with mounted(str(source)) as m:
        assert hashes(m) == settled


def test_a_mount_wide_change_keeps_recordings_that_set_the_field_themselves(source, tmp_path):
    off = expected(source, tmp_path)
    on = expected(source, tmp_path, "--bad-pix")
    (source / "A.RVD").mkdir()
    (source / "A.RVD" / "rvffs.conf").write_text("bad-pix=off\n")
    (source / "B.RVD").mkdir()
    (source / "B.RVD" / "rvffs.conf").write_text("bad-pix\n")
    with mounted(str(source)) as m:
        assert hashes(m) == {"A": off["A"], "B": on["B"], "C": off["C"]}
        # Rendered and held open across the change: A's frame and its pages
        # are still the bytes it had.
        with open(dng(m, "A"), "rb") as held:
            first = held.read()
            assert resident(dng(m, "C")) > 0
            status, _ = m.web("/set_value", "badpix=1")
            assert status == 200
            # The kernel drops C's pages, which hold other bytes now, and keeps
            # those of A and B, whose values the change left as they were.
            assert resident(dng(m, "C")) == 0
            assert resident(dng(m, "A")) > 0 and resident(dng(m, "B")) > 0
            assert hashes(m) == {"A": off["A"], "B": on["B"], "C": on["C"]}
            held.seek(0)
            assert held.read() == first
        # A recording that turns the flag off follows the mount once its
        # line goes.
        (source / "A.RVD" / "rvffs.conf").write_text("# nothing\n")
        assert hashes(m)["A"] == on["A"]


def test_bad_lines_are_told_once_with_their_number_and_change_nothing_else(source, tmp_path):
    pix = expected(source, tmp_path, "--bad-pix")
    (source / "A.RVD").mkdir()
    (source / "A.RVD" / "rvffs.conf").write_text("bad-pix\nbad-pixels\nfps=fast\n\nresolve-naming\n")
    with mounted(str(source)) as m:
        assert hashes(m)["A"] == pix["A"]
        assert hashes(m)["A"] == pix["A"]
        log = m.log()
        conf = str(source / "A.RVD" / "rvffs.conf")
        for line, why in [(2, "bad-pixels: unknown setting"), (3, "fps=fast: not a number: fast"),
                          (5, "resolve-naming: not a setting of a recording (only the mount has it)")]:
            assert log.count(f"RVFFS: {conf}:{line}: {why} (line ignored)\n") == 1, log
        # A value the web interface refuses changes nothing.
        status, answer = post(m, "/set_recording_value", recording="/A.RVF", badpix="7")
        assert status == 400 and "badpix=7: not a bad-pixel mode (0, 1 or 2)" in answer["error"]
        assert hashes(m)["A"] == pix["A"]
        # Settings change by POST only.
        assert m.web("/set_recording_value?recording=/A.RVF&badpix=0")[0] == 405
        assert hashes(m)["A"] == pix["A"]
        assert (source / "A.RVD" / "rvffs.conf").read_text().startswith("bad-pix\nbad-pixels\n")


@pytest.fixture
def team():
    """A source directory every user may write in (sticky), two users each
    with a recording of their own, and a root mount that serves them."""
    require("setpriv", "util-linux")
    tag = os.getpid() % 100000
    with shared_source("rvffs-own-") as (top, src):
        with made_users(f"rvfo{tag}", f"rvfp{tag}") as (alice, bob):
            for name, user in (("A", alice), ("B", bob)):
                gen(src, name)
                os.chown(src / f"{name}.RVF", user.pw_uid, user.pw_gid)
                os.chmod(src / f"{name}.RVF", 0o644)
            gen(src, "C")
            with mounted(str(src), "-o", "allow_other") as m:
                yield m, src, alice, bob


def test_users_write_each_others_settings_only_as_the_permissions_let_them(team):
    m, src, alice, bob = team
    before = {name: digest(dng(m, name)) for name in ("A", "B")}
    # Alice sets her own recording's settings through the mount.
    r = as_user(alice, "sh", "-c", f"echo bad-pix > '{m.p('A.RVF', 'rvffs.conf')}'")
    assert r.returncode == 0, r.stderr
    assert os.stat(src / "A.RVD" / "rvffs.conf").st_uid == alice.pw_uid
    changed = digest(dng(m, "A"))
    assert changed != before["A"]
    # Bob may neither write her file nor put his own in its place.
    for command in (f"echo cs5x5 > '{m.p('A.RVF', 'rvffs.conf')}'",
                    f"echo cs5x5 > '{m.p('A.RVF', 'x')}' && mv '{m.p('A.RVF', 'x')}' '{m.p('A.RVF', 'rvffs.conf')}'",
                    f"rm -f '{m.p('A.RVF', 'rvffs.conf')}'",
                    f"echo cs5x5 > '{src / 'A.RVD' / 'rvffs.conf'}'"):
        r = as_user(bob, "sh", "-c", command)
        assert r.returncode != 0, command
    assert (src / "A.RVD" / "rvffs.conf").read_text() == "bad-pix\n"
    assert digest(dng(m, "A")) == changed
    # Nor for his own recording may Alice.
    r = as_user(alice, "sh", "-c", f"echo cs5x5 > '{m.p('B.RVF', 'rvffs.conf')}'")
    assert r.returncode != 0
    assert not (src / "B.RVD" / "rvffs.conf").exists()
    assert digest(dng(m, "B")) == before["B"]
    # Bob reads Alice's recording with her settings, as she does.
    r = as_user(bob, "sha256sum", dng(m, "A"))
    assert r.returncode == 0 and r.stdout.split()[0] == changed
