"""Slow connections against the web interface, from other loopback
addresses, bounded in number and time and stopping by themselves: each
sends a request line and then one header byte now and then, never ending
its headers, and opens a new connection whenever the server closes one.
While 300 of them are kept open, the owner's requests (from 127.0.0.1,
with the token) are answered within a second: the settings, a directory
of 1,000 recordings with all its rows, a query of 500 parameters. Before
that, the per-address limit and the time a request may take to arrive are
seen from a few slow connections, and connections that send nothing are
seen to take no room at all."""
import os
import re
import selectors
import socket
import threading
import time
import urllib.error
import urllib.request

import pytest

import webtest as wt

RECORDINGS = 1000
FLOOD_CONNECTIONS = 300
FLOOD_ADDRESSES = [f"127.0.0.{10 + k}" for k in range(60)]
FLOOD_SECONDS = 12
RECONNECT_PAUSE = 1.0
MAX_OPENED = 20000
PER_ADDRESS = 8
REQUEST_SECONDS = 10


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    """1,000 recordings: links to one small recording under 1,000 names."""
    src = tmp_path_factory.mktemp("flood") / "src"
    src.mkdir()
    first = src / "R0000.RVF"
    wt.recording(first, frames=2)
    for i in range(1, RECORDINGS):
        os.link(first, src / f"R{i:04d}.RVF")
    return src


@pytest.fixture(scope="module")
def web(source):
    with wt.serving(source) as m:
        yield m


