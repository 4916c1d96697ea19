"""The web interface's endpoints through a running mount, asked with curl
and the mount's token: the settings as JSON and their changes, row data,
pages, previews, the script library, the statuses of what is not there, and
requests that try to leave the source directory or change settings from
another site."""
import io
import json
import os
import re
import shutil
import socket
import time
from pathlib import Path

import pytest
from PIL import Image

import webtest as wt

START_JSON = ('{"fps": "0.000000", "deflicker": "0", "name_scheme": 0, "badpix": 0, "chroma_smooth": 0, '
              '"stripes": 0, "fix_pattern_noise": 0, "dual_iso": 0, "hdr_interpolation_method": 0, '
              '"hdr_no_alias_map": 0, "hdr_no_fullres": 0, "timecode": 0, "proxy": 2}')
START = json.loads(START_JSON)
ODD_NAME = "Take <1> & co.RVF"


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    """The root holds A.RVF, B.rvf, clips, A.RVD and notes.txt; clips holds
    recordings with and without metadata and one with an awkward name.
    Beside the root, outside it, lies another recording."""
    top = tmp_path_factory.mktemp("web")
    src = top / "src"
    (src / "clips").mkdir(parents=True)
    wt.recording(src / "A.RVF", frames=25, fps=(25000, 1000))
    wt.recording(src / "B.rvf", frames=12, audio=False)
    (src / "A.RVD").mkdir()
    (src / "notes.txt").write_text("my notes\n")
    wt.rvfgen(src / "clips", "A001")
    wt.recording(src / "clips" / "META.RVF")
    wt.recording(src / "clips" / "NOMETA.RVF", frames=7, audio=True, metadata=False)
    wt.recording(src / "clips" / ODD_NAME, frames=30)
    (top / "secret").mkdir()
    wt.recording(top / "secret" / "outside.RVF", frames=5)
    (top / "secret" / "passwd").write_text("root:x:0:0\n")
    return src


@pytest.fixture(scope="module")
def web(source):
    with wt.serving(source) as m:
        yield m


@pytest.fixture
def fresh(source):
    """A mount of its own, for tests that change settings."""
    port = wt.free_port()
    with wt.web_mount(source, port) as m:
        wt.wait_for_server(m.url + "/get_value")
        yield m


def get_value(m):
    return json.loads(wt.get(m, "/get_value").body)


def set_value(m, query, *args):
    return wt.post(m, "/set_value" + query, *args)


def test_start_values(fresh):
    r = wt.get(fresh, "/get_value")
    assert r.status == 200
    assert r.header("content-type") == "application/json"
    assert r.text == START_JSON


def test_query_sets_only_its_fields(fresh):
    r = set_value(fresh, "?fps=23.976&dual_iso=2")
    assert r.status == 200
    assert r.text == '{"success": true}'
    assert r.header("content-type") is None
    assert get_value(fresh) == dict(START, fps="23.976000", dual_iso=2)


def test_deflicker_truncates_and_empty_values_change_nothing(fresh):
    set_value(fresh, "?deflicker=3.9&badpix=2")
    assert get_value(fresh) == dict(START, deflicker="3", badpix=2)
    set_value(fresh, "?badpix=")
    set_value(fresh, "?deflicker=&fps=")
    assert get_value(fresh) == dict(START, deflicker="3", badpix=2)


def test_form_body_without_query(fresh):
    r = set_value(fresh, "", "--data", "stripes=1&CHROMA_SMOOTH=5")
    assert r.text == '{"success": true}'
    assert get_value(fresh) == dict(START, stripes=1, chroma_smooth=5)
    # The query wins over the body.
    set_value(fresh, "?stripes=0", "--data", "stripes=1")
    assert get_value(fresh)["stripes"] == 0


# Values the command line refuses or cannot give, each with a value of
# another setting that alone would be taken: the request changes nothing.
REFUSED_VALUES = ["fps=nan", "fps=inf", "fps=-inf", "fps=1e999", "fps=NAN(123)", "fps=-1", "deflicker=-5",
                  "deflicker=inf", "deflicker=2147483648", "badpix=7", "badpix=-1", "dual_iso=99",
                  "chroma_smooth=-2147483648", "chroma_smooth=4", "stripes=2",
                  "fix_pattern_noise=-1", "hdr_interpolation_method=2", "hdr_no_alias_map=5", "hdr_no_fullres=9",
                  "badpix=99999999999999999999"]


