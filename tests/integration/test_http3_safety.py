"""Hostile traffic on the HTTP/3 listener, each case with the bound it
must keep: no more than three times the bytes received to an address that
has not proved itself, Retry instead of new connections when Initials
come too fast, the announced stream limit, stateless resets only for our
own connection IDs, and no answer at all to datagrams that are not QUIC."""

import os
import socket
import subprocess
import time

import pytest

from h3tools import FirstFlightRelay, go_get, go_run, quic_connections
from harness import Server, free_port

CONFIG = """
Listen: ""
ListenTLS: "127.0.0.1:{tls_port}"
ListenQUIC: "127.0.0.1:{tls_port}"
CertFile: "%s"
KeyFile: "%s"
AdminListen: "127.0.0.1:%d"
DirWhiteList: ['\\.txt$']
SearchPaths:
  - Match: "^/"
    Search: ['{root}/d']
"""


@pytest.fixture(scope="module")
def big_cert(tmp_path_factory):
    """An RSA-4096 certificate with many names: the server's first flight is
    far more than three times one Initial."""
    d = str(tmp_path_factory.mktemp("cert"))
    cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
    names = ",".join("DNS:host%03d.example" % i for i in range(150))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:4096", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost," + names],
                   check=True, capture_output=True, timeout=120)
    return cert, key


@pytest.fixture(scope="module")
def srv(big_cert):
    admin = free_port()
    with Server(CONFIG % (big_cert[0], big_cert[1], admin), files={"d/a.txt": b"alpha"},
                tls=True) as s:
        s.admin = admin
        yield s


def serves(srv):
    status, _, body = go_get("https://127.0.0.1:%d/a.txt" % srv.tls_port)
    return status == 200 and body == b"alpha"


def collect(sock, seconds):
    """Datagrams arriving on `sock` for `seconds`."""
    got = []
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return got
        sock.settimeout(left)
        try:
            got.append(sock.recv(65536))
        except socket.timeout:
            return got


def initial_like(dcid, scid, size=1200):
    """A datagram with a valid Initial header and a payload that does not
    decrypt: enough for the server to decide on Retry or a new connection."""
    head = bytes([0xC3]) + (1).to_bytes(4, "big") + bytes([len(dcid)]) + dcid + \
        bytes([len(scid)]) + scid + b"\x00"  # no token
    rest = size - len(head) - 2
    return head + (0x4000 | rest).to_bytes(2, "big") + os.urandom(rest)


def test_amplification_stays_within_three_times(srv):
    relay = FirstFlightRelay(srv.tls_port)
    client = relay.start_client()
    try:
        time.sleep(3)  # the server's retransmissions have had their turn
    finally:
        client.kill()
        client.wait(timeout=10)
        relay.close()
    assert relay.to_server >= 1200
    assert relay.from_server > 0
    assert relay.from_server <= 3 * relay.to_server, (relay.from_server, relay.to_server)


def test_initial_flood_gets_retry_and_the_server_still_serves(srv):
    flood = 1500
    before = quic_connections(srv.admin)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.connect(("127.0.0.1", srv.tls_port))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        replies = []
        # Sent in small batches with the replies read in between, so that
        # neither side's socket buffer overflows, yet far faster than the
        # rate at which new connections are admitted without a Retry.
        for i in range(flood):
            s.send(initial_like(os.urandom(8), os.urandom(8)))
            if i % 25 == 24:
                replies += collect(s, 0.005)
        replies += collect(s, 1.5)
    retries = [r for r in replies if r[0] & 0xF0 == 0xF0]
    # Beyond the burst allowed at once, new addresses must prove themselves.
    assert len(retries) >= flood // 3
    assert sum(map(len, replies)) <= 3 * 1200 * flood
    # Initials that do not decrypt leave no connection behind.
    deadline = time.monotonic() + 5
    while quic_connections(srv.admin) > before and time.monotonic() < deadline:
        time.sleep(0.05)
    assert quic_connections(srv.admin) <= before
    assert serves(srv)


def test_streams_are_limited_per_connection(srv):
    assert int(go_run("streams", "127.0.0.1:%d" % srv.tls_port, "1000")) == 100


def retry_scid(srv):
    """A connection ID of the server's own (from a Retry) that no
    connection holds."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.connect(("127.0.0.1", srv.tls_port))
        replies = []
        for i in range(400):
            s.send(initial_like(os.urandom(8), os.urandom(8)))
            if i % 25 == 24:
                replies += collect(s, 0.005)
        for r in replies + collect(s, 1.0):
            if r[0] & 0xF0 == 0xF0:
                dlen = r[5]
                slen = r[6 + dlen]
                return r[7 + dlen:7 + dlen + slen]
    pytest.fail("no Retry came")


def test_stateless_reset_only_for_our_ids(srv):
    cid = retry_scid(srv)
    time.sleep(1.2)  # the reset rate limit refills
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.connect(("127.0.0.1", srv.tls_port))
        packet = bytes([0x40 | 0x01]) + cid + os.urandom(80)
        s.send(packet)
        replies = collect(s, 1.0)
        assert len(replies) == 1
        reset = replies[0]
        assert reset[0] & 0xC0 == 0x40 and 21 <= len(reset) < len(packet)
        # The same packet with an ID that is not ours: nothing.
        s.send(bytes([0x41]) + os.urandom(len(cid)) + os.urandom(80))
        assert collect(s, 0.5) == []


def test_garbage_gets_no_answer(srv):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.connect(("127.0.0.1", srv.tls_port))
        for i in range(600):
            size = 1 + (i * 37) % 1400
            data = bytearray(os.urandom(size))
            if i % 3 == 0:
                data[0] |= 0x80  # long header of a short datagram (< 1200 bytes)
                data = data[:1199]
            elif i % 3 == 1:
                data[0] &= 0x7F  # short header, an ID that is not ours
            else:
                data[0] &= 0x3F  # fixed bit clear: not QUIC at all
            s.send(bytes(data))
        assert collect(s, 1.0) == []
    assert serves(srv)
