"""Listing a container through a real mount: the attributes a listing hands
the kernel with each frame (which it then keeps) are those of that frame.
A DNG's size is its header and two bytes per sample of its frame's RAWI size,
whatever the settings: the frames of a recording whose RAWI block changes
part way through have two sizes, and every stat, from a listing or from a
lookup, says the size a read of the frame gives."""
import os
import shutil
import struct
import subprocess

import pytest

import rvf_read
from rvffs_mount import binary, mounted, read_whole

HEADER = 65536
WIDTH, HEIGHT, FRAMES = 64, 32, 6
NARROW = 32      # the width the frames after the second RAWI block have
CHANGE_AFTER = 2  # the last frame of the first size



@pytest.fixture(scope="module")
def source(tmp_path_factory):
    root = tmp_path_factory.mktemp("listing")
    subprocess.run([binary("rvfgen"), "--width", str(WIDTH), "--height", str(HEIGHT), "--frames", str(FRAMES),
                    "--audio", "none", "--name", "ONE", str(root / "one")], check=True, capture_output=True,
                   timeout=120)
    shutil.copytree(root / "one", root / "two")
    for f in os.listdir(root / "two"):
        os.rename(root / "two" / f, root / "two" / f.replace("ONE", "TWO"))
    main = str(root / "two" / "TWO.RVF")
    blocks = rvf_read.blocks(main)
    rawi = next(b for b in blocks if b[3] == "RAWI")[4]
    frames = [b[0] for b in blocks if b[3] == "VIDF"]
    # A second RAWI block, appended to the file, that the time order puts
    # between two frames: the frames after it are narrower.
    second = bytearray(rawi)
    struct.pack_into("<Q", second, 8, (frames[CHANGE_AFTER] + frames[CHANGE_AFTER + 1]) // 2)
    struct.pack_into("<H", second, 16, NARROW)
    with open(main, "ab") as f:
        f.write(second)
    return root


@pytest.mark.parametrize("name, widths", [
    ("ONE", [WIDTH] * FRAMES),
    ("TWO", [WIDTH] * (CHANGE_AFTER + 1) + [NARROW] * (FRAMES - CHANGE_AFTER - 1)),
])
@pytest.mark.parametrize("first_look", ["listing", "lookup"])
def test_every_frame_is_stated_at_the_size_its_read_gives(source, name, widths, first_look):
    sub = "one" if name == "ONE" else "two"
    with mounted(str(source / sub)) as m:
        d = m.p(f"{name}.RVF")
        frames = [f"{name}_{n:06d}.dng" for n in range(FRAMES)]
        if first_look == "listing":
            # Names and attributes from the listing, kept by the kernel.
            with os.scandir(d) as it:
                listed = {e.name: e for e in it}
            assert set(frames) <= set(listed)
            stated = [listed[f].stat().st_size for f in frames]
        else:
            # The last frame looked up first: what it finds must not stand
            # for the frames of the other size.
            stated = [os.stat(os.path.join(d, f)).st_size for f in reversed(frames)][::-1]
        again = [os.stat(os.path.join(d, f)).st_size for f in frames]
        read = [len(read_whole(os.path.join(d, f))) for f in frames]
        want = [HEADER + w * HEIGHT * 2 for w in widths]
        assert read == want
        assert stated == want
        assert again == want
