"""Content coding of compressed archive entries (gzip member, raw deflate,
inflated) and the access log, over the real binary."""

import gzip
import os
import re
import struct
import zlib

import pytest

from archive_builders import zip_bytes
from harness import Server, curl, parse_responses
from reliability_tools import make_cert

TEXT = b"texture wall sound door " * 4000
BIG = b"".join(b"%08d line of a larger entry\n" % i for i in range(120000)) + os.urandom(200000)
STORED = b"stored member, never recoded"


def corrupt_zip():
    """A zip whose deflated member's data is replaced by an invalid block."""
    z = bytearray(zip_bytes([("bad.txt", TEXT, True)]))
    name_len, extra_len = struct.unpack("<HH", z[26:30])
    start = 30 + name_len + extra_len
    size = struct.unpack("<I", z[18:22])[0]
    z[start:start + size] = b"\xff" * size
    return bytes(z)


FILES = {
    "c/data.pkz": zip_bytes([("text/t.txt", TEXT, True), ("big.bin", BIG, True),
                             ("stored.txt", STORED, False)]),
    "c/broken.pkz": corrupt_zip(),
}

CONFIG = """
Listen: "127.0.0.1:{port}"
LogLevel: %d
SearchPaths:
  - Match: "^/"
    Search: ['{root}/c']
"""


@pytest.fixture(scope="module")
def srv():
    with Server(CONFIG % 2, files=FILES) as s:
        yield s


def stored_bytes(data):
    """The bytes Python's zipfile stores for a deflated member (same settings)."""
    c = zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def test_gzip_member_around_stored_bytes(srv):
    status, h, body = curl("-H", "Accept-Encoding: gzip, deflate", srv.url("/text/t.txt"))
    assert status == 200
    assert h["content-encoding"] == ["gzip"]
    stored = stored_bytes(TEXT)
    assert h["content-length"] == [str(len(stored) + 18)]
    assert len(body) == len(stored) + 18
    assert body[:4] == b"\x1f\x8b\x08\x00" and body[8:10] == b"\x00\x03"
    assert body[10:-8] == stored
    crc, isize = struct.unpack("<II", body[-8:])
    assert crc == zlib.crc32(TEXT) and isize == len(TEXT)
    assert gzip.decompress(body) == TEXT
    # curl's own decoder agrees
    status, _, decoded = curl("--compressed", srv.url("/text/t.txt"))
    assert status == 200 and decoded == TEXT


@pytest.mark.parametrize("accept,encoding", [
    ("GZIP", "gzip"),
    ("deflate", "deflate"),
    ("br, deflate", "deflate"),
    ("gzip;q=1.0", None),
    ("*", None),
    (None, None),
])
def test_coding_follows_accept_encoding(srv, accept, encoding):
    head = b"GET /text/t.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
    if accept is not None:
        head += b"Accept-Encoding: " + accept.encode() + b"\r\n"
    (status, h, body), = parse_responses(srv.raw(head + b"\r\n"))
    assert status == 200
    assert h.get("content-encoding") == ([encoding] if encoding else None)
    if encoding == "gzip":
        assert gzip.decompress(body) == TEXT
    elif encoding == "deflate":
        assert body == stored_bytes(TEXT)
        assert zlib.decompress(body, -15) == TEXT
    else:
        assert h["content-length"] == [str(len(TEXT))]
        assert body == TEXT


def test_large_entry_inflated(srv):
    status, h, body = curl(srv.url("/big.bin"))
    assert status == 200
    assert "content-encoding" not in h
    assert h["content-length"] == [str(len(BIG))]
    assert body == BIG


def test_head_with_gzip(srv):
    out = srv.raw(b"HEAD /text/t.txt HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n"
                  b"Connection: close\r\n\r\n")
    head, _, rest = out.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200")
    lines = head.decode("latin-1").lower().split("\r\n")
    assert "content-length: %d" % (len(stored_bytes(TEXT)) + 18) in lines
    assert "content-encoding: gzip" in lines
    assert rest == b""


def test_stored_entry_ignores_accept_encoding(srv):
    for accept in ("gzip, deflate", "deflate"):
        status, h, body = curl("-H", "Accept-Encoding: " + accept, srv.url("/stored.txt"))
        assert status == 200 and body == STORED
        assert "content-encoding" not in h


