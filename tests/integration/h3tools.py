"""HTTP/3 clients for the tests: ngtcp2's own (gtlsclient) and one on
quic-go, built from Debian's sources in GOPATH mode (nothing is downloaded)
once per build folder and source change, next to the server binary."""

import fcntl
import json
import os
import re
import shutil
import subprocess
import tempfile

import pytest

from harness import LUMBRA_BIN

HERE = os.path.dirname(os.path.abspath(__file__))
GO_SOURCE = os.path.join(HERE, "h3client", "main.go")
GOCODE = "/usr/share/gocode"
GTLSCLIENT = shutil.which("gtlsclient")


def go_client():
    """The path of the quic-go client, built if missing or older than its
    source; skips the test when Go or the quic-go sources are missing."""
    if shutil.which("go") is None or not os.path.isdir(
            os.path.join(GOCODE, "src", "github.com", "lucas-clemente", "quic-go")):
        pytest.skip("go or golang-github-lucas-clemente-quic-go-dev is not installed")
    build = os.path.dirname(os.path.realpath(LUMBRA_BIN))
    out = os.path.join(build, "h3client")
    work = os.path.join(build, "h3client-go")
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(out) and os.path.getmtime(out) >= os.path.getmtime(GO_SOURCE):
            return out
        src = os.path.join(work, "src", "h3client")
        os.makedirs(src, exist_ok=True)
        shutil.copy(GO_SOURCE, os.path.join(src, "main.go"))
        env = dict(os.environ, GO111MODULE="off", GOPATH=work + ":" + GOCODE,
                   GOCACHE=os.path.join(work, "cache"), GOFLAGS="", GOPROXY="off",
                   CGO_ENABLED="0")
        tmp = out + ".tmp"
        p = subprocess.run(["go", "build", "-o", tmp, "."], cwd=src, env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=280)
        if p.returncode != 0:
            raise RuntimeError("building the quic-go client failed:\n" +
                               p.stderr.decode("utf-8", "replace"))
        os.replace(tmp, out)
    return out


def go_get(url, fields=(), timeout=30):
    """GET over HTTP/3 with the quic-go client: (status, {name: [values]}, body)."""
    client = go_client()
    with tempfile.TemporaryDirectory(prefix="lumbra-h3-") as d:
        body_path = os.path.join(d, "body")
        p = subprocess.run([client, "get", url, body_path, *fields], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=timeout)
        if p.returncode != 0:
            raise AssertionError("h3client: " + p.stderr.decode("utf-8", "replace"))
        meta = json.loads(p.stdout)
        assert meta["proto"] == "HTTP/3.0"
        with open(body_path, "rb") as f:
            return meta["status"], meta["headers"], f.read()


_FIELD = re.compile(r"^http: stream 0x0 \[([^:\]]+|:status): (.*)\]$")


def gtls_get(port, path, timeout=30):
    """GET over HTTP/3 with gtlsclient: (status, {name: [values]}, body).
    gtlsclient sends no Accept-Encoding and can add no fields."""
    if GTLSCLIENT is None:
        pytest.skip("gtlsclient (ngtcp2-client) is not installed")
    with tempfile.TemporaryDirectory(prefix="lumbra-h3-") as d:
        p = subprocess.run([GTLSCLIENT, "--exit-on-all-streams-close", "--no-quic-dump",
                            "--no-http-dump", "--download=" + d, "--timeout=10s",
                            "127.0.0.1", str(port), "https://127.0.0.1:%d%s" % (port, path)],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        status, fields = None, {}
        for line in (p.stdout + p.stderr).decode("utf-8", "replace").splitlines():
            m = _FIELD.match(line)
            if m:
                if m.group(1) == ":status":
                    status = int(m.group(2))
                else:
                    fields.setdefault(m.group(1), []).append(m.group(2))
        name = os.path.basename(path.split("?")[0]) or "index.html"
        body_path = os.path.join(d, name)
        body = b""
        if os.path.exists(body_path):
            with open(body_path, "rb") as f:
                body = f.read()
        return status, fields, body


def go_run(*args, timeout=30):
    """Runs the quic-go client in another mode; returns its standard output."""
    p = subprocess.run([go_client(), *args], stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=timeout)
    if p.returncode != 0:
        raise AssertionError("h3client: " + p.stderr.decode("utf-8", "replace"))
    return p.stdout.decode()


def quic_connections(admin_port):
    """The HTTP/3 listener's open connections, from the admin listener's /metrics."""
    import urllib.request
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % admin_port, timeout=5) as r:
        text = r.read().decode()
    m = re.search(r'^lumbra_connections_open\{listener="ListenQUIC"\} (\d+)$', text, re.M)
    return int(m.group(1)) if m else 0


class FirstFlightRelay:
    """A UDP relay between gtlsclient and the server that passes on only the
    client's first datagram and nothing back: the server sees one Initial
    from an address that never proves itself. Counts the bytes each way."""

    def __init__(self, server_port):
        import socket
        import threading
        self.to_server = 0
        self.from_server = 0
        self.datagrams_from_server = 0
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind(("127.0.0.1", 0))
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.back.bind(("127.0.0.1", 0))
        self.back.connect(("127.0.0.1", server_port))
        self.port = self.front.getsockname()[1]
        self._stop = False
        self._threads = [threading.Thread(target=self._front, daemon=True),
                         threading.Thread(target=self._back, daemon=True)]
        for t in self._threads:
            t.start()

    def _front(self):
        self.front.settimeout(0.2)
        while not self._stop:
            try:
                data, _ = self.front.recvfrom(65536)
            except OSError:
                continue
            if self.to_server == 0:
                self.to_server = len(data)
                self.back.send(data)

    def _back(self):
        self.back.settimeout(0.2)
        while not self._stop:
            try:
                data = self.back.recv(65536)
            except OSError:
                continue
            self.from_server += len(data)
            self.datagrams_from_server += 1

    def start_client(self):
        """gtlsclient towards the relay, left running; the caller ends it."""
        if GTLSCLIENT is None:
            pytest.skip("gtlsclient (ngtcp2-client) is not installed")
        return subprocess.Popen([GTLSCLIENT, "--quiet", "--timeout=30s", "127.0.0.1",
                                 str(self.port), "https://127.0.0.1:%d/" % self.port],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def close(self):
        self._stop = True
        for t in self._threads:
            t.join(timeout=2)
        self.front.close()
        self.back.close()
