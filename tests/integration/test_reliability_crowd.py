"""Many clients at once: idle connections give way when accepted sockets
reach the descriptor reserve, and MaxConnectionsPerClient closes a
client's connections over its share at once. Workers are pinned so that
the descriptor figures do not depend on the machine's CPUs."""

import os
import resource
import shutil
import signal
import socket
import ssl
import subprocess
import threading
import time

import pytest

from harness import Server, curl, free_port
from reliability_tools import (SANITIZED, SLOWDOWN, assert_healthy, make_cert, rss_kib,
                               wait_for)

BIG = b"d" * (8 * 1024 * 1024)
FILES = {"files/a.txt": b"small file\n", "files/big.bin": BIG}
CONFIG = """
Listen: "127.0.0.1:{port}"
AdminListen: "127.0.0.1:%(admin)d"
Workers: 2
DirWhiteList: ['.']
SearchPaths:
  - Match: "^/"
    Search: ['{root}/files']
"""


def limit_descriptors(n):
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))
    return apply


def metric(admin, name):
    _, _, body = curl("http://127.0.0.1:%d/metrics" % admin)
    for line in body.decode().splitlines():
        if line.startswith(name + " "):
            return int(float(line.split()[1]))
    return None


def get(port, path, timeout):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as c:
        c.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path.encode())
        out = b""
        while True:
            chunk = c.recv(65536)
            if not chunk:
                return out
            out += chunk


def served(port):
    try:
        return get(port, "/a.txt", 5).endswith(b"small file\n")
    except OSError:
        return False


