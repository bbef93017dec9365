"""HTTP/2 abuse over TLS with frames written by hand: rapid resets, SETTINGS,
PING, empty DATA and CONTINUATION floods, header-list bombs, too many
streams and stalled windows. Each flood is bounded in frames and time. The
server either ends that connection (GOAWAY or close) or goes on answering
it; other clients are served all along; memory stays bounded."""

import os
import socket
import ssl
import struct
import time

import pytest

from harness import TLS_FILES_CONFIG, Server
from reliability_tools import (ACK, CONTINUATION, DATA, END_HEADERS, END_STREAM, H2,
                               HEADERS, PING, PRIORITY, RST_STREAM, SANITIZED, SETTINGS, SLOWDOWN,
                               WINDOW_UPDATE, assert_healthy, curl_h2, fd_count, frame,
                               header_block, make_cert, rss_kib, wait_fds_at_most)

BIG = os.urandom(3 * 1024 * 1024 + 77)
FILES = {"files/a.txt": b"small file\n", "files/big.bin": BIG}

CONFIG = TLS_FILES_CONFIG

# Growth of resident memory one flood may cause (KiB).
RSS_BOUND = 48 * 1024


@pytest.fixture(scope="module")
def srv(tmp_path_factory):
    cert, key = make_cert(str(tmp_path_factory.mktemp("certs")))
    with Server(CONFIG % {"cert": cert, "key": key}, files=FILES, tls=True) as s:
        yield s


def send_flood(c, chunks, seconds):
    """Writes the byte chunks until they run out, the server closes, the
    socket stays full for a while, or `seconds` pass. Returns the number of
    chunks written."""
    deadline = time.monotonic() + seconds * SLOWDOWN
    c.s.settimeout(2.0 * SLOWDOWN)
    n = 0
    for data in chunks:
        if time.monotonic() > deadline:
            break
        try:
            c.s.sendall(data)
        except (socket.timeout, ssl.SSLError, OSError):
            break  # closed, or no longer read: either bounds the flood
        n += 1
    return n


def still_answers(c):
    """After a flood: False when the server has ended the connection, True
    when a request on it is answered in full. Anything else fails."""
    if c.closed:
        return False
    c.auto_window = True
    c.s.settimeout(5)
    c.read(until=lambda c: False, timeout=1.0 * SLOWDOWN)  # drain the backlog
    if c.closed or c.goaway():
        return False
    sid = c.request("/a.txt")
    c.read(until=lambda c: sid in c.ended or c.goaway() is not None, timeout=15 * SLOWDOWN)
    if c.closed or (c.goaway() and sid not in c.ended):
        return False
    assert c.data.get(sid) == FILES["files/a.txt"], c.frames[-5:]
    return True


class Watch:
    """A bystander connection opened before a flood and used after it, and
    the server's figures around the flood."""

    def __init__(self, srv):
        self.srv = srv
        self.pid = srv.proc.pid
        self.fds = fd_count(self.pid)
        self.rss = rss_kib(self.pid)
        self.bystander = H2(srv.tls_port, auto_window=True)
        self.bystander.read(until=lambda c: any(f[0] == SETTINGS for f in c.frames), timeout=5)

    def check(self, attacker):
        attacker.close()
        sid = self.bystander.request("/big.bin")
        self.bystander.read(until=lambda c: sid in c.ended, timeout=30 * SLOWDOWN)
        assert self.bystander.data.get(sid) == BIG, "the bystander was not served"
        self.bystander.close()
        status, _, body = curl_h2(self.srv.url("/a.txt", tls=True))
        assert (status, body) == (200, FILES["files/a.txt"])
        if not SANITIZED:
            grown = rss_kib(self.pid) - self.rss
            assert grown < RSS_BOUND, "resident size grew by %d KiB" % grown
        assert wait_fds_at_most(self.pid, self.fds) <= self.fds
        assert_healthy(self.srv)


def outcome(c):
    g = c.goaway()
    if g is not None:
        return "goaway(%d)" % g[1]
    return "answers" if still_answers(c) else "closed"


