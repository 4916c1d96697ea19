"""Installing: `cmake --install` into a scratch prefix, and the Debian
package that `cpack -G DEB` makes, judged by dpkg-deb, dpkg and man, then
unpacked with dpkg -x. Each installed binary mounts a recording from another
working directory and serves its web page from its own share directory."""
import gzip
import os
import re
import subprocess
import sys

import pytest

from rvffs_mount import BUILD_DIR, binary, free_port, mounted, require

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "web"))
import webtest as wt  # noqa: E402

INSTALLED = {"bin/rvffs", "share/rvffs/html_template.html", "share/rvffs/jquery-1.12.0.min.js",
             "share/man/man1/rvffs.1.gz"}


def files_under(root):
    return {os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs}


def check_page_served(exe, share, tmp_path):
    """Mounts with `exe` from a working directory without the page's files:
    the page and the script library come from `share`."""
    src, elsewhere = tmp_path / "recordings", tmp_path / "elsewhere"
    src.mkdir()
    elsewhere.mkdir()
    wt.recording(src / "A.RVF", frames=3)
    port = free_port()
    with mounted(str(src), f"--port={port}", binary_path=exe, cwd=str(elsewhere)) as m:
        assert "A.RVF" in os.listdir(m.path)
        token = ("-H", f"X-RVFFS-Token: {m.web_token}")
        page = wt.wait_for_server(f"http://127.0.0.1:{port}/", *token)
        assert page.status == 200 and 'delayedsrc="A.RVF_ROWDATA.html"' in page.text
        script = wt.curl(f"http://127.0.0.1:{port}/jquery-1.12.0.min.js", *token)
        with open(os.path.join(share, "jquery-1.12.0.min.js"), "rb") as f:
            assert script.status == 200 and script.body == f.read()


def test_install_into_a_prefix(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", str(prefix)], check=True, capture_output=True)
    assert files_under(prefix) == INSTALLED
    check_page_served(str(prefix / "bin" / "rvffs"), str(prefix / "share" / "rvffs"), tmp_path)


def test_missing_page_file_is_named(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", str(prefix)], check=True, capture_output=True)
    os.unlink(prefix / "share" / "rvffs" / "html_template.html")
    src, elsewhere = tmp_path / "recordings", tmp_path / "elsewhere"
    src.mkdir()
    elsewhere.mkdir()
    port = free_port()
    with mounted(str(src), f"--port={port}", binary_path=str(prefix / "bin" / "rvffs"), cwd=str(elsewhere)) as m:
        wt.wait_for_server(f"http://127.0.0.1:{port}/", "-H", f"X-RVFFS-Token: {m.web_token}")
        m.unmount()
        lines = [line for line in m.log().splitlines() if line.startswith("load_resource")]
    bin_dir = prefix / "bin"
    tried = f"{elsewhere}:{bin_dir}/share/rvffs:{bin_dir}/../share/rvffs:"
    assert lines and lines[0].startswith(f"load_resource: fopen error: html_template.html not found in {tried}")


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    require("dpkg-deb", "dpkg")
    require("cpack", "cmake")
    out = tmp_path_factory.mktemp("package")
    subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", str(out)],
                   check=True, capture_output=True, cwd=BUILD_DIR)
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    assert len(debs) == 1, debs
    return out / debs[0]


def cmake_version():
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
        return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(\S+)$", f.read(), re.M)[1]


def test_package_contents_and_dependencies(package):
    listing = subprocess.run(["dpkg-deb", "-c", str(package)], check=True, capture_output=True, text=True).stdout
    files = {line.split()[-1] for line in listing.splitlines() if not line.startswith("d")}
    assert files == {f"./usr/{f}" for f in INSTALLED}
    info = subprocess.run(["dpkg", "-I", str(package)], check=True, capture_output=True, text=True).stdout
    fields = dict(re.findall(r"^ ([A-Z][A-Za-z-]+): (.*)$", info, re.M))
    assert fields["Package"] == "rvffs"
    assert fields["Version"] == cmake_version()
    depends = {d.split()[0] for d in fields["Depends"].split(", ")}
    # The FUSE tools, and the packages of the libraries the binary links.
    assert {"fuse3", "libfuse3-3", "libmicrohttpd12", "liblzma5", "libc6", "libstdc++6"} <= depends


def test_unpacked_package_mounts_and_serves_its_page(package, tmp_path):
    root = tmp_path / "root"
    subprocess.run(["dpkg", "-x", str(package), str(root)], check=True)
    exe = str(root / "usr" / "bin" / "rvffs")
    version = subprocess.run([exe, "--version"], capture_output=True, text=True)
    assert version.returncode == 0
    assert version.stdout == subprocess.run([binary(), "--version"], capture_output=True, text=True).stdout
    check_page_served(exe, str(root / "usr" / "share" / "rvffs"), tmp_path)


def test_manual_page(package, tmp_path):
    """man renders the packaged page; it names every option of --help, the
    fstab line and the web interface."""
    require("man", "man-db")
    root = tmp_path / "root"
    subprocess.run(["dpkg", "-x", str(package), str(root)], check=True)
    page = root / "usr" / "share" / "man" / "man1" / "rvffs.1.gz"
    assert gzip.decompress(page.read_bytes()).startswith(b".TH RVFFS 1 ")
    r = subprocess.run(["man", "-l", str(page)], capture_output=True, text=True, env=dict(os.environ, MANWIDTH="100"))
    assert r.returncode == 0 and r.stderr == ""
    text = re.sub(r"\s+", " ", r.stdout)
    help_text = subprocess.run([binary(), "--help"], capture_output=True, text=True).stdout.split("FUSE options:")[0]
    options = re.findall(r"^    (--[a-z0-9-]+)", help_text, re.M)
    assert len(options) == 30
    missing = [o for o in options if o not in text]
    assert missing == []
    assert "fuse.rvffs allow_other,noauto 0 0" in text
    assert "WEB INTERFACE" in text and "http://127.0.0.1:8000/" in text
