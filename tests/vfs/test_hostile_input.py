"""Damaged and hostile recordings through a real mount: block sizes that end
a file's walk, a RAWI block asking for 65535 x 65535 samples over a payload
of a few kilobytes, LZMA and lossless-JPEG payloads with corrupt bytes, index
files truncated, garbage, from another recording or pointing past the end of
their files, chunks of another recording, debug-log texts that run past their
block or file, and focus-pixel maps full of garbage. Each gives its message
and an empty or partial result judged against an independent reading of the
recording; the process never crashes, stays small and unmounts cleanly."""
import errno
import os
import random
import shutil
import struct
import subprocess

import numpy as np
import pytest

import rvf_read
from rvffs_mount import binary, mounted, peak_rss_kib

HEADER = 65536
CAMERA_MODEL = 0x80000285   # the model id rvfgen records


def gen(out, name, *flags, width=64, height=32, frames=3, seed=1):
    subprocess.run([binary("rvfgen"), "--width", str(width), "--height", str(height), "--frames", str(frames),
                    "--name", name, "--seed", str(seed), *flags, str(out)],
                   check=True, capture_output=True, timeout=120)
    return os.path.join(out, name + ".RVF")


def samples_of(path):
    with open(path, "rb") as f:
        data = f.read()
    assert len(data) == os.stat(path).st_size, path
    return np.frombuffer(data[HEADER:], dtype="<u2")


def recorded(main_path, n):
    return rvf_read.frame(main_path, n)[0].ravel()


def block_offsets(path, tag):
    return [b[2] for b in rvf_read.blocks(path) if b[3] == tag and b[1] == 0]


def patch(path, offset, fmt, *values):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(struct.pack(fmt, *values))


def assert_alive_and_unmount(m):
    assert m.proc.poll() is None, m.log()
    assert m.unmount() == 0, m.log()


# --- block sizes -----------------------------------------------------------

SIZE_CASES = [
    # (id, block size, which block of which file)
    ("zero-second-frame", 0, "VIDF", 0, 1),
    ("fifteen-audio", 15, "AUDF", 0, 0),
    ("gigabyte-plus-one-log", 0x40000001, "DEBG", 0, 0),
    ("all-ones-rawi", 0xFFFFFFFF, "RAWI", 0, 0),
    ("all-ones-chunk-frame", 0xFFFFFFFF, "VIDF", 2, 3),
]


@pytest.fixture(scope="module")
def chunked(tmp_path_factory):
    """A recording of three files, and one copy per damage case."""
    root = tmp_path_factory.mktemp("sizes")
    gen_dir = root / "gen"
    gen(gen_dir, "CH", "--chunk-size", "1", width=256, height=128, frames=40)
    src = root / "src"
    for case_id, size, tag, file_index, k in SIZE_CASES:
        d = src / case_id
        shutil.copytree(gen_dir, d)
        path = rvf_read.chunk_paths(str(d / "CH.RVF"))[file_index]
        offsets = [b[2] for b in rvf_read.blocks(str(d / "CH.RVF")) if b[3] == tag and b[1] == file_index]
        patch(path, offsets[k] + 4, "<I", size)
    shutil.copytree(gen_dir, src / "whole")
    return src