def test_rapid_reset(srv):
    w = Watch(srv)
    c = H2(srv.tls_port)
    auth = c.authority

    def batches():
        sid = 1
        for _ in range(100):
            out = b""
            for _ in range(200):
                out += frame(HEADERS, END_HEADERS | END_STREAM, sid, header_block("/big.bin", auth))
                out += frame(RST_STREAM, 0, sid, struct.pack(">I", 0x8))
                sid += 2
            yield out
        c.next_stream = sid
    send_flood(c, batches(), 20)
    c.read(timeout=1.0)
    # Streams that were reset get no more DATA than the first window's worth.
    data = sum(len(p) for t, _, _, p in c.frames if t == DATA)
    assert data < 64 * 1024 * 1024, data
    print("rapid reset:", outcome(c))
    w.check(c)


@pytest.mark.parametrize("kind", ["settings", "ping"])
def test_frames_that_demand_an_answer_while_not_reading(srv, kind):
    # The answers back up because this client never reads: the server must
    # bound its queue of ACKs rather than grow it.
    w = Watch(srv)
    c = H2(srv.tls_port)
    if kind == "settings":
        one = frame(SETTINGS, 0, 0, struct.pack(">HI", 0x3, 100))
    else:
        one = frame(PING, 0, 0, b"12345678")
    sent = send_flood(c, (one * 1000 for _ in range(1000)), 20)
    c.read(timeout=2.0 * SLOWDOWN)
    got = c.goaway()
    res = outcome(c)
    print(kind, "flood:", sent, "batches,", res)
    if sent == 1000 and got is None and res == "answers":
        # Everything was taken in: the answers must all have gone out.
        acks = sum(1 for t, f, _, _ in c.frames if t in (SETTINGS, PING) and f & ACK)
        assert acks >= 1000 * 1000
    w.check(c)


def test_empty_data_frames(srv):
    w = Watch(srv)
    c = H2(srv.tls_port)
    sid = c.request("/a.txt", method="POST", end_stream=False)
    sent = send_flood(c, (frame(DATA, 0, sid) * 2000 for _ in range(100)), 15)
    c.read(timeout=1.0)
    print("empty DATA flood:", sent, "batches,", outcome(c))
    w.check(c)


@pytest.mark.parametrize("payload", ["fields", "empty"])
def test_continuation_without_end(srv, payload):
    w = Watch(srv)
    c = H2(srv.tls_port)
    c.send(frame(HEADERS, 0, 1, header_block("/a.txt", c.authority)))
    piece = b"\x00\x03x-a\x40" + b"a" * 64 if payload == "fields" else b""
    sent = send_flood(c, (frame(CONTINUATION, 0, 1, piece) * 500 for _ in range(200)), 15)
    c.read(timeout=2.0 * SLOWDOWN)
    res = outcome(c)
    print("CONTINUATION flood (%s):" % payload, sent, "batches,", res)
    # The header block never ends, so the stream must never be answered.
    assert 1 not in c.ended
    w.check(c)


def test_header_list_bombs(srv):
    # One field of 3,000 bytes put in the decoder's table, then referenced
    # thousands of times: a small block that decodes to tens of MB.
    w = Watch(srv)
    c = H2(srv.tls_port)
    c.s.settimeout(10)
    first = header_block("/a.txt", c.authority) + b"\x40\x05x-big" + b"\x7f\xb9\x16" + b"b" * 3000
    # 0x40: literal with incremental indexing, new name; a length of 3000 is
    # 127 in the prefix and 2873 in two continuation bytes.
    ref = b"\xbe"  # dynamic entry 62: the field just added
    c.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, first + ref * 12000))
    c.read(until=lambda c: 1 in c.ended or c.goaway() or 1 in c.resets(), timeout=10 * SLOWDOWN)
    # Many plain fields in one block, spread over CONTINUATION frames: 30,000
    # fields of 39 bytes as the header list counts them, over the announced
    # limit of 1 MiB + 4 KiB.
    if not c.closed and c.goaway() is None:
        block = header_block("/a.txt", c.authority) + b"".join(
            b"\x00\x06x-f%03d" % (i % 1000) + b"\x01v" for i in range(30000))
        c.send(frame(HEADERS, 0, 3, block[:16384]))
        rest = block[16384:]
        while rest:
            piece, rest = rest[:16384], rest[16384:]
            c.send(frame(CONTINUATION, END_HEADERS if not rest else 0, 3, piece))
        c.read(until=lambda c: 3 in c.ended or c.goaway() or 3 in c.resets(),
               timeout=10 * SLOWDOWN)
    # Neither stream may get the file: a too-large head is refused.
    assert c.data.get(1) in (None, b"") and c.data.get(3) in (None, b"")
    c.next_stream = 5
    print("header bombs:", outcome(c))
    w.check(c)


