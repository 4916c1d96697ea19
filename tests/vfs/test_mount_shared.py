"""A mount run by root with -o allow_other, as a team shares one: each attack
that once worked is run by an unprivileged user and must fail, while every
user still does what the real permissions allow. Also: recordings stay whole
(renames, things that only look like recordings, a recording replaced while
mounted)."""
import hashlib
import os
import shutil
import socket
import stat
import subprocess
import time

import pytest

import rvf_read
from rvffs_mount import binary, mounted, require
from test_users import shared_source, as_user, made_users


def gen(src, name, *flags, frames=3, width=64, height=32):
    subprocess.run([binary("rvfgen"), "--name", name, "--width", str(width), "--height", str(height),
                    "--frames", str(frames), "--audio", "none", *flags, str(src)],
                   check=True, capture_output=True, timeout=300)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@pytest.fixture
def team():
    """A source directory the users can reach, two users, and a mount that
    serves them; yields (mount, source, alice, bob)."""
    require("setpriv", "util-linux")
    tag = os.getpid() % 100000
    with shared_source("rvffs-shared-") as (top, src):
        with made_users(f"rvfc{tag}", f"rvfd{tag}") as (alice, bob):
            with mounted(str(src), "-o", "allow_other") as m:
                yield m, src, alice, bob


def test_a_symlink_swapped_under_an_open_file_reaches_nothing_else(team):
    m, src, alice, bob = team
    (src / "secret.txt").write_text("root only\n")
    os.chmod(src / "secret.txt", 0o600)
    mine = src / "bob"
    assert as_user(bob, "mkdir", str(mine)).returncode == 0
    assert as_user(bob, "sh", "-c", f"echo public > '{mine}/pub.txt' && chmod 666 '{mine}/pub.txt'").returncode == 0
    # Bob opens his file through the mount, swaps it for a symlink to the
    # secret, and reads and writes through the descriptor he holds.
    script = f"""
import os
fd = os.open({m.p("bob", "pub.txt")!r}, os.O_RDWR)
os.unlink({str(mine / "pub.txt")!r})
os.symlink("../secret.txt", {str(mine / "pub.txt")!r})
print(os.pread(fd, 100, 0).decode().strip())
os.pwrite(fd, b"overwritten", 0)
os.close(fd)
# Opened by name again: the kernel, which may still take the name for the
# file it was, or the daemon, which opens no symlink, refuses.
try:
    print(open({m.p("bob", "pub.txt")!r}).read())
except OSError as e:
    import errno
    print("refused" if e.errno in (errno.EACCES, errno.ELOOP) else e)
"""
    r = as_user(bob, "/usr/bin/python3", "-c", script)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:2] == ["public", "refused"], r.stdout
    assert (src / "secret.txt").read_text() == "root only\n"
    # The symlink is shown as one (once the kernel's second of attributes is
    # over), and root still reads through it.
    time.sleep(1.1)
    assert os.path.islink(m.p("bob", "pub.txt"))
    assert open(m.p("bob", "pub.txt")).read() == "root only\n"


def test_a_backslash_name_does_not_enter_another_users_directory(team):
    m, src, alice, bob = team
    private = src / "alice"
    assert as_user(alice, "sh", "-c", f"mkdir -m 700 '{private}' && echo mine > '{private}/secret.txt'").returncode == 0
    r = as_user(bob, "cat", m.p("alice\\secret.txt"))
    assert r.returncode != 0 and "No such file" in r.stderr, r.stderr
    r = as_user(bob, "sh", "-c", f"echo evil > '{m.p('alice')}\\planted.txt'")
    assert not (private / "planted.txt").exists()
    # What bob can do: make a file whose name holds a backslash, as anywhere.
    assert r.returncode == 0 and (src / "alice\\planted.txt").read_text() == "evil\n"
    assert as_user(bob, "cat", m.p("alice\\planted.txt")).stdout == "evil\n"
    assert as_user(alice, "cat", m.p("alice", "secret.txt")).stdout == "mine\n"


def test_another_users_recording_and_sidecars_stay_theirs(team):
    m, src, alice, bob = team
    gen(src, "ALICE")
    os.chown(src / "ALICE.RVF", alice.pw_uid, alice.pw_gid)
    os.chmod(src / "ALICE.RVF", 0o666)          # anyone may add sidecars in it
    gen(src, "SECRET")
    for path in src.glob("SECRET.*"):
        os.chown(path, alice.pw_uid, alice.pw_gid)
        os.chmod(path, 0o600)
    sidecar = os.path.join(m.p("ALICE.RVF"), "notes.xmp")
    r = as_user(alice, "sh", "-c", f"umask 077 && echo private > '{sidecar}'")
    assert r.returncode == 0, r.stderr
    os.chmod(src / "ALICE.RVD", 0o700)
    assert (src / "ALICE.RVD").stat().st_uid == alice.pw_uid
    # Bob can neither read, add to, nor remove anything in Alice's sidecar
    # directory, nor read her private recording.
    for command in (["cat", sidecar], ["rm", "-f", sidecar],
                    ["sh", "-c", f"echo x > '{os.path.join(m.p('ALICE.RVF'), 'bob.xmp')}'"],
                    ["cat", m.p("SECRET.RVF", "SECRET_000001.dng")], ["cat", m.p("SECRET.RVF", "SECRET.log")],
                    ["ls", m.p("SECRET.RVF")]):
        r = as_user(bob, *command)
        assert r.returncode != 0 and "ermission denied" in r.stderr, (command, r.stderr)
    assert (src / "ALICE.RVD" / "notes.xmp").read_text() == "private\n"
    # Alice does all of it with her own.
    assert as_user(alice, "cat", sidecar).stdout == "private\n"
    assert as_user(alice, "head", "-c", "4", m.p("SECRET.RVF", "SECRET_000001.dng")).stdout == "II*\0"
    assert as_user(alice, "rm", sidecar).returncode == 0


