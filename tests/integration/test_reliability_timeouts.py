"""Time limits on connections: a slow request head, an idle keep-alive
connection, a silent or half-finished TLS handshake, an idle HTTP/2
connection and a client that never reads its response are each closed once
their limit (set short here) has passed, while other clients are served all
along. A slow but moving download is never cut, and with every limit at 0
an idle connection stays open as before."""

import os
import socket
import ssl
import time

import pytest

from harness import curl
from reliability_tools import (H2, SLOWDOWN, BothListeners, assert_healthy, make_cert,
                               tls_client_context, wait_for)

BIG = os.urandom(24 * 1024 * 1024 + 5)
FILES = {"files/a.txt": b"small file\n", "files/big.bin": BIG}

CONFIG = """
Listen: "127.0.0.1:{port}"
ListenTLS: "127.0.0.1:{tls_port}"
CertFile: '%(cert)s'
KeyFile: '%(key)s'
DirWhiteList: ['.']
HandshakeTimeout: 1
HeaderTimeout: 2
IdleTimeout: 1
SendTimeout: 2
SearchPaths:
  - Match: "^/"
    Search: ['{root}/files']
"""

# How long after its limit a connection may still be open: the check runs a
# few times a second, and a busy machine adds its share.
GRACE = 4.0 * SLOWDOWN


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_cert(str(tmp_path_factory.mktemp("certs")))


@pytest.fixture(scope="module")
def srv(certs):
    cert, key = certs
    with BothListeners(CONFIG % {"cert": cert, "key": key}, files=FILES, tls=True) as s:
        # The start-up probe of the TLS port ends without a handshake; its
        # line comes first, so the tests see only their own.
        wait_for(lambda: "handshake error" in s.stderr(), 5)
        yield s


def served(srv):
    status, _, body = curl(srv.url("/a.txt"), timeout=10)
    return status == 200 and body == b"small file\n"


def wait_closed(sock, limit, feed=None):
    """Seconds until the server ends `sock` (EOF or reset), reading and
    dropping whatever it sends; `feed(sock)` runs every half second (a slow
    client's next byte). None when it is still open `limit + GRACE` seconds on."""
    start = time.monotonic()
    sock.settimeout(0.5)
    while time.monotonic() - start < limit + GRACE:
        try:
            chunk = sock.recv(65536)
            if not chunk:
                return time.monotonic() - start
        except socket.timeout:
            if feed is not None:
                try:
                    feed(sock)
                except OSError:
                    return time.monotonic() - start
        except OSError:
            return time.monotonic() - start
    return None


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=5)