@pytest.mark.parametrize("pair", REFUSED_VALUES)
def test_refused_values_change_nothing(fresh, pair):
    set_value(fresh, "?fps=25&deflicker=4")
    before = get_value(fresh)
    other = "stripes=1" if pair.startswith("hdr_no_fullres") else "hdr_no_fullres=1"
    for args in (("?" + other + "&" + pair,), ("", "--data", pair + "&" + other)):
        r = set_value(fresh, *args)
        assert r.status == 400, args
        assert r.header("content-type") == "application/json"
        reply = json.loads(r.body)
        assert reply["success"] is False
        assert reply["error"].startswith(pair + ": "), reply
        assert get_value(fresh) == before


def test_cross_origin_changes_are_refused(fresh):
    port = fresh.url.rsplit(":", 1)[1]
    for header in ("Origin: http://evil.example", f"Origin: http://127.0.0.1:{int(port) + 1}",
                   "Referer: http://evil.example/page.html", "Origin: null"):
        r = set_value(fresh, "?badpix=2&fps=50", "-H", header)
        assert r.status == 403, header
        r = set_value(fresh, "", "-H", header, "--data", "stripes=1")
        assert r.status == 403, header
    assert get_value(fresh) == START
    # The page's own requests name the server itself.
    r = set_value(fresh, "?badpix=2", "-H", f"Origin: http://127.0.0.1:{port}",
                  "-H", f"Referer: http://127.0.0.1:{port}/clips/")
    assert r.status == 200
    assert get_value(fresh)["badpix"] == 2


def test_fixed_paths_are_exact(web):
    # They name nothing in the source directory: a page that says so.
    for path in ("/Get_Value", "/get_value/", "/set_value/x", "/JQUERY-1.12.0.MIN.JS"):
        r = wt.get(web, path)
        assert r.status == 404
        assert r.header("content-type") == "text/html", path
        assert "Nothing here" in r.text and f"<title>{path} &middot; RVFFS</title>" in r.text
    # Repeated separators collapse before the test.
    assert wt.get(web, "//get_value").text == wt.get(web, "/get_value").text


def cells(html):
    return re.findall(r"<td>(.*?)</td>", html)


def test_row_data_with_metadata(web):
    r = wt.get(web, "/clips/META.RVF_ROWDATA.html")
    assert r.status == 200
    assert r.header("content-type") is None
    assert r.text.startswith('<td><a href="/clips/META.RVF">META.RVF</a></td>'
                             '<td><img src="#" delayedsrc="/clips/META.RVF/_PREVIEW.gif"/></td>')
    assert cells(r.text)[2:] == ["240", "yes", "8 x 8", "23.976", "00:10", "Canon EOS 5D Mark III",
                                 "012345678901", "EF50mm f/1.8 STM", "2016-02-27 09:58:53", "20ms", "800", "f/2.8"]


def test_row_data_without_metadata(web):
    r = wt.get(web, "/clips/NOMETA.RVF_ROWDATA.html")
    assert cells(r.text)[2:] == ["7", "yes"]
    assert "rvf_get_frame_headers" in web.log() or "Error reading frame headers" in web.log()


def test_suffix_tests_ignore_case(web):
    lower = wt.get(web, "/clips/A001.RVF_rowdata.html")
    assert lower.text == wt.get(web, "/clips/A001.RVF_ROWDATA.html").text
    assert lower.text.startswith('<td><a href="/clips/A001.RVF">A001.RVF</a></td>')
    assert cells(lower.text)[2:5] == ["12", "yes", "320 x 180"]
    gif = wt.get(web, "/clips/A001.RVF/_preview.GIF")
    assert gif.header("content-type") == "image/gif"


def rows(html):
    return re.findall(r"<tr class=\"(\w+)\"(?: delayedsrc=\"([^\"]*)\")?><td><a href=\"([^\"]*)\">([^<]*)</a>", html)


def test_directory_rows(web, source):
    r = wt.get(web, "/")
    assert r.status == 200
    assert r.header("content-type") == "text/html"
    assert r.header("cache-control") == "max-age=0, post-check=0, pre-check=0, no-store, no-cache, must-revalidate"
    listed = [n for n in os.listdir(source) if n in ("A.RVF", "B.rvf", "clips")]
    expected = []
    for i, name in enumerate(listed):
        kind = "odd" if i % 2 == 0 else "even"
        if name == "clips":
            expected.append((kind, "", "clips/", "clips"))
        else:
            expected.append(("delayed" + kind, name + "_ROWDATA.html", name, name))
    assert rows(r.text) == expected
    assert "notes.txt" not in r.text and "A.RVD" not in r.text
    # The template received the path and the source directory.
    assert f'<span class="source" title="Source directory">{source}</span>' in r.text


