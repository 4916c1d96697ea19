"""A folder of 200 recordings in a real browser (Debian's Chromium, 1280 ×
800, driven from many_check.js): the page asks the server only for the rows
near the view and, with previews on, only for their previews; scrolled to
the end, every row is filled; nothing scrolls sideways. The page's size and
the times taken are printed (and kept with a screenshot under the build
directory, test-artifacts/web)."""
import json
import shutil
import subprocess

import webtest as wt
from test_web_browser import node

COUNT = 200


def test_a_folder_of_200_recordings(tmp_path):
    if not shutil.which("chromium") and not wt.Path("/usr/bin/chromium").exists():
        raise RuntimeError("chromium is missing: apt-get install -y chromium")
    if not (wt.node_modules() / "playwright-core").is_dir():
        raise RuntimeError("playwright-core is missing: run npm ci in the source directory")
    src = tmp_path / "src"
    src.mkdir()
    subprocess.run([wt.binary("rvfgen"), "--name", "T000", "--width", "160", "--height", "90", "--frames", "3",
                    "--audio", "none", str(src)], check=True, capture_output=True, timeout=300)
    for k in range(1, COUNT):
        shutil.copy(src / "T000.RVF", src / f"T{k:03d}.RVF")
    port = wt.free_port()
    out = wt.artifact_dir()
    with wt.web_mount(src, port, web_token=None) as m:
        wt.wait_for_server(f"http://127.0.0.1:{port}/get_value")
        r = subprocess.run([node(), str(wt.HERE / "many_check.js"), m.printed_web_address(), str(out)],
                           capture_output=True, text=True, timeout=600, cwd=wt.SOURCE_DIR)
    assert r.returncode == 0, r.stderr
    seen = json.loads(r.stdout)
    (out / "many-seen.json").write_text(r.stdout)
    print(f"{COUNT} recordings: page {seen['pageBytes']} bytes, loaded in {seen['loadMs']} ms, first row "
          f"{seen['firstRowMs']} ms, settled {seen['settledMs']} ms with {seen['atFirst']['rowdata']} rows asked; "
          f"previews asked {seen['withPreviews']['gifs']}; every row after scrolling in {seen['allRowsMs']} ms")
    assert seen["errors"] == []
    first = seen["atFirst"]
    assert first["rows"] == COUNT
    # What is near the view (the view and a screen below), not everything.
    assert 0 < first["rowdata"] < COUNT // 2
    assert first["waiting"] == COUNT - first["rowdata"]
    assert 0 < seen["withPreviews"]["gifs"] < COUNT // 2
    assert first["scrollWidth"] <= 1280
    # Scrolled to the end: every row filled, each asked for once.
    end = seen["atEnd"]
    assert end["waiting"] == 0 and end["rowdata"] == COUNT
    assert end["scrollWidth"] <= 1280
    # The page itself holds a placeholder a row (some 240 bytes each).
    assert seen["pageBytes"] < 64 * 1024
