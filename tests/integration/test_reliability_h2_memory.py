"""What one hostile HTTP/2 client can make the server hold: header blocks
that HPACK keeps tiny on the wire but that decode to about 1 MB each, on
streams parked behind closed windows or answered and left idle; and file
downloads parked behind closed windows, while other clients are served.
Every load is bounded in connections, streams and time."""

import resource
import time

import pytest

from harness import TLS_FILES_CONFIG, Server
from reliability_tools import (DATA, END_HEADERS, END_STREAM, H2, HEADERS, SANITIZED, SETTINGS,
                               SLOWDOWN, assert_healthy, curl_h2, fd_count, frame, header_block,
                               make_cert, rss_kib, wait_fds_at_most)

MID = bytes(range(256)) * 1024  # 256 KiB: more than a closed window lets through
BIG = bytes(range(251)) * 8192
FILES = {"files/a.txt": b"small file\n", "files/mid.bin": MID, "files/big.bin": BIG}

CONNECTIONS = 10
STREAMS = 100  # the announced concurrency limit
FIELD = b"u" * 4000
REFS = 255  # copies of FIELD per block: about 1 MB decoded, under the header-list limit

# Resident memory the whole attack may add, and what may remain once its
# connections are gone (KiB).
GROWTH_BOUND = 64 * 1024
AFTER_BOUND = 16 * 1024


def hpack_int(value, prefix_bits, first):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out, value = bytearray([first | limit]), value - limit
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


# user-agent (static entry 58) with FIELD as value, added to the decoder's
# table; then the same field as a one-byte reference to dynamic entry 62.
INSERT = hpack_int(58, 6, 0x40) + hpack_int(len(FIELD), 7, 0) + FIELD
REF = b"\xbe"


def bomb(c, path, streams):
    """`streams` requests on `c`, each carrying REFS copies of FIELD; only
    the first block carries FIELD itself."""
    out = []
    for i in range(streams):
        sid = c.next_stream
        c.next_stream += 2
        block = header_block(path, c.authority) + (INSERT if i == 0 else REF) + REF * REFS
        out.append(frame(HEADERS, END_HEADERS | END_STREAM, sid, block))
    assert sum(len(f) for f in out) < 40 * 1024 + 40 * streams  # small on the wire
    c.send(b"".join(out))


def answered(c):
    return {s for t, _, s, _ in c.frames if t == HEADERS}


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_cert(str(tmp_path_factory.mktemp("certs")))


@pytest.fixture
def srv(certs):
    # Access logging on: its line copies fields of the request.
    config = TLS_FILES_CONFIG % {"cert": certs[0], "key": certs[1]} + "LogLevel: 2\n"
    with Server(config, files=FILES, tls=True) as s:
        yield s


def settle(pid, seconds=1.0):
    time.sleep(seconds * SLOWDOWN)
    return rss_kib(pid)


@pytest.mark.parametrize("variant", ["zero-window", "idle"])
def test_hpack_indexed_header_blocks_hold_no_memory(srv, variant):
    # zero-window: every stream asks for a file and is parked behind a
    # stream window of 0. idle: every stream is answered (404) and closed,
    # then the connections stay open and silent.
    pid = srv.proc.pid
    warm = H2(srv.tls_port, auto_window=True)
    sid = warm.request("/a.txt")
    warm.read(until=lambda c: sid in c.ended, timeout=10 * SLOWDOWN)
    warm.close()
    fds = fd_count(pid)
    before = settle(pid)

    window = 0 if variant == "zero-window" else 0x7FFFFFFF
    path = "/big.bin" if variant == "zero-window" else "/missing.txt"
    conns = [H2(srv.tls_port, window=window, auto_window=variant == "idle")
             for _ in range(CONNECTIONS)]
    for c in conns:
        bomb(c, path, STREAMS)
    # Parked streams never all end; a shared deadline bounds the wait.
    deadline = time.monotonic() + (30 if variant == "idle" else 5) * SLOWDOWN
    for c in conns:
        c.read(until=lambda c: len(answered(c)) + len(c.resets()) >= STREAMS or c.goaway(),
               timeout=deadline - time.monotonic())
    for c in conns:
        c.read(timeout=0.2)
        assert not c.closed and c.goaway() is None, (c.why, c.goaway())
        assert answered(c) or c.resets()
        if variant == "idle":
            # Streams over the header-memory bound may be refused, never lost.
            assert len(answered(c)) + len(c.resets()) == STREAMS
    during = settle(pid)

    # Others are served meanwhile, and so is an attacker whose window is open.
    status, _, body = curl_h2(srv.url("/a.txt", tls=True))
    assert (status, body) == (200, FILES["files/a.txt"])
    if variant == "idle":
        c = conns[0]
        sid = c.request("/a.txt")
        c.read(until=lambda c: sid in c.ended, timeout=10 * SLOWDOWN)
        assert c.data.get(sid) == FILES["files/a.txt"]

    for c in conns:
        c.close()
    assert wait_fds_at_most(pid, fds) <= fds
    after = settle(pid)
    print("%s: resident KiB before %d, during %d (+%d), after %d (+%d)" % (
        variant, before, during, during - before, after, after - before))
    assert_healthy(srv)
    if not SANITIZED:
        assert during - before < GROWTH_BOUND
        assert after - before < AFTER_BOUND


