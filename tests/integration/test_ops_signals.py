"""Stopping the server: SIGTERM and SIGINT refuse new connections at once,
let responses in flight finish, and end with exit status 0; a client that
never reads cannot hold the stop for longer than the grace period; a second
signal ends the process at once; a client that goes away mid-body does not
take the process with it."""

import hashlib
import os
import signal
import socket
import struct
import subprocess
import tempfile
import time

import pytest

from harness import Server, curl

GRACE_S = 10  # how long a stop waits for responses in flight

BIG_SIZE = 6 * 1024 * 1024 + 17
BIG = os.urandom(BIG_SIZE)

PLAIN = """
Listen: "127.0.0.1:{port}"
LogLevel: 2
DirWhiteList: ['\\.bin$']
SearchPaths:
  - Match: "^/"
    Search: ['{root}/files']
"""

BOTH = """
Listen: "127.0.0.1:{port}"
ListenTLS: "127.0.0.1:{tls_port}"
CertFile: '%(cert)s'
KeyFile: '%(key)s'
LogLevel: 2
DirWhiteList: ['\\.bin$']
SearchPaths:
  - Match: "^/"
    Search: ['{root}/files']
"""


@pytest.fixture(scope="module")
def cert():
    with tempfile.TemporaryDirectory(prefix="lumbra-certs-") as d:
        c, k = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", k, "-out", c,
                        "-days", "2", "-subj", "/CN=localhost"],
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        yield c, k


def refused(port, timeout=0.5):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        try:
            s.connect(("127.0.0.1", port))
        except ConnectionRefusedError:
            return True
        except OSError:
            return False
        return False


def wait_until(cond, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.02)
    return cond()


def wait_exit(proc, timeout):
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


class Case:
    def __init__(self, name, sig, tls, curl_args):
        self.name, self.sig, self.tls, self.curl_args = name, sig, tls, curl_args


CASES = [
    Case("sigterm-http1", signal.SIGTERM, False, ["--http1.1"]),
    Case("sigint-http2-tls", signal.SIGINT, True, ["--http2", "-k"]),
]


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_download_in_flight_finishes_after_stop_signal(cert, case):
    config = BOTH % {"cert": cert[0], "key": cert[1]} if case.tls else PLAIN
    with Server(config, files={"files/big.bin": BIG}, tls=case.tls) as srv, \
            tempfile.TemporaryDirectory(prefix="lumbra-dl-") as out:
        target = os.path.join(out, "big.bin")
        # About two seconds on the wire, so the signal lands mid-body.
        dl = subprocess.Popen(["curl", "-sS", "--limit-rate", "3M", "-o", target,
                               "-w", "%{http_code}", *case.curl_args,
                               srv.url("/big.bin", tls=case.tls)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            assert wait_until(lambda: os.path.exists(target) and os.path.getsize(target) > 0, 10)
            srv.proc.send_signal(case.sig)

            ports = [srv.port] + ([srv.tls_port] if case.tls else [])
            for port in ports:
                assert wait_until(lambda: refused(port), 3), "port %d still accepts" % port
            assert srv.proc.poll() is None, "the server left before its response was done"
            assert dl.poll() is None, "the download ended before the check; make it slower"

            out_s, err_s = dl.communicate(timeout=30)
        finally:
            if dl.poll() is None:
                dl.kill()
                dl.wait()
        assert dl.returncode == 0, err_s.decode()
        assert out_s == b"200"
        with open(target, "rb") as f:
            assert hashlib.sha256(f.read()).digest() == hashlib.sha256(BIG).digest()

        assert wait_exit(srv.proc, GRACE_S) == 0
        log = srv.stderr()
        assert '"GET /big.bin ' in log and ('" 200 %d - ' % BIG_SIZE) in log, log
        assert "WARNING" not in log, log


def stalled_client(port):
    """Asks for a large file and reads nothing, so the response cannot end."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /huge.bin HTTP/1.1\r\nHost: x\r\n\r\n")
    return s


@pytest.fixture()
def huge_root():
    with tempfile.TemporaryDirectory(prefix="lumbra-huge-") as d:
        os.makedirs(os.path.join(d, "files"))
        with open(os.path.join(d, "files", "huge.bin"), "wb") as f:
            f.truncate(64 * 1024 * 1024)  # sparse: more than any socket buffers hold
        yield d


def test_client_that_never_reads_is_dropped_after_the_grace_period(huge_root):
    with Server(PLAIN, root=huge_root) as srv:
        s = stalled_client(srv.port)
        try:
            time.sleep(0.3)
            started = time.monotonic()
            srv.proc.send_signal(signal.SIGTERM)
            assert wait_until(lambda: refused(srv.port), 3)
            status = wait_exit(srv.proc, GRACE_S + 10)
            waited = time.monotonic() - started
        finally:
            s.close()
        assert status == 0
        assert waited >= GRACE_S - 1, "the response in flight was cut short (%.1fs)" % waited
        assert "WARNING: connections still open" in srv.stderr()


def test_second_signal_ends_the_process_at_once(huge_root):
    with Server(PLAIN, root=huge_root) as srv:
        s = stalled_client(srv.port)
        try:
            time.sleep(0.3)
            srv.proc.send_signal(signal.SIGTERM)
            assert wait_until(lambda: refused(srv.port), 3)
            assert srv.proc.poll() is None
            srv.proc.send_signal(signal.SIGTERM)
            status = wait_exit(srv.proc, 3)
        finally:
            s.close()
        assert status == -signal.SIGTERM


def test_client_reset_mid_body_leaves_the_server_running(huge_root):
    with Server(PLAIN, root=huge_root) as srv:
        for _ in range(3):
            s = stalled_client(srv.port)
            s.recv(1024)
            # An abortive close: the server's next write meets a reset.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        time.sleep(0.3)
        assert srv.proc.poll() is None, srv.stderr()
        status, _, _ = curl("-r", "0-9", srv.url("/huge.bin"))
        assert status == 206
