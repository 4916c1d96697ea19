#!/usr/bin/python3
"""Renders dual-ISO raw frames from real photos, with their ground truth.

The photo's sRGB values are decoded to linear light, scaled to cover the
frame, optionally darkened by an exposure ramp (so that the frame reaches
deep shadows as well as highlights), and mosaiced (RGGB, or GBRG: the same
mosaic one row down). That noiseless mosaic is the ground truth, on the scale
of the low-ISO exposure: 1.0 is the white level above black.

A frame is then read as a sensor would: electrons with Poisson shot noise,
amplified at the low gain (ISO 100) or at the high gain (ISO 800 and so on),
plus Gaussian read noise in output units that is larger at the high gain in
DN but smaller relative to the signal, then rounded, offset by the black level
and clipped at the white level. In a dual-ISO frame the row classes (y mod 4)
named 'B' in the pattern are read at the high gain, those named 'd' at the
low gain. The same electrons also give the references: every row at the low
gain, and every row at the high gain (divided by the gain ratio).

Usable as a module (render_set) and from the command line:
  dualiso_frames.py --photo P --width W --height H --pattern ddBB --phase RGGB
                    --out DIR [--ratio 8] [--ramp 8] [--seed 1]
which writes DIR/dual.raw, DIR/low.raw, DIR/high.raw (16-bit little-endian
samples) and DIR/truth.f32 (float32, relative to the white level above black).
  dualiso_frames.py --read-out TRUTH.f32 DUAL.raw --width W --height H
                    --pattern ddBB [--ratio 8] [--seed 1 --frame K]
                    [--black B --white W --full-well E --read-noise LOW HIGH]
reads a noiseless mosaic made elsewhere (rvfgen's frames) and writes only its
dual-ISO reading; the noise of frame K is drawn from the seed pair (S, K).
"""
import argparse
import os
import sys

import numpy as np
from PIL import Image

PHOTO_DIR = "/usr/lib/python3/dist-packages/skimage/data"
PHOTOS = ["astronaut.png", "coffee.png", "chelsea.png", "motorcycle_left.png"]
PATTERNS = ["ddBB", "dBBd", "BBdd", "BddB"]

BLACK = 2048
WHITE = 15000
FULL_WELL = 40000.0          # electrons at the low-ISO white level
READ_NOISE_LOW = 6.0         # DN at the low gain
READ_NOISE_HIGH = 12.0       # DN at the high gain


def srgb_to_linear(v):
    return np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)


def linear_scene(photo, width, height):
    """Linear RGB planes of the photo, covering width × height (middle crop)."""
    path = photo if os.path.isabs(photo) else os.path.join(PHOTO_DIR, photo)
    srgb = np.asarray(Image.open(path).convert("RGB"), dtype=np.float64) / 255.0
    linear = srgb_to_linear(srgb)
    h, w = linear.shape[:2]
    scale = max(width / w, height / h)
    sw, sh = max(width, round(w * scale)), max(height, round(h * scale))
    x0, y0 = (sw - width) // 2, (sh - height) // 2
    planes = []
    for c in range(3):
        img = Image.fromarray(linear[..., c].astype(np.float32), mode="F").resize((sw, sh), Image.BICUBIC)
        planes.append(np.asarray(img)[y0:y0 + height, x0:x0 + width])
    return np.clip(np.stack(planes, axis=-1), 0.0, None)


def mosaic(rgb, phase):
    """CFA samples of an RGB image; GBRG is RGGB one row down."""
    h, w = rgb.shape[:2]
    y, x = np.mgrid[0:h, 0:w]
    if phase == "GBRG":
        y = y + 1
    colour = np.where((y % 2 == 0) & (x % 2 == 0), 0, np.where((y % 2 == 1) & (x % 2 == 1), 2, 1))
    return np.take_along_axis(rgb, colour[..., None], axis=2)[..., 0]


def ground_truth(photo, width, height, phase, ramp_stops=8.0, exposure=1.6):
    """The noiseless mosaic relative to the low-ISO white level above black.

    The exposure ramp darkens the frame from 0 stops at the left edge to
    ramp_stops at the right edge, so that one frame holds highlights that
    clip the high-ISO rows and shadows many stops down."""
    rgb = linear_scene(photo, width, height) * exposure
    cfa = mosaic(rgb, phase)
    ramp = np.exp2(-ramp_stops * np.arange(width) / max(width - 1, 1))
    return cfa * ramp[None, :]


def read_out(electrons, gain, read_noise, rng, black=BLACK, white=WHITE):
    dn = electrons * gain + rng.normal(0.0, read_noise, electrons.shape)
    return np.clip(np.round(dn) + black, 0, white).astype(np.uint16)