def test_parked_downloads_hold_a_bounded_number_of_files(certs):
    # Under a low descriptor limit, three clients each park 100 downloads
    # behind closed windows; each connection holds only so many files open,
    # so others are still served, and the parked downloads finish once
    # their windows open.
    # Four workers whatever the machine: their event loops fit in the limit.
    config = TLS_FILES_CONFIG % {"cert": certs[0], "key": certs[1]} + "Workers: 4\n"

    def low_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (200, 200))

    with Server(config, files=FILES, tls=True, preexec=low_limit) as srv:
        pid = srv.proc.pid
        fds = fd_count(pid)
        attackers = [H2(srv.tls_port, window=0) for _ in range(3)]
        for c in attackers:
            c.send(b"".join(frame(HEADERS, END_HEADERS | END_STREAM, 1 + 2 * i,
                                  header_block("/a.txt", c.authority)) for i in range(STREAMS)))
            c.next_stream = 1 + 2 * STREAMS
        for c in attackers:
            c.read(until=lambda c: len(answered(c)) >= 16, timeout=10 * SLOWDOWN)
        held = fd_count(pid) - fds
        print("parked downloads: %d descriptors for %d connections" % (held, len(attackers)))
        assert held <= len(attackers) * 20, held
        for c in attackers:
            assert not c.resets() and c.goaway() is None

        status, _, body = curl_h2(srv.url("/mid.bin", tls=True))
        assert (status, body) == (200, MID)
        other = H2(srv.tls_port, auto_window=True)
        sid = other.request("/big.bin")
        other.read(until=lambda c: sid in c.ended, timeout=30 * SLOWDOWN)
        assert other.data.get(sid) == BIG
        other.close()

        c = attackers[0]
        c.auto_window = True
        c.send(frame(SETTINGS, 0, 0, b"\x00\x04\x00\x01\x00\x00"))
        c.read(until=lambda c: len(c.ended) == STREAMS, timeout=30 * SLOWDOWN)
        assert all(c.data.get(1 + 2 * i) == FILES["files/a.txt"] for i in range(STREAMS))
        for c in attackers:
            c.close()
        assert wait_fds_at_most(pid, fds) <= fds
        assert_healthy(srv)


@pytest.mark.parametrize("case", ["lower-skipped-id", "data-on-closed", "trailers-on-open"])
def test_stream_ids_and_closed_streams(srv, case):
    c = H2(srv.tls_port, auto_window=True)
    c.read(until=lambda c: any(f[0] == SETTINGS for f in c.frames), timeout=5)
    if case == "lower-skipped-id":
        # 3 was skipped when 5 opened: it can never be opened any more.
        c.send(frame(HEADERS, END_HEADERS | END_STREAM, 5, header_block("/a.txt", c.authority)))
        c.send(frame(HEADERS, END_HEADERS | END_STREAM, 3, header_block("/a.txt", c.authority)))
        c.read(until=lambda c: c.goaway() is not None, timeout=10 * SLOWDOWN)
        assert c.goaway() == (5, 1)  # PROTOCOL_ERROR
    elif case == "data-on-closed":
        sid = c.request("/a.txt")
        c.read(until=lambda c: sid in c.ended, timeout=10 * SLOWDOWN)
        c.send(frame(DATA, END_STREAM, sid, b"late"))
        c.read(until=lambda c: sid in c.resets() or c.goaway() is not None,
               timeout=10 * SLOWDOWN)
        assert c.resets().get(sid) == 5 or (c.goaway() or (0, 0))[1] == 5  # STREAM_CLOSED
    else:
        # Trailers on an open stream below the newest one are fine.
        first = c.request("/a.txt", method="POST", end_stream=False)
        second = c.request("/a.txt")
        c.read(until=lambda c: second in c.ended, timeout=10 * SLOWDOWN)
        c.send(frame(HEADERS, END_HEADERS | END_STREAM, first,
                     b"\x00\x01x\x01y"))
        c.read(until=lambda c: first in c.ended, timeout=10 * SLOWDOWN)
        assert c.goaway() is None
        assert c.data.get(first) == FILES["files/a.txt"]
    c.close()
    assert_healthy(srv)
