"""What programs no one here wrote see of the mount: only the names a
listing shows exist, archivers and copy tools get the real blocks and times,
a setting changed while mounted applies to the next read, and a user of a
shared mount owns what they create."""
import errno
import filecmp
import hashlib
import os
import shutil
import stat
import subprocess
import tempfile
from pathlib import Path

import pytest

from rvffs_mount import binary, mounted, require
from test_users import as_user, made_users

FRAMES = 12


def gen(src, name, *flags, width=64, height=32, frames=FRAMES):
    subprocess.run([binary("rvfgen"), "--name", name, "--width", str(width), "--height", str(height),
                    "--frames", str(frames), *flags, str(src)], check=True, capture_output=True, timeout=300)


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    src = tmp_path_factory.mktemp("clients")
    gen(src, "REC", "--audio", "tone")
    gen(src, "MUTE", "--audio", "none")
    gen(src, "LONG", "--audio", "none", "--chunk-size", "1", width=320, height=180, frames=40)
    return src


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


PHANTOMS = [
    "REC.RVF/REC_000012.dng",       # the frame count is 12
    "REC.RVF/REC_000150.dng",
    "REC.RVF/nonsense.dng",
    "REC.RVF/REC_12.dng",
    "REC.RVF/REC_0000001.dng",      # seven digits
    "REC.RVF/MUTE_000001.dng",      # another recording's base name
    "REC.RVF/REC_000001.DNG",       # not as listed
    "MUTE.RVF/MUTE.wav",            # no audio
    "REC.RVF/other.gif",
    "REC.RVF/REC2.log",
    "LONG.R00",                     # a chunk belongs to its recording's directory
    "LONG.R01",
]


def test_only_listed_names_exist(source):
    with mounted(str(source)) as m:
        listed = set(os.listdir(m.p("REC.RVF")))
        assert {"REC.wav", "REC.log", "_PREVIEW.gif", "REC_000011.dng"} <= listed
        assert "MUTE.wav" not in os.listdir(m.p("MUTE.RVF"))
        assert not any(n.startswith("LONG.R0") for n in os.listdir(m.path))
        # Known names first, so that their attributes are cached.
        os.stat(m.p("REC.RVF", "REC_000000.dng"))
        for name in PHANTOMS:
            assert subprocess.run(["test", "-e", m.p(name)]).returncode == 1, name
            with pytest.raises(FileNotFoundError):
                open(m.p(name), "rb")
        # cp of a phantom fails instead of copying an empty file.
        r = subprocess.run(["cp", m.p("REC.RVF", "REC_000012.dng"), str(source / "copy.dng")],
                           capture_output=True)
        assert r.returncode != 0 and not (source / "copy.dng").exists()
        # The chunks are still in the source.
        assert os.path.exists(source / "LONG.R00")


def test_ffmpeg_image_pattern_encodes_exactly_the_frames(source, tmp_path):
    require("ffmpeg", "ffmpeg")
    with mounted(str(source)) as m:
        d = m.p("REC.RVF")
        copy = tmp_path / "copy"
        copy.mkdir()
        for n in range(FRAMES):
            shutil.copy(os.path.join(d, f"REC_{n:06d}.dng"), copy)

        def framemd5(directory):
            r = subprocess.run(["ffmpeg", "-v", "error", "-framerate", "25", "-i",
                                os.path.join(directory, "REC_%06d.dng"), "-f", "framemd5", "-"],
                               capture_output=True, text=True, timeout=300)
            assert r.returncode == 0, r.stderr
            return [line for line in r.stdout.splitlines() if line and not line.startswith("#")]

        through_mount = framemd5(d)
        assert len(through_mount) == FRAMES
        assert through_mount == framemd5(copy)
        out = tmp_path / "out.mkv"
        r = subprocess.run(["ffmpeg", "-v", "error", "-y", "-framerate", "25", "-i", os.path.join(d, "REC_%06d.dng"),
                            "-i", os.path.join(d, "REC.wav"), "-c:v", "ffv1", str(out)],
                           capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, r.stderr
        count = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                "stream=nb_read_frames", "-of", "csv=p=0", str(out)],
                               capture_output=True, text=True, check=True).stdout.strip()
        assert int(count) == FRAMES


def test_sparse_tar_archive_and_du_see_real_blocks(source, tmp_path):
    with mounted(str(source)) as m:
        d = m.p("REC.RVF")
        with open(os.path.join(d, "notes.txt"), "w") as f:
            f.write("sidecar\n")
        for name in os.listdir(d):
            st = os.stat(os.path.join(d, name))
            assert st.st_blocks * 512 >= st.st_size, name
        real = os.stat(source / "LONG.RVF")
        shown = os.stat(m.p("LONG.RVF", "LONG_000000.dng"))
        assert os.stat(m.p("LONG.RVF", "LONG.log")).st_blocks * 512 >= os.stat(m.p("LONG.RVF", "LONG.log")).st_size
        assert shown.st_blocks == (shown.st_size + 511) // 512 and real.st_blocks > 0
        archive = tmp_path / "rec.tar"
        subprocess.run(["tar", "-cSf", str(archive), "-C", m.path, "REC.RVF"], check=True)
        out = tmp_path / "out"
        out.mkdir()
        subprocess.run(["tar", "-xSf", str(archive), "-C", str(out)], check=True)
        names = sorted(os.listdir(d))
        assert sorted(os.listdir(out / "REC.RVF")) == names
        for name in names:
            assert sha(out / "REC.RVF" / name) == sha(os.path.join(d, name)), name
        used = int(subprocess.run(["du", "-s", "-B1", d], capture_output=True, text=True,
                                  check=True).stdout.split()[0])
        total = sum(os.stat(os.path.join(d, n)).st_size for n in names)
        assert used >= total
        os.unlink(os.path.join(d, "notes.txt"))


