"""The log as an operator's pipe sees it: a reader that stops reading never
stops the server (lines are dropped and counted instead), and a request is
always exactly one record for a reader that splits lines."""

import os
import re
import signal
import socket
import subprocess
import tempfile
import time

from harness import LUMBRA_BIN, Server, free_port, wait_listening, write_tree

CONFIG = """
Listen: "127.0.0.1:{port}"
LogLevel: 2
DirWhiteList: ['\\.txt$']
SearchPaths:
  - Match: "^/"
    Search: ['{root}/files']
"""

# Each access line carries the User-Agent, so REQUESTS lines add up to about
# 6 MiB: well over a pipe's 64 KiB plus the 4 MiB the log may queue.
AGENT = "a" * (32 * 1024)
REQUESTS = 200
TIME_CAP_S = 120


def read_response(sock):
    """One HTTP/1.1 response with a Content-Length; returns (status, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        assert chunk, "connection closed before a response"
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"\r\nContent-Length: (\d+)", head).group(1))
    while len(body) < length:
        chunk = sock.recv(65536)
        assert chunk, "connection closed in a body"
        body += chunk
    assert len(body) == length, "more bytes than asked for"
    return int(head.split(b" ")[1]), body


def test_a_reader_that_stops_reading_costs_lines_not_service():
    with tempfile.TemporaryDirectory(prefix="lumbra-it-") as d:
        port, admin = free_port(), free_port()
        write_tree(d, {"files/a.txt": "hello\n"})
        cfg = os.path.join(d, "lumbra.yaml")
        with open(cfg, "w") as f:
            f.write(CONFIG.replace("{port}", str(port)).replace("{root}", d) +
                    'AdminListen: "127.0.0.1:%d"\n' % admin)
        # Standard error is a pipe that nobody reads until the requests are done.
        proc = subprocess.Popen([LUMBRA_BIN, cfg], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=d)
        try:
            assert wait_listening(port, proc=proc), "lumbra did not start"
            request = ("GET /a.txt HTTP/1.1\r\nHost: h\r\nUser-Agent: %s\r\n\r\n" %
                       AGENT).encode()
            deadline = time.monotonic() + TIME_CAP_S
            answered = 0
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                for _ in range(REQUESTS):
                    assert time.monotonic() < deadline, "time cap reached"
                    s.sendall(request)
                    assert read_response(s) == (200, b"hello\n")
                    answered += 1
            assert answered == REQUESTS
            # The drops so far, as /metrics counts them.
            with socket.create_connection(("127.0.0.1", admin), timeout=10) as s:
                s.sendall(b"GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n")
                _, metrics = read_response(s)
            dropped = re.search(rb"\nlumbra_log_lines_dropped_total (\d+)\n", metrics)
            assert dropped, metrics

            # Now read again: a graceful stop writes what is queued, and the
            # stream ends when the process does.
            proc.send_signal(signal.SIGTERM)
            _, err = proc.communicate(timeout=60)
            assert proc.returncode == 0
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)

    lines = err.decode("utf-8", "replace").splitlines()
    warnings = [int(m.group(1)) for m in
                (re.fullmatch(r"WARNING: (\d+) log lines dropped", l) for l in lines) if m]
    # Nothing got through during the stall: one run of drops, one warning.
    assert len(warnings) == 1, lines[-5:]
    logged = [l for l in lines if '"GET /a.txt HTTP/1.1" 200 6 ' in l]
    assert all(l.endswith('"%s"' % AGENT) for l in logged), "a line was cut"
    # Every request is either in the log or counted as dropped.
    assert len(logged) + sum(warnings) == REQUESTS
    assert int(dropped.group(1)) == sum(warnings)
    assert logged, "lines queued before the stall are kept"


def test_line_separators_in_a_header_stay_in_one_record():
    agent = b"x\xc2\x85y\xe2\x80\xa8z\xe2\x80\xa9\x85 end"
    with Server(CONFIG, files={"files/a.txt": "hello\n"}) as s:
        out = s.raw(b"GET /a.txt?sep HTTP/1.1\r\nHost: h\r\nUser-Agent: " + agent +
                    b"\r\nConnection: close\r\n\r\n")
        assert out.startswith(b"HTTP/1.1 200 ")
        deadline = time.monotonic() + 10
        while b"/a.txt?sep" not in open(s.stderr_path, "rb").read() and \
                time.monotonic() < deadline:
            time.sleep(0.05)
        with open(s.stderr_path, "rb") as f:
            records = f.read().decode("utf-8", "surrogateescape").splitlines()
    # A split record would show its first and its last piece here.
    mine = [r for r in records if "?sep" in r or "end\"" in r]
    assert len(mine) == 1, records
    want = ('"GET /a.txt?sep HTTP/1.1" 200 6 "-" "" '
            '"x\\xc2\\x85y\\xe2\\x80\\xa8z\\xe2\\x80\\xa9\\x85 end"')
    assert re.fullmatch(r"127\.0\.0\.1:\d+ h " + re.escape(want), mine[0]), mine[0]
