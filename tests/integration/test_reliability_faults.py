"""Faults around a running server: archives deleted, truncated, overwritten
with garbage or replaced by a directory or a FIFO after start-up; directories
removed; thousands of clients that vanish mid-body; descriptor exhaustion;
slow readers of large entries. The server keeps serving everything else, a
short body ends its connection, and descriptors and memory come back."""

import io
import os
import resource
import socket
import ssl
import struct
import tempfile
import threading
import time
import zipfile

import pytest

from harness import Server, parse_responses, write_tree
from reliability_tools import (DATA, H2, BothListeners, SANITIZED, SLOWDOWN, WINDOW_UPDATE, assert_healthy,
                               fd_count, frame, make_cert, rss_kib, tls_client_context,
                               wait_fds_at_most, wait_for)
from archive_builders import pak_bytes

BIG = os.urandom(4 * 1024 * 1024 + 5)
TEXT = b"".join(b"line %07d of a text that deflates well\n" % i for i in range(120000))
KEEP = b"this entry is never harmed\n"


def pkz(members):
    """members: [(name, data, deflate)]"""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data, deflate in members:
            z.writestr(name, data, compress_type=zipfile.ZIP_DEFLATED if deflate else
                       zipfile.ZIP_STORED)
    return buf.getvalue()


CONFIG = """
Listen: "127.0.0.1:{port}"
ListenTLS: "127.0.0.1:{tls_port}"
CertFile: '%(cert)s'
KeyFile: '%(key)s'
LogLevel: 2
DirWhiteList: ['\\.txt$', '\\.bin$']
SearchPaths:
  - Match: "^/a/"
    Search: ['{root}/plain']
  - Match: "^/"
    Search: ['{root}/d']
"""


def fixture_files():
    return {
        "d/keep.pak": pak_bytes([("keep.txt", KEEP), ("keepbig.bin", BIG)]),
        "d/gone.pak": pak_bytes([("gone.txt", b"from the archive\n")]),
        "d/gone.txt": b"from the directory beneath\n",
        "d/short.pak": pak_bytes([("short.bin", BIG)]),
        "d/junk.pkz": pkz([("junk.txt", TEXT, True), ("junkstored.bin", BIG[:100000], False)]),
        "d/tiny.pkz": pkz([("tiny.txt", TEXT, True)]),
        "d/dir.pak": pak_bytes([("dir.txt", b"archive that becomes a directory\n")]),
        "d/fifo.pak": pak_bytes([("fifo.txt", b"archive that becomes a FIFO\n")]),
        "d/plainbig.bin": BIG,
        "plain/p.txt": b"plain file\n",
    }


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_cert(str(tmp_path_factory.mktemp("certs")))


def tls_server(certs, files=None, preexec=None, root=None):
    cert, key = certs
    return BothListeners(CONFIG % {"cert": cert, "key": key},
                         files=None if root else files or fixture_files(), root=root,
                         tls=True, preexec=preexec)


# --- clients --------------------------------------------------------------------

