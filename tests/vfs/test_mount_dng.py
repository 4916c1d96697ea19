"""Frames as DNG files through a real mount, for recordings made by rvfgen
from real photos (packed 10, 12, 14 and 16 bits, LZMA, a chunked recording):
the container listing with its sizes and camera-clock times, the judges
(exiftool, LibRaw, dcraw) on every DNG, samples bit for bit against an
independent reading of the recording, a development against the ground
truth, and the read semantics of rendered files."""
import datetime
import json
import os
import re
import shutil
import struct
import subprocess
import threading
import time

import numpy as np
import pytest

import rvf_read
from rvffs_mount import binary, mounted, require

CAMERA = "Canon EOS 5D Mark III"

RECORDINGS = {
    # name: rvfgen options
    "FULL14": ["--width", "1920", "--height", "1080", "--frames", "3", "--bits", "14",
               "--photo", "astronaut", "--truth", "1"],
    "BITS10": ["--width", "640", "--height", "360", "--frames", "2", "--bits", "10", "--photo", "coffee"],
    "BITS12": ["--width", "640", "--height", "360", "--frames", "2", "--bits", "12", "--photo", "chelsea"],
    "BITS16": ["--width", "320", "--height", "180", "--frames", "2", "--bits", "16"],
    "LZMA14": ["--width", "640", "--height", "360", "--frames", "2", "--bits", "14", "--lzma",
               "--photo", "motorcycle_left"],
    "CHUNKS": ["--width", "640", "--height", "360", "--frames", "12", "--bits", "14",
               "--chunk-size", "1"],
}


@pytest.fixture(scope="module")
def mount(tmp_path_factory):
    src = tmp_path_factory.mktemp("dngsrc")
    for name, opts in RECORDINGS.items():
        subprocess.run([binary("rvfgen"), "--name", name, "--audio", "none", *opts, str(src)],
                       check=True, capture_output=True, timeout=300)
    with mounted(str(src)) as m:
        yield m


def dng_path(m, name, k=0):
    return m.p(f"{name}.RVF", f"{name}_{k:06d}.dng")


def copy_out(m, name, k, tmp_path):
    dst = tmp_path / f"{name}_{k:06d}.dng"
    shutil.copyfile(dng_path(m, name, k), dst)
    return dst


