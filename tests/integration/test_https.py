"""The HTTPS listener: TLS versions, the server's cipher order, ALPN, HTTP/2
and HTTP/1.1 over TLS, the graceful HTTP/2 wind-down after a 403, and
start-up failures for unusable certificates. Certificates are made here with
the openssl tool; nothing is checked in."""

import os
import re
import socket
import ssl
import struct
import subprocess
import tempfile
import time

import pytest

from harness import TLS_FILES_CONFIG, Server, curl, run_once, wait_listening

BIG = os.urandom(3 * 1024 * 1024 + 321)
FILES = {
    "files/a.txt": b"hello over https\n",
    "files/big.bin": BIG,
    "files/empty.txt": b"",
}
FILES.update({"files/many/f%d.txt" % i: ("file number %d\n" % i).encode() for i in range(120)})

CONFIG = TLS_FILES_CONFIG


def make_cert(directory, kind):
    cert = os.path.join(directory, kind + "-cert.pem")
    key = os.path.join(directory, kind + "-key.pem")
    if kind == "ec":
        newkey = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]
    else:
        newkey = ["-newkey", "rsa:2048"]
    subprocess.run(["openssl", "req", "-x509", *newkey, "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost"],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)
    return cert, key


@pytest.fixture(scope="module")
def certs():
    with tempfile.TemporaryDirectory(prefix="lumbra-certs-") as d:
        yield {"ec": make_cert(d, "ec"), "rsa": make_cert(d, "rsa"), "dir": d}


def https_server(certs, kind, config=CONFIG):
    cert, key = certs[kind]
    return Server(config % {"cert": cert, "key": key}, files=FILES, tls=True)


@pytest.fixture(scope="module")
def ec(certs):
    with https_server(certs, "ec") as s:
        yield s


@pytest.fixture(scope="module")
def rsa(certs):
    with https_server(certs, "rsa") as s:
        yield s


# --- openssl s_client ------------------------------------------------------

def s_client(port, *args, alpn=None):
    """Handshakes and returns (protocol version, cipher, ALPN or None)."""
    cmd = ["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-servername", "localhost",
           *args]
    if alpn:
        cmd += ["-alpn", alpn]
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=20)
    out = p.stdout.decode("latin-1")
    # "New, <version>, Cipher is <cipher>" names the cipher's own version; the
    # session block names the one in use but may be missing under TLS 1.3
    # (it waits for a ticket), where the two agree.
    m = re.search(r"^New, (\S+), Cipher is (\S+)$", out, re.M)
    if not m or m.group(2) == "(NONE)":
        return None, None, None
    v = re.search(r"^\s*Protocol\s*: (\S+)$", out, re.M)
    version = v.group(1) if v else m.group(1)
    a = re.search(r"^ALPN protocol: (\S+)$", out, re.M)
    return version, m.group(2), a.group(1) if a else None


LEGACY = ["-cipher", "DEFAULT@SECLEVEL=0"]  # our client refuses TLS 1.0/1.1 otherwise


@pytest.mark.parametrize("flag,extra,version", [
    ("-tls1", LEGACY, "TLSv1"),
    ("-tls1_1", LEGACY, "TLSv1.1"),
    ("-tls1_2", [], "TLSv1.2"),
    ("-tls1_3", [], "TLSv1.3"),
])
@pytest.mark.parametrize("kind", ["ec", "rsa"])
def test_every_tls_version_connects(certs, ec, rsa, kind, flag, extra, version):
    srv = ec if kind == "ec" else rsa
    got_version, cipher, _ = s_client(srv.tls_port, flag, *extra)
    assert got_version == version
    assert cipher
    if version == "TLSv1.3":
        assert cipher == "TLS_AES_128_GCM_SHA256"


