"""Helpers for black-box tests: start the real binary on loopback with a
configuration written into a fresh temporary directory, talk to it with
curl, openssl and raw sockets, and stop it by the pid we started."""

import os
import random
import re
import signal
import socket
import subprocess
import tempfile
import time

import yaml

LUMBRA_BIN = os.environ.get("LUMBRA_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "lumbra")

# lumbra.exe runs under Wine through scripts/wine-run.sh, which execs Wine,
# which execs the program: the pid is still the server's own. Wine hands
# SIGINT to it as Ctrl-C (a graceful stop); SIGTERM would end it at once.
WINDOWS = LUMBRA_BIN.endswith(".exe")
WINE_RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                        "wine-run.sh")
LUMBRA_COMMAND = ["bash", WINE_RUN, LUMBRA_BIN] if WINDOWS else [LUMBRA_BIN]
STOP_SIGNAL = signal.SIGINT if WINDOWS else signal.SIGTERM


# HTTPS only, every file of {root}/files served; fill in %(cert)s and %(key)s.
TLS_FILES_CONFIG = """
Listen: ""
ListenTLS: "127.0.0.1:{tls_port}"
CertFile: '%(cert)s'
KeyFile: '%(key)s'
DirWhiteList: ['.']
SearchPaths:
  - Match: "^/"
    Search: ['{root}/files']
"""


# The port a plain listener takes when the file names none. No test may rely
# on it (or on any fixed port) being free: a server on it (`make serve`) must
# not make tests fail.
DEFAULT_PORT = 8080
_NAMES_DEFAULT_PORT = re.compile(r":%d$" % DEFAULT_PORT)


def default_listeners(config_text):
    """What in `config_text` would listen on the default port once start-up
    checks pass: a plain listener left at its default (no `Listen`, or a null
    one) or a listener naming the port. Text that does not parse, or that the
    start-up checks refuse (no search paths, no listener, HTTPS without
    certificate and key), starts no listener and yields nothing."""
    try:
        doc = next(yaml.safe_load_all(config_text), None)
    except yaml.YAMLError:
        return []
    if not isinstance(doc, dict) or not doc.get("SearchPaths"):
        return []
    listen, listen_tls = doc.get("Listen", None), doc.get("ListenTLS", None)
    if listen_tls and not (doc.get("CertFile") and doc.get("KeyFile")):
        return []
    found = []
    if listen is None:
        found.append("Listen left at its default :%d" % DEFAULT_PORT)
    for key, value in (("Listen", listen), ("ListenTLS", listen_tls)):
        if value is not None and _NAMES_DEFAULT_PORT.search(str(value)):
            found.append("%s: %s" % (key, value))
    return found


def check_config(config_text):
    """Raises when a test configuration (text, or the bytes of a file) would
    listen on the default port."""
    found = default_listeners(config_text)
    if found:
        if isinstance(config_text, bytes):
            config_text = config_text.decode("utf-8", "replace")
        raise ValueError("test configuration listens on the default port (%s); name a free "
                         "loopback port or set Listen: \"\":\n%s" % ("; ".join(found), config_text))


_handed_out = set()


