#!/usr/bin/python3
"""The web page's colour picture of a 1920x1080 14-bit frame: time from the
request to the PNG, each frame new to the cache (so rendered through the
pipeline, developed, encoded), median of RUNS frames, against dcraw's
half-size development of the same DNG (-w -W -o 1 -h) measured in the same
run; and a playback (every DNG read in order, 1 MiB reads) alone and beside
a client that asks for pictures of other frames one after the other: frames
per second of each and their ratio. Everything runs under taskset on CORES
processors (4 by default).

    /usr/bin/python3 bench/picture_preview.py [--build DIR]

Needs dcraw and fuse3."""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    args = ap.parse_args()
    os.environ["RVFFS_BUILD_DIR"] = os.path.abspath(args.build)
    import rvffs_mount as rm
    cores = int(os.environ.get("CORES", "4"))
    runs = int(os.environ.get("RUNS", "15"))
    frames = int(os.environ.get("FRAMES", "240"))
    pin = ["taskset", "-c", f"0-{cores - 1}"]
    work = tempfile.mkdtemp(prefix="rvffs-picture-")
    src = os.path.join(work, "src")
    os.mkdir(src)
    subprocess.run([rm.binary("rvfgen"), "--name", "P", "--audio", "none", "--width", "1920", "--height", "1080",
                    "--bits", "14", "--frames", str(frames), src], check=True, capture_output=True)
    with rm.mounted(src, prefix=pin) as m:
        # Picture requests, each of a frame not rendered before.
        ours = []
        for k in range(runs):
            t = time.perf_counter()
            status, body = m.web(f"/P.RVF/_PICTURE_{frames - 1 - k:06d}.png")
            ours.append(time.perf_counter() - t)
            assert status == 200, status
        dng = os.path.join(work, "P.dng")
        with open(m.p("P.RVF", "P_000000.dng"), "rb") as f, open(dng, "wb") as g:
            g.write(f.read())
        peer = []
        for _ in range(runs):
            t = time.perf_counter()
            subprocess.run([*pin, "dcraw", "-c", "-w", "-W", "-o", "1", "-h", dng], check=True,
                           stdout=subprocess.DEVNULL)
            peer.append(time.perf_counter() - t)

    def playback(mount, first, count):
        t = time.perf_counter()
        for f in range(first, first + count):
            with open(mount.p("P.RVF", f"P_{f:06d}.dng"), "rb", buffering=0) as fh:
                while fh.read(1 << 20):
                    pass
        return count / (time.perf_counter() - t)

    half = (frames - runs) // 2
    with rm.mounted(src, prefix=pin) as m:
        alone = playback(m, 0, half)
    with rm.mounted(src, prefix=pin) as m:
        stop = threading.Event()
        asked = [0]

        def client():
            k = 0
            while not stop.is_set():
                m.web(f"/P.RVF/_PICTURE_{half + (k % half):06d}_before.png")
                asked[0] += 1
                k += 1
        th = threading.Thread(target=client)
        th.start()
        try:
            beside = playback(m, 0, half)
        finally:
            stop.set()
            th.join()
    o, p = statistics.median(ours) * 1000, statistics.median(peer) * 1000
    print(f"1920x1080 picture on {cores} processors: {o:.1f} ms (median of {runs}); dcraw -h of the DNG "
          f"{p:.1f} ms; ratio ours/dcraw {o / p:.2f}")
    print(f"playback alone {alone:.1f} fps, beside {asked[0]} picture requests {beside:.1f} fps; "
          f"ratio {beside / alone:.2f}")


if __name__ == "__main__":
    main()
