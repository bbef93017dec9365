#!/usr/bin/env python3
"""Many slow downloads at once: what waiting for write readiness costs.
Under Wine, Asio waits for write readiness on one select() thread; this
opens N connections that each read a few KiB every 100 ms (so the server
waits for write readiness on all of them), for a bounded time, and reports
the server's CPU time and how fast one full-speed download goes meanwhile.
Loopback only; bounded in connections and seconds.

    bench/slow-downloads.py BINARY [N] [SECONDS]   (BINARY: lumbra or lumbra.exe)
"""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "integration"))
os.environ.setdefault("LUMBRA_BIN", sys.argv[1])
from harness import Server  # noqa: E402

N = min(int(sys.argv[2]) if len(sys.argv) > 2 else 200, 1000)
SECONDS = min(float(sys.argv[3]) if len(sys.argv) > 3 else 10, 60)
BIG = os.urandom(1 << 20) * 16  # 16 MiB

CONFIG = """
Listen: "127.0.0.1:{port}"
Workers: 2
DirWhiteList: ['.']
SearchPaths:
  - Match: "^/"
    Search: ['{root}/f']
"""


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def fast_download(port):
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        got = 0
        while True:
            b = s.recv(1 << 16)
            if not b:
                break
            got += len(b)
    return got / (time.monotonic() - start) / 1e6


with Server(CONFIG, files={"f/big.bin": BIG}) as srv:
    alone = fast_download(srv.port)
    slow = []
    for _ in range(N):
        s = socket.create_connection(("127.0.0.1", srv.port), timeout=5)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
        s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        s.setblocking(False)
        slow.append(s)
    cpu0 = cpu_seconds(srv.proc.pid)
    t0 = time.monotonic()
    read = 0
    fast = []
    while time.monotonic() - t0 < SECONDS:
        for s in slow:
            try:
                read += len(s.recv(4096))
            except BlockingIOError:
                pass
        if not fast or time.monotonic() - t0 > SECONDS / 2 and len(fast) < 2:
            fast.append(fast_download(srv.port))
        time.sleep(0.1)
    cpu = cpu_seconds(srv.proc.pid) - cpu0
    elapsed = time.monotonic() - t0
    for s in slow:
        s.close()
print("%s: %d slow downloads for %.0f s: server CPU %.2f s (%.0f%% of one core), slow bytes "
      "%.1f MB; one fast download alone %.0f MB/s, beside them %s MB/s"
      % (os.path.basename(sys.argv[1]), N, elapsed, cpu, 100 * cpu / elapsed, read / 1e6, alone,
         "/".join("%.0f" % f for f in fast)))
