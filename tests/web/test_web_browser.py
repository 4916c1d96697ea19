"""The web page in a real browser: Debian's Chromium, driven by npm
playwright-core from browser_check.js. The rows fill in, the Load button
shows previews that the browser decodes, a recording's page shows its full
preview, and settings changed in the panel reach /get_value and the next
DNG rendered through the mount. Screenshots are kept under the build
directory (test-artifacts/web)."""
import json
import shutil
import subprocess

import pytest

import webtest as wt


def node():
    path = shutil.which("node") or shutil.which("nodejs")
    if not path:
        raise RuntimeError("node is missing: apt-get install -y nodejs")
    return path


def baseline_exposure(path):
    exiftool = wt.rf.judge("exiftool", "libimage-exiftool-perl")
    out = subprocess.run([exiftool, "-n", "-s3", "-BaselineExposure", str(path)], capture_output=True, text=True,
                         check=True).stdout.strip()
    return float(out)


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    src = tmp_path_factory.mktemp("browser") / "src"
    (src / "clips").mkdir(parents=True)
    wt.rvfgen(src, "A001", "--photo", "astronaut")
    wt.rvfgen(src, "B002", "--photo", "coffee", "--audio", "none")
    wt.rvfgen(src, "C003", "--photo", "chelsea")
    wt.rvfgen(src / "clips", "D004", "--photo", "motorcycle_left")
    return src


def test_page_in_chromium(source, tmp_path):
    if not shutil.which("chromium") and not (wt.Path("/usr/bin/chromium").exists()):
        raise RuntimeError("chromium is missing: apt-get install -y chromium")
    if not (wt.node_modules() / "playwright-core").is_dir():
        raise RuntimeError("playwright-core is missing: run npm ci in the source directory")
    port = wt.free_port()
    out = wt.artifact_dir()
    with wt.web_mount(source, port) as m:
        base = f"http://127.0.0.1:{port}"
        wt.wait_for_server(base + "/get_value")
        before = tmp_path / "before.dng"
        shutil.copyfile(m.p("A001.RVF", "A001_000001.dng"), before)
        assert baseline_exposure(before) == 0

        r = subprocess.run([node(), str(wt.HERE / "browser_check.js"), base, str(out), "/A001.RVF"],
                           capture_output=True, text=True, timeout=240, cwd=wt.SOURCE_DIR)
        assert r.returncode == 0, r.stderr
        seen = json.loads(r.stdout)

        assert seen["errors"] == []
        names = sorted(row["link"] for row in seen["rows"])
        assert names == ["/A001.RVF", "/B002.RVF", "/C003.RVF"]
        # Recordings and folders alternate in one sequence, filled rows
        # keeping their place.
        assert seen["classes"] == ["odd" if i % 2 == 0 else "even" for i in range(4)]
        for row in seen["rows"]:
            assert len(row["cells"]) == 14
            frames, audio, resolution, rate = row["cells"][2:6]
            assert (frames, resolution, rate) == ("12", "320 x 180", "25.000")
            assert audio == ("no" if row["link"] == "/B002.RVF" else "yes")
            assert row["cells"][7] == "Canon EOS 5D Mark III"
        assert seen["folders"] == ["clips/"]

        assert seen["loadButtonVisible"] is False
        assert sorted(p["src"] for p in seen["previews"]) == [f"{n}/_PREVIEW.gif" for n in names]
        for p in seen["previews"]:
            assert (p["naturalWidth"], p["naturalHeight"], p["width"]) == (80, 45, 100)

        sub = seen["subdirectory"]
        assert sub["url"] == base + "/clips/"
        assert [row["link"] for row in sub["rows"]] == ["/clips/D004.RVF"]
        assert sub["rows"][0]["cells"][2] == "12"

        rec = seen["recording"]
        assert rec["path"] == "/A001.RVF"
        assert rec["preview"] == {"src": "/A001.RVF/_PREVIEW.gif", "naturalWidth": 80, "naturalHeight": 45}
        assert rec["cells"][:4] == ["A001.RVF", "12", "yes", "320 x 180"]

        assert seen["shown"] == {"badpix": "2", "deflicker": "6000"}
        assert seen["values"]["badpix"] == 2 and seen["values"]["deflicker"] == "6000"
        assert json.loads(wt.curl(base + "/get_value").body) == seen["values"]

        after = tmp_path / "after.dng"
        shutil.copyfile(m.p("A001.RVF", "A001_000002.dng"), after)
        assert baseline_exposure(after) != 0
    for name in ("directory", "directory-previews", "subdirectory", "recording", "directory-narrow"):
        assert (out / f"{name}.png").stat().st_size > 0
