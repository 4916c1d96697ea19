#!/usr/bin/python3
"""Memory under hostile recordings: plants recordings whose header fields are
mutated one at a time (every 2-byte position of the file header and of the
first block of every other kind, each set to a large, a negative, a zero or a
random value), recordings with frame sizes no camera writes, and index files
with mutated headers and entries (huge and sparse entry counts, entries
pointing elsewhere, repeated or reordered), in one source directory. Mounts
it with --cache-mb=256 under each set of settings, reads every file of the
mount whole with several readers at once, and prints the daemon's peak
resident memory (VmHWM) against the budget and a margin of 64 MiB, and
against the peak of the same mount of the unmutated recordings.

usage: bench/memory_fuzz.py [--readers N] [--values K] [--seed S] [--cap-mib M] [--keep DIR]
Exit status 1 when a peak passes the budget and the margin, or the daemon
died."""
import argparse
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

import rvf_read  # noqa: E402
from rvffs_mount import binary, mounted, peak_rss_kib  # noqa: E402

BUDGET_MIB = 256
MARGIN_MIB = 64

# The unmutated recordings: packed, LZMA and lossless-JPEG frames, and one
# split over chunk files.
BASES = {
    "P": ["--width", "160", "--height", "90", "--frames", "4"],
    "Z": ["--width", "160", "--height", "90", "--frames", "4", "--lzma"],
    "J": ["--width", "160", "--height", "90", "--frames", "4", "--lj92"],
    "C": ["--width", "320", "--height", "180", "--frames", "14", "--chunk-size", "1"],
}

# Words written over a field: the largest unsigned, the largest and most
# negative signed, zero, two 16-bit halves of 11585 (a frame of 256 MiB of
# samples), and a random one.
VALUES = [0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0x00000000, 0x2D412D41]

# Frame sizes planted whole: the budget's worth, beyond the budget, one long
# row or column, the largest.
GEOMETRIES = [(11585, 11585), (11000, 8000), (16384, 16384), (8, 65535), (65535, 8), (65535, 65535)]

SETTINGS = {
    "plain": [],
    "corrections": ["--really-bad-pix", "--cs5x5", "--stripes", "--fix-pattern-noise", "--deflicker=3",
                    "--dual-iso-preview"],
    "dual-iso": ["--dual-iso", "--cs3x3", "--bad-pix", "--stripes"],
}


def generate(root):
    bases = {}
    for name, flags in BASES.items():
        out = os.path.join(root, "base", name)
        subprocess.run([binary("rvfgen"), *flags, "--audio", "tone", "--name", name, out], check=True,
                       capture_output=True, timeout=600)
        bases[name] = out
    return bases


def plant(bases, src, values_per_field, rng):
    """Copies of the base recordings, each with one mutation; returns their count."""
    count = 0

    def copy(base, label):
        nonlocal count
        count += 1
        d = os.path.join(src, f"{label}")
        # Without the base's index, so that the daemon walks the mutated blocks.
        shutil.copytree(base, d, ignore=shutil.ignore_patterns("*.IDX"))
        return d

    for name, base in bases.items():
        main = os.path.join(base, name + ".RVF")
        first = {}
        for _, fi, pos, tag, body in rvf_read.blocks(main):
            if fi == 0 and tag not in first:
                first[tag] = (pos, len(body))
        for tag, (pos, length) in sorted(first.items()):
            for at in range(4, min(length, 128) - 1, 2):
                for value in rng.sample(VALUES + [rng.getrandbits(32)], values_per_field):
                    d = copy(base, f"{name}-{tag}-{at}-{value:08x}")
                    with open(os.path.join(d, name + ".RVF"), "r+b") as f:
                        f.seek(pos + at)
                        f.write(struct.pack("<I", value)[:min(4, length - at)])
        rawi = first["RAWI"][0]
        for w, h in GEOMETRIES:
            d = copy(base, f"{name}-geometry-{w}x{h}")
            with open(os.path.join(d, name + ".RVF"), "r+b") as f:
                f.seek(rawi + 16)
                f.write(struct.pack("<HH", w, h))
    return count


