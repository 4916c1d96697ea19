"""A mount shared with a team over NFS: root runs the mount with -o
allow_other and nfs-ganesha (NFSv4, FSAL VFS, a loopback port of its own)
exports it; clients use libnfs's nfs-cp and nfs-ls, which send the uid and
gid the URL names. FSAL VFS keeps the kernel's file handles of the mount's
files (name_to_handle_at) and opens them again later (open_by_handle_at),
so the handles must stay valid after the kernel has forgotten the nodes. A
take of frames of several MiB fetched frame by frame over the export, each
rendered ahead and written into the kernel's cache as the server looks it up
and opens it, is the bytes of a mount that keeps nothing in the kernel's
cache."""
import os
import re
import tempfile
from pathlib import Path

import pytest

from rvffs_mount import mounted
from share_servers import gen, ganesha_server, make_private, mount_to_share, read
from test_users import shared_source


@pytest.fixture
def exported():
    """A source with a packed and an LZMA recording, two users, the mount
    and its NFS export; yields (server, mount, source, alice, bob)."""
    with mount_to_share("rvffs-nfs-src-", "rvn") as (m, src, alice, bob):
        with ganesha_server(m.path) as server:
            yield server, m, src, alice, bob


def fetch(server, remote, out, user=None):
    """The bytes of `remote` read over NFS (None when the copy failed),
    and nfs-cp's output."""
    local = os.path.join(out, "got")
    if os.path.exists(local):
        os.unlink(local)
    r = server.get(remote, local, user)
    if r.returncode != 0 or not os.path.exists(local):
        return None, r.stdout + r.stderr
    return read(local), r.stdout + r.stderr


CASES = [
    ("PACKED", ["PACKED_000000.dng", "PACKED_000003.dng", "PACKED.wav", "PACKED.log"]),
    ("SQUEEZE", ["SQUEEZE_000001.dng", "SQUEEZE_000002.dng", "SQUEEZE.log"]),
]


@pytest.mark.parametrize("recording, files", CASES)
def test_files_read_over_nfs_equal_local_reads(exported, recording, files):
    server, m, src, alice, bob = exported
    # The listing shows the container's names and sizes.
    r = server.ls(f"{recording}.RVF")
    assert r.returncode == 0, (r.stderr, server.log())
    listed = {}
    for line in r.stdout.splitlines():
        fields = line.split()
        if len(fields) >= 6:
            listed[fields[-1]] = int(fields[-2])
    local = {n: os.stat(m.p(f"{recording}.RVF", n)).st_size for n in os.listdir(m.p(f"{recording}.RVF"))}
    assert {n: s for n, s in listed.items() if n not in (".", "..")} == local
    with tempfile.TemporaryDirectory() as out:
        for name in files:
            got, said = fetch(server, f"{recording}.RVF/{name}", out, alice)
            assert got is not None, (name, said, server.log())
            want = read(m.p(f"{recording}.RVF", name))
            assert len(got) == len(want) > 0, name
            assert got == want, name


def test_a_second_users_rights_hold_through_the_export(exported):
    server, m, src, alice, bob = exported
    # Alice's private recording and directory, beside recordings anyone may use.
    private = make_private(src, alice)
    with tempfile.TemporaryDirectory() as out:
        for remote in ("SECRET.RVF/SECRET_000001.dng", "SECRET.RVF/SECRET.log", "alice/notes.txt"):
            got, said = fetch(server, remote, out, bob)
            assert got is None and re.search(r"NFS4ERR_ACCESS|ermission denied", said), (remote, said)
        planted = Path(out, "planted.txt")
        planted.write_text("evil\n")
        r = server.put(planted, "alice/planted.txt", bob)
        assert r.returncode != 0 and re.search(r"NFS4ERR_ACCESS|ermission denied", r.stdout + r.stderr), \
            (r.stdout, r.stderr)
        assert not (private / "planted.txt").exists()
        # A client's root is nobody on the export: it reads what anyone may
        # and nothing of Alice's.
        got, said = fetch(server, "SECRET.RVF/SECRET_000001.dng", out)
        assert got is None and re.search(r"NFS4ERR_ACCESS|ermission denied", said), said
        got, said = fetch(server, "PACKED.RVF/PACKED_000001.dng", out)
        assert got == read(m.p("PACKED.RVF", "PACKED_000001.dng")), said
        # Alice reads hers.
        got, said = fetch(server, "SECRET.RVF/SECRET_000001.dng", out, alice)
        assert got == read(m.p("SECRET.RVF", "SECRET_000001.dng")), said
        got, said = fetch(server, "alice/notes.txt", out, alice)
        assert got == b"mine\n", said
        # What Bob writes through the export is his on the disk.
        r = server.put(planted, "bob.txt", bob)
        assert r.returncode == 0, (r.stdout, r.stderr)
        assert (src / "bob.txt").read_text() == "evil\n"
        assert (src / "bob.txt").stat().st_uid == bob.pw_uid


def drop_kernel_caches():
    """Drops the page cache, dentries and inodes: the kernel forgets the
    mount's nodes that nothing holds open."""
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


@pytest.mark.parametrize("recording, files", CASES)
def test_reads_go_on_after_the_kernel_forgets_the_nodes(exported, recording, files):
    server, m, src, alice, bob = exported
    with tempfile.TemporaryDirectory() as out:
        # The server learns the handles of the export, the container and
        # the files ...
        for name in files:
            got, said = fetch(server, f"{recording}.RVF/{name}", out, alice)
            assert got == read(m.p(f"{recording}.RVF", name)), (name, said)
        # ... the kernel forgets the nodes, and the server presents the
        # same handles again: the mount must answer for them, for files
        # read before and for names first looked up now.
        for round_ in range(2):
            drop_kernel_caches()
            for name in files + [f"{recording}_000002.dng"]:
                got, said = fetch(server, f"{recording}.RVF/{name}", out, alice)
                assert got is not None, (f"after dropping the kernel's caches (round {round_ + 1}), "
                                         f"{name} read over NFS failed: {said}\n(the mount must answer for a file "
                                         f"handle whose node the kernel forgot)")
                assert got == read(m.p(f"{recording}.RVF", name)), name
            r = server.ls(f"{recording}.RVF")
            assert r.returncode == 0 and f"{recording}.log" in r.stdout, r.stderr


@pytest.mark.parametrize("flags, width, height", [((), 1920, 1080), (("--lzma",), 1280, 720)],
                         ids=["packed", "lzma"])
def test_a_take_fetched_over_the_export_is_a_plain_mounts_bytes(flags, width, height):
    with shared_source("rvffs-nfs-take-") as (_, src):
        gen(src, "TAKE", *flags, frames=8, width=width, height=height, audio="none")
        names = [f"TAKE_{n:06d}.dng" for n in range(8)]
        got = {}
        with tempfile.TemporaryDirectory() as out:
            with mounted(str(src), "-o", "allow_other") as m:
                with ganesha_server(m.path) as server:
                    for n in names:
                        got[n], said = fetch(server, f"TAKE.RVF/{n}", out)
                        assert got[n] is not None, (n, said, server.log())
        with mounted(str(src), "-o", "direct_io") as plain:
            for n in names:
                want = read(plain.p("TAKE.RVF", n))
                assert len(want) > 1 << 20
                assert got[n] == want, n
