#!/usr/bin/python3
"""Renders a photo into a camera's own linear RGB space for rvfgen.

The photo's sRGB values are decoded to linear light, converted to XYZ (D65)
and then to the camera's RGB with the camera's D65 colour matrix (XYZ to
camera). The result is scaled so that a diffuse white reaches `exposure` of
the sensor's range in the green channel, clipped to [0, 1] as a sensor clips,
and written as a 16-bit binary PPM (65535 = the white level above black).

Prints one line: "neutral R G B", the camera's response to D65 relative to
green, which is what a white balance recorded for daylight holds.
"""
import argparse
import sys

import numpy as np
from PIL import Image

# RGB (linear sRGB primaries) to XYZ, D65.
SRGB_TO_XYZ = np.array([[0.412453, 0.357580, 0.180423],
                        [0.212671, 0.715160, 0.072169],
                        [0.019334, 0.119193, 0.950227]])

# D65 colour matrices (XYZ to camera RGB), numerators over 10000.
CAMERA_MATRICES = {
    "Canon EOS 5D Mark III": [[6722, -635, -963], [-4287, 12460, 2028], [-908, 2162, 5668]],
}


def srgb_to_linear(v):
    return np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)


def cover_resize(channels, width, height):
    """Scales the planes to cover width × height and crops the middle."""
    h, w = channels[0].shape
    scale = max(width / w, height / h)
    sw, sh = max(width, round(w * scale)), max(height, round(h * scale))
    x0, y0 = (sw - width) // 2, (sh - height) // 2
    out = []
    for c in channels:
        img = Image.fromarray(c.astype(np.float32), mode="F").resize((sw, sh), Image.LANCZOS)
        out.append(np.asarray(img)[y0:y0 + height, x0:x0 + width])
    return np.stack(out, axis=-1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--photo", required=True)
    ap.add_argument("--width", type=int, required=True)
    ap.add_argument("--height", type=int, required=True)
    ap.add_argument("--exposure", type=float, default=0.85)
    ap.add_argument("--camera", default="Canon EOS 5D Mark III")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()

    srgb = np.asarray(Image.open(args.photo).convert("RGB"), dtype=np.float64) / 255.0
    linear = srgb_to_linear(srgb)
    scene = cover_resize([linear[..., i] for i in range(3)], args.width, args.height)
    scene = np.clip(scene, 0.0, None)

    to_camera = np.array(CAMERA_MATRICES[args.camera], dtype=np.float64) / 10000.0 @ SRGB_TO_XYZ
    white = to_camera @ np.ones(3)  # the camera's response to D65 white
    camera = scene @ to_camera.T / white[1] * args.exposure
    camera = np.clip(camera, 0.0, 1.0)

    data = np.round(camera * 65535.0).astype(">u2")
    with open(args.out, "wb") as f:
        f.write(b"P6\n%d %d\n65535\n" % (args.width, args.height))
        f.write(data.tobytes())
    neutral = white / white[1]
    print("neutral %.6f %.6f %.6f" % tuple(neutral))
    return 0


if __name__ == "__main__":
    sys.exit(main())
