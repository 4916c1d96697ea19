"""Helpers of the web interface tests: recordings with known metadata,
HTTP requests made with curl, free ports, network namespaces, and a mount
whose process runs inside one."""
import contextlib
import os
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "outputs"))
import rvf_fixture as rf  # noqa: E402
from rvffs_mount import BUILD_DIR, SOURCE_DIR, binary, free_port, is_mounted, mounted, require  # noqa: E402,F401

CURL = rf.judge("curl", "curl")


def expo(ts, iso, shutter_us):
    return rf.block(b"EXPO", ts, struct.pack("<IIIIQ", 0, iso, 0, 0, shutter_us))


def lens(ts, name, focal_length, aperture):
    body = struct.pack("<HHH", focal_length, 0, aperture) + bytes(10)
    return rf.block(b"LENS", ts, body + name.encode().ljust(32, b"\0")[:32] + bytes(32))


def recording(path, frames=240, fps=(24000, 1001), audio=True, metadata=True, camera="Canon EOS 5D Mark III",
              serial="012345678901", lens_name="EF50mm f/1.8 STM", iso=800, shutter_us=20000, aperture=280):
    """A small recording of 8x8 16-bit frames with the given metadata."""
    blocks = [rf.rvfi(0, audio_class=1 if audio else 0, fps=fps)]
    if metadata:
        blocks += [rf.rawi(1, 8, 8), rf.rtci(2, 116, 1, 27, 9, 58, 53), rf.idnt(3, camera, 0x80000285, serial),
                   expo(4, iso, shutter_us), lens(5, lens_name, 50, aperture)]
    frame = rf.frame16([3000 + k for k in range(64)])
    blocks += [rf.vidf(1000 + f * 40000, f, frame) for f in range(frames)]
    return rf.write_recording(path, [blocks])


def rvfgen(out_dir, name, *args):
    rf.run([rf.tool("rvfgen"), "--preset", "small", "--name", name, *args, str(out_dir)])
    return Path(out_dir) / f"{name}.RVF"


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")

    def header(self, name):
        return self.headers.get(name.lower())


def curl(url, *args, prefix=(), timeout=30):
    """One request with curl, the path sent as written (no dot-segment
    removal). Returns a Reply, or None when no connection could be made."""
    with tempfile.NamedTemporaryFile() as head:
        # Writable for a prefix that runs curl as another user (curl crashes
        # when it cannot open the file).
        os.chmod(head.name, 0o666)
        r = subprocess.run([*prefix, CURL, "-s", "--path-as-is", "--max-time", "20", "-D", head.name, "-o", "-",
                            *args, url], capture_output=True, timeout=timeout)
        if r.returncode in (7, 28):
            return None
        assert r.returncode == 0, f"curl {url}: exit {r.returncode} {r.stderr!r}"
        lines = Path(head.name).read_bytes().decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    return Reply(status, headers, r.stdout)


def wait_for_server(url, *args, prefix=(), timeout=10):
    """The mount is visible a moment before the web thread listens; `args`
    go to curl (a token header, say)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        reply = curl(url, *args, prefix=prefix)
        if reply is not None:
            return reply
        time.sleep(0.05)
    raise RuntimeError(f"{url} did not answer")


@contextlib.contextmanager
def serving(source):
    """A mount of `source` whose web interface answers, on a free port."""
    with web_mount(source, free_port()) as m:
        wait_for_server(m.url + "/get_value")
        yield m


@contextlib.contextmanager
def web_mount(source, port, *options, cwd=None, netns=None, web_token=True, env=None):
    """A mount with its web interface answering; with `netns`, the process
    runs in that network namespace (its mounts stay in ours). m.url is the
    server's address on 127.0.0.1 when `port` is a number; m.web_token its
    token (see rvffs_mount.mounted)."""
    prefix = netns_prefix(netns) if netns else ()
    port_options = () if port is None else (f"--port={port}",)
    with mounted_with_prefix(prefix, str(source), *port_options, *options, cwd=cwd, web_token=web_token,
                             env=env) as m:
        m.prefix = prefix
        m.url = f"http://127.0.0.1:{port}" if isinstance(port, int) else None
        yield m


def mounted_with_prefix(prefix, source, *options, cwd=None, binary_path=None, timeout=20, web_token=True, env=None,
                        mountpoint=None):
    """rvffs_mount.mounted, with a command run in front of the binary and
    the web port as the options give it."""
    return mounted(source, *options, cwd=cwd, prefix=prefix, binary_path=binary_path, timeout=timeout,
                   free_web_port=False, web_token=web_token, env=env, mountpoint=mountpoint)


def auth(m):
    """The curl arguments that send the mount's token."""
    return ("-H", f"X-RVFFS-Token: {m.web_token}")


def get(m, path, *args, **kwargs):
    """A request to the mount's web interface with its token."""
    return curl(m.url + path, *auth(m), *args, **kwargs)


def post(m, path, *args, **kwargs):
    """A POST with the token; the form body, if any, in `args` (--data)."""
    return curl(m.url + path, *auth(m), "-X", "POST", *args, **kwargs)


def netns_prefix(name):
    return ("nsenter", f"--net=/run/netns/{name}", "--")


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True)


@contextlib.contextmanager
def network_namespace():
    """Two network namespaces joined by a veth pair: one for the mount and
    one that stands for another machine on its network. Yields (name of the
    mount's namespace, prefix that runs a command on the other machine,
    address of the mount's end). Nothing is added to our own namespace: a
    browser that runs at the same time would see a new address there as a
    change of network and drop its page loads. Removed afterwards."""
    require("ip", "iproute2")
    require("nsenter", "util-linux")
    if os.geteuid() != 0:
        raise RuntimeError("network namespaces need root")
    tag = f"{os.getpid() % 100000}"
    name, peer = f"rvffs-web-{tag}", f"rvffs-peer-{tag}"
    a, b = (os.getpid() // 64) % 256, (os.getpid() % 64) * 4
    peer_addr, ns_addr = f"198.18.{a}.{b + 1}", f"198.18.{a}.{b + 2}"
    run("ip", "netns", "add", name)
    try:
        run("ip", "netns", "add", peer)
        run("ip", "-n", peer, "link", "add", "rvw0", "type", "veth", "peer", "name", "rvw1", "netns", name)
        run("ip", "-n", peer, "addr", "add", f"{peer_addr}/30", "dev", "rvw0")
        run("ip", "-n", peer, "link", "set", "rvw0", "up")
        run("ip", "-n", name, "addr", "add", f"{ns_addr}/30", "dev", "rvw1")
        run("ip", "-n", name, "link", "set", "rvw1", "up")
        for n in (name, peer):
            run("ip", "-n", n, "link", "set", "lo", "up")
        yield name, netns_prefix(peer), ns_addr
    finally:
        subprocess.run(["ip", "netns", "del", peer], capture_output=True)
        subprocess.run(["ip", "netns", "del", name], capture_output=True)


def artifact_dir():
    d = Path(BUILD_DIR) / "test-artifacts" / "web"
    d.mkdir(parents=True, exist_ok=True)
    return d


def node_modules():
    return Path(SOURCE_DIR) / "node_modules"
