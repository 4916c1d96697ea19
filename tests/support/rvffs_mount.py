"""Mounting RVFFS for end-to-end tests.

A mount runs the real binary with -f in the background, waits until the
mount point is live, and is always unmounted with fusermount3 -u afterwards,
also when the test fails; the process's exit is then checked.
"""
import contextlib
import os
import random
import re
import secrets
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

SOURCE_DIR = os.environ.get("RVFFS_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD_DIR = os.environ.get("RVFFS_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))


def binary(name="rvffs"):
    for candidate in (os.path.join(BUILD_DIR, name), os.path.join(BUILD_DIR, "tools", name)):
        if os.path.exists(candidate):
            return candidate
    raise FileNotFoundError(f"{name} not built in {BUILD_DIR}")


def sanitizer():
    """The sanitizers the binaries under test were built with ("" for none):
    memory figures mean little under them."""
    try:
        for line in open(os.path.join(BUILD_DIR, "CMakeCache.txt")):
            if line.startswith("RVFFS_SANITIZE:"):
                return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return ""


def peak_rss_kib(pid):
    """The process's peak resident memory (VmHWM), in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def read_whole(path, chunk=1 << 20):
    """The whole file, read unbuffered in reads of `chunk` bytes, as a
    player reads a frame."""
    with open(path, "rb", buffering=0) as f:
        parts = []
        while True:
            b = f.read(chunk)
            if not b:
                return b"".join(parts)
            parts.append(b)


def require(program, package):
    if shutil.which(program) is None:
        raise RuntimeError(f"'{program}' is missing: install the Debian package {package}")


def free_port():
    """A loopback port nothing listens on, taken below the kernel's range of
    ephemeral ports: a port from that range can become the source port of
    some other test's connection before the server binds it, and the server
    then finds it in use."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    rng = random.SystemRandom()
    for _ in range(200):
        port = rng.randrange(10000, max(low, 10001))
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def is_mounted(path):
    return subprocess.run(["mountpoint", "-q", path]).returncode == 0


class Mount:
    def __init__(self, source, mountpoint, proc, log_path, port=None, web_token=None):
        self.source = source
        self.port = port
        self.web_token = web_token
        self.path = mountpoint
        self.proc = proc
        self.log_path = log_path
        self.exit_status = None

    def printed_web_address(self):
        """The web interface's address with its token, as printed at start."""
        found = re.search(r"^RVFFS: web interface at (\S+)$", self.log(), re.M)
        return found.group(1) if found else None

    def web(self, path, data=None, timeout=30):
        """One request to the web interface on 127.0.0.1 with the mount's
        token: a GET, or a POST of the form text `data`. Returns (status,
        body)."""
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}",
                                         data=None if data is None else data.encode(),
                                         headers={"X-RVFFS-Token": self.web_token or ""})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def log(self):
        with open(self.log_path, "r", errors="replace") as f:
            return f.read()

    def p(self, *parts):
        return os.path.join(self.path, *parts)

    def unmount(self, timeout=20):
        if is_mounted(self.path):
            subprocess.run(["fusermount3", "-u", self.path], check=False)
        try:
            self.exit_status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            subprocess.run(["fusermount3", "-uz", self.path], check=False)
            self.proc.kill()
            self.exit_status = self.proc.wait()
            raise
        return self.exit_status


@contextlib.contextmanager
def mounted(source, *options, foreground=True, mountpoint=None, env=None, cwd=None, timeout=20,
            prefix=(), binary_path=None, free_web_port=True, web_token=True):
    """Mounts `source` and yields a Mount; unmounts on the way out. Unless
    the options name a port (or free_web_port is off), the web interface
    gets a free one, so that mounts of tests running side by side do not
    compete for the default. Unless the options name a token, the web
    interface gets a fresh one with --web-token (web_token=True) or makes
    its own (web_token=None), read from what it prints; m.web_token holds
    it. `prefix` is a command run in front of the binary (nsenter, say)."""
    require("fusermount3", "fuse3")
    port = None
    if free_web_port and not any(o.startswith("--port=") for o in options):
        port = free_port()
        options = (*options, f"--port={port}")
    token = None
    given = [o.split("=", 1)[1] for o in options if o.startswith("--web-token=")]
    if given:
        token = given[-1]
    elif web_token is True:
        token = secrets.token_hex(16)
        options = (*options, f"--web-token={token}")
    tmp = None
    if mountpoint is None:
        tmp = tempfile.mkdtemp(prefix="rvffs-mnt-")
        mountpoint = tmp
    # The daemon's own cache directory (indexes it cannot keep beside their
    # recordings) is the mount's, unless the test names one.
    cache_home = None
    if "XDG_CACHE_HOME" not in (env if env is not None else os.environ):
        cache_home = tempfile.mkdtemp(prefix="rvffs-cache-")
        env = {**(env if env is not None else os.environ), "XDG_CACHE_HOME": cache_home}
    log_fd, log_path = tempfile.mkstemp(prefix="rvffs-log-")
    cmd = [*prefix, binary_path or binary()]
    if foreground:
        cmd.append("-f")
    cmd += [f"--rvf-dir={source}", *options, mountpoint]
    proc = subprocess.Popen(cmd, stdout=log_fd, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            env=env, cwd=cwd)
    os.close(log_fd)
    m = Mount(source, mountpoint, proc, log_path, port, token)
    try:
        deadline = time.time() + timeout
        while not is_mounted(mountpoint):
            if proc.poll() is not None and foreground:
                raise RuntimeError(f"rvffs exited with {proc.returncode}: {m.log()}")
            if time.time() > deadline:
                raise RuntimeError(f"mount did not come up: {m.log()}")
            time.sleep(0.05)
        if web_token is None and not given:
            address = m.printed_web_address()
            m.web_token = address.rsplit("?token=", 1)[1] if address else None
        yield m
    finally:
        if m.exit_status is None:
            try:
                m.unmount()
            except Exception:
                pass
        if tmp and not is_mounted(tmp):
            os.rmdir(tmp)
        os.unlink(log_path)
        if cache_home:
            shutil.rmtree(cache_home, ignore_errors=True)
