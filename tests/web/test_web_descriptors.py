"""The web interface while the daemon holds more than a thousand
descriptors (its users' open files): its new connections then get numbers
past 1024, which a select-based wait cannot watch; they are answered all
the same."""
import os
import resource

import webtest as wt

OPEN_FILES = 1200


def test_answers_with_many_descriptors_open(tmp_path):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < OPEN_FILES + 200:
        raise RuntimeError(f"the descriptor limit {hard} is too low for this test")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, OPEN_FILES + 200), hard))
    src = tmp_path / "src"
    src.mkdir()
    wt.recording(src / "A.RVF", frames=3)
    for i in range(OPEN_FILES):
        (src / f"f{i:04d}.txt").write_text(str(i))
    held = []
    try:
        with wt.web_mount(src, wt.free_port()) as m:
            wt.wait_for_server(m.url + "/get_value")
            # Each open mirrored file holds a descriptor in the daemon.
            for i in range(OPEN_FILES):
                held.append(os.open(m.p(f"f{i:04d}.txt"), os.O_RDONLY))
            fds = [int(n) for n in os.listdir(f"/proc/{m.proc.pid}/fd")]
            assert len(fds) > 1024
            for path in ("/get_value", "/", "/A.RVF_ROWDATA.html"):
                r = wt.curl(m.url + path, *wt.auth(m), "--max-time", "5", timeout=10)
                assert r is not None and r.status == 200, path
            assert os.read(held[-1], 10) == str(OPEN_FILES - 1).encode()
            for fd in held:
                os.close(fd)
            held = []
            assert m.unmount(timeout=10) == 0
    finally:
        for fd in held:
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