def test_rsync_and_cp_a_in_and_out(source, tmp_path):
    require("rsync", "rsync")
    side = tmp_path / "grade.xmp"
    side.write_text("<xmp/>")
    os.chmod(side, 0o640)
    os.utime(side, ns=(1_600_000_000_123_456_789, 1_600_000_000_123_456_789))
    with mounted(str(source)) as m:
        d = m.p("REC.RVF")
        subprocess.run(["cp", "-a", str(side), d], check=True)
        real = source / "REC.RVD" / "grade.xmp"
        assert real.read_text() == "<xmp/>"
        assert stat.S_IMODE(real.stat().st_mode) == 0o640
        assert real.stat().st_mtime_ns == 1_600_000_000_123_456_789
        assert os.stat(os.path.join(d, "grade.xmp")).st_mtime_ns == 1_600_000_000_123_456_789
        (tmp_path / "look.xmp").write_text("look")
        subprocess.run(["rsync", "-a", str(tmp_path / "look.xmp"), d + "/"], check=True)
        assert (source / "REC.RVD" / "look.xmp").read_text() == "look"
        subprocess.run(["touch", os.path.join(d, "look.xmp")], check=True)
        os.chmod(os.path.join(d, "look.xmp"), 0o644)
        assert stat.S_IMODE((source / "REC.RVD" / "look.xmp").stat().st_mode) == 0o644

        out = tmp_path / "out"
        subprocess.run(["rsync", "-a", d + "/", str(out) + "/"], check=True)
        assert sorted(os.listdir(out)) == sorted(os.listdir(d))
        assert filecmp.cmp(out / "REC_000005.dng", os.path.join(d, "REC_000005.dng"), shallow=False)
        again = subprocess.run(["rsync", "-a", "--itemize-changes", d + "/", str(out) + "/"],
                               capture_output=True, text=True, check=True).stdout
        assert again.strip() == "", again
        copy = tmp_path / "copy"
        subprocess.run(["cp", "-a", d, str(copy)], check=True)
        assert sha(copy / "REC.wav") == sha(os.path.join(d, "REC.wav"))
        for name in ("grade.xmp", "look.xmp"):
            os.unlink(os.path.join(d, name))


@pytest.mark.parametrize("path, action", [
    ("REC.RVF/REC_000001.dng", "chmod"),
    ("REC.RVF/REC.log", "utime"),
    ("REC.RVF", "chmod"),
    ("REC.RVF", "chown"),
])
def test_generated_files_and_containers_keep_their_attributes(source, path, action):
    with mounted(str(source)) as m:
        target = m.p(*path.split("/"))
        with pytest.raises(PermissionError) as e:
            if action == "chmod":
                os.chmod(target, 0o600)
            elif action == "utime":
                os.utime(target, (0, 0))
            else:
                os.chown(target, 1, 1)
        assert e.value.errno == errno.EPERM


def test_fsync_of_a_sidecar_reaches_the_real_file(source, tmp_path):
    require("strace", "strace")
    with mounted(str(source), prefix=("strace", "-f", "-qq", "-e", "trace=fsync,fdatasync", "-o",
                                      str(tmp_path / "trace"))) as m:
        fd = os.open(m.p("REC.RVF", "synced.txt"), os.O_CREAT | os.O_WRONLY, 0o644)
        os.write(fd, b"kept")
        os.fsync(fd)
        os.fdatasync(fd)
        os.close(fd)
        os.unlink(m.p("REC.RVF", "synced.txt"))
    trace = (tmp_path / "trace").read_text()
    assert "fsync(" in trace and "fdatasync(" in trace and "= 0" in trace, trace


def test_fsync_of_an_open_generated_file_succeeds_quietly(source):
    """Generated files hold nothing to write back: syncing one a player or a
    copy tool opened is a success, and nothing faults on the way."""
    with mounted(str(source)) as m:
        for name in ("REC_000001.dng", "REC.log", "_PREVIEW.gif"):
            fd = os.open(m.p("REC.RVF", name), os.O_RDONLY)
            try:
                os.read(fd, 4096)
                os.fsync(fd)
                os.fdatasync(fd)
            finally:
                os.close(fd)
        assert "caught exception" not in m.log()


def set_value(m, body):
    status, _ = m.web("/set_value", data=body, timeout=10)
    assert status == 200


