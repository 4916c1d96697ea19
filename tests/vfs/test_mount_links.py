"""Links and indexes on a mount run by root with -o allow_other, attacked by
an unprivileged user: the daemon follows a user's symlink only with that
user's rights (also when root or the web page asks), a recording reached
through a name is the one the name leads to now, and an index is trusted only
from the recording's owner, checked against the recording's blocks, and never
more readable than the recording."""
import contextlib
import grp
import os
import shutil
import stat
import struct
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import rvf_read
from rvffs_mount import binary, mounted, require
from test_users import as_user, made_users


def gen(src, name, *flags, frames=3, width=64, height=32):
    subprocess.run([binary("rvfgen"), "--name", name, "--width", str(width), "--height", str(height),
                    "--frames", str(frames), "--audio", "none", *flags, str(src)],
                   check=True, capture_output=True, timeout=300)


def give(path, user, mode):
    os.chown(path, user.pw_uid, user.pw_gid)
    os.chmod(path, mode)


def frames_listed(path):
    return sum(n.endswith(".dng") for n in os.listdir(path))


@contextlib.contextmanager
def made_group(name, *members):
    subprocess.run(["groupdel", name], capture_output=True)
    subprocess.run(["groupadd", name], check=True)
    try:
        for user in members:
            subprocess.run(["usermod", "-aG", name, user.pw_name], check=True)
        yield grp.getgrnam(name)
    finally:
        subprocess.run(["groupdel", name], capture_output=True)


@pytest.fixture
def site():
    """A source directory open to everyone (sticky, like /tmp) with a folder
    per user, a root-only vault beside it, the daemon's cache directory, and
    three users; yields a dict of them. The mount is made by each test."""
    require("setpriv", "util-linux")
    top = Path(tempfile.mkdtemp(prefix="rvffs-links-"))
    os.chmod(top, 0o755)
    src, vault, cache = top / "src", top / "vault", top / "cache"
    for d in (src, vault, cache):
        d.mkdir()
    os.chmod(src, 0o777 | stat.S_ISVTX)
    os.chmod(vault, 0o755)
    os.chmod(cache, 0o700)
    tag = os.getpid() % 100000
    try:
        with made_users(f"rvfv{tag}", f"rvfe{tag}", f"rvfk{tag}") as (victim, eve, colleague):
            for user in (victim, eve, colleague):
                (src / user.pw_name).mkdir()
                give(src / user.pw_name, user, 0o755)
            yield {"top": top, "src": src, "vault": vault, "cache": cache, "victim": victim, "eve": eve,
                   "colleague": colleague, "tag": tag,
                   "env": {**os.environ, "XDG_CACHE_HOME": str(cache)}}
    finally:
        shutil.rmtree(top, ignore_errors=True)


def index_files(*dirs):
    return sorted(str(p) for d in dirs for p in Path(d).rglob("*") if p.name.upper().endswith(".IDX"))


def test_a_link_to_a_root_only_file_is_never_read_as_root(site):
    src, vault, eve = site["src"], site["vault"], site["eve"]
    gen(vault, "SECRET", frames=4)
    os.chmod(vault / "SECRET.RVF", 0o600)
    secret = (vault / "SECRET.RVF").read_bytes()
    home = src / eve.pw_name
    assert as_user(eve, "ln", "-s", str(vault / "SECRET.RVF"), str(home / "L.RVF")).returncode == 0
    with mounted(str(src), "-o", "allow_other", env=site["env"]) as m:
        # Root looks through Eve's folder (find, du, a backup), and the web
        # page shows her row.
        for dirpath, dirnames, filenames in os.walk(m.path):
            for name in filenames:
                with contextlib.suppress(OSError):
                    os.lstat(os.path.join(dirpath, name))
        with contextlib.suppress(OSError):
            os.listdir(m.p(eve.pw_name, "L.RVF"))
        with contextlib.suppress(OSError):
            with open(m.p(eve.pw_name, "L.RVF", "L.log"), "rb") as f:
                f.read()
        m.web(f"/{eve.pw_name}/L.RVF_ROWDATA.html")
        m.web(f"/{eve.pw_name}/")
        # Nothing was made of the secret: no index beside it (nor anywhere
        # else), and Eve reads none of it through her link.
        assert index_files(vault, src, site["cache"]) == []
        for name in ("L.log", "L_000000.dng", "_PREVIEW.gif"):
            r = as_user(eve, "cat", m.p(eve.pw_name, "L.RVF", name))
            assert r.returncode != 0, name
        assert (vault / "SECRET.RVF").read_bytes() == secret
    # Root's own recording is root's to use where it lies.
    with mounted(str(vault), env=site["env"]) as m:
        assert frames_listed(m.p("SECRET.RVF")) == 4


