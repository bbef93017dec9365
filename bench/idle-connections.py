#!/usr/bin/env python3
"""Memory held per idle keep-alive connection.

    python3 bench/idle-connections.py [build/lumbra] [--connections 10000]
                                      [--tls http1|h2]

Starts the server on a free loopback port (file limit raised for it and for
this script), serves one small PAK entry, and opens the connections, each
of which completes one request and then stays open and idle. Prints the
server's VmRSS before and after and the KiB per connection, then checks that
a fresh client is still answered promptly and that the idle connections are
all still open. With --tls the idle connections are TLS ones on the HTTPS
listener, speaking HTTP/1.1 or HTTP/2 (the 8 KiB target is for plain ones).
Everything is bounded in count and time; the server is stopped by the pid
started here.
"""

import argparse
import os
import resource
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time

HOST = "127.0.0.1"
BODY = bytes(range(256)) * 16  # 4 KiB
REQUEST = b"GET /pak/s/item.bin HTTP/1.1\r\nHost: bench\r\n\r\n"


def raise_nofile(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = want if hard == resource.RLIM_INFINITY else min(want, hard)
    if soft < target:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
        except (ValueError, OSError):
            pass
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def read_response(sock, timeout):
    """One response framed by Content-Length; returns (status, body length)."""
    sock.settimeout(timeout)
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed before the response head")
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed inside the body")
        rest += chunk
    return status, len(rest)


def fetch(port, timeout=5.0):
    t0 = time.monotonic()
    with socket.create_connection((HOST, port), timeout=timeout) as s:
        s.sendall(REQUEST)
        status, n = read_response(s, timeout)
    return status, n, time.monotonic() - t0


def h2_request(sock, stream, timeout):
    """One GET on an HTTP/2 connection; returns (status 200 or 0, body length)."""
    path = b"/pak/s/item.bin"
    block = b"\x82\x87\x04" + bytes([len(path)]) + path + b"\x01\x05bench"
    sock.sendall(len(block).to_bytes(3, "big") + b"\x01\x05" + stream.to_bytes(4, "big") + block)
    sock.settimeout(timeout)
    buf, status, body = b"", 0, 0
    while True:
        while len(buf) < 9 or len(buf) < 9 + int.from_bytes(buf[:3], "big"):
            chunk = sock.recv(65536)
            if not chunk:
                raise RuntimeError("connection closed inside the response")
            buf += chunk
        n = int.from_bytes(buf[:3], "big")
        kind, flags, sid = buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
        payload, buf = buf[9:9 + n], buf[9 + n:]
        if sid != stream:
            continue
        if kind == 1:  # HEADERS: the first field is :status, 200 when indexed as 0x88
            status = 200 if payload[:1] == b"\x88" else 0
        elif kind == 0:
            body += n
        if kind in (0, 1) and flags & 1:
            return status, body


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?", default="build/lumbra")
    ap.add_argument("--connections", type=int, default=10000)
    ap.add_argument("--deadline", type=float, default=180.0, help="seconds for the whole run")
    ap.add_argument("--tls", choices=["http1", "h2"], help="idle TLS connections of this protocol")
    args = ap.parse_args()
    if args.connections < 1 or args.connections > 60000:
        sys.exit("--connections must be 1..60000")

    need = args.connections + 256
    have = raise_nofile(need)
    if have < need:
        sys.exit(f"file limit {have} is below {need}; raise the hard limit (ulimit -Hn)")

    work = tempfile.TemporaryDirectory(prefix="lumbra-idle-")
    os.makedirs(f"{work.name}/pak")
    name = b"s/item.bin"
    directory = name.ljust(56, b"\0") + struct.pack("<II", 12, len(BODY))
    with open(f"{work.name}/pak/pak0.pak", "wb") as f:
        f.write(b"PACK" + struct.pack("<II", 12 + len(BODY), len(directory)) + BODY + directory)
    port = free_port()
    cfg = f"{work.name}/lumbra.yaml"
    tls_port, tls_lines, ctx = None, "", None
    if args.tls:
        tls_port = free_port()
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", f"{work.name}/key.pem",
                        "-out", f"{work.name}/cert.pem", "-days", "2", "-subj", "/CN=localhost"],
                       check=True, capture_output=True)
        tls_lines = (f'ListenTLS: "{HOST}:{tls_port}"\nCertFile: "{work.name}/cert.pem"\n'
                     f'KeyFile: "{work.name}/key.pem"\n')
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["h2" if args.tls == "h2" else "http/1.1"])
    with open(cfg, "w") as f:
        f.write(f'Listen: "{HOST}:{port}"\n{tls_lines}LogLevel: 0\nDirWhiteList: []\n'
                f"SearchPaths:\n  - Match: \"^/pak/\"\n    Search:\n      - '{work.name}/pak'\n")

    def open_idle():
        """A connection that has completed one request: (socket, status, body length)."""
        s = socket.create_connection((HOST, tls_port or port), timeout=10)
        if not args.tls:
            s.sendall(REQUEST)
            return (s, *read_response(s, 10))
        s = ctx.wrap_socket(s)
        if args.tls == "http1":
            s.sendall(REQUEST)
            return (s, *read_response(s, 10))
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")
        return (s, *h2_request(s, 1, 10))

    def reuse(s):
        if args.tls == "h2":
            return h2_request(s, 3, 10)[0]
        s.sendall(REQUEST)
        return read_response(s, 10)[0]

    def server_limits():
        resource.setrlimit(resource.RLIMIT_NOFILE, (have, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

    err = open(f"{work.name}/stderr.log", "wb")
    proc = subprocess.Popen([os.path.abspath(args.binary), cfg], stdin=subprocess.DEVNULL,
                            stdout=err, stderr=err, preexec_fn=server_limits)
    conns = []
    failed = False
    try:
        deadline = time.monotonic() + args.deadline
        while True:
            if proc.poll() is not None or time.monotonic() > deadline:
                sys.exit("server did not start:\n" + open(f"{work.name}/stderr.log").read())
            try:
                fetch(port, 1.0)
                break
            except OSError:
                time.sleep(0.05)
        for _ in range(100):  # warm the workers before the baseline
            fetch(port)
        time.sleep(0.2)
        before = vm_rss_kib(proc.pid)

        t0 = time.monotonic()
        for i in range(args.connections):
            if time.monotonic() > deadline:
                sys.exit(f"deadline passed after {i} connections")
            s, status, n = open_idle()
            if status != 200 or n != len(BODY):
                sys.exit(f"connection {i}: status {status}, {n} bytes")
            conns.append(s)
        opened = time.monotonic() - t0
        time.sleep(1.0)
        after = vm_rss_kib(proc.pid)

        # Another client is still answered, on a new connection and on an
        # old one, while the rest sit idle.
        worst = 0.0
        for _ in range(50):
            status, n, took = fetch(port)
            worst = max(worst, took)
            if status != 200 or n != len(BODY):
                print(f"FAIL: fresh client got status {status}, {n} bytes")
                failed = True
                break
        status = reuse(conns[0])
        if status != 200:
            print(f"FAIL: an idle connection got status {status} on reuse")
            failed = True

        closed = 0
        for s in conns[1:]:
            s.setblocking(False)
            try:
                if s.recv(1) == b"":
                    closed += 1
            except (BlockingIOError, ssl.SSLWantReadError):
                pass
        if closed:
            print(f"FAIL: the server closed {closed} idle connections")
            failed = True

        per = (after - before) / args.connections
        kind = f"TLS {args.tls} " if args.tls else ""
        print(f"idle {kind}connections: {args.connections} opened in {opened:.1f} s")
        print(f"server VmRSS: {before} KiB before, {after} KiB after")
        print(f"per connection: {per:.2f} KiB" + ("" if args.tls else " (target <= 8 KiB)"))
        print(f"fresh clients meanwhile: 50 answered, slowest {worst * 1000:.1f} ms")
        if per > 8 and not args.tls:
            failed = True
    finally:
        for s in conns:
            s.close()
        if proc.poll() is None:
            proc.send_signal(signal.SIGKILL)
            proc.wait(timeout=10)
        err.close()
        work.cleanup()
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
