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

A third part, the row table, compares every output sample with what the
frame itself offers at its place (tools/dualiso_frames.py row_table): at a
low-gain row its own sample, at a high-gain row its own sample divided by the
gain ratio where it is valid and, where it clipped, the plain vertical
interpolation of the low-gain rows two above and below. Per tonal band and
kind of row it prints the RMS error of the output / of that reference and the
output's bias, the share of valid samples more than 8 times the noise away,
the spread of the per-row mean errors (output, and the low rows' own
samples) and the deep-shadow gain as a share of the ideal one, for both
modes, on dim (0.3 of the range), mid and bright (a third of the frame
clipped in the high-gain rows) scenes at gain ratios 4, 8 and 16, every row
pattern and both Bayer phases, then the worst figures of all scenes against
the floors:

  full      low rows <= 1.0 x own samples, valid high rows <= 1.1 x, clipped
            high rows <= 1.0 x the plain interpolation, |bias| <= 2 DN (0.5 %
            of the level above 400 DN) unless within 3 standard errors,
            or the reference's own bias, under 0.2 % of valid samples beyond
            8 x the noise, row spread
            within 2 x the low rows' own (or under 0.5 DN), deep-shadow gain
            >= 70 % of the ideal. Valid high-gain samples of a scene above
            their clip point (the last band) are printed but not judged:
            they read below the clip only by their noise.

For the full reconstruction a second line per scene splits the deepest band
by kind of row (output and own sample at the low- and the high-gain rows),
gives the error the low-gain rows would need for the deep-shadow floor, and a
bound that no merge of the high-gain rows' estimates with the sample can
beat (the best of them per sample, chosen knowing the truth), and the
ideal-weight bound: each sample merged with the best of these estimates at
the weight that knowing the estimate's miss of the scene gives (expected
error, without the luck of the noise), and the deep-shadow share that would
reach. Where that share lies under 0.7, no merge of these estimates with
the samples meets the floor.

  bench/dualiso_quality.py [--width 1920] [--height 1080] [--build DIR]
                           [--only table|truth] [--table-size 960 540]
                           [--verbose] [--match 'dim 8']

(--verbose prints every scene's band table, not only those of the first
photo at ratio 8; --match keeps the table scenes whose name holds the text.)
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


EXPOSURES = ("dim", "mid", "bright")


def scene_truth(photo, width, height, phase, exposure, ratio):
    """dim: the photo at 0.3 of the range; mid: at the full range; bright: a
    third of the frame at or above the level where the high-gain rows clip."""
    if exposure == "bright":
        base = df.ground_truth(photo, width, height, phase, ramp_stops=0.0, exposure=1.0)
        return base * ((1.0 / ratio) / np.quantile(base, 2.0 / 3.0))
    return df.ground_truth(photo, width, height, phase, ramp_stops=0.0, exposure=0.3 if exposure == "dim" else 1.0)


