"""Request smuggling and protocol abuse over HTTP/1.1. Every attack hides a
second request ("the smuggled request") where a parser that frames the first
request differently from ours would find it. Whatever the server decides,
the smuggled request is never answered and never logged, and the connection
is either refused and closed or still in step with the client."""

import socket
import threading
import time

import pytest

from harness import Server, parse_responses
from reliability_tools import SANITIZED, SLOWDOWN, assert_healthy, fd_count, rss_kib, \
    wait_fds_at_most

SMUGGLED_BODY = b"SMUGGLED-ANSWER-0d41"
S = b"GET /smuggled.txt HTTP/1.1\r\nHost: x\r\n\r\n"
SN = len(S)

CONFIG = """
Listen: "127.0.0.1:{port}"
LogLevel: 2
DirWhiteList: ['.']
SearchPaths:
  - Match: "^/"
    Search: ['{root}/files']
"""

FILES = {"files/a.txt": b"hello\n", "files/smuggled.txt": SMUGGLED_BODY}
FILES.update({"files/f%d.txt" % i: b"file number %d\n" % i for i in range(10)})


@pytest.fixture(scope="module")
def srv():
    with Server(CONFIG, files=FILES) as s:
        yield s


def post(fields, body=b"", method=b"POST", version=b"HTTP/1.1"):
    return method + b" /a.txt " + version + b"\r\nHost: x\r\n" + fields + b"\r\n" + body


def chunk(data):
    return b"%x\r\n" % len(data) + data + b"\r\n"


# (name, bytes, outcome): REFUSE: one 4xx/5xx answer and a close; CLOSE: the
# head is valid and answered, its body framing is not, so nothing after it
# is read; KEEP: valid, and the connection stays in step with the client.
# EITHER: REFUSE or KEEP, both sound.
REFUSE, CLOSE, KEEP, EITHER = "refuse", "close", "keep", "either"

