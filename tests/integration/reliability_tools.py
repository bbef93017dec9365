"""Shared pieces of the reliability tests: process figures from /proc, a
throw-away certificate, sanitizer detection, and a bare HTTP/2 client that
writes frames by hand (so it can send what no well-behaved client would)."""

import os
import re
import socket
import ssl
import struct
import subprocess
import tempfile
import time

from harness import LUMBRA_BIN, Server, wait_listening


# --- the server process -------------------------------------------------------

def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)


def wait_for(predicate, timeout=10.0, step=0.05):
    """Polls `predicate` until it holds or `timeout` seconds pass; returns
    its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def wait_fds_at_most(pid, limit, timeout=15.0):
    return wait_for(lambda: fd_count(pid) <= limit, timeout) or fd_count(pid)


def _binary_has(marker):
    try:
        with open(LUMBRA_BIN, "rb") as f:
            return marker in f.read()
    except OSError:
        return False


SANITIZED_ADDRESS = _binary_has(b"__asan_init")
SANITIZED_THREAD = _binary_has(b"__tsan_init")
SANITIZED = SANITIZED_ADDRESS or SANITIZED_THREAD or _binary_has(b"__ubsan_handle")
# The undefined-behaviour sanitizer's dynamic type check opens a pipe for a
# type it has not met yet; with no descriptor left it reports that call as
# a bad object.
SANITIZED_TYPES = _binary_has(b"__ubsan_handle_dynamic_type_cache_miss")

# A sanitizer's shadow memory and quarantine make resident size meaningless
# as a leak measure, and every step many times slower.
SLOWDOWN = 8 if SANITIZED_THREAD else (3 if SANITIZED else 1)

REPORT = re.compile(r"(WARNING: ThreadSanitizer|ERROR: AddressSanitizer|ERROR: LeakSanitizer|"
                    r"runtime error:|AddressSanitizer:DEADLYSIGNAL|ThreadSanitizer:DEADLYSIGNAL)")


def assert_healthy(server):
    """The server still runs and has reported no sanitizer finding."""
    err = server.stderr()
    m = REPORT.search(err)
    assert not m, err[max(0, m.start() - 200):m.start() + 4000]
    assert server.proc.poll() is None, "server exited with %r: %s" % (
        server.proc.returncode, err[-3000:])


class BothListeners(Server):
    """A server with a plain and an HTTPS listener, started once both
    accept (the HTTPS one starts first)."""

    def start(self):
        super().start()
        if self.expect_start and not wait_listening(self.port, self.host, proc=self.proc):
            self.stop()
            raise RuntimeError("lumbra did not start: " + self.stderr())
        return self


# --- TLS ------------------------------------------------------------------------

def make_cert(directory):
    """A self-signed P-256 certificate for localhost; returns (cert, key)."""
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost"],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)
    return cert, key


def tls_client_context(alpn):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(alpn)
    return ctx


def curl_h2(url, *args, timeout=30):
    """curl --http2 -k: returns (status, head text, body bytes); status 0
    when no response arrived."""
    with tempfile.NamedTemporaryFile() as hdr:
        p = subprocess.run(["curl", "-sS", "-k", "--http2", "-D", hdr.name, "-o", "-", *args,
                            url], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=timeout)
        head = open(hdr.name, "rb").read().decode("latin-1")
    blocks = [b for b in head.split("\r\n\r\n") if b.strip()]
    status = int(blocks[-1].split(" ")[1]) if blocks else 0
    return status, head, p.stdout


# --- HTTP/2 by hand -------------------------------------------------------------

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, \
    CONTINUATION = range(10)
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + \
        struct.pack(">I", stream) + payload


def _literal(name, value):
    # Literal field without indexing, new name, no Huffman coding.
    def string(s):
        if len(s) < 127:
            return bytes([len(s)]) + s
        n, out = len(s) - 127, bytearray([127])
        while n >= 128:
            out.append((n & 0x7F) | 0x80)
            n >>= 7
        out.append(n)
        return bytes(out) + s
    return b"\x00" + string(name) + string(value)


def header_block(path, authority, method="GET", extra=()):
    fields = [(b":method", method.encode()), (b":scheme", b"https"),
              (b":authority", authority.encode()),
              (b":path", path if isinstance(path, bytes) else path.encode())]
    fields += [(k.encode(), v.encode()) for k, v in extra]
    return b"".join(_literal(k, v) for k, v in fields)


class H2:
    """One HTTP/2 connection over TLS. Received frames are kept as
    (type, flags, stream, payload); DATA bytes are collected per stream.
    `window` is the receive window the client announces (stream and
    connection); with `auto_window` it also returns every byte it reads."""

    def __init__(self, port, window=0x7FFFFFFF, auto_window=False, timeout=10.0):
        raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.s = tls_client_context(["h2"]).wrap_socket(raw, server_hostname="localhost")
        assert self.s.selected_alpn_protocol() == "h2"
        self.authority = "127.0.0.1:%d" % port
        self.buf = b""
        self.frames = []
        self.data = {}
        self.ended = set()
        self.closed = False
        self.why = None  # how the connection ended, when it has
        self.send_failed = False
        self.auto_window = auto_window
        self.next_stream = 1
        hello = PREFACE + frame(SETTINGS, 0, 0, struct.pack(">HI", 0x4, min(window, 0x7FFFFFFF)))
        if window > 65535:
            hello += frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", window - 65535))
        self.send(hello)

    def send(self, data):
        try:
            self.s.sendall(data)
            return True
        except (OSError, ssl.SSLError) as e:
            # Whatever the server sent before it stopped reading may still
            # be waiting here: reading goes on until the end shows.
            self.why = self.why or "send: %r" % e
            self.send_failed = True
            return False

    def request(self, path, method="GET", end_stream=True, extra=()):
        sid = self.next_stream
        self.next_stream += 2
        flags = END_HEADERS | (END_STREAM if end_stream else 0)
        self.send(frame(HEADERS, flags, sid, header_block(path, self.authority, method, extra)))
        return sid

    def read(self, until=lambda c: False, timeout=10.0):
        """Reads until `until(self)`, the server closes, or `timeout` passes."""
        deadline = time.monotonic() + timeout
        while not self.closed and not until(self):
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self.s.settimeout(min(left, 1.0))
            try:
                chunk = self.s.recv(1 << 16)
            except socket.timeout:
                continue
            except (OSError, ssl.SSLError) as e:
                self.closed = True
                self.why = "recv: %r" % e
                break
            if not chunk:
                self.closed = True
                self.why = "end of stream"
                break
            self.buf += chunk
            self._parse()
        return until(self)

    def _parse(self):
        acks = []
        buf, at = self.buf, 0
        while len(buf) - at >= 9:
            length = int.from_bytes(buf[at:at + 3], "big")
            if len(buf) - at < 9 + length:
                break
            ftype, flags = buf[at + 3], buf[at + 4]
            stream = int.from_bytes(buf[at + 5:at + 9], "big") & 0x7FFFFFFF
            payload = buf[at + 9:at + 9 + length]
            at += 9 + length
            self.frames.append((ftype, flags, stream, payload))
            if ftype == DATA:
                self.data.setdefault(stream, bytearray()).extend(payload)
                if self.auto_window and payload:
                    acks.append(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", len(payload))))
                    acks.append(frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", len(payload))))
            if ftype in (DATA, HEADERS) and flags & END_STREAM:
                self.ended.add(stream)
            if ftype == SETTINGS and not flags & ACK:
                acks.append(frame(SETTINGS, ACK, 0))
        self.buf = buf[at:]
        if acks:
            self.send(b"".join(acks))

    def goaway(self):
        """(last stream, error code) of the first GOAWAY received, or None."""
        for ftype, _, _, payload in self.frames:
            if ftype == GOAWAY:
                last, code = struct.unpack(">II", payload[:8])
                return last & 0x7FFFFFFF, code
        return None

    def succeeded(self, stream):
        """True when the response on `stream` is 200, 204 or 206. The server
        sends those statuses as the static-table entries 8 to 10 of HPACK,
        first in the block; every other status is a literal."""
        for ftype, _, sid, payload in self.frames:
            if ftype == HEADERS and sid == stream:
                return payload[:1] in (b"\x88", b"\x89", b"\x8a")
        return False

    def resets(self):
        return {s: struct.unpack(">I", p[:4])[0] for t, _, s, p in self.frames if t == RST_STREAM}

    def close(self):
        try:
            self.s.close()
        except OSError:
            pass