def render_set(truth, pattern, ratio=8.0, seed=1, black=BLACK, white=WHITE, full_well=FULL_WELL,
               read_noise=(READ_NOISE_LOW, READ_NOISE_HIGH)):
    """Dual-ISO frame and the low-only and high-only references of one truth.

    full_well is the electron count at the low-ISO white level, read_noise
    the read noise in DN at the low and at the high gain. Returns (dual, low,
    high) as uint16 frames; high is on its own scale (divide by `ratio` above
    black to compare)."""
    rng = np.random.default_rng(seed)
    electrons = rng.poisson(np.clip(truth, 0.0, 4.0) * full_well).astype(np.float64)
    gain_low = (white - black) / full_well
    gain_high = gain_low * ratio
    low = read_out(electrons, gain_low, read_noise[0], rng, black, white)
    high = read_out(electrons, gain_high, read_noise[1], rng, black, white)
    rows = np.arange(truth.shape[0]) % 4
    bright_rows = np.array([pattern[c] == "B" for c in rows])
    dual = np.where(bright_rows[:, None], high, low).astype(np.uint16)
    return dual, low, high


def to_truth_scale(frame, black, gain=1.0):
    """A frame's samples above black, on the truth's scale (1.0 = white)."""
    return (frame.astype(np.float64) - black) / gain / (WHITE - BLACK)


def rms(a):
    return float(np.sqrt(np.mean(a * a))) if a.size else float("nan")


def quality(estimate, truth, border=8, shadow_stops=(8.0, 12.0)):
    """Errors of an estimate (on the truth's scale) against the truth.

    shadow: RMS error over the pixels whose truth lies shadow_stops below the
    white level (the darkest four stops by default); frame: RMS error over the
    whole frame against the truth clipped at the white level; highlight: the
    median of estimate / truth where only the low-ISO rows hold the signal
    (truth from 1.5 / 8 to 0.9 of white); top: the 99.9th percentile of the
    estimate where the truth reaches the white level. A border is left out."""
    e = estimate[border:-border, border:-border]
    t = truth[border:-border, border:-border]
    lo, hi = 2.0 ** -shadow_stops[1], 2.0 ** -shadow_stops[0]
    band = (t >= lo) & (t < hi)
    mid = (t >= 1.5 / 8) & (t <= 0.9)
    over = t >= 1.0
    return {
        "shadow": rms(e[band] - t[band]),
        "shadow_pixels": int(band.sum()),
        "frame": rms(e - np.minimum(t, 1.0)),
        "highlight": float(np.median(e[mid] / t[mid])) if mid.any() else float("nan"),
        "top": float(np.percentile(e[over], 99.9)) if over.any() else float("nan"),
    }


# Tonal bands of the row table, in DN above black on the low-gain scale; the
# last two are split at the level where the high-gain rows clip.
BAND_EDGES = [0.0, 16.0, 64.0, 256.0, 1024.0]
ROW_KINDS = ("low", "high", "clipped")


def band_names(ratio, white=WHITE, black=BLACK):
    clip = (white - black) / ratio
    names = [f"{int(a)}-{int(b)}" for a, b in zip(BAND_EDGES, BAND_EDGES[1:])]
    return names + [f"1024-{clip:.0f}", f">{clip:.0f}"]


def row_table(estimate, truth, dual, pattern, ratio, black=BLACK, white=WHITE, full_well=FULL_WELL,
              read_noise=(READ_NOISE_LOW, READ_NOISE_HIGH), border=8):
    """Each output sample against what the frame itself offers at its place.

    estimate and truth on the truth's scale (1.0 = white above black), dual
    the dual-ISO frame read. Per row: a low-gain row's reference is its own
    sample; a high-gain row's is its own sample divided by the gain ratio
    where that sample is below the white level ("high", valid), and where it
    clipped the plain vertical interpolation of the low-gain rows of the same
    colour two rows above and below ("clipped"). The samples are binned by
    the truth in DN above black (band_names). Per band and kind: count, RMS
    error of the estimate and of the reference, the estimate's mean error
    (bias), and the share of samples more than 8 times the noise away (the
    noise of the reference sample at that level: read noise and shot noise).
    Also the spread (standard deviation) of the per-row mean error over the
    rows, for the estimate and for the low-gain rows' own samples."""
    scale = white - black
    h, w = truth.shape
    g_low = scale / full_well                      # DN per electron, low gain
    t = truth * scale
    est = estimate * scale
    d = dual.astype(np.float64)
    ys = np.arange(h)
    bright = np.array([pattern[y % 4] == "B" for y in ys])[:, None] & np.ones((1, w), bool)
    low_ref = d - black
    high_ref = (d - black) / ratio
    up = np.roll(d, 2, axis=0)
    down = np.roll(d, -2, axis=0)
    interp = 0.5 * (up + down) - black
    clipped = bright & (d >= white)
    valid_high = bright & ~clipped
    ref = np.where(bright, np.where(clipped, interp, high_ref), low_ref)
    s = np.clip(t, 0.0, None)
    sigma = np.where(bright, np.sqrt((read_noise[1] / ratio) ** 2 + s * g_low),
                     np.sqrt(read_noise[0] ** 2 + s * g_low))
    inner = np.zeros((h, w), bool)
    inner[border:h - border, border:w - border] = True
    # Where the scene reaches the low-gain rows' white level no row holds it.
    inner &= t < scale
    clip_high = scale / ratio
    edges = BAND_EDGES + [clip_high, np.inf]
    kinds = {"low": ~bright & inner, "high": valid_high & inner, "clipped": clipped & inner}
    err = est - t
    ref_err = ref - t
    far = np.abs(err) > 8 * sigma
    # A valid high-gain sample of a scene above its clip point is cut off by
    # the clip: it is left out of the count.
    counted = kinds["low"] | (kinds["high"] & (t < clip_high))
    bands = []
    for lo, hi in zip(edges, edges[1:]):
        in_band = (t >= lo) & (t < hi) if lo > 0 else (t < hi)
        row = {}
        for kind, mask in kinds.items():
            m = mask & in_band
            n = int(m.sum())
            if n == 0:
                row[kind] = None
                continue
            row[kind] = {"n": n, "rms": rms(err[m]), "ref": rms(ref_err[m]), "bias": float(err[m].mean()),
                         "ref_bias": float(ref_err[m].mean()), "level": float(t[m].mean()),
                         "se": float(err[m].std() / np.sqrt(n))}
        bands.append(row)
    valid = kinds["low"] | kinds["high"]
    rows_inner = range(border, h - border)

    def spread(errors, mask, rows):
        means = [errors[y][mask[y]].mean() for y in rows if mask[y].any()]
        return float(np.std(means)) if len(means) > 1 else float("nan")

    low_rows = [y for y in rows_inner if pattern[y % 4] == "d"]
    return {
        "bands": bands,
        "far": float(far[counted].mean()),
        "spread": spread(err, valid, rows_inner),
        "spread_low_own": spread(ref_err, kinds["low"], low_rows),
    }


