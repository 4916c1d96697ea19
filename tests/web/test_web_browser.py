"""The web page in a real browser: Debian's Chromium, driven by npm
playwright-core from browser_check.js, against a mount that made its own
token. Without the token the browser gets a one-line refusal; the printed
address sets the cookie and leads on to the page. A page on another
loopback origin (127.0.0.2, served by Python's http.server) that tries to
change settings with an image, forms and no-cors fetches changes nothing,
and a foreign name resolved to the server (DNS rebinding) is refused. For
the owner the rows fill in, the Load button shows previews that the browser
decodes, a recording's page shows its full preview, the table fits a
1280-pixel window, and settings changed in the panel reach /get_value and
the next DNG rendered through the mount. Screenshots at 1280 x 800 are
kept under the build directory (test-artifacts/web)."""
import contextlib
import json
import re
import shutil
import socket
import subprocess
import sys
import time

import pytest

import webtest as wt

START = {"fps": "0.000000", "deflicker": "0", "name_scheme": 0, "badpix": 0, "chroma_smooth": 0, "stripes": 0,
         "fix_pattern_noise": 0, "dual_iso": 0, "hdr_interpolation_method": 0, "hdr_no_alias_map": 0,
         "hdr_no_fullres": 0, "timecode": 0, "proxy": 2}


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


def build_version():
    """The version CMake wrote for this build."""
    header = (wt.Path(wt.BUILD_DIR) / "generated" / "base" / "version.h").read_text()
    return re.search(r'rvffs_version = "([^"]*)"', header).group(1)


@contextlib.contextmanager
def attacker_site(directory, target):
    """The attack page, aimed at `target`, served from 127.0.0.2."""
    page = (wt.HERE / "attack_page.html").read_text().replace("TARGET", target)
    (directory / "attack.html").write_text(page)
    with socket.socket() as s:
        s.bind(("127.0.0.2", 0))
        port = s.getsockname()[1]
    server = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.2", "--directory",
                               str(directory), str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        url = f"http://127.0.0.2:{port}/attack.html"
        deadline = time.time() + 10
        while wt.curl(url) is None:
            assert time.time() < deadline, "the attacker's server did not start"
            time.sleep(0.05)
        yield url
    finally:
        server.terminate()
        server.wait(timeout=10)


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    src = tmp_path_factory.mktemp("browser") / "src"
    (src / "clips").mkdir(parents=True)
    wt.rvfgen(src, "A001", "--photo", "astronaut")
    wt.rvfgen(src, "B002", "--photo", "coffee", "--audio", "none")
    wt.rvfgen(src, "C003", "--photo", "chelsea")
    wt.rvfgen(src / "clips", "D004", "--photo", "motorcycle_left")
    # A folder that only has the name of a recording: its row says so.
    (src / "E005.RVF").mkdir()
    return src


