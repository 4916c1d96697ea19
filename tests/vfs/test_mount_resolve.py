"""Containers shown by their "resolve" names (--resolve-naming): listing,
every operation of a container directory under its display name, also right
after a fresh mount without a prior listing, sub-directories, and the
fallback to the base name."""
import os
import stat
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import numpy as np
import pytest

import rvf_read
from rvffs_mount import binary, mounted, require
from test_users import as_user, made_users

RESOLVED = "M27-1234_1_2016-02-27_0001_C0000"


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    src = tmp_path_factory.mktemp("resolve")
    gen = [binary("rvfgen"), "--width", "320", "--height", "180", "--frames", "3"]
    subprocess.run([*gen, "--name", "M27-1234", "--audio", "tone", str(src)], check=True, capture_output=True)
    (src / "sub").mkdir()
    subprocess.run([*gen, "--name", "CLIP", "--audio", "none", str(src / "sub")], check=True,
                   capture_output=True)
    # A container whose frame 0 cannot be read is shown by its base name.
    (src / "BAD.RVF").write_bytes(b"RVFI" + b"\0" * 60)
    (src / "notes.txt").write_text("notes")
    return src


def test_listing_uses_resolve_names(source):
    with mounted(str(source), "--resolve-naming") as m:
        assert sorted(os.listdir(m.path)) == sorted([RESOLVED, "BAD", "notes.txt", "sub"])
        assert sorted(os.listdir(m.path)) == sorted([RESOLVED, "BAD", "notes.txt", "sub"])
        names = sorted(os.listdir(m.p(RESOLVED)))
        assert names == [f"{RESOLVED}.log", f"{RESOLVED}.wav"] + \
            [f"{RESOLVED}_{k:06d}.dng" for k in range(3)] + [f"{RESOLVED}_PROXY.avi", "_PREVIEW.gif"]
        sub = os.listdir(m.p("sub"))
        assert len(sub) == 1 and sub[0].startswith("CLIP_1_2016-") and sub[0].endswith("_0001_C0000")
        inner = os.listdir(m.p("sub", sub[0]))
        assert f"{sub[0]}_000002.dng" in inner


def check_container_directory(m, source, display, real_name):
    """Every operation of a container directory, through its display name."""
    d = m.p(display)
    st = os.stat(d)
    real = os.stat(source / f"{real_name}.RVF")
    assert stat.S_ISDIR(st.st_mode) and (st.st_uid, st.st_mtime_ns) == (real.st_uid, real.st_mtime_ns)
    dng = os.path.join(d, f"{display}_000001.dng")
    assert os.stat(dng).st_size == 320 * 180 * 2 + 65536
    with open(dng, "rb") as f:
        data = f.read()
    samples, _ = rvf_read.frame(str(source / f"{real_name}.RVF"), 1)
    assert data[65536:] == samples.astype("<u2").tobytes()
    with open(os.path.join(d, f"{display}.wav"), "rb") as f:
        assert f.read(4) == b"RIFF"
    with open(os.path.join(d, "_PREVIEW.gif"), "rb") as f:
        assert f.read(6) == b"GIF89a"
    with open(os.path.join(d, f"{display}.log"), "rb") as f:
        f.read()
    # Writes go to the real sidecar of the container.
    with open(os.path.join(d, "edit.xmp"), "wb") as f:
        f.write(b"<xmp/>")
    assert (source / f"{real_name}.RVD" / "edit.xmp").read_bytes() == b"<xmp/>"
    assert "edit.xmp" in os.listdir(d)
    os.rename(os.path.join(d, "edit.xmp"), os.path.join(d, "edit2.xmp"))
    os.unlink(os.path.join(d, "edit2.xmp"))
    assert not (source / f"{real_name}.RVD" / "edit2.xmp").exists()
    return dng


def test_operations_under_the_display_name(source, tmp_path):
    require("exiftool", "libimage-exiftool-perl")
    with mounted(str(source), "--resolve-naming") as m:
        os.listdir(m.path)
        dng = check_container_directory(m, source, RESOLVED, "M27-1234")
        copy = tmp_path / "frame.dng"
        shutil.copyfile(dng, copy)
        v = subprocess.run(["exiftool", "-validate", "-warning", "-error", "-a", str(copy)],
                           capture_output=True, text=True, check=True).stdout
        assert ": OK" in v
        reel = subprocess.run(["exiftool", "-s3", "-ReelName", str(copy)], capture_output=True,
                              text=True, check=True).stdout.strip()
        assert reel == f"/{RESOLVED}"


def test_display_paths_work_on_a_fresh_mount_without_listing(source):
    with mounted(str(source), "--resolve-naming") as m:
        check_container_directory(m, source, RESOLVED, "M27-1234")
    with mounted(str(source), "--resolve-naming") as m:
        clip = subprocess.run(["ls", m.p("sub")], capture_output=True, text=True).stdout.split()
        assert len(clip) == 1
    with mounted(str(source), "--resolve-naming") as m:
        # Straight to a frame, nothing listed before.
        display = clip[0]
        with open(m.p("sub", display, f"{display}_000000.dng"), "rb") as f:
            assert len(f.read()) == 320 * 180 * 2 + 65536