def deep_shadow_gain(estimate, low, high, truth, ratio, black=BLACK, white=WHITE, border=8, top=16.0):
    """RMS errors in the deepest band (truth below `top` DN above black) of
    the estimate, of the low-gain frame alone and of the high-gain frame
    alone, and the estimate's gain in EV over the low-gain frame as a share
    of the high-gain frame's gain."""
    scale = white - black
    t = truth[border:-border, border:-border]
    band = t * scale < top
    e_est = rms((estimate[border:-border, border:-border] - t)[band]) * scale
    e_low = rms((to_truth_scale(low, black)[border:-border, border:-border] - t)[band]) * scale
    e_high = rms((to_truth_scale(high, black, ratio)[border:-border, border:-border] - t)[band]) * scale
    ideal = np.log2(e_low / e_high)
    gain = np.log2(e_low / e_est)
    return {"est": e_est, "low": e_low, "high": e_high, "gain": float(gain), "ideal": float(ideal),
            "share": float(gain / ideal)}


def main():
    ap = argparse.ArgumentParser()
    source = ap.add_mutually_exclusive_group(required=True)
    source.add_argument("--photo")
    source.add_argument("--read-out", nargs=2, metavar=("TRUTH", "DUAL"))
    ap.add_argument("--width", type=int, required=True)
    ap.add_argument("--height", type=int, required=True)
    ap.add_argument("--pattern", default="ddBB", choices=PATTERNS)
    ap.add_argument("--phase", default="RGGB", choices=["RGGB", "GBRG"])
    ap.add_argument("--ratio", type=float, default=8.0)
    ap.add_argument("--ramp", type=float, default=8.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--frame", type=int)
    ap.add_argument("--black", type=int, default=BLACK)
    ap.add_argument("--white", type=int, default=WHITE)
    ap.add_argument("--full-well", type=float, default=FULL_WELL)
    ap.add_argument("--read-noise", type=float, nargs=2, default=[READ_NOISE_LOW, READ_NOISE_HIGH])
    ap.add_argument("--out")
    args = ap.parse_args()
    noise = {"black": args.black, "white": args.white, "full_well": args.full_well,
             "read_noise": tuple(args.read_noise)}

    if args.read_out:
        truth = np.fromfile(args.read_out[0], "<f4").reshape(args.height, args.width).astype(np.float64)
        seed = args.seed if args.frame is None else (args.seed, args.frame)
        dual = render_set(truth, args.pattern, args.ratio, seed, **noise)[0]
        dual.astype("<u2").tofile(args.read_out[1])
        return 0
    if not args.out:
        ap.error("--photo needs --out")
    truth = ground_truth(args.photo, args.width, args.height, args.phase, args.ramp)
    dual, low, high = render_set(truth, args.pattern, args.ratio, args.seed, **noise)
    os.makedirs(args.out, exist_ok=True)
    for name, frame in (("dual", dual), ("low", low), ("high", high)):
        frame.astype("<u2").tofile(os.path.join(args.out, name + ".raw"))
    truth.astype("<f4").tofile(os.path.join(args.out, "truth.f32"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