@pytest.fixture
def own_descriptors():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, 4096)
    if want < 1400:
        pytest.skip("this test needs 1,400 descriptors of its own (hard limit %d)" % hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_idle_connections_give_way_to_a_fresh_client(own_descriptors):
    admin = free_port()
    with Server(CONFIG % {"admin": admin}, files=FILES,
                preexec=limit_descriptors(1024)) as s:
        # A slow download, started first: its connection is the oldest, and
        # must not be closed for the others.
        slow = socket.socket()
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        slow.connect(("127.0.0.1", s.port))
        slow.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        got = slow.recv(4096)
        idle = []
        try:
            for _ in range(1100):
                idle.append(socket.create_connection(("127.0.0.1", s.port), timeout=5))
            start = time.monotonic()
            reply = get(s.port, "/a.txt", timeout=10 * SLOWDOWN)
            took = time.monotonic() - start
            assert reply.startswith(b"HTTP/1.1 200") and reply.endswith(b"small file\n")
            print("fresh client answered in %.3f s" % took)
            # The slow download goes on to its end.
            slow.settimeout(30 * SLOWDOWN)
            while True:
                chunk = slow.recv(1 << 20)
                if not chunk:
                    break
                got += chunk
            assert got.endswith(BIG[-100:]) and len(got) > len(BIG)
            assert BIG in got
        finally:
            slow.close()
            for c in idle:
                c.close()
        assert wait_for(lambda: "WARNING: descriptors short; closed " in s.stderr(), 5)
        warnings = [l for l in s.stderr().splitlines() if "descriptors short" in l]
        assert all(l.endswith(" idle connections") for l in warnings), warnings
        assert metric(admin, "lumbra_idle_connections_closed_total") > 0
        assert_healthy(s)


def test_max_connections_per_client(tmp_path):
    admin = free_port()
    config = CONFIG % {"admin": admin} + "MaxConnectionsPerClient: 3\n"
    with Server(config, files=FILES) as s:
        time.sleep(0.3)  # the start-up probe has gone
        held = [socket.create_connection(("127.0.0.1", s.port), timeout=5) for _ in range(3)]
        try:
            for c in held:  # all three are taken in and served
                c.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
                assert c.recv(4096).endswith(b"small file\n")
            with socket.create_connection(("127.0.0.1", s.port), timeout=5) as over:
                over.settimeout(5 * SLOWDOWN)
                try:
                    over.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
                    assert over.recv(4096) == b""  # closed without an answer
                except (ConnectionResetError, BrokenPipeError):
                    pass
            held.pop().close()
            # A place is free again once one of the three has gone.
            assert wait_for(lambda: served(s.port), 5)
        finally:
            for c in held:
                c.close()
        assert metric(admin, "lumbra_client_connections_refused_total") >= 1
        assert wait_for(lambda: "over MaxConnectionsPerClient (3)" in s.stderr(), 5)
        assert_healthy(s)


PACED = os.urandom(1024 * 1024)


def test_download_rate_paces_and_a_paced_download_resumes_revalidates_and_reloads():
    admin = free_port()
    config = CONFIG % {"admin": admin} + "Validators: true\nDownloadRate: 256K\n"
    with Server(config, files={"files/paced.bin": PACED}) as s:
        url = s.url("/paced.bin")
        start = time.monotonic()
        status, headers, body = curl(url)
        took = time.monotonic() - start
        assert (status, body) == (200, PACED)
        # 64 KiB at once, then 256 KiB a second: about 3.75 s. The bound is
        # loose: an unpaced answer takes milliseconds.
        assert took > 1.5, took
        # Resumed with a range.
        status, _, body = curl(url, "-r", "786432-")
        assert (status, body) == (206, PACED[786432:])
        # Revalidated.
        status, _, _ = curl(url, "-H", "If-None-Match: " + headers["etag"][0])
        assert status == 304
        # A reload while a paced download is under way leaves it whole.
        out = {}
        t = threading.Thread(target=lambda: out.update(r=curl(url)))
        t.start()
        time.sleep(0.5)
        s.proc.send_signal(signal.SIGHUP)
        t.join(60)
        assert out["r"][0] == 200 and out["r"][2] == PACED
        assert metric(admin, "lumbra_paced_bytes_total") >= 3 * len(PACED) // 2
        assert_healthy(s)


TLS_CONFIG = CONFIG + """
ListenTLS: "127.0.0.1:{tls_port}"
CertFile: '%(cert)s'
KeyFile: '%(key)s'
"""


def test_download_rate_paces_each_http2_stream_and_the_connection(tmp_path):
    cert, key = make_cert(str(tmp_path))
    admin = free_port()
    config = TLS_CONFIG % {"admin": admin, "cert": cert, "key": key} + "DownloadRate: 512K\n"
    with Server(config, files={"files/paced.bin": PACED}, tls=True) as s:
        url = s.url("/paced.bin", tls=True)
        start = time.monotonic()
        status, _, body = curl("-k", "--http2", url)
        took = time.monotonic() - start
        assert (status, body) == (200, PACED)
        # 64 KiB at once, then 512 KiB a second: about 1.9 s.
        assert took > 1.0, took
        # Resumed with a range.
        status, _, body = curl("-k", "--http2", url, "-r", "786432-")
        assert (status, body) == (206, PACED[786432:])
        # Two streams of one connection share its 512 KiB a second: about
        # 3.9 s, where each paced on its own alone would take 1.9 s.
        start = time.monotonic()
        p = subprocess.run(["curl", "-sS", "-k", "--http2", "--parallel", "-w",
                            "%{http_version} %{http_code} %{size_download} %{num_connects}\n",
                            "-o", "/dev/null", "-o", "/dev/null", url, url],
                           capture_output=True, timeout=60, check=True)
        took = time.monotonic() - start
        lines = sorted(p.stdout.decode().split("\n")[:2])
        assert lines[0].split()[:3] == ["2", "200", str(len(PACED))], lines
        assert lines[1].split()[:3] == ["2", "200", str(len(PACED))], lines
        assert sum(int(line.split()[3]) for line in lines) == 1, "one connection"
        assert took > 2.8, took
        assert metric(admin, "lumbra_paced_bytes_total") >= 3 * len(PACED)
        assert_healthy(s)


def test_total_download_rate_paces_all_clients_together(tmp_path):
    cert, key = make_cert(str(tmp_path))
    config = TLS_CONFIG % {"admin": free_port(), "cert": cert, "key": key} + \
        "TotalDownloadRate: 512K\n"
    with Server(config, files={"files/paced.bin": PACED}, tls=True) as s:
        out = {}
        # One HTTP/1.1 client and two HTTP/2 clients, each on a connection
        # of its own.
        fetches = [lambda: curl(s.url("/paced.bin")),
                   lambda: curl("-k", "--http2", s.url("/paced.bin", tls=True)),
                   lambda: curl("-k", "--http2", s.url("/paced.bin", tls=True))]
        threads = [threading.Thread(target=lambda i=i: out.update({i: fetches[i]()}))
                   for i in range(3)]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        took = time.monotonic() - start
        assert all(out[i][0] == 200 and out[i][2] == PACED for i in range(3))
        # 3 MiB at 512 KiB a second together: about 6 s; loose bound.
        assert took > 3, took


def client_hello():
    """The first flight of a TLS client, to send on many sockets."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2", "http/1.1"])
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    with pytest.raises(ssl.SSLWantReadError):
        obj.do_handshake()
    return outgoing.read()


def half_open_handshakes(s, n=3000):
    """`n` TLS handshakes left after the client's first flight, then closed."""
    hello = client_hello()
    socks = []
    try:
        for _ in range(n):
            c = socket.create_connection(("127.0.0.1", s.tls_port), timeout=10)
            socks.append(c)
            c.sendall(hello)
        for c in socks:  # the server's flight has been sent: its state is all there
            c.recv(65536)
    finally:
        for c in socks:
            c.close()


def h2load_run(s):
    p = subprocess.run(["h2load", "-n", "5000", "-c", "1000", "-m", "4", "-t", "4",
                        s.url("/mem.bin", tls=True)], capture_output=True, timeout=120 * SLOWDOWN)
    assert b"5000 succeeded" in p.stdout, p.stdout.decode()[-600:]


# Resident memory a flood may leave behind once its connections are gone
# (KiB); without handing memory back it was 50-130 MiB.
FLOOD_AFTER_BOUND = 32 * 1024


@pytest.mark.skipif(SANITIZED, reason="a sanitizer's shadow memory makes resident size meaningless")
@pytest.mark.parametrize("flood", [half_open_handshakes, h2load_run],
                         ids=["3000 half-open TLS handshakes", "h2load with 1000 connections"])
def test_memory_comes_back_after_a_flood(tmp_path, flood):
    if flood is h2load_run and shutil.which("h2load") is None:
        pytest.skip("h2load (nghttp2-client) not installed")
    need = 3000 + 64
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < need:
        pytest.skip("needs %d descriptors, the limit is %d" % (need, hard))
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))
    cert, key = make_cert(str(tmp_path))
    config = TLS_CONFIG % {"admin": free_port(), "cert": cert, "key": key}
    with Server(config, files={"files/a.txt": b"small file\n", "files/mem.bin": os.urandom(100000)},
                tls=True) as s:
        pid = s.proc.pid
        assert served(s.port)
        base = rss_kib(pid)
        flood(s)
        # Handed back within a few ticks of the last connection's end.
        assert wait_for(lambda: rss_kib(pid) - base <= FLOOD_AFTER_BOUND, 10 * SLOWDOWN), \
            "resident %d KiB over the %d KiB before the flood" % (rss_kib(pid) - base, base)
        assert served(s.port)
        assert_healthy(s)