def test_recording_page(web):
    r = wt.get(web, "/clips/A001.RVF")
    assert r.status == 200
    assert '<tr><td>A001.RVF</td><td>12</td><td>yes</td><td>320 x 180</td>' in r.text
    assert '</tr></table><hr/><img src="/clips/A001.RVF/_PREVIEW.gif"/>' in r.text


def test_awkward_name_is_escaped_and_its_links_work(web):
    page = wt.get(web, "/clips/").text
    found = [row for row in rows(page) if row[3] == "Take &lt;1&gt; &amp; co.RVF"]
    assert len(found) == 1
    kind, delayedsrc, href, _ = found[0]
    assert href == "Take%20%3C1%3E%20%26%20co.RVF"
    assert "<1>" not in page
    row = wt.get(web, "/clips/" + delayedsrc).text
    assert cells(row)[2] == "30"
    assert "<a href=\"/clips/Take%20%3C1%3E%20%26%20co.RVF\">Take &lt;1&gt; &amp; co.RVF</a>" in row
    one = wt.get(web, "/clips/" + href).text
    assert "<tr><td>Take &lt;1&gt; &amp; co.RVF</td><td>30</td>" in one
    src = re.search(r'<hr/><img src="([^"]*)"', one).group(1)
    gif = wt.get(web, src)
    assert gif.header("content-type") == "image/gif"
    assert Image.open(io.BytesIO(gif.body)).n_frames == 10


def test_preview_is_the_file_systems_gif(web):
    r = wt.get(web, "/clips/A001.RVF/_PREVIEW.gif")
    assert r.status == 200 and r.header("content-type") == "image/gif"
    with open(web.p("clips", "A001.RVF", "_PREVIEW.gif"), "rb") as f:
        assert f.read() == r.body
    im = Image.open(io.BytesIO(r.body))
    assert (im.size, im.n_frames, im.info.get("loop")) == ((80, 45), 10, 0)


def test_non_recordings_are_not_found_and_write_nothing(web, source):
    for path in ("/notes.txt_ROWDATA.html", "/clips_ROWDATA.html", "/missing.RVF_ROWDATA.html",
                 "/notes.txt_PREVIEW.gif", "/A.RVD/x.RVF_ROWDATA.html", "/missing.RVF/_PREVIEW.gif",
                 "/clips/A001.RVF/A001_000000.dng_PREVIEW.gif"):
        r = wt.get(web, path)
        assert r.status == 404 and r.body == b"", path
    for path in ("/missing.RVF", "/notes.txt", "/nowhere/", "/clips/nothing/"):
        r = wt.get(web, path)
        assert r.status == 404 and "Nothing here" in r.text, path
    assert not (source / "notes.IDX").exists()
    assert not (source / "missing.IDX").exists()
    assert (source / "notes.txt").read_text() == "my notes\n"


TRAVERSALS = [
    "/../secret/",
    "/../secret/outside.RVF",
    "/../secret/outside.RVF_ROWDATA.html",
    "/../secret/outside.RVF/_PREVIEW.gif",
    "/clips/../../secret/",
    "/%2e%2e/secret/outside.RVF_ROWDATA.html",
    "/%2E%2E/%2e%2e/secret/",
    "/clips%2f..%2f..%2fsecret%2f",
    "/..%5csecret%5coutside.RVF_ROWDATA.html",
    "/\\..\\secret\\outside.RVF",
    "/./.././secret/outside.RVF/_PREVIEW.gif",
]


@pytest.mark.parametrize("path", TRAVERSALS)
def test_traversal_stays_inside(web, source, path):
    r = wt.get(web, path)
    assert r.status == 404
    # Normalised into the source directory, the path names nothing there: no
    # cells, no rows, no preview.
    assert b"<td>" not in r.body and b"root:x" not in r.body
    assert r.header("content-type") in (None, "text/html")
    assert not (source.parent / "secret" / "outside.IDX").exists()
    for line in web.log().splitlines():
        if line.startswith("webgui:"):
            assert line.split(" ", 2)[2].startswith(str(source) + "/"), line


