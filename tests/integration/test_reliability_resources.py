"""Resources running out: when the server cannot open an archive or a file
for want of descriptors, the answer is 503 with Retry-After and no caching
(never a 404 for an entry that exists), logged at most once a second; while
only the reserve of descriptors is left, accepting pauses instead of taking
connections whose requests could not open their files. A file whose size
reads 0 although it has content (/proc) is never an empty 200."""

import os
import resource
import socket
import time

import pytest

from archive_builders import pak_bytes
from harness import Server, parse_responses
from reliability_tools import SANITIZED_TYPES, SLOWDOWN, assert_healthy, wait_for

CONFIG = """
Listen: "127.0.0.1:{port}"
DirWhiteList: ['\\.txt$', '^version$', '^empty$']
SearchPaths:
  - Match: "^/"
    Search: ['{root}/files']
"""


def files():
    return {
        "files/a.txt": b"file content\n",
        "files/empty": b"",
        "files/base.pak": pak_bytes([("maps/e1m1.bsp", b"entry content")]),
    }


class KeepAlive:
    """One keep-alive HTTP/1.1 connection, opened while descriptors are free."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=5 * SLOWDOWN)

    def get(self, path, timeout=5.0):
        self.s.settimeout(timeout * SLOWDOWN)
        self.s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        data = b""
        while True:
            got = parse_responses(data)
            if got:
                return got[0]
            chunk = self.s.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            data += chunk

    def close(self):
        self.s.close()


def new_client(port):
    c = socket.create_connection(("127.0.0.1", port), timeout=5)
    c.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    return c


def read_all(c):
    """The one response on a closing connection."""
    c.settimeout(10 * SLOWDOWN)
    data = b""
    with c:
        while True:
            chunk = c.recv(65536)
            if not chunk:
                break
            data += chunk
    return parse_responses(data)[0]


def nofile(pid):
    return resource.prlimit(pid, resource.RLIMIT_NOFILE)


def open_fds(pid):
    return sorted(int(n) for n in os.listdir("/proc/%d/fd" % pid))


@pytest.fixture
def srv():
    with Server(CONFIG, files=files()) as s:
        yield s


@pytest.mark.skipif(SANITIZED_TYPES, reason="the type sanitizer needs descriptors of its own")
def test_descriptor_exhaustion_answers_503_not_404(srv):
    pid = srv.proc.pid
    conns = [KeepAlive(srv.port) for _ in range(3)]
    try:
        for c in conns:
            assert c.get("/a.txt")[0] == 200
        original = nofile(pid)
        log_before = len(srv.stderr())
        # Below what is open already: every further open fails with EMFILE.
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (1, original[1]))
        try:
            answers = []
            for _ in range(3):
                for c, path in zip(conns, ("/a.txt", "/maps/e1m1.bsp", "/missing.txt")):
                    answers.append((path, c.get(path)))
            # New clients meanwhile: the accept already under way holds a
            # descriptor taken earlier, so the first may be served (with a
            # 503); then accepting pauses and the next one waits.
            first, waiting = new_client(srv.port), new_client(srv.port)
            waiting.settimeout(1.0)
            with pytest.raises(socket.timeout):
                waiting.recv(1)
        finally:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, original)
        for path, (status, headers, body) in answers:
            assert status == 503, path
            assert headers.get("retry-after") == ["5"], path
            assert headers.get("cache-control") == ["no-store"], path
        # At most one line per second, however many requests met it.
        lines = [l for l in srv.stderr()[log_before:].splitlines() if "answered 503" in l]
        assert 1 <= len(lines) <= 3, lines
        assert "too many open files" in lines[0]
        # Once descriptors are back, everything is there again, on new
        # connections: the idle ones may have given way to the new clients.
        for c in conns:
            c.close()
        conns = [KeepAlive(srv.port) for _ in range(3)]
        assert conns[0].get("/a.txt")[:3:2] == (200, b"file content\n")
        assert conns[1].get("/maps/e1m1.bsp")[:3:2] == (200, b"entry content")
        assert conns[2].get("/missing.txt")[0] == 404
        assert read_all(first)[0] in (200, 503)
        assert read_all(waiting)[:3:2] == (200, b"file content\n")
    finally:
        for c in conns:
            c.close()
    assert_healthy(srv)


def test_accepting_pauses_while_only_the_reserve_is_left(srv):
    pid = srv.proc.pid
    original = nofile(pid)
    # A limit a little above what is open now: an eighth of it is the reserve.
    limit = max(open_fds(pid)) + 1 + 12
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, original[1]))
    conns, statuses, paused = [], [], None
    try:
        for _ in range(40):
            c = socket.create_connection(("127.0.0.1", srv.port), timeout=5)
            c.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
            c.settimeout(1.5 * SLOWDOWN)
            try:
                data = b""
                while not parse_responses(data):
                    chunk = c.recv(65536)
                    assert chunk, "closed"
                    data += chunk
                statuses.append(parse_responses(data)[0][0])
                conns.append(c)
            except socket.timeout:
                paused = c  # not accepted: waits in the backlog
                break
        # Idle keep-alive connections give way to new clients; accepting
        # pauses only while none is idle.
        assert paused is not None or "descriptors short; closed" in srv.stderr(), \
            "accepting never paused and no idle connection gave way"
        assert statuses and set(statuses) == {200}, statuses
        # Every accepted connection left room for the files of its requests.
        assert max(open_fds(pid)) < limit
    finally:
        resource.prlimit(pid, resource.RLIMIT_NOFILE, original)
    try:
        if paused is not None:
            # Room again: the waiting client is accepted and served.
            paused.settimeout(10 * SLOWDOWN)
            data = b""
            while not parse_responses(data):
                chunk = paused.recv(65536)
                assert chunk, "closed"
                data += chunk
            assert parse_responses(data)[0][0] == 200
            paused.close()
    finally:
        for c in conns:
            c.close()
    assert_healthy(srv)


def test_file_whose_size_reads_zero_but_has_content_is_not_an_empty_200(srv):
    os.symlink("/proc/version", os.path.join(srv.root, "files", "version"))
    with open("/proc/version", "rb") as f:
        assert f.read(), "no content under /proc here"
    c = KeepAlive(srv.port)
    try:
        status, _, body = c.get("/version")
        assert status == 500, (status, body)
        # A file that is empty is still an empty 200.
        status, headers, body = c.get("/empty")
        assert (status, headers.get("content-length"), body) == (200, ["0"], b"")
    finally:
        c.close()
    assert wait_for(lambda: srv.proc.poll() is None)
