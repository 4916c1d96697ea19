"""A recording's page in a real browser (Debian's Chromium driven by npm
playwright-core from picture_check.js): its colour picture comes, another
frame is shown after the frame number changes, "before" shows the frame
with every correction off and switching back shows it again, and a setting
changed for the recording alone reaches its rvffs.conf, its picture and
its DNGs, while another recording's DNG stays as it was. Screenshots at
1280 pixels wide are kept under the build directory
(test-artifacts/web)."""
import hashlib
import json
import shutil
import subprocess

import webtest as wt
from test_web_browser import node


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def test_picture_in_chromium(tmp_path):
    if not shutil.which("chromium") and not wt.Path("/usr/bin/chromium").exists():
        raise RuntimeError("chromium is missing: apt-get install -y chromium")
    if not (wt.node_modules() / "playwright-core").is_dir():
        raise RuntimeError("playwright-core is missing: run npm ci in the source directory")
    src = tmp_path / "src"
    src.mkdir()
    for name, photo in (("A", "astronaut"), ("B", "coffee")):
        subprocess.run([wt.binary("rvfgen"), "--name", name, "--photo", photo, "--width", "1280", "--height", "720",
                        "--frames", "4", "--audio", "none", str(src)], check=True, capture_output=True, timeout=300)
    (src / "A.RVD").mkdir()
    (src / "A.RVD" / "rvffs.conf").write_text("cs2x2\nbad-pix\n")
    port = wt.free_port()
    out = wt.artifact_dir()
    with wt.web_mount(src, port, web_token=None) as m:
        base = f"http://127.0.0.1:{port}"
        wt.wait_for_server(base + "/get_value")
        before_a = digest(m.p("A.RVF", "A_000002.dng"))
        before_b = digest(m.p("B.RVF", "B_000002.dng"))
        r = subprocess.run([node(), str(wt.HERE / "picture_check.js"), m.printed_web_address(), base + "/A.RVF",
                            str(out)], capture_output=True, text=True, timeout=240, cwd=wt.SOURCE_DIR)
        assert r.returncode == 0, r.stderr
        seen = json.loads(r.stdout)
        (out / "picture-seen.json").write_text(r.stdout)
        assert seen["errors"] == []
        first = seen["first"]
        assert first["src"].startswith("/A.RVF/_PICTURE_000000.png")
        assert (first["width"], first["height"]) == (640, 360)
        assert seen["pageScrollWidth"] <= 1280
        facts = dict(seen["facts"])
        assert facts["Frames"] == "4" and facts["Size"] == "1280 \u00d7 720" and facts["Own settings"] == "cs2x2, bad-pix"
        assert seen["frameMax"] == "3"
        # Another frame: its own address and other pixels (the scene moves).
        assert seen["moved"]["src"].startswith("/A.RVF/_PICTURE_000002.png") and seen["sliderValue"] == "2"
        assert seen["moved"]["digest"] != first["digest"]
        # Before: every correction off; after again: the first pixels of the frame.
        assert seen["before"]["src"].startswith("/A.RVF/_PICTURE_000002_before.png")
        assert seen["before"]["digest"] != seen["moved"]["digest"]
        assert seen["after"]["digest"] == seen["moved"]["digest"]
        # A setting of this recording: its file, its picture, its DNGs; B's stay.
        assert seen["ownShown"] == "5"
        assert seen["smoothed"]["digest"] != seen["after"]["digest"]
        conf = (src / "A.RVD" / "rvffs.conf").read_text()
        assert "cs5x5\n" in conf and "bad-pix\n" in conf and "cs2x2" not in conf
        assert digest(m.p("A.RVF", "A_000002.dng")) != before_a
        assert digest(m.p("B.RVF", "B_000002.dng")) == before_b
    for shot in ("picture-frame0.png", "picture-before.png", "picture-smoothed.png"):
        assert (out / shot).stat().st_size > 10000