def test_a_link_swapped_after_a_listing_leads_to_its_new_target(site):
    src, victim, eve = site["src"], site["victim"], site["eve"]
    theirs, mine = src / victim.pw_name, src / eve.pw_name
    gen(theirs, "V", frames=12, width=64, height=32)
    for p in theirs.glob("V.*"):
        give(p, victim, 0o600)
    gen(mine, "A", "--seed", "7", "--photo", "coffee", frames=5, width=64, height=32)
    for p in mine.glob("A.*"):
        give(p, eve, 0o644)
    assert as_user(eve, "ln", "-s", str(theirs / "V.RVF"), str(mine / "D.RVF")).returncode == 0
    with mounted(str(src), "-o", "allow_other", env=site["env"]) as m:
        link = m.p(eve.pw_name, "D.RVF")
        # Reading through the link is refused to her, as it should be.
        r = as_user(eve, "cat", os.path.join(link, "D_000001.dng"))
        assert r.returncode != 0
        # The victim, root and the web page list it once: the victim's
        # recording is open.
        r = as_user(victim, "ls", link)
        assert r.returncode == 0 and sum(n.endswith(".dng") for n in r.stdout.split()) == 12, r.stderr
        r = as_user(victim, "head", "-c", "4", os.path.join(link, "D_000001.dng"))
        assert r.returncode == 0 and r.stdout == "II*\0"
        with contextlib.suppress(OSError):
            os.listdir(link)
        m.web(f"/{eve.pw_name}/D.RVF_ROWDATA.html")
        # Eve swaps the link to her own recording and reads through it.
        assert as_user(eve, "ln", "-sfn", str(mine / "A.RVF"), str(mine / "D.RVF")).returncode == 0
        time.sleep(1.1)                     # the kernel keeps attributes for a second
        script = f"""
import os, sys
d = {link!r}
names = sorted(n for n in os.listdir(d) if n.endswith(".dng"))
print(len(names))
sys.stdout.flush()
with open(os.path.join(d, "D_000001.dng"), "rb") as f:
    os.write(1, f.read())
"""
        r = subprocess.run(["setpriv", "--reuid", str(eve.pw_uid), "--regid", str(eve.pw_gid), "--init-groups",
                            "/usr/bin/python3", "-c", script], capture_output=True, timeout=60)
        assert r.returncode == 0, r.stderr
        count, _, dng = r.stdout.partition(b"\n")
        assert int(count) == 5
        hers, _ = rvf_read.frame(str(mine / "A.RVF"), 1)
        victims, _ = rvf_read.frame(str(theirs / "V.RVF"), 1)
        assert dng[65536:] == hers.astype("<u2").tobytes()
        assert dng[65536:] != victims.astype("<u2").tobytes()
        assert as_user(eve, "test", "-e", os.path.join(link, "D_000008.dng")).returncode != 0
        # The victim's own work goes on.
        r = as_user(victim, "head", "-c", "4", m.p(victim.pw_name, "V.RVF", "V_000011.dng"))
        assert r.returncode == 0 and r.stdout == "II*\0"


def drop_frames(index, keep):
    """The index bytes with every VIDF entry after the first `keep` left out."""
    header, xref = index[:52], index[52:]
    count = struct.unpack_from("<I", xref, 20)[0]
    entries, frames = [], 0
    for i in range(count):
        e = xref[24 + 12 * i: 36 + 12 * i]
        if e[3] == 1:
            frames += 1
            if frames > keep:
                continue
        entries.append(e)
    block = bytearray(xref[:24])
    struct.pack_into("<I", block, 4, 24 + 12 * len(entries))
    struct.pack_into("<I", block, 20, len(entries))
    return header + bytes(block) + b"".join(entries)