@pytest.mark.parametrize("kind,offer,chosen", [
    # The client lists weaker suites first; the server's order decides.
    ("ec", "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384",
     "ECDHE-ECDSA-AES256-GCM-SHA384"),
    ("ec", "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-AES128-SHA"),
    ("ec", "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256",
     "ECDHE-ECDSA-AES128-GCM-SHA256"),
    ("rsa", "AES256-SHA:AES128-SHA:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256",
     "ECDHE-RSA-AES128-GCM-SHA256"),
    ("rsa", "AES256-SHA:AES128-SHA:AES256-GCM-SHA384", "AES256-GCM-SHA384"),
    ("rsa", "AES256-SHA:ECDHE-RSA-AES256-SHA", "ECDHE-RSA-AES256-SHA"),
    ("rsa", "AES256-SHA:AES128-SHA", "AES128-SHA"),
])
def test_server_cipher_order_wins(ec, rsa, kind, offer, chosen):
    srv = ec if kind == "ec" else rsa
    _, cipher, _ = s_client(srv.tls_port, "-tls1_2", "-cipher", offer)
    assert cipher == chosen


@pytest.mark.parametrize("kind,args,alpn,expected", [
    ("ec", ["-tls1_3"], "h2,http/1.1", "h2"),
    ("ec", ["-tls1_2"], "h2,http/1.1", "h2"),
    ("ec", ["-tls1_2"], "http/1.1,h2", "h2"),        # the server's preference
    ("ec", ["-tls1_2"], "http/1.1", "http/1.1"),
    ("ec", ["-tls1_3"], None, None),                 # no ALPN: HTTP/1.1
    ("ec", ["-tls1_1"] + LEGACY, "h2,http/1.1", "http/1.1"),   # h2 needs TLS 1.2
    ("ec", ["-tls1"] + LEGACY, "h2", None),
    ("ec", ["-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"], "h2,http/1.1", "http/1.1"),
    ("rsa", ["-tls1_2", "-cipher", "AES128-GCM-SHA256"], "h2,http/1.1", "http/1.1"),
    ("rsa", ["-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"], "h2,http/1.1", "h2"),
])
def test_alpn(ec, rsa, kind, args, alpn, expected):
    srv = ec if kind == "ec" else rsa
    version, _, got = s_client(srv.tls_port, *args, alpn=alpn)
    assert version
    assert got == expected


# --- HTTP over TLS ---------------------------------------------------------

