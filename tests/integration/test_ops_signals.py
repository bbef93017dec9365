"""Stopping the server: SIGTERM and SIGINT refuse new connections at once,
let responses in flight finish, and end with exit status 0; a client that
never reads cannot hold the stop for longer than the grace period; a second
signal ends the process at once; a client that goes away mid-body does not
take the process with it."""

import hashlib
import os
import re
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time

import pytest

from harness import Server, curl
from reliability_tools import make_cert

GRACE_S = 10  # how long a stop waits for responses in flight

# Larger than the server's socket send buffer can take at once, so the
# server is still sending when the signal arrives (the clients below read
# slowly and keep their receive buffers small).
BIG_SIZE = 16 * 1024 * 1024 + 17
BIG = os.urandom(BIG_SIZE)

PLAIN = """
Listen: "127.0.0.1:{port}"
LogLevel: 2
DirWhiteList: ['\\.bin$']
SearchPaths:
  - Match: "^/"
    Search: ['{root}/files']
"""

BOTH = """
Listen: "127.0.0.1:{port}"
ListenTLS: "127.0.0.1:{tls_port}"
CertFile: '%(cert)s'
KeyFile: '%(key)s'
LogLevel: 2
DirWhiteList: ['\\.bin$']
SearchPaths:
  - Match: "^/"
    Search: ['{root}/files']
"""


@pytest.fixture(scope="module")
def cert(tmp_path_factory):
    return make_cert(str(tmp_path_factory.mktemp("certs")))


def refused(port, timeout=0.5):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        try:
            s.connect(("127.0.0.1", port))
        except ConnectionRefusedError:
            return True
        except OSError:
            return False
        return False


def wait_until(cond, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.02)
    return cond()


def wait_exit(proc, timeout):
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


class SlowDownload(threading.Thread):
    """Downloads `path` on its own thread, reading slowly; `started` is set
    once the first body bytes have arrived. Result: status and body."""

    PAUSE_S = 0.004  # after each read of at most 64 KiB: at most ~16 MB/s

    def __init__(self, port, path):
        super().__init__(daemon=True)
        self.port, self.path = port, path
        self.started = threading.Event()
        self.status, self.body, self.error = None, b"", None
        self.deadline = time.monotonic() + 30

    def run(self):
        try:
            self.fetch()
        except Exception as e:  # reported by the test
            self.error = e

    def connect(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # Small and fixed: the kernel cannot take the body off the server.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 * 1024)
        s.settimeout(10)
        s.connect(("127.0.0.1", self.port))
        return s


class SlowHttp1(SlowDownload):
    def fetch(self):
        with self.connect() as s:
            s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % self.path.encode())
            buf = b""
            while b"\r\n\r\n" not in buf:
                buf += s.recv(65536)
            head, _, body = buf.partition(b"\r\n\r\n")
            self.status = int(head.split(b" ")[1])
            length = int(re.search(rb"(?i)\r\ncontent-length: *(\d+)", head).group(1))
            chunks = [body]
            got = len(body)
            while got < length and time.monotonic() < self.deadline:
                self.started.set()
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
                got += len(chunk)
                time.sleep(self.PAUSE_S)
            self.body = b"".join(chunks)


def h2_frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + \
        struct.pack(">I", stream) + payload


class SlowHttp2(SlowDownload):
    """HTTP/2 over TLS with the default 64 KiB windows, opened again only as
    fast as the body is consumed: the server can never be far ahead."""

    PAUSE_S = 0.001  # after each DATA frame (16 KiB)

    def fetch(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["h2"])
        with ctx.wrap_socket(self.connect(), server_hostname="localhost") as s:
            assert s.selected_alpn_protocol() == "h2"
            block = b"".join(b"\x00" + bytes([len(k)]) + k + bytes([len(v)]) + v for k, v in [
                (b":method", b"GET"), (b":scheme", b"https"),
                (b":authority", b"127.0.0.1:%d" % self.port), (b":path", self.path.encode())])
            s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(0x4, 0, 0) +
                      h2_frame(0x1, 0x5, 1, block))
            buf, chunks, done = b"", [], False
            while not done and time.monotonic() < self.deadline:
                data = s.recv(65536)
                if not data:
                    break
                buf += data
                while len(buf) >= 9:
                    length = struct.unpack(">I", b"\0" + buf[:3])[0]
                    if len(buf) < 9 + length:
                        break
                    ftype, flags, payload = buf[3], buf[4], buf[9:9 + length]
                    buf = buf[9 + length:]
                    if ftype == 0x1:  # HEADERS: :status 200 is static entry 8
                        self.status = 200 if payload[:1] == b"\x88" else payload[:1]
                    elif ftype == 0x0:
                        if flags & 0x8:  # padded
                            payload = payload[1:len(payload) - payload[0]]
                        chunks.append(payload)
                        self.started.set()
                        time.sleep(self.PAUSE_S)
                        if length:
                            s.sendall(h2_frame(0x8, 0, 0, struct.pack(">I", length)) +
                                      h2_frame(0x8, 0, 1, struct.pack(">I", length)))
                        done = bool(flags & 0x1)
                    elif ftype == 0x4 and not flags & 0x1:
                        s.sendall(h2_frame(0x4, 0x1, 0))
                    elif ftype == 0x6 and not flags & 0x1:
                        s.sendall(h2_frame(0x6, 0x1, 0, payload))
                    elif ftype == 0x3:
                        raise AssertionError("stream reset: %r" % payload)
            self.body = b"".join(chunks)


