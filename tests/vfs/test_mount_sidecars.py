"""Sidecar files of a recording's directory: where they are kept (never
through a planted link, in a directory the recording's team can write),
errors that tell what happened, writes through shared mappings, copy tools
going back and forth, and sidecars that follow their frame when the naming
scheme changes."""
import contextlib
import errno
import grp
import mmap
import os
import stat
import subprocess
import time

import pytest

from rvffs_mount import binary, mounted, require
from test_users import shared_source, as_user, made_users

RESOLVED = "M27-1234_1_2016-02-27_0001_C0000"


def gen(src, name, *flags, frames=3, width=64, height=32, audio="none"):
    subprocess.run([binary("rvfgen"), "--name", name, "--width", str(width), "--height", str(height),
                    "--frames", str(frames), "--audio", audio, *flags, str(src)],
                   check=True, capture_output=True, timeout=300)


@contextlib.contextmanager
def made_group(name, *members):
    subprocess.run(["groupdel", name], capture_output=True)
    subprocess.run(["groupadd", name], check=True, capture_output=True)
    try:
        for user in members:
            subprocess.run(["usermod", "-aG", name, user.pw_name], check=True, capture_output=True)
        yield grp.getgrnam(name)
    finally:
        subprocess.run(["groupdel", name], capture_output=True)


@pytest.fixture
def team():
    """A source directory every user may write in (sticky, like /tmp), three
    users, and a root mount that serves them; yields (mount, source, top,
    alice, bob, carol)."""
    require("setpriv", "util-linux")
    tag = os.getpid() % 100000
    with shared_source("rvffs-sidecars-") as (top, src):
        with made_users(f"rvfe{tag}", f"rvff{tag}", f"rvfg{tag}") as (alice, bob, carol):
            with mounted(str(src), "-o", "allow_other") as m:
                yield m, src, top, alice, bob, carol


def owned_recording(src, name, user, mode, group=None):
    gen(src, name)
    os.chown(src / f"{name}.RVF", user.pw_uid, user.pw_gid if group is None else group)
    os.chmod(src / f"{name}.RVF", mode)


def bobs_directory(top, bob):
    trap = top / "bob-trap"
    trap.mkdir()
    os.chown(trap, bob.pw_uid, bob.pw_gid)
    os.chmod(trap, 0o777)
    return trap


def test_a_planted_sidecar_link_receives_nothing(team):
    m, src, top, alice, bob, carol = team
    owned_recording(src, "ALICE", alice, 0o644)
    # Bob plants the sidecar directory of Alice's recording as a link to a
    # directory of his that anyone may write in.
    trap = bobs_directory(top, bob)
    assert as_user(bob, "ln", "-s", str(trap), str(src / "ALICE.RVD")).returncode == 0
    sidecar = os.path.join(m.p("ALICE.RVF"), "grade.xmp")
    r = as_user(alice, "sh", "-c", f"echo private > '{sidecar}'")
    assert r.returncode != 0 and "symbolic links" in r.stderr, r.stderr
    nested = os.path.join(m.p("ALICE.RVF"), "sub")
    assert as_user(alice, "mkdir", nested).returncode != 0
    assert list(trap.iterdir()) == []
    assert os.path.islink(src / "ALICE.RVD")


def test_a_planted_sidecar_link_shows_nothing_of_its_target(team):
    m, src, top, alice, bob, carol = team
    owned_recording(src, "ALICE", alice, 0o644)
    # Bob's directory behind a planted sidecar link, with a file and a
    # directory in it that would pass for Alice's sidecars.
    trap = bobs_directory(top, bob)
    assert as_user(bob, "sh", "-c", f"echo planted > '{trap}/grade.xmp' && mkdir '{trap}/sub' && "
                                    f"touch '{trap}/sub/inner.xmp' && ln -s /etc/passwd '{trap}/link'").returncode == 0
    assert as_user(bob, "ln", "-s", str(trap), str(src / "ALICE.RVD")).returncode == 0
    script = f"""
import os
d = {m.p("ALICE.RVF")!r}
print(sorted(n for n in os.listdir(d) if not n.startswith("ALICE")))
for name in ("grade.xmp", "sub", "link"):
    try:
        os.lstat(os.path.join(d, name))
        print(name, "seen")
    except OSError as e:
        print(name, "refused")
try:
    print(os.listdir(os.path.join(d, "sub")))
except OSError:
    print("sub listing refused")
try:
    print(os.readlink(os.path.join(d, "link")))
except OSError:
    print("link refused")
"""
    r = as_user(alice, "/usr/bin/python3", "-c", script)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:6] == ["['_PREVIEW.gif']", "grade.xmp refused", "sub refused", "link refused",
                                        "sub listing refused", "link refused"], r.stdout


