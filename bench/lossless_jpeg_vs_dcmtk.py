#!/usr/bin/python3
"""Lossless JPEG decoding speed: our decoder against DCMTK's dcmdjpeg on the
same 1920x1080 14-bit predictor-6 stream, measured side by side in one run.

The frame is made from a real photo (skimage's astronaut): resized, turned
into linear light, mosaiced to RGGB with black level 2048 and white level
15000, with shot and read noise, then put into the camera's storage order
(even rows first, even columns first within a row). dcmcjpeg encodes it.

dcmdjpeg's start-up (process, DICOM parsing, output file) is subtracted by
decoding a one-frame file and a file of many copies of the frame:
per frame = (t_many - t_one) / (frames - 1). Our figure is the median of
bench_lossless_jpeg's BM_ljpeg_decode on the same stream.

Usage: bench/lossless_jpeg_vs_dcmtk.py [BUILD_DIR] (default: build), with
bench_lossless_jpeg built there. RUNS (default 5) and FRAMES (default 21) in
the environment change the repetitions.
"""
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

WIDTH, HEIGHT = 1920, 1080
PHOTO = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png"


def mosaic_from_photo(rng):
    rgb = np.asarray(Image.open(PHOTO).convert("RGB").resize((WIDTH, HEIGHT), Image.LANCZOS),
                     dtype=np.float64) / 255.0
    linear = np.where(rgb <= 0.04045, rgb / 12.92, ((rgb + 0.055) / 1.055) ** 2.4)
    mosaic = np.empty((HEIGHT, WIDTH))
    mosaic[0::2, 0::2] = linear[0::2, 0::2, 0]
    mosaic[0::2, 1::2] = linear[0::2, 1::2, 1]
    mosaic[1::2, 0::2] = linear[1::2, 0::2, 1]
    mosaic[1::2, 1::2] = linear[1::2, 1::2, 2]
    signal = mosaic * (15000 - 2048)
    noisy = 2048 + signal + rng.normal(0, 1, signal.shape) * np.sqrt(signal / 4 + 16)
    return np.clip(np.rint(noisy), 0, 16383).astype("<u2")


def camera_order(mosaic):
    rows = np.concatenate([mosaic[0::2], mosaic[1::2]])
    return np.ascontiguousarray(np.concatenate([rows[:, 0::2], rows[:, 1::2]], axis=1))


def dump_file(path, raw, frames):
    with open(path, "w") as f:
        f.write("(0008,0016) UI =SecondaryCaptureImageStorage\n"
                "(0008,0018) UI [1.2.826.0.1.3680043.2.1143.2]\n"
                f"(0028,0008) IS [{frames}]\n"
                "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n"
                f"(0028,0010) US {HEIGHT}\n(0028,0011) US {WIDTH}\n"
                "(0028,0100) US 16\n(0028,0101) US 14\n(0028,0102) US 13\n(0028,0103) US 0\n"
                f"(7fe0,0010) OW ={raw}\n")


def first_fragment(dcm):
    """The first fragment after the offset table of the encapsulated pixel data."""
    data = open(dcm, "rb").read()
    at = data.index(b"\xe0\x7f\x10\x00OB\x00\x00\xff\xff\xff\xff") + 12
    tag, length = struct.unpack_from("<II", data, at)
    at += 8 + length
    tag, length = struct.unpack_from("<II", data, at)
    if tag != 0xE000FFFE:
        sys.exit("unexpected DICOM item layout")
    fragment = data[at + 8:at + 8 + length]
    return fragment[:fragment.rindex(b"\xff\xd9") + 2]


def run(args, **kw):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def median_seconds(args, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        run(args)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build")
    bench = os.path.join(build, "bench_lossless_jpeg")
    runs = int(os.environ.get("RUNS", "5"))
    frames = int(os.environ.get("FRAMES", "21"))
    for tool in ("dump2dcm", "dcmcjpeg", "dcmdjpeg"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: apt-get install -y dcmtk")
    if not os.access(bench, os.X_OK):
        sys.exit(f"build it first: cmake --build {build} --target bench_lossless_jpeg")

    scratch = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(dir=scratch) as work:
        p = lambda name: os.path.join(work, name)
        stored = camera_order(mosaic_from_photo(np.random.default_rng(1)))
        stored.tofile(p("one.raw"))
        with open(p("many.raw"), "wb") as f:
            for _ in range(frames):
                f.write(stored.tobytes())
        for name, count in (("one", 1), ("many", frames)):
            dump_file(p(name + ".dump"), p(name + ".raw"), count)
            run(["dump2dcm", "+te", p(name + ".dump"), p(name + ".dcm")])
            run(["dcmcjpeg", "+el", "+sv", "6", p(name + ".dcm"), p(name + "-jpeg.dcm")])
        stream = first_fragment(p("one-jpeg.dcm"))
        with open(p("frame.jpg"), "wb") as f:
            f.write(stream)

        t_one = median_seconds(["dcmdjpeg", p("one-jpeg.dcm"), p("out.dcm")], runs)
        t_many = median_seconds(["dcmdjpeg", p("many-jpeg.dcm"), p("out.dcm")], runs)
        dcmtk_frame = (t_many - t_one) / (frames - 1)

        out = subprocess.run([bench, "--benchmark_filter=BM_ljpeg_decode$", f"--benchmark_repetitions={runs}",
                              "--benchmark_format=json"], check=True, capture_output=True, text=True,
                             env=dict(os.environ, RVFFS_LJPEG_STREAM=p("frame.jpg"))).stdout
        ours = [b["real_time"] / 1000.0 for b in json.loads(out)["benchmarks"]
                if b.get("run_type") == "iteration"]
        ours_frame = statistics.median(ours)

    samples = WIDTH * HEIGHT
    print(f"stream: {len(stream)} bytes for {WIDTH}x{HEIGHT} 14-bit samples, predictor 6; "
          f"{os.cpu_count()} cores; medians of {runs} runs")
    print(f"dcmdjpeg: {t_one * 1000:.1f} ms for 1 frame, {t_many * 1000:.1f} ms for {frames}: "
          f"{dcmtk_frame * 1000:.2f} ms per frame, {samples / dcmtk_frame / 1e6:.1f} M samples/s")
    print(f"ours:     {ours_frame * 1000:.2f} ms per frame, {samples / ours_frame / 1e6:.1f} M samples/s")
    print(f"ratio:    {dcmtk_frame / ours_frame:.2f}x dcmdjpeg")


if __name__ == "__main__":
    main()
