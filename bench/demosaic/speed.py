#!/usr/bin/python3
"""Demosaic speed on one 1920 x 1080 frame: our AMaZE against LibRaw's
fastest method (bilinear, -q 0) and its best-scoring one (AAHD, -q 12),
measured side by side in one run.

Start-up and file input/output are taken apart from the demosaic:
 - ours: amaze_cli runs the demosaic once and 6 times on the same frame;
   the difference over 5 is the cost of one demosaic;
 - LibRaw: dcraw_emu develops 1 and 6 copies of the DNG in one call; the
   difference over 5 is the cost of one frame (decode, demosaic, write), and
   AAHD's frame cost minus bilinear's estimates the AAHD demosaic alone.
Each figure is the median of --runs runs (default 7).

    /usr/bin/python3 bench/demosaic/speed.py [--build DIR] [--runs N]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mosaic as M  # noqa: E402

WIDTH, HEIGHT = 1920, 1080
SAMPLES = WIDTH * HEIGHT


def frame():
    """motorcycle_left scaled to 1920 x 1080, as a mosaic."""
    img = Image.open(f"{M.PHOTO_DIR}/{M.PHOTOS['motorcycle_left']}").convert("RGB")
    srgb = np.asarray(img.resize((WIDTH, HEIGHT), Image.BICUBIC), dtype=np.float64) / 255.0
    lin = np.where(srgb <= 0.04045, srgb / 12.92, ((srgb + 0.055) / 1.055) ** 2.4).astype(np.float32)
    return M.mosaic(lin)


def timed(cmd, runs, env=None):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.environ.get("RVFFS_BUILD_DIR", "build"))
    ap.add_argument("--runs", type=int, default=7)
    args = ap.parse_args()
    cli = os.path.join(args.build, "amaze_cli")
    if not os.access(cli, os.X_OK):
        sys.exit(f"{cli} is missing: build the amaze_cli target")
    if shutil.which("dcraw_emu") is None:
        sys.exit("dcraw_emu is missing: apt-get install -y libraw-bin")

    with tempfile.TemporaryDirectory(prefix="demosaic-speed-") as work:
        raw = frame()
        raw_path = os.path.join(work, "frame.raw")
        raw.astype("<u2").tofile(raw_path)
        dngs = [os.path.join(work, f"frame{k}.dng") for k in range(6)]
        for d in dngs:
            M.write_dng(d, raw)
        out = os.path.join(work, "out.f32")

        def ours(threads, repeat):
            return [cli, "--threads", str(threads), "--repeat", str(repeat),
                    str(WIDTH), str(HEIGHT), str(M.BLACK), str(M.WHITE), raw_path, out]

        def libraw(q, files):
            return ["dcraw_emu", "-q", str(q), "-o", "0", "-4", "-T", "-W", "-r", "1", "1", "1", "1",
                    "-t", "0", "-c", "0", "-H", "0"] + files

        rows = []
        for threads, label in ((1, "ours AMaZE, 1 worker"), (0, f"ours AMaZE, {os.cpu_count()} workers")):
            one = timed(ours(threads, 1), args.runs)
            six = timed(ours(threads, 6), args.runs)
            rows.append((label, one, (six - one) / 5))
        libraw_frame = {}
        for q, name in ((0, "bilinear"), (12, "AAHD")):
            for env_label, env in (("", None), (", 1 thread", dict(os.environ, OMP_NUM_THREADS="1"))):
                one = timed(libraw(q, dngs[:1]), args.runs, env)
                six = timed(libraw(q, dngs), args.runs, env)
                per_frame = (six - one) / 5
                libraw_frame[(q, env_label)] = per_frame
                rows.append((f"LibRaw {name} (-q {q}){env_label}", one, per_frame))

    print(f"1920 x 1080 frame, {os.cpu_count()} processors, medians of {args.runs} runs")
    print(f"{'program':<34}{'one call (s)':>14}{'per frame (s)':>15}{'Msamples/s':>12}")
    for label, one, per in rows:
        print(f"{label:<34}{one:14.3f}{per:15.4f}{SAMPLES / per / 1e6:12.1f}")
    print("(ours: per demosaic; LibRaw: per frame with DNG decoding and TIFF writing)")
    ours1, oursn = rows[0][2], rows[1][2]
    for env_label in ("", ", 1 thread"):
        aahd = libraw_frame[(12, env_label)] - libraw_frame[(0, env_label)]
        bil = libraw_frame[(0, env_label)]
        print(f"LibRaw{env_label or ' default threads'}: AAHD demosaic alone about {aahd:.3f} s "
              f"({SAMPLES / aahd / 1e6:.1f} Msamples/s); ours is {aahd / ours1:.2f}x as fast on 1 worker, "
              f"{aahd / oursn:.2f}x on all; bilinear's whole frame takes {bil / ours1:.2f}x / "
              f"{bil / oursn:.2f}x our demosaic")


if __name__ == "__main__":
    main()