def test_page_in_chromium(source, tmp_path):
    if not shutil.which("chromium") and not (wt.Path("/usr/bin/chromium").exists()):
        raise RuntimeError("chromium is missing: apt-get install -y chromium")
    if not (wt.node_modules() / "playwright-core").is_dir():
        raise RuntimeError("playwright-core is missing: run npm ci in the source directory")
    port = wt.free_port()
    out = wt.artifact_dir()
    site = tmp_path / "site"
    site.mkdir()
    with wt.web_mount(source, port, web_token=None) as m:
        base = f"http://127.0.0.1:{port}"
        printed = m.printed_web_address()
        assert printed == f"{base}/?token={m.web_token}"
        assert len(m.web_token) == 64
        wt.wait_for_server(base + "/get_value")
        before = tmp_path / "before.dng"
        shutil.copyfile(m.p("A001.RVF", "A001_000001.dng"), before)
        assert baseline_exposure(before) == 0

        with attacker_site(site, base) as attack:
            r = subprocess.run([node(), str(wt.HERE / "browser_check.js"), base, printed, str(out), "/A001.RVF",
                                attack, f"http://rebind.attacker.example:{port}"],
                               capture_output=True, text=True, timeout=240, cwd=wt.SOURCE_DIR)
        assert r.returncode == 0, r.stderr
        seen = json.loads(r.stdout)
        assert seen["errors"] == []
        # The only failed loads are those of the row that is not a recording.
        for e in seen["consoleErrors"]:
            assert "/E005.RVF_ROWDATA.html" in e["url"] and "404" in e["text"], e

        # Refused without the token, let in by the printed address.
        assert seen["withoutToken"]["status"] == 403
        assert "X-RVFFS-Token" in seen["withoutToken"]["text"]
        opened = seen["opened"]
        assert (opened["status"], opened["url"], opened["redirectedFrom"]) == (200, base + "/", printed)
        assert opened["cookies"] == [{"name": f"rvffs_token_{port}", "httpOnly": True, "sameSite": "Strict", "path": "/",
                                      "holdsToken": True}]

        # Another origin changed nothing and read nothing; the rebound name
        # was refused.
        assert seen["valuesBefore"] == START
        assert seen["valuesAfterAttack"] == START
        attack_seen = seen["attack"]
        assert attack_seen["img"] == "error"
        assert attack_seen["get-form"] == "loaded" and attack_seen["post-form"] == "loaded"
        assert attack_seen["fetchPost"] == "opaque" and attack_seen["fetchGet"] == "opaque"
        assert attack_seen["read"] == "blocked"
        assert seen["rebind"]["status"] == 403 and "fps" not in seen["rebind"]["text"]

        failed = [row for row in seen["rows"] if "failed" in row["className"]]
        assert [row["cells"] for row in failed] == [["E005.RVF not a recording"]]
        rows = [row for row in seen["rows"] if row not in failed]
        names = sorted(row["link"] for row in rows)
        assert names == ["/A001.RVF", "/B002.RVF", "/C003.RVF"]
        # Recordings and folders alternate in one sequence, filled rows
        # keeping their place.
        assert [c.replace(" failed", "") for c in seen["classes"]] == ["odd" if i % 2 == 0 else "even"
                                                                     for i in range(5)]
        for row in rows:
            assert len(row["cells"]) == 14
            frames, audio, resolution, rate = row["cells"][2:6]
            assert (frames, resolution, rate) == ("12", "320 x 180", "25.000")
            assert audio == ("no" if row["link"] == "/B002.RVF" else "yes")
            assert row["cells"][7] == "Canon EOS 5D Mark III"
            assert len(row["cells"][10]) == len("2016-02-27 09:58:53"), row["cells"][10]
        assert seen["folders"] == ["clips/"]
        assert seen["footer"] == f"RVFFS web interface \u00b7 version {build_version()}"

        # The table fits the 1280-pixel window, with and without previews.
        for fits in (seen["fits"], seen["fitsWithPreviews"], seen["recordingFits"], seen["fitsWide"]):
            assert fits["scrollWidth"] <= fits["clientWidth"] and fits["lastCellsInside"], fits

        assert seen["loadButtonVisible"] is False
        assert sorted(p["src"] for p in seen["previews"]) == [f"{n}/_PREVIEW.gif" for n in names]
        for p in seen["previews"]:
            assert (p["naturalWidth"], p["naturalHeight"], p["width"]) == (80, 45, 100)

        sub = seen["subdirectory"]
        assert sub["url"] == base + "/clips/"
        assert [row["link"] for row in sub["rows"]] == ["/clips/D004.RVF"]
        assert sub["rows"][0]["cells"][2] == "12"
        assert seen["missing"]["status"] == 404 and "Nothing here" in seen["missing"]["text"]

        rec = seen["recording"]
        assert rec["path"] == "/A001.RVF"
        assert rec["preview"] == {"src": "/A001.RVF/_PREVIEW.gif", "naturalWidth": 80, "naturalHeight": 45}
        assert rec["cells"][:4] == ["A001.RVF", "12", "yes", "320 x 180"]

        assert seen["shown"] == {"badpix": "2", "deflicker": "6000"}
        assert seen["values"] == dict(START, badpix=2, deflicker="6000")
        assert json.loads(wt.get(m, "/get_value").body) == seen["values"]

        # A frame not read before shows the deflicker change.
        after = tmp_path / "after.dng"
        shutil.copyfile(m.p("A001.RVF", "A001_000002.dng"), after)
        assert baseline_exposure(after) != 0
    for name in ("without-token", "directory", "directory-previews", "subdirectory", "missing", "recording",
                 "directory-wide", "directory-narrow"):
        assert (out / f"{name}.png").stat().st_size > 0
