"""Many readers through the mount at once: 16 threads read random byte
ranges of random DNG, WAV, GIF and log files of several recordings
(packed, LZMA, lossless JPEG, chunked) while the web interface switches a
correction on and off and other clients create, write and remove sidecar
files. Every byte read must equal a reference rendering with the setting in
force for that rendering (so one of the two); nothing may hang or crash; the
process's memory stays within the cache's bound. Then the file system is
unmounted under load and the process exits cleanly."""
import os
import random
import threading
import time

import pytest

import subprocess

from rvffs_mount import binary, is_mounted, mounted, sanitizer

RECORDINGS = {
    "PACKED": ["--bits", "14"],
    "LZMA": ["--bits", "12", "--lzma"],
    "LJPEG": ["--bits", "14", "--lj92"],
    "CHUNKS": ["--bits", "10", "--chunk-size", "1"],
}
FRAMES = 10
WIDTH, HEIGHT = 480, 270
DURATION = float(os.environ.get("RVFFS_STRESS_SECONDS", "15"))


def names(m=None):
    out = []
    for rec in RECORDINGS:
        base = f"{rec}.RVF/"
        out += [base + f"{rec}_{k:06d}.dng" for k in range(FRAMES)]
        out += [base + "_PREVIEW.gif", base + f"{rec}.log"]
        if rec == "PACKED":
            out.append(base + f"{rec}.wav")
    return out


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    src = tmp_path_factory.mktemp("stress")
    for rec, opts in RECORDINGS.items():
        audio = "tone" if rec == "PACKED" else "none"
        subprocess.run([binary("rvfgen"), "--name", rec, "--audio", audio, "--width", str(WIDTH),
                        "--height", str(HEIGHT), "--frames", str(FRAMES), *opts, str(src)],
                       check=True, capture_output=True, timeout=300)
    return src


def read_all(m, files):
    out = {}
    for n in files:
        with open(m.p(n), "rb") as f:
            out[n] = f.read()
    return out


def peak_rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def test_concurrent_readers_and_writers(source, tmp_path):
    files = names()
    with mounted(str(source), cwd=str(tmp_path)) as m:
        plain = read_all(m, files)
    with mounted(str(source), "--bad-pix", cwd=str(tmp_path)) as m:
        repaired = read_all(m, files)
    assert any(plain[n] != repaired[n] for n in files if n.endswith(".dng"))

    stop = threading.Event()
    errors = []
    verified = [0]
    lock = threading.Lock()

    with mounted(str(source), cwd=str(tmp_path)) as m:
        base_rss = peak_rss_kib(m.proc.pid)

        def reader(seed):
            rng = random.Random(seed)
            while not stop.is_set():
                n = rng.choice(files)
                size = len(plain[n])
                off = rng.randrange(0, size + 100)
                length = rng.choice([1, 100, 4096, 65536, 131072, 1 << 20])
                try:
                    fd = os.open(m.p(n), os.O_RDONLY)
                    try:
                        got = os.pread(fd, length, off)
                    finally:
                        os.close(fd)
                except OSError as e:
                    errors.append(f"{n}: {e}")
                    continue
                # One read may be served by several renderings (the kernel splits
                # it into page-aligned requests, and an entry evicted between
                # them is rendered again with the setting then in force): every
                # page must be that of one of the two renderings.
                start = off
                while start < off + len(got):
                    end = min((start // 4096 + 1) * 4096, off + len(got))
                    piece = got[start - off:end - off]
                    if piece != plain[n][start:end] and piece != repaired[n][start:end]:
                        errors.append(f"{n} at {start}+{end - start}: bytes of neither rendering")
                        break
                    start = end
                if len(got) != len(plain[n][off:off + length]):
                    errors.append(f"{n} at {off}+{length}: {len(got)} bytes")
                with lock:
                    verified[0] += len(got)

        def sidecar_writer(seed):
            rng = random.Random(seed)
            k = 0
            while not stop.is_set():
                rec = rng.choice(list(RECORDINGS))
                path = m.p(f"{rec}.RVF", f"note-{seed}-{k}.txt")
                body = os.urandom(rng.randrange(1, 5000))
                try:
                    with open(path, "wb") as f:
                        f.write(body)
                    with open(path, "rb") as f:
                        if f.read() != body:
                            errors.append(f"{path}: sidecar bytes differ")
                    os.unlink(path)
                except OSError as e:
                    errors.append(f"{path}: {e}")
                k += 1

        def web():
            on = False
            while not stop.is_set():
                on = not on
                m.web("/set_value", data=f"badpix={1 if on else 0}", timeout=10)
                time.sleep(0.02)

        threads = [threading.Thread(target=reader, args=(i,)) for i in range(16)]
        threads += [threading.Thread(target=sidecar_writer, args=(100 + i,)) for i in range(2)]
        threads.append(threading.Thread(target=web))
        for t in threads:
            t.start()
        time.sleep(DURATION)
        stop.set()
        for t in threads:
            t.join(timeout=60)
        assert not any(t.is_alive() for t in threads), "a client hung"
        peak = peak_rss_kib(m.proc.pid)
        print(f"stress: {DURATION:.0f} s, {verified[0] / (1 << 20):.1f} MiB verified, "
              f"peak RSS {peak / 1024:.1f} MiB (at start {base_rss / 1024:.1f} MiB)")
        assert errors == [], errors[:10]
        assert verified[0] > 0
        # At most 16 rendered entries plus those being rendered or read (the
        # address sanitizer keeps freed memory aside, so not under it).
        frame = WIDTH * HEIGHT * 2 + 65536
        if not sanitizer():
            assert peak - base_rss < (40 * frame) // 1024 + 64 * 1024
        assert not list(source.glob("*.RVD/note-*"))


def test_unmount_under_load(source, tmp_path):
    files = [n for n in names() if n.endswith(".dng")]
    stop = threading.Event()
    with mounted(str(source), cwd=str(tmp_path)) as m:
        def reader(seed):
            rng = random.Random(seed)
            while not stop.is_set():
                try:
                    with open(m.p(rng.choice(files)), "rb") as f:
                        f.read(65536 * 3)
                except OSError:
                    if not is_mounted(m.path):
                        return
        threads = [threading.Thread(target=reader, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        time.sleep(2)
        # Readers keep files open; a lazy unmount detaches the tree at once
        # and the process ends when the last file is closed.
        subprocess.run(["fusermount3", "-uz", m.path], check=True)
        stop.set()
        for t in threads:
            t.join(timeout=30)
        assert not is_mounted(m.path)
        assert m.proc.wait(timeout=30) == 0, m.log()
        m.exit_status = 0
