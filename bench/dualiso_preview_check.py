#!/usr/bin/python3
"""A second, independent implementation of the quick dual-ISO preview, run
side by side with ours (dual_iso_preview through dualiso_eval) on the frames
of bench/dualiso_quality.py.

The merge is written here from the algorithm as the system defines it:
sparse green histograms of the four row classes, medians, the pattern table,
the quantile-to-quantile pairs, the weighted line, the shadow threshold, the
downward row pass and the scale by 4. Two readings of the greens are run:

  rows      columns 1, 5, 9, ... of even rows and 0, 4, 8, ... of odd rows,
            the greens of an RGGB mosaic, whatever the frame's phase;
  phase     the greens of the frame's own Bayer phase, found by the
            cumulative-histogram comparison of the four mosaic positions,
            as our preview does.

For every case it prints whether ours equals the "phase" reading sample for
sample, the line both fitted, and the shadow figures of the quality measure:
RMS error in the darkest four stops (8 to 12 stops below white, 14-bit DN),
its mean (the bias) and the share of the high-ISO frame's gain over the
low-ISO frame. Two diagnostic runs of the same row pass explain the figures:
"exact" uses the true line of the two gains (slope 1 / ratio, intercept 0)
instead of the fitted one, and "keep" leaves the dark rows' shadows as read
(only the bright rows are converted). "interp" is the error the shadow
fill makes before any noise: the mean of the truth two rows above and below
against the truth, over the dark rows' samples in the darkest four stops.

  bench/dualiso_preview_check.py [--width 1920] [--height 1080] [--build DIR]
                                 [--photos N]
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
PATTERN_TABLE = [
    # bright classes, dark classes, g, bright histogram, dark histogram
    ((2, 3), (0, 1), 0, 2, 0),
    ((0, 3), (1, 2), 1, 0, 1),
    ((0, 1), (2, 3), 2, 0, 2),
    ((1, 2), (0, 3), 3, 2, 0),
]


def frame_is_rggb(frame):
    """1 when the frame's first row is the red/green row of RGGB, else 0:
    the greens (positions 1 and 2 of each 2 × 2 cell) have the more alike
    cumulative histograms."""
    h = frame.shape[0] // 4 * 4
    cums = []
    for p in range(4):
        cell = frame[p // 2:h:2, p % 2::2] & 0x3FFF
        cums.append(np.cumsum(np.bincount(cell.ravel(), minlength=16384)).astype(np.float64))
    d03 = float(np.sum(np.abs(cums[0] - cums[3])))
    d12 = float(np.sum(np.abs(cums[1] - cums[2])))
    return 1 if d03 > d12 else 0


def class_histograms(frame, black, white, greens):
    h, w = frame.shape
    rggb = 1 if greens == "rows" else frame_is_rggb(frame)
    hists = [np.zeros(white + 1, dtype=np.int64) for _ in range(4)]
    totals = [0, 0, 0, 0]
    for y in range(4, h - 4, 5):
        # the first green column: odd in RGGB's even rows, even in its odd ones
        start = (y + rggb) % 2
        values = np.minimum(frame[y, start::4].astype(np.int64), white)
        hists[y % 4] += np.bincount(values, minlength=white + 1)
        totals[y % 4] += (w - start) // 4
    return hists, totals


def class_median(hist, total):
    above = np.nonzero(np.cumsum(hist) > total // 2)[0]
    return int(above[0]) if above.size else 0


def find_pattern(d):
    for bright, dark, g, hb, hd in PATTERN_TABLE:
        if all(d[i] > 2 * d[j] for i in bright for j in dark):
            return g, hb, hd
    return None


def quantile_pairs(bright, dark, t0, black, white, capacity):
    pairs = []
    if t0 < 1:
        return pairs
    cum_b = cum_d = m = last = 0
    for k in range(white + 1):
        cum_b += int(bright[k])
        while cum_d < cum_b and m <= white:
            cum_d += int(dark[m])
            m += 1
        if m >= white:
            break
        if cum_b - last > 100 and t0 // 100 < cum_b and t0 * 99.99 / 100 > cum_b:
            if len(pairs) < capacity:
                pairs.append((k - black, m - black, max(0.0, float(k + 100 - black))))
            last = cum_b
    return pairs


def weighted_line(pairs):
    p = np.array(pairs, dtype=np.float64)
    x, y, wgt = p[:, 0], p[:, 1], p[:, 2]
    s = wgt.sum()
    mx, my = (wgt * x).sum() / s, (wgt * y).sum() / s
    slope = ((wgt * x * y).sum() / s - my * mx) / ((wgt * x * x).sum() / s - mx * mx)
    return slope, my - slope * mx


def fit(frame, black, white, greens="phase"):
    """The detection and the line: (g, slope, intercept), or None when the
    frame is not merged."""
    h, w = frame.shape
    hists, totals = class_histograms(frame, black, white, greens)
    d = [class_median(hists[i], totals[i]) - black for i in range(4)]
    found = find_pattern(d)
    if found is None:
        return None
    g, hb, hd = found
    pairs = quantile_pairs(hists[hb], hists[hd], totals[0], black, white, w * h // 100 + 1)
    if sum(1 for p in pairs if p[2] > 0) < 2:
        return None
    slope, intercept = weighted_line(pairs)
    return g, slope, intercept


def row_pass(frame, black, white, g, slope, intercept, keep_dark=False):
    """The downward pass in place and the scale by 4. Returns the frame and
    the number of samples where a value left 0..65535 (which the system's
    limits would catch)."""
    h, w = frame.shape
    read = frame.astype(np.int64)
    out = read.copy()
    threshold = int(np.trunc(1 / slope ** 2 + black + intercept))
    off_range = 0

    def conv(v):
        return np.minimum(float(white), (v - black) * slope + black + intercept)

    for y in range(h):
        v = read[y]
        up = out[y - 2] if y >= 2 else None
        down = read[y + 2] if y + 2 < h else None
        if (y + 4 - g) % 4 >= 2:
            new = np.trunc(conv(v))
            clipped = v >= white
            if clipped.any():
                if y <= 2:
                    fill = down
                elif y >= h - 2:
                    fill = up
                else:
                    fill = (up + down) // 2
                new = np.where(clipped, fill, new)
        else:
            dim = v < threshold
            if keep_dark or not dim.any():
                continue
            if y <= 2:
                fill = np.trunc(conv(down))
            elif y >= h - 2:
                fill = up
            else:
                fill = np.trunc((up + conv(down)) * 0.5)
            new = np.where(dim, fill, v)
        new = new.astype(np.int64)
        off_range += int(np.count_nonzero((new < 0) | (new > 65535)))
        out[y] = new
    scaled = out * 4
    off_range += int(np.count_nonzero(scaled > 65535))
    return scaled, off_range


def run_ours(tool, frame, workdir):
    h, w = frame.shape
    src, dst = os.path.join(workdir, "in.raw"), os.path.join(workdir, "out.raw")
    frame.astype("<u2").tofile(src)
    proc = subprocess.run([tool, "preview", str(w), str(h), str(df.BLACK), str(df.WHITE), src, dst],
                          check=True, capture_output=True, text=True)
    fields = proc.stdout.strip().splitlines()[-1].split()
    return int(fields[1]), np.fromfile(dst, "<u2").reshape(h, w).astype(np.int64)


def shadow(est, truth):
    """RMS error and mean error in the darkest four stops, 14-bit DN."""
    e, t = est[8:-8, 8:-8], truth[8:-8, 8:-8]
    band = (t >= 2.0 ** -12) & (t < 2.0 ** -8)
    err = (e[band] - t[band]) * SCALE
    return float(np.sqrt(np.mean(err * err))), float(np.mean(err))


def fill_error(truth, pattern):
    """RMS error (14-bit DN) of the noiseless vertical fill over the dark
    rows in the darkest four stops."""
    h = truth.shape[0]
    t = truth[8:h - 8]
    fill = 0.5 * (truth[6:h - 10] + truth[10:h - 6])
    dark = np.array([pattern[y % 4] == "d" for y in range(8, h - 8)])[:, None]
    band = (t >= 2.0 ** -12) & (t < 2.0 ** -8) & dark
    band[:, :8] = band[:, -8:] = False
    err = (fill - t)[band] * SCALE
    return float(np.sqrt(np.mean(err * err)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--width", type=int, default=1920)
    ap.add_argument("--height", type=int, default=1080)
    ap.add_argument("--photos", type=int, default=len(df.PHOTOS))
    ap.add_argument("--build", default=os.environ.get("RVFFS_BUILD_DIR", os.path.join(HERE, "..", "build")))
    args = ap.parse_args()
    tool = os.path.join(args.build, "dualiso_eval")
    ratio = 8.0
    b, wl = df.BLACK, df.WHITE

    print(f"{'photo':19} {'pat':4} {'phase':5} | {'same':4} {'slope':8} {'icpt':6} | "
          f"{'shadow RMS/bias DN: low    high   ours        rows        exact      keep':70} | "
          f"interp | share ours rows exact keep")
    shares = {k: [] for k in ("ours", "rows", "exact", "keep")}
    mismatches = 0
    with tempfile.TemporaryDirectory() as tmp:
        for i, photo in enumerate(df.PHOTOS[:args.photos]):
            for j, pattern in enumerate(df.PATTERNS):
                phase = "RGGB" if (i + j) % 2 == 0 else "GBRG"
                truth = df.ground_truth(photo, args.width, args.height, phase)
                dual, low, high = df.render_set(truth, pattern, ratio=ratio, seed=1)
                result, ours = run_ours(tool, dual, tmp)
                line = fit(dual, b, wl, "phase")
                mine, off = row_pass(dual, b, wl, *line)
                same = bool(result == 1 and np.array_equal(ours, mine))
                mismatches += 0 if same else 1
                line_rows = fit(dual, b, wl, "rows")
                rows = row_pass(dual, b, wl, *line_rows)[0] if line_rows else None
                exact = row_pass(dual, b, wl, line[0], 1 / ratio, 0.0)[0]
                keep = row_pass(dual, b, wl, *line, keep_dark=True)[0]

                figures = {
                    "low": shadow(df.to_truth_scale(low, b), truth),
                    "high": shadow(df.to_truth_scale(high, b, ratio), truth),
                    "ours": shadow(df.to_truth_scale(ours, 4 * b, 4.0), truth),
                    "rows": shadow(df.to_truth_scale(rows, 4 * b, 4.0), truth) if rows is not None
                    else (float("nan"), float("nan")),
                    "exact": shadow(df.to_truth_scale(exact, 4 * b, 4.0), truth),
                    "keep": shadow(df.to_truth_scale(keep, 4 * b, 4.0), truth),
                }
                base = figures["low"][0]
                gain_high = np.log2(base / figures["high"][0])
                share = {k: float(np.log2(base / figures[k][0]) / gain_high) for k in shares}
                for k in shares:
                    shares[k].append(share[k])
                cells = " ".join(f"{figures[k][0]:5.2f}/{figures[k][1]:+5.2f}" for k in figures)
                print(f"{photo:19} {pattern:4} {phase:5} | {'yes' if same else 'NO':4} {line[1]:8.5f} "
                      f"{line[2]:+6.2f} | {cells} | {fill_error(truth, pattern):6.2f} | "
                      + " ".join(f"{share[k]:+5.2f}" for k in shares)
                      + (f"  ({off} samples out of range)" if off else ""), flush=True)
    for k, v in shares.items():
        v = [s for s in v if np.isfinite(s)]
        print(f"{k:5}: share of the high-ISO gain, median {np.median(v):+.2f}, "
              f"min {np.min(v):+.2f}, max {np.max(v):+.2f}")
    print(f"cases where ours differs from this implementation: {mismatches}")
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
