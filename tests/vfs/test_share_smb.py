"""A mount shared with a team over SMB: root runs the mount with -o
allow_other and a Samba server (smbd on a loopback port of its own) that
exports it; clients read and write through smbclient as the team's users.
What a client reads must be the bytes a local reader of the mount reads,
and each user keeps the rights the mount gives them locally; a take of
frames of several MiB played over the share, rendered ahead and written into
the kernel's cache while the server opens and reads them, is the bytes of a
mount that keeps nothing in the kernel's cache."""
import os
import tempfile
from pathlib import Path

import pytest

from rvffs_mount import mounted
from share_servers import gen, make_private, mount_to_share, read, samba_server
from test_users import made_users, shared_source


@pytest.fixture
def shared():
    """A source with a packed and an LZMA recording, two users, the mount
    and its Samba share; yields (server, mount, source, alice, bob)."""
    with mount_to_share("rvffs-smb-src-", "rvs") as (m, src, alice, bob):
        with samba_server(m.path, users=[(alice, "alice-pw"), (bob, "bob-pw")]) as server:
            yield server, m, src, alice, bob


@pytest.mark.parametrize("recording, files", [
    ("PACKED", ["PACKED_000000.dng", "PACKED_000003.dng", "PACKED.wav", "PACKED.log"]),
    ("SQUEEZE", ["SQUEEZE_000001.dng", "SQUEEZE_000002.dng", "SQUEEZE.log"]),
])
def test_files_read_over_smb_equal_local_reads(shared, recording, files):
    server, m, src, alice, bob = shared
    with tempfile.TemporaryDirectory() as out:
        for name in files:
            local = os.path.join(out, name)
            r = server.get(alice.pw_name, "alice-pw", f"{recording}.RVF/{name}", local)
            assert r.returncode == 0 and os.path.exists(local), (name, r.stdout, r.stderr, server.log())
            got, want = read(local), read(m.p(f"{recording}.RVF", name))
            assert len(got) == len(want) > 0, name
            assert got == want, name
        # A whole container in one session, as a client copying a take.
        whole = os.path.join(out, "whole")
        os.mkdir(whole)
        r = server.client(alice.pw_name, "alice-pw",
                          f'cd "{recording}.RVF"; lcd "{whole}"; prompt off; mget *.dng')
        assert r.returncode == 0, (r.stdout, r.stderr)
        local_names = sorted(n for n in os.listdir(m.p(f"{recording}.RVF")) if n.endswith(".dng"))
        assert sorted(os.listdir(whole)) == local_names
        for name in local_names:
            assert read(os.path.join(whole, name)) == read(m.p(f"{recording}.RVF", name)), name


def test_a_second_users_rights_hold_through_the_share(shared):
    server, m, src, alice, bob = shared
    # Alice's private recording and directory, beside recordings anyone may use.
    private = make_private(src, alice)
    with tempfile.TemporaryDirectory() as out:
        os.chmod(out, 0o777)
        got = os.path.join(out, "bob.dng")
        r = server.get(bob.pw_name, "bob-pw", "SECRET.RVF/SECRET_000001.dng", got)
        assert "NT_STATUS_ACCESS_DENIED" in r.stdout + r.stderr, (r.stdout, r.stderr)
        assert not os.path.exists(got) or os.path.getsize(got) == 0
        r = server.get(bob.pw_name, "bob-pw", "alice/notes.txt", os.path.join(out, "notes.txt"))
        assert "NT_STATUS_ACCESS_DENIED" in r.stdout + r.stderr, (r.stdout, r.stderr)
        # Bob cannot plant a file in her directory, nor remove hers.
        planted = os.path.join(out, "planted.txt")
        Path(planted).write_text("evil\n")
        r = server.client(bob.pw_name, "bob-pw", f'put "{planted}" "alice\\planted.txt"')
        assert "NT_STATUS_ACCESS_DENIED" in r.stdout + r.stderr, (r.stdout, r.stderr)
        r = server.client(bob.pw_name, "bob-pw", 'del "alice\\notes.txt"')
        assert "NT_STATUS_ACCESS_DENIED" in r.stdout + r.stderr, (r.stdout, r.stderr)
        assert not (private / "planted.txt").exists()
        assert (private / "notes.txt").read_text() == "mine\n"
        # Alice reads her own through the share, byte for byte.
        mine = os.path.join(out, "alice.dng")
        r = server.get(alice.pw_name, "alice-pw", "SECRET.RVF/SECRET_000001.dng", mine)
        assert r.returncode == 0, (r.stdout, r.stderr)
        assert read(mine) == read(m.p("SECRET.RVF", "SECRET_000001.dng"))
        # What Bob writes through the share is his on the disk.
        r = server.client(bob.pw_name, "bob-pw", f'put "{planted}" "bob.txt"')
        assert r.returncode == 0, (r.stdout, r.stderr)
        assert (src / "bob.txt").read_text() == "evil\n"
        assert (src / "bob.txt").stat().st_uid == bob.pw_uid


@pytest.mark.parametrize("flags, width, height", [((), 1920, 1080), (("--lzma",), 1280, 720)],
                         ids=["packed", "lzma"])
def test_a_take_played_over_the_share_is_a_plain_mounts_bytes(flags, width, height):
    tag = os.getpid() % 100000
    with shared_source("rvffs-smb-take-") as (_, src), made_users(f"rvta{tag}") as [alice]:
        gen(src, "TAKE", *flags, frames=8, width=width, height=height, audio="none")
        with tempfile.TemporaryDirectory() as out:
            os.chmod(out, 0o777)
            with mounted(str(src), "-o", "allow_other") as m:
                with samba_server(m.path, users=[(alice, "alice-pw")]) as server:
                    # Frame by frame in one session, in order, as a player
                    # or a copy of the take reads it.
                    names = [f"TAKE_{n:06d}.dng" for n in range(8)]
                    gets = ";".join(f'get "TAKE.RVF\\{n}" "{out}/{n}"' for n in names)
                    r = server.client(alice.pw_name, "alice-pw", gets)
                    assert r.returncode == 0 and "NT_STATUS" not in r.stdout + r.stderr, (r.stdout, r.stderr)
            with mounted(str(src), "-o", "direct_io") as plain:
                for n in names:
                    want = read(plain.p("TAKE.RVF", n))
                    assert len(want) > 1 << 20
                    assert read(os.path.join(out, n)) == want, n
