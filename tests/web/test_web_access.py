"""Who the web interface answers, through a running mount asked with curl:
the token printed at start and kept in a file only the user can read, the
token by header, cookie or query on every endpoint, wrong tokens, foreign
Host and Origin headers, settings changed only by POST, and the check
turned off on purpose."""
import json
import os
import re
import stat
import subprocess

import pytest

import webtest as wt

START = {"fps": "0.000000", "deflicker": "0", "name_scheme": 0, "badpix": 0, "chroma_smooth": 0, "stripes": 0,
         "fix_pattern_noise": 0, "dual_iso": 0, "hdr_interpolation_method": 0, "hdr_no_alias_map": 0,
         "hdr_no_fullres": 0, "timecode": 0, "proxy": 2}


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    src = tmp_path_factory.mktemp("access") / "src"
    (src / "clips").mkdir(parents=True)
    wt.recording(src / "A.RVF", frames=5)
    wt.recording(src / "clips" / "B.RVF", frames=3)
    return src


@pytest.fixture(scope="module")
def web(source):
    with wt.serving(source) as m:
        yield m


# Every endpoint, how it is asked, and its status with the token.
ENDPOINTS = [
    ("GET", "/", 200),
    ("GET", "/clips/", 200),
    ("GET", "/A.RVF", 200),
    ("GET", "/get_value", 200),
    ("GET", "/A.RVF_ROWDATA.html", 200),
    ("GET", "/clips/B.RVF/_PREVIEW.gif", 200),
    ("GET", "/jquery-1.12.0.min.js", 200),
    ("GET", "/missing/", 404),
    ("POST", "/set_value?name_scheme=0", 200),
]


def ask(m, method, path, *args):
    return wt.curl(m.url + path, "-X", method, *args)


def wrong_tokens(token):
    return [token[:-1] + ("0" if token[-1] != "0" else "1"), token[:-1], token + "0", token.upper(),
            "0" * len(token), ""]


def cookie_name(m):
    """The token's cookie is named after the mount's port."""
    return "rvffs_token_" + m.url.rsplit(":", 1)[1]


@pytest.mark.parametrize("method,path,status", ENDPOINTS, ids=[e[1] for e in ENDPOINTS])
def test_every_endpoint_needs_the_token(web, method, path, status):
    token = web.web_token
    name = cookie_name(web)
    # Without it, or with a wrong one in any of the three places: refused,
    # with a page that says how to get in.
    refusals = [()]
    for wrong in wrong_tokens(token):
        refusals += [("-H", f"X-RVFFS-Token: {wrong}"), ("-H", f"Cookie: {name}={wrong}")]
    # The right token under another mount's cookie name, or the name without a port.
    refusals += [("-H", f"Cookie: rvffs_token={token}"), ("-H", f"Cookie: {name}0={token}")]
    for args in refusals:
        r = ask(web, method, path, *args)
        assert r.status == 403, (args, r.status)
        assert "X-RVFFS-Token" in r.text and "?token=" in r.text
        assert r.header("set-cookie") is None
    sep = "&" if "?" in path else "?"
    r = ask(web, method, f"{path}{sep}token={wrong_tokens(token)[0]}")
    assert r.status == 403

    # The header and the cookie.
    for args in (("-H", f"X-RVFFS-Token: {token}"), ("-H", f"Cookie: theme=dark; {name}={token}")):
        r = ask(web, method, path, *args)
        assert r.status == status, args
        assert r.header("set-cookie") is None

    # The query: a GET is sent on to the same address without the token, and
    # the answer sets the cookie; a POST is answered, and sets it too.
    r = ask(web, method, f"{path}{sep}token={token}")
    assert r.header("set-cookie") == f"{name}={token}; HttpOnly; SameSite=Strict; Path=/"
    if method == "GET":
        assert r.status == 303 and r.body == b""
        assert r.header("location") == path
    else:
        assert r.status == status


