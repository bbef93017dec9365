"""Scale-out: HAProxy, configured from examples/haproxy.cfg, in front of two
lumbra instances that serve the same content. Requests are spread over both
(each instance's access log shows its share); when one instance is killed
the service goes on, health checks (/healthz on each instance's admin
listener) take it out, and a restarted instance is taken back; an instance
told to stop is taken out by its 503 while it drains. HAProxy comes from scripts/install-deps.sh. Loopback only."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from archive_builders import pak_bytes
from harness import Server, curl, free_port, wait_listening

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "haproxy.cfg")

MAP = os.urandom(4000)

CONFIG = """
Listen: "127.0.0.1:{port}"
AdminListen: "127.0.0.1:%d"
LogLevel: 2
SearchPaths:
  - Match: "^/"
    Search: ['%s']
"""


def haproxy_config(front, back1, back2, admin1, admin2):
    """The example's defaults, frontend and backend with loopback ports and
    quicker checks; a global section that needs no root."""
    text = open(EXAMPLE).read()
    text = text[text.index("\ndefaults"):]
    for old, new in [("bind :80", "bind 127.0.0.1:%d" % front),
                     ("127.0.0.1:8081", "127.0.0.1:%d" % back1),
                     ("127.0.0.1:8082", "127.0.0.1:%d" % back2),
                     ("port 9091", "port %d" % admin1),
                     ("port 9092", "port %d" % admin2),
                     ("inter 2s", "inter 200ms")]:
        assert old in text, "examples/haproxy.cfg no longer has %r" % old
        text = text.replace(old, new)
    return "global\n    maxconn 200\n" + text


def served(srv, path):
    """Requests for `path` in an instance's access log (health checks are not in it)."""
    return len(re.findall(r'"GET %s HTTP/1\.1" 200 ' % re.escape(path), srv.stderr()))


def wait_until(cond, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


class HAProxy:
    def __init__(self, config_text, port):
        self.tmp = tempfile.TemporaryDirectory(prefix="lumbra-haproxy-")
        self.port = port
        cfg = os.path.join(self.tmp.name, "haproxy.cfg")
        with open(cfg, "w") as f:
            f.write(config_text)
        self.err_path = os.path.join(self.tmp.name, "stderr.log")
        self._err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(["haproxy", "-db", "-f", cfg], stdin=subprocess.DEVNULL,
                                     stdout=self._err, stderr=self._err, cwd=self.tmp.name)

    def log(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=10)
        self._err.close()
        self.tmp.cleanup()


@pytest.fixture()
def content():
    with tempfile.TemporaryDirectory(prefix="lumbra-content-") as d:
        with open(os.path.join(d, "pak0.pak"), "wb") as f:
            f.write(pak_bytes([("maps/harbour.map", MAP)]))
        yield d


def test_requests_spread_and_survive_a_killed_instance(content):
    assert shutil.which("haproxy"), "haproxy is missing: run scripts/install-deps.sh"
    admin1, admin2 = free_port(), free_port()
    one = Server(CONFIG % (admin1, content)).start()
    two = Server(CONFIG % (admin2, content)).start()
    front = free_port()
    proxy = HAProxy(haproxy_config(front, one.port, two.port, admin1, admin2), front)
    url = "http://127.0.0.1:%d/maps/harbour.map" % front
    try:
        assert wait_listening(front, proc=proxy.proc), proxy.log()
        assert wait_listening(admin1) and wait_listening(admin2)

        for _ in range(20):
            status, _, body = curl(url)
            assert (status, body) == (200, MAP)
        assert wait_until(lambda: served(one, "/maps/harbour.map") +
                          served(two, "/maps/harbour.map") == 20, 5)
        assert served(one, "/maps/harbour.map") >= 5
        assert served(two, "/maps/harbour.map") >= 5

        # A crash: no request is lost, retries go to the other instance.
        one.proc.send_signal(signal.SIGKILL)
        one.proc.wait(timeout=10)
        for _ in range(10):
            status, _, body = curl(url)
            assert (status, body) == (200, MAP)
        assert wait_until(lambda: re.search(r"lumbra1 is DOWN", proxy.log()), 10), proxy.log()
        before = served(two, "/maps/harbour.map")
        for _ in range(10):
            assert curl(url)[0] == 200
        assert wait_until(lambda: served(two, "/maps/harbour.map") == before + 10, 5)

        # The instance comes back on its address and gets its share again.
        one.stop()
        one.start()
        assert wait_until(lambda: re.search(r"lumbra1 is UP", proxy.log()), 10), proxy.log()
        for _ in range(10):
            assert curl(url)[0] == 200
        assert wait_until(lambda: served(one, "/maps/harbour.map") >= 3, 5), one.stderr()

        # A graceful stop held open by an idle client: /healthz answers 503
        # at once, so the instance is out before it is gone.
        held = socket.create_connection(("127.0.0.1", two.port))
        try:
            held.sendall(b"GET /maps/harbour.map HTTP/1.1\r\nHost: x\r\n\r\n")
            held.recv(100)
            two.proc.send_signal(signal.SIGTERM)
            assert wait_until(lambda: re.search(r"lumbra2 is DOWN", proxy.log()), 10), \
                proxy.log()
            assert two.proc.poll() is None  # still draining
            for _ in range(10):
                status, _, body = curl(url)
                assert (status, body) == (200, MAP)
        finally:
            held.close()
        assert two.proc.wait(timeout=15) == 0
    finally:
        proxy.stop()
        for srv in (one, two):
            srv.stop()
            srv.tmp.cleanup()


def test_http10_request_without_host_through_proto_h2_is_served(content):
    """HAProxy speaking HTTP/2 to lumbra (`proto h2`, prior knowledge on the
    plain port) turns an HTTP/1.0 request without Host into an HTTP/2
    request with neither :authority nor host; lumbra serves it and logs an
    empty Host."""
    assert shutil.which("haproxy"), "haproxy is missing: run scripts/install-deps.sh"
    config = CONFIG % (free_port(), content) + "PlainHTTP2: true\n"
    with Server(config) as srv:
        front = free_port()
        proxy = HAProxy("global\n    maxconn 50\ndefaults\n    mode http\n"
                        "    timeout connect 5s\n    timeout client 10s\n    timeout server 10s\n"
                        "frontend f\n    bind 127.0.0.1:%d\n    default_backend b\n"
                        "backend b\n    server s 127.0.0.1:%d proto h2\n" % (front, srv.port),
                        front)
        try:
            assert wait_listening(front, proc=proxy.proc), proxy.log()
            for _ in range(2):  # a new connection to lumbra, then a reused one
                with socket.create_connection(("127.0.0.1", front), timeout=10) as c:
                    c.sendall(b"GET /maps/harbour.map HTTP/1.0\r\n\r\n")
                    out = b""
                    while chunk := c.recv(65536):
                        out += chunk
                head, _, body = out.partition(b"\r\n\r\n")
                assert head.startswith(b"HTTP/1.1 200"), head  # HAProxy answers as 1.1
                assert body == MAP
            assert wait_until(lambda: len(re.findall(
                r'(?m)^127\.0\.0\.1:\d+  "GET /maps/harbour\.map HTTP/2\.0" 200 ',
                srv.stderr())) == 2, 10), srv.stderr()[-2000:]
        finally:
            proxy.stop()
