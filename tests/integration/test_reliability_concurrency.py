"""Many clients at once over HTTP/1.1, HTTPS/1.1 and HTTP/2: archive entries
stored and deflated (gzip, deflate and inflated), directory files whole and
in ranges, 404s and 403s, HEADs, pipelined bursts and downloads given up
half-way. Every byte is checked. Built with ThreadSanitizer (`make tsan`)
this is the test that shows the workers share nothing they should not."""

import gzip
import io
import os
import random
import re
import socket
import ssl
import subprocess
import threading
import zipfile
import zlib

import pytest

from archive_builders import pak_bytes
from harness import parse_responses
from reliability_tools import (H2, SANITIZED_THREAD, SLOWDOWN, BothListeners, assert_healthy,
                               fd_count, make_cert, tls_client_context, wait_fds_at_most)

BIG = os.urandom(2 * 1024 * 1024 + 3)
TEXT = b"".join(b"row %06d: the quick brown fox jumps over the lazy dog\n" % i
                for i in range(40000))
FILE = bytes(range(256)) * 1024
SMALL = b"small entry\n"


def pkz():
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("text.txt", TEXT, compress_type=zipfile.ZIP_DEFLATED)
    return buf.getvalue()


FILES = {
    "d/pak0.pak": pak_bytes([("big.bin", BIG), ("small.txt", b"shadowed\n")]),
    "d/pak1.pak": pak_bytes([("small.txt", SMALL)]),
    "d/text.pkz": pkz(),
    "d/file.bin": FILE,
}

CONFIG = """
Listen: "127.0.0.1:{port}"
ListenTLS: "127.0.0.1:{tls_port}"
CertFile: '%(cert)s'
KeyFile: '%(key)s'
LogLevel: 2
LogTimeStamps: true
DirWhiteList: ['\\.bin$']
SearchPaths:
  - Match: "^/"
    Search: ['{root}/d']
"""

# Fewer rounds under ThreadSanitizer: every step there is many times slower.
ROUNDS = 15 if SANITIZED_THREAD else 25


def ungzip(b):
    return gzip.decompress(b)


def inflate(b):
    return zlib.decompress(b, -15)


# (method, path, extra header lines, expected status, body check)
REQUESTS = [
    ("GET", "/big.bin", [], 200, lambda b: b == BIG),
    ("GET", "/small.txt", [], 200, lambda b: b == SMALL),
    ("GET", "/text.txt", [("Accept-Encoding", "gzip, deflate")], 200, lambda b: ungzip(b) == TEXT),
    ("GET", "/text.txt", [("Accept-Encoding", "deflate")], 200, lambda b: inflate(b) == TEXT),
    ("GET", "/text.txt", [], 200, lambda b: b == TEXT),
    ("GET", "/file.bin", [], 200, lambda b: b == FILE),
    ("GET", "/file.bin", [("Range", "bytes=1000-1999")], 206, lambda b: b == FILE[1000:2000]),
    ("GET", "/file.bin", [("Range", "bytes=0-9,-10")], 206,
     lambda b: FILE[:10] in b and FILE[-10:] in b),
    ("GET", "/file.bin", [("Range", "bytes=999999999-")], 416, lambda b: True),
    ("HEAD", "/big.bin", [], 200, lambda b: b == b""),
    ("POST", "/small.txt", [], 200, lambda b: b == SMALL),
    ("GET", "/missing.bin", [], 404, lambda b: b == b""),
    ("GET", "/a%5Cb.bin", [], 403, lambda b: b == b""),
]


@pytest.fixture(scope="module")
def srv(tmp_path_factory):
    cert, key = make_cert(str(tmp_path_factory.mktemp("certs")))
    with BothListeners(CONFIG % {"cert": cert, "key": key}, files=FILES, tls=True) as s:
        yield s


class Http1:
    """A keep-alive HTTP/1.1 client, plain or over TLS, that reconnects
    when the server ends the connection (after a 403)."""

    def __init__(self, port, tls):
        self.port, self.tls, self.s, self.buf = port, tls, None, b""

    def connect(self):
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=30 * SLOWDOWN)
        self.s = tls_client_context(["http/1.1"]).wrap_socket(raw, server_hostname="localhost") \
            if self.tls else raw
        self.buf = b""

    def send(self, reqs):
        if self.s is None:
            self.connect()
        data = b""
        for method, path, extra, _, _ in reqs:
            data += ("%s %s HTTP/1.1\r\nHost: x\r\n" % (method, path)).encode()
            data += b"".join(("%s: %s\r\n" % kv).encode() for kv in extra) + b"\r\n"
        self.s.sendall(data)

    def _fill(self):
        chunk = self.s.recv(1 << 16)
        if not chunk:
            raise EOFError
        self.buf += chunk

    def answer(self, method):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        status, fields, _ = parse_responses(head + b"\r\n\r\n")[0]
        n = 0 if method == "HEAD" else int(fields.get("content-length", ["0"])[0])
        while len(self.buf) < n:
            self._fill()
        body, self.buf = self.buf[:n], self.buf[n:]
        if fields.get("connection") == ["close"]:
            self.close()
        return status, body

    def close(self):
        if self.s is not None:
            self.s.close()
        self.s = None


