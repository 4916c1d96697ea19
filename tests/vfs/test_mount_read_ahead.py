"""Frames rendered ahead of a player through a real mount: when more frames
are asked of the render workers than there are workers, every one of them is
rendered (none is given up because the slots were busy), and what they
render equals a fresh mount's bytes; a frame of several MiB rendered before
the kernel knew its name goes into the kernel's cache when the name is
looked up, whole and with the bytes a mount without a page cache reads."""
import os
import struct
import subprocess
import time

import rvf_read
from rvffs_mount import binary, mounted, read_whole, require


def gen(out, name, *flags, width=640, height=360, frames=16):
    subprocess.run([binary("rvfgen"), "--width", str(width), "--height", str(height), "--frames", str(frames),
                    "--name", name, "--audio", "none", *flags, str(out)], check=True, capture_output=True, timeout=120)
    return os.path.join(out, name + ".RVF")



def rchar(pid):
    """Bytes the process read, the recording's payloads among them."""
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            key, value = line.split(":")
            if key == "rchar":
                return int(value)
    raise AssertionError("rchar")


def payload_sizes(main):
    """The stored size of every frame's payload, in frame order."""
    sizes = []
    for _, _, _, tag, body in rvf_read.blocks(main):
        if tag == "VIDF":
            frame_space = struct.unpack_from("<I", body, 28)[0]
            sizes.append(len(body) - 32 - frame_space)
    return sizes


def wait_for(predicate, seconds=60):
    deadline = time.monotonic() + seconds
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.05)
    return predicate()


def test_frames_asked_ahead_beyond_the_workers_are_all_rendered(tmp_path):
    # Two processors: two render workers, and a player whose frames ahead
    # outnumber them, LZMA frames keeping each worker busy a while.
    main = gen(tmp_path, "MANY", "--lzma")
    sizes = payload_sizes(main)
    played, ahead_count = 6, 7
    with mounted(str(tmp_path), prefix=("taskset", "-c", "0-1")) as m:
        pid = m.proc.pid
        names = sorted(n for n in os.listdir(m.p("MANY.RVF")) if n.endswith(".dng"))
        start = rchar(pid)
        for name in names[:played]:
            read_whole(m.p("MANY.RVF", name))
        # The frames played and seven ahead of them are read from the
        # recording, with no client asking for the seven.
        wanted = sum(sizes[:played + ahead_count])
        assert wait_for(lambda: rchar(pid) - start >= wanted), (rchar(pid) - start, wanted)
        ahead = [read_whole(m.p("MANY.RVF", name)) for name in names[played:played + ahead_count]]
    with mounted(str(tmp_path)) as fresh:
        for name, data in zip(names[played:played + ahead_count], ahead):
            assert read_whole(fresh.p("MANY.RVF", name)) == data


def resident_bytes(path):
    """Bytes of the file in the kernel's page cache (util-linux's fincore)."""
    out = subprocess.run(["fincore", "--bytes", "--noheadings", "--output", "RES", path], check=True,
                         capture_output=True, text=True, timeout=30).stdout
    return int(out.split()[0])


def test_a_large_frame_rendered_ahead_is_pushed_whole_once_its_name_is_looked_up(tmp_path):
    require("fincore", "util-linux")
    # 1920x1080 frames: about 4 MiB each, pushed in several pieces.
    gen(tmp_path, "BIG", width=1920, height=1080, frames=8)
    with mounted(str(tmp_path)) as m:
        def path(n):
            return m.p("BIG.RVF", f"BIG_{n:06d}.dng")
        # Played by name, never listed: the kernel learns each name only
        # when it is looked up.
        for n in range(3):
            read_whole(path(n))
        size = os.stat(path(3)).st_size
        assert size > 3 << 20
        assert wait_for(lambda: resident_bytes(path(3)) >= size, 30), "frame 3 never reached the kernel's cache"
        played = {n: read_whole(path(n)) for n in range(3, 6)}
    with mounted(str(tmp_path), "-o", "direct_io") as plain:
        for n, data in played.items():
            assert data == read_whole(plain.p("BIG.RVF", f"BIG_{n:06d}.dng")), f"frame {n}"