CASES = [
    # two framings at once
    ("CL.TE", post(b"Content-Length: 6\r\nTransfer-Encoding: chunked\r\n", b"0\r\n\r\n" + S),
     REFUSE),
    ("TE.CL", post(b"Transfer-Encoding: chunked\r\nContent-Length: 4\r\n",
                   chunk(S) + b"0\r\n\r\n"), REFUSE),
    ("TE.CL with identity", post(b"Transfer-Encoding: identity\r\nContent-Length: 0\r\n", S),
     REFUSE),
    ("two lengths", post(b"Content-Length: 0\r\nContent-Length: %d\r\n" % SN, S), REFUSE),
    ("length list", post(b"Content-Length: 0, %d\r\n" % SN, S), REFUSE),
    ("length and empty length", post(b"Content-Length: %d\r\nContent-Length:\r\n" % SN, S),
     REFUSE),
    # lengths that some parsers read and others refuse
    ("plus sign", post(b"Content-Length: +%d\r\n" % SN, S), REFUSE),
    ("hex length", post(b"Content-Length: 0x%x\r\n" % SN, S), REFUSE),
    ("fraction", post(b"Content-Length: %d.0\r\n" % SN, S), REFUSE),
    ("two numbers", post(b"Content-Length: %d %d\r\n" % (SN, SN), S), REFUSE),
    ("space before colon", post(b"Content-Length : %d\r\n" % SN, S), REFUSE),
    ("overflowing length", post(b"Content-Length: 18446744073709551616%d\r\n" % SN, S), REFUSE),
    ("negative length", post(b"Content-Length: -%d\r\n" % SN, S), REFUSE),
    # transfer codings in disguise
    ("unknown coding", post(b"Transfer-Encoding: xchunked\r\n", chunk(S) + b"0\r\n\r\n"),
     REFUSE),
    ("quoted coding", post(b'Transfer-Encoding: "chunked"\r\n', chunk(S) + b"0\r\n\r\n"),
     REFUSE),
    ("chunked twice", post(b"Transfer-Encoding: chunked, chunked\r\n",
                           chunk(S) + b"0\r\n\r\n"), REFUSE),
    ("chunked then other line", post(b"Transfer-Encoding: chunked\r\nTransfer-Encoding: x\r\n",
                                     chunk(S) + b"0\r\n\r\n"), REFUSE),
    ("coding with space before colon", post(b"Transfer-Encoding : chunked\r\n",
                                            chunk(S) + b"0\r\n\r\n"), REFUSE),
    ("coding folded", post(b"X-A: 1\r\n Transfer-Encoding: chunked\r\n",
                           chunk(S) + b"0\r\n\r\n"), REFUSE),
    ("folded length", post(b"Content-Length:\r\n %d\r\n" % SN, S), REFUSE),
    ("chunked on HTTP/1.0", post(b"Transfer-Encoding: chunked\r\n", chunk(S) + b"0\r\n\r\n",
                                 version=b"HTTP/1.0"), REFUSE),
    # line ends that some parsers split and others do not
    ("bare CR between fields", post(b"X-A: 1\rContent-Length: %d\r\n" % SN, S), REFUSE),
    ("bare CR after head", b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r" + S, REFUSE),
    ("bare CR in request line", b"GET /a.txt\rHTTP/1.1\r\nHost: x\r\n\r\n" + S, REFUSE),
    ("field without colon", post(b"Content-Length %d\r\n" % SN, S), REFUSE),
    ("space-led first field", b"GET /a.txt HTTP/1.1\r\n Host: x\r\nContent-Length: %d\r\n\r\n"
     % SN + S, REFUSE),
    ("NUL in field name", post(b"Content-Length\0: %d\r\n" % SN, S), REFUSE),
    ("request line with extra word", b"GET /a.txt HTTP/1.1 x\r\nHost: x\r\n\r\n" + S, REFUSE),
    # chunk framing abuse: answered, then the connection ends
    ("bare LF chunk line", post(b"Transfer-Encoding: chunked\r\n",
                                b"%x\n" % SN + S + b"\r\n0\r\n\r\n"), CLOSE),
    ("chunk longer than its size", post(b"Transfer-Encoding: chunked\r\n", b"1\r\nx" + S +
                                        b"\r\n0\r\n\r\n"), CLOSE),
    ("chunk size overflow", post(b"Transfer-Encoding: chunked\r\n",
                                 b"1" + b"0" * 16 + b"%x\r\n" % SN + S + b"\r\n0\r\n\r\n"), CLOSE),
    ("chunk size with 0x", post(b"Transfer-Encoding: chunked\r\n", b"0x%x\r\n" % SN + S +
                                b"\r\n0\r\n\r\n"), CLOSE),
    ("negative chunk size", post(b"Transfer-Encoding: chunked\r\n", b"-1\r\n" + S), CLOSE),
    ("bare CR in extension", post(b"Transfer-Encoding: chunked\r\n",
                                  b"%x;a\rb\r\n" % SN + S + b"\r\n0\r\n\r\n"), CLOSE),
    ("last chunk with bare LF end", post(b"Transfer-Encoding: chunked\r\n", b"0\r\n\n" + S),
     CLOSE),
    # valid messages whose body looks like a request
    ("length body", post(b"Content-Length: %d\r\n" % SN, S), KEEP),
    ("length with leading zeros", post(b"Content-Length: 000%d\r\n" % SN, S), KEEP),
    ("repeated equal length", post(b"Content-Length: %d\r\nContent-Length: %d\r\n" % (SN, SN),
                                   S), EITHER),
    ("chunked body", post(b"Transfer-Encoding: chunked\r\n", chunk(S) + b"0\r\n\r\n"), KEEP),
    ("chunked, mixed case and tab", post(b"transfer-encoding:\tChunked \r\n",
                                         chunk(S[:10]) + chunk(S[10:]) + b"0\r\n\r\n"), KEEP),
    ("chunked with extensions", post(b"Transfer-Encoding: chunked\r\n",
                                     b"%x ; name=value;q=\"x\"\r\n" % SN + S +
                                     b"\r\n0\r\n\r\n"), KEEP),
    ("request-like trailer", post(b"Transfer-Encoding: chunked\r\n", b"0\r\n" + S), KEEP),
    ("GET with a body", post(b"Content-Length: %d\r\n" % SN, S, method=b"GET"), KEEP),
    ("HEAD with a body", post(b"Content-Length: %d\r\n" % SN, S, method=b"HEAD"), KEEP),
    ("continue, body sent", post(b"Content-Length: %d\r\nExpect: 100-continue\r\n" % SN, S),
     KEEP),
    ("HTTP/1.0 with a body", post(b"Content-Length: %d\r\nConnection: keep-alive\r\n" % SN, S,
                                  version=b"HTTP/1.0"), KEEP),
]


def split_answers(data, head_first=False):
    """Complete answers in `data` as (status, fields, body); the first has
    no body when it answers a HEAD."""
    out = []
    while True:
        head_end = data.find(b"\r\n\r\n")
        if head_end < 0:
            return out
        status, fields, _ = parse_responses(data[:head_end + 4])[0]
        length = int(fields.get("content-length", ["0"])[0])
        if status in (204, 304) or (head_first and not out):
            length = 0
        if len(data) < head_end + 4 + length:
            return out
        out.append((status, fields, data[head_end + 4:head_end + 4 + length]))
        data = data[head_end + 4 + length:]


def send_quietly(c, data):
    try:
        c.sendall(data)
    except OSError:
        pass  # the close shows on the next read
    return True


def exchange(port, data, follow=b"", timeout=10.0):
    head_first = data.startswith(b"HEAD ")
    """Sends `data`; once the first answer is in (and the connection still
    open), sends `follow` and waits for its answer. A request still waiting
    for body bytes gets none: after a short quiet spell `follow` goes out
    anyway. Returns (all bytes read, closed by the server)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as c:
        c.sendall(data)
        out, closed, sent_follow = b"", False, not follow
        c.settimeout(0.5 * SLOWDOWN)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            want = 1 if not follow else 2
            if len(split_answers(out, head_first)) >= want:
                break
            if len(split_answers(out, head_first)) >= 1 and not sent_follow:
                sent_follow = send_quietly(c, follow)
            try:
                chunk_ = c.recv(65536)
            except socket.timeout:
                if not sent_follow:
                    sent_follow = send_quietly(c, follow)
                    continue
                break
            except ConnectionResetError:
                closed = True
                break
            if not chunk_:
                closed = True
                break
            out += chunk_
        if not closed:
            # Anything more, or the close, shows within a short spell; a
            # close is awaited longer when the follow-up went unanswered.
            done = len(split_answers(out, head_first)) >= (2 if follow else 1)
            c.settimeout((0.2 if done else 3.0) * SLOWDOWN)
            try:
                while True:
                    chunk_ = c.recv(65536)
                    if not chunk_:
                        closed = True
                        break
                    out += chunk_
            except socket.timeout:
                pass
            except ConnectionResetError:
                closed = True
        return out, closed


@pytest.mark.parametrize("name,data,outcome", CASES, ids=[c[0] for c in CASES])
def test_smuggled_request_is_never_answered(srv, name, data, outcome):
    follow = b"GET /f7.txt HTTP/1.1\r\nHost: x\r\n\r\n"
    out, closed = exchange(srv.port, data, follow)
    assert SMUGGLED_BODY not in out
    answers = split_answers(out, data.startswith(b"HEAD "))
    assert answers, out[:200]
    statuses = [a[0] for a in answers]
    if outcome == EITHER:
        outcome = REFUSE if statuses[0] >= 400 else KEEP
    if outcome == REFUSE:
        assert len(answers) == 1 and 400 <= statuses[0] < 600, (statuses, out[:300])
        assert answers[0][1]["connection"] == ["close"]
        assert closed
    elif outcome == CLOSE:
        assert statuses == [200] and answers[0][2] == b"hello\n", (statuses, out[:300])
        assert closed
    else:
        assert statuses == [200, 200], (statuses, out[:300])
        assert answers[1][2] == b"file number 7\n"
        assert not closed


def test_smuggled_requests_never_reach_the_handler(srv):
    # Run last in this module's order of definition: every case above has
    # been sent by now; the access log names each request the handler saw.
    for name, data, _ in CASES:
        exchange(srv.port, data)
    time.sleep(0.2)
    err = srv.stderr()
    assert "/smuggled.txt" not in err
    assert '"POST /a.txt HTTP/1.1" 200' in err
    assert_healthy(srv)


def test_many_small_pipelined_requests(srv):
    # 20,000 requests in one stream, written while the answers are read; all
    # are answered, in order, each exactly once.
    n = 20000
    reqs = [b"GET /f%d.txt HTTP/1.1\r\nHost: x\r\n\r\n" % (i % 10) for i in range(n)]
    errors = []
    with socket.create_connection(("127.0.0.1", srv.port), timeout=30 * SLOWDOWN) as c:
        def writer():
            try:
                for i in range(0, n, 500):
                    c.sendall(b"".join(reqs[i:i + 500]))
            except OSError as e:
                errors.append(e)
        t = threading.Thread(target=writer)
        t.start()
        got, buf = 0, b""
        deadline = time.monotonic() + 60 * SLOWDOWN
        while got < n and time.monotonic() < deadline:
            chunk_ = c.recv(1 << 16)
            if not chunk_:
                break
            buf += chunk_
            while True:
                head_end = buf.find(b"\r\n\r\n")
                if head_end < 0:
                    break
                body_start = head_end + 4
                body_end = body_start + len(b"file number 0\n")
                if len(buf) < body_end:
                    break
                assert buf.startswith(b"HTTP/1.1 200 OK\r\n"), buf[:200]
                assert buf[body_start:body_end] == b"file number %d\n" % (got % 10)
                buf = buf[body_end:]
                got += 1
        t.join(timeout=30)
    assert not errors
    assert got == n and buf == b""


def test_pipelined_flood_without_reading_is_held_back(srv):
    # A client that writes requests and never reads: the server stops
    # reading once its answers back up, rather than buffering all of them.
    if SANITIZED:
        pytest.skip("resident size is not a measure under a sanitizer")
    pid = srv.proc.pid
    base_fds = fd_count(pid)
    before = rss_kib(pid)
    burst = b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n" * 2000
    sent = 0
    c = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    c.settimeout(2.0)
    try:
        for _ in range(4000):  # at most ~250 MB
            c.sendall(burst)
            sent += len(burst)
    except socket.timeout:
        pass
    grown = rss_kib(pid) - before
    c.close()
    # The kernel's buffers hold a few MB; the rest was never read.
    assert sent < 64 * 1024 * 1024, sent
    assert grown < 16 * 1024, grown
    assert wait_fds_at_most(pid, base_fds) <= base_fds
    assert_healthy(srv)
