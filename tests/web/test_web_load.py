"""The web interface under load: 1,000 requests from 8 concurrent clients
to every endpoint, with the mount's token, while the mount is read. Every request is answered, and
nothing leaks: the process's open files and memory stay where they were
after a first round of the same requests."""
import os
import random
import subprocess
import threading
import urllib.error
import urllib.request

import pytest

from rvffs_mount import binary, mounted, sanitizer

REQUESTS = 1000
CLIENTS = 8


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    src = tmp_path_factory.mktemp("webload")
    (src / "clips").mkdir()
    for name, where in (("A001", src), ("A002", src / "clips")):
        subprocess.run([binary("rvfgen"), "--name", name, "--width", "320", "--height", "180",
                        "--frames", "12", str(where)], check=True, capture_output=True, timeout=300)
    (src / "notes.txt").write_text("notes")
    return src


# Each endpoint with the status it answers; the settings are changed by POST.
ENDPOINTS = {"/": 200, "/clips/": 200, "/get_value": 200, "/set_value?badpix=1": 200,
             "/set_value?badpix=0&chroma_smooth=2": 200, "/jquery-1.12.0.min.js": 200,
             "/A001.RVF_ROWDATA.html": 200, "/clips/A002.RVF_ROWDATA.html": 200, "/A001.RVF/_PREVIEW.gif": 200,
             "/clips/A002.RVF/_PREVIEW.gif": 200, "/A001.RVF": 200, "/notes.txt": 404,
             "/missing.RVF_ROWDATA.html": 404, "/../../etc/passwd": 404}


def endpoints():
    return sorted(ENDPOINTS)


def run_round(m, seed):
    rng = random.Random(seed)
    statuses = []
    lock = threading.Lock()
    per_client = REQUESTS // CLIENTS

    def client(k):
        local = random.Random(seed * 100 + k)
        for _ in range(per_client):
            path = local.choice(endpoints())
            request = urllib.request.Request(f"http://127.0.0.1:{m.port}{path}",
                                             data=b"" if path.startswith("/set_value") else None,
                                             headers={"X-RVFFS-Token": m.web_token})
            try:
                with urllib.request.urlopen(request, timeout=30) as r:
                    r.read()
                    status = r.status
            except urllib.error.HTTPError as e:
                status = e.code
            except OSError as e:
                status = f"error {e}"
            with lock:
                statuses.append((path, status))

    stop = threading.Event()

    def mount_reader():
        while not stop.is_set():
            k = rng.randrange(12)
            with open(m.p("A001.RVF", f"A001_{k:06d}.dng"), "rb") as f:
                f.read()

    reader = threading.Thread(target=mount_reader)
    reader.start()
    threads = [threading.Thread(target=client, args=(k,)) for k in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    stop.set()
    reader.join(timeout=60)
    return statuses


def process_figures(pid):
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    rss = 0
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1])
    return fds, rss


def test_thousand_requests_from_eight_clients(source, tmp_path):
    with mounted(str(source), cwd=str(tmp_path)) as m:
        first = run_round(m, 1)
        fds_before, rss_before = process_figures(m.proc.pid)
        second = run_round(m, 2)
        fds_after, rss_after = process_figures(m.proc.pid)
        for statuses in (first, second):
            assert len(statuses) == REQUESTS
            bad = [s for s in statuses if not isinstance(s[1], int)]
            assert bad == [], bad[:5]
            # Every request is answered, each with its endpoint's status.
            wrong = [(p, s) for p, s in statuses if s != ENDPOINTS[p]]
            assert wrong == [], wrong[:5]
        print(f"web load: fds {fds_before} -> {fds_after}, RSS {rss_before} -> {rss_after} KiB")
        assert fds_after <= fds_before + 2
        if not sanitizer():
            assert rss_after - rss_before < 32 * 1024
