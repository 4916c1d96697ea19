"""Network shares of a mount for end-to-end tests: a Samba server and an
nfs-ganesha server, each on a loopback port of its own, with its own
configuration, pid, state and log files in a temporary directory, started
by the test and stopped afterwards, also when the test fails. The clients
are the user-space ones (smbclient, libnfs's nfs-cp and nfs-ls), since this
kernel has no SMB or NFS client of its own."""
import contextlib
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

from rvffs_mount import SOURCE_DIR, binary, free_port, mounted, require
from test_users import as_user, made_users, shared_source


def gen(src, name, *flags, frames=4, width=320, height=180, audio="tone"):
    """A recording NAME in `src`, made by rvfgen."""
    subprocess.run([binary("rvfgen"), "--name", name, "--width", str(width), "--height", str(height),
                    "--frames", str(frames), "--audio", audio, *flags, str(src)],
                   check=True, capture_output=True, timeout=300)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def make_private(src, owner):
    """Files of `owner`'s that no other user may read: a recording SECRET
    whose files are hers alone (mode 0600), and a directory of hers (0700)
    holding notes.txt, which is returned."""
    gen(src, "SECRET", frames=2, width=64, height=32, audio="none")
    for path in Path(src).glob("SECRET.*"):
        os.chown(path, owner.pw_uid, owner.pw_gid)
        os.chmod(path, 0o600)
    private = Path(src) / "alice"
    assert as_user(owner, "sh", "-c", f"mkdir -m 700 '{private}' && echo mine > '{private}/notes.txt'").returncode == 0
    return private


@contextlib.contextmanager
def mount_to_share(source_prefix, user_prefix):
    """A source with a packed and an LZMA recording, two users, and the
    mount of it that a share exports (run by root with allow_other);
    yields (mount, source, alice, bob)."""
    tag = os.getpid() % 100000
    with shared_source(source_prefix) as (_, src):
        gen(src, "PACKED")
        gen(src, "SQUEEZE", "--lzma", audio="none")
        with made_users(f"{user_prefix}a{tag}", f"{user_prefix}b{tag}") as (alice, bob):
            with mounted(str(src), "-o", "allow_other") as m:
                yield m, src, alice, bob


def _wait_for_port(port, proc, log, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"server exited with {proc.returncode}: {log()}")
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.1)
    raise RuntimeError(f"server did not listen on port {port}: {log()}")


def _stop(proc, timeout=20):
    """Stops a server started in a session of its own: it and the children
    it forked (smbd's one per connection) share its process group."""
    if proc.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    # Children that outlived the leader keep its group id.
    for _ in range(50):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            break
        time.sleep(0.1)


def _tail(path, lines=40):
    try:
        return "\n".join(Path(path).read_text(errors="replace").splitlines()[-lines:])
    except OSError:
        return ""


def _readme_blocks():
    text = Path(SOURCE_DIR, "README.md").read_text()
    return re.findall(r"^```[^\n]*\n(.*?)^```", text, re.M | re.S)


def readme_samba_share():
    """The lines of the README's Samba share after its name and path: the
    servers here run the documented share as it stands."""
    block = next(b for b in _readme_blocks() if b.startswith("[rvf]\n"))
    return [line for line in block.splitlines()[1:] if not re.match(r"\s*path\s*=", line)]


def readme_ganesha_export():
    """The README's nfs-ganesha EXPORT block, as it stands."""
    block = next(b for b in _readme_blocks() if "\nEXPORT {" in b)
    return block[block.index("EXPORT {"):]


class Samba:
    def __init__(self, port, share, conf, log_dir):
        self.port = port
        self.share = share
        self.conf = conf
        self.log_dir = log_dir

    def log(self):
        return "\n".join(_tail(p) for p in sorted(Path(self.log_dir).glob("*")))

    def client(self, user, password, commands, timeout=300):
        """Runs smbclient's `commands` (";"-separated) on the share as
        `user`; returns the completed process (smbclient reports failed
        commands as NT_STATUS_... on its output)."""
        return subprocess.run(["smbclient", f"//127.0.0.1/{self.share}", "-p", str(self.port),
                               "-m", "SMB3", "-U", f"{user}%{password}", "-c", commands],
                              capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)

    def get(self, user, password, remote, local):
        """Copies `remote` (a path in the share, "/"-separated) to the local
        file `local`; returns the completed process."""
        remote = remote.replace("/", "\\")
        return self.client(user, password, f'get "{remote}" "{local}"')


def samba_conf(shares, port, state_dir):
    """The smb.conf of a stand-alone server on 127.0.0.1:`port` exporting
    each path of `shares` (share name to path) with the README's share
    options, with every file of its own under `state_dir`."""
    d = Path(state_dir)
    text = f"""[global]
  server role = standalone server
  smb ports = {port}
  interfaces = 127.0.0.1
  bind interfaces only = yes
  disable netbios = yes
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
  rpc start on demand helpers = no
  map to guest = never
  passdb backend = tdbsam:{d / "private" / "passdb.tdb"}
  private dir = {d / "private"}
  lock directory = {d / "lock"}
  state directory = {d / "state"}
  cache directory = {d / "cache"}
  pid directory = {d / "pid"}
  ncalrpc dir = {d / "lock" / "ncalrpc"}
  log file = {d / "log" / "log.%m"}
  log level = 1
"""
    for share, path in shares.items():
        text += "\n".join([f"\n[{share}]", f"  path = {path}", *readme_samba_share()]) + "\n"
    return text


