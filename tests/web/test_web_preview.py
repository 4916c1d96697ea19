"""GIF previews are made off the web thread: while the preview of a large
recording is being made, the web interface goes on answering every other
request, and an unmount in the middle of one ends the process cleanly."""
import threading
import time
import urllib.request

import pytest

import webtest as wt


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    """A recording whose preview takes a while (ten large LZMA frames to
    decode) and a small one."""
    src = tmp_path_factory.mktemp("preview")
    wt.rf.run([wt.rf.tool("rvfgen"), "--name", "BIG", "--width", "1200", "--height", "900", "--frames", "10",
               "--lzma", "--audio", "none", str(src)])
    wt.recording(src / "A.RVF", frames=3)
    return src


def fetch(m, path, out):
    request = urllib.request.Request(m.url + path, headers={"X-RVFFS-Token": m.web_token})
    with urllib.request.urlopen(request, timeout=120) as r:
        out["status"], out["type"], out["body"] = r.status, r.headers["Content-Type"], r.read()
    out["done"] = time.monotonic()


def test_other_requests_are_answered_while_a_preview_is_made(source):
    port = wt.free_port()
    with wt.web_mount(source, port) as m:
        wt.wait_for_server(m.url + "/get_value")
        preview = {}
        worker = threading.Thread(target=fetch, args=(m, "/BIG.RVF/_PREVIEW.gif", preview))
        worker.start()
        time.sleep(0.05)
        answered_meanwhile = 0
        while worker.is_alive():
            for path in ("/get_value", "/A.RVF_ROWDATA.html"):
                r = {}
                fetch(m, path, r)
                assert r["status"] == 200
                if "done" not in preview:
                    answered_meanwhile += 1
        worker.join()
        # Requests sent after the preview's were answered before it.
        assert answered_meanwhile >= 4, answered_meanwhile
        assert (preview["status"], preview["type"]) == (200, "image/gif")
        with open(m.p("BIG.RVF", "_PREVIEW.gif"), "rb") as f:
            assert f.read() == preview["body"]


def test_unmount_while_a_preview_is_made(source):
    port = wt.free_port()
    with wt.web_mount(source, port) as m:
        wt.wait_for_server(m.url + "/get_value")
        preview = {}

        def ask():
            try:
                fetch(m, "/BIG.RVF/_PREVIEW.gif", preview)
            except OSError as e:
                preview["error"] = e
        client = threading.Thread(target=ask)
        client.start()
        time.sleep(0.2)
        assert "done" not in preview
        # The worker finishes the preview it is making, its request is
        # answered, and the process ends as usual.
        assert m.unmount(timeout=60) == 0
        client.join(timeout=60)
        assert not client.is_alive()
        assert preview.get("status") in (200, None), preview
        assert "Panic" not in m.log() and "panic" not in m.log()