class SlowClients:
    """Connections from `addresses` (taken in turn) that send a request
    line and then a header byte every `trickle` seconds, forever; with
    `reconnect`, a connection the server closes is replaced after
    RECONNECT_PAUSE seconds (as slow-header tools do), as long as fewer
    than MAX_OPENED were opened. With `silent_for`, the connections send
    nothing for that many seconds from the start.
    Runs on its own thread until stop() or `seconds` have passed."""

    def __init__(self, port, count, addresses, seconds, reconnect, trickle=2.0, silent_for=0.0):
        self.port, self.count, self.addresses = port, count, addresses
        self.seconds, self.reconnect, self.trickle = seconds, reconnect, trickle
        self.speak_at = time.monotonic() + silent_for
        self.selector = selectors.DefaultSelector()
        self.opened = 0
        self.closed_by_server = []      # (address, seconds the connection lasted)
        self.answers = 0                # bytes ever received on a slow connection
        self.most_open = 0
        self.open = {}
        self.replacements = []          # when the next replacements are due
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=30)
        assert not self.thread.is_alive()

    def connect(self):
        address = self.addresses[self.opened % len(self.addresses)]
        self.opened += 1
        s = socket.socket()
        s.setblocking(False)
        s.bind((address, 0))
        s.connect_ex(("127.0.0.1", self.port))
        self.open[s] = {"address": address, "since": time.monotonic(), "sent": False, "next": time.monotonic()}
        self.selector.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)

    def drop(self, s, by_server):
        info = self.open.pop(s)
        self.selector.unregister(s)
        s.close()
        if by_server:
            self.closed_by_server.append((info["address"], time.monotonic() - info["since"]))
            if self.reconnect and self.opened + len(self.replacements) < MAX_OPENED:
                self.replacements.append(time.monotonic() + RECONNECT_PAUSE)

    def run(self):
        end = time.monotonic() + self.seconds
        try:
            for _ in range(self.count):
                self.connect()
            while time.monotonic() < end and not self.stopping.is_set():
                for key, events in self.selector.select(timeout=0.01 if time.monotonic() < self.speak_at else 0.1):
                    s, info = key.fileobj, self.open.get(key.fileobj)
                    if info is None:
                        continue
                    if events & selectors.EVENT_READ:
                        try:
                            data = s.recv(4096)
                        except OSError:
                            data = b""
                        if data:
                            self.answers += len(data)
                        else:
                            self.drop(s, True)
                            continue
                    if events & selectors.EVENT_WRITE and not info["sent"] and time.monotonic() >= self.speak_at:
                        try:
                            s.send(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\nX-Slow: ".encode())
                        except OSError:
                            self.drop(s, True)
                            continue
                        info["sent"] = True
                        self.selector.modify(s, selectors.EVENT_READ)
                now = time.monotonic()
                while self.replacements and self.replacements[0] <= now:
                    self.replacements.pop(0)
                    self.connect()
                for s, info in list(self.open.items()):
                    if info["sent"] and now >= info["next"]:
                        info["next"] = now + self.trickle
                        try:
                            s.send(b"x")
                        except OSError:
                            self.drop(s, True)
                self.most_open = max(self.most_open, sum(1 for i in self.open.values() if i["sent"]))
        finally:
            for s in list(self.open):
                self.drop(s, False)
            self.selector.close()

    def still_open(self, address):
        return sum(1 for i in self.open.values() if i["address"] == address)


def owner_request(m, path):
    """One request of the owner on a new connection: (status, seconds, body)."""
    request = urllib.request.Request(m.url + path, headers={"X-RVFFS-Token": m.web_token})
    start = time.monotonic()
    try:
        with urllib.request.urlopen(request, timeout=30) as r:
            body = r.read()
            status = r.status
    except urllib.error.HTTPError as e:
        body, status = e.read(), e.code
    except OSError as e:
        body, status = str(e).encode(), None
    return status, time.monotonic() - start, body


def rows(body):
    return len(re.findall(rb'<tr class="delayed(?:odd|even)" delayedsrc="R\d{4}\.RVF_ROWDATA\.html">', body))


def test_per_address_limit_and_request_time(web):
    port = int(web.url.rsplit(":", 1)[1])
    crowd = SlowClients(port, 20, ["127.0.0.200"], REQUEST_SECONDS + 4, reconnect=False).start()
    lone = SlowClients(port, 1, ["127.0.0.201"], REQUEST_SECONDS + 4, reconnect=False, trickle=0.5).start()
    try:
        time.sleep(2)
        # One address keeps at most 8 connections; the others were closed
        # at once.
        assert crowd.still_open("127.0.0.200") == PER_ADDRESS
        assert len(crowd.closed_by_server) == 20 - PER_ADDRESS
        assert all(lasted < 2 for _, lasted in crowd.closed_by_server)
        # The owner is answered meanwhile.
        status, _, _ = owner_request(web, "/get_value")
        assert status == 200
        time.sleep(REQUEST_SECONDS + 1)
        # A request still not complete after 10 s is closed, however busily
        # it trickles in; nothing was ever answered to a slow request.
        assert lone.closed_by_server and REQUEST_SECONDS - 0.5 <= lone.closed_by_server[0][1] <= REQUEST_SECONDS + 2.5
        assert crowd.still_open("127.0.0.200") == 0
        assert crowd.answers == 0 and lone.answers == 0
    finally:
        crowd.stop()
        lone.stop()


def test_connections_that_send_nothing_take_no_room(web):
    """Connections that send nothing are left to the kernel until their
    first bytes come: they neither count against a limit nor push out the
    owner's new connection, which has sent nothing either until its request
    arrives."""
    port = int(web.url.rsplit(":", 1)[1])
    crowd = SlowClients(port, 20, ["127.0.0.202"], 8, reconnect=False, silent_for=3).start()
    silent = SlowClients(port, FLOOD_CONNECTIONS, FLOOD_ADDRESSES, 8, reconnect=False, silent_for=8).start()
    try:
        time.sleep(2)
        # Twenty silent connections of one address are all still open.
        assert crowd.still_open("127.0.0.202") == 20 and crowd.closed_by_server == []
        for path in ["/get_value", "/", "/get_value"]:
            status, seconds, _ = owner_request(web, path)
            assert status == 200 and seconds < 1.0, (path, status, seconds)
        assert silent.closed_by_server == []
        # Once they speak, the server has them and the limit holds.
        time.sleep(3)
        assert crowd.still_open("127.0.0.202") == PER_ADDRESS
        assert len(crowd.closed_by_server) == 20 - PER_ADDRESS
    finally:
        crowd.stop()
        silent.stop()


def test_owner_is_answered_during_a_flood(web):
    port = int(web.url.rsplit(":", 1)[1])
    many = "&".join(f"p{i}={i}" for i in range(500))
    flood = SlowClients(port, FLOOD_CONNECTIONS, FLOOD_ADDRESSES, FLOOD_SECONDS, reconnect=True).start()
    seen = []
    try:
        time.sleep(1)
        end = time.monotonic() + FLOOD_SECONDS - 2
        k = 0
        while time.monotonic() < end:
            path = ["/get_value", "/", f"/?{many}"][k % 3]
            status, seconds, body = owner_request(web, path)
            seen.append((path[:12], status, seconds, rows(body) if path != "/get_value" else None,
                         body[:80] if status is None else b""))
            k += 1
            time.sleep(0.2)
    finally:
        flood.stop()
    # The flood filled the server: every slot it could have was taken, and
    # the server kept closing its connections to make room.
    assert flood.opened >= FLOOD_CONNECTIONS
    assert flood.most_open >= 64, flood.most_open
    assert len(flood.closed_by_server) >= FLOOD_CONNECTIONS - 64
    assert len(seen) >= 20
    slow = [s for s in seen if s[1] != 200 or s[2] >= 1.0]
    assert slow == [], slow[:5]
    assert all(s[3] == RECORDINGS for s in seen if s[3] is not None)
    print(f"flood: {flood.opened} connections opened, {len(flood.closed_by_server)} closed by the server; "
          f"owner: {len(seen)} requests, slowest {max(s[2] for s in seen):.3f} s")