@contextlib.contextmanager
def samba_server(path, users=(), share="rvffs"):
    """Serves `path` over SMB on a free loopback port; `users` are
    (pwd entry, password) pairs added to the server's own user database.
    Yields a Samba."""
    require("smbd", "samba")
    require("smbclient", "smbclient")
    require("smbpasswd", "samba")
    state = tempfile.mkdtemp(prefix="rvffs-smb-")
    proc = None
    try:
        for sub in ("private", "lock", "state", "cache", "pid", "log"):
            os.makedirs(os.path.join(state, sub))
        os.chmod(os.path.join(state, "private"), 0o700)
        port = free_port()
        conf = os.path.join(state, "smb.conf")
        Path(conf).write_text(samba_conf({share: path}, port, state))
        for user, password in users:
            subprocess.run(["smbpasswd", "-c", conf, "-s", "-a", user.pw_name], check=True,
                           input=f"{password}\n{password}\n", capture_output=True, text=True)
        server = Samba(port, share, conf, os.path.join(state, "log"))
        out = open(os.path.join(state, "log", "smbd.out"), "w")
        proc = subprocess.Popen(["smbd", "--foreground", "--no-process-group", f"--configfile={conf}",
                                 "--debug-stdout"], stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, start_new_session=True)
        out.close()
        _wait_for_port(port, proc, server.log)
        yield server
    finally:
        if proc is not None:
            _stop(proc)
        shutil.rmtree(state, ignore_errors=True)


class Ganesha:
    def __init__(self, port, pseudo, log_path):
        self.port = port
        self.pseudo = pseudo
        self.log_path = log_path

    def log(self):
        return _tail(self.log_path)

    def url(self, remote="", user=None):
        """A libnfs URL of `remote` (a path below the export) over NFSv4,
        sent with `user`'s uid and gid (root's when None)."""
        uid, gid = (0, 0) if user is None else (user.pw_uid, user.pw_gid)
        path = f"{self.pseudo}/{remote}".rstrip("/")
        return f"nfs://127.0.0.1{path}?version=4&nfsport={self.port}&uid={uid}&gid={gid}"

    def get(self, remote, local, user=None, timeout=300):
        """Copies `remote` to the local file `local` with nfs-cp."""
        return subprocess.run(["nfs-cp", self.url(remote, user), str(local)], capture_output=True, text=True,
                              timeout=timeout, stdin=subprocess.DEVNULL)

    def put(self, local, remote, user=None, timeout=300):
        return subprocess.run(["nfs-cp", str(local), self.url(remote, user)], capture_output=True, text=True,
                              timeout=timeout, stdin=subprocess.DEVNULL)

    def ls(self, remote="", user=None, timeout=120):
        return subprocess.run(["nfs-ls", self.url(remote, user)], capture_output=True, text=True,
                              timeout=timeout, stdin=subprocess.DEVNULL)


def ganesha_conf(exports, port, state_dir):
    """A ganesha.conf serving each path of `exports` (pseudo path to path)
    with the README's export block (NFSv4, FSAL VFS: file handles from the
    kernel's name_to_handle_at), on 127.0.0.1:`port`, with no grace period,
    no side protocols and its recovery state under `state_dir`."""
    text = f"""NFS_CORE_PARAM {{
    Protocols = 4;
    NFS_Port = {port};
    Bind_addr = 127.0.0.1;
    Enable_NLM = false;
    Enable_RQUOTA = false;
    Enable_UDP = false;
}}
NFSV4 {{
    Graceless = true;
    RecoveryBackend = fs;
    RecoveryRoot = {os.path.join(state_dir, "recovery")};
    Only_Numeric_Owners = true;
}}
NFS_KRB5 {{
    Active_krb5 = false;
}}
"""
    for export_id, (pseudo, path) in enumerate(exports.items(), start=1):
        block = readme_ganesha_export()
        for key, value in (("Export_Id", export_id), ("Path", path), ("Pseudo", pseudo)):
            block, found = re.subn(rf"^(\s*{key}\s*=\s*)[^;]*;", lambda m: f"{m.group(1)}{value};", block,
                                   count=1, flags=re.M)
            assert found, f"the README's export block has no {key}"
        text += block
    return text


@contextlib.contextmanager
def ganesha_server(path, pseudo="/rvffs"):
    """Serves `path` over NFSv4 with nfs-ganesha on a free loopback port.
    Yields a Ganesha."""
    require("ganesha.nfsd", "nfs-ganesha")
    if not any(Path(d, "libfsalvfs.so").exists() for d in ("/usr/lib/x86_64-linux-gnu/ganesha", "/usr/lib/ganesha",
                                                          "/usr/lib64/ganesha")):
        raise RuntimeError("nfs-ganesha's FSAL VFS is missing: install the Debian package nfs-ganesha-vfs")
    require("nfs-cp", "libnfs-utils")
    require("nfs-ls", "libnfs-utils")
    state = tempfile.mkdtemp(prefix="rvffs-nfs-")
    proc = None
    try:
        os.makedirs(os.path.join(state, "recovery"))
        port = free_port()
        conf = os.path.join(state, "ganesha.conf")
        Path(conf).write_text(ganesha_conf({pseudo: path}, port, state))
        log_path = os.path.join(state, "ganesha.log")
        server = Ganesha(port, pseudo, log_path)
        proc = subprocess.Popen(["ganesha.nfsd", "-F", "-f", conf, "-p", os.path.join(state, "ganesha.pid"),
                                 "-L", log_path, "-N", "NIV_EVENT"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                start_new_session=True)
        _wait_for_port(port, proc, server.log)
        # The port is open before the export is: wait until the export's
        # root can be listed.
        deadline = time.time() + 30
        while server.ls().returncode != 0:
            if proc.poll() is not None or time.time() > deadline:
                raise RuntimeError(f"the export did not come up: {server.ls().stderr}\n{server.log()}")
            time.sleep(0.2)
        yield server
    finally:
        if proc is not None:
            _stop(proc)
        shutil.rmtree(state, ignore_errors=True)
