"""HTTP/1.x behaviour of the server: persistence, pipelining, framing,
refusals of malformed requests, the router's redirects, request bodies that
are skipped, body streaming, and listener start-up failures."""

import email.utils
import gzip
import hashlib
import io
import os
import re
import resource
import socket
import struct
import subprocess
import time
import zipfile
import zlib
from datetime import datetime, timezone

import pytest

from harness import LUMBRA_BIN, Server, curl, run_once

MAX_HEAD = (1 << 20) + 4096

CONFIG = """
Listen: "127.0.0.1:{port}"
LogLevel: 2
DirWhiteList: ['.']
SearchPaths:
  - Match: "^/"
    Search: ['{root}/files']
"""

BIG = os.urandom(5 * 1024 * 1024 + 123)
INFLATED = b"".join(b"line %06d of text that compresses well\n" % i for i in range(20000))


def make_pak(entries):
    """entries: [(name, data)] -> PACK archive bytes, directory at the end."""
    blob = b""
    offsets = []
    for _, data in entries:
        offsets.append(12 + len(blob))
        blob += data
    directory = b""
    for (name, data), off in zip(entries, offsets):
        directory += name.encode().ljust(56, b"\0") + struct.pack("<II", off, len(data))
    return b"PACK" + struct.pack("<II", 12 + len(blob), len(directory)) + blob + directory


def make_pkz(members):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data in members:
            z.writestr(name, data, compress_type=zipfile.ZIP_DEFLATED)
    return buf.getvalue()


def fixture_files():
    files = {"files/a.txt": b"hello\n", "files/big.bin": BIG,
             "files/data.pak": make_pak([("inpak.txt", b"from the pak\n")]),
             "files/text.pkz": make_pkz([("inflated.txt", INFLATED)])}
    for i in range(20):
        files["files/f%d.txt" % i] = ("file number %d\n" % i).encode()
    return files


@pytest.fixture(scope="module")
def srv():
    with Server(CONFIG, files=fixture_files()) as s:
        yield s


# --- raw socket helpers -----------------------------------------------------

class Conn:
    """One client connection that reads responses one at a time."""

    def __init__(self, port, host="127.0.0.1", timeout=10.0):
        fam = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.s = socket.socket(fam, socket.SOCK_STREAM)
        self.s.settimeout(timeout)
        self.s.connect((host, port))
        self.buf = b""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.s.close()

    def send(self, data):
        self.s.sendall(data)

    def _fill(self):
        chunk = self.s.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.buf += chunk

    def response(self, head_request=False):
        """Reads one response; returns (status, headers, body)."""
        for _ in range(100000):
            if b"\r\n\r\n" in self.buf:
                break
            self._fill()
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers.setdefault(k.strip().lower(), []).append(v.strip())
        n = 0 if head_request else int(headers.get("content-length", ["0"])[0])
        for _ in range(100000):
            if len(self.buf) >= n:
                break
            self._fill()
        body, self.buf = self.buf[:n], self.buf[n:]
        return status, headers, body, lines[0]

    def closed(self):
        """True when the server has closed (EOF, nothing else pending)."""
        try:
            for _ in range(1000):
                chunk = self.s.recv(65536)
                if not chunk:
                    return True
                self.buf += chunk
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
        return False


