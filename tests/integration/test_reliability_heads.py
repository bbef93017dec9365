"""Unfinished HTTP/1 request heads: each may grow to the head limit, but
the read buffers that many of them hold together are bounded server-wide.
Heads that would go over the bound are refused with 431, short requests are
served all along, and the heads held can still finish."""

import socket
import time

from harness import Server
from reliability_tools import SANITIZED, SLOWDOWN, assert_healthy, rss_kib, wait_for

CONFIG = """
Listen: "127.0.0.1:{port}"
DirWhiteList: ['.']
SearchPaths:
  - Match: "^/"
    Search: ['{root}/files']
"""
FILES = {"files/a.txt": b"small file\n"}

HEADS = 100  # connections, each with an unfinished head of about 1 MB
PIECE = b"GET /a.txt HTTP/1.1\r\nHost: a\r\nX-Pad: " + b"p" * 1000000
BUDGET_KIB = 64 * 1024  # what all unfinished heads together may hold


def answer(s):
    """What the server has sent on `s` so far, without waiting."""
    s.settimeout(0)
    try:
        return s.recv(65536)
    except BlockingIOError:
        return b""
    except OSError:
        return b"closed"


def test_unfinished_heads_share_a_bounded_budget():
    with Server(CONFIG, files=FILES) as srv:
        pid = srv.proc.pid
        before = rss_kib(pid)
        conns = []
        try:
            for _ in range(HEADS):
                s = socket.create_connection(("127.0.0.1", srv.port), timeout=10 * SLOWDOWN)
                try:
                    s.sendall(PIECE)
                except OSError:
                    pass  # refused and closed already
                conns.append(s)
            got = {}

            def refused():
                for i, s in enumerate(conns):
                    if i not in got:
                        data = answer(s)
                        if data:
                            got[i] = data
                return len(got) >= HEADS - BUDGET_KIB // 1024 - 2

            wait_for(refused, timeout=20 * SLOWDOWN, step=0.2)
            during = rss_kib(pid)
            assert HEADS - BUDGET_KIB // 1024 - 2 <= len(got) < HEADS, len(got)
            assert all(d.startswith(b"HTTP/1.1 431 ") for d in got.values()), set(got.values())

            # Short requests do not need the budget.
            out = srv.raw(b"GET /a.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
            assert out.startswith(b"HTTP/1.1 200 ") and out.endswith(FILES["files/a.txt"])

            # A head that was held finishes and is answered.
            held = next(s for i, s in enumerate(conns) if i not in got)
            held.sendall(b"\r\n\r\n")
            held.settimeout(10 * SLOWDOWN)
            reply = b""
            deadline = time.monotonic() + 10 * SLOWDOWN
            while not reply.endswith(FILES["files/a.txt"]) and time.monotonic() < deadline:
                reply += held.recv(65536)
            assert reply.startswith(b"HTTP/1.1 200 "), reply[:100]
        finally:
            for s in conns:
                s.close()
        time.sleep(1.0 * SLOWDOWN)
        after = rss_kib(pid)
        print("unfinished heads: resident KiB before %d, during %d (+%d), after %d (+%d)" % (
            before, during, during - before, after, after - before))
        assert_healthy(srv)
        if not SANITIZED:
            assert during - before < BUDGET_KIB + 16 * 1024
            assert after - before < 16 * 1024