def test_base_name_fallback_and_plain_names(source):
    with mounted(str(source), "--resolve-naming") as m:
        assert "BAD" in os.listdir(m.path)
        assert stat.S_ISDIR(os.stat(m.p("BAD")).st_mode)
        # The file names keep working too.
        with open(m.p("M27-1234.RVF", "M27-1234_000000.dng"), "rb") as f:
            assert len(f.read()) == 320 * 180 * 2 + 65536
    with mounted(str(source)) as m:
        assert RESOLVED not in os.listdir(m.path)
        with pytest.raises(FileNotFoundError):
            os.stat(m.p(RESOLVED))


def set_value(m, query):
    status, body = m.web("/set_value", data=query, timeout=10)
    assert status == 200
    return body


def test_scheme_changed_through_the_web_interface(source):
    with mounted(str(source)) as m:
        assert "M27-1234.RVF" in os.listdir(m.path)
        set_value(m, "name_scheme=2")
        # The kernel keeps names it looked up for a second.
        time.sleep(1.2)
        listing = os.listdir(m.path)
        assert "M27-1234" in listing and "BAD" in listing and "M27-1234.RVF" not in listing
        check_container_directory(m, source, "M27-1234", "M27-1234")
        sub = os.listdir(m.p("sub"))
        assert sub == ["CLIP"]
        with open(m.p("sub", "CLIP", "CLIP_000002.dng"), "rb") as f:
            assert len(f.read()) == 320 * 180 * 2 + 65536
        set_value(m, "name_scheme=1")
        time.sleep(1.2)
        assert RESOLVED in os.listdir(m.path)
        set_value(m, "name_scheme=0")
        time.sleep(1.2)
        # File names again; display paths no longer resolve while containers
        # are shown by their file names.
        assert "M27-1234.RVF" in os.listdir(m.path)
        with pytest.raises(FileNotFoundError):
            os.stat(m.p("M27-1234"))
        with pytest.raises(FileNotFoundError):
            os.stat(m.p(RESOLVED, f"{RESOLVED}_000000.dng"))
        with open(m.p("M27-1234.RVF", "M27-1234_000000.dng"), "rb") as f:
            assert len(f.read()) == 320 * 180 * 2 + 65536


def gen_take(src, name, width, height=32):
    subprocess.run([binary("rvfgen"), "--name", name, "--width", str(width), "--height", str(height),
                    "--frames", "2", "--audio", "none", str(src)], check=True, capture_output=True)


def test_names_are_unique_in_a_folder_in_every_scheme(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    gen_take(src, "A", 64)
    gen_take(src, "A.B", 96)         # the same base name, so the same display names
    gen_take(src, "C", 128)
    (src / "C").mkdir()              # a real directory holds the name "C"
    with mounted(str(src)) as m:
        for scheme, expected in ((2, {"A", "A-2", "C", "C-u0"}),
                                 (1, {"A_1_2016-02-27_0001_C0000", "A_1_2016-02-27_0001_C0000-2",
                                      "C_1_2016-02-27_0001_C0000", "C"})):
            set_value(m, f"name_scheme={scheme}")
            time.sleep(1.2)
            listing = os.listdir(m.p())
            assert len(listing) == len(set(listing)) and set(listing) == expected, listing
            # Each name leads to its own recording: the plainer file name
            # keeps the name.
            for name, width in ((sorted(n for n in expected if n.startswith("A"))[0], 64),
                                (sorted(n for n in expected if n.startswith("A"))[1], 96)):
                assert os.stat(m.p(name, f"{name}_000001.dng")).st_size == width * 32 * 2 + 65536


def test_a_name_never_leads_to_another_owners_recording():
    require("setpriv", "util-linux")
    top = Path(tempfile.mkdtemp(prefix="rvffs-names-"))
    try:
        os.chmod(top, 0o755)
        src = top / "src"
        src.mkdir()
        os.chmod(src, 0o777 | stat.S_ISVTX)
        tag = os.getpid() % 100000
        with made_users(f"rvfn{tag}", f"rvfo{tag}") as (alice, bob):
            gen_take(src, "TAKE", 64)
            os.chown(src / "TAKE.RVF", alice.pw_uid, alice.pw_gid)
            # Bob's recording with the same base name and date.
            gen_take(src, "TAKE.COPY", 96)
            os.chown(src / "TAKE.COPY.RVF", bob.pw_uid, bob.pw_gid)
            for path in src.glob("*.IDX"):
                path.unlink()
            with mounted(str(src), "-o", "allow_other", "--resolve-naming") as m:
                # Bob lists first.
                listed = as_user(bob, "ls", m.p()).stdout.split()
                assert len(listed) == 2 and len(set(listed)) == 2, listed
                for user, width in ((alice, 64), (bob, 96)):
                    name = f"TAKE_1_2016-02-27_0001_C0000-u{user.pw_uid}"
                    assert name in listed
                    assert os.stat(m.p(name)).st_uid == user.pw_uid
                    r = as_user(alice, "stat", "-c", "%s", m.p(name, f"{name}_000000.dng"))
                    assert r.stdout.strip() == str(width * 32 * 2 + 65536), r.stderr
                # The name both would share leads to neither.
                assert not os.path.exists(m.p("TAKE_1_2016-02-27_0001_C0000"))
    finally:
        shutil.rmtree(top, ignore_errors=True)
