#!/usr/bin/python3
"""Quality of the dual-ISO preview and full reconstruction against ground truth.

For every photo, row pattern and Bayer phase, renders a dual-ISO frame (ISO
100 and ISO 800 rows of the same linear scene, shot and read noise), runs the
preview and the full reconstruction through dualiso_eval, and compares each
with the truth, next to the low-ISO and the high-ISO frame of the same
electrons:

  shadow    RMS error in the darkest four stops (8 to 12 stops below white),
            in 14-bit DN; gain = log2(low-ISO error / error), in EV
  share     gain / the gain of the high-ISO frame (acceptance: full >= 0.7,
            preview >= 0.5)
  frame     RMS error over the whole frame (truth clipped at white), in DN
  highlight median estimate / truth where only the low-ISO rows hold the
            signal; top: 99.9th percentile where the truth reaches white

A second table renders a dim scene: every photo at 640 × 360, eight stops
under (no ramp), where the truth lies below black + 16 DN over most of the
frame; the same errors and shares there (acceptance: preview error at most
the low-ISO rows' own, full share of the ideal gain >= 0.5).

  bench/dualiso_quality.py [--width 1920] [--height 1080] [--build DIR]
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import dualiso_frames as df  # noqa: E402

SCALE = df.WHITE - df.BLACK


def run_eval(tool, mode, frame, width, height, workdir, extra=()):
    src = os.path.join(workdir, "in.raw")
    dst = os.path.join(workdir, "out.raw")
    frame.astype("<u2").tofile(src)
    out = subprocess.run([tool, mode, str(width), str(height), str(df.BLACK), str(df.WHITE), src, dst, *extra],
                         check=True, capture_output=True, text=True).stdout
    last = out.strip().splitlines()[-1].split()
    result, black = int(last[1]), int(last[3])
    est = np.fromfile(dst, "<u2").reshape(height, width)
    return result, df.to_truth_scale(est, black, 4.0 if result else 1.0), out


DIM_SIZE = (640, 360)
DIM_SHADOW = (np.log2(SCALE / 16.0), 64.0)      # below black + 16 DN


def evaluate(tool, photo, pattern, phase, width, height, workdir, seed=1, dim=False):
    if dim:
        truth = df.ground_truth(photo, width, height, phase, ramp_stops=0.0, exposure=1.6 / 256)
        stops = DIM_SHADOW
    else:
        truth = df.ground_truth(photo, width, height, phase)
        stops = (8.0, 12.0)
    dual, low, high = df.render_set(truth, pattern, seed=seed)
    rows = {
        "low": df.quality(df.to_truth_scale(low, df.BLACK), truth, shadow_stops=stops),
        "high": df.quality(df.to_truth_scale(high, df.BLACK, 8.0), truth, shadow_stops=stops),
    }
    for mode in ("preview", "full"):
        result, est, _ = run_eval(tool, mode, dual, width, height, workdir)
        if not result:
            raise RuntimeError(f"{mode} rejected {photo} {pattern} {phase}")
        rows[mode] = df.quality(est, truth, shadow_stops=stops)
    base = rows["low"]["shadow"]
    for q in rows.values():
        q["gain"] = float(np.log2(base / q["shadow"]))
    for q in rows.values():
        q["share"] = q["gain"] / rows["high"]["gain"]
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--width", type=int, default=1920)
    ap.add_argument("--height", type=int, default=1080)
    ap.add_argument("--build", default=os.environ.get("RVFFS_BUILD_DIR", os.path.join(HERE, "..", "build")))
    args = ap.parse_args()
    tool = os.path.join(args.build, "dualiso_eval")

    cases = []
    for i, photo in enumerate(df.PHOTOS):
        for j, pattern in enumerate(df.PATTERNS):
            cases.append((photo, pattern, "RGGB" if (i + j) % 2 == 0 else "GBRG"))
    print(f"{'photo':18} {'pat':4} {'phase':5} | {'shadow DN: low high prev full':31} | "
          f"{'share prev full':15} | {'frame DN prev full':18} | highlight top (full)")
    shares = {"preview": [], "full": []}
    with tempfile.TemporaryDirectory() as tmp:
        for photo, pattern, phase in cases:
            r = evaluate(tool, photo, pattern, phase, args.width, args.height, tmp)
            for m in shares:
                shares[m].append(r[m]["share"])
            print(f"{photo:18} {pattern:4} {phase:5} | "
                  f"{r['low']['shadow'] * SCALE:6.2f} {r['high']['shadow'] * SCALE:6.2f} "
                  f"{r['preview']['shadow'] * SCALE:6.2f} {r['full']['shadow'] * SCALE:6.2f}     | "
                  f"{r['preview']['share']:6.2f} {r['full']['share']:6.2f}   | "
                  f"{r['preview']['frame'] * SCALE:7.2f} {r['full']['frame'] * SCALE:7.2f}    | "
                  f"{r['full']['highlight']:.4f} {r['full']['top']:.4f}", flush=True)
    for m, v in shares.items():
        print(f"{m}: share of the high-ISO gain, median {np.median(v):.2f}, min {np.min(v):.2f}")

    print(f"\ndim scene {DIM_SIZE[0]} x {DIM_SIZE[1]}, 8 stops under; error below black + 16 DN")
    print(f"{'photo':18} {'pat':4} {'phase':5} | {'DN: low high prev full':24} | share prev full (EV of ideal)")
    with tempfile.TemporaryDirectory() as tmp:
        for i, photo in enumerate(df.PHOTOS):
            for pattern, phase in (("ddBB", "RGGB"), ("BddB", "GBRG")):
                r = evaluate(tool, photo, pattern, phase, *DIM_SIZE, tmp, dim=True)
                print(f"{photo:18} {pattern:4} {phase:5} | "
                      f"{r['low']['shadow'] * SCALE:5.2f} {r['high']['shadow'] * SCALE:5.2f} "
                      f"{r['preview']['shadow'] * SCALE:5.2f} {r['full']['shadow'] * SCALE:5.2f} | "
                      f"{r['preview']['share']:6.2f} {r['full']['share']:6.2f} "
                      f"({r['high']['gain']:.2f} EV ideal)", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
