#!/usr/bin/python3
"""Demosaic quality table: our AMaZE against every demosaic of LibRaw
(dcraw_emu), dcraw and darktable (AMaZE, RCD, LMMSE) on the same mosaics.

Each photo is turned into linear light and mosaiced to RGGB (black 2048,
white 15000), once noise-free and once with sigma 4 read noise, written as a
raw file for amaze_cli and as a DNG for the others. Each result is compared
with the linear photo: colour PSNR, 10-pixel border left out.

Two figures per result: "direct" compares the output as it comes, which is
fair for the converters that output the camera's RGB (ours, LibRaw, dcraw);
darktable always passes its colour pipeline, so "colour-matched" first maps
every result, ours included, by its own least-squares 3 × 3 colour matrix.

    /usr/bin/python3 bench/demosaic_quality.py [--build DIR] [--photos a,b]

Needs libraw-bin, dcraw, darktable, python3-numpy, python3-pil and
python3-tifffile.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import tifffile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "demosaic"))
import mosaic as M  # noqa: E402

LIBRAW = [(0, "bilinear"), (1, "VNG"), (2, "PPG"), (3, "AHD"), (4, "DCB"), (11, "DHT"), (12, "AAHD")]
DCRAW = [(0, "bilinear"), (1, "VNG"), (2, "PPG"), (3, "AHD")]
DARKTABLE = [(1, "AMaZE"), (5, "RCD"), (6, "LMMSE")]
OURS = "ours AMaZE"


def need(program, package):
    if shutil.which(program) is None:
        sys.exit(f"{program} is missing: apt-get install -y {package}")


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)


def ours(cli, raw, work):
    h, w = raw.shape
    src, dst = os.path.join(work, "m.raw"), os.path.join(work, "ours.f32")
    raw.astype("<u2").tofile(src)
    run([cli, str(w), str(h), str(M.BLACK), str(M.WHITE), src, dst])
    return np.fromfile(dst, dtype="<f4").reshape(h, w, 3)


def libraw(q, dng, work):
    out = os.path.join(work, f"libraw{q}.tiff")
    run(["dcraw_emu", "-q", str(q), "-o", "0", "-4", "-T", "-W", "-r", "1", "1", "1", "1",
         "-t", "0", "-c", "0", "-H", "0", "-Z", out, dng])
    return tifffile.imread(out).astype(np.float32) / 65535.0


def dcraw(q, dng, work):
    out = os.path.join(work, f"dcraw{q}.tiff")
    with open(out, "wb") as f:
        subprocess.run(["dcraw", "-q", str(q), "-o", "0", "-4", "-T", "-W", "-r", "1", "1", "1", "1",
                        "-t", "0", "-H", "0", "-c", dng], check=True, stdout=f, stderr=subprocess.PIPE)
    return tifffile.imread(out).astype(np.float32) / 65535.0


def darktable(method, dng, work):
    # demosaic/darktable_linear.xmp is the history darktable 4.2 writes for
    # these DNGs (rawprepare holds their black 2048 and white 15000), with
    # filmic, exposure and highlight reconstruction switched off, so that the
    # linear export is the demosaiced image through the colour matrices.
    # Demosaic parameters: green equilibration, median threshold, colour
    # smoothing, method, LMMSE refinement, dual-demosaic threshold.
    params = np.array([0, 0, 0, method, 1], dtype="<u4").tobytes() + np.float32(0.2).astype("<f4").tobytes()
    with open(os.path.join(HERE, "demosaic", "darktable_linear.xmp")) as f:
        xmp = f.read().replace("@DEMOSAIC_PARAMS@", params.hex())
    xmp_path = os.path.join(work, "linear.xmp")
    with open(xmp_path, "w") as f:
        f.write(xmp)
    out = os.path.join(work, f"dt{method}.tif")
    if os.path.exists(out):
        os.remove(out)
    cfg = os.path.join(work, "dtconfig")
    run(["darktable-cli", dng, xmp_path, out, "--icc-type", "LIN_REC709", "--apply-custom-presets", "false",
         "--core", "--conf", "plugins/imageio/format/tiff/bpp=32", "--conf", "plugins/imageio/format/tiff/compress=0",
         "--configdir", cfg, "--cachedir", cfg, "--library", ":memory:"])
    return tifffile.imread(out).astype(np.float32)


def colour_matched(result, truth, border=M.BORDER):
    a = result[border:-border, border:-border].reshape(-1, 3).astype(np.float64)
    b = truth[border:-border, border:-border].reshape(-1, 3).astype(np.float64)
    matrix, *_ = np.linalg.lstsq(a, b, rcond=None)
    return (result.reshape(-1, 3).astype(np.float64) @ matrix).reshape(result.shape)


def measure(cli, photos, sigma, work):
    """{method: {photo: (direct, colour-matched)}}"""
    table = {}
    for photo in photos:
        truth = M.linear_photo(photo)
        raw = M.mosaic(truth, sigma=sigma)
        dng = os.path.join(work, "m.dng")
        M.write_dng(dng, raw)
        results = {OURS: ours(cli, raw, work)}
        for q, name in LIBRAW:
            results[f"LibRaw {name} (-q {q})"] = libraw(q, dng, work)
        for q, name in DCRAW:
            results[f"dcraw {name} (-q {q})"] = dcraw(q, dng, work)
        for m, name in DARKTABLE:
            results[f"darktable {name}"] = darktable(m, dng, work)
        for method, out in results.items():
            assert out.shape == truth.shape, (method, out.shape)
            table.setdefault(method, {})[photo] = (M.psnr(out, truth), M.psnr(colour_matched(out, truth), truth))
        print(f"  measured {photo} (sigma {sigma:g})", file=sys.stderr, flush=True)
    return table


def print_table(title, table, photos, which):
    print(f"\n{title}")
    head = f"{'method':<26}" + "".join(f"{p[:12]:>13}" for p in photos) + f"{'mean':>9}"
    print(head)
    print("-" * len(head))
    for method, row in table.items():
        vals = [row[p][which] for p in photos]
        print(f"{method:<26}" + "".join(f"{v:13.2f}" for v in vals) + f"{np.mean(vals):9.2f}")


def verdict(table, photos, which):
    mean = {m: np.mean([r[p][which] for p in photos]) for m, r in table.items()}
    others = {m: v for m, v in mean.items() if m.startswith(("LibRaw", "dcraw"))}
    best_other = max(others, key=others.get)
    dt = table["darktable AMaZE"]
    worst_gap = min(table[OURS][p][which] - dt[p][which] for p in photos)
    print(f"  ours {mean[OURS]:.2f} dB mean; best LibRaw/dcraw: {best_other} {others[best_other]:.2f} dB; "
          f"darktable AMaZE {mean['darktable AMaZE']:.2f} dB; "
          f"ours minus darktable AMaZE, worst photo: {worst_gap:+.2f} dB")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.environ.get("RVFFS_BUILD_DIR", "build"),
                    help="build directory holding amaze_cli")
    ap.add_argument("--photos", default=",".join(M.PHOTOS), help="comma-separated photo names")
    args = ap.parse_args()
    cli = os.path.join(args.build, "amaze_cli")
    if not os.access(cli, os.X_OK):
        sys.exit(f"{cli} is missing: build the amaze_cli target")
    need("dcraw_emu", "libraw-bin")
    need("dcraw", "dcraw")
    need("darktable-cli", "darktable")
    photos = args.photos.split(",")
    with tempfile.TemporaryDirectory(prefix="demosaic-quality-") as work:
        for sigma in (M.NOISE_SIGMA, 0.0):
            table = measure(cli, photos, sigma, work)
            label = f"sigma {sigma:g} noise" if sigma else "noise-free"
            print_table(f"Colour PSNR (dB), {label}, direct", table, photos, 0)
            verdict(table, photos, 0)
            print_table(f"Colour PSNR (dB), {label}, colour-matched", table, photos, 1)
            verdict(table, photos, 1)


if __name__ == "__main__":
    main()
