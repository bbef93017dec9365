#!/usr/bin/python3
"""Figures of download pacing on loopback: one 4 MiB entry at DownloadRate
1M (expected about 4 s), and ten clients sharing TotalDownloadRate 10M
(each client's rate, which should be within 15 % of the others). Usage:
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
    port = free_port()
    cfg = os.path.join(root, "lumbra.yaml")
    with open(cfg, "w") as f:
        f.write('Listen: "127.0.0.1:%d"\nWorkers: 2\nDirWhiteList: ["."]\n'
                'SearchPaths:\n  - Match: "^/"\n    Search: ["%s/files"]\n%s' % (port, root, extra))
    p = subprocess.Popen([BIN, cfg], stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return p, port
        except OSError:
            time.sleep(0.02)
    raise SystemExit("no server")


def fetch(port, path, out, i):
    start = time.monotonic()
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{size_download}",
                        "http://127.0.0.1:%d%s" % (port, path)], capture_output=True, timeout=120)
    out[i] = (int(r.stdout), time.monotonic() - start)


def main():
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(root + "/files")
        with open(root + "/files/four.bin", "wb") as f:
            f.write(os.urandom(4 * 1024 * 1024))
        with open(root + "/files/eight.bin", "wb") as f:
            f.write(os.urandom(8 * 1024 * 1024))
        p, port = serve(root, "DownloadRate: 1M\n")
        try:
            out = {}
            fetch(port, "/four.bin", out, 0)
            size, took = out[0]
            print("DownloadRate 1M, 4 MiB: %d bytes in %.2f s (expected 4 s +- 10 %%)" % (size, took))
        finally:
            p.send_signal(signal.SIGTERM)
            p.wait()
        p, port = serve(root, "TotalDownloadRate: 10M\n")
        try:
            out = {}
            threads = [threading.Thread(target=fetch, args=(port, "/eight.bin", out, i))
                       for i in range(10)]
            start = time.monotonic()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            took = time.monotonic() - start
            rates = [size / secs / 1048576 for size, secs in out.values()]
            spread = (max(rates) - min(rates)) / (sum(rates) / len(rates)) * 100
            print("TotalDownloadRate 10M, ten clients x 8 MiB: %.2f s in all (%.2f MiB/s); "
                  "per client %s MiB/s; spread %.1f %% of the mean" % (
                      took, 80 / took, " ".join("%.2f" % r for r in sorted(rates)), spread))
        finally:
            p.send_signal(signal.SIGTERM)
            p.wait()


main()
