#!/usr/bin/python3
"""Quality of the pattern-noise correction against the photos' ground truth.

Runs the pattern-noise quality tests of test_corrections (frames made from
real photos by tools/plant_defects.py, corrected by fix_pattern_noise_frame,
scored by the same tool against the truth) and prints, for every photo and
frame, each figure before and after the correction:

  fpn         four stops under, random offsets on every column and row
  fpn-dark    the same frame, on the photos with quality floors
  fpn-bright  the photo's own exposure (bright, textured), 20 DN planted on
              every 29th column: planted_offset is what remains of it
              (acceptance: after < 4), rest_change how far the rest of the
              frame moved (acceptance: median <= 1)

Offsets and errors are in DN of the 14-bit frame.

  bench/pattern_noise_quality.py [--build DIR]
"""
import argparse
import collections
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, ".."))
FILTER = "*PatternNoiseQuality*:*Quality.ColumnAndRowOffsets*"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = ap.parse_args()
    binary = os.path.join(args.build, "test_corrections")
    env = dict(os.environ, RVFFS_SOURCE_DIR=ROOT)
    run = subprocess.run([binary, "--gtest_filter=" + FILTER], env=env,
                         capture_output=True, text=True)
    figures = collections.OrderedDict()
    for line in run.stdout.splitlines():
        parts = line.split()
        if len(parts) == 5 and parts[0] == "quality":
            _, photo, frame, name, value = parts
            figures.setdefault((photo, frame), {})[name] = float(value)
    if run.returncode != 0:
        sys.stdout.write(run.stdout[-4000:])
        print("test_corrections failed (exit %d)" % run.returncode)
    print("%-16s %-11s %-22s %10s %10s" % ("photo", "frame", "figure", "before", "after"))
    for (photo, frame), f in figures.items():
        for name in sorted(f):
            if name.endswith("_after"):
                base = name[: -len("_after")]
                before = f.get(base + "_before")
                print("%-16s %-11s %-22s %10s %10.3f" % (
                    photo, frame, base, "-" if before is None else "%.3f" % before, f[name]))
        for name in ("rest_change_median", "rest_change_mean"):
            if name in f:
                print("%-16s %-11s %-22s %10s %10.3f" % (photo, frame, name, "0", f[name]))
    return run.returncode


if __name__ == "__main__":
    sys.exit(main())