def test_the_redirect_keeps_the_other_parameters(web, tmp_path):
    r = wt.curl(web.url + f"/clips//?from=0&token={web.web_token}&x=%3Cy%3E")
    assert r.status == 303
    assert r.header("location") == "/clips/?from=0&x=%3Cy%3E"
    # curl's cookie store takes the cookie and sends it on.
    jar = tmp_path / "cookies"
    wt.curl(web.url + f"/?token={web.web_token}", "-c", str(jar))
    r = wt.curl(web.url + "/", "-b", str(jar))
    assert r.status == 200 and 'delayedsrc="A.RVF_ROWDATA.html"' in r.text


@pytest.mark.parametrize("host,status", [
    ("127.0.0.1:{port}", 200), ("localhost:{port}", 200), ("127.3.4.5:{port}", 200), ("[::1]:{port}", 200),
    ("rebind.attacker.example:{port}", 403), ("rebind.attacker.example", 403), ("127.0.0.1:{other}", 403),
    ("127.0.0.1", 403), ("127.0.0.1.attacker.example:{port}", 403), ("10.1.2.3:{port}", 403),
])
def test_only_loopback_host_names(web, host, status):
    port = int(web.url.rsplit(":", 1)[1])
    h = host.format(port=port, other=port + 1)
    r = wt.get(web, "/get_value", "-H", f"Host: {h}")
    assert r.status == status, h
    if status == 403:
        assert '"fps"' not in r.text


def test_get_never_changes_settings(web):
    for method in ("GET", "HEAD"):
        args = ("-I",) if method == "HEAD" else ()
        r = wt.get(web, "/set_value?dual_iso=2&badpix=2", *args)
        assert r.status == 405
        assert r.header("allow") == "POST"
    assert json.loads(wt.get(web, "/get_value").body) == START


def test_foreign_origin_is_refused_even_with_the_cookie(web):
    port = web.url.rsplit(":", 1)[1]
    cookie = ("-H", f"Cookie: {cookie_name(web)}={web.web_token}")
    for origin in (f"http://127.0.0.2:{port}", "http://rebind.attacker.example", "null"):
        r = ask(web, "POST", "/set_value", *cookie, "-H", f"Origin: {origin}", "--data", "dual_iso=2")
        assert r.status == 403, origin
    assert json.loads(wt.get(web, "/get_value").body) == START


def test_the_readme_example_changes_a_setting(source):
    port = wt.free_port()
    with wt.web_mount(source, port) as m:
        wt.wait_for_server(m.url + "/get_value")
        r = wt.curl(f"http://127.0.0.1:{port}/set_value", "-d", "badpix=1", "-H", f"X-RVFFS-Token: {m.web_token}")
        assert (r.status, r.text) == (200, '{"success": true}')
        r = wt.curl(f"http://127.0.0.1:{port}/get_value", "-H", f"X-RVFFS-Token: {m.web_token}")
        assert json.loads(r.body) == dict(START, badpix=1)


@pytest.mark.parametrize("place", ["runtime", "cache"])
def test_printed_token_and_its_file(source, tmp_path, place):
    home = tmp_path / "home"
    home.mkdir()
    env = {k: v for k, v in os.environ.items() if k != "XDG_RUNTIME_DIR"}
    env["HOME"] = str(home)
    if place == "runtime":
        runtime = tmp_path / "run"
        runtime.mkdir(mode=0o700)
        env["XDG_RUNTIME_DIR"] = str(runtime)
        directory = runtime / "rvffs"
    else:
        directory = home / ".cache" / "rvffs"
    port = wt.free_port()
    with wt.web_mount(source, port, web_token=None, env=env) as m:
        wt.wait_for_server(m.url + "/get_value")
        lines = [line for line in m.log().splitlines() if "token" in line]
        assert len(lines) == 1
        assert re.fullmatch(rf"RVFFS: web interface at http://127\.0\.0\.1:{port}/\?token=[0-9a-f]{{64}}", lines[0])
        token = m.web_token
        token_file = directory / f"{port}.token"
        assert token_file.read_text() == token + "\n"
        # The process runs with a file-creation mask of 0; the modes are set.
        assert stat.S_IMODE(directory.stat().st_mode) == 0o700
        assert stat.S_IMODE(token_file.stat().st_mode) == 0o600
        assert token_file.stat().st_uid == os.geteuid()
        assert wt.curl(m.url + "/get_value", "-H", f"X-RVFFS-Token: {token_file.read_text().strip()}").status == 200
        assert str(token_file) in wt.curl(m.url + "/").text
        m.unmount()
    # Gone with the mount.
    assert not token_file.exists()


