#!/usr/bin/python3
"""Makes raw test frames from real photos, plants one kind of sensor defect
into them, and scores a corrected frame against the ground truth.

  plant_defects.py make --photo astronaut --defect badpix --out DIR
  plant_defects.py score --dir DIR --corrected FILE      (FILE: .raw or .pgm)
  plant_defects.py score --dir DIR --bias N              (flicker)

For "fpn", --fpn-under sets how many stops under the photo's exposure the
frame is (default 4), and --fpn-column-offset N plants N units on a spaced
set of columns (alternately plus and minus, listed in mask.u8) instead of
the random offsets on every column and row; the scores then add how much
of the planted offset remains and how much the rest of the frame moved.

A frame is the photo in linear light, mosaiced to RGGB, on a 14-bit scale with
black level 2048 and white level 15000, with sensor-like noise. `make` writes
into DIR: truth.raw (ground truth) and defect.raw (the frame with the defect),
both 16-bit little-endian samples in row order; meta.txt ("key value" lines:
size, levels, and what the correction needs); mask.u8 (one byte per sample,
nonzero at planted sites) for defects at single sites; and, for focus pixels,
the map file named after the camera and sensor size. `score` prints
"name value" lines.

Needs Debian's python3 with numpy and Pillow; the photos are those of
python3-skimage.
"""

import argparse
import math
import os
import struct
import sys

import numpy as np
from PIL import Image

PHOTO_DIR = "/usr/lib/python3/dist-packages/skimage/data"
BLACK = 2048
WHITE = 15000
DEFECTS = ("badpix", "focus", "chroma", "stripes", "fpn", "flicker")
CAMERA_MODEL = 0x80000331
STRIPE_GAINS = (1.0, 1.0, 1.02, 0.975, 1.015, 0.985, 1.03, 0.99)


def srgb_to_linear(v):
    return np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)


def load_scene(photo, scale):
    """The photo in linear light, enlarged `scale` times so that detail spans
    a few samples as behind a sensor's optical filter, cut to a width that is
    a multiple of 16 and an even height, as camera frames are."""
    path = photo if os.path.sep in photo else os.path.join(PHOTO_DIR, photo + ".png")
    image = Image.open(path).convert("RGB")
    if scale != 1:
        image = image.resize((image.width * scale, image.height * scale), Image.LANCZOS)
    rgb = np.asarray(image, dtype=np.float64) / 255.0
    h, w = rgb.shape[0] & ~1, rgb.shape[1] & ~15
    return srgb_to_linear(rgb[:h, :w])


def mosaic(linear):
    """RGGB mosaic in raw units above black, with a daylight camera response."""
    h, w, _ = linear.shape
    gain = np.array([0.55, 1.0, 0.75]) * (WHITE - BLACK) * 0.9
    out = np.empty((h, w))
    out[0::2, 0::2] = linear[0::2, 0::2, 0] * gain[0]
    out[0::2, 1::2] = linear[0::2, 1::2, 1] * gain[1]
    out[1::2, 0::2] = linear[1::2, 0::2, 1] * gain[1]
    out[1::2, 1::2] = linear[1::2, 1::2, 2] * gain[2]
    return out


def sensor_noise(signal, rng):
    """Read noise of 4 units and shot noise growing with the signal."""
    sigma = np.sqrt(16.0 + 0.1 * np.maximum(signal, 0))
    return signal + rng.normal(0.0, 1.0, signal.shape) * sigma


def to_raw(above_black):
    return np.clip(np.rint(above_black + BLACK), 0, 65535).astype(np.uint16)


def spaced_sites(shape, count, border, rng, allowed=None, spacing=6):
    """Random sites at least `spacing` apart, away from the border."""
    h, w = shape
    taken = np.zeros(shape, dtype=bool)
    sites = []
    tries = 0
    while len(sites) < count and tries < count * 200:
        tries += 1
        y = int(rng.integers(border, h - border))
        x = int(rng.integers(border, w - border))
        if taken[y, x] or (allowed is not None and not allowed[y, x]):
            continue
        sites.append((y, x))
        taken[max(0, y - spacing):y + spacing + 1, max(0, x - spacing):x + spacing + 1] = True
    return sites


def same_colour_max(raw):
    """Largest of the 5 × 5 same-colour neighbourhood (distance 2) of each sample."""
    p = np.pad(raw, 2, mode="edge")
    h, w = raw.shape
    out = np.zeros_like(raw)
    for dy in (-2, 0, 2):
        for dx in (-2, 0, 2):
            out = np.maximum(out, p[2 + dy:2 + dy + h, 2 + dx:2 + dx + w])
    return out


