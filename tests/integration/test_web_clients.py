"""What browsers, caches and proxies expect, over HTTP/1.1, HTTPS/1.1 and
HTTP/2 with curl (and HTTP/2 without TLS where PlainHTTP2 is on):
Vary on compressed entries, ContentTypes, AllowOrigin (CORS), and HTTP/2
with prior knowledge on the plain port (curl, nghttp, h2load, HAProxy).
Loopback only."""

import gzip
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import zlib

import pytest

from archive_builders import zip_bytes
from harness import Server, curl, free_port, parse_responses, raw_exchange, wait_listening
from reliability_tools import make_cert

NOTES = b"Notes for the level designers.\n" * 300
PAGE = b"<!doctype html><title>t</title><p>page</p>\n" * 50
MAP = os.urandom(3000)
LOGO = b"\x89PNG\r\n\x1a\n" + os.urandom(500)
README = b"plain readme\n"

FILES = {
    "c/web.pkz": zip_bytes([("notes.txt", NOTES, True), ("page.html", PAGE, True),
                            ("maps/E1M1.bsp", MAP, True), ("img/Logo.PNG", LOGO, False)]),
    "c/readme.txt": README,
}

BASE = """
Listen: "127.0.0.1:{port}"
ListenTLS: "127.0.0.1:{tls_port}"
CertFile: "%(cert)s"
KeyFile: "%(key)s"
DirWhiteList: ['^readme\\.txt$']
SearchPaths:
  - Match: "^/"
    Search: ['{root}/c']
"""

OCTETS = "application/octet-stream"


@pytest.fixture(scope="module")
def cert(tmp_path_factory):
    crt, key = make_cert(str(tmp_path_factory.mktemp("certs")))
    return {"cert": crt, "key": key}


def start(cert, extra=""):
    return Server(BASE % cert + extra, files=FILES, tls=True)


@pytest.fixture(scope="module")
def plain(cert):
    """No new key set."""
    with start(cert) as s:
        yield s


WEB = """
ContentTypes: default
AllowOrigin: ["https://a.example", "http://b.example:81"]
PlainHTTP2: true
"""


@pytest.fixture(scope="module")
def web(cert):
    """Every new key on."""
    with start(cert, WEB) as s:
        yield s


# How each transport reaches a server: curl arguments before the URL, and
# whether the URL is the TLS one.
TRANSPORTS = {
    "http1": (["--http1.1"], False),
    "https1": (["-k", "--http1.1"], True),
    "h2": (["-k", "--http2"], True),
    "h2c": (["--http2-prior-knowledge"], False),
}


def fetch(srv, transport, path, *headers, method=None):
    args, tls = TRANSPORTS[transport]
    extra = []
    for h in headers:
        extra += ["-H", h]
    if method:
        extra += ["-X", method]
    return curl(*args, *extra, srv.url(path, tls=tls))


def transports_of(srv_name):
    # Without PlainHTTP2 the plain port speaks HTTP/1.x only.
    return [t for t in TRANSPORTS if t != "h2c" or srv_name == "web"]


def stored(data):
    c = zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


# --- Vary: Accept-Encoding ------------------------------------------------

VARY_CASES = [
    # path, Accept-Encoding, Content-Encoding, body check, varies
    ("/notes.txt", "gzip, deflate", "gzip", lambda b: gzip.decompress(b) == NOTES, True),
    ("/notes.txt", "deflate", "deflate", lambda b: b == stored(NOTES), True),
    ("/notes.txt", None, None, lambda b: b == NOTES, True),
    ("/img/logo.png", "gzip", None, lambda b: b == LOGO, False),
    ("/readme.txt", "gzip", None, lambda b: b == README, False),
]


@pytest.mark.parametrize("srv_name", ["plain", "web"])
@pytest.mark.parametrize("path,accept,coding,check,varies", VARY_CASES)
def test_vary_accept_encoding_on_compressed_entries(request, srv_name, path, accept, coding,
                                                    check, varies):
    srv = request.getfixturevalue(srv_name)
    for t in transports_of(srv_name):
        headers = ["Accept-Encoding: " + accept] if accept else ["Accept-Encoding:"]
        status, h, body = fetch(srv, t, path, *headers)
        assert status == 200, t
        assert h.get("content-encoding") == ([coding] if coding else None), t
        assert check(body), t
        vary = [v for v in h.get("vary", []) if v != "Origin"]
        assert vary == (["Accept-Encoding"] if varies else []), t
        # The added Vary is the only new header when no new key is set.
        if srv_name == "plain":
            assert "access-control-allow-origin" not in h and "Origin" not in h.get("vary", [])


