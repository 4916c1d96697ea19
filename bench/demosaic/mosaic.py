"""Test scenes for demosaic measurements: real photos turned into linear
RGGB mosaics with a known ground truth, minimal DNG files that raw
converters accept, and the colour PSNR against the truth."""

import struct

import numpy as np
from PIL import Image

PHOTO_DIR = "/usr/lib/python3/dist-packages/skimage/data"
PHOTOS = {
    "astronaut": "astronaut.png",
    "coffee": "coffee.png",
    "chelsea": "chelsea.png",
    "motorcycle_left": "motorcycle_left.png",
    "rocket": "rocket.jpg",
}
BLACK = 2048
WHITE = 15000
NOISE_SIGMA = 4.0
BORDER = 10


def linear_photo(name):
    """The photo as linear-light RGB floats, 1.0 at white."""
    srgb = np.asarray(Image.open(f"{PHOTO_DIR}/{PHOTOS[name]}").convert("RGB"), dtype=np.float64) / 255.0
    lin = np.where(srgb <= 0.04045, srgb / 12.92, ((srgb + 0.055) / 1.055) ** 2.4)
    return lin.astype(np.float32)


def mosaic(truth, sigma=NOISE_SIGMA, seed=1, black=BLACK, white=WHITE):
    """RGGB mosaic of `truth` on the raw scale, with Gaussian read noise of
    `sigma` raw units, clipped at 0 and at the white level."""
    h, w, _ = truth.shape
    channel = np.ones((h, w), dtype=np.intp)
    channel[0::2, 0::2] = 0
    channel[1::2, 1::2] = 2
    lin = np.take_along_axis(truth, channel[:, :, None], axis=2)[:, :, 0].astype(np.float64)
    raw = black + lin * (white - black)
    if sigma > 0:
        raw = raw + np.random.default_rng(seed).normal(0.0, sigma, raw.shape)
    return np.clip(np.rint(raw), 0, white).astype(np.uint16)


def psnr(result, truth, border=BORDER):
    """Colour PSNR in dB of a linear RGB result (1.0 at white) against the
    truth, over all three channels, without a border of `border` pixels."""
    a = result[border:-border, border:-border, :].astype(np.float64)
    b = truth[border:-border, border:-border, :].astype(np.float64)
    mse = np.mean((a - b) ** 2)
    return float("inf") if mse == 0 else 10.0 * np.log10(1.0 / mse)


# XYZ (D65) to linear sRGB: as the DNG colour matrix it makes the camera's
# RGB the sRGB primaries, so converters that apply the matrix give back the
# mosaic's own colours.
XYZ_TO_SRGB = [
    [3.2404542, -1.5371385, -0.4985314],
    [-0.9692660, 1.8760108, 0.0415560],
    [0.0556434, -0.2040259, 1.0572252],
]


def write_dng(path, raw, black=BLACK, white=WHITE):
    """A minimal uncompressed DNG of an RGGB mosaic, with the tags that
    exiftool, LibRaw, dcraw and darktable need."""
    h, w = raw.shape
    entries = []  # (tag, type, count, payload bytes)

    def add(tag, typ, values):
        fmt = {1: "B", 2: "s", 3: "H", 4: "I", 5: "II", 10: "ii"}[typ]
        if typ == 2:
            data = values.encode("ascii") + b"\0"
            count = len(data)
        elif typ in (5, 10):
            data = b"".join(struct.pack("<" + fmt, *v) for v in values)
            count = len(values)
        else:
            data = struct.pack("<%d%s" % (len(values), fmt), *values)
            count = len(values)
        entries.append((tag, typ, count, data))

    def rational(x, den=1000000):
        return (int(round(x * den)), den)

    add(254, 4, [0])
    add(256, 4, [w])
    add(257, 4, [h])
    add(258, 3, [16])
    add(259, 3, [1])
    add(262, 3, [32803])
    add(271, 2, "Test")
    add(272, 2, "Mosaic")
    add(273, 4, [0])  # strip offset, patched below
    add(274, 3, [1])
    add(277, 3, [1])
    add(278, 4, [h])
    add(279, 4, [w * h * 2])
    add(284, 3, [1])
    add(33421, 3, [2, 2])
    add(33422, 1, [0, 1, 1, 2])
    add(50706, 1, [1, 4, 0, 0])
    add(50707, 1, [1, 1, 0, 0])
    add(50708, 2, "Test Mosaic")
    add(50714, 4, [black])
    add(50717, 4, [white])
    add(50721, 10, [rational(v) for row in XYZ_TO_SRGB for v in row])
    add(50728, 5, [(1, 1), (1, 1), (1, 1)])
    add(50778, 3, [21])
    entries.sort(key=lambda e: e[0])

    ifd_offset = 8
    ifd_size = 2 + 12 * len(entries) + 4
    extra_offset = ifd_offset + ifd_size
    extra = b""
    fixed = []
    for tag, typ, count, data in entries:
        if len(data) <= 4:
            fixed.append((tag, typ, count, data.ljust(4, b"\0")))
        else:
            if (extra_offset + len(extra)) % 2:
                extra += b"\0"
            fixed.append((tag, typ, count, struct.pack("<I", extra_offset + len(extra))))
            extra += data
    strip_offset = extra_offset + len(extra)
    strip_offset += strip_offset % 2
    out = bytearray(b"II*\0" + struct.pack("<I", ifd_offset))
    out += struct.pack("<H", len(fixed))
    for tag, typ, count, data in fixed:
        if tag == 273:
            data = struct.pack("<I", strip_offset)
        out += struct.pack("<HHI", tag, typ, count) + data
    out += struct.pack("<I", 0)
    out += extra
    out += b"\0" * (strip_offset - len(out))
    out += raw.astype("<u2").tobytes()
    with open(path, "wb") as f:
        f.write(out)
