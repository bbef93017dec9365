"""HTTP/2 header blocks are served or refused out loud: blocks within the
advertised SETTINGS_MAX_HEADER_LIST_SIZE are served however they are split
over CONTINUATION frames, larger ones get 431, a single field over 64 KiB
too (and then the connection winds down without losing a request), and an
endless block ends the connection with GOAWAY(ENHANCE_YOUR_CALM).
Requests without :authority and host are served; rapid reset is answered
with ENHANCE_YOUR_CALM."""

import struct

import pytest

from harness import Server
from reliability_tools import (CONTINUATION, END_HEADERS, END_STREAM, H2, HEADERS, RST_STREAM,
                               WINDOW_UPDATE,
                               SLOWDOWN, _literal, assert_healthy, frame, header_block,
                               make_cert, wait_for)

FILES = {"files/a.txt": b"small file\n", "files/big.bin": b"b" * (256 * 1024)}
CONFIG = """
Listen: ""
ListenTLS: "127.0.0.1:{tls_port}"
CertFile: '%(cert)s'
KeyFile: '%(key)s'
LogLevel: 2
DirWhiteList: ['.']
SearchPaths:
  - Match: "^/"
    Search: ['{root}/files']
"""
ENHANCE_YOUR_CALM = 0xB
MAX_HEADER_LIST = (1 << 20) + 4096  # as announced in SETTINGS


@pytest.fixture(scope="module")
def srv(tmp_path_factory):
    cert, key = make_cert(str(tmp_path_factory.mktemp("certs")))
    with Server(CONFIG % {"cert": cert, "key": key}, files=FILES, tls=True) as s:
        yield s


def status_of(c, sid):
    """The :status of the response on `sid` (literal or static-table), or None."""
    static = {0x88: 200, 0x89: 204, 0x8a: 206, 0x8b: 304, 0x8c: 400, 0x8d: 404, 0x8e: 500}
    for ftype, _, s, payload in c.frames:
        if ftype == HEADERS and s == sid:
            if payload[0] in static:
                return static[payload[0]]
            # Literal with an indexed name (:status is entry 8): 0x48 then the value.
            if payload[0] in (0x48, 0x08):
                n = payload[1] & 0x7F
                return int(payload[2:2 + n])
            return -1
    return None


def send_split(c, sid, block, piece):
    """HEADERS then CONTINUATION frames of at most `piece` bytes each."""
    chunks = [block[i:i + piece] for i in range(0, len(block), piece)]
    out = frame(HEADERS, END_STREAM | (END_HEADERS if len(chunks) == 1 else 0), sid, chunks[0])
    for i, chunk in enumerate(chunks[1:], 1):
        out += frame(CONTINUATION, END_HEADERS if i == len(chunks) - 1 else 0, sid, chunk)
    c.send(out)
    c.next_stream = sid + 2


def padded_block(authority, size, field_size=100):
    """A request block of about `size` bytes (as the header list counts
    them: name + value + 32 per field) made of fields of `field_size`."""
    block = header_block("/a.txt", authority)
    counted = 0
    i = 0
    while counted + field_size + 32 <= size:
        name = b"x-f%05d" % i
        block += _literal(name, b"v" * (field_size - len(name)))
        counted += field_size + 32
        i += 1
    return block


def answer(c, sid):
    c.read(until=lambda c: sid in c.ended or c.goaway() is not None or sid in c.resets(),
           timeout=20 * SLOWDOWN)
    return status_of(c, sid), c.goaway(), c.resets().get(sid)


@pytest.mark.parametrize("size,piece", [
    (16 * 132, 100),                  # 16 frames of 100 bytes: 1.8 KB in all
    (64 * 1024, 1000),                # 66 frames
    (MAX_HEADER_LIST - 2048, 16384),  # the announced limit over full frames
    (256 * 1024, 257),                # a thousand small frames
])
def test_blocks_within_the_limit_are_served(srv, size, piece):
    c = H2(srv.tls_port, auto_window=True)
    send_split(c, 1, padded_block(c.authority, size), piece)
    status, goaway, reset = answer(c, 1)
    assert (status, goaway, reset) == (200, None, None), c.why
    assert c.data.get(1) == FILES["files/a.txt"]
    # The connection goes on serving.
    sid = c.request("/a.txt")
    assert answer(c, sid)[0] == 200
    c.close()