def test_a_directory_of_the_sidecar_swapped_for_a_link_is_not_followed(team):
    m, src, top, alice, bob, carol = team
    owned_recording(src, "ALICE", alice, 0o666)
    edits = m.p("ALICE.RVF", "edits")
    assert as_user(alice, "mkdir", edits).returncode == 0
    # A sidecar directory others may write in (the recording lets them).
    os.chmod(src / "ALICE.RVD", 0o777)
    os.chmod(src / "ALICE.RVD" / "edits", 0o777)
    trap = bobs_directory(top, bob)
    # The kernel knows "edits" as a directory for a second; Bob swaps it for
    # a link to his own directory meanwhile.
    assert os.path.isdir(edits)
    real = src / "ALICE.RVD" / "edits"
    r = as_user(bob, "sh", "-c", f"mv '{real}' '{real}.old' && ln -s '{trap}' '{real}'")
    assert r.returncode == 0, r.stderr
    r = as_user(alice, "sh", "-c", f"echo private > '{edits}/a.xmp'")
    assert r.returncode != 0
    assert list(trap.iterdir()) == []


def test_a_colleagues_first_sidecar_leaves_a_directory_the_team_can_write(team):
    m, src, top, alice, bob, carol = team
    tag = os.getpid() % 100000
    with made_group(f"rvft{tag}", alice, bob) as g:
        shared = src / "team"
        shared.mkdir()
        os.chown(shared, 0, g.gr_gid)
        os.chmod(shared, 0o2775)
        # Alice's take, which her team may add sidecars to.
        owned_recording(shared, "TAKE", alice, 0o664, group=g.gr_gid)
        # Bob writes the first sidecar of it.
        r = as_user(bob, "sh", "-c", f"echo bob > '{m.p('team', 'TAKE.RVF', 'bob.xmp')}'")
        assert r.returncode == 0, r.stderr
        made = (shared / "TAKE.RVD").stat()
        assert made.st_uid == alice.pw_uid and made.st_gid == g.gr_gid
        assert made.st_mode & (stat.S_IWGRP | stat.S_ISGID) == stat.S_IWGRP | stat.S_ISGID
        # The owner and the colleague can both add sidecars; the one outside
        # the team cannot.
        r = as_user(alice, "sh", "-c", f"echo alice > '{m.p('team', 'TAKE.RVF', 'alice.xmp')}'")
        assert r.returncode == 0, r.stderr
        assert as_user(bob, "touch", m.p("team", "TAKE.RVF", "bob2.xmp")).returncode == 0
        r = as_user(carol, "touch", m.p("team", "TAKE.RVF", "carol.xmp"))
        assert r.returncode != 0 and "ermission denied" in r.stderr
        assert (shared / "TAKE.RVD" / "alice.xmp").read_text() == "alice\n"
        assert (shared / "TAKE.RVD" / "bob.xmp").stat().st_uid == bob.pw_uid


def test_a_recording_only_its_owner_may_change_keeps_its_sidecars_hers(team):
    m, src, top, alice, bob, carol = team
    owned_recording(src, "MINE", alice, 0o644)
    r = as_user(bob, "touch", m.p("MINE.RVF", "bob.xmp"))
    assert r.returncode != 0 and "ermission denied" in r.stderr
    assert not (src / "MINE.RVD").exists()
    assert as_user(alice, "touch", m.p("MINE.RVF", "alice.xmp")).returncode == 0
    made = (src / "MINE.RVD").stat()
    assert made.st_uid == alice.pw_uid and stat.S_IMODE(made.st_mode) == 0o755


@pytest.fixture
def read_only_source(tmp_path):
    """A tmpfs of the test's own with a recording in it, mounted through
    RVFFS and then made read-only."""
    area = tmp_path / "ro"
    area.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", str(area)], check=True)
    try:
        gen(area, "RO")
        (area / "RO.RVD").mkdir()
        (area / "RO.RVD" / "kept.xmp").write_text("kept")
        gen(area, "BARE")
        with mounted(str(area)) as m:
            os.listdir(m.p("RO.RVF"))
            os.listdir(m.p("BARE.RVF"))
            subprocess.run(["mount", "-o", "remount,ro", str(area)], check=True)
            yield m
    finally:
        subprocess.run(["umount", str(area)], check=False)