def snapshot(src, names):
    return {p.name: digest(p) for p in sorted(src.iterdir()) if p.is_file() and p.name.split(".")[0] in names}


def test_a_recording_is_never_renamed_onto_another(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    gen(src, "K1", "--chunk-size", "1", frames=40, width=256, height=128)
    gen(src, "K2", frames=5)
    with mounted(str(src)) as m:
        os.listdir(m.p("K1.RVF"))
        os.listdir(m.p("K2.RVF"))
        with open(m.p("K1.RVF", "grade.xmp"), "w") as f:
            f.write("k1")
        before = snapshot(src, {"K1", "K2"})
        with pytest.raises(FileExistsError):
            os.rename(m.p("K1.RVF"), m.p("K2.RVF"))
        assert snapshot(src, {"K1", "K2"}) == before
        assert (src / "K1.RVD" / "grade.xmp").read_text() == "k1"

        # To a free name: the chunks, the sidecar and the index go along.
        chunks = sorted(p.name for p in src.glob("K1.R[0-9][0-9]"))
        assert len(chunks) >= 2
        os.rename(m.p("K1.RVF"), m.p("K3.RVF"))
        assert not list(src.glob("K1.*"))
        assert sorted(p.name for p in src.glob("K3.R[0-9][0-9]")) == [c.replace("K1", "K3") for c in chunks]
        assert (src / "K3.RVD" / "grade.xmp").read_text() == "k1"
        assert (src / "K3.IDX").exists()
        names = os.listdir(m.p("K3.RVF"))
        assert sum(n.endswith(".dng") for n in names) == 40 and "grade.xmp" in names
        samples, _ = rvf_read.frame(str(src / "K3.RVF"), 39)
        with open(m.p("K3.RVF", "K3_000039.dng"), "rb") as f:
            assert f.read()[65536:] == samples.astype("<u2").tobytes()


def within_a_second(action):
    start = time.monotonic()
    result = action()
    assert time.monotonic() - start < 1.0
    return result


def test_things_named_like_recordings_never_block(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    os.mkfifo(src / "FIFO.RVF")
    os.mknod(src / "DEV.RVF", 0o644 | stat.S_IFCHR, os.makedev(1, 3))
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(src / "SOCK.RVF"))
    gen(src, "REAL")
    os.mkfifo(src / "REAL.R00")             # a FIFO where a chunk would be
    gen(src, "IDXF")
    os.mkfifo(src / "IDXF.IDX")             # and where an index would be
    try:
        with mounted(str(src)) as m:
            names = within_a_second(lambda: sorted(os.listdir(m.path)))
            assert {"FIFO.RVF", "DEV.RVF", "SOCK.RVF", "REAL.RVF", "IDXF.RVF"} <= set(names)
            for name, kind in (("FIFO.RVF", stat.S_ISFIFO), ("DEV.RVF", stat.S_ISCHR), ("SOCK.RVF", stat.S_ISSOCK)):
                assert kind(within_a_second(lambda: os.stat(m.p(name))).st_mode), name
            for name in ("REAL", "IDXF"):
                listing = within_a_second(lambda: os.listdir(m.p(f"{name}.RVF")))
                assert sum(n.endswith(".dng") for n in listing) == 3, name
                with open(m.p(f"{name}.RVF", f"{name}_000002.dng"), "rb") as f:
                    assert within_a_second(f.read)[:4] == b"II*\0"
            assert within_a_second(lambda: m.web("/", timeout=1))[0] == 200
            assert stat.S_ISFIFO(os.lstat(src / "IDXF.IDX").st_mode)
            assert m.proc.poll() is None
    finally:
        sock.close()


def test_a_recording_replaced_while_mounted_serves_only_its_new_bytes(tmp_path):
    src, other = tmp_path / "src", tmp_path / "other"
    src.mkdir()
    other.mkdir()
    gen(src, "SWAP", frames=4, width=64, height=32)
    gen(other, "SWAP", "--seed", "7", "--photo", "coffee", frames=6, width=128, height=64)
    with mounted(str(src)) as m:
        dng = m.p("SWAP.RVF", "SWAP_000001.dng")
        with open(dng, "rb") as f:
            old = f.read()
        for p in src.glob("SWAP.*"):
            p.unlink()
        for p in other.glob("SWAP.*"):
            shutil.copy2(p, src / p.name)
        time.sleep(1.1)                     # the kernel keeps attributes for a second
        samples, _ = rvf_read.frame(str(src / "SWAP.RVF"), 1)
        with open(dng, "rb") as f:
            new = f.read()
        assert new != old
        assert len(new) == os.stat(dng).st_size == 128 * 64 * 2 + 65536
        assert new[65536:] == samples.astype("<u2").tobytes()
        assert sum(n.endswith(".dng") for n in os.listdir(m.p("SWAP.RVF"))) == 6
