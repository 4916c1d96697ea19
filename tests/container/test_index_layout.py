"""The index file of a realistic 1920x1080 recording, read independently.

rvfgen writes a multi-chunk recording with audio, rvfindex builds its index,
and this test walks the recording's files itself (block headers with struct)
to work out the index file byte for byte: the main file's first 52 bytes with
block_size 52, file_number = files + 1 and both frame counts 0, then the XREF
block with every non-NULL block in stable timestamp order.
"""
import os
import struct
import subprocess
import tempfile

BUILD = os.environ.get("RVFFS_BUILD_DIR", "build")


def tool(name):
    path = os.path.join(BUILD, name)
    assert os.path.exists(path), "build the %s tool first" % name
    return path


def chunk_paths(main):
    paths = [main]
    for j in range(99):
        p = main[:-2] + "%02d" % j
        if not os.path.exists(p):
            break
        paths.append(p)
    return paths


def walk(paths):
    entries = []
    group = 0
    for j, path in enumerate(paths):
        data = open(path, "rb").read()
        pos = 0
        while pos + 16 <= len(data):
            tag, size, ts = struct.unpack_from("<4sIQ", data, pos)
            if size < 16 or size > 0x40000000:
                break
            if tag == b"RVFI":
                group_id, file_number = struct.unpack_from("<QH", data, pos + 16)
                if file_number == 0:
                    group = group_id
                elif group_id != group:
                    break
                ts = 0
            if tag != b"NULL":
                kind = {b"VIDF": 1, b"AUDF": 2}.get(tag, 0)
                entries.append((ts, j, kind, pos, tag))
            pos += size
    entries.sort(key=lambda e: e[0])  # Python's sort is stable
    return entries


def test_index_file_layout():
    with tempfile.TemporaryDirectory() as d:
        gen = subprocess.run([tool("rvfgen"), "--width", "1920", "--height", "1080", "--frames", "40",
                              "--chunk-size", "40", "--name", "A001", d],
                             capture_output=True, text=True, check=True)
        assert "A001.RVF" in gen.stdout
        main = os.path.join(d, "A001.RVF")
        paths = chunk_paths(main)
        assert len(paths) >= 3, "expected a multi-chunk recording"

        out = subprocess.run([tool("rvfindex"), main], capture_output=True, text=True, check=True)
        assert out.stdout == "%s: 40 frames\n" % main

        entries = walk(paths)
        assert sum(1 for e in entries if e[2] == 1) == 40
        assert sum(1 for e in entries if e[2] == 2) > 0
        assert entries[0][4] == b"RVFI" and entries[len(paths) - 1][4] == b"RVFI"

        header = bytearray(open(main, "rb").read(52))
        struct.pack_into("<I", header, 4, 52)
        struct.pack_into("<H", header, 24, len(paths) + 1)
        struct.pack_into("<II", header, 36, 0, 0)
        xref = struct.pack("<4sIQII", b"XREF", 24 + 12 * len(entries), 0, 0, len(entries))
        xref += b"".join(struct.pack("<HBBQ", j, 0, kind, pos) for _, j, kind, pos, _ in entries)

        idx = open(os.path.join(d, "A001.IDX"), "rb").read()
        assert len(idx) == 76 + 12 * len(entries)
        assert idx[:52] == bytes(header)
        assert idx[52:] == xref