def test_given_token_and_two_mounts(source, tmp_path):
    env = dict(os.environ, XDG_RUNTIME_DIR=str(tmp_path))
    os.chmod(tmp_path, 0o700)
    ports = [wt.free_port(), wt.free_port()]
    with wt.web_mount(source, ports[0], "--web-token=script-token_1", env=env) as a, \
            wt.web_mount(source, ports[1], web_token=None, env=env) as b:
        for m in (a, b):
            wt.wait_for_server(m.url + "/get_value")
        assert a.web_token == "script-token_1"
        assert (tmp_path / "rvffs" / f"{ports[0]}.token").read_text() == "script-token_1\n"
        assert wt.get(a, "/get_value").status == 200
        # One mount's token does not open the other.
        assert wt.curl(b.url + "/get_value", "-H", "X-RVFFS-Token: script-token_1").status == 403
        assert wt.get(b, "/get_value").status == 200


def test_two_mounts_keep_their_own_cookies(source, tmp_path):
    """A browser keeps cookies per host, not per port, and sends each mount
    every cookie of 127.0.0.1: each mount's cookie has a name of its own, so
    the second sign-in does not replace the first one's cookie."""
    jar = tmp_path / "cookies"
    ports = [wt.free_port(), wt.free_port()]
    with wt.web_mount(source, ports[0]) as a, wt.web_mount(source, ports[1]) as b:
        for m in (a, b):
            wt.wait_for_server(m.url + "/get_value")
            r = wt.curl(m.url + f"/?token={m.web_token}", "-b", str(jar), "-c", str(jar))
            assert r.status == 303
        for m in (a, b):
            r = wt.curl(m.url + "/get_value", "-b", str(jar))
            assert r.status == 200, m.url
            assert json.loads(r.body) == START
        names = sorted(line.split("\t")[5] for line in jar.read_text().splitlines()
                       if line.strip() and (not line.startswith("#") or line.startswith("#HttpOnly_")))
        assert names == sorted(f"rvffs_token_{p}" for p in ports)


def test_empty_token_turns_the_check_off_with_a_warning(source, tmp_path):
    env = dict(os.environ, XDG_RUNTIME_DIR=str(tmp_path))
    port = wt.free_port()
    with wt.web_mount(source, port, "--web-token=", env=env) as m:
        wt.wait_for_server(m.url + "/get_value")
        assert "RVFFS: --web-token= is empty: the web interface answers every request without a token\n" in m.log()
        assert "?token=" not in m.log()
        assert wt.curl(m.url + "/get_value").status == 200
        assert wt.curl(m.url + "/").status == 200
        # The other rules still hold.
        assert wt.curl(m.url + "/set_value?badpix=1").status == 405
        assert wt.curl(m.url + "/get_value", "-H", "Host: rebind.attacker.example").status == 403
        assert wt.curl(m.url + "/set_value", "-d", "badpix=1").status == 200
        assert not (tmp_path / "rvffs" / f"{port}.token").exists()


@pytest.mark.parametrize("value", ["a b", "x;y", "a" * 257, "t%41"])
def test_unusable_given_token_stops_the_start(source, tmp_path, value):
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    r = subprocess.run([wt.binary(), "-f", f"--rvf-dir={source}", f"--port={wt.free_port()}", f"--web-token={value}",
                        str(mnt)], capture_output=True, text=True, timeout=30)
    assert r.returncode == 1
    assert r.stderr == "RVFFS: --web-token takes 1 to 256 letters, digits and - . _ ~\n"
    assert not wt.is_mounted(str(mnt))