def table_scenes():
    """Every photo at every exposure and ratio; the row pattern and the
    Bayer phase go round so that each occurs at every ratio."""
    scenes = []
    k = 0
    for ratio in (4, 8, 16):
        for exposure in EXPOSURES:
            for photo in df.PHOTOS:
                scenes.append((photo, exposure, ratio, df.PATTERNS[k % 4], "RGGB" if (k // 4) % 2 == 0 else "GBRG"))
                k += 1
    return scenes


def fmt_cell(c, far=True):
    if c is None:
        return f"{'-':>22}"
    text = f"{c['rms']:7.2f}/{c['ref']:7.2f} {c['bias']:+6.1f}"
    return text


def bias_allowance(c):
    """2 DN, or 0.5 % of the level above 400 DN, or the reference's own bias
    (a sample cut off by the clip is biased by the clip)."""
    return max(2.0, 0.005 * c["level"], abs(c["ref_bias"]))


def judged(table, band, kind):
    """Whether the floors hold for this cell. A valid high-gain sample of a
    scene above the high rows' clip point (the last band) read below the clip
    only by its noise: the sample is cut off by the clip, it has no error to
    keep, and it is left out of the floors as out of the share of far
    samples."""
    return not (kind == "high" and band == len(table["bands"]) - 1)


def limits_failed(table, deep):
    """The floors of the full reconstruction this scene's figures break."""
    failed = []
    for k, band in enumerate(table["bands"]):
        for kind, c in band.items():
            if c is None or c["n"] < 200 or not judged(table, k, kind):
                continue
            bound = {"low": 1.0, "high": 1.1, "clipped": 1.0}[kind]
            if round(c["rms"] / c["ref"], 2) > bound:
                failed.append(f"{kind} {c['rms'] / c['ref']:.2f}x")
            if kind != "clipped":
                if abs(c["bias"]) > bias_allowance(c) and abs(c["bias"]) > 3 * c["se"]:
                    failed.append(f"{kind} bias {c['bias']:+.1f}")
    if table["far"] >= 0.002:
        failed.append(f"far {table['far'] * 100:.2f}%")
    if table["spread"] > max(2 * table["spread_low_own"], 0.5):
        failed.append(f"spread {table['spread']:.2f}")
    if deep["share"] < 0.7:
        failed.append(f"deep {deep['share']:.2f}")
    return failed


def deep_rows(est, truth, dual, pattern, ratio, deep, border=8, top=16.0):
    """The deepest band (truth below `top` DN above black) split by kind of
    row: RMS error of the output and of the row's own sample (dark scale) at
    the low-gain and at the high-gain rows; the error the low-gain rows would
    need for the deep-shadow floor with the high-gain rows as they are; and a
    bound no merge of these estimates can beat: per low-gain sample, the
    least error of its own sample and of the estimates from the high-gain
    rows (the means of the same-colour samples two rows above and below,
    vertically and diagonally, and the nearest high-gain row of the other
    colours, at the column and its diagonal neighbours, plus the mean
    difference to the high-gain row beyond it over nine same-colour columns),
    chosen knowing the truth; and the ideal-weight bound: the same estimates
    and the four-corner and six-sample means made from the noiseless
    high-gain rows, each merged with the sample at the weight that knowing
    its miss of the scene gives, the least expected error per sample (no
    luck of the noise in it), with the deep-shadow share the scene would
    reach if the low-gain rows met it."""
    scale = df.WHITE - df.BLACK
    h, w = truth.shape
    t = truth * scale
    e = est * scale
    d = dual.astype(np.float64)
    bright = np.array([pattern[y % 4] == "B" for y in range(h)])[:, None]
    clipped = bright & (d >= df.WHITE)
    m = np.where(bright, (d - df.BLACK) / ratio, d - df.BLACK)
    m = np.where(clipped, np.nan, m)
    inner = np.zeros((h, w), bool)
    inner[border:h - border, border:w - border] = True
    band = inner & (t < top)
    low, high = band & ~bright, band & bright

    def rms_at(a, mask):
        return float(np.sqrt(np.mean((a - t)[mask] ** 2))) if mask.any() else float("nan")

    def shift(a, dy, dx):
        return np.roll(np.roll(a, -dy, 0), -dx, 1)

    sign = np.array([1 if pattern[y % 4] != pattern[(y + 1) % 4] else -1 for y in range(h)])[:, None]

    def along_row(a):
        return sum(np.roll(a, -2 * j, 1) for j in range(-4, 5)) / 9.0

    def estimates_of(a):
        """The estimates of a low-gain sample from the high-gain rows `a`, and
        the share of one high-gain sample's noise variance each carries."""
        near = np.where(sign > 0, shift(a, 1, 0), shift(a, -1, 0))
        beyond = np.where(sign > 0, shift(a, 2, 0), shift(a, -2, 0))
        near_diagonal = (shift(near, 0, 1) + shift(near, 0, -1)) / 2
        corners = shift(a, -2, -2) + shift(a, -2, 2) + shift(a, 2, -2) + shift(a, 2, 2)
        return [((shift(a, -2, 0) + shift(a, 2, 0)) / 2, 1 / 2), ((shift(a, -2, -2) + shift(a, 2, 2)) / 2, 1 / 2),
                ((shift(a, -2, 2) + shift(a, 2, -2)) / 2, 1 / 2), (corners / 4, 1 / 4),
                ((corners + shift(a, -2, 0) + shift(a, 2, 0)) / 6, 1 / 6),
                (near + along_row(beyond - near), 1 + 2 / 9),
                (near_diagonal + along_row(beyond - near_diagonal), 1 / 2 + 1 / 6)]

    estimates = [a for a, _ in estimates_of(m)]
    errors = np.stack([np.abs(m - t)] + [np.abs(a - t) for a in estimates])
    best = np.nanmin(np.where(np.isnan(errors), np.inf, errors), axis=0)
    # The ideal-weight bound: each estimate made from the noiseless high-gain
    # rows misses the scene by mu; merged with the sample (variance vs) at
    # the weight that knowing mu gives, the expected squared error is
    # vs (ve + mu^2) / (vs + ve + mu^2), ve the estimate's own noise. The
    # least of these (and vs, the sample alone) per sample, without the luck
    # of the noise that the bound above takes.
    g = scale / df.FULL_WELL
    level = np.maximum(t, 0.0)
    vs = df.READ_NOISE_LOW ** 2 + g * level
    vb = (df.READ_NOISE_HIGH / ratio) ** 2 + g * level
    clean = np.where(bright & (t * ratio < scale), t, np.nan)
    expected = [vs]
    for a, share in estimates_of(clean):
        mu2 = (a - t) ** 2
        ve = share * vb
        expected.append(np.where(np.isnan(mu2), vs, vs * (ve + mu2) / (vs + ve + mu2)))
    ideal_low = np.min(np.stack(expected), axis=0)
    out_low, out_high = rms_at(e, low), rms_at(e, high)
    e_low, e_high = deep["low"], deep["high"]
    target = e_low / 2 ** (0.7 * np.log2(e_low / e_high))
    n_low, n_high = int(low.sum()), int(high.sum())
    need = np.sqrt(max(target ** 2 * (n_low + n_high) - out_high ** 2 * n_high, 0.0) / max(n_low, 1))
    ideal = float(np.sqrt(np.mean(ideal_low[low]))) if n_low else float("nan")
    # The deep-shadow share if the low-gain rows reached the ideal-weight bound.
    with_ideal = np.sqrt((ideal ** 2 * n_low + out_high ** 2 * n_high) / max(n_low + n_high, 1))
    return {"n": n_low + n_high, "out_low": out_low, "own_low": rms_at(m, low), "out_high": out_high,
            "own_high": rms_at(m, high), "need": float(need),
            "bound": float(np.sqrt(np.mean(best[low] ** 2))) if n_low else float("nan"), "ideal": ideal,
            "ideal_share": float(np.log2(e_low / with_ideal) / np.log2(e_low / e_high))}


def run_table(tool, width, height, verbose, match=None):
    scenes = [(n, s) for n, s in enumerate(table_scenes()) if not match or match in " ".join(map(str, s))]
    worst = {m: {"low": 0.0, "high": 0.0, "clipped": 0.0, "bias": 0.0, "far": 0.0, "spread": 0.0,
                 "deep": np.inf, "failed": 0} for m in ("preview", "full")}
    print(f"\nrow table, {width} x {height}: per band (DN above black) RMS error of the output / of the "
          "frame's own reference, bias in DN")
    with tempfile.TemporaryDirectory() as tmp:
        for n, (photo, exposure, ratio, pattern, phase) in scenes:
            truth = scene_truth(photo, width, height, phase, exposure, ratio)
            dual, low, high = df.render_set(truth, pattern, ratio=float(ratio), seed=11 + n)
            for mode in ("preview", "full"):
                result, est, out = run_eval(tool, mode, dual, width, height, tmp)
                if not result:
                    print(f"{photo} {exposure} x{ratio} {pattern} {phase} {mode}: rejected")
                    worst[mode]["failed"] += 1
                    continue
                table = df.row_table(est, truth, dual, pattern, float(ratio))
                deep = df.deep_shadow_gain(est, low, high, truth, float(ratio))
                failed = limits_failed(table, deep)
                wm = worst[mode]
                for k, band in enumerate(table["bands"]):
                    for kind, c in band.items():
                        if c is not None and c["n"] >= 200 and judged(table, k, kind):
                            wm[kind] = max(wm[kind], c["rms"] / c["ref"])
                            if kind != "clipped" and abs(c["bias"]) > 3 * c["se"]:
                                wm["bias"] = max(wm["bias"], abs(c["bias"]) / bias_allowance(c))
                wm["far"] = max(wm["far"], table["far"])
                wm["spread"] = max(wm["spread"], table["spread"] / max(2 * table["spread_low_own"], 0.5))
                wm["deep"] = min(wm["deep"], deep["share"])
                wm["failed"] += 1 if failed else 0
                print(f"{photo:19} {exposure:6} x{ratio:<2} {pattern} {phase} {mode:7} | far "
                      f"{table['far'] * 100:5.2f}% | row spread {table['spread']:5.2f} (low own "
                      f"{table['spread_low_own']:4.2f}) | deep {deep['est']:5.2f} DN (low {deep['low']:5.2f}, "
                      f"high {deep['high']:5.2f}): {deep['gain']:+.2f} of {deep['ideal']:.2f} EV | "
                      + ("ok" if not failed else "FAILS " + ", ".join(failed)), flush=True)
                if mode == "full":
                    rows = deep_rows(est, truth, dual, pattern, float(ratio), deep)
                    print(f"  deep band, {rows['n']} samples: low-gain rows {rows['out_low']:5.2f} (own "
                          f"{rows['own_low']:5.2f}), high-gain rows {rows['out_high']:5.2f} (own "
                          f"{rows['own_high']:5.2f}); the floor needs {rows['need']:5.2f} at the low-gain "
                          f"rows, the best of sample and estimates knowing the truth gives {rows['bound']:5.2f}, "
                          f"the ideal-weight merge {rows['ideal']:5.2f} (deep share at most "
                          f"{rows['ideal_share']:.2f})")
                if verbose or (ratio == 8 and photo == df.PHOTOS[0]):
                    print(f"  {'band':>10} | {'low-gain rows':>22} | {'high-gain rows, valid':>22} | "
                          f"{'high-gain rows, clipped':>22}")
                    for name, band in zip(df.band_names(float(ratio)), table["bands"]):
                        print(f"  {name:>10} | {fmt_cell(band['low'])} | {fmt_cell(band['high'])} | "
                              f"{fmt_cell(band['clipped'])}")
    print("\nworst over all scenes (ratios to the reference; bias as a share of its allowance; far: share "
          "beyond 8 x noise; spread as a share of its allowance; deep: share of the ideal gain)")
    for mode, wm in worst.items():
        print(f"{mode:7}: low {wm['low']:.2f}x  high {wm['high']:.2f}x  clipped {wm['clipped']:.2f}x  "
              f"bias {wm['bias']:.2f}  far {wm['far'] * 100:.2f}%  spread {wm['spread']:.2f}  "
              f"deep {wm['deep']:.2f}  scenes failing the full floors: {wm['failed']} of {len(scenes)}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--width", type=int, default=1920)
    ap.add_argument("--height", type=int, default=1080)
    ap.add_argument("--build", default=os.environ.get("RVFFS_BUILD_DIR", os.path.join(HERE, "..", "build")))
    ap.add_argument("--only", choices=["table", "truth"])
    ap.add_argument("--table-size", type=int, nargs=2, default=[960, 540])
    ap.add_argument("--verbose", action="store_true", help="print every scene's band table")
    ap.add_argument("--match", help="only the table scenes whose name holds this text (e.g. 'dim 8')")
    args = ap.parse_args()
    tool = os.path.join(args.build, "dualiso_eval")
    if args.only == "table":
        run_table(tool, *args.table_size, args.verbose, args.match)
        return 0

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
    if args.only != "truth":
        run_table(tool, *args.table_size, args.verbose, args.match)
    return 0


if __name__ == "__main__":
    sys.exit(main())