def http1_worker(port, tls, seed, errors):
    rnd = random.Random(seed)
    c = Http1(port, tls)
    try:
        for _ in range(ROUNDS):
            # One to four requests pipelined; a 403 ends the burst.
            burst = [rnd.choice(REQUESTS) for _ in range(rnd.randint(1, 4))]
            cut = next((i for i, r in enumerate(burst) if r[3] == 403), None)
            if cut is not None:
                burst = burst[:cut + 1]
            c.send(burst)
            for method, path, extra, want, check in burst:
                status, body = c.answer(method)
                if status != want or not check(body):
                    errors.append(("h1 tls=%s" % tls, path, extra, status, len(body)))
    except Exception as e:
        errors.append(("h1 tls=%s" % tls, repr(e)))
    finally:
        c.close()


def h2_worker(port, seed, errors):
    rnd = random.Random(seed)
    c = None
    try:
        for _ in range(ROUNDS):
            if c is None or c.closed or c.goaway():
                if c:
                    c.close()
                c = H2(port, auto_window=True, timeout=30 * SLOWDOWN)
            batch = [rnd.choice(REQUESTS) for _ in range(rnd.randint(1, 8))]
            cut = next((i for i, r in enumerate(batch) if r[3] == 403), None)
            if cut is not None:
                batch = batch[:cut + 1]
            sids = []
            for method, path, extra, want, check in batch:
                hdrs = [(k.lower(), v) for k, v in extra]
                sids.append(c.request(path, method=method, extra=hdrs))
            c.read(until=lambda c: all(s in c.ended for s in sids), timeout=60 * SLOWDOWN)
            for sid, (method, path, extra, want, check) in zip(sids, batch):
                body = c.data.pop(sid, b"")
                if sid not in c.ended or not check(body) or c.succeeded(sid) != (want < 300):
                    errors.append(("h2", path, extra, sid in c.ended, len(body), c.why,
                                   c.goaway(), c.resets()))
    except Exception as e:
        errors.append(("h2", repr(e)))
    finally:
        if c:
            c.close()


def abort_worker(port, tls_port, seed, errors):
    rnd = random.Random(seed)
    try:
        for i in range(ROUNDS * 2):
            kind = i % 3
            if kind == 2:
                c = H2(tls_port, window=65535)
                for _ in range(rnd.randint(1, 5)):
                    c.request(rnd.choice(["/big.bin", "/text.txt", "/file.bin"]))
                c.read(until=lambda c: len(c.frames) > 3, timeout=10 * SLOWDOWN)
                c.close()
                continue
            raw = socket.create_connection(("127.0.0.1", tls_port if kind else port),
                                           timeout=10 * SLOWDOWN)
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s = tls_client_context(["http/1.1"]).wrap_socket(raw, server_hostname="localhost") \
                if kind else raw
            s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" %
                      rnd.choice([b"/big.bin", b"/text.txt", b"/file.bin"]))
            s.recv(rnd.randint(1, 30000))
            s.close()
    except (OSError, ssl.SSLError) as e:
        errors.append(("abort", repr(e)))


def test_many_clients_at_once(srv):
    base_fds = fd_count(srv.proc.pid)
    errors = []
    threads = []
    for i in range(6):
        threads.append(threading.Thread(target=http1_worker, args=(srv.port, False, i, errors)))
    for i in range(3):
        threads.append(threading.Thread(target=http1_worker,
                                        args=(srv.tls_port, True, 100 + i, errors)))
    for i in range(4):
        threads.append(threading.Thread(target=h2_worker, args=(srv.tls_port, 200 + i, errors)))
    for i in range(2):
        threads.append(threading.Thread(target=abort_worker,
                                        args=(srv.port, srv.tls_port, 300 + i, errors)))
    # Outside clients on top: h2load's many streams and curl's own framing.
    n = 300 if SANITIZED_THREAD else 2000
    load = subprocess.Popen(
        ["h2load", "-n", str(n), "-c", "8", "-m", "8", "-H", "accept-encoding: gzip",
         srv.url("/text.txt", tls=True), srv.url("/small.txt", tls=True),
         srv.url("/file.bin", tls=True)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    for t in threads:
        t.start()
    curl_errors = []
    for i in range(ROUNDS):
        for args in (["--http2", "-k", "-r", "5-9", srv.url("/file.bin", tls=True)],
                     ["--http1.1", "--compressed", srv.url("/text.txt")]):
            p = subprocess.run(["curl", "-sS", *args], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=60 * SLOWDOWN)
            want = FILE[5:10] if "-r" in args else TEXT
            if p.returncode != 0 or p.stdout != want:
                curl_errors.append((args, p.returncode, p.stderr[-200:]))
    for t in threads:
        t.join(timeout=300 * SLOWDOWN)
    out, _ = load.communicate(timeout=300 * SLOWDOWN)
    out = out.decode("latin-1")
    assert not [t for t in threads if t.is_alive()], "clients still running"
    assert not errors, errors[:10]
    assert not curl_errors, curl_errors[:5]
    assert "%d succeeded, 0 failed, 0 errored" % n in out, out[-1500:]
    assert wait_fds_at_most(srv.proc.pid, base_fds, timeout=30) <= base_fds
    assert_healthy(srv)
    # Access-log lines written from every worker at once stay whole.
    line = re.compile(r'\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 127\.0\.0\.1:\d+ \S+ '
                      r'"(GET|HEAD|POST) \S+ HTTP/[12]\.[01]" \d+ \d+ ("[^"]*"|\S+) "[^"]*" "[^"]*"')
    lines = srv.stderr().splitlines()
    logged = [l for l in lines if '"GET ' in l or '"POST ' in l or '"HEAD ' in l]
    assert len(logged) > ROUNDS * 10
    for l in logged:
        assert line.fullmatch(l), l