@pytest.mark.parametrize("case", ["list"])
def test_blocks_over_the_limit_get_431(srv, case):
    c = H2(srv.tls_port, auto_window=True)
    if case == "list":
        block = padded_block(c.authority, MAX_HEADER_LIST + 40 * 1024)
    else:
        block = header_block("/a.txt", c.authority) + _literal(b"x-big", b"v" * (70 * 1024))
    send_split(c, 1, block, 16384)
    status, goaway, reset = answer(c, 1)
    assert (status, goaway) == (431, None), (c.why, reset)
    # The decoder's state survived: the next request on the connection is served.
    sid = c.request("/a.txt")
    assert answer(c, sid)[0] == 200
    c.close()
    assert_healthy(srv)


def test_endless_block_ends_with_enhance_your_calm(srv):
    c = H2(srv.tls_port)
    c.send(frame(HEADERS, 0, 1, header_block("/a.txt", c.authority)))
    piece = frame(CONTINUATION, 0, 1, b"\x00\x03x-a\x40" + b"a" * 64)
    for _ in range(80):
        if not c.send(piece * 500):
            break
    c.read(until=lambda c: c.goaway() is not None, timeout=10 * SLOWDOWN)
    assert c.goaway() is not None and c.goaway()[1] == ENHANCE_YOUR_CALM, c.why
    assert wait_for(lambda: "header block over" in srv.stderr(), timeout=5), srv.stderr()
    c.close()


def test_rapid_reset_gets_enhance_your_calm(srv):
    c = H2(srv.tls_port)
    out = b""
    for i in range(3000):
        sid = 1 + 2 * i
        out += frame(HEADERS, END_HEADERS | END_STREAM, sid, header_block("/big.bin", c.authority))
        out += frame(RST_STREAM, 0, sid, struct.pack(">I", 0x8))
    for i in range(0, len(out), 65536):
        if not c.send(out[i:i + 65536]):
            break
    c.read(until=lambda c: c.goaway() is not None, timeout=10 * SLOWDOWN)
    assert c.goaway() is not None and c.goaway()[1] == ENHANCE_YOUR_CALM, c.goaway()
    c.close()
    assert_healthy(srv)


def test_request_without_authority_or_host_is_served(srv):
    c = H2(srv.tls_port, auto_window=True)
    block = b"".join(_literal(k, v) for k, v in [
        (b":method", b"GET"), (b":scheme", b"https"), (b":path", b"/a.txt")])
    c.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, block))
    status, goaway, reset = answer(c, 1)
    assert (status, goaway, reset) == (200, None, None)
    assert c.data.get(1) == FILES["files/a.txt"]
    c.close()


@pytest.mark.parametrize("where", ["value", "name"])
def test_single_field_over_64k_gets_431_and_a_graceful_end(srv, where):
    """nghttp2 cannot decode a string over 64 KiB. The block it is in is
    answered 431; a download already under way on the connection finishes,
    a stream opened after the block is left unprocessed by the final GOAWAY
    (NO_ERROR), for the client to retry."""
    c = H2(srv.tls_port, window=16384)
    first = c.request("/big.bin")
    c.read(until=lambda c: len(c.data.get(first, b"")) >= 16384, timeout=10 * SLOWDOWN)
    big = b"v" * (70 * 1024)
    field = _literal(b"x-big", big) if where == "value" else _literal(b"x-" + big, b"v")
    send_split(c, 3, header_block("/a.txt", c.authority) + field, 16384)
    later = c.request("/a.txt")
    # Now the download may go on.
    c.auto_window = True
    c.send(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 20)) +
           frame(WINDOW_UPDATE, 0, first, struct.pack(">I", 1 << 20)))
    c.read(until=lambda c: c.closed, timeout=20 * SLOWDOWN)
    assert status_of(c, 3) == 431, (c.why, c.goaway(), c.resets())
    assert status_of(c, first) == 200 and bytes(c.data.get(first, b"")) == FILES["files/big.bin"]
    assert status_of(c, later) is None
    assert c.goaway() == (3, 0), c.goaway()
    c.close()
    assert wait_for(lambda: "header field over 65536 bytes, answered 431" in srv.stderr(), 5)
    assert_healthy(srv)
