"""A processor fault in a render worker fails the rendering it was making,
never the daemon. The mount runs under strace, which raises SIGSEGV in
every thread at its third positioned read: the render workers meet it while
they render frames ahead of an in-order reader, the file-system threads
inside their operations. The daemon must carry on, say which renderings it
abandoned, and afterwards serve every frame as a fresh mount renders it."""

import os
import subprocess
import time

import pytest

from rvffs_mount import binary, mounted, require, sanitizer


def read_whole(path):
    with open(path, "rb") as f:
        return f.read()


def test_a_fault_in_a_render_worker_fails_that_rendering_not_the_daemon(tmp_path):
    require("strace", "strace")
    src = tmp_path / "src"
    src.mkdir()
    subprocess.run([binary("rvfgen"), "--width", "640", "--height", "360", "--frames", "24", "--name", "AHEAD",
                    "--audio", "none", str(src)], check=True, capture_output=True, timeout=120)
    names = [f"AHEAD_{n:06d}.dng" for n in range(24)]
    inject = ("strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=pread64",
              "-e", "inject=pread64:signal=SIGSEGV:when=3")
    env = None
    if "address" in sanitizer():
        # A fault leaks what the abandoned frames owned, once per fault: the
        # leak checker would fail the daemon's exit for it.
        env = {**os.environ, "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}
    with mounted(str(src), prefix=inject, env=env) as m:
        for attempt in range(3):
            try:
                os.listdir(m.p("AHEAD.RVF"))
                break
            except OSError:
                pass  # a listing whose thread met its fault answers an error
        # An in-order reader: frames ahead go to the render workers.
        for name in names:
            try:
                read_whole(m.p("AHEAD.RVF", name))
            except OSError:
                pass  # a read whose thread met its fault answers an error
            time.sleep(0.02)
        assert m.proc.poll() is None, m.log()
        # The workers' renderings were among those abandoned.
        assert "render_ahead(" in m.log(), m.log()
        served = {name: read_whole(m.p("AHEAD.RVF", name)) for name in names}
        assert m.proc.poll() is None, m.log()
        assert m.unmount() == 0, m.log()
    with mounted(str(src)) as fresh:
        for name in names:
            assert served[name] == read_whole(fresh.p("AHEAD.RVF", name)), name