@pytest.mark.parametrize("action", ["create", "mkdir", "append"])
def test_sidecar_writes_on_a_read_only_source_answer_erofs(read_only_source, action):
    m = read_only_source
    with pytest.raises(OSError) as raised:
        if action == "create":
            open(m.p("BARE.RVF", "new.xmp"), "w")
        elif action == "mkdir":
            os.mkdir(m.p("BARE.RVF", "sub"))
        else:
            open(m.p("RO.RVF", "kept.xmp"), "a")
    assert raised.value.errno == errno.EROFS, raised.value
    assert open(m.p("RO.RVF", "kept.xmp")).read() == "kept"


def test_an_append_handle_writes_back_a_shared_mapping_at_its_offset(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    gen(src, "MAP")
    with mounted(str(src)) as m:
        path = m.p("MAP.RVF", "notes.bin")
        with open(path, "wb") as f:
            f.write(b"a" * 8192)
        fd = os.open(path, os.O_RDWR | os.O_APPEND)
        try:
            with mmap.mmap(fd, 8192, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE) as mapped:
                mapped[4096:4101] = b"HELLO"
                mapped.flush()
            os.fsync(fd)
            # Writes through the handle still go to the end.
            os.write(fd, b"END")
        finally:
            os.close(fd)
        data = (src / "MAP.RVD" / "notes.bin").read_bytes()
        assert data[4096:4101] == b"HELLO" and data[:4096] == b"a" * 4096
        assert data[8192:] == b"END" and len(data) == 8195


@pytest.fixture
def take(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    gen(src, "TAKE", audio="tone", frames=4)
    with mounted(str(src)) as m:
        os.listdir(m.p("TAKE.RVF"))
        yield m, src


@pytest.mark.parametrize("target", ["TAKE_000001.dng", "TAKE_000099.dng", "TAKE.wav", "TAKE.log", "_PREVIEW.gif",
                                    "other.DNG"])
def test_a_rename_onto_a_generated_name_is_refused_as_for_a_read_only_file(take, target):
    m, src = take
    sidecar = m.p("TAKE.RVF", "grade.xmp")
    with open(sidecar, "w") as f:
        f.write("grade")
    with pytest.raises(OSError) as raised:
        os.rename(sidecar, m.p("TAKE.RVF", target))
    assert raised.value.errno in (errno.EPERM, errno.EACCES), raised.value
    assert open(sidecar).read() == "grade"
    # Nor does a generated file move.
    with pytest.raises(OSError) as raised:
        os.rename(m.p("TAKE.RVF", "TAKE.log"), m.p("TAKE.RVF", "moved.log.txt"))
    assert raised.value.errno in (errno.EPERM, errno.EACCES), raised.value


def test_rmdir_of_a_recording_says_it_is_not_empty(take):
    m, src = take
    with pytest.raises(OSError) as raised:
        os.rmdir(m.p("TAKE.RVF"))
    assert raised.value.errno in (errno.EPERM, errno.ENOTEMPTY), raised.value
    r = subprocess.run(["rm", "-rf", m.p("TAKE.RVF")], capture_output=True, text=True)
    assert r.returncode != 0 and "Not a directory" not in r.stderr
    assert (src / "TAKE.RVF").is_file()


def test_rsync_of_a_copy_with_sidecars_back_into_the_recording(take, tmp_path):
    require("rsync", "rsync")
    m, src = take
    copy = tmp_path / "copy"
    r = subprocess.run(["rsync", "-a", m.p("TAKE.RVF") + "/", str(copy) + "/"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    (copy / "TAKE_000001.dng.xmp").write_text("<x:xmpmeta/>")
    (copy / "edits").mkdir()
    (copy / "edits" / "TAKE_000002.dng.pp3").write_text("[Version]\n")
    # The copy was edited another day: its directory's time differs.
    os.utime(copy, (time.time() - 86400, time.time() - 86400))
    r = subprocess.run(["rsync", "-a", str(copy) + "/", m.p("TAKE.RVF") + "/"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert (src / "TAKE.RVD" / "TAKE_000001.dng.xmp").read_text() == "<x:xmpmeta/>"
    assert (src / "TAKE.RVD" / "edits" / "TAKE_000002.dng.pp3").read_text() == "[Version]\n"
    # A second run finds nothing to do.
    r = subprocess.run(["rsync", "-ai", str(copy) + "/", m.p("TAKE.RVF") + "/"], capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout.strip() == "", (r.stdout, r.stderr)


def set_scheme(m, scheme):
    status, _ = m.web("/set_value", data=f"name_scheme={scheme}", timeout=10)
    assert status == 200
    time.sleep(1.2)  # the kernel keeps names it looked up for a second


@pytest.fixture
def resolve_source(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    gen(src, "M27-1234", frames=3, width=320, height=180)
    return src


def test_sidecars_follow_their_frame_when_the_scheme_changes(resolve_source):
    src = resolve_source
    with mounted(str(src)) as m:
        with open(m.p("M27-1234.RVF", "M27-1234_000001.dng.xmp"), "wb") as f:
            f.write(b"<edit one/>")
        with open(m.p("M27-1234.RVF", "notes.txt"), "wb") as f:
            f.write(b"notes")
        set_scheme(m, 1)
        listing = os.listdir(m.p(RESOLVED))
        assert f"{RESOLVED}_000001.dng.xmp" in listing and "notes.txt" in listing
        assert "M27-1234_000001.dng.xmp" not in listing
        with open(m.p(RESOLVED, f"{RESOLVED}_000001.dng.xmp"), "rb") as f:
            assert f.read() == b"<edit one/>"
        # An edit made under the resolve names is kept under the frame's own.
        with open(m.p(RESOLVED, f"{RESOLVED}_000002.dng.xmp"), "wb") as f:
            f.write(b"<edit two/>")
        os.rename(m.p(RESOLVED, f"{RESOLVED}_000001.dng.xmp"), m.p(RESOLVED, f"{RESOLVED}_000000.dng.xmp"))
        set_scheme(m, 0)
        listing = os.listdir(m.p("M27-1234.RVF"))
        assert {"M27-1234_000000.dng.xmp", "M27-1234_000002.dng.xmp", "notes.txt"} <= set(listing)
        assert not any(name.startswith(RESOLVED) for name in listing)
        with open(m.p("M27-1234.RVF", "M27-1234_000002.dng.xmp"), "rb") as f:
            assert f.read() == b"<edit two/>"
        with open(m.p("M27-1234.RVF", "M27-1234_000000.dng.xmp"), "rb") as f:
            assert f.read() == b"<edit one/>"
    assert sorted(p.name for p in (src / "M27-1234.RVD").iterdir()) == \
        ["M27-1234_000000.dng.xmp", "M27-1234_000002.dng.xmp", "notes.txt"]


def test_sidecars_kept_under_resolve_names_keep_working(resolve_source):
    src = resolve_source
    # Written by an earlier version while the resolve names were on.
    (src / "M27-1234.RVD").mkdir()
    (src / "M27-1234.RVD" / f"{RESOLVED}_000001.dng.xmp").write_bytes(b"old")
    with mounted(str(src), "--resolve-naming") as m:
        listing = os.listdir(m.p(RESOLVED))
        assert listing.count(f"{RESOLVED}_000001.dng.xmp") == 1
        with open(m.p(RESOLVED, f"{RESOLVED}_000001.dng.xmp"), "r+b") as f:
            assert f.read() == b"old"
            f.write(b"+new")
    assert (src / "M27-1234.RVD" / f"{RESOLVED}_000001.dng.xmp").read_bytes() == b"old+new"
    assert not (src / "M27-1234.RVD" / "M27-1234_000001.dng.xmp").exists()


def test_a_developer_finds_its_sidecar_after_a_remount_with_resolve_names(resolve_source, tmp_path):
    require("rawtherapee-cli", "rawtherapee")
    src = resolve_source
    with mounted(str(src)) as m:
        with open(m.p("M27-1234.RVF", "M27-1234_000001.dng.pp3"), "w") as f:
            f.write("[Version]\nAppVersion=5.9\nVersion=349\n\n[Exposure]\nCompensation=1\n")
    out = tmp_path / "out.tif"
    with mounted(str(src), "--resolve-naming") as m:
        frame = m.p(RESOLVED, f"{RESOLVED}_000001.dng")
        # -S develops only with the sidecar beside the frame.
        r = subprocess.run(["rawtherapee-cli", "-S", "-Y", "-q", "-t", "-o", str(out), "-c", frame],
                           capture_output=True, text=True, timeout=300,
                           env={**os.environ, "HOME": str(tmp_path)})
        assert r.returncode == 0 and "Merging sidecar" in r.stdout and out.exists(), (r.stdout, r.stderr)