def test_vary_on_head_and_on_every_coding_raw(plain):
    """HTTP/1.1 on the wire: one Vary line beside Content-Encoding, HEAD too."""
    for method in (b"GET", b"HEAD"):
        for accept in (b"gzip", b"deflate", b"identity"):
            out = plain.raw(method + b" /notes.txt HTTP/1.1\r\nHost: x\r\nAccept-Encoding: " +
                            accept + b"\r\nConnection: close\r\n\r\n")
            head = out.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
            assert head[0] == "HTTP/1.1 200 OK"
            assert [l for l in head if l.lower().startswith("vary:")] == \
                ["Vary: Accept-Encoding"], (method, accept)


# --- ContentTypes -------------------------------------------------------------

MAPPED = """
ContentType: application/x-game-data
ContentTypes:
  .TXT: text/plain; charset=utf-8
  png: image/png
"""

TYPE_CASES = [
    # path, with no key, with `default`, with the mapping above
    ("/notes.txt", OCTETS, "text/plain; charset=utf-8", "text/plain; charset=utf-8"),
    ("/NOTES.TXT", OCTETS, "text/plain; charset=utf-8", "text/plain; charset=utf-8"),
    ("/page.html", OCTETS, "text/html; charset=utf-8", "application/x-game-data"),
    ("/img/logo.png", OCTETS, "image/png", "image/png"),
    ("/maps/e1m1.bsp", OCTETS, OCTETS, "application/x-game-data"),
    ("/readme.txt", OCTETS, "text/plain; charset=utf-8", "text/plain; charset=utf-8"),
    ("/README.TXT", OCTETS, "text/plain; charset=utf-8", "text/plain; charset=utf-8"),
]


def test_content_types_by_extension(plain, web, cert):
    with start(cert, MAPPED) as mapped:
        for srv, column in ((plain, 1), (web, 2), (mapped, 3)):
            name = ["", "plain", "web", "mapped"][column]
            for case in TYPE_CASES:
                for t in transports_of(name):
                    status, h, _ = fetch(srv, t, case[0])
                    assert status == 200, (name, case[0], t)
                    assert h["content-type"] == [case[column]], (name, case[0], t)
        # A range of a plain file carries the type in its parts.
        status, h, body = fetch(web, "http1", "/readme.txt", "Range: bytes=0-1,3-4")
        assert status == 206 and b"Content-Type: text/plain; charset=utf-8\r\n" in body


def test_bad_content_types_stop_start_up(cert):
    srv = start(cert, "ContentTypes: web\n")
    srv.expect_start = False
    with srv:
        assert srv.proc.wait(timeout=20) == 1
        assert "ContentTypes: unknown table \"web\"" in srv.stderr()


# --- AllowOrigin ------------------------------------------------------------

EXPOSED = "Content-Length, Content-Encoding, Content-Range, Accept-Ranges, ETag"

CORS_CASES = [
    # origin, method, preflight, status, Allow-Origin
    ("https://a.example", None, False, 200, "https://a.example"),
    ("http://b.example:81", None, False, 200, "http://b.example:81"),
    ("https://evil.example", None, False, 200, None),
    (None, None, False, 200, None),
    ("https://a.example", "OPTIONS", True, 204, "https://a.example"),
    ("https://evil.example", "OPTIONS", True, 204, None),
]


@pytest.mark.parametrize("origin,method,preflight,status,allowed", CORS_CASES)
def test_allow_origin_list(web, origin, method, preflight, status, allowed):
    for t in transports_of("web"):
        headers = ["Accept-Encoding: gzip"]
        if origin:
            headers.append("Origin: " + origin)
        if preflight:
            headers.append("Access-Control-Request-Method: GET")
        got, h, body = fetch(web, t, "/notes.txt", *headers, method=method)
        assert got == status, t
        assert h.get("access-control-allow-origin") == ([allowed] if allowed else None), t
        assert "Origin" in h["vary"], t
        if status == 204:
            assert body == b"" and "content-length" not in h, t
            methods = h.get("access-control-allow-methods")
            assert methods == (["GET, HEAD"] if allowed else None), t
        else:
            assert gzip.decompress(body) == NOTES, t
            assert h.get("access-control-expose-headers") == ([EXPOSED] if allowed else None)
            assert sorted(h["vary"]) == ["Accept-Encoding", "Origin"], t


def test_allow_any_origin(cert):
    with start(cert, 'AllowOrigin: "*"\n') as srv:
        for t in transports_of("any"):
            for path, origin in (("/notes.txt", "https://x.example"), ("/readme.txt", None),
                                 ("/missing", "https://x.example")):
                headers = ["Origin: " + origin] if origin else []
                got, h, _ = fetch(srv, t, path, *headers)
                assert got == (404 if path == "/missing" else 200), t
                assert h["access-control-allow-origin"] == ["*"], (t, path)
                assert "Origin" not in h.get("vary", []), (t, path)
            got, h, _ = fetch(srv, t, "/notes.txt", "Origin: https://x.example",
                              "Access-Control-Request-Method: GET", method="OPTIONS")
            assert got == 204 and h["access-control-allow-methods"] == ["GET, HEAD"], t


