"""Where the web interface listens. Each mount's process runs in a network
namespace of its own (its FUSE mount stays visible here), so the default
port 8000 is free whatever else runs on the machine, and the namespace's
veth address is a non-loopback address of that machine. "Outside" is a
second namespace at the other end of the veth: another machine on the
network."""
import os

import pytest

import webtest as wt


@pytest.fixture
def netns():
    with wt.network_namespace() as ns:
        yield ns


@pytest.fixture
def source(tmp_path):
    wt.recording(tmp_path / "A.RVF", frames=3)
    return tmp_path


def inside(name):
    return wt.netns_prefix(name)


@pytest.mark.parametrize("options", [(), ("--port=",)], ids=["no port", "empty port"])
def test_default_is_loopback_port_8000(netns, source, options):
    name, outside, ns_addr = netns
    with wt.web_mount(source, None, *options, netns=name) as m:
        wt.wait_for_server("http://127.0.0.1:8000/get_value", prefix=inside(name))
        r = wt.curl("http://127.0.0.1:8000/get_value", *wt.auth(m), prefix=inside(name))
        assert r.status == 200 and r.text.startswith('{"fps": ')
        # Not on the machine's other address, from inside or from outside.
        assert wt.curl(f"http://{ns_addr}:8000/get_value", prefix=inside(name)) is None
        assert wt.curl(f"http://{ns_addr}:8000/get_value", prefix=outside) is None


def test_bare_port_number(netns, source):
    name, outside, ns_addr = netns
    with wt.web_mount(source, 8080, netns=name) as m:
        wt.wait_for_server("http://127.0.0.1:8080/get_value", prefix=inside(name))
        assert wt.curl("http://127.0.0.1:8080/get_value", *wt.auth(m), prefix=inside(name)).status == 200
        assert wt.curl("http://127.0.0.1:8000/get_value", prefix=inside(name)) is None
        assert wt.curl(f"http://{ns_addr}:8080/get_value", prefix=outside) is None


@pytest.mark.parametrize("listen", ["0.0.0.0:8000", "{ns_addr}:8000"])
def test_host_and_port_listen_there_on_purpose(netns, source, listen):
    name, outside, ns_addr = netns
    with wt.web_mount(source, listen.format(ns_addr=ns_addr), netns=name) as m:
        wt.wait_for_server(f"http://{ns_addr}:8000/get_value", prefix=outside)
        # Asked by its address from the other machine, with the token.
        r = wt.curl(f"http://{ns_addr}:8000/get_value", *wt.auth(m), prefix=outside)
        assert r.status == 200
        assert wt.curl(f"http://{ns_addr}:8000/get_value", prefix=outside).status == 403
        page = wt.curl(f"http://{ns_addr}:8000/", *wt.auth(m), prefix=outside)
        assert 'delayedsrc="A.RVF_ROWDATA.html"' in page.text


def test_ipv6_loopback(netns, source):
    name, _, _ = netns
    with wt.web_mount(source, "[::1]:8080", netns=name) as m:
        wt.wait_for_server("http://[::1]:8080/get_value", prefix=inside(name))
        assert wt.curl("http://[::1]:8080/get_value", *wt.auth(m), prefix=inside(name)).status == 200
        assert wt.curl("http://127.0.0.1:8080/get_value", prefix=inside(name)) is None


# Texts that are no address at all stop the start (tests/app); a well-formed
# address that cannot be used leaves the mount without its web interface.
@pytest.mark.parametrize("port,shown", [("nosuchhost.invalid:8080", "nosuchhost.invalid:8080"),
                                        ("192.0.2.1:8080", "192.0.2.1:8080")],
                         ids=["unknown host", "no such local address"])
def test_unusable_address_is_one_line(netns, source, port, shown):
    name, _, _ = netns
    with wt.web_mount(source, port, netns=name) as m:
        assert "A.RVF" in os.listdir(m.path)
        m.unmount()
        lines = [line for line in m.log().splitlines() if line.startswith("web_server_start")]
        assert len(lines) == 1 and lines[0].startswith(f"web_server_start: cannot listen on {shown}: "), lines