def test_an_index_planted_by_a_colleague_is_not_trusted(site):
    src, victim, colleague, tag = site["src"], site["victim"], site["colleague"], site["tag"]
    with made_group(f"rvft{tag}", victim, colleague) as team:
        shared = src / "team"
        shared.mkdir()
        os.chown(shared, victim.pw_uid, team.gr_gid)
        os.chmod(shared, 0o2775)            # the team's folder, group-writable
        gen(shared, "TAKE", frames=12)
        os.chown(shared / "TAKE.RVF", victim.pw_uid, team.gr_gid)
        os.chmod(shared / "TAKE.RVF", 0o640)
        # The colleague makes an index for the take that lists 3 frames.
        scratch = Path(tempfile.mkdtemp(prefix="rvffs-plant-"))
        try:
            shutil.copy(shared / "TAKE.RVF", scratch / "TAKE.RVF")
            subprocess.run([binary("rvfindex"), str(scratch / "TAKE.RVF")], check=True, capture_output=True)
            planted = scratch / "planted"
            planted.write_bytes(drop_frames((scratch / "TAKE.IDX").read_bytes(), 3))
            os.chmod(scratch, 0o755)
            os.chmod(planted, 0o644)
            r = as_user(colleague, "cp", str(planted), str(shared / "TAKE.IDX"))
            assert r.returncode == 0, r.stderr
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
        assert (shared / "TAKE.IDX").stat().st_uid == colleague.pw_uid
        with mounted(str(src), "-o", "allow_other", env=site["env"]) as m:
            r = as_user(victim, "ls", m.p("team", "TAKE.RVF"))
            assert r.returncode == 0, r.stderr
            assert sum(n.endswith(".dng") for n in r.stdout.split()) == 12
            assert frames_listed(m.p("team", "TAKE.RVF")) == 12
        # The index in place now is the victim's own.
        idx = shared / "TAKE.IDX"
        assert idx.stat().st_uid == victim.pw_uid
        assert stat.S_IMODE(idx.stat().st_mode) == 0o640


def test_a_damaged_index_is_rebuilt_with_one_message(site):
    src, victim = site["src"], site["victim"]
    mine = src / victim.pw_name
    gen(mine, "LONG", frames=40, width=32, height=16)
    for p in mine.glob("LONG.*"):
        give(p, victim, 0o644)
    with mounted(str(src), "-o", "allow_other", env=site["env"]) as m:
        assert as_user(victim, "ls", m.p(victim.pw_name, "LONG.RVF")).returncode == 0
    idx = mine / "LONG.IDX"
    good = idx.read_bytes()
    count = struct.unpack_from("<I", good, 52 + 20)[0]
    half = 52 + 24 + 12 * (count // 2)
    damaged = good[:half] + bytes(len(good) - half)   # the second half zeroed, the size kept
    with open(idx, "r+b") as f:
        f.write(damaged)
    for attempt in range(2):
        with mounted(str(src), "-o", "allow_other", env=site["env"]) as m:
            r = as_user(victim, "ls", m.p(victim.pw_name, "LONG.RVF"))
            assert r.returncode == 0, r.stderr
            assert sum(n.endswith(".dng") for n in r.stdout.split()) == 40
            log = m.log()
        # Said once, on the mount that found it; the next one has a good index.
        assert log.count("LONG.IDX does not match the recording; rebuilding it") == (1 if attempt == 0 else 0), log
        assert idx.read_bytes() == good


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o644])
def test_an_index_is_no_more_readable_than_its_recording(site, mode):
    src, victim, eve = site["src"], site["victim"], site["eve"]
    mine = src / victim.pw_name
    gen(mine, "B", frames=3)
    give(mine / "B.RVF", victim, mode)
    with mounted(str(src), "-o", "allow_other", env=site["env"]) as m:
        assert frames_listed(m.p(victim.pw_name, "B.RVF")) == 3     # root lists it
        idx = mine / "B.IDX"
        assert idx.exists()
        st = idx.stat()
        assert stat.S_IMODE(st.st_mode) == mode
        assert st.st_uid == victim.pw_uid
        if mode == 0o600:
            assert as_user(eve, "cat", str(idx)).returncode != 0


def test_an_index_that_cannot_lie_beside_its_recording_stays_in_the_daemons_cache(site):
    src, victim, cache = site["src"], site["victim"], site["cache"]
    archive = src / "archive"               # root's folder: its users may not write in it
    archive.mkdir()
    os.chmod(archive, 0o755)
    gen(archive, "OLD", frames=5)
    give(archive / "OLD.RVF", victim, 0o600)
    listed = []
    for attempt in range(2):
        with mounted(str(src), "-o", "allow_other", env=site["env"]) as m:
            r = as_user(victim, "ls", m.p("archive", "OLD.RVF"))
            assert r.returncode == 0, r.stderr
            assert sum(n.endswith(".dng") for n in r.stdout.split()) == 5
        assert index_files(archive) == []
        kept = index_files(cache)
        assert len(kept) == 1, kept
        st = os.stat(kept[0])
        assert stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == os.geteuid()
        assert stat.S_IMODE(os.stat(os.path.dirname(kept[0])).st_mode) == 0o700
        listed.append((kept[0], st.st_ino, st.st_mtime_ns))
    # The second mount used the cached index as it was.
    assert listed[0] == listed[1]
