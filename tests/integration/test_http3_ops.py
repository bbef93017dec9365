"""HTTP/3 in operation: the certificate reloaded for both stacks, a
graceful stop that lets a download finish, and the time limits on QUIC's
own timers (idle, handshake)."""

import os
import shutil
import signal
import subprocess
import threading
import time

import pytest

from h3tools import FirstFlightRelay, go_client, go_get, quic_connections
from harness import Server, curl, free_port

BIG = 200 * 1024 * 1024  # a sparse plain file: quick to make, long to send


def cert_for(directory, name):
    cert = os.path.join(directory, name + ".pem")
    key = os.path.join(directory, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=" + name], check=True, capture_output=True,
                   timeout=60)
    return cert, key


def config(cert, key, admin, extra=""):
    return """
Listen: ""
ListenTLS: "127.0.0.1:{tls_port}"
ListenQUIC: "127.0.0.1:{tls_port}"
CertFile: "%s"
KeyFile: "%s"
AdminListen: "127.0.0.1:%d"
DirWhiteList: ['\\.bin$', '\\.txt$']
SearchPaths:
  - Match: "^/"
    Search: ['{root}/d']
%s""" % (cert, key, admin, extra)


def wait_for(fn, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if fn():
            return True
        time.sleep(0.05)
    return fn()


def test_reload_renews_the_certificate_for_both_stacks(tmp_path):
    first = cert_for(str(tmp_path), "first")
    second = cert_for(str(tmp_path), "second")
    live = (str(tmp_path / "live.pem"), str(tmp_path / "live.key"))
    shutil.copy(first[0], live[0])
    shutil.copy(first[1], live[1])
    with Server(config(live[0], live[1], free_port()), files={"d/a.txt": b"alpha"},
                tls=True) as s:
        url = "https://127.0.0.1:%d/a.txt" % s.tls_port
        assert go_run_cert(url) == "first"
        shutil.copy(second[0], live[0])
        shutil.copy(second[1], live[1])
        s.proc.send_signal(signal.SIGHUP)
        assert wait_for(lambda: "in use for new HTTP/3 connections" in s.stderr(), 15)
        assert go_run_cert(url) == "second"
        out = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % s.tls_port],
                             input=b"", capture_output=True, timeout=20).stdout
        assert b"CN = second" in out or b"CN=second" in out


def go_run_cert(url):
    import json
    p = subprocess.run([go_client(), "get", url, os.devnull], capture_output=True, timeout=30)
    assert p.returncode == 0, p.stderr
    return json.loads(p.stdout)["cert"]


# A long download goes on through the stop; a short one that the client has
# received but not yet read (it pauses) must not be cut off by the close.
@pytest.mark.parametrize("size, pause_ms", [(BIG, 0), (300 * 1024, 500)])
def test_graceful_stop_finishes_the_download(tmp_path, size, pause_ms):
    cert = cert_for(str(tmp_path), "localhost")
    root = tmp_path / "root"
    os.makedirs(root / "d")
    with open(root / "d" / "big.bin", "wb") as f:
        f.truncate(size)
    with Server(config(*cert, free_port()), root=str(root), tls=True) as s:
        out = str(tmp_path / "got.bin")
        client = subprocess.Popen([go_client(), "get", "https://127.0.0.1:%d/big.bin" % s.tls_port,
                                   out], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  env=dict(os.environ, H3CLIENT_PAUSE_MS=str(pause_ms)))
        assert wait_for(lambda: os.path.exists(out) and os.path.getsize(out) > 0, 15)
        if pause_ms:
            time.sleep(0.1)  # the whole body is in the client's buffers by now
        s.proc.send_signal(signal.SIGTERM)
        stdout, stderr = client.communicate(timeout=60)
        assert client.returncode == 0, stderr
        assert os.path.getsize(out) == size
        assert s.proc.wait(timeout=20) == 0
        assert "WARNING: connections still open" not in s.stderr()


@pytest.mark.parametrize("idle, ended", [(1, True), (60, False)])
def test_idle_timeout_is_the_quic_idle_timer(tmp_path, idle, ended):
    cert = cert_for(str(tmp_path), "localhost")
    admin = free_port()
    with Server(config(*cert, admin, "IdleTimeout: %d\n" % idle), files={"d/a.txt": b"a"},
                tls=True) as s:
        holder = subprocess.Popen([go_client(), "hold", "127.0.0.1:%d" % s.tls_port, "4"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert wait_for(lambda: quic_connections(admin) == 1, 10)
        time.sleep(2.5)
        assert (quic_connections(admin) == 0) == ended
        holder.communicate(timeout=20)


def test_handshake_timeout_ends_an_unfinished_handshake(tmp_path):
    cert = cert_for(str(tmp_path), "localhost")
    admin = free_port()
    with Server(config(*cert, admin, "HandshakeTimeout: 1\n"), files={"d/a.txt": b"a"},
                tls=True) as s:
        relay = FirstFlightRelay(s.tls_port)
        client = relay.start_client()
        try:
            assert wait_for(lambda: quic_connections(admin) == 1, 10)
            assert wait_for(lambda: quic_connections(admin) == 0, 5)
        finally:
            client.kill()
            client.wait(timeout=10)
            relay.close()