SETTING_CHANGES = [
    ("badpix=1", "--bad-pix", "badpix=0"),
    ("chroma_smooth=2", "--cs2x2", "chroma_smooth=0"),
    ("stripes=1", "--stripes", "stripes=0"),
    ("deflicker=3000", "--deflicker=3000", "deflicker=0"),
    ("fps=30", "--fps=30", "fps=0"),
    ("fix_pattern_noise=1", "--fix-pattern-noise", "fix_pattern_noise=0"),
]


def test_a_setting_applies_to_the_next_read(source):
    frame = ("LONG.RVF", "LONG_000003.dng")
    expected = {}
    for change, option, _ in SETTING_CHANGES:
        with mounted(str(source), option) as fresh:
            expected[change] = sha(fresh.p(*frame))
    with mounted(str(source)) as m:
        plain = sha(m.p(*frame))
        for change, option, undo in SETTING_CHANGES:
            set_value(m, change)
            got = sha(m.p(*frame))
            assert got == expected[change], change
            assert got != plain, change
            set_value(m, undo)
            assert sha(m.p(*frame)) == plain, undo


def test_a_user_of_a_shared_mount_owns_the_sidecars_they_make(tmp_path):
    require("setpriv", "util-linux")
    require("rsync", "rsync")
    # Directories the test users can reach (the test's own lie under root's):
    # the operations run with their rights, so they must be able to reach the
    # source directory as they could without the mount.
    top = Path(tempfile.mkdtemp(prefix="rvffs-users-"))
    os.chmod(top, 0o755)
    work = top / "work"
    work.mkdir()
    os.chmod(work, 0o777)
    src = top / "src"
    src.mkdir()
    gen(src, "TEAM", "--audio", "none", frames=3)
    gen(src, "PRIVATE", "--audio", "none", frames=3)
    tag = os.getpid() % 100000
    try:
        with made_users(f"rvfa{tag}", f"rvfb{tag}") as (alice, bob):
            # The team's recordings: a directory and a recording its group
            # may write (alice's primary group); PRIVATE is root's alone.
            for path in (src, src / "TEAM.RVF"):
                os.chown(path, 0, alice.pw_gid)
                os.chmod(path, 0o775 if path == src else 0o664)
            os.chmod(src / "PRIVATE.RVF", 0o600)
            with mounted(str(src), "-o", "allow_other") as m:
                shared_mount_round_trip(m, src, work, alice, bob)
    finally:
        shutil.rmtree(top, ignore_errors=True)


def shared_mount_round_trip(m, src, work, alice, bob):
    d = m.p("TEAM.RVF")
    mine = os.path.join(d, "alice.xmp")
    r = as_user(alice, "sh", "-c", f"umask 077 && echo grade > '{mine}' && cat '{mine}'")
    assert r.returncode == 0 and r.stdout == "grade\n", r.stderr
    real = src / "TEAM.RVD" / "alice.xmp"
    assert (real.stat().st_uid, real.stat().st_gid) == (alice.pw_uid, alice.pw_gid)
    assert stat.S_IMODE(real.stat().st_mode) == 0o600
    # The other user is refused by the real file's mode.
    r = as_user(bob, "cat", mine)
    assert r.returncode != 0 and "Permission denied" in r.stderr, r.stderr
    assert as_user(alice, "chmod", "644", mine).returncode == 0
    assert as_user(alice, "touch", mine).returncode == 0
    assert as_user(bob, "cat", mine).stdout == "grade\n"
    assert stat.S_IMODE(real.stat().st_mode) == 0o644
    # Copies into the container directory with the tools users run.
    own = work / "own.xmp"
    assert as_user(alice, "sh", "-c", f"echo x > '{own}'").returncode == 0
    r = as_user(alice, "cp", "-a", str(own), os.path.join(d, "copied.xmp"))
    assert r.returncode == 0, r.stderr
    r = as_user(alice, "rsync", "-a", str(own), os.path.join(d, "synced.xmp"))
    assert r.returncode == 0, r.stderr
    for name in ("copied.xmp", "synced.xmp"):
        assert (src / "TEAM.RVD" / name).stat().st_uid == alice.pw_uid, name
    # Bob may not change what Alice owns, nor write in the team's recording.
    assert as_user(bob, "chmod", "666", mine).returncode != 0
    assert as_user(bob, "sh", "-c", f"echo y >> '{mine}'").returncode != 0
    assert real.read_text() == "grade\n"
    r = as_user(bob, "sh", "-c", f"echo y > '{os.path.join(d, 'bob.xmp')}'")
    assert r.returncode != 0 and "Permission denied" in r.stderr, r.stderr
    # Nobody but root reads the frames or the log of a private recording.
    for user in (alice, bob):
        for name in ("PRIVATE_000000.dng", "PRIVATE.log"):
            r = as_user(user, "cat", m.p("PRIVATE.RVF", name))
            assert r.returncode != 0 and "Permission denied" in r.stderr, (name, r.stderr)
    assert as_user(bob, "head", "-c", "4", os.path.join(d, "TEAM_000001.dng")).stdout == "II*\0"
