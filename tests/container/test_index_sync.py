"""The index file reaches the disk before it takes its name: the temporary
file is flushed (fsync) and only then renamed into place, so that a crash or
power cut never leaves an index that names blocks the disk does not hold. The
system calls of rvfindex, which builds and saves an index, are traced with
strace."""
import os
import re
import shutil
import subprocess

BUILD = os.environ.get("RVFFS_BUILD_DIR", "build")


def tool(name):
    path = os.path.join(BUILD, name)
    assert os.path.exists(path), "build the %s tool first" % name
    return path


def test_the_index_is_flushed_before_it_is_renamed_into_place(tmp_path):
    assert shutil.which("strace"), "'strace' is missing: install the Debian package strace"
    subprocess.run([tool("rvfgen"), "--name", "SYNC", "--width", "64", "--height", "32", "--frames", "5",
                    "--audio", "none", str(tmp_path)], check=True, capture_output=True, timeout=300)
    trace = tmp_path / "trace"
    subprocess.run(["strace", "-f", "-qq", "-o", str(trace), "-e",
                    "trace=openat,fsync,fdatasync,rename,renameat,renameat2,close",
                    tool("rvfindex"), str(tmp_path / "SYNC.RVF")], check=True, capture_output=True, timeout=120,
                   # The leak checker of a sanitizer build cannot run under a tracer.
                   env={**os.environ, "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"})
    assert (tmp_path / "SYNC.IDX").exists()
    lines = open(trace).read().splitlines()
    renames = [i for i, l in enumerate(lines) if re.search(r"\brename(at2?)?\(.*SYNC\.IDX", l)]
    assert len(renames) == 1, lines
    # The temporary file the rename takes, and the descriptor it was written through.
    temp = re.search(r'"([^"]*\.IDX)"', lines[renames[0]]).group(1)
    opened = [(i, re.search(r"= (\d+)$", l)) for i, l in enumerate(lines[:renames[0]])
              if "openat(" in l and os.path.basename(temp) in l]
    assert opened and opened[-1][1], lines
    at, fd = opened[-1][0], opened[-1][1].group(1)
    synced = [i for i, l in enumerate(lines[at:renames[0]], at) if re.search(rf"\b(fsync|fdatasync)\({fd}\)", l)]
    closed = [i for i, l in enumerate(lines[at:renames[0]], at) if re.search(rf"\bclose\({fd}\)", l)]
    assert synced and closed and synced[0] < closed[0] < renames[0], lines[at:renames[0] + 1]