def half_client_hello(port):
    """A TCP connection that has sent the first half of a real ClientHello."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = tls_client_context(["http/1.1"]).wrap_bio(incoming, outgoing,
                                                    server_hostname="localhost")
    with pytest.raises(ssl.SSLWantReadError):
        obj.do_handshake()
    hello = outgoing.read()
    s = connect(port)
    s.sendall(hello[:len(hello) // 2])
    return s


# (what the client does, the limit that ends it, the port: plain or TLS)
CASES = [
    ("silent plain connection", "header", False),
    ("slow request head", "header", False),
    ("idle keep-alive", "idle", False),
    ("silent connection on the TLS port", "handshake", True),
    ("half ClientHello", "handshake", True),
]
LIMITS = {"handshake": 1, "header": 2, "idle": 1, "send": 2}


@pytest.mark.parametrize("name,limit,tls", CASES, ids=[c[0] for c in CASES])
def test_slow_or_idle_connection_is_closed_after_its_limit(srv, name, limit, tls):
    port = srv.tls_port if tls else srv.port
    log_before = len(srv.stderr())
    feed = None
    if name == "half ClientHello":
        s = half_client_hello(port)
    else:
        s = connect(port)
    if name == "slow request head":
        s.sendall(b"GET /a.txt HTTP/1.1\r\n")
        feed = lambda c: c.sendall(b"X")  # noqa: E731 - one header byte at a time
    elif name == "idle keep-alive":
        s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        got = b""
        while not got.endswith(b"small file\n"):
            got += s.recv(4096)
        assert got.startswith(b"HTTP/1.1 200")
    with s:
        # Others are served while this one waits.
        assert served(srv)
        took = wait_closed(s, LIMITS[limit], feed)
    assert took is not None, "%s still open after %ss" % (name, LIMITS[limit] + GRACE)
    assert served(srv)
    assert_healthy(srv)
    # Nothing is logged for a connection closed by a limit below LogLevel 2.
    assert srv.stderr()[log_before:] == ""


def test_idle_http2_connection_gets_goaway_then_close(srv):
    c = H2(srv.tls_port, auto_window=True)
    try:
        sid = c.request("/a.txt")
        assert c.read(until=lambda h: sid in h.ended, timeout=10)
        assert bytes(c.data[sid]) == b"small file\n"
        assert served(srv)
        c.read(timeout=LIMITS["idle"] + GRACE)
        assert c.closed, "idle HTTP/2 connection still open"
        assert c.goaway() is not None and c.goaway()[1] == 0  # NO_ERROR
    finally:
        c.close()
    assert_healthy(srv)


def test_client_that_never_reads_is_closed_after_the_send_limit(srv):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(5)
    s.connect(("127.0.0.1", srv.port))
    with s:
        s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        # Long enough for the server's buffers to fill and the limit to pass.
        time.sleep(LIMITS["send"] + GRACE)
        assert served(srv)
        got = 0
        s.settimeout(2)
        try:
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                got += len(chunk)
        except (ConnectionResetError, socket.timeout):
            pass
        assert got < len(BIG), "the stalled response was not cut"
    assert_healthy(srv)


def test_slow_but_moving_download_is_never_cut(srv):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.settimeout(10)
    s.connect(("127.0.0.1", srv.port))
    with s:
        s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = bytearray()
        start = time.monotonic()
        # About 4 MB/s: several times the send limit for the whole file,
        # with bytes taken all along; bounded in time.
        while time.monotonic() - start < 60 * SLOWDOWN:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
            time.sleep(0.015)
        took = time.monotonic() - start
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200")
    assert took > LIMITS["send"], "the download was too fast to show anything"
    assert body == BIG


def test_all_limits_at_zero_keep_the_old_behaviour(certs, tmp_path):
    cert, key = certs
    config = CONFIG % {"cert": cert, "key": key}
    for key_name in ("HandshakeTimeout", "HeaderTimeout", "IdleTimeout", "SendTimeout"):
        config = config.replace("%s: " % key_name, "%s: 0 #" % key_name)
    with BothListeners(config, files=FILES, tls=True) as srv:
        plain, tls = connect(srv.port), connect(srv.tls_port)
        with plain, tls:
            time.sleep(max(LIMITS.values()) + 1.5)
            for s in (plain, tls):
                s.settimeout(0.2)
                with pytest.raises(socket.timeout):
                    s.recv(1)  # neither data nor the end: still open
        assert_healthy(srv)


def test_prior_knowledge_port_closes_silent_and_idle_http2_connections(certs):
    cert, key = certs
    config = CONFIG % {"cert": cert, "key": key} + "PlainHTTP2: true\n"
    with BothListeners(config, files=FILES, tls=True) as srv:
        silent = connect(srv.port)
        with silent:
            took = wait_closed(silent, LIMITS["header"])
        assert took is not None, "silent connection still open"
        c = connect(srv.port)
        with c:
            c.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00")
            # The server's SETTINGS come; then, with no request, the end.
            took = wait_closed(c, LIMITS["idle"] + LIMITS["header"])
        assert took is not None, "HTTP/2 connection without a request still open"
        assert served(srv)
        assert_healthy(srv)