def exchange(port, data, host="127.0.0.1", timeout=10.0):
    """Sends `data`, reads until the server closes. Returns (bytes, closed)."""
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(fam, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect((host, port))
        s.sendall(data)
        out = b""
        try:
            for _ in range(100000):
                chunk = s.recv(65536)
                if not chunk:
                    return out, True
                out += chunk
        except socket.timeout:
            return out, False
        return out, False


def get(path, extra=""):
    return ("GET %s HTTP/1.1\r\nHost: test\r\n%s\r\n" % (path, extra)).encode()


# --- persistence and pipelining ---------------------------------------------

def test_keep_alive_serves_several_requests_on_one_connection(srv):
    with Conn(srv.port) as c:
        for path, body in [("/a.txt", b"hello\n"), ("/missing", b""), ("/f3.txt", b"file number 3\n")]:
            c.send(get(path))
            status, headers, got, _ = c.response()
            assert status == (404 if path == "/missing" else 200)
            assert got == body
            assert "connection" not in headers


def test_404_has_content_length_zero_and_keeps_the_connection(srv):
    with Conn(srv.port) as c:
        c.send(get("/nothing-here"))
        status, headers, body, _ = c.response()
        assert status == 404
        assert headers["content-length"] == ["0"]
        assert "content-type" not in headers
        c.send(get("/a.txt"))
        assert c.response()[0] == 200


def test_pipelined_requests_are_answered_in_order(srv):
    paths = ["/f%d.txt" % i for i in range(20)]
    paths[5] = "/missing"
    paths[9] = "/f9.txt/../f9.txt"  # answered by the router with 301
    data = b"".join(get(p) for p in paths)
    with Conn(srv.port) as c:
        c.send(data)
        for i, p in enumerate(paths):
            status, headers, body, _ = c.response()
            if i == 5:
                assert status == 404
            elif i == 9:
                assert status == 301
                assert headers["location"] == ["/f9.txt"]
            else:
                assert status == 200
                assert body == ("file number %d\n" % i).encode()
        c.send(get("/a.txt"))
        assert c.response()[2] == b"hello\n"


def test_request_split_over_several_writes(srv):
    with Conn(srv.port) as c:
        c.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        data = get("/a.txt")
        for piece in (data[:3], data[3:17], data[17:-1], data[-1:]):
            c.send(piece)
            time.sleep(0.05)
        status, _, body, _ = c.response()
        assert (status, body) == (200, b"hello\n")


def test_line_end_variants_and_leading_empty_lines(srv):
    cases = [
        b"GET /a.txt HTTP/1.1\nHost: x\n\n",
        b"\r\n\r\nGET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET /a.txt HTTP/1.1\r\nHost: x\n\r\n",
    ]
    for data in cases:
        with Conn(srv.port) as c:
            c.send(data)
            status, _, body, _ = c.response()
            assert (status, body) == (200, b"hello\n"), data


def test_http10_keep_alive_only_when_asked(srv):
    with Conn(srv.port) as c:
        c.send(b"GET /a.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
        status, headers, body, line = c.response()
        assert status == 200 and body == b"hello\n"
        assert headers["connection"] == ["keep-alive"]
        c.send(b"GET /f1.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n")
        status, headers, body, _ = c.response()
        assert body == b"file number 1\n"
        assert headers["connection"] == ["keep-alive"]
        c.send(b"GET /f2.txt HTTP/1.0\r\n\r\n")
        status, headers, body, _ = c.response()
        assert body == b"file number 2\n"
        assert "connection" not in headers
        assert c.closed()


def test_http11_connection_close_from_the_client(srv):
    with Conn(srv.port) as c:
        c.send(get("/a.txt", "Connection: close\r\n") + get("/f1.txt"))
        status, headers, body, _ = c.response()
        assert (status, body) == (200, b"hello\n")
        assert headers["connection"] == ["close"]
        assert c.closed()
        assert c.buf == b""  # the pipelined second request is not answered


def test_curl_reuses_the_connection(srv):
    p = subprocess.run(
        ["curl", "-sS", "-v", "-o", "/dev/null", "-o", "/dev/null",
         srv.url("/a.txt"), srv.url("/f1.txt")],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    err = p.stderr.decode()
    assert p.returncode == 0, err
    assert "Re-using existing connection" in err or "Reusing existing connection" in err
    status, headers, body = curl("-0", "-H", "Connection: keep-alive", srv.url("/a.txt"))
    assert (status, body) == (200, b"hello\n")


# --- server-made headers ----------------------------------------------------

def test_date_on_every_response_and_no_server_header(srv):
    with Conn(srv.port) as c:
        c.send(get("/a.txt") + get("/missing") + get("/a//b") +
               b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n")
        for _ in range(4):
            status, headers, _, _ = c.response()
            assert "server" not in headers
            assert len(headers["date"]) == 1
            date = headers["date"][0]
            assert re.fullmatch(r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|"
                                r"Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT", date), date
            when = email.utils.parsedate_to_datetime(date)
            assert abs((datetime.now(timezone.utc) - when).total_seconds()) < 120
    out, closed = exchange(srv.port, b"GET / HTTP/1.1\r\n\r\n")
    assert b"\r\nDate: " in out and b"Server:" not in out


def test_status_line_and_head(srv):
    with Conn(srv.port) as c:
        c.send(b"HEAD /big.bin HTTP/1.1\r\nHost: x\r\n\r\n" + get("/a.txt"))
        status, headers, body, line = c.response(head_request=True)
        assert line == "HTTP/1.1 200 OK"
        assert headers["content-length"] == [str(len(BIG))]
        # no body bytes: the next response follows the head directly
        status, headers, body, line = c.response()
        assert (status, body) == (200, b"hello\n")
        c.send(b"HEAD /missing HTTP/1.1\r\nHost: x\r\n\r\n" + get("/a.txt"))
        status, headers, _, line = c.response(head_request=True)
        assert line == "HTTP/1.1 404 Not Found"
        assert "content-length" not in headers
        assert c.response()[2] == b"hello\n"


def test_options_asterisk(srv):
    with Conn(srv.port) as c:
        c.send(b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n")
        status, headers, body, _ = c.response()
        assert status == 200
        assert headers["content-length"] == ["0"]
        c.send(get("/a.txt"))
        assert c.response()[0] == 200
    for method in (b"GET", b"HEAD", b"POST"):
        out, closed = exchange(srv.port, method + b" * HTTP/1.1\r\nHost: x\r\n\r\n")
        assert out.startswith(b"HTTP/1.1 400 "), out
        assert closed
    # neither reached the handler: no access-log line for them
    assert '"OPTIONS *' not in srv.stderr() and '"GET *' not in srv.stderr()


# --- refusals -----------------------------------------------------------------

BAD_REQUESTS = [
    ("missing Host", b"GET /a.txt HTTP/1.1\r\n\r\n", 400),
    ("two Hosts", b"GET /a.txt HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400),
    ("bad field name", b"GET /a.txt HTTP/1.1\r\nHost: a\r\nBad Name: v\r\n\r\n", 400),
    ("space before colon", b"GET /a.txt HTTP/1.1\r\nHost: a\r\nX-A : v\r\n\r\n", 400),
    ("NUL in value", b"GET /a.txt HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n", 400),
    ("conflicting Content-Length",
     b"POST /a.txt HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400),
    ("invalid Content-Length", b"POST /a.txt HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400),
    ("Content-Length with Transfer-Encoding",
     b"POST /a.txt HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"0\r\n\r\n", 400),
    ("bad percent-encoding", b"GET /a%zz.txt HTTP/1.1\r\nHost: a\r\n\r\n", 400),
    ("truncated percent-encoding", b"GET /a.txt%2 HTTP/1.1\r\nHost: a\r\n\r\n", 400),
    ("obs-fold", b"GET /a.txt HTTP/1.1\r\nHost: a\r\nX: one\r\n two\r\n\r\n", 400),
    ("bare CR", b"GET /a.txt HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", 400),
    ("bare CR line end", b"GET /a.txt HTTP/1.1\rHost: a\r\n\r\n", 400),
    ("garbage request line", b"HELLO\r\n\r\n", 400),
    ("relative target", b"GET a.txt HTTP/1.1\r\nHost: a\r\n\r\n", 400),
    ("chunked on HTTP/1.0", b"POST /a.txt HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
    ("unsupported coding", b"POST /a.txt HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501),
    ("chunked not final",
     b"POST /a.txt HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 501),
    ("HTTP/2.0", b"GET /a.txt HTTP/2.0\r\nHost: a\r\n\r\n", 505),
    ("HTTP/3.1", b"GET /a.txt HTTP/3.1\r\nHost: a\r\n\r\n", 505),
    ("h2 preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505),
]


@pytest.mark.parametrize("name,data,status", BAD_REQUESTS, ids=[c[0] for c in BAD_REQUESTS])
def test_malformed_requests_are_refused_and_closed(srv, name, data, status):
    # A valid request before the bad one is still answered normally.
    out, closed = exchange(srv.port, get("/a.txt") + data)
    assert closed, "server kept the connection open"
    first, rest = out.split(b"hello\n", 1)
    assert first.startswith(b"HTTP/1.1 200 OK\r\n")
    head, _, body = rest.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    assert lines[0].split(" ")[1] == str(status), lines[0]
    fields = {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip() for l in lines[1:]}
    assert fields["connection"] == "close"
    assert fields["content-type"] == "text/plain; charset=utf-8"
    assert int(fields["content-length"]) == len(body)
    assert body.startswith(str(status).encode() + b" ")
    assert b"\n" not in body


def test_oversized_head_gets_431(srv):
    filler = b"X-Filler: " + b"a" * 1000 + b"\r\n"
    head = b"GET /a.txt HTTP/1.1\r\nHost: a\r\n" + filler * ((MAX_HEAD // len(filler)) + 2) + b"\r\n"
    assert len(head) > MAX_HEAD
    out, closed = exchange(srv.port, head, timeout=20)
    assert out.startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n"), out[:100]
    assert closed
    # One long field without an end at all.
    out, closed = exchange(srv.port, b"GET /a.txt HTTP/1.1\r\nHost: a\r\nX: " + b"b" * MAX_HEAD,
                           timeout=20)
    assert out.startswith(b"HTTP/1.1 431 "), out[:100]
    assert closed


def test_head_at_the_limit_is_served(srv):
    start = b"GET /a.txt HTTP/1.1\r\nHost: a\r\nX: "
    end = b"\r\n\r\n"
    head = start + b"c" * (MAX_HEAD - len(start) - len(end)) + end
    assert len(head) == MAX_HEAD
    with Conn(srv.port, timeout=20) as c:
        c.send(head)
        status, _, body, _ = c.response()
        assert (status, body) == (200, b"hello\n")
        c.send(get("/f2.txt"))
        assert c.response()[2] == b"file number 2\n"


# --- the router -------------------------------------------------------------

REDIRECTS = [
    ("GET", "//a.txt", "/a.txt"),
    ("GET", "/x/../a.txt", "/a.txt"),
    ("GET", "/./a.txt", "/a.txt"),
    ("GET", "/dir//sub/", "/dir/sub/"),
    ("GET", "/dir/./", "/dir/"),
    ("GET", "/a/..", "/"),
    ("GET", "/../..//", "/"),
    ("GET", "/a%20b//c?x=1&y", "/a%20b/c?x=1&y"),
    ("GET", "/%2e%2e/a.txt", "/a.txt"),
    ("GET", "http://test", "/"),
    ("GET", "http://test/p//q?z", "/p/q?z"),
    ("HEAD", "//a.txt", "/a.txt"),
    ("POST", "/a/./b", "/a/b"),
]


@pytest.mark.parametrize("method,target,location", REDIRECTS)
def test_unclean_paths_are_redirected(srv, method, target, location):
    with Conn(srv.port) as c:
        c.send(("%s %s HTTP/1.1\r\nHost: test\r\n\r\n" % (method, target)).encode())
        status, headers, body, line = c.response(head_request=(method == "HEAD"))
        assert line == "HTTP/1.1 301 Moved Permanently"
        assert headers["location"] == [location]
        if method == "GET":
            assert headers["content-type"] == ["text/html; charset=utf-8"]
            assert body == ('<a href="%s">Moved Permanently</a>.\n\n'
                            % location.replace("&", "&amp;")).encode()
        elif method == "HEAD":
            assert headers["content-type"] == ["text/html; charset=utf-8"]
        else:
            assert "content-type" not in headers
            assert headers["content-length"] == ["0"]
        # the connection stays usable
        c.send(get("/a.txt"))
        assert c.response()[2] == b"hello\n"


def test_redirects_are_not_logged_but_handled_requests_are(srv):
    with Conn(srv.port) as c:
        c.send(get("//a.txt?unlogged") + get("/a.txt?logged"))
        c.response()
        c.response()
    err = srv.wait_log(lambda t: "GET /a.txt?logged HTTP/1.1" in t)
    assert "GET /a.txt?logged HTTP/1.1" in err
    assert "unlogged" not in err


# --- request bodies -----------------------------------------------------------

def test_body_of_a_post_is_skipped_and_the_next_request_answered(srv):
    with Conn(srv.port) as c:
        c.send(b"POST /a.txt HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\nhello world" +
               get("/f1.txt"))
        assert c.response()[2] == b"hello\n"
        assert c.response()[2] == b"file number 1\n"
        # a body that arrives in pieces, after the reply
        c.send(b"POST /f2.txt HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n12345")
        assert c.response()[2] == b"file number 2\n"
        c.send(b"67890" + get("/f3.txt"))
        assert c.response()[2] == b"file number 3\n"


def test_chunked_body_is_skipped(srv):
    body = (b"5;ext=1\r\nhello\r\n"
            b"10\r\n0123456789abcdef\r\n"
            b"0\r\nTrailer-Field: x\r\n\r\n")
    with Conn(srv.port) as c:
        c.send(b"POST /a.txt HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + body +
               get("/f4.txt"))
        assert c.response()[2] == b"hello\n"
        assert c.response()[2] == b"file number 4\n"
        c.send(get("/f5.txt"))
        assert c.response()[2] == b"file number 5\n"


@pytest.mark.parametrize("body", [
    b"zz\r\nhello\r\n0\r\n\r\n",                   # not a hex size
    b"fffffffffffffffffff\r\n",                     # a size beyond any sane body
    b"5\r\nhelloXX0\r\n\r\n",                       # data not followed by CRLF
    b"5\nhello\r\n0\r\n\r\n",                       # bare LF in the framing
    b"%x\r\n" % (300 * 1024) + b"a" * 10,          # beyond what is skipped
], ids=["bad-size", "huge-size", "no-crlf-after-data", "bare-lf", "too-large"])
def test_bad_or_huge_chunked_body_closes_after_the_reply(srv, body):
    out, closed = exchange(srv.port, b"POST /a.txt HTTP/1.1\r\nHost: a\r\n"
                           b"Transfer-Encoding: chunked\r\n\r\n" + body + get("/f1.txt"))
    assert closed
    assert out.startswith(b"HTTP/1.1 200 OK\r\n")
    assert out.endswith(b"hello\n")
    assert b"file number 1" not in out


def test_large_body_closes_after_the_reply_without_waiting_for_it(srv):
    with Conn(srv.port) as c:
        c.send(b"POST /a.txt HTTP/1.1\r\nHost: a\r\nContent-Length: 10000000\r\n\r\npartial")
        status, headers, body, _ = c.response()
        assert (status, body) == (200, b"hello\n")
        assert headers["connection"] == ["close"]
        assert c.closed()


def test_expect_100_continue_gets_no_interim_reply(srv):
    with Conn(srv.port) as c:
        c.send(b"PUT /a.txt HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n")
        status, headers, body, line = c.response()
        assert line == "HTTP/1.1 200 OK"
        assert body == b"hello\n"
        assert headers["connection"] == ["close"]
        assert c.closed()
    # with the body already sent, the connection stays usable
    with Conn(srv.port) as c:
        c.send(b"PUT /a.txt HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"
               b"abcde" + get("/f6.txt"))
        assert c.response()[2] == b"hello\n"
        assert c.response()[2] == b"file number 6\n"


# --- body streaming -----------------------------------------------------------

def test_large_file_and_ranges_arrive_intact(srv):
    status, headers, body = curl(srv.url("/big.bin"))
    assert status == 200
    assert hashlib.sha256(body).digest() == hashlib.sha256(BIG).digest()
    status, headers, body = curl("-r", "1000-2000999", srv.url("/big.bin"))
    assert status == 206
    assert body == BIG[1000:2001000]
    with Conn(srv.port) as c:
        c.send(get("/big.bin", "Range: bytes=0-9,-5\r\n") + get("/a.txt"))
        status, headers, body, _ = c.response()
        assert status == 206
        assert BIG[:10] in body and BIG[-5:] in body
        assert c.response()[2] == b"hello\n"


def test_compressed_entries_are_streamed_in_each_coding(srv):
    status, headers, body = curl("-H", "Accept-Encoding: gzip", srv.url("/inflated.txt"))
    assert status == 200 and headers["content-encoding"] == ["gzip"]
    assert gzip.decompress(body) == INFLATED
    status, headers, body = curl("-H", "Accept-Encoding: deflate", srv.url("/inflated.txt"))
    assert headers["content-encoding"] == ["deflate"]
    assert zlib.decompress(body, -15) == INFLATED
    status, headers, body = curl(srv.url("/inflated.txt"))
    assert "content-encoding" not in headers
    assert headers["content-length"] == [str(len(INFLATED))]
    assert body == INFLATED
    # pipelined behind an inflated body
    with Conn(srv.port) as c:
        c.send(get("/inflated.txt") + get("/inpak.txt"))
        assert c.response()[2] == INFLATED
        assert c.response()[2] == b"from the pak\n"


def test_archive_truncated_mid_body_gives_a_short_body_and_a_close():
    data = os.urandom(32 * 1024 * 1024)
    files = {"files/data.pak": make_pak([("big.dat", data)])}
    with Server(CONFIG, files=files) as s:
        pak = os.path.join(s.root, "files", "data.pak")
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as c:
            c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
            c.settimeout(10)
            c.connect(("127.0.0.1", s.port))
            c.sendall(get("/big.dat") + get("/big.dat"))
            out = c.recv(65536)
            # The response is under way; the archive shrinks beneath it.
            with open(pak, "r+b") as f:
                f.truncate(12 + 100000)
            closed = False
            for _ in range(100000):
                chunk = c.recv(1 << 20)
                if not chunk:
                    closed = True
                    break
                out += chunk
        assert closed
        head, _, body = out.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 OK")
        assert b"\r\nContent-Length: %d\r\n" % len(data) in head
        assert len(body) < len(data)
        assert body == data[:len(body)]
        # A request after the change: the truncated archive can no longer
        # be indexed, so nothing is served from it.
        assert curl(s.url("/big.dat"))[0] == 404
        # the access-log line is still written once the body is given up
        line = '"GET /big.dat HTTP/1.1" 200 %d' % len(data)
        assert s.wait_log(lambda t: line in t).count(line) == 1


# --- peers, addresses and listener start-up ------------------------------------

def access_line_for(stderr, peer):
    return [l for l in stderr.splitlines() if l.startswith(peer + " ")]


def test_access_log_names_the_ipv4_peer(srv):
    with Conn(srv.port) as c:
        c.send(get("/a.txt?peer-check"))
        c.response()
        local = "127.0.0.1:%d" % c.s.getsockname()[1]
    lines = access_line_for(srv.wait_log(lambda t: access_line_for(t, local)), local)
    assert lines and '"GET /a.txt?peer-check HTTP/1.1" 200 6' in lines[0]


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.skipif(not ipv6_loopback(), reason="no IPv6 loopback")
def test_ipv6_listener_and_peer_format():
    cfg = CONFIG.replace('"127.0.0.1:{port}"', '"[::1]:{port}"')
    with Server(cfg, files={"files/a.txt": "six!!\n"}, host="::1") as s:
        with Conn(s.port, host="::1") as c:
            c.send(get("/a.txt"))
            assert c.response()[2] == b"six!!\n"
            local = "[::1]:%d" % c.s.getsockname()[1]
        assert access_line_for(s.wait_log(lambda t: access_line_for(t, local)), local)


@pytest.mark.skipif(not ipv6_loopback(), reason="no IPv6 loopback")
def test_port_only_listens_on_ipv4_and_ipv6():
    cfg = CONFIG.replace('"127.0.0.1:{port}"', '":{port}"')
    with Server(cfg, files={"files/a.txt": "both\n"}) as s:
        for host, fmt in (("127.0.0.1", "127.0.0.1:%d"), ("::1", "[::1]:%d")):
            with Conn(s.port, host=host) as c:
                c.send(get("/a.txt"))
                assert c.response()[2] == b"both\n"
                local = fmt % c.s.getsockname()[1]
            err = s.wait_log(lambda t: access_line_for(t, local))
            assert access_line_for(err, local), (host, err)


def test_localhost_name_resolves():
    cfg = CONFIG.replace('"127.0.0.1:{port}"', '"localhost:{port}"')
    with Server(cfg, files={"files/a.txt": "named\n"}) as s:
        status, _, body = curl(s.url("/a.txt"))
        assert body == b"named\n"


def ubsan_binary():
    try:
        with open(LUMBRA_BIN, "rb") as f:
            return b"__ubsan_handle_dynamic_type_cache_miss" in f.read()
    except OSError:
        return False


# The sanitizer's own type check opens a pipe for each lookup; with no
# descriptors left it reports every virtual call as a bad object.
@pytest.mark.skipif(ubsan_binary(), reason="the type sanitizer needs descriptors of its own")
def test_descriptor_exhaustion_is_logged_and_survived():
    def limit_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (24, 24))

    # Two workers whatever the machine: their event loops fit in the limit.
    with Server(CONFIG + "Workers: 2\n", files={"files/a.txt": "x\n"},
                preexec=limit_descriptors) as s:
        expected = "accept tcp 127.0.0.1:%d: too many open files; retrying in " % s.port
        clients = []
        try:
            for _ in range(40):
                clients.append(socket.create_connection(("127.0.0.1", s.port), timeout=5))
            # Idle connections give way to new ones (the warning), or, while
            # none is idle yet, accepting backs off (the retry line).
            shed = "WARNING: descriptors short; closed "
            for _ in range(200):
                if expected in s.stderr() or shed in s.stderr():
                    break
                time.sleep(0.05)
            assert expected in s.stderr() or shed in s.stderr()
        finally:
            for c in clients:
                c.close()
        # Once descriptors are free again, connections are accepted as before.
        with Conn(s.port, timeout=15) as c:
            c.send(get("/a.txt"))
            status, _, body, _ = c.response()
            assert (status, body) == (200, b"x\n")
        assert s.proc.poll() is None


def test_address_in_use_is_fatal(tmp_path):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as blocker:
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        port = blocker.getsockname()[1]
        (tmp_path / "files").mkdir()
        cfg = CONFIG.replace("{port}", str(port)).replace("{root}", str(tmp_path))
        status, err = run_once(cfg, workdir=str(tmp_path))
    assert status == 1
    assert "listen tcp 127.0.0.1:%d: bind: address already in use\n" % port in err


@pytest.mark.parametrize("listen,message", [
    ("8080", "listen tcp: address 8080: missing port in address"),
    ("'[::1]'", "listen tcp: address [::1]: missing port in address"),
    ("'::1:8081'", "listen tcp: address ::1:8081: too many colons in address"),
    ("'127.0.0.1:99999'", "listen tcp: address 127.0.0.1:99999: invalid port"),
])
def test_bad_listen_address_is_fatal(tmp_path, listen, message):
    (tmp_path / "files").mkdir()
    cfg = CONFIG.replace('"127.0.0.1:{port}"', listen).replace("{root}", str(tmp_path))
    status, err = run_once(cfg, workdir=str(tmp_path))
    assert status == 1
    assert err.endswith(message + "\n"), err