def test_no_allow_origin_means_no_preflight(plain):
    # Without AllowOrigin an OPTIONS request is served like any other method.
    got, h, body = curl("-X", "OPTIONS", "-H", "Origin: https://x.example", "-H",
                        "Access-Control-Request-Method: GET", plain.url("/readme.txt"))
    assert got == 200 and body == README
    assert not [k for k in h if k.startswith("access-control-")]


# --- PlainHTTP2 ---------------------------------------------------------------

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def test_plain_port_speaks_both_protocols(web):
    """HTTP/1.0, HTTP/1.1 and HTTP/2 with prior knowledge, one after the other
    on one port, every coding."""
    for accept, coding in (("gzip", "gzip"), ("deflate", "deflate"), ("", None)):
        for args in (["--http1.0"], ["--http1.1"], ["--http2-prior-knowledge"]):
            status, h, body = curl(*args, "-H", "Accept-Encoding: " + accept,
                                   web.url("/notes.txt"))
            assert status == 200 and h.get("content-encoding") == ([coding] if coding else None)
    status, h, body = curl("--http2-prior-knowledge", "-v", web.url("/maps/e1m1.bsp"))
    assert status == 200 and body == MAP


def test_preface_in_pieces_and_lookalikes(web, plain):
    # The preface a few bytes at a time still selects HTTP/2: the server's
    # SETTINGS frame comes back.
    with socket.create_connection(("127.0.0.1", web.port), timeout=5) as s:
        for i in range(0, len(PREFACE), 5):
            s.sendall(PREFACE[i:i + 5])
            time.sleep(0.02)
        s.sendall(b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")  # empty SETTINGS
        frame = b""
        while len(frame) < 9:
            chunk = s.recv(9 - len(frame))
            if not chunk:
                break
            frame += chunk
        assert len(frame) == 9 and frame[3] == 0x04, frame  # a SETTINGS frame
    # A request whose method merely begins like the preface is HTTP/1.x.
    (status, h, body), = parse_responses(raw_exchange(
        "127.0.0.1", web.port, b"PRIX /readme.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"))
    assert status == 200 and body == README
    # Without PlainHTTP2 the preface is an HTTP/1 request for version 2.0, as before.
    out = raw_exchange("127.0.0.1", plain.port, PREFACE)
    assert out.startswith(b"HTTP/1.1 505 ")


def test_nghttp_and_h2load_over_h2c(web):
    if not shutil.which("nghttp") or not shutil.which("h2load"):
        pytest.skip("nghttp2-client is not installed")
    p = subprocess.run(["nghttp", "-n", "-s", web.url("/notes.txt"), web.url("/maps/e1m1.bsp"),
                        web.url("/missing")], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=60)
    assert p.returncode == 0, p.stdout
    p = subprocess.run(["nghttp", "-v", "-H", "accept-encoding: gzip", web.url("/notes.txt")],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    out = p.stdout.decode("latin-1")
    assert p.returncode == 0 and "content-encoding: gzip" in out and "vary: " in out
    p = subprocess.run(["h2load", "-n", "300", "-c", "3", "-m", "10", "-H",
                        "accept-encoding: gzip", web.url("/notes.txt")],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    out = p.stdout.decode("latin-1")
    assert p.returncode == 0, out
    assert "300 succeeded, 0 failed, 0 errored" in out, out
    assert "status codes: 300 2xx" in out, out
    assert "h2c" in out, out


def test_haproxy_speaks_h2_to_the_backend(web):
    if not shutil.which("haproxy"):
        pytest.skip("haproxy is not installed")
    front = free_port()
    tmp = tempfile.mkdtemp(prefix="lumbra-haproxy-h2-")
    cfg = os.path.join(tmp, "haproxy.cfg")
    with open(cfg, "w") as f:
        f.write("""global
    maxconn 100
defaults
    mode http
    timeout connect 5s
    timeout client 30s
    timeout server 30s
frontend web
    bind 127.0.0.1:%d
    default_backend lumbra
backend lumbra
    server s1 127.0.0.1:%d proto h2
""" % (front, web.port))
    log = open(os.path.join(tmp, "log"), "wb")
    proc = subprocess.Popen(["haproxy", "-db", "-f", cfg], stdin=subprocess.DEVNULL,
                            stdout=log, stderr=log, cwd=tmp)
    try:
        assert wait_listening(front, proc=proc)
        url = "http://127.0.0.1:%d" % front
        for accept, check in (("gzip", lambda b: gzip.decompress(b) == NOTES),
                              ("", lambda b: b == NOTES)):
            status, h, body = curl("-H", "Accept-Encoding: " + accept, url + "/notes.txt")
            assert status == 200 and check(body)
            assert "Accept-Encoding" in h["vary"]
        for path, want in (("/maps/e1m1.bsp", MAP), ("/readme.txt", README)):
            status, _, body = curl(url + path)
            assert status == 200 and body == want
        status, _, _ = curl(url + "/missing")
        assert status == 404
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=10)
        log.close()
        shutil.rmtree(tmp, ignore_errors=True)
