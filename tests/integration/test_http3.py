"""HTTP/3 (ListenQUIC) over the real binary: the same bytes as the other
protocols for every kind of entry, with ngtcp2's client and a quic-go one;
the access log, Alt-Svc on the HTTPS listener, and start-up errors."""

import gzip
import os
import re
import socket
import zlib

import pytest

from archive_builders import pak_bytes, zip_bytes
from h3tools import go_get, gtls_get
from harness import Server, curl, free_port, run_once
from reliability_tools import make_cert

TEXT = b"texture wall sound door " * 4000
PAK_ENTRY = os.urandom(70000)
STORED = os.urandom(90000)
PLAIN = bytes(range(256)) * 400

FILES = {
    "c/data.pak": pak_bytes([("pak/entry.bin", PAK_ENTRY)]),
    "c/data.pkz": zip_bytes([("zip/stored.bin", STORED, False), ("zip/text.txt", TEXT, True)]),
    "c/plain.txt": PLAIN,
}

CONFIG = """
Listen: ""
ListenTLS: "127.0.0.1:{tls_port}"
ListenQUIC: "127.0.0.1:{tls_port}"
CertFile: "%(cert)s"
KeyFile: "%(key)s"
LogLevel: 2
DirWhiteList: ['\\.txt$']
SearchPaths:
  - Match: "^/"
    Search: ['{root}/c']
"""

LINE = re.compile(r'^(\S+) (\S+) "([^"]*)" (\d+) (\S+) ')


def stored_bytes(data):
    """The raw deflate data Python's zipfile stores (same settings)."""
    c = zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


@pytest.fixture(scope="module")
def cert(tmp_path_factory):
    return make_cert(str(tmp_path_factory.mktemp("cert")))


@pytest.fixture(scope="module")
def srv(cert):
    with Server(CONFIG % {"cert": cert[0], "key": cert[1]}, files=FILES, tls=True) as s:
        yield s


def gzip_member(raw, data):
    """What a gzip client gets for a deflated member: header, the stored
    deflate data unchanged, CRC-32 and length."""
    return raw


# (path, request fields, status, body, Content-Encoding)
CASES = [
    ("/pak/entry.bin", [], 200, PAK_ENTRY, None),
    ("/zip/stored.bin", ["Accept-Encoding: gzip, deflate"], 200, STORED, None),
    ("/zip/text.txt", ["Accept-Encoding: gzip"], 200, "gzip", "gzip"),
    ("/zip/text.txt", ["Accept-Encoding: deflate"], 200, stored_bytes(TEXT), "deflate"),
    ("/zip/text.txt", [], 200, TEXT, None),
    ("/plain.txt", ["Range: bytes=1000-4999"], 206, PLAIN[1000:5000], None),
    ("/plain.txt", [], 200, PLAIN, None),
    ("/a%5Cb.txt", [], 403, b"", None),
    ("/none.txt", [], 404, b"", None),
]


def check(case, status, fields, body):
    path, _, want_status, want_body, coding = case
    assert status == want_status, case[:2]
    assert fields.get("content-encoding", [None])[0] == coding, case[:2]
    if want_body == "gzip":
        assert body[:3] == b"\x1f\x8b\x08" and body[10:-8] == stored_bytes(TEXT)
        assert gzip.decompress(body) == TEXT
    else:
        assert body == want_body, case[:2]
    if want_status in (200, 206):
        assert fields["content-length"] == [str(len(body))]


@pytest.mark.parametrize("case", CASES, ids=lambda c: c[0] + " " + ",".join(c[1]))
def test_go_client_gets_the_same_bytes(srv, case):
    status, fields, body = go_get("https://127.0.0.1:%d%s" % (srv.tls_port, case[0]), case[1])
    check(case, status, fields, body)


# gtlsclient sends no request fields of its own choosing: the identity cases.
@pytest.mark.parametrize("case", [c for c in CASES if not c[1]], ids=lambda c: c[0])
def test_ngtcp2_client_gets_the_same_bytes(srv, case):
    status, fields, body = gtls_get(srv.tls_port, case[0])
    check(case, status, fields, body)


def access_lines(srv, mark):
    """The HTTP/3 access log lines that contain `mark`, once there is one."""
    def lines(text):
        return [l for l in text.splitlines() if "HTTP/3.0" in l and mark in l]
    return lines(srv.wait_log(lines))


def test_access_log_and_https_alt_svc(srv):
    go_get("https://127.0.0.1:%d/pak/entry.bin?log=1" % srv.tls_port)
    lines = access_lines(srv, "log=1")
    assert len(lines) == 1
    m = LINE.match(lines[0])
    assert m.group(3) == "GET /pak/entry.bin?log=1 HTTP/3.0" and m.group(4) == "200"
    assert m.group(5) == str(len(PAK_ENTRY))
    alt = 'h3=":%d"; ma=86400' % srv.tls_port
    for proto in ("--http1.1", "--http2"):
        status, h, _ = curl("-k", proto, srv.url("/none.txt", tls=True))
        assert status == 404 and h["alt-svc"] == [alt], proto
    # HTTP/3 answers do not point at themselves.
    _, fields, _ = go_get("https://127.0.0.1:%d/none.txt" % srv.tls_port)
    assert "alt-svc" not in fields


def test_plain_listener_has_no_alt_svc(cert, tmp_path):
    config = CONFIG.replace('Listen: ""', 'Listen: "127.0.0.1:{port}"') % {
        "cert": cert[0], "key": cert[1]}
    with Server(config, files=FILES, tls=True) as s:
        status, h, _ = curl(s.url("/none.txt"))
        assert status == 404 and "alt-svc" not in h


def test_udp_port_held_by_another_process_is_fatal(cert, tmp_path):
    port = free_port()
    for reuse in (False, True):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as held:
            if reuse:
                held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            held.bind(("127.0.0.1", port))
            config = ("Listen: \"127.0.0.1:%d\"\nListenQUIC: \"127.0.0.1:%d\"\n"
                      "CertFile: \"%s\"\nKeyFile: \"%s\"\nSearchPaths:\n  - Match: \"^/\"\n"
                      "    Search: ['%s']\n") % (free_port(), port, cert[0], cert[1], tmp_path)
            status, err = run_once(config, workdir=str(tmp_path))
            assert status != 0
            assert "listen udp 127.0.0.1:%d: bind: address already in use" % port in err, reuse


def test_quic_needs_certificate_and_key(tmp_path):
    config = ("Listen: \"127.0.0.1:%d\"\nListenQUIC: \"127.0.0.1:%d\"\nSearchPaths:\n"
              "  - Match: \"^/\"\n    Search: ['%s']\n") % (free_port(), free_port(), tmp_path)
    status, err = run_once(config, workdir=str(tmp_path))
    assert status != 0 and "CertFile and KeyFile must be set if ListenQUIC is set" in err