@pytest.mark.parametrize("case_id,size,tag,file_index,k", SIZE_CASES, ids=[c[0] for c in SIZE_CASES])
def test_block_size_ends_the_walk_of_its_file(chunked, case_id, size, tag, file_index, k):
    main = str(chunked / case_id / "CH.RVF")
    expected_frames = sum(b[3] == "VIDF" for b in rvf_read.blocks(main))
    with mounted(str(chunked)) as m:
        names = os.listdir(m.p(case_id, "CH.RVF"))
        frames = sorted(n for n in names if n.endswith(".dng"))
        assert len(frames) == expected_frames
        assert len(frames) < 40
        # The message prints the size as the signed number the format gives.
        signed = struct.unpack("<i", struct.pack("<I", size))[0]
        assert f"make_index: Invalid header size: {signed} bytes at 0x" in m.log()
        # Frames of the chunks stay listed when the main file's RAWI block is
        # lost, but without it nothing of them can be described.
        described = any(b[3] == "RAWI" for b in rvf_read.blocks(main))
        for n in sorted({0, len(frames) // 2, len(frames) - 1}):
            path = m.p(case_id, "CH.RVF", frames[n])
            if described:
                assert np.array_equal(samples_of(path), recorded(main, n)), frames[n]
            else:
                with pytest.raises(FileNotFoundError):
                    os.stat(path)
        for name in names:
            if not name.endswith(".dng"):
                try:
                    st = os.stat(m.p(case_id, "CH.RVF", name))
                except FileNotFoundError:
                    assert not described
                    continue
                with open(m.p(case_id, "CH.RVF", name), "rb") as f:
                    assert len(f.read()) in (0, st.st_size), name
        assert_alive_and_unmount(m)


# --- geometry far beyond the payload ---------------------------------------

@pytest.mark.parametrize("flags", [[], ["--lzma"], ["--lj92"]], ids=["packed", "lzma", "lj92"])
def test_largest_geometry_over_a_small_payload_is_refused(tmp_path, flags):
    main = gen(tmp_path, "BIG", "--audio", "none", *flags)
    patch(main, block_offsets(main, "RAWI")[0] + 16, "<HH", 65535, 65535)
    with mounted(str(tmp_path)) as m:
        dng = m.p("BIG.RVF", "BIG_000001.dng")
        gif = m.p("BIG.RVF", "_PREVIEW.gif")
        # The listing reports the sizes by their formulas, without rendering.
        assert os.stat(dng).st_size == 65535 * 65535 * 2 + 65536
        d = (65535 // 4) * (65535 // 4) + 1
        assert os.stat(gif).st_size == 10 * (d + 2 * (d // 125)) + 637
        # A file that cannot be rendered is an I/O error, not a short file.
        for path in (dng, gif):
            with open(path, "rb") as f:
                with pytest.raises(OSError) as e:
                    f.read(1 << 16)
                assert e.value.errno == errno.EIO
        # The web interface says the preview could not be made.
        assert m.web("/BIG.RVF/_PREVIEW.gif", timeout=60) == (500, b"")
        log = m.log()
        assert "process_frame: frame of 65535 x 65535 samples refused" in log
        assert "produce_gif_preview: frame of 65535 x 65535 samples refused" in log
        assert "rvffs_read: DNG image_buffer->header is NULL" in log
        # Far below one frame of that size (8 GiB), and below the ceiling
        # under which frames are rendered whatever their payload.
        assert peak_rss_kib(m.proc.pid) < 1024 * 1024, log
        assert_alive_and_unmount(m)


def test_geometry_under_the_ceiling_renders_what_the_payload_holds(tmp_path):
    main = gen(tmp_path, "WIDE", "--audio", "none")
    held = recorded(main, 0)
    patch(main, block_offsets(main, "RAWI")[0] + 16, "<HH", 8192, 4096)
    with mounted(str(tmp_path)) as m:
        got = samples_of(m.p("WIDE.RVF", "WIDE_000000.dng"))
        assert got.size == 8192 * 4096
        # The payload's samples, row after row of the wider frame, then zeros.
        assert np.array_equal(got[:held.size], held)
        assert not got[held.size + 2:].any()
        assert_alive_and_unmount(m)


# --- corrupt compressed payloads --------------------------------------------

def damage_payload(main, k, how):
    vidf = block_offsets(main, "VIDF")[k]
    with open(main, "rb") as f:
        f.seek(vidf)
        head = f.read(32)
    size, = struct.unpack_from("<I", head, 4)
    frame_space, = struct.unpack_from("<I", head, 28)
    start, end = vidf + 32 + frame_space, vidf + size
    if how == "stored-size-huge":
        patch(main, start, "<I", 0xFFFFFFFF)
    elif how == "properties-invalid":
        patch(main, start + 4, "B", 225)
    elif how == "jpeg-start-zeroed":
        patch(main, start + 4, "16s", bytes(16))
    elif how == "middle-flipped":
        with open(main, "r+b") as f:
            f.seek((start + end) // 2)
            chunk = f.read(64)
            f.seek((start + end) // 2)
            f.write(bytes(b ^ 0xA5 for b in chunk))
    elif how == "tail-garbage":
        rng = random.Random(5)
        patch(main, end - 200, "200s", bytes(rng.randrange(256) for _ in range(200)))


# (damage, what the damaged frame holds: "whole" its samples, "zero" none
# after a failure, "either" of the two or a full frame of what the damaged
# stream decodes to; the decoders carry no checksum)
DAMAGE = {
    "lzma": [("stored-size-huge", "whole"), ("properties-invalid", "zero"), ("middle-flipped", "either"),
             ("tail-garbage", "either")],
    "lj92": [("stored-size-huge", "whole"), ("jpeg-start-zeroed", "zero"), ("middle-flipped", "either"),
             ("tail-garbage", "either")],
}
FAILURE = {"lzma": "LZMA Failed!\n", "lj92": "get_image_data: LJ92: Failed (-1)\n"}


@pytest.mark.parametrize("encoding", ["lzma", "lj92"])
def test_corrupt_compressed_payloads(tmp_path, encoding):
    gen_dir = tmp_path / "gen"
    gen(gen_dir, "Z", f"--{encoding}", "--audio", "none")
    src = tmp_path / "src"
    for how, _ in DAMAGE[encoding]:
        shutil.copytree(gen_dir, src / how)
        damage_payload(str(src / how / "Z.RVF"), 1, how)
    shutil.copytree(gen_dir, src / "whole")
    with mounted(str(src)) as m:
        good = [samples_of(m.p("whole", "Z.RVF", f"Z_{n:06d}.dng")) for n in range(3)]
        assert all(g.any() for g in good)
        for how, outcome in DAMAGE[encoding]:
            before = len(m.log())
            frames = [samples_of(m.p(how, "Z.RVF", f"Z_{n:06d}.dng")) for n in range(3)]
            messages = m.log()[before:]
            # The neighbours are untouched by the damage.
            assert np.array_equal(frames[0], good[0]) and np.array_equal(frames[2], good[2]), how
            assert frames[1].size == good[1].size, how
            failed = FAILURE[encoding] in messages
            if outcome == "whole":
                assert np.array_equal(frames[1], good[1]) and not failed, how
            elif outcome == "zero":
                assert not frames[1].any() and failed, how
            else:
                assert not failed or not frames[1].any(), how
        if encoding == "lj92":
            assert "LJ92: non-critical internal error occurred: frame size mismatch" in m.log()
        assert_alive_and_unmount(m)


# --- index files ------------------------------------------------------------

def index_damage(idx, other_idx, how):
    data = open(idx, "rb").read()
    if how == "truncated":
        data = data[:len(data) // 2]
    elif how in ("garbage", "huge-garbage"):
        rng = random.Random(3)
        data = bytes(rng.randrange(256) for _ in range(len(data)))
    elif how == "another-recording":
        data = open(other_idx, "rb").read()
    elif how == "past-the-end":
        data = bytearray(data)
        last = len(data) - 12
        struct.pack_into("<Q", data, last + 4, 1 << 40)
        data = bytes(data)
    elif how == "empty":
        data = b""
    with open(idx, "wb") as f:
        f.write(data)
        if how == "huge-garbage":      # 3 GiB, sparse: far more than any index of the recording
            f.truncate(3 << 30)
    # Newer than the recording, so that only its content can give it away.
    os.utime(idx, (2000000000, 2000000000))


INDEX_DAMAGE = ["truncated", "garbage", "another-recording", "past-the-end", "empty", "huge-garbage"]


def test_damaged_index_files_are_rebuilt(tmp_path):
    gen_dir = tmp_path / "gen"
    main = gen(gen_dir, "IX", "--chunk-size", "1", width=256, height=128, frames=30)
    other = gen(tmp_path / "other", "IX", "--chunk-size", "1", width=256, height=128, frames=20, seed=9)
    subprocess.run([binary("rvfindex"), main, other], check=True, capture_output=True)
    good_index = open(main[:-3] + "IDX", "rb").read()
    src = tmp_path / "src"
    for how in INDEX_DAMAGE:
        shutil.copytree(gen_dir, src / how)
        index_damage(str(src / how / "IX.IDX"), other[:-3] + "IDX", how)
    with mounted(str(src)) as m:
        for how in INDEX_DAMAGE:
            frames = sorted(n for n in os.listdir(m.p(how, "IX.RVF")) if n.endswith(".dng"))
            assert len(frames) == 30, how
            for n in (0, 17, 29):
                assert np.array_equal(samples_of(m.p(how, "IX.RVF", frames[n])), recorded(main, n)), how
            with open(src / how / "IX.IDX", "rb") as f:
                assert f.read() == good_index, how
        # No index file is read into memory beyond what the recording could need.
        assert peak_rss_kib(m.proc.pid) < 1024 * 1024, m.log()
        assert_alive_and_unmount(m)


# --- chunks of another recording --------------------------------------------

@pytest.mark.parametrize("foreign", [1, 2], ids=["first-chunk", "last-chunk"])
def test_chunk_of_another_recording_contributes_nothing(tmp_path, foreign):
    main = gen(tmp_path / "own", "CK", "--chunk-size", "1", width=256, height=128, frames=40)
    other = gen(tmp_path / "other", "CK", "--chunk-size", "1", width=256, height=128, frames=40, seed=4)
    shutil.copytree(tmp_path / "own", tmp_path / "twin")
    original = str(tmp_path / "twin" / "CK.RVF")
    own_paths, other_paths = rvf_read.chunk_paths(main), rvf_read.chunk_paths(other)
    assert len(own_paths) == len(other_paths) == 3
    # The frames of the other files, in the recording's own order.
    frame_files = [b[1] for b in rvf_read.blocks(main) if b[3] == "VIDF"]
    kept = [n for n, fi in enumerate(frame_files) if fi != foreign]
    shutil.copy(other_paths[foreign], own_paths[foreign])
    with mounted(str(tmp_path / "own")) as m:
        frames = sorted(n for n in os.listdir(m.p("CK.RVF")) if n.endswith(".dng"))
        assert len(frames) == len(kept) < 40
        for i in (0, len(kept) // 2, len(kept) - 1):
            got = samples_of(m.p("CK.RVF", frames[i]))
            assert np.array_equal(got, recorded(original, kept[i])), frames[i]
        assert_alive_and_unmount(m)


# --- debug-log texts past their end -----------------------------------------

DEBUG_DAMAGE = [
    # (case, which DEBG block, its text length: "huge" 4 GiB, "block" one byte
    # past its block, "file" one byte past the end of the file)
    ("claims-4-gib", 0, "huge"),
    ("past-its-block", 0, "block"),
    ("past-the-file", -1, "file"),
]


def test_debug_texts_past_their_block_or_file(tmp_path):
    gen_dir = tmp_path / "gen"
    main = gen(gen_dir, "LOG", "--audio", "none", frames=4)
    data = open(main, "rb").read()
    debg = block_offsets(main, "DEBG")
    assert len(debg) >= 2
    texts = []
    for off in debg:
        length, = struct.unpack_from("<I", data, off + 20)
        texts.append(data[off + 24:off + 24 + length].split(b"\0")[0])
    assert all(texts)
    src = tmp_path / "src"
    expected = {}
    for case, k, how in DEBUG_DAMAGE:
        shutil.copytree(gen_dir, src / case)
        off = debg[k]
        size, = struct.unpack_from("<I", data, off + 4)
        length = {"huge": 0xFFFFFFFF, "block": size - 24 + 1, "file": len(data) - off - 24 + 1}[how]
        patch(str(src / case / "LOG.RVF"), off + 20, "<I", length)
        expected[case] = b"".join(t for i, t in enumerate(texts) if i != k % len(texts))
    with mounted(str(src)) as m:
        for case, _, _ in DEBUG_DAMAGE:
            log = m.p(case, "LOG.RVF", "LOG.log")
            with open(log, "rb") as f:
                assert f.read() == expected[case], case
            assert os.stat(log).st_size == len(expected[case]), case
        assert_alive_and_unmount(m)


# --- focus-pixel maps full of garbage ---------------------------------------

def map_text(case, width, height):
    """The text of a map file for a width x height sensor, and the frame
    positions it lists."""
    rng = random.Random(width)
    if case == "binary":
        return b"\x02" + bytes(rng.randrange(256) for _ in range(5000)), set()
    if case == "pairs-then-garbage":
        inside = [(rng.randrange(width), rng.randrange(height)) for _ in range(40)]
        return "".join(f"{x} {y}\n" for x, y in inside).encode() + b"\x01\xff junk 3 3\n", set(inside)
    if case == "extremes":
        return (b"-2147483648 -2147483648 2147483647 2147483647 -1 5 5 -1 "
                + f"{width} 3 3 {height} 99999999999 1".encode()), set()
    pairs = [(rng.randrange(-200, 300), rng.randrange(-100, 100)) for _ in range(200000)]
    return ("".join(f"{x} {y} " for x, y in pairs).encode(),
            {(x, y) for x, y in pairs if 0 <= x < width and 0 <= y < height})


def test_garbage_focus_pixel_maps(tmp_path):
    src, maps = tmp_path / "src", tmp_path / "cwd"
    maps.mkdir()
    widths = {"binary": 64, "pairs-then-garbage": 72, "extremes": 80, "many": 88, "directory": 96}
    expected_changes = {}
    for case, width in widths.items():
        gen(src, f"FP{width}", "--audio", "none", width=width, height=32, frames=2)
        name = maps / f"{CAMERA_MODEL:x}_{width}x32.fpm"
        if case == "directory":
            name.mkdir()
            expected_changes[case] = set()
        else:
            text, expected_changes[case] = map_text(case, width, 32)
            name.write_bytes(text)
    with mounted(str(src), cwd=str(maps)) as m:
        for case, width in widths.items():
            raw = recorded(str(src / f"FP{width}.RVF"), 1).reshape(32, width)
            got = samples_of(m.p(f"FP{width}.RVF", f"FP{width}_000001.dng")).reshape(32, width)
            changed = {(int(x), int(y)) for y, x in zip(*np.nonzero(got != raw))}
            # Only mapped pixels inside the frame change (never index 0).
            assert changed <= expected_changes[case] - {(0, 0)}, case
            if case in ("pairs-then-garbage", "many"):
                assert changed, case
        log = m.log()
        # A directory opens like a file, and fails at its first read.
        assert log.count("Loading focus pixel map") == 5
        assert "load_focus_pixel_maps: file error: Is a directory" in log
        assert_alive_and_unmount(m)