def _ephemeral_start():
    """The first port the kernel hands out to client sockets."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _bindable(port):
    """True when the port is free on loopback for TCP and for UDP (a
    QUIC listener shares the TLS port)."""
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                return False
    return True


def free_port():
    """A port free now and not handed out before by this process: two ports
    asked for one after the other (a listener's and an admin listener's)
    are never the same. It is taken from below the kernel's ephemeral range,
    so that the client sockets of other tests running at the same time
    cannot take it before the server binds it."""
    lo = _ephemeral_start()
    first = 10000
    for _ in range(200):
        if lo - first >= 1000:
            port = random.randrange(first, lo)
        else:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
        if port not in _handed_out and _bindable(port):
            _handed_out.add(port)
            return port
    raise RuntimeError("no fresh free port")


def wait_listening(port, host="127.0.0.1", timeout=15.0, proc=None):
    deadline = time.monotonic() + timeout
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            with socket.socket(fam, socket.SOCK_STREAM) as s:
                s.settimeout(0.5)
                s.connect((host, port))
                return True
        except OSError:
            time.sleep(0.02)
    return False


def write_tree(root, files):
    """files: {relative path: bytes or str}"""
    for rel, data in files.items():
        full = os.path.join(root, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        mode = "wb" if isinstance(data, (bytes, bytearray)) else "w"
        with open(full, mode) as f:
            f.write(data)


def run_once(config_text, args=None, timeout=20, workdir=None):
    """Runs the binary expecting it to exit; returns (status, stderr text)."""
    d = workdir or tempfile.mkdtemp(prefix="lumbra-it-")
    if args is None:
        check_config(config_text)
        cfg = os.path.join(d, "lumbra.yaml")
        with open(cfg, "w") as f:
            f.write(config_text)
        args = [cfg]
    p = subprocess.run(LUMBRA_COMMAND + args, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=timeout, cwd=d)
    return p.returncode, p.stderr.decode("utf-8", "replace")


class Server:
    """A running lumbra. `config` is YAML text; "{port}", "{tls_port}" and
    "{root}" are filled in. Use as a context manager."""

    def __init__(self, config, files=None, root=None, tls=False, expect_start=True,
                 extra_env=None, host="127.0.0.1", preexec=None):
        self.tmp = tempfile.TemporaryDirectory(prefix="lumbra-it-")
        self.root = root or self.tmp.name
        self.host = host
        self.port = free_port()
        self.tls_port = free_port() if tls else None
        if files:
            write_tree(self.root, files)
        self.config_text = config.replace("{port}", str(self.port)).replace(
            "{tls_port}", str(self.tls_port)).replace("{root}", self.root)
        check_config(self.config_text)
        self.config_path = os.path.join(self.tmp.name, "lumbra.yaml")
        with open(self.config_path, "w") as f:
            f.write(self.config_text)
        self.stderr_path = os.path.join(self.tmp.name, "stderr.log")
        self.expect_start = expect_start
        self.extra_env = extra_env
        self.preexec = preexec
        self.proc = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        self.tmp.cleanup()

    def start(self):
        env = dict(os.environ)
        if self.extra_env:
            env.update(self.extra_env)
        self._err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(LUMBRA_COMMAND + [self.config_path], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self._err,
                                     cwd=self.tmp.name, env=env, preexec_fn=self.preexec)
        if self.expect_start:
            port = self.port if "{port}" in self._raw_config() else self.tls_port
            ok = wait_listening(self.tls_port or self.port, self.host, proc=self.proc) \
                if self.tls_port else wait_listening(self.port, self.host, proc=self.proc)
            if not ok:
                self.stop()
                raise RuntimeError("lumbra did not start: " + self.stderr())
        return self

    def _raw_config(self):
        return self.config_text

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        if getattr(self, "_err", None):
            self._err.close()
            self._err = None

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_log(self, found, timeout=10.0):
        """The server's stderr once `found(text)` holds, or when `timeout`
        passes: access-log lines are written from a queue, after the
        response."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.stderr()
            if found(text) or time.monotonic() >= deadline:
                return text
            time.sleep(0.02)

    def url(self, path, tls=False):
        if tls:
            return "https://%s:%d%s" % (self._host_for_url(), self.tls_port, path)
        return "http://%s:%d%s" % (self._host_for_url(), self.port, path)

    def _host_for_url(self):
        return "[%s]" % self.host if ":" in self.host else self.host

    def raw(self, data, timeout=5.0, read_until_close=True, port=None):
        """Sends raw bytes, returns everything read until the server closes
        (or the timeout passes with nothing more arriving)."""
        return raw_exchange(self.host, port or self.port, data, timeout, read_until_close)


def raw_exchange(host, port, data, timeout=5.0, read_until_close=True):
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(fam, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect((host, port))
        if data:
            s.sendall(data)
        out = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            out += chunk
            if not read_until_close:
                s.settimeout(0.3)
        return out


def parse_responses(data):
    """Splits raw HTTP/1.x response bytes into [(status, headers(dict of
    lower-case name -> list of values), body)], using Content-Length."""
    out = []
    while data:
        head, sep, rest = data.partition(b"\r\n\r\n")
        if not sep:
            break
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers.setdefault(k.strip().lower(), []).append(v.strip())
        n = int(headers.get("content-length", ["0"])[0])
        out.append((status, headers, rest[:n]))
        data = rest[n:]
    return out


def curl(*args, timeout=30):
    """Runs curl; returns (status code, headers dict lower-case -> list, body bytes)."""
    with tempfile.NamedTemporaryFile() as hdr:
        p = subprocess.run(["curl", "-sS", "-D", hdr.name, "-o", "-", *args],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        raw = open(hdr.name, "rb").read().decode("latin-1")
    if p.returncode not in (0, 18):  # 18: partial body, reported through the result
        raise RuntimeError("curl failed (%d): %s" % (p.returncode, p.stderr.decode()))
    # The last header block is the final response (after any 100 Continue).
    blocks = [b for b in raw.split("\r\n\r\n") if b.strip()]
    last = blocks[-1].split("\r\n") if blocks else [""]
    status = int(last[0].split(" ")[1]) if last[0] else 0
    headers = {}
    for line in last[1:]:
        k, _, v = line.partition(":")
        headers.setdefault(k.strip().lower(), []).append(v.strip())
    return status, headers, p.stdout
