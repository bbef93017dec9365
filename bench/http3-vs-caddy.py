#!/usr/bin/python3
"""HTTP/3 small files: lumbra against Caddy on the same content, each
server on one core, with the quic-go load generator of the tests.

    /usr/bin/python3 bench/http3-vs-caddy.py [build/lumbra] [--seconds 10] [--conns 32]
                                    [--idle 500]

Both servers get the same 1 KiB file and the same self-signed certificate
for "localhost" (Caddy serves HTTP/3 only under a host name), are pinned to
CPU 0 (lumbra with Workers: 1, Caddy with GOMAXPROCS=1) and are loaded from
the other CPUs for --seconds, at most 2,000,000 requests. Prints requests/s
of each and the ratio, then the memory lumbra holds per idle HTTP/3
connection (VmRSS before and after --idle connections that made one request
each). Loopback only; every server is stopped by the pid started here.
Needs caddy (scripts/install-deps.sh bench).
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
MAX_REQUESTS = 2_000_000


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_tcp(port, proc, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def other_cpus():
    cpus = sorted(os.sched_getaffinity(0))
    rest = [c for c in cpus if c != 0]
    return ",".join(map(str, rest or cpus))


def load(client, url, conns, seconds):
    out = subprocess.run(["taskset", "-c", other_cpus(), client, "load", url, str(conns),
                          str(seconds), str(MAX_REQUESTS)],
                         capture_output=True, timeout=seconds + 60, check=True).stdout
    return json.loads(out)


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?", default=os.path.join(HERE, "..", "build", "lumbra"))
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--conns", type=int, default=32)
    ap.add_argument("--idle", type=int, default=500)
    args = ap.parse_args()
    os.environ["LUMBRA_BIN"] = os.path.abspath(args.binary)
    from h3tools import go_client  # builds the client next to the binary
    client = go_client()
    caddy = shutil.which("caddy")

    d = tempfile.mkdtemp(prefix="lumbra-h3bench-")
    try:
        os.makedirs(os.path.join(d, "www"))
        with open(os.path.join(d, "www", "small.txt"), "wb") as f:
            f.write(os.urandom(1024))
        cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=localhost", "-addext",
                        "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                       check=True, capture_output=True, timeout=60)
        results = {}

        port = free_port()
        cfg = os.path.join(d, "lumbra.yaml")
        with open(cfg, "w") as f:
            f.write("""Listen: ""
ListenTLS: "127.0.0.1:%d"
ListenQUIC: "127.0.0.1:%d"
CertFile: "%s"
KeyFile: "%s"
Workers: 1
DirWhiteList: ['\\.txt$']
SearchPaths:
  - Match: "^/"
    Search: ['%s/www']
""" % (port, port, cert, key, d))
        srv = subprocess.Popen(["taskset", "-c", "0", args.binary, cfg],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not wait_tcp(port, srv):
                sys.exit("lumbra did not start")
            url = "https://localhost:%d/small.txt" % port
            load(client, url, 4, 1)  # warm-up
            results["lumbra"] = load(client, url, args.conns, args.seconds)
            before = rss_kib(srv.pid)
            idle = subprocess.Popen([client, "idle", url, str(args.idle), "30"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            line = idle.stdout.readline()
            time.sleep(1)
            after = rss_kib(srv.pid)
            idle.kill()
            idle.wait()
            if line.startswith(b"open"):
                results["idle"] = {"connections": args.idle, "rss_before_kib": before,
                                   "rss_after_kib": after,
                                   "kib_per_connection": round((after - before) / args.idle, 1)}
        finally:
            stop(srv)

        if caddy is None:
            print("caddy is not installed (scripts/install-deps.sh bench); lumbra only")
        else:
            port = free_port()
            caddyfile = os.path.join(d, "Caddyfile")
            with open(caddyfile, "w") as f:
                f.write("""{
    admin off
    auto_https off
    servers {
        protocols h1 h2 h3
    }
}
https://localhost:%d {
    tls %s %s
    root * %s/www
    file_server
}
""" % (port, cert, key, d))
            env = dict(os.environ, GOMAXPROCS="1", HOME=d, XDG_DATA_HOME=d, XDG_CONFIG_HOME=d)
            srv = subprocess.Popen(["taskset", "-c", "0", caddy, "run", "--config", caddyfile,
                                    "--adapter", "caddyfile"], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                if not wait_tcp(port, srv):
                    sys.exit("caddy did not start")
                url = "https://localhost:%d/small.txt" % port
                load(client, url, 4, 1)
                results["caddy"] = load(client, url, args.conns, args.seconds)
            finally:
                stop(srv)
        for name in ("lumbra", "caddy"):
            if name in results:
                r = results[name]
                print("%-7s %9.1f requests/s (%d requests, %d failed, %.1f s)" % (
                    name, r["rps"], r["requests"], r["failed"], r["seconds"]))
        if "caddy" in results and results["caddy"]["rps"] > 0:
            print("ratio   %9.2f x" % (results["lumbra"]["rps"] / results["caddy"]["rps"]))
        if "idle" in results:
            i = results["idle"]
            print("idle    %d HTTP/3 connections: VmRSS %d -> %d KiB, %.1f KiB each" % (
                i["connections"], i["rss_before_kib"], i["rss_after_kib"],
                i["kib_per_connection"]))
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
