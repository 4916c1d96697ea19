"""Lossless-JPEG recordings (frames encoded by DCMTK, stored in the camera's
order) render through the mount to DNG files byte-identical to those of
their uncompressed twins, and those pass the DNG judges."""
import os
import shutil
import subprocess

import pytest

from rvffs_mount import binary, mounted, require


def make(directory, *extra, size=("640", "360")):
    directory.mkdir()
    subprocess.run([binary("rvfgen"), "--name", "CLIP", "--audio", "none", "--width", size[0],
                    "--height", size[1], "--frames", "3", "--bits", "14", *extra, str(directory)],
                   check=True, capture_output=True, timeout=300)


@pytest.mark.parametrize("size", [("640", "360"), ("321", "181")])
def test_lossless_jpeg_twin_renders_the_same_dngs(tmp_path, size):
    require("dcmcjpeg", "dcmtk")
    make(tmp_path / "lj", "--lj92", size=size)
    make(tmp_path / "packed", size=size)
    dngs = {}
    for kind in ("lj", "packed"):
        with mounted(str(tmp_path / kind)) as m:
            dngs[kind] = []
            for k in range(3):
                with open(m.p("CLIP.RVF", f"CLIP_{k:06d}.dng"), "rb") as f:
                    dngs[kind].append(f.read())
            log = m.log()
        assert "LJ92" not in log
    w, h = int(size[0]), int(size[1])
    for a, b in zip(dngs["lj"], dngs["packed"]):
        assert len(a) == w * h * 2 + 65536
        assert a == b
    if size == ("640", "360"):
        require("exiftool", "libimage-exiftool-perl")
        require("raw-identify", "libraw-bin")
        path = tmp_path / "frame.dng"
        path.write_bytes(dngs["lj"][1])
        v = subprocess.run(["exiftool", "-validate", "-warning", "-error", "-a", str(path)],
                           capture_output=True, text=True, check=True).stdout
        assert ": OK" in v
        ident = subprocess.run(["raw-identify", "-v", str(path)], capture_output=True, text=True,
                               check=True).stdout
        assert "Camera: Canon EOS 5D Mark III" in ident
