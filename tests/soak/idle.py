#!/usr/bin/env python3
"""Holds many idle keep-alive connections (10,000 by default) open on a
running server, each after one answered request, while other clients are
served; then releases them. Passes when every idle connection was accepted
and still answers, the other clients saw no failure, and descriptors come
back. Prints the resident memory per idle connection."""

import argparse
import os
import re
import selectors
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from soak_common import Checks, Server, raise_fd_limit  # noqa: E402

REQUEST = b"GET /small.txt HTTP/1.1\r\nHost: idle\r\n\r\n"
ANSWER_BODY = b"small entry\n"


def answered(buf):
    return buf.startswith(b"HTTP/1.1 200 ") and buf.endswith(b"\r\n\r\n" + ANSWER_BODY)


def exchange_all(conns, timeout):
    """Sends REQUEST on every connection and reads one whole answer from
    each. Returns the number answered."""
    sel = selectors.DefaultSelector()
    bufs = {}
    for c in conns:
        c.setblocking(False)
        c.send(REQUEST)  # a few dozen bytes always fit
        bufs[c] = b""
        sel.register(c, selectors.EVENT_READ)
    done = 0
    deadline = time.monotonic() + timeout
    while done < len(conns) and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1.0):
            c = key.fileobj
            try:
                chunk = c.recv(4096)
            except BlockingIOError:
                continue
            if not chunk:
                sel.unregister(c)
                continue
            bufs[c] += chunk
            if answered(bufs[c]):
                done += 1
                sel.unregister(c)
    sel.close()
    return done


def open_all(port, n, timeout):
    conns = []
    deadline = time.monotonic() + timeout
    while len(conns) < n and time.monotonic() < deadline:
        try:
            conns.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        except OSError as e:
            print("connect failed after %d: %s" % (len(conns), e))
            break
    return conns


def run(args):
    limit = raise_fd_limit()
    checks = Checks()
    if not checks.check(limit > args.connections + 100,
                        "descriptor limit %d allows %d connections" % (limit, args.connections)):
        checks.exit()
    srv = Server(args.bin, tls=False)
    try:
        # A few requests first, so that the baseline includes a worked server.
        warm = open_all(srv.port, 50, 20)
        exchange_all(warm, 20)
        for c in warm:
            c.close()
        time.sleep(0.5)
        base_fds, base_rss = srv.fds(), srv.rss_kib()

        started = time.monotonic()
        conns = open_all(srv.port, args.connections, 120)
        checks.check(len(conns) == args.connections,
                     "%d of %d connections opened" % (len(conns), args.connections))
        n = exchange_all(conns, 120)
        checks.check(n == len(conns), "%d of %d answered their first request" % (n, len(conns)))
        print("opened and used in %.1f s" % (time.monotonic() - started))
        time.sleep(1.0)
        held_rss, held_fds = srv.rss_kib(), srv.fds()
        per = (held_rss - base_rss) * 1024.0 / max(1, len(conns))

        # Other clients meanwhile.
        wrk = subprocess.run(["wrk", "-t", "2", "-c", "50", "-d", "%ds" % args.busy_seconds,
                              srv.url("/small.txt")], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=args.busy_seconds + 60)
        out = wrk.stdout.decode("latin-1")
        m = re.search(r"(\d+) requests in", out)
        served = int(m.group(1)) if m else 0
        errs = re.search(r"Socket errors: (.*)", out)
        non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        checks.check(served > 0 and not errs and not non2xx,
                     "other clients served meanwhile: %d requests, no errors" % served)

        # The idle connections still work.
        again = exchange_all(conns, 120)
        checks.check(again == len(conns),
                     "%d of %d idle connections answered again" % (again, len(conns)))
        for c in conns:
            c.close()
        end_fds = srv.wait_fds(base_fds, 30)

        print("\n--- figures ---")
        print("idle keep-alive connections held: %d" % len(conns))
        print("resident: %d KiB before, %d KiB with them held (+%d KiB)" %
              (base_rss, held_rss, held_rss - base_rss))
        print("resident memory per idle connection: %.0f bytes (%.1f KiB)" % (per, per / 1024))
        print("descriptors: %d before, %d held, %d after release" % (base_fds, held_fds, end_fds))
        checks.check(srv.alive(), "server still running")
        checks.check(end_fds <= base_fds, "descriptors back to their count before")
    finally:
        srv.stop()
    checks.exit()


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--bin", default=os.path.join("build", "lumbra"))
    ap.add_argument("--connections", type=int,
                    default=int(os.environ.get("IDLE_CONNECTIONS", "10000")))
    ap.add_argument("--busy-seconds", type=int, default=10)
    run(ap.parse_args())


if __name__ == "__main__":
    main()
