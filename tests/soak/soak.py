#!/usr/bin/env python3
"""Mixed load for a few minutes: wrk over HTTP/1.1 and h2load over HTTP/2
(TLS) at once, hundreds of connections, on loopback. Passes when no request
failed, resident memory did not grow after the warm-up, and the server's
descriptors are back to their start-up count at the end. Prints figures."""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from soak_common import PATHS, Checks, Server, raise_fd_limit  # noqa: E402

WRK_SCRIPT = """
paths = {%s}
codings = {"gzip", "", "deflate", "gzip, deflate"}
counter = 0
request = function()
    counter = counter + 1
    local p = paths[(counter %% #paths) + 1]
    local c = codings[(math.floor(counter / #paths) %% #codings) + 1]
    local headers = {}
    if c ~= "" then headers["Accept-Encoding"] = c end
    if counter %% 7 == 0 then headers["Range"] = "bytes=100-999" end
    return wrk.format("GET", p, headers)
end
"""


def parse_wrk(out):
    fig = {"requests": 0, "rps": 0.0, "errors": 0, "non2xx": 0, "p50": "", "p99": ""}
    m = re.search(r"(\d+) requests in", out)
    fig["requests"] = int(m.group(1)) if m else 0
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    fig["rps"] = float(m.group(1)) if m else 0.0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    fig["errors"] = sum(int(x) for x in m.groups()) if m else 0
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    fig["non2xx"] = int(m.group(1)) if m else 0
    for q in ("50", "99"):
        m = re.search(r"^\s+%s(?:\.000)?%%\s+(\S+)" % q, out, re.M)
        fig["p" + q] = m.group(1) if m else "?"
    return fig


def parse_h2load(out):
    fig = {"requests": 0, "succeeded": 0, "failed": -1, "errored": -1, "rps": 0.0, "codes": ""}
    m = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, "
                  r"(\d+) failed, (\d+) errored, (\d+) timeout", out)
    if m:
        total, started, done, ok, failed, errored, timeout = map(int, m.groups())
        fig.update(requests=done, succeeded=ok, failed=failed, errored=errored + timeout)
    m = re.search(r"finished in [^,]+, ([\d.]+) req/s", out)
    fig["rps"] = float(m.group(1)) if m else 0.0
    m = re.search(r"status codes: (.*)", out)
    fig["codes"] = m.group(1).strip() if m else ""
    return fig


def run(args):
    raise_fd_limit()
    checks = Checks()
    srv = Server(args.bin)
    try:
        base_fds = srv.fds()
        tmp = tempfile.mkdtemp(prefix="lumbra-soak-")
        script = os.path.join(tmp, "mixed.lua")
        with open(script, "w") as f:
            f.write(WRK_SCRIPT % ", ".join('"%s"' % p for p in PATHS if p != "/missing.txt"))
        uris = os.path.join(tmp, "uris.txt")
        with open(uris, "w") as f:
            for p in PATHS:
                if p != "/missing.txt":
                    f.write(srv.url(p, tls=True) + "\n")

        def load(seconds):
            wrk = subprocess.Popen(
                ["wrk", "-t", "2", "-c", str(args.h1_connections), "-d", "%ds" % seconds,
                 "--latency", "-s", script, srv.url("/")],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            h2 = subprocess.Popen(
                ["h2load", "-t", "1", "-c", str(args.h2_connections), "-m", "10",
                 "-D", str(seconds), "-H", "accept-encoding: gzip", "-i", uris],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            w_out = wrk.communicate(timeout=seconds + 120)[0].decode("latin-1")
            h_out = h2.communicate(timeout=seconds + 120)[0].decode("latin-1")
            return w_out, h_out

        warm = max(10, args.seconds // 6)
        print("warm-up: %d s" % warm, flush=True)
        load(warm)
        time.sleep(1)
        warm_rss = srv.rss_kib()
        samples = []
        stop = threading.Event()

        def sample():
            while not stop.wait(1.0):
                if srv.alive():
                    samples.append((srv.rss_kib(), srv.fds()))
        sampler = threading.Thread(target=sample)
        sampler.start()
        print("load: %d s, %d HTTP/1.1 and %d HTTP/2 connections" %
              (args.seconds, args.h1_connections, args.h2_connections), flush=True)
        started = time.monotonic()
        w_out, h_out = load(args.seconds)
        elapsed = time.monotonic() - started
        stop.set()
        sampler.join()
        w, h = parse_wrk(w_out), parse_h2load(h_out)

        print("\n--- figures ---")
        print("HTTP/1.1 (wrk):  %d requests, %.0f req/s, p50 %s, p99 %s, socket errors %d, "
              "non-2xx/3xx %d" % (w["requests"], w["rps"], w["p50"], w["p99"], w["errors"],
                                  w["non2xx"]))
        print("HTTP/2 (h2load): %d requests, %.0f req/s, succeeded %d, failed %d, errored %d; "
              "status codes %s" % (h["requests"], h["rps"], h["succeeded"], h["failed"],
                                   h["errored"], h["codes"]))
        rss = [r for r, _ in samples] or [warm_rss]
        quarter = max(1, len(rss) // 4)
        early, late = max(rss[:quarter]), max(rss[-quarter:])
        print("resident: %d KiB after the warm-up, idle; under load: first quarter max %d, "
              "last quarter max %d, overall max %d KiB" % (warm_rss, early, late, max(rss)))
        print("descriptors: %d at start; peak %d during load" %
              (base_fds, max([f for _, f in samples] or [0])))
        print("load ran %.0f s" % elapsed)

        checks.check(srv.alive(), "server still running")
        checks.check(w["requests"] > 0 and w["errors"] == 0 and w["non2xx"] == 0,
                     "HTTP/1.1: no failed requests")
        checks.check(h["requests"] > 0 and h["failed"] == 0 and h["errored"] == 0 and
                     h["succeeded"] == h["requests"], "HTTP/2: no failed requests")
        # After the warm-up the working set is reached: the last quarter of
        # the run stays at the level of the first (allocator noise aside).
        limit = early + max(4 * 1024, early // 20)
        checks.check(late <= limit, "no growth of resident memory under load (%d <= %d KiB)" %
                     (late, limit))
        end_fds = srv.wait_fds(base_fds)
        print("descriptors after the load: %d" % end_fds)
        checks.check(end_fds <= base_fds, "descriptors back to their start-up count")
        if not checks.check("Sanitizer" not in srv.stderr(), "no sanitizer report"):
            print(srv.stderr()[-3000:])
        if checks.failed:
            print("--- wrk ---\n" + w_out[-2000:] + "\n--- h2load ---\n" + h_out[-2000:])
    finally:
        srv.stop()
    checks.exit()


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--bin", default=os.path.join("build", "lumbra"))
    ap.add_argument("--seconds", type=int, default=int(os.environ.get("SOAK_SECONDS", "180")))
    ap.add_argument("--h1-connections", type=int, default=300)
    ap.add_argument("--h2-connections", type=int, default=100)
    run(ap.parse_args())


if __name__ == "__main__":
    main()
