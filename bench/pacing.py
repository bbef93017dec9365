#!/usr/bin/python3
"""Figures of download pacing on loopback, over HTTP/1.1 and over HTTP/2
(TLS, a throw-away certificate): one 4 MiB entry at DownloadRate 1M
(expected about 4 s), and ten clients sharing TotalDownloadRate 10M (each
client's rate, which should be within 15 % of the others). Usage:
bench/pacing.py [build/lumbra]"""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

BIN = sys.argv[1] if len(sys.argv) > 1 else "build/lumbra"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serve(root, extra):
    port, tls_port = free_port(), free_port()
    cfg = os.path.join(root, "lumbra.yaml")
    with open(cfg, "w") as f:
        f.write('Listen: "127.0.0.1:%d"\nListenTLS: "127.0.0.1:%d"\nCertFile: "%s/cert.pem"\n'
                'KeyFile: "%s/key.pem"\nWorkers: 2\nDirWhiteList: ["."]\n'
                'SearchPaths:\n  - Match: "^/"\n    Search: ["%s/files"]\n%s' % (
                    port, tls_port, root, root, root, extra))
    p = subprocess.Popen([BIN, cfg], stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            socket.create_connection(("127.0.0.1", tls_port), timeout=1).close()
            return p, (port, tls_port)
        except OSError:
            time.sleep(0.02)
    raise SystemExit("no server")


def fetch(ports, path, out, i, h2=False):
    url = ("https://127.0.0.1:%d%s" % (ports[1], path)) if h2 else (
        "http://127.0.0.1:%d%s" % (ports[0], path))
    start = time.monotonic()
    r = subprocess.run(["curl", "-s", "-k", "--http2" if h2 else "--http1.1", "-o", "/dev/null",
                        "-w", "%{size_download} %{http_version}", url],
                       capture_output=True, timeout=120)
    size, version = r.stdout.split()
    if h2 and version != b"2":
        raise SystemExit("not HTTP/2: %s" % version)
    out[i] = (int(size), time.monotonic() - start)


def one_at_a_rate(root, h2):
    p, ports = serve(root, "DownloadRate: 1M\n")
    try:
        out = {}
        fetch(ports, "/four.bin", out, 0, h2)
        size, took = out[0]
        print("%s DownloadRate 1M, 4 MiB: %d bytes in %.2f s (expected 4 s +- 10 %%)" % (
            "HTTP/2  " if h2 else "HTTP/1.1", size, took))
    finally:
        p.send_signal(signal.SIGTERM)
        p.wait()


def ten_sharing_the_total(root, h2):
    p, ports = serve(root, "TotalDownloadRate: 10M\n")
    try:
        out = {}
        threads = [threading.Thread(target=fetch, args=(ports, "/eight.bin", out, i, h2))
                   for i in range(10)]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.monotonic() - start
        rates = [size / secs / 1048576 for size, secs in out.values()]
        spread = (max(rates) - min(rates)) / (sum(rates) / len(rates)) * 100
        print("%s TotalDownloadRate 10M, ten clients x 8 MiB: %.2f s in all (%.2f MiB/s); "
              "per client %s MiB/s; spread %.1f %% of the mean" % (
                  "HTTP/2  " if h2 else "HTTP/1.1", took, 80 / took,
                  " ".join("%.2f" % r for r in sorted(rates)), spread))
    finally:
        p.send_signal(signal.SIGTERM)
        p.wait()


def main():
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(root + "/files")
        with open(root + "/files/four.bin", "wb") as f:
            f.write(os.urandom(4 * 1024 * 1024))
        with open(root + "/files/eight.bin", "wb") as f:
            f.write(os.urandom(8 * 1024 * 1024))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                        "/CN=localhost", "-keyout", root + "/key.pem", "-out", root + "/cert.pem"],
                       check=True, capture_output=True)
        for h2 in (False, True):
            one_at_a_rate(root, h2)
        for h2 in (False, True):
            ten_sharing_the_total(root, h2)


main()