def test_listing_names_sizes_and_times(mount):
    main = os.path.join(mount.source, "FULL14.RVF")
    listing = sorted(os.listdir(mount.p("FULL14.RVF")))
    assert listing == ["FULL14.log", "FULL14_000000.dng", "FULL14_000001.dng", "FULL14_000002.dng",
                       "FULL14_PROXY.avi", "_PREVIEW.gif"]
    st = os.stat(dng_path(mount, "FULL14"))
    assert st.st_size == 1920 * 1080 * 2 + 65536 == 4212736
    assert os.stat(mount.p("FULL14.RVF", "_PREVIEW.gif")).st_size == 1317367
    # The time is the camera clock plus the time between the clock block and frame 0.
    blocks = rvf_read.blocks(main)
    rtci = next(b for b in blocks if b[3] == "RTCI")
    vidf = next(b for b in blocks if b[3] == "VIDF")
    sec, minute, hour, day, month, year = struct.unpack_from("<6H", rtci[4], 16)
    dst = struct.unpack_from("<H", rtci[4], 32)[0]
    delta = vidf[0] - rtci[0]
    expected = time.mktime((year + 1900, month + 1, day, hour, minute, sec + delta // 1000000, 0, 0, dst))
    assert st.st_mtime_ns == int(expected) * 1000000000 + (delta % 1000000) * 1000
    # Chunked recordings list every frame of every chunk.
    chunks = rvf_read.chunk_paths(os.path.join(mount.source, "CHUNKS.RVF"))
    assert len(chunks) > 1
    dngs = [n for n in os.listdir(mount.p("CHUNKS.RVF")) if n.endswith(".dng")]
    assert len(dngs) == 12


@pytest.mark.parametrize("name", list(RECORDINGS))
def test_dng_passes_the_judges(mount, name, tmp_path):
    require("exiftool", "libimage-exiftool-perl")
    require("raw-identify", "libraw-bin")
    require("dcraw", "dcraw")
    k = 1
    path = copy_out(mount, name, k, tmp_path)
    samples, meta = rvf_read.frame(os.path.join(mount.source, f"{name}.RVF"), k)
    height, width = samples.shape
    black, white = rvf_read.levels(meta)

    v = subprocess.run(["exiftool", "-validate", "-warning", "-error", "-a", str(path)],
                       capture_output=True, text=True, check=True).stdout
    assert "Validate" in v and ": OK" in v, v

    ident = subprocess.run(["raw-identify", "-v", str(path)], capture_output=True, text=True,
                           check=True).stdout
    assert f"Camera: {CAMERA}" in ident
    assert re.search(rf"Image size:\s+{width} x {height}\n", ident)
    assert "Filter pattern: RGGB" in ident
    assert f"black: {black}" in ident

    dc = subprocess.run(["dcraw", "-i", "-v", str(path)], capture_output=True, text=True,
                        check=True).stdout
    assert f"Camera: {CAMERA}" in dc
    assert re.search(rf"Image size:\s+{width} x {height}\n", dc)
    assert "Filter pattern: RG/GB" in dc

    # Bit for bit, against the recording read independently.
    subprocess.run(["unprocessed_raw", str(path)], capture_output=True, check=True, cwd=tmp_path)
    pgm = (tmp_path / (path.name + ".pgm")).read_bytes()
    assert np.array_equal(read_pgm(pgm), samples)
    out = subprocess.run(["dcraw", "-D", "-4", "-c", str(path)], capture_output=True, check=True).stdout
    assert np.array_equal(read_pgm(out), samples)
    # The levels reach the converters.
    dv = subprocess.run(["dcraw", "-v", "-4", "-c", str(path)], stdout=subprocess.DEVNULL,
                        stderr=subprocess.PIPE, text=True)
    assert f"darkness {black}, saturation {white}" in dv.stderr


@pytest.mark.parametrize("name", list(RECORDINGS))
def test_every_dng_carries_the_original_time_and_serial(mount, name):
    """exiftool reads, from every DNG of the mount, the camera clock at the
    frame (the clock block's reading plus the time to the frame's timestamp)
    with its milliseconds, and the camera's serial number."""
    require("exiftool", "libimage-exiftool-perl")
    blocks = rvf_read.blocks(os.path.join(mount.source, f"{name}.RVF"))
    rtci = next(b for b in blocks if b[3] == "RTCI")
    idnt = next(b for b in blocks if b[3] == "IDNT")
    serial = idnt[4][16 + 32 + 4:16 + 32 + 4 + 32].rstrip(b"\0").decode()
    assert serial
    sec, minute, hour, day, month, year = struct.unpack_from("<6H", rtci[4], 16)
    clock = datetime.datetime(year + 1900, month + 1, day, hour, minute, sec)
    frames = [b for b in blocks if b[3] == "VIDF"]
    paths = [dng_path(mount, name, k) for k in range(len(frames))]
    tags = json.loads(subprocess.run(["exiftool", "-j", "-a", "-G1", "-DateTimeOriginal", "-SubSecTimeOriginal",
                                      "-SerialNumber", "-CameraSerialNumber", *paths],
                                     capture_output=True, text=True, check=True).stdout)
    assert [t["SourceFile"] for t in tags] == paths
    for vidf, t in zip(frames, tags):
        delta = vidf[0] - rtci[0]
        when = clock + datetime.timedelta(seconds=delta // 1000000)
        assert t["ExifIFD:DateTimeOriginal"] == when.strftime("%Y:%m:%d %H:%M:%S"), t
        assert str(t["ExifIFD:SubSecTimeOriginal"]).zfill(3) == f"{delta % 1000000 // 1000:03d}", t
        assert t["ExifIFD:SerialNumber"] == serial, t
        assert t["IFD0:CameraSerialNumber"] == serial, t


def read_netpbm(data, magic, channels):
    m = re.match(rb"%s\s+(\d+)\s+(\d+)\s+(\d+)\s" % magic, data)
    assert m, data[:20]
    w, h = int(m.group(1)), int(m.group(2))
    pixels = np.frombuffer(data[m.end():m.end() + w * h * 2 * channels], dtype=">u2")
    return pixels.reshape((h, w, channels) if channels > 1 else (h, w))


def read_pgm(data):
    return read_netpbm(data, b"P5", 1)


def read_ppm16(path):
    return read_netpbm(open(path, "rb").read(), b"P6", 3).astype(np.float64)


def test_developed_frame_matches_the_scene(mount, tmp_path):
    require("dcraw_emu", "libraw-bin")
    path = copy_out(mount, "FULL14", 0, tmp_path)
    out = tmp_path / "dev.tiff"
    subprocess.run(["dcraw_emu", "-q", "3", "-o", "0", "-4", "-T", "-W", "-r", "1", "1", "1", "1",
                    "-t", "0", "-c", "0", "-H", "0", "-Z", str(out), str(path)],
                   check=True, capture_output=True)
    from PIL import Image
    import tifffile
    developed = tifffile.imread(str(out)).astype(np.float64)
    truth = read_ppm16(os.path.join(mount.source, "FULL14_truth_000000.ppm"))
    black, white = 2048, 15000
    # The converter scales black..white to 0..65535; the truth is in sample units.
    expected = (truth - black) * 65535.0 / (white - black)
    b = 10
    err = developed[b:-b, b:-b] - np.clip(expected[b:-b, b:-b], 0, 65535)
    psnr = 10 * np.log10(65535.0 ** 2 / np.mean(err ** 2))
    print(f"developed FULL14 frame 0 against the scene: {psnr:.2f} dB")
    assert psnr > 30


def test_reads_across_the_header_and_past_the_end(mount):
    path = dng_path(mount, "BITS12")
    with open(path, "rb") as f:
        whole = f.read()
    assert len(whole) == 640 * 360 * 2 + 65536
    samples, _ = rvf_read.frame(os.path.join(mount.source, "BITS12.RVF"), 0)
    assert whole[65536:] == samples.astype("<u2").tobytes()
    fd = os.open(path, os.O_RDONLY)
    try:
        assert os.pread(fd, 12, 65530) == whole[65530:65542]
        assert os.pread(fd, 100, len(whole)) == b""
        assert os.pread(fd, 100, len(whole) + 5000) == b""
        assert os.pread(fd, 100, len(whole) - 10) == whole[-10:]
    finally:
        os.close(fd)


def test_two_readers_of_an_unrendered_frame_get_the_same_bytes(mount):
    path = dng_path(mount, "FULL14", 2)
    results = [None, None]

    def read(i):
        with open(path, "rb") as f:
            results[i] = f.read()

    threads = [threading.Thread(target=read, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results[0] == results[1]
    assert len(results[0]) == 4212736


def test_many_frames_opened_and_released(mount):
    names = [n for n in sorted(os.listdir(mount.p("CHUNKS.RVF"))) if n.endswith(".dng")]
    first = {}
    for n in names:
        with open(mount.p("CHUNKS.RVF", n), "rb") as f:
            first[n] = f.read()
    # Every frame again after the cache has evicted the older ones: the same bytes.
    for n in names:
        with open(mount.p("CHUNKS.RVF", n), "rb") as f:
            assert f.read() == first[n]
    samples, _ = rvf_read.frame(os.path.join(mount.source, "CHUNKS.RVF"), 11)
    assert first["CHUNKS_000011.dng"][65536:] == samples.astype("<u2").tobytes()


def test_frame_past_the_last_does_not_exist(mount):
    os.stat(dng_path(mount, "BITS10", 0))
    # Even once a DNG of the container is known (its attributes are shared
    # by every frame), a frame past the last is no name of the directory.
    for path in (dng_path(mount, "BITS10", 999), dng_path(mount, "BITS10", 10)):
        assert not os.path.exists(path)
        with pytest.raises(FileNotFoundError):
            open(path, "rb")