class Case:
    def __init__(self, name, sig, tls, client):
        self.name, self.sig, self.tls, self.client = name, sig, tls, client


CASES = [
    Case("sigterm-http1", signal.SIGTERM, False, SlowHttp1),
    Case("sigint-http2-tls", signal.SIGINT, True, SlowHttp2),
]


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_download_in_flight_finishes_after_stop_signal(cert, case):
    config = BOTH % {"cert": cert[0], "key": cert[1]} if case.tls else PLAIN
    with Server(config, files={"files/big.bin": BIG}, tls=case.tls) as srv:
        dl = case.client(srv.tls_port if case.tls else srv.port, "/big.bin")
        dl.start()
        assert dl.started.wait(10), dl.error
        srv.proc.send_signal(case.sig)

        ports = [srv.port] + ([srv.tls_port] if case.tls else [])
        for port in ports:
            assert wait_until(lambda: refused(port), 3), "port %d still accepts" % port
        assert srv.proc.poll() is None, "the server left before its response was done"
        assert dl.is_alive(), "the download ended before the check"

        dl.join(30)
        assert not dl.is_alive() and dl.error is None, dl.error
        assert dl.status == 200
        assert len(dl.body) == BIG_SIZE
        assert hashlib.sha256(dl.body).digest() == hashlib.sha256(BIG).digest()

        assert wait_exit(srv.proc, GRACE_S) == 0
        log = srv.stderr()
        assert '"GET /big.bin ' in log and ('" 200 %d "-" ' % BIG_SIZE) in log, log
        assert "WARNING" not in log, log


def stalled_client(port):
    """Asks for a large file and reads nothing, so the response cannot end."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /huge.bin HTTP/1.1\r\nHost: x\r\n\r\n")
    return s


@pytest.fixture()
def huge_root():
    with tempfile.TemporaryDirectory(prefix="lumbra-huge-") as d:
        os.makedirs(os.path.join(d, "files"))
        with open(os.path.join(d, "files", "huge.bin"), "wb") as f:
            f.truncate(64 * 1024 * 1024)  # sparse: more than any socket buffers hold
        yield d


def test_client_that_never_reads_is_dropped_after_the_grace_period(huge_root):
    with Server(PLAIN, root=huge_root) as srv:
        s = stalled_client(srv.port)
        try:
            time.sleep(0.3)
            started = time.monotonic()
            srv.proc.send_signal(signal.SIGTERM)
            assert wait_until(lambda: refused(srv.port), 3)
            status = wait_exit(srv.proc, GRACE_S + 10)
            waited = time.monotonic() - started
        finally:
            s.close()
        assert status == 0
        assert waited >= GRACE_S - 1, "the response in flight was cut short (%.1fs)" % waited
        assert "WARNING: connections still open" in srv.stderr()


def test_second_signal_ends_the_process_at_once(huge_root):
    with Server(PLAIN, root=huge_root) as srv:
        s = stalled_client(srv.port)
        try:
            time.sleep(0.3)
            srv.proc.send_signal(signal.SIGTERM)
            assert wait_until(lambda: refused(srv.port), 3)
            assert srv.proc.poll() is None
            srv.proc.send_signal(signal.SIGTERM)
            status = wait_exit(srv.proc, 3)
        finally:
            s.close()
        assert status == -signal.SIGTERM


def test_client_reset_mid_body_leaves_the_server_running(huge_root):
    with Server(PLAIN, root=huge_root) as srv:
        for _ in range(3):
            s = stalled_client(srv.port)
            s.recv(1024)
            # An abortive close: the server's next write meets a reset.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        time.sleep(0.3)
        assert srv.proc.poll() is None, srv.stderr()
        status, _, _ = curl("-r", "0-9", srv.url("/huge.bin"))
        assert status == 206