def h1(port, request, tls=False, timeout=20.0):
    """One exchange on its own connection: returns (status, fields, body,
    closed). Reads until the announced length has arrived or the server
    closes."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout * SLOWDOWN)
    s = tls_client_context(["http/1.1"]).wrap_socket(raw, server_hostname="localhost") \
        if tls else raw
    with s:
        s.sendall(request)
        out, closed, want = b"", False, None
        deadline = time.monotonic() + timeout * SLOWDOWN
        while time.monotonic() < deadline:
            if want is None and b"\r\n\r\n" in out:
                head = out[:out.index(b"\r\n\r\n") + 4]
                fields = parse_responses(head)[0][1]
                want = len(head) + int(fields.get("content-length", ["0"])[0])
                if request.startswith(b"HEAD"):
                    want = len(head)
            if want is not None and len(out) >= want:
                # The close that follows a short or final answer shows at once.
                s.settimeout(0.3 * SLOWDOWN)
            try:
                chunk = s.recv(1 << 16)
            except socket.timeout:
                break
            except (ConnectionResetError, ssl.SSLError):
                closed = True
                break
            if not chunk:
                closed = True
                break
            out += chunk
    assert b"\r\n\r\n" in out, "no answer to %r" % request[:60]
    head, _, body = out.partition(b"\r\n\r\n")
    status, fields, _ = parse_responses(head + b"\r\n\r\n")[0]
    return status, fields, body, closed


def get(path, extra=b""):
    return b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\n" + extra + b"\r\n"


def check_framing(status, fields, body, closed, where):
    """A body shorter than announced must end the connection."""
    n = int(fields.get("content-length", ["0"])[0])
    assert len(body) <= n, where
    if len(body) < n:
        assert closed, "%s: short body (%d of %d) on an open connection" % (where, len(body), n)


def h2_fetch(c, path, extra=()):
    sid = c.request(path, extra=extra)
    c.read(until=lambda c: sid in c.ended or sid in c.resets() or c.goaway() is not None,
           timeout=20 * SLOWDOWN)
    return sid, c.data.get(sid, b"")


def assert_keeps_serving(s):
    for tls in (False, True):
        status, _, body, _ = h1(s.tls_port if tls else s.port, get("/keep.txt"), tls=tls)
        assert (status, body) == (200, KEEP)
    status, _, body, _ = h1(s.port, get("/a/p.txt"))
    assert (status, body) == (200, b"plain file\n")


# --- archives changed under a running server -------------------------------------

def test_archives_deleted_truncated_or_overwritten(certs):
    with tls_server(certs) as s:
        d = os.path.join(s.root, "d")
        # A download in flight when its archive is deleted finishes intact:
        # the open descriptor still reads the old file.
        c = socket.create_connection(("127.0.0.1", s.port), timeout=20)
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        c.sendall(get("/keepbig.bin"))
        first = c.recv(4096)
        assert first.startswith(b"HTTP/1.1 200 OK")
        h2c = H2(s.tls_port, window=65535)
        sid_in_flight = h2c.request("/keepbig.bin")
        h2c.read(until=lambda c: sid_in_flight in c.data, timeout=10)
        os.remove(os.path.join(d, "keep.pak"))
        os.remove(os.path.join(d, "gone.pak"))
        got = first
        while len(got) < len(BIG) + 100:
            chunk = c.recv(1 << 16)
            if not chunk:
                break
            got += chunk
            if got.endswith(BIG[-64:]):
                break
        c.close()
        assert got.partition(b"\r\n\r\n")[2] == BIG
        h2c.auto_window = True
        h2c.send(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 30)) +
                 frame(WINDOW_UPDATE, 0, sid_in_flight, struct.pack(">I", 1 << 30)))
        h2c.read(until=lambda c: sid_in_flight in c.ended, timeout=20 * SLOWDOWN)
        assert h2c.data[sid_in_flight] == BIG
        h2c.close()
        with open(os.path.join(d, "keep.pak"), "wb") as f:
            f.write(fixture_files()["d/keep.pak"])

        # Deleted: the place below it serves.
        status, _, body, closed = h1(s.port, get("/gone.txt"))
        assert (status, body, closed) == (200, b"from the directory beneath\n", False)

        # Truncated inside an entry while it is sent: the stream ends short
        # (HTTP/2: the connection goes on; HTTP/1 is in test_http1).
        c = H2(s.tls_port, window=65535)
        sid = c.request("/short.bin")
        c.read(until=lambda c: sid in c.data, timeout=10)
        with open(os.path.join(d, "short.pak"), "r+b") as f:
            f.truncate(12 + 100000)
        c.auto_window = True
        c.send(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 30)) +
               frame(WINDOW_UPDATE, 0, sid, struct.pack(">I", 1 << 30)))
        c.read(until=lambda c: sid in c.ended or sid in c.resets(), timeout=20 * SLOWDOWN)
        body = c.data[sid]
        assert len(body) <= 100000 and body == BIG[:len(body)]
        sid, body = h2_fetch(c, "/keep.txt")
        assert body == KEEP, "the connection did not survive a short stream"
        c.close()
        # Truncated before the request: the archive no longer indexes, and
        # nothing is served from it.
        for tls in (False, True):
            r = h1(s.tls_port if tls else s.port, get("/short.bin"), tls=tls)
            assert r[0] == 404 and not r[3]

        # Overwritten with garbage of the same size, or with a few bytes: the
        # change is noticed, the garbage does not index, and no byte of it
        # goes out.
        junk = os.path.join(d, "junk.pkz")
        size = os.path.getsize(junk)
        with open(junk, "r+b") as f:
            f.write(os.urandom(size))
        with open(os.path.join(d, "tiny.pkz"), "wb") as f:
            f.write(b"not a zip")
        for path in ("/junk.txt", "/junkstored.bin", "/tiny.txt"):
            for accept in (b"gzip", b"deflate", b"identity"):
                for tls in (False, True):
                    r = h1(s.tls_port if tls else s.port,
                           get(path, b"Accept-Encoding: " + accept + b"\r\n"), tls=tls)
                    assert r[0] == 404 and not r[3], (path, accept, tls)
        c = H2(s.tls_port)
        for accept in ("gzip", "deflate", "identity"):
            sid, body = h2_fetch(c, "/junk.txt", extra=[("accept-encoding", accept)])
            assert sid in c.ended and body == b"", accept
        sid, body = h2_fetch(c, "/keep.txt")
        assert body == KEEP
        c.close()
        assert_keeps_serving(s)
        assert_healthy(s)


def test_archive_replaced_by_a_directory_or_a_fifo(certs):
    # Neither is a file to read from: the request must come to an end (a
    # FIFO has no writer, so opening it for reading would wait for ever)
    # and the workers stay free for everybody else.
    with tls_server(certs) as s:
        d = os.path.join(s.root, "d")
        os.remove(os.path.join(d, "dir.pak"))
        os.mkdir(os.path.join(d, "dir.pak"))
        os.remove(os.path.join(d, "fifo.pak"))
        os.mkfifo(os.path.join(d, "fifo.pak"))
        os.mkfifo(os.path.join(d, "pipe.txt"))
        os.mkfifo(os.path.join(s.root, "plain", "pipe.txt"))
        results = []

        def one(path, tls):
            try:
                results.append((path, h1(s.tls_port if tls else s.port, get(path), tls=tls,
                                         timeout=10)))
            except Exception as e:  # reported below
                results.append((path, e))
        # More requests than there are workers, all at once.
        threads = [threading.Thread(target=one, args=(p, i % 2 == 1))
                   for i, p in enumerate(["/fifo.txt", "/pipe.txt", "/a/pipe.txt", "/dir.txt"] * 3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        assert len(results) == 12
        for path, r in results:
            assert not isinstance(r, Exception), (path, r)
            status, fields, body, closed = r
            check_framing(status, fields, body, closed, path)
            assert status in (200, 404), (path, status)
        assert_keeps_serving(s)
        c = H2(s.tls_port)
        for path in ("/fifo.txt", "/pipe.txt", "/a/pipe.txt", "/dir.txt"):
            h2_fetch(c, path)
        sid, body = h2_fetch(c, "/keep.txt")
        assert body == KEEP
        c.close()
        assert_healthy(s)


def test_fifo_under_an_archive_name_at_start_up(certs):
    # Opening a FIFO that has no writer waits for one: the start-up scan must
    # not, so both names are logged as failed archives and left out.
    with tempfile.TemporaryDirectory(prefix="lumbra-fifo-") as root:
        write_tree(root, fixture_files())
        os.mkfifo(os.path.join(root, "d", "pak7.pak"))
        os.mkfifo(os.path.join(root, "d", "late.pkz"))
        with tls_server(certs, root=root) as s:
            assert_keeps_serving(s)
            errors = [l for l in s.stderr().splitlines() if l.startswith("ERROR: ")]
            assert any("pak7.pak" in l for l in errors), s.stderr()
            assert any("late.pkz" in l for l in errors), s.stderr()


def test_directory_removed_and_recreated(certs):
    with tls_server(certs) as s:
        plain = os.path.join(s.root, "plain")
        assert h1(s.port, get("/a/p.txt"))[2] == b"plain file\n"
        os.remove(os.path.join(plain, "p.txt"))
        os.rmdir(plain)
        for tls in (False, True):
            status, _, body, closed = h1(s.tls_port if tls else s.port, get("/a/p.txt"),
                                         tls=tls)
            assert (status, body, closed) == (404, b"", False)
        assert h1(s.port, get("/keep.txt"))[2] == KEEP
        # A file where the directory was: still nothing to serve.
        with open(plain, "wb") as f:
            f.write(b"a file, not a directory")
        assert h1(s.port, get("/a/p.txt"))[0] == 404
        os.remove(plain)
        # Back again: directories are looked at on every request.
        os.mkdir(plain)
        with open(os.path.join(plain, "P.TXT"), "wb") as f:
            f.write(b"new plain file\n")
        assert h1(s.port, get("/a/p.txt"))[2] == b"new plain file\n"
        # The archives' directory removed as a whole.
        d = os.path.join(s.root, "d")
        os.rename(d, d + ".away")
        assert h1(s.port, get("/keep.txt"))[0] == 404
        c = H2(s.tls_port)
        sid, body = h2_fetch(c, "/keep.txt")
        assert sid in c.ended and body == b""
        c.close()
        os.rename(d + ".away", d)
        assert h1(s.port, get("/keep.txt"))[2] == KEEP
        assert_healthy(s)


# --- clients that vanish -----------------------------------------------------------

def abort_plain(port, request, style):
    c = socket.create_connection(("127.0.0.1", port), timeout=10)
    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    try:
        c.sendall(request)
        if style == "before-answer":
            pass
        elif style == "after-head":
            c.recv(512)
        elif style == "reset":
            c.recv(20000)
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif style == "half-close":
            c.shutdown(socket.SHUT_WR)
            c.recv(1000)
    finally:
        c.close()


def abort_tls(port, request, style):
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s = tls_client_context(["http/1.1"]).wrap_socket(raw, server_hostname="localhost")
    try:
        s.sendall(request)
        if style != "before-answer":
            s.recv(4096)
        if style == "reset":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    finally:
        s.close()


def abort_h2(port, paths, style):
    c = H2(port, window=1 << 20)
    for p in paths:
        c.request(p)
    if style != "before-answer":
        c.read(until=lambda c: any(f[0] == DATA for f in c.frames), timeout=10)
    if style == "reset":
        c.s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()


def test_thousands_of_clients_vanish_mid_body(certs):
    styles = ["before-answer", "after-head", "reset", "half-close"]
    requests = [get("/keepbig.bin"), get("/plainbig.bin"),
                get("/a/p.txt", b"Range: bytes=0-2\r\n"),
                get("/junk.txt", b"Accept-Encoding: gzip\r\n"),
                get("/tiny.txt"), get("/short.bin")]
    with tls_server(certs) as s:
        pid = s.proc.pid

        def round_(n_plain, n_tls, n_h2):
            for i in range(n_plain):
                abort_plain(s.port, requests[i % len(requests)], styles[i % len(styles)])
            for i in range(n_tls):
                abort_tls(s.tls_port, requests[i % len(requests)], styles[i % 3])
            for i in range(n_h2):
                abort_h2(s.tls_port, ["/keepbig.bin", "/tiny.txt", "/plainbig.bin"],
                         styles[i % 3])
        # Warm-up: the allocator and the workers reach their working size.
        round_(300, 60, 60)
        time.sleep(0.5)
        base_fds = fd_count(pid)
        base_rss = rss_kib(pid)
        scale = 1 if not SANITIZED else 2
        round_(2000 // scale, 300 // scale, 300 // scale)
        assert wait_fds_at_most(pid, base_fds) <= base_fds, \
            "descriptors: %d before, %d after" % (base_fds, fd_count(pid))
        if not SANITIZED:
            grown = rss_kib(pid) - base_rss
            assert grown < 12 * 1024, "resident size grew by %d KiB" % grown
        assert_keeps_serving(s)
        status, _, body, _ = h1(s.port, get("/keepbig.bin"))
        assert body == BIG
        assert_healthy(s)


# --- descriptors run out -------------------------------------------------------------

@pytest.mark.skipif(SANITIZED, reason="sanitizer runtimes need descriptors of their own")
def test_descriptor_exhaustion_backs_off_and_keeps_open_connections(certs):
    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (40, 40))
    # Two workers whatever the machine: their event loops fit in the limit.
    with Server(CONFIG.split("ListenTLS")[0] + CONFIG[CONFIG.index("LogLevel"):] +
                "Workers: 2\n", files=fixture_files(), preexec=limit) as s:
        pid = s.proc.pid
        base = fd_count(pid)
        keeper = socket.create_connection(("127.0.0.1", s.port), timeout=10)
        keeper.sendall(get("/keep.txt"))
        assert parse_responses(keeper.recv(4096))[0][2] == KEEP
        clients = []
        try:
            for _ in range(80):
                clients.append(socket.create_connection(("127.0.0.1", s.port), timeout=5))
            msg = "accept tcp 127.0.0.1:%d: too many open files; retrying in " % s.port
            shed = "WARNING: descriptors short; closed "
            # Idle connections (the keeper among them) give way to new ones
            # first; accepting backs off once none is idle.
            assert wait_for(lambda: shed in s.stderr() or s.stderr().count(msg) >= 4, 20), \
                s.stderr()[-2000:]
            # The delay doubles from 5 ms and stays at or below a second; a
            # descriptor freed meanwhile starts the wait over from 5 ms.
            delays = [int(l.split("retrying in ")[1].rstrip("ms"))
                      for l in s.stderr().splitlines() if msg in l]
            assert not delays or delays[0] == 5, delays
            assert all(d == 5 or d == min(2 * p, 1000) for p, d in zip(delays, delays[1:])), \
                delays
            assert not delays or max(delays) <= 1000
        finally:
            for c in clients:
                c.close()
        keeper.close()
        assert wait_fds_at_most(pid, base, timeout=20) <= base
        keeper = socket.create_connection(("127.0.0.1", s.port), timeout=10)
        keeper.sendall(get("/keep.txt"))
        assert parse_responses(keeper.recv(4096))[0][2] == KEEP
        keeper.close()
        for _ in range(20):
            status, _, body, _ = h1(s.port, get("/keep.txt"))
            assert (status, body) == (200, KEEP)
        assert_healthy(s)


# --- slow readers ----------------------------------------------------------------------

def test_slow_readers_hold_little_memory_and_slow_nobody(certs):
    with tls_server(certs) as s:
        pid = s.proc.pid
        # Warm the paths once.
        for path, extra in (("/keepbig.bin", b""), ("/junk.txt", b"")):
            h1(s.port, get(path, extra))
        base_rss = rss_kib(pid)
        stalled = []
        kinds = [("/keepbig.bin", b"", False), ("/plainbig.bin", b"", False),
                 ("/junk.txt", b"", False), ("/junk.txt", b"Accept-Encoding: gzip\r\n", False),
                 ("/keepbig.bin", b"", True), ("/junk.txt", b"", True)]
        for i in range(60):
            path, extra, tls = kinds[i % len(kinds)]
            raw = socket.socket()
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            raw.settimeout(10)
            raw.connect(("127.0.0.1", s.tls_port if tls else s.port))
            c = tls_client_context(["http/1.1"]).wrap_socket(raw, server_hostname="localhost") \
                if tls else raw
            c.sendall(get(path, extra))
            stalled.append(c)
        h2s = []
        for i in range(10):
            c = H2(s.tls_port)  # wide windows, and never read
            for _ in range(10):
                c.request("/keepbig.bin")
            h2s.append(c)
        time.sleep(1.0 * SLOWDOWN)
        # Everybody else is served in full meanwhile.
        status, _, body, _ = h1(s.port, get("/keepbig.bin"))
        assert body == BIG
        status, _, body, _ = h1(s.tls_port, get("/junk.txt"), tls=True)
        assert body == TEXT
        c = H2(s.tls_port, auto_window=True)
        sid, body = h2_fetch(c, "/plainbig.bin")
        assert body == BIG
        c.close()
        if not SANITIZED:
            grown = rss_kib(pid) - base_rss
            # 160 stalled bodies of 4-5 MB each; a few hundred KiB apiece at most.
            assert grown < 64 * 1024, "resident size grew by %d KiB" % grown
        # A slow reader that does go on gets every byte.
        slow = stalled[0]
        got = b""
        deadline = time.monotonic() + 60 * SLOWDOWN
        while time.monotonic() < deadline:
            chunk = slow.recv(1 << 16)
            if not chunk:
                break
            got += chunk
            if len(got) >= len(BIG) + 100 and got.endswith(BIG[-32:]):
                break
        assert got.partition(b"\r\n\r\n")[2] == BIG
        for c in stalled:
            c.close()
        for c in h2s:
            c.close()
        assert_keeps_serving(s)
        assert_healthy(s)