def plant_indexes(bases, src, rng):
    """Recordings with mutated index files beside them (the index the
    daemon wrote for the base). Returns their count."""
    count = 0
    for name, base in bases.items():
        idx_path = os.path.join(base, name + ".IDX")
        if not os.path.exists(idx_path):
            continue
        good = open(idx_path, "rb").read()
        entries = (len(good) - 24) // 12
        mutants = {}
        for at in range(4, 24, 2):
            for value in (0xFFFFFFFF, 0x7FFFFFFF, 0, rng.getrandbits(32)):
                b = bytearray(good)
                b[at:at + 4] = struct.pack("<I", value)[:min(4, 24 - at)]
                mutants[f"header-{at}-{value:08x}"] = bytes(b)
        for k in range(min(entries, 6)):
            for field, fmt, value in (("file", "<H", 0xFFFF), ("zero", "<B", 0xFF), ("kind", "<B", 1),
                                      ("kind", "<B", 2), ("kind", "<B", 0), ("offset", "<Q", 2**63 - 1),
                                      ("offset", "<Q", rng.getrandbits(20))):
                b = bytearray(good)
                at = 24 + 12 * k + {"file": 0, "zero": 2, "kind": 3, "offset": 4}[field]
                b[at:at + struct.calcsize(fmt)] = struct.pack(fmt, value)
                mutants[f"entry{k}-{field}-{value:x}"] = bytes(b)
        body = good[24:24 + 12 * entries]
        entry = [body[12 * k:12 * k + 12] for k in range(entries)]
        mutants["repeated"] = good[:24] + entry[-1] * entries
        mutants["reversed"] = good[:24] + b"".join(reversed(entry))
        video = [e for e in entry if e[3] == 1]
        if video:
            many = 200000
            head = bytearray(good[:24])
            head[20:24] = struct.pack("<I", many)
            mutants["one-frame-listed-often"] = bytes(head) + video[0] * many
        for label, data in mutants.items():
            d = os.path.join(src, f"{name}-index-{label}")
            shutil.copytree(base, d)
            with open(os.path.join(d, name + ".IDX"), "wb") as f:
                f.write(data)
            count += 1
        # Sparse: 20 million entries in a few KB on disk.
        d = os.path.join(src, f"{name}-index-sparse")
        shutil.copytree(base, d)
        with open(os.path.join(d, name + ".IDX"), "r+b") as f:
            f.seek(20)
            f.write(struct.pack("<I", 20000000))
            f.truncate(24 + 12 * 20000000)
        count += 1
    return count


def read_everything(mnt, readers, cap):
    paths = []
    for dirpath, dirnames, filenames in os.walk(mnt):
        paths += [os.path.join(dirpath, n) for n in sorted(filenames)]
    lock = threading.Lock()
    outcome = {"bytes": 0, "files": 0, "errors": 0}

    def reader(k):
        for path in paths[k::readers]:
            n = 0
            try:
                with open(path, "rb", buffering=0) as f:
                    while n < cap:
                        piece = f.read(1 << 20)
                        if not piece:
                            break
                        n += len(piece)
                ok = True
            except OSError:
                ok = False
            with lock:
                outcome["bytes"] += n
                outcome["files"] += 1
                outcome["errors"] += not ok

    threads = [threading.Thread(target=reader, args=(k,)) for k in range(readers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return outcome


def measure(src, settings, readers, cap):
    with mounted(src, f"--cache-mb={BUDGET_MIB}", *SETTINGS[settings], timeout=60) as m:
        start = time.time()
        outcome = read_everything(m.path, readers, cap)
        seconds = time.time() - start
        alive = m.proc.poll() is None
        peak = peak_rss_kib(m.proc.pid) / 1024 if alive else float("inf")
        status = m.unmount() if alive else m.proc.returncode
    return peak, outcome, seconds, alive and status == 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--readers", type=int, default=8)
    ap.add_argument("--values", type=int, default=1, help="values written per field position")
    ap.add_argument("--seed", type=int, default=26)
    ap.add_argument("--settings", default=",".join(SETTINGS), help="comma-separated: " + ", ".join(SETTINGS))
    ap.add_argument("--cap-mib", type=int, default=1024,
                    help="stop reading a file after this much (a WAV of exabytes never ends)")
    ap.add_argument("--keep", help="plant into this directory and keep it")
    args = ap.parse_args()
    rng = random.Random(args.seed)

    root = args.keep or tempfile.mkdtemp(prefix="rvffs-memfuzz-")
    os.makedirs(root, exist_ok=True)
    try:
        bases = generate(root)
        clean = os.path.join(root, "clean")
        for name, base in bases.items():
            shutil.copytree(base, os.path.join(clean, name))
        # A first mount writes the indexes the index mutants start from.
        with mounted(os.path.join(root, "base"), timeout=60) as m:
            for name in bases:
                os.listdir(m.p(name, name + ".RVF"))
        src = os.path.join(root, "src")
        os.makedirs(src)
        planted = plant(bases, src, args.values, rng)
        indexes = plant_indexes(bases, src, rng)
        print(f"planted {planted} recordings with a mutated field or frame size and {indexes} with a "
              f"mutated index; --cache-mb={BUDGET_MIB}, {args.readers} readers", flush=True)
        failed = False
        for settings in args.settings.split(","):
            cap = args.cap_mib << 20
            clean_peak, _, _, _ = measure(clean, settings, args.readers, cap)
            peak, outcome, seconds, ok = measure(src, settings, args.readers, cap)
            limit = BUDGET_MIB + MARGIN_MIB
            verdict = "ok" if ok and peak < limit else "OVER" if ok else "DAEMON FAILED"
            print(f"{settings:12s} peak resident memory {peak:7.1f} MiB (limit {limit} MiB; "
                  f"unmutated recordings {clean_peak:.1f} MiB, ratio {peak / clean_peak:.2f}); "
                  f"{outcome['files']} files, {outcome['errors']} errors, "
                  f"{outcome['bytes'] / 2**20:.0f} MiB read in {seconds:.0f} s: {verdict}", flush=True)
            failed |= verdict != "ok"
        return 1 if failed else 0
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