def test_corrupt_entry_ends_the_body_early_and_closes(srv):
    # The second request on the connection must not be answered: the body of
    # the first came up short, so the connection is closed.
    out = srv.raw(b"GET /bad.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                  b"GET /stored.txt HTTP/1.1\r\nHost: x\r\n\r\n")
    head, _, rest = out.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200")
    assert ("content-length: %d" % len(TEXT)) in head.decode("latin-1").lower()
    assert len(rest) < len(TEXT)
    assert b"HTTP/1.1" not in rest
    # The deflate client still gets the stored bytes as they are.
    status, h, body = curl("-H", "Accept-Encoding: deflate", srv.url("/bad.txt"))
    assert status == 200 and h["content-encoding"] == ["deflate"]
    assert body == b"\xff" * len(body) and len(body) == int(h["content-length"][0])


LINE = re.compile(r'^127\.0\.0\.1:\d+ (\S*) "([^"]*)" (-?\d+) (\S+) "([^"]*)" "([^"]*)" "([^"]*)"$')


def access_lines(server, want, timeout=10.0):
    """Access-log lines on stderr; the line is written after the body, so wait
    (bounded) until `want` of them are there."""
    def lines(text):
        return [l for l in text.splitlines() if LINE.match(l)]
    return lines(server.wait_log(lambda t: len(lines(t)) >= want, timeout))


def test_access_log_lines():
    with Server(CONFIG % 2, files=FILES) as s:
        host = "127.0.0.1:%d" % s.port
        curl("-H", "Accept-Encoding: gzip", "-A", "agent/1.0", "-e", "http://ref.example/x",
             s.url("/text/t.txt?v=1"))
        curl("-A", "", s.url("/missing.txt"))
        curl("-A", "probe", "--http1.0", s.url("/a%5Cb"))
        curl("-I", "-A", "", s.url("/big.bin"))
        lines = access_lines(s, 4)
        # Separate connections may finish their lines in any order.
        got = sorted(LINE.match(l).groups() for l in lines)
        assert got == sorted([
            (host, "GET /text/t.txt?v=1 HTTP/1.1", "200", str(len(stored_bytes(TEXT)) + 18),
             "gzip", "http://ref.example/x", "agent/1.0"),
            (host, "GET /missing.txt HTTP/1.1", "404", "0", "-", "", ""),
            (host, "GET /a%5Cb HTTP/1.0", "403", "0", "-", "", "probe"),
            (host, "HEAD /big.bin HTTP/1.1", "200", str(len(BIG)), "-", "", ""),
        ])


@pytest.mark.parametrize("level,logged", [(1, 0), (2, 1)])
def test_access_log_only_from_level_2(level, logged):
    with Server(CONFIG % level, files=FILES) as s:
        # A connection handles its requests in order and queues a request's
        # line before it reads the next one; the log's writer thread puts it
        # out a moment later. Without access log the second request's line is
        # waited for in vain (a bounded wait), then neither may be there.
        out = s.raw(b"GET /text/t.txt HTTP/1.1\r\nHost: h\r\nUser-Agent: first\r\n\r\n"
                    b"GET /missing.txt HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
        assert [r[0] for r in parse_responses(out)] == [200, 404]
        assert 'Search path for "^/":' in s.stderr()
        access_lines(s, 2, timeout=5 if logged else 1)
        first = [l for l in s.stderr().splitlines() if LINE.match(l) and l.endswith('"first"')]
        assert len(first) == logged


def test_http2_codings_and_log(tmp_path):
    cert, key = make_cert(str(tmp_path))
    config = """
Listen: ""
ListenTLS: "127.0.0.1:{tls_port}"
CertFile: "%s"
KeyFile: "%s"
LogLevel: 2
SearchPaths:
  - Match: "^/"
    Search: ['{root}/c']
""" % (cert, key)
    with Server(config, files=FILES, tls=True) as s:
        host = "127.0.0.1:%d" % s.tls_port
        url = s.url("/text/t.txt", tls=True)
        status, h, body = curl("-k", "--http2", "-H", "Accept-Encoding: gzip", url)
        assert status == 200 and h["content-encoding"] == ["gzip"]
        assert gzip.decompress(body) == TEXT
        status, h, body = curl("-k", "--http2", "-H", "Accept-Encoding: deflate", url)
        assert h["content-encoding"] == ["deflate"] and zlib.decompress(body, -15) == TEXT
        status, h, body = curl("-k", "--http2", s.url("/big.bin", tls=True))
        assert "content-encoding" not in h and body == BIG
        lines = access_lines(s, 3)
        assert sorted(LINE.match(l).groups()[:5] for l in lines) == sorted([
            (host, "GET /text/t.txt HTTP/2.0", "200", str(len(stored_bytes(TEXT)) + 18), "gzip"),
            (host, "GET /text/t.txt HTTP/2.0", "200", str(len(stored_bytes(TEXT))), "deflate"),
            (host, "GET /big.bin HTTP/2.0", "200", str(len(BIG)), "-"),
        ])