def curl_tls(*args):
    """curl -k; returns (protocol of the status line, status, headers, body)."""
    with tempfile.NamedTemporaryFile() as hdr:
        p = subprocess.run(["curl", "-sS", "-k", "-D", hdr.name, "-o", "-", *args],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        raw = open(hdr.name, "rb").read().decode("latin-1")
    assert p.returncode == 0, p.stderr.decode()
    lines = [b for b in raw.split("\r\n\r\n") if b.strip()][-1].split("\r\n")
    proto, status = lines[0].split(" ")[:2]
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers.setdefault(k.strip().lower(), []).append(v.strip())
    return proto, int(status), headers, p.stdout


@pytest.mark.parametrize("mode,proto", [("--http2", "HTTP/2"), ("--http1.1", "HTTP/1.1")])
def test_file_whole_and_ranges(ec, mode, proto):
    url = ec.url("/big.bin", tls=True)
    got_proto, status, h, body = curl_tls(mode, url)
    assert (got_proto, status) == (proto, 200)
    assert body == BIG
    assert h["content-length"] == [str(len(BIG))]
    assert "date" in h and "server" not in h

    got_proto, status, h, body = curl_tls(mode, "-r", "1000-1999", url)
    assert (got_proto, status) == (proto, 206)
    assert h["content-range"] == ["bytes 1000-1999/%d" % len(BIG)]
    assert body == BIG[1000:2000]

    _, status, h, body = curl_tls(mode, "-r", "0-1,-2", ec.url("/a.txt", tls=True))
    assert status == 206
    assert h["content-type"][0].startswith("multipart/byteranges")
    assert b"he" in body and b"s\n" in body


@pytest.mark.parametrize("mode", ["--http2", "--http1.1"])
def test_head_empty_and_missing(ec, mode):
    _, status, h, _ = curl_tls(mode, "-I", ec.url("/big.bin", tls=True))
    assert status == 200
    assert h["content-length"] == [str(len(BIG))]
    _, status, h, body = curl_tls(mode, ec.url("/empty.txt", tls=True))
    assert status == 200 and body == b"" and h["content-length"] == ["0"]
    _, status, h, body = curl_tls(mode, ec.url("/nothing-here", tls=True))
    assert status == 404 and body == b"" and h["content-length"] == ["0"]


def test_large_file_with_small_client_windows(ec):
    # 64 KiB windows: the body flows only as the client's WINDOW_UPDATEs arrive.
    p = subprocess.run(["nghttp", "-w", "16", "-W", "16", ec.url("/big.bin", tls=True)],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert p.returncode == 0, p.stderr.decode()
    assert p.stdout == BIG


def test_many_concurrent_streams_on_one_connection(ec):
    urls = [ec.url("/many/f%d.txt" % i, tls=True) for i in range(120)]
    p = subprocess.run(["nghttp", "-nv", *urls], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=60)
    out = p.stdout.decode("latin-1")
    assert p.returncode == 0, out[-2000:]
    assert "[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100]" in out
    assert out.count(":status: 200") == 120
    assert "recv GOAWAY" not in out

    p = subprocess.run(["h2load", "-n", "600", "-c", "1", "-m", "100",
                        ec.url("/many/f7.txt", tls=True)],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    out = p.stdout.decode("latin-1")
    assert "600 succeeded" in out, out
    assert "status codes: 600 2xx" in out


def test_forbidden_path_over_http2_sends_goaway(ec):
    p = subprocess.run(["nghttp", "-nv", ec.url("/a%5Cb.txt", tls=True)],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    out = p.stdout.decode("latin-1")
    assert ":status: 403" in out
    assert re.search(r"recv GOAWAY frame .*\n\s*\(last_stream_id=2147483647, "
                     r"error_code=NO_ERROR\(0x00\)", out), out
    # The header itself is not sent over HTTP/2.
    assert "connection:" not in out.lower()


def test_forbidden_path_over_https1_closes(ec):
    proto, status, h, body = curl_tls("--http1.1", ec.url("/a%5Cb.txt", tls=True))
    assert (proto, status) == ("HTTP/1.1", 403)
    assert h["connection"] == ["close"]


# --- a hand-driven HTTP/2 client for the wind-down --------------------------

def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + \
        struct.pack(">I", stream) + payload


def literal(name, value):
    # Literal header field without indexing, new name, no Huffman coding.
    n, v = name.encode(), value.encode()
    assert len(n) < 127 and len(v) < 127
    return b"\x00" + bytes([len(n)]) + n + bytes([len(v)]) + v


def request_block(path, authority, method="GET"):
    return b"".join(literal(k, v) for k, v in [
        (":method", method), (":scheme", "https"), (":authority", authority), (":path", path)])


def request_frames(stream, path, authority, upload=0):
    if not upload:
        return frame(0x1, 0x5, stream, request_block(path, authority))
    out = frame(0x1, 0x4, stream, request_block(path, authority, "POST"))
    while upload > 0:
        n = min(upload, 16384)
        upload -= n
        out += frame(0x0, 0x1 if upload == 0 else 0, stream, b"u" * n)
    return out


class H2Client:
    """A bare HTTP/2 client over TLS that records the frames it receives as
    tuples (type, stream, detail). It opens its own receive windows wide, so
    it never sends WINDOW_UPDATE, and it honours the server's windows only as
    far as the tests below need."""

    def __init__(self, port, deadline_s):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["h2"])
        raw = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.s = ctx.wrap_socket(raw, server_hostname="localhost")
        assert self.s.selected_alpn_protocol() == "h2"
        self.authority = "127.0.0.1:%d" % port
        self.deadline = time.monotonic() + deadline_s
        self.events, self.buf, self.closed = [], b"", False
        self.settings_seen = self.window_seen = False
        self.s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" +
                       frame(0x4, 0, 0, struct.pack(">HI", 0x4, 0x7FFFFFFF)) +
                       frame(0x8, 0, 0, struct.pack(">I", 0x7FFFFFFF - 65535)))

    def send_requests(self, paths):
        """`paths`: paths to GET, or (path, upload size) pairs to POST."""
        out = b""
        for i, path in enumerate(paths):
            path, upload = path if isinstance(path, tuple) else (path, 0)
            out += request_frames(1 + 2 * i, path, self.authority, upload)
        self.s.settimeout(max(0.1, self.deadline - time.monotonic()))
        self.s.sendall(out)  # all of it before reading a byte

    def read(self, until=lambda c: False):
        """Reads frames until `until(self)` holds, the server closes, or the
        deadline passes."""
        while time.monotonic() < self.deadline and not until(self):
            self.s.settimeout(max(0.1, self.deadline - time.monotonic()))
            try:
                chunk = self.s.recv(65536)
            except (socket.timeout, ssl.SSLError, ConnectionError):
                return
            if not chunk:
                self.closed = True
                return
            self.buf += chunk
            self._parse()

    def _parse(self):
        while len(self.buf) >= 9:
            length = struct.unpack(">I", b"\0" + self.buf[:3])[0]
            if len(self.buf) < 9 + length:
                return
            ftype, flags = self.buf[3], self.buf[4]
            stream = struct.unpack(">I", self.buf[5:9])[0] & 0x7FFFFFFF
            payload = self.buf[9:9 + length]
            self.buf = self.buf[9 + length:]
            if ftype == 0x0:
                self.events.append(("DATA", stream, (len(payload), bool(flags & 1))))
            elif ftype == 0x1:
                self.events.append(("HEADERS", stream, bool(flags & 1)))
            elif ftype == 0x3:
                self.events.append(("RST", stream, struct.unpack(">I", payload)[0]))
            elif ftype == 0x4 and not flags & 1:
                self.settings_seen = True
                self.s.sendall(frame(0x4, 1, 0))
            elif ftype == 0x7:
                last, code = struct.unpack(">II", payload[:8])
                self.events.append(("GOAWAY", last & 0x7FFFFFFF, code))
            elif ftype == 0x8 and stream == 0:
                self.window_seen = True

    def close(self):
        self.s.close()


def h2_session(port, paths, deadline_s=20.0):
    """Sends GET requests at once and records frames until the server closes.
    Returns (events, closed)."""
    c = H2Client(port, deadline_s)
    c.send_requests(paths)
    c.read()
    c.close()
    return c.events, c.closed


def test_http2_winds_down_after_open_streams_finish(ec):
    started = time.monotonic()
    events, closed = h2_session(ec.tls_port, ["/big.bin", "/a%5Cb.txt"])
    elapsed = time.monotonic() - started
    goaways = [(i, e) for i, e in enumerate(events) if e[0] == "GOAWAY"]
    assert [e[1:] for _, e in goaways] == [(0x7FFFFFFF, 0), (3, 0)], events[-5:]
    # The big body on stream 1 is complete before the final GOAWAY.
    data = [e for e in events[:goaways[1][0]] if e[0] == "DATA" and e[1] == 1]
    assert sum(d[2][0] for d in data) == len(BIG)
    assert data[-1][2][1]  # END_STREAM
    assert ("HEADERS", 3, True) in events
    assert not [e for e in events if e[0] == "RST"]
    # Then the server closes the connection by itself.
    assert closed, "server kept the connection open (%.1fs)" % elapsed


def test_http2_client_that_writes_before_reading(ec):
    # Large downloads first, then uploads as large as the windows the server
    # granted (1 MiB per stream, 16 MiB in all), all sent before the client
    # reads a byte: the server must go on reading although its own output is
    # stuck, or both sides wait for ever.
    c = H2Client(ec.tls_port, 20.0)
    c.read(until=lambda c: c.settings_seen and c.window_seen)
    downloads = ["/big.bin"] * 6
    uploads = [("/a.txt", 1024 * 1024 - 1)] * 14
    c.send_requests(downloads + uploads)

    def done(c):
        return sum(1 for e in c.events if e[0] == "DATA" and e[2][1]) == len(downloads + uploads)
    c.read(until=done)
    c.close()
    for i in range(len(downloads)):
        data = sum(e[2][0] for e in c.events if e[0] == "DATA" and e[1] == 1 + 2 * i)
        assert data == len(BIG)
    for i in range(len(uploads)):
        assert ("HEADERS", 1 + 2 * (len(downloads) + i), False) in c.events
    assert not [e for e in c.events if e[0] in ("RST", "GOAWAY")]


def test_http2_not_found_keeps_connection_open(ec):
    events, closed = h2_session(ec.tls_port, ["/nothing-here"], deadline_s=2.0)
    assert ("HEADERS", 1, True) in events
    assert not [e for e in events if e[0] == "GOAWAY"]
    assert not closed


# --- errors ------------------------------------------------------------------

def test_handshake_error_is_logged_and_server_goes_on(ec):
    try:
        ec.raw(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", port=ec.tls_port, timeout=3.0)
    except ConnectionResetError:
        pass  # closed with part of the request unread
    with socket.create_connection(("127.0.0.1", ec.tls_port), timeout=3):
        pass  # connect and close without a word
    _, status, _, body = curl_tls("--http2", ec.url("/a.txt", tls=True))
    assert status == 200 and body == FILES["files/a.txt"]
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and ec.stderr().count("TLS handshake error") < 2:
        time.sleep(0.05)
    lines = [l for l in ec.stderr().splitlines() if "TLS handshake error" in l]
    assert any(re.fullmatch(r"http: TLS handshake error from 127\.0\.0\.1:\d+: http request", l)
               for l in lines), lines
    assert any(re.fullmatch(r"http: TLS handshake error from 127\.0\.0\.1:\d+: EOF", l)
               for l in lines), lines


def bad_config(cert, key, root):
    return (CONFIG % {"cert": cert, "key": key}).replace("{tls_port}", "0").replace(
        "{root}", root)


def test_unusable_certificate_or_key_stops_startup(certs):
    d = certs["dir"]
    ec_cert, ec_key = certs["ec"]
    _, rsa_key = certs["rsa"]
    missing = os.path.join(d, "missing.pem")
    notpem = os.path.join(d, "notpem.txt")
    with open(notpem, "w") as f:
        f.write("not a certificate\n")
    os.makedirs(os.path.join(d, "files"), exist_ok=True)
    cases = [
        (missing, ec_key, "open %s: no such file or directory" % missing),
        (ec_cert, missing, "open %s: no such file or directory" % missing),
        (notpem, ec_key, "tls: %s: no certificate found in PEM data" % notpem),
        (ec_cert, notpem, "tls: %s: no private key found in PEM data" % notpem),
        (ec_cert, rsa_key,
         "tls: %s: private key does not match the certificate in %s" % (rsa_key, ec_cert)),
    ]
    for cert, key, message in cases:
        status, err = run_once(bad_config(cert, key, d))
        assert status == 1, (cert, key, err)
        assert message + "\n" in err, err


# --- one scenario over plain HTTP/1.1, HTTPS/1.1 and HTTPS/2 -------------------

BOTH = CONFIG.replace('Listen: ""', 'Listen: "127.0.0.1:{port}"')


@pytest.fixture(scope="module")
def both(certs):
    with https_server(certs, "ec", BOTH) as s:
        assert wait_listening(s.port, proc=s.proc)
        yield s


MODES = [("http", None, "HTTP/1.1"), ("https", "--http1.1", "HTTP/1.1"),
         ("https", "--http2", "HTTP/2")]


def fetch(srv, mode, path, *args):
    scheme, flag, _ = mode
    if scheme == "http":
        status, h, body = curl("--http1.1", *args, srv.url(path))
        return "HTTP/1.1", status, h, body
    return curl_tls(flag, *args, srv.url(path, tls=True))


@pytest.mark.parametrize("mode", MODES, ids=["http1", "https1", "https2"])
def test_same_answers_over_every_transport(both, mode):
    proto, status, h, body = fetch(both, mode, "/a.txt")
    assert (proto, status, body) == (mode[2], 200, FILES["files/a.txt"])
    assert h["content-type"] == ["application/octet-stream"]
    assert h["accept-ranges"] == ["bytes"]

    _, status, h, body = fetch(both, mode, "/big.bin", "-r", "-100")
    assert status == 206 and body == BIG[-100:]

    _, status, h, _ = fetch(both, mode, "/big.bin", "-I")
    assert status == 200 and h["content-length"] == [str(len(BIG))]

    _, status, h, body = fetch(both, mode, "/missing.txt")
    assert status == 404 and h["content-length"] == ["0"] and body == b""

    _, status, h, body = fetch(both, mode, "/x%5Cy")
    assert status == 403 and h["content-length"] == ["0"]
    assert ("connection" in h) == (mode[2] == "HTTP/1.1")