@pytest.mark.parametrize("path", ["/%00", "/..%00/secret/", "/clips/A001.RVF%00_ROWDATA.html", "/get_value%00"])
def test_nul_byte_is_a_bad_request(web, path):
    r = wt.get(web, path)
    assert r.status == 400
    assert r.body == b""


@pytest.mark.parametrize("framing", [(), ("-H", "Transfer-Encoding: chunked")])
def test_oversized_body_is_refused(web, framing):
    r = wt.post(web, "/set_value", *framing, "--data-binary", "stripes=1&x=" + "a" * 70000)
    assert r.status == 413
    assert get_value(web)["stripes"] == 0


def test_assets_from_any_working_directory(source):
    jquery = (wt.node_modules() / "jquery" / "dist" / "jquery.min.js").read_bytes()
    template = (Path(wt.SOURCE_DIR) / "assets" / "html_template.html").read_text()
    port = wt.free_port()
    with wt.web_mount(source, port, cwd="/") as m:
        wt.wait_for_server(m.url + "/get_value")
        r = wt.get(m, "/jquery-1.12.0.min.js")
        assert r.header("content-type") == "text/javascript"
        assert r.body == jquery
        page = wt.get(m, "/clips/").text
        assert page.startswith(template[:template.index("%s")])
        assert page.endswith(template[template.rindex("%s") + 2:])


def test_missing_assets_are_named(tmp_path):
    """A binary without its assets (copied elsewhere, started in an empty
    directory) still answers: the page and the script are server errors
    that name the missing file and where it was looked for, and the loader
    reports each failed load."""
    lone = tmp_path / "bin"
    lone.mkdir()
    shutil.copy(wt.binary(), lone / "rvffs")
    src = tmp_path / "src"
    src.mkdir()
    port = wt.free_port()
    with wt.mounted_with_prefix((), str(src), f"--port={port}", cwd=str(tmp_path),
                                binary_path=str(lone / "rvffs")) as m:
        m.url = f"http://127.0.0.1:{port}"
        wt.wait_for_server(m.url + "/get_value")
        page = wt.get(m, "/")
        assert page.status == 500
        assert page.header("content-type") == "text/html"
        assert f"html_template.html was not found in {tmp_path}:{lone}/share/rvffs:" in page.text
        assert "--asset-dir" in page.text
        script = wt.get(m, "/jquery-1.12.0.min.js")
        assert script.status == 500
        assert script.text.startswith(f"A file of the program is missing: jquery-1.12.0.min.js was not found in "
                                      f"{tmp_path}:")
        # Each names the file and, first of the directories tried, the working directory.
        log = m.log()
        assert log.count(f"load_resource: fopen error: html_template.html not found in {tmp_path}:") == 1
        assert log.count(f"load_resource: fopen error: jquery-1.12.0.min.js not found in {tmp_path}:") == 1


def test_recording_address_with_a_trailing_slash(web):
    plain = wt.get(web, "/clips/A001.RVF")
    for path in ("/clips/A001.RVF/", "/clips/A001.RVF//"):
        r = wt.get(web, path)
        assert r.status == 200, path
        assert r.text == plain.text
    assert '<tr><td>A001.RVF</td><td>12</td>' in plain.text
    assert '<img src="/clips/A001.RVF/_PREVIEW.gif"/>' in plain.text
    # A folder's address keeps meaning the folder, and a missing name stays missing.
    assert 'href="A001.RVF"' in wt.get(web, "/clips/").text
    assert wt.get(web, "/clips/MISSING.RVF/").status == 404


def test_address_in_use_is_one_line_and_the_mount_works(source):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        with wt.web_mount(source, port) as m:
            assert "notes.txt" in os.listdir(m.path)
            time.sleep(0.2)
            log = [line for line in m.log().splitlines() if "web_server_start" in line]
            assert log == [f"web_server_start: cannot listen on 127.0.0.1:{port}: Address already in use"]


def test_unmount_ends_the_web_thread(source):
    port = wt.free_port()
    with wt.web_mount(source, port) as m:
        url = f"http://127.0.0.1:{port}"
        wt.wait_for_server(url + "/get_value")
        # An idle keep-alive connection, as a browser leaves one.
        idle = socket.create_connection(("127.0.0.1", port))
        idle.sendall(f"GET /get_value HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-RVFFS-Token: {m.web_token}\r\n\r\n"
                     .encode())
        idle.recv(4096)
        assert m.unmount(timeout=10) == 0
        idle.close()
    assert wt.curl(f"http://127.0.0.1:{port}/get_value") is None