def test_more_streams_than_allowed_with_closed_windows(srv):
    # 2,000 requests for a large file on one connection whose windows stay
    # shut: streams over the limit are refused, the rest wait without the
    # server buffering their bodies.
    w = Watch(srv)
    c = H2(srv.tls_port, window=0)
    out = b"".join(frame(HEADERS, END_HEADERS | END_STREAM, 1 + 2 * i,
                         header_block("/big.bin", c.authority)) for i in range(2000))
    send_flood(c, [out[i:i + 65536] for i in range(0, len(out), 65536)], 15)
    c.read(timeout=3.0 * SLOWDOWN)
    answered = {s for t, _, s, _ in c.frames if t == HEADERS}
    refused = c.resets()
    assert answered or refused or c.goaway() or c.closed
    assert len(answered) <= 200, len(answered)  # the announced limit is 100
    assert sum(len(p) for t, _, _, p in c.frames if t == DATA) == 0
    if not SANITIZED:
        grown = rss_kib(w.pid) - w.rss
        assert grown < RSS_BOUND, grown
    print("streams over the limit:", len(answered), "answered,", len(refused), "reset,",
          c.goaway())
    w.check(c)


def test_priority_and_window_update_floods(srv):
    # Increments of one byte never overflow a window that starts at 64 KiB.
    w = Watch(srv)
    c = H2(srv.tls_port, window=65535)
    batch = b"".join(frame(PRIORITY, 0, 1 + 2 * (i % 5000), struct.pack(">IB", 0, 15)) +
                     frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1)) for i in range(1000))
    sent = send_flood(c, (batch for _ in range(100)), 15)
    c.read(timeout=1.0)
    print("PRIORITY/WINDOW_UPDATE flood:", sent, "batches,", outcome(c))
    w.check(c)


def test_slow_client_gets_every_byte_before_the_wind_down_ends(srv):
    # A 403 winds the connection down once the other streams are written,
    # but a slow client is still reading them, and still sending (PINGs
    # here): the connection must end in order after the last byte, not be
    # reset with megabytes unread.
    w = Watch(srv)
    c = H2(srv.tls_port)
    big = c.request("/big.bin")
    c.request("/a%5Cb.txt")
    time.sleep(0.3)
    deadline = time.monotonic() + 60 * SLOWDOWN
    n = 0
    while not c.closed and big not in c.ended and time.monotonic() < deadline:
        c.send(frame(PING, 0, 0, b"%08d" % n))
        n += 1
        c.read(timeout=0.05)
        time.sleep(0.02)  # a few MB/s: longer than the linger
    c.read(until=lambda c: big in c.ended, timeout=10 * SLOWDOWN)
    assert c.goaway() == (0x7FFFFFFF, 0)
    assert len(c.data.get(big, b"")) == len(BIG), (c.why, len(c.data.get(big, b"")))
    assert c.data[big] == BIG
    # Then the server ends the connection by itself.
    c.read(timeout=5 * SLOWDOWN)
    assert c.closed, c.why
    w.check(c)


def test_many_connections_that_vanish_mid_handshake_or_preface(srv):
    # Connections that stop at every early stage: before the handshake,
    # during it, after it, in the middle of the preface and of a frame.
    w = Watch(srv)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    for i in range(300):
        raw = socket.create_connection(("127.0.0.1", srv.tls_port), timeout=5)
        stage = i % 5
        if stage == 0:
            raw.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")  # a cut ClientHello
            raw.close()
            continue
        if stage == 1:
            raw.close()
            continue
        s = ctx.wrap_socket(raw, server_hostname="localhost")
        if stage == 3:
            s.sendall(b"PRI * HTTP/2.0\r\n\r\nS")
        elif stage == 4:
            s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(SETTINGS, 0, 0)[:5])
        s.close()
    c = H2(srv.tls_port)
    w.check(c)