def plant_badpix(truth, rng, meta):
    raw = truth.astype(np.float64)
    h, w = raw.shape
    n = max(20, h * w // 4000)
    dim = same_colour_max(raw) - BLACK < (WHITE - BLACK) / 8
    mask = np.zeros(raw.shape, dtype=np.uint8)
    defect = raw.copy()
    for k, (y, x) in enumerate(spaced_sites(raw.shape, 2 * n, 8, rng, dim)):
        if k % 2 == 0:
            local = same_colour_max(raw[y - 2:y + 3, x - 2:x + 3])[2, 2] - BLACK
            defect[y, x] = rng.uniform(BLACK + max(5 * local, 600), WHITE)
            mask[y, x] = 1
        else:
            defect[y, x] = rng.uniform(0, BLACK - 200)
            mask[y, x] = 2
    return defect, mask


def plant_focus(truth, rng, meta):
    """A regular pattern of focus pixels reading 30 % too bright or too dark,
    listed in sensor coordinates for a crop window at pan 5, 3."""
    h, w = truth.shape
    pan_x, pan_y = 5, 3
    col0, row0 = (pan_x + 7) & ~7, pan_y & ~1
    raw_w, raw_h = w + 24, h + 12
    meta.update(camera_model=CAMERA_MODEL, raw_width=raw_w, raw_height=raw_h,
                pan_x=pan_x, pan_y=pan_y)
    defect = truth.astype(np.float64)
    mask = np.zeros(truth.shape, dtype=np.uint8)
    pairs = []
    for sy in range(0, raw_h, 10):
        for sx in range(4 + (sy // 10 % 2) * 6, raw_w, 12):
            for dy in (0, 1):
                pairs.append((sx + dy, sy + dy))
    for sx, sy in pairs:
        x, y = sx - col0, sy - row0
        if 0 <= x < w and 0 <= y < h and (x, y) != (0, 0):
            above = defect[y, x] - BLACK
            defect[y, x] = BLACK + above * (1.3 if (sx + sy) % 4 < 2 else 0.7) + 40
            mask[y, x] = 1
    name = "%x_%ix%i.fpm" % (CAMERA_MODEL, raw_w, raw_h)
    meta["map"] = name
    return defect, mask, (name, "".join("%d %d\n" % p for p in pairs))


def plant_chroma(clean, rng, meta):
    """Colour noise: red and blue off by a random factor of about 8 %."""
    defect = clean.astype(np.float64)
    above = defect - BLACK
    factor = np.exp2(rng.normal(0.0, 0.11, defect.shape))
    colour = np.zeros(defect.shape, dtype=bool)
    colour[0::2, 0::2] = True
    colour[1::2, 1::2] = True
    defect[colour] = BLACK + above[colour] * factor[colour]
    return defect


def plant_stripes(truth, rng, meta):
    defect = truth.astype(np.float64)
    gains = np.array(STRIPE_GAINS)[np.arange(truth.shape[1]) % 8]
    return BLACK + (defect - BLACK) * gains[None, :]


def plant_fpn(truth, rng, meta):
    """Offsets of about 8 units on every column and every row, as they show in
    dark footage."""
    h, w = truth.shape
    cols = rng.normal(0.0, 8.0, w)
    rows = rng.normal(0.0, 8.0, h)
    return truth.astype(np.float64) + cols[None, :] + rows[:, None]


def plant_fpn_columns(truth, offset, mask):
    """A constant offset on every 29th column from column 7 (both colours of
    a column, the sign alternating), marked in the mask."""
    cols = np.arange(7, truth.shape[1], 29)
    signs = np.where(np.arange(cols.size) % 2 == 0, 1, -1)
    defect = truth.astype(np.float64)
    defect[:, cols] += offset * signs[None, :]
    mask[:, cols] = 1
    return defect


def deflicker_median(samples, bits=14):
    """The median level as the deflicker measures it: every second sample from
    the second, the first level whose count passes half of one less than the
    samples measured."""
    flat = samples.reshape(-1)
    limit = (1 << bits) + 1
    counts = np.bincount(np.minimum(flat[1::2], limit), minlength=limit + 1)
    total = ((flat.size * 2 - 1) // 2) // 2
    above = np.nonzero(np.cumsum(counts) > total // 2)[0]
    return int(above[0]) if above.size else 0


def expected_bias(target, median):
    ratio = struct.unpack("f", struct.pack("f", (target - BLACK) / (median - BLACK)))[0]
    return int(math.log(ratio) / math.log(2) * 10000)


def plant_flicker(truth, rng, meta):
    target = deflicker_median(truth)
    meta["target"] = target
    return BLACK + (truth.astype(np.float64) - BLACK) * 0.8


def make(args):
    rng = np.random.default_rng(args.seed)
    scene = mosaic(load_scene(args.photo, args.scale))
    noisy = to_raw(sensor_noise(scene, rng))
    kinds = DEFECTS if args.defect == "all" else (args.defect,)
    for kind in kinds:
        out = os.path.join(args.out, kind) if args.defect == "all" else args.out
        os.makedirs(out, exist_ok=True)
        h, w = noisy.shape
        meta = dict(width=w, height=h, black=BLACK, white=WHITE, defect=kind, photo=args.photo)
        truth, mask, extra = noisy, None, None
        if kind == "badpix":
            defect, mask = plant_badpix(truth, rng, meta)
        elif kind == "focus":
            defect, mask, extra = plant_focus(truth, rng, meta)
        elif kind == "chroma":
            truth = to_raw(scene)
            defect = plant_chroma(truth, rng, meta)
        elif kind == "stripes":
            defect = plant_stripes(truth, rng, meta)
        elif kind == "fpn":
            # Four stops under by default: pattern noise is a problem of the
            # shadows.
            truth = to_raw(sensor_noise(scene / 2 ** args.fpn_under, rng))
            if args.fpn_column_offset:
                meta["column_offset"] = args.fpn_column_offset
                mask = np.zeros(truth.shape, dtype=np.uint8)
                defect = plant_fpn_columns(truth, args.fpn_column_offset, mask)
            else:
                defect = plant_fpn(truth, rng, meta)
        else:
            defect = plant_flicker(truth, rng, meta)
        truth.astype("<u2").tofile(os.path.join(out, "truth.raw"))
        to_raw(defect - BLACK).astype("<u2").tofile(os.path.join(out, "defect.raw"))
        if mask is not None:
            mask.tofile(os.path.join(out, "mask.u8"))
        if extra is not None:
            with open(os.path.join(out, extra[0]), "w") as f:
                f.write(extra[1])
        with open(os.path.join(out, "meta.txt"), "w") as f:
            for key, value in meta.items():
                f.write("%s %s\n" % (key, value))


def read_meta(directory):
    meta = {}
    with open(os.path.join(directory, "meta.txt")) as f:
        for line in f:
            key, _, value = line.strip().partition(" ")
            meta[key] = int(value) if value.lstrip("-").isdigit() else value
    return meta


def read_frame(path, w, h):
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(b"P5"):
        # Binary PGM as raw converters write it: 16-bit big-endian samples.
        fields, pos = [], 2
        while len(fields) < 3:
            while data[pos:pos + 1].isspace():
                pos += 1
            if data[pos:pos + 1] == b"#":
                pos = data.index(b"\n", pos)
                continue
            end = pos
            while not data[end:end + 1].isspace():
                end += 1
            fields.append(int(data[pos:end]))
            pos = end
        pos += 1
        pw, ph, maxval = fields
        dtype = ">u2" if maxval > 255 else "u1"
        frame = np.frombuffer(data, dtype=dtype, count=pw * ph, offset=pos).reshape(ph, pw)
    else:
        frame = np.frombuffer(data, dtype="<u2").reshape(h, w)
    if frame.shape != (h, w):
        sys.exit("score: %s is %dx%d, expected %dx%d" % (path, frame.shape[1], frame.shape[0], w, h))
    return frame.astype(np.int64)


def site_scores(prefix, before, after, truth, sites):
    if not sites.any():
        return []
    return [(prefix + "_sites", int(sites.sum())),
            (prefix + "_mae_before", float(np.abs(before[sites] - truth[sites]).mean())),
            (prefix + "_mae_after", float(np.abs(after[sites] - truth[sites]).mean()))]


def neighbour_mean_score(truth, sites):
    """For comparison: the error of the plain mean of the four same-colour
    neighbours of the truth at the interior sites."""
    h, w = truth.shape
    ys, xs = np.nonzero(sites)
    inner = (ys >= 2) & (ys < h - 2) & (xs >= 2) & (xs < w - 2)
    ys, xs = ys[inner], xs[inner]
    mean = (truth[ys, xs - 2] + truth[ys, xs + 2] + truth[ys - 2, xs] + truth[ys + 2, xs]) / 4
    return [("neighbour_mean_mae", float(np.abs(mean - truth[ys, xs]).mean()))]


def clean_area_scores(before, after, truth, clean):
    changed = clean & (after != before)
    return [("clean_changed_fraction", float(changed.sum()) / max(1, clean.sum())),
            ("clean_mae_after", float(np.abs(after[clean] - truth[clean]).mean()))]


def colour_differences(frame):
    """Per cell: log2 of red and of blue over the cell's mean green, above
    black, and the mean green."""
    f = frame.astype(np.float64) - BLACK
    r, g1, g2, b = f[0::2, 0::2], f[0::2, 1::2], f[1::2, 0::2], f[1::2, 1::2]
    g = (g1 + g2) / 2
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.log2(r / g), np.log2(b / g), g


def local_range(x, radius=2):
    """Largest minus smallest value over the (2 radius + 1)² neighbourhood."""
    p = np.pad(x, radius, mode="edge")
    h, w = x.shape
    hi = np.full(x.shape, -np.inf)
    lo = np.full(x.shape, np.inf)
    for dy in range(2 * radius + 1):
        for dx in range(2 * radius + 1):
            s = p[dy:dy + h, dx:dx + w]
            hi = np.maximum(hi, s)
            lo = np.minimum(lo, s)
    return hi - lo


def chroma_scores(before, after, truth):
    """Colour noise is measured where the true colour is even over the 5 × 5
    cells that the widest method looks at (so that what remains is noise, not
    detail); the error over all cells shows what smoothing costs at edges."""
    tr, tb, tg = colour_differences(truth)
    br, bb, _ = colour_differences(before)
    ar, ab, _ = colour_differences(after)
    ok = (tg >= 16) & np.isfinite(tr) & np.isfinite(tb)
    ok &= np.isfinite(br) & np.isfinite(bb) & np.isfinite(ar) & np.isfinite(ab)
    ok[:3, :] = ok[-3:, :] = ok[:, :3] = ok[:, -3:] = False
    def finite(x):
        return np.where(np.isfinite(x), x, 0.0)

    even = ok & (local_range(finite(tr)) < 0.15) & (local_range(finite(tb)) < 0.15)
    even &= local_range(np.log2(np.maximum(tg, 1))) < 0.5

    def errors(r, b, sel):
        return np.abs(np.concatenate([r[sel] - tr[sel], b[sel] - tb[sel]]))

    def rms(e):
        return float(np.sqrt(np.mean(e ** 2)))

    changed = after != before
    return [("even_cells", int(even.sum())),
            ("colour_noise_before", rms(errors(br, bb, even))),
            ("colour_noise_after", rms(errors(ar, ab, even))),
            ("all_cells", int(ok.sum())),
            ("median_error_before", float(np.median(errors(br, bb, ok)))),
            ("median_error_after", float(np.median(errors(ar, ab, ok)))),
            ("p99_error_before", float(np.percentile(errors(br, bb, ok), 99))),
            ("p99_error_after", float(np.percentile(errors(ar, ab, ok), 99))),
            ("green_changed", int(changed[0::2, 1::2].sum() + changed[1::2, 0::2].sum()))]


def column_gains(frame, truth):
    """Median gain of each column position against the truth, relative to
    positions 0 and 1, over samples well inside the usable range."""
    t = truth.astype(np.float64) - BLACK
    f = frame.astype(np.float64) - BLACK
    # Above 1000 the truncation of the corrected samples is below 0.05 %.
    use = (t > 1000) & (t < (WHITE - BLACK) / 1.6)
    gains = []
    for j in range(8):
        sel = use[:, j::8]
        gains.append(float(np.median(f[:, j::8][sel] / t[:, j::8][sel])))
    ref = (gains[0] + gains[1]) / 2
    return [g / ref for g in gains]


def stripe_scores(before, after, truth):
    gb = column_gains(before, truth)
    ga = column_gains(after, truth)
    return [("stripe_gain_error_before_pct", 100 * max(abs(g - 1) for g in gb)),
            ("stripe_gain_error_after_pct", 100 * max(abs(g - 1) for g in ga))]


def line_offsets(frame, truth, axis):
    d = frame - truth
    per_line = np.median(d, axis=axis)
    return per_line - np.median(per_line)


def fpn_scores(before, after, truth):
    out = []
    for name, axis in (("column", 0), ("row", 1)):
        b = line_offsets(before, truth, axis)
        a = line_offsets(after, truth, axis)
        out += [(name + "_offset_rms_before", float(np.sqrt(np.mean(b ** 2)))),
                (name + "_offset_rms_after", float(np.sqrt(np.mean(a ** 2)))),
                (name + "_offset_max_after", float(np.abs(a).max()))]
    out.append(("mae_before", float(np.abs(before - truth).mean())))
    out.append(("mae_after", float(np.abs(after - truth).mean())))
    return out


def planted_column_scores(before, after, truth, planted):
    """The planted columns' offsets against the truth, before and after, each
    column's median taken relative to the median of the other columns; and
    how far the correction moved the samples outside them."""
    cols = planted.any(axis=0)

    def offsets(frame):
        per_column = np.median(frame - truth, axis=0)
        return np.abs(per_column[cols] - np.median(per_column[~cols]))

    b, a = offsets(before), offsets(after)
    rest = np.abs(after - before)[~planted]
    return [("planted_columns", int(cols.sum())),
            ("planted_offset_before", float(b.mean())),
            ("planted_offset_after", float(a.mean())),
            ("planted_offset_max_after", float(a.max())),
            ("rest_change_median", float(np.median(rest))),
            ("rest_change_mean", float(rest.mean()))]


def score(args):
    meta = read_meta(args.dir)
    w, h = meta["width"], meta["height"]
    truth = read_frame(os.path.join(args.dir, "truth.raw"), w, h)
    before = read_frame(os.path.join(args.dir, "defect.raw"), w, h)
    kind = meta["defect"]
    if kind == "flicker":
        if args.bias is None:
            sys.exit("score: flicker is scored from --bias")
        median = deflicker_median(before.astype(np.uint16))
        expected = expected_bias(meta["target"], median)
        restored = (median - BLACK) * 2 ** (args.bias / 10000) / (meta["target"] - BLACK)
        lines = [("median", median), ("target", meta["target"]), ("bias", args.bias),
                 ("bias_expected", expected), ("restored_level_ratio", restored)]
    else:
        if args.corrected is None:
            sys.exit("score: --corrected is needed")
        after = read_frame(args.corrected, w, h)
        if kind == "badpix":
            mask = np.fromfile(os.path.join(args.dir, "mask.u8"), dtype=np.uint8).reshape(h, w)
            lines = (site_scores("hot", before, after, truth, mask == 1)
                     + site_scores("cold", before, after, truth, mask == 2)
                     + clean_area_scores(before, after, truth, mask == 0))
        elif kind == "focus":
            mask = np.fromfile(os.path.join(args.dir, "mask.u8"), dtype=np.uint8).reshape(h, w)
            lines = (site_scores("focus", before, after, truth, mask == 1)
                     + neighbour_mean_score(truth, mask == 1)
                     + clean_area_scores(before, after, truth, mask == 0))
        elif kind == "chroma":
            lines = chroma_scores(before, after, truth)
        elif kind == "stripes":
            lines = stripe_scores(before, after, truth)
        else:
            lines = fpn_scores(before, after, truth)
            if "column_offset" in meta:
                mask = np.fromfile(os.path.join(args.dir, "mask.u8"), dtype=np.uint8).reshape(h, w)
                lines += planted_column_scores(before, after, truth, mask != 0)
    for name, value in lines:
        print(name, ("%.6g" % value) if isinstance(value, float) else value)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    m = sub.add_parser("make")
    m.add_argument("--photo", required=True, help="skimage photo name or a path")
    m.add_argument("--defect", required=True, choices=DEFECTS + ("all",))
    m.add_argument("--out", required=True)
    m.add_argument("--seed", type=int, default=1)
    m.add_argument("--scale", type=int, default=3,
                   help="enlargement of the photo (3 gives frames of video size)")
    m.add_argument("--fpn-under", type=float, default=4.0,
                   help="stops under the photo's exposure of the fpn frame")
    m.add_argument("--fpn-column-offset", type=int, default=0,
                   help="plant this offset on spaced columns of the fpn frame")
    s = sub.add_parser("score")
    s.add_argument("--dir", required=True)
    s.add_argument("--corrected")
    s.add_argument("--bias", type=int)
    args = parser.parse_args()
    make(args) if args.command == "make" else score(args)


if __name__ == "__main__":
    main()
