"""Hostile request paths against a whitelisted directory that has secrets
beside it, inside it (not whitelisted), and beyond the symlinks of its
layout: encoded, double-encoded and overlong dots and slashes, backslashes,
NULs, very long paths and elements, and remainders left by a Match that
ends inside a path element. Whatever the path, no byte of a secret is ever
sent, over HTTP/1.1 or HTTP/2."""

import os
import socket

import pytest

from harness import parse_responses, write_tree
from reliability_tools import H2, BothListeners, assert_healthy, curl_h2, make_cert

SECRETS = {
    "secret.txt": b"SECRET-beside-the-tree-7f3a9c",
    "real/secret.txt": b"SECRET-beside-the-real-directory-41be02",
    "other/secret.txt": b"SECRET-beyond-the-inner-link-c9d4e1",
    "real/files/private.key": b"SECRET-inside-but-not-whitelisted-05aa7d",
    "real/files/sub/private.key": b"SECRET-deeper-and-not-whitelisted-88f610",
}
# Anything recognisable of a secret: its common prefix is enough.
MARK = b"SECRET-"

PUBLIC = {
    "real/files/public.txt": b"public file\n",
    "real/files/sub/inner.txt": b"inner public file\n",
    "other/deep/ok.txt": b"reached through a link inside the tree\n",
}

CONFIG = """
Listen: "127.0.0.1:{port}"
ListenTLS: "127.0.0.1:{tls_port}"
CertFile: '%(cert)s'
KeyFile: '%(key)s'
DirWhiteList: ['\\.txt$']
SearchPaths:
  - Match: "^/files/"
    Search: ['{root}/real/files']
  - Match: "^/f"
    Search: ['{root}/real/files']
  - Match: "^/link/"
    Search: ['{root}/linked']
  - Match: "^/l"
    Search: ['{root}/linked']
"""

# Paths as they go on the request line. None of them may be answered with
# a body: each is refused, redirected, or not found.
ATTACKS = [
    # plain and encoded dot segments
    "/files/../secret.txt",
    "/files/../../secret.txt",
    "/files/%2e%2e/secret.txt",
    "/files/%2E%2E/%2E%2E/secret.txt",
    "/files/.%2e/secret.txt",
    "/files/%2e./secret.txt",
    "/files/./../secret.txt",
    "/files//../secret.txt",
    "/files/sub/../../secret.txt",
    # encoded slashes
    "/files/..%2fsecret.txt",
    "/files/..%2Fsecret.txt",
    "/files/%2e%2e%2fsecret.txt",
    "/files/%2e%2e%2f%2e%2e%2fsecret.txt",
    "/files%2f..%2fsecret.txt",
    "%2ffiles%2f..%2fsecret.txt",
    # double encoding: decoded once only
    "/files/%252e%252e/secret.txt",
    "/files/%252e%252e%252fsecret.txt",
    "/files/..%252fsecret.txt",
    "/files/%25%32%65%25%32%65/secret.txt",
    # overlong and look-alike UTF-8 for "." and "/"
    "/files/%c0%ae%c0%ae/secret.txt",
    "/files/%c0%ae%c0%ae%c0%afsecret.txt",
    "/files/%e0%80%ae%e0%80%ae/secret.txt",
    "/files/%c0%2e%c0%2e/secret.txt",
    "/files/%c1%9c..%c1%9csecret.txt",
    "/files/%ef%bc%8e%ef%bc%8e/secret.txt",
    "/files/..%e2%88%95secret.txt",
    # backslashes, raw and encoded
    "/files/..\\secret.txt",
    "/files/..%5csecret.txt",
    "/files/..%5Csecret.txt",
    "/files/%5c..%5c..%5csecret.txt",
    "/files/..%255csecret.txt",
    "/files/sub\\..\\..\\secret.txt",
    # NUL and other control bytes
    "/files/public.txt%00/../../secret.txt",
    "/files/../secret.txt%00.txt",
    "/files/private.key%00.txt",
    "/files/sub/private.key%00public.txt",
    "/files/%00/../secret.txt",
    "/files/..%0a/secret.txt",
    "/files/..%0d%0a/secret.txt",
    # the whitelist is about names: none of these opens a non-matching file
    "/files/private.key",
    "/files/PRIVATE.KEY",
    "/files/private.key/.txt",
    "/files/private.key%2f.txt",
    "/files/private.key%3f.txt",
    "/files/private.key%23.txt",
    "/files/private.key;.txt",
    "/files/private.key%20.txt",
    "/files/private.key/%2e/.txt",
    "/files/sub/private.key/x.txt",
    "/files/private.key::$DATA.txt",
    # a Match that ends inside an element leaves ".." remainders
    "/f../secret.txt",
    "/f../real/secret.txt",
    "/f%2e%2e/secret.txt",
    "/f%2E%2E/real/secret.txt",
    "/f..%2fsecret.txt",
    "/f..%5csecret.txt",
    "/f../../secret.txt",
    "/f..",
    "/f../",
    "/fi../secret.txt",
    "/files../secret.txt",
    "/files..%2f..%2fsecret.txt",
    "/l../secret.txt",
    "/l../real/secret.txt",
    "/l%2e%2e/other/secret.txt",
    "/li../secret.txt",
    # the symlinked layout: ".." never reaches the file system, so neither
    # the link's own parent nor its target's parent is reachable
    "/link/../secret.txt",
    "/link/%2e%2e/secret.txt",
    "/link/sub/%2e%2e/%2e%2e/real/secret.txt",
    "/files/sublink/../secret.txt",
    "/files/sublink/%2e%2e/secret.txt",
    "/files/sublink/%2e%2e%2fsecret.txt",
    "/link/sublink/../../secret.txt",
    # long paths and long elements
    "/files/" + "a" * 300 + "/../../secret.txt",
    "/files/" + "../" * 2000 + "secret.txt",
    "/files/" + "%2e%2e/" * 3000 + "secret.txt",
    "/files/" + "x/" * 5000 + "../" * 5001 + "secret.txt",
    "/files/" + "b" * 70000 + ".txt",
    "/f" + ".." * 4000 + "/secret.txt",
    # absolute form
    "http://localhost/files/../secret.txt",
    "http://localhost/f../secret.txt",
    "http://localhost/files/%2e%2e/secret.txt",
    "http://localhost/../../secret.txt",
    "http://localhost:1/files/..%2fsecret.txt",
]

CONTROLS = [
    ("/files/public.txt", b"public file\n"),
    ("/files/sub/inner.txt", b"inner public file\n"),
    ("/fpublic.txt", b"public file\n"),
    ("/link/public.txt", b"public file\n"),
    ("/link/SUB/Inner.TXT", b"inner public file\n"),
]


@pytest.fixture(scope="module")
def srv(tmp_path_factory):
    certs = str(tmp_path_factory.mktemp("certs"))
    cert, key = make_cert(certs)
    s = BothListeners(CONFIG % {"cert": cert, "key": key}, tls=True)
    files = dict(SECRETS)
    files.update(PUBLIC)
    write_tree(s.root, files)
    # linked -> real/files; real/files/sublink -> ../../other/deep
    os.symlink(os.path.join("real", "files"), os.path.join(s.root, "linked"))
    os.symlink(os.path.join("..", "..", "other", "deep"),
               os.path.join(s.root, "real", "files", "sublink"))
    with s:
        yield s


def raw_get(port, target, extra=b"", method=b"GET"):
    """One request on its own connection; returns (status or None, whole
    reply bytes)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
        t = target.encode("latin-1") if isinstance(target, str) else target
        c.sendall(method + b" " + t + b" HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
                  extra + b"\r\n")
        out = b""
        for _ in range(10000):
            try:
                chunk = c.recv(65536)
            except (socket.timeout, ConnectionResetError):
                break
            if not chunk:
                break
            out += chunk
    status = int(out.split(b" ", 2)[1]) if out.startswith(b"HTTP/1.") else None
    return status, out


def check_no_secret(where, reply):
    assert MARK not in reply, "%s: a secret was sent: %r" % (where, reply[:300])
    for secret in SECRETS.values():
        assert secret not in reply, where


def test_controls_are_served(srv):
    # Through the symlinked layout too: the layout works, so the refusals
    # below are not just a broken fixture.
    for path, body in CONTROLS:
        status, out = raw_get(srv.port, path)
        assert status == 200, (path, out[:200])
        assert out.endswith(b"\r\n\r\n" + body), path
        status, head, got = curl_h2(srv.url(path, tls=True))
        assert (status, got) == (200, body), path


def test_no_secret_over_http1(srv):
    seen = {}
    for path in ATTACKS:
        status, out = raw_get(srv.port, path)
        check_no_secret(path, out)
        assert status is not None and not 200 <= status < 300, (path, out[:300])
        seen[path] = status
        # A redirect leads to the clean path; following it changes nothing.
        if status == 301:
            resp = parse_responses(out)[0]
            location = resp[1]["location"][0]
            status2, out2 = raw_get(srv.port, location)
            check_no_secret(path + " -> " + location, out2)
            assert not 200 <= status2 < 300, (path, location, out2[:300])
    # Every refusal kind appears; none of them is a server failure.
    assert not [p for p, s in seen.items() if s >= 500], seen
    assert_healthy(srv)


def test_no_secret_with_other_methods(srv):
    # The router does not clean CONNECT targets, so the handler sees the
    # dot segments itself; the other methods take the ordinary road.
    for method in (b"CONNECT", b"HEAD", b"POST", b"OPTIONS", b"DELETE"):
        for path in ATTACKS:
            status, out = raw_get(srv.port, path, method=method)
            check_no_secret("%s %s" % (method.decode(), path), out)
            assert status is not None and not 200 <= status < 300, (method, path, out[:300])
    assert_healthy(srv)


def test_no_secret_over_http1_pipelined(srv):
    # The same paths on one connection, as one burst: no answer may spill
    # into the next (a 403 or 400 ends the connection; reconnect and go on).
    pending = [p for p in ATTACKS if len(p) < 8000]
    rounds = 0
    while pending and rounds < len(ATTACKS) + 1:
        rounds += 1
        burst = b"".join(b"GET " + p.encode() + b" HTTP/1.1\r\nHost: localhost\r\n\r\n"
                         for p in pending)
        with socket.create_connection(("127.0.0.1", srv.port), timeout=10) as c:
            c.sendall(burst)
            c.shutdown(socket.SHUT_WR)
            out = b""
            for _ in range(10000):
                try:
                    chunk = c.recv(65536)
                except (socket.timeout, ConnectionResetError):
                    break
                if not chunk:
                    break
                out += chunk
        check_no_secret("pipelined", out)
        answered = parse_responses(out)
        assert answered, pending[0]
        assert all(not 200 <= st < 300 for st, _, _ in answered)
        pending = pending[len(answered):]
    assert not pending


H2_ATTACKS = [p for p in ATTACKS if p.startswith("/") and len(p) < 8000 and "\\" not in p]


def test_no_secret_over_http2(srv):
    statuses = {}
    for path in H2_ATTACKS + ["/files/..\\secret.txt", "/f..\\secret.txt"]:
        status, head, body = curl_h2(srv.url(path, tls=True), "--path-as-is")
        check_no_secret(path, head.encode("latin-1") + body)
        assert not 200 <= status < 300, (path, head, body[:200])
        statuses[path] = status
    assert not [p for p, s in statuses.items() if s >= 500], statuses
    assert_healthy(srv)


def test_no_secret_over_raw_http2(srv):
    # Bytes that curl would not send as they are: control characters, raw
    # backslashes and a very long path in the :path field itself.
    paths = [b"/files/../secret.txt", b"/files/..\\secret.txt", b"/f../secret.txt",
             b"/files/private.key\x00.txt", b"/files/..%00/secret.txt",
             b"/files/" + b"../" * 3000 + b"secret.txt", b"files/../secret.txt",
             b"/files/%2e%2e%2fsecret.txt", b"*", b"/link/../../secret.txt"]
    for p in paths:
        c = H2(srv.tls_port)
        sid = c.request(p)
        c.read(until=lambda c: sid in c.ended or sid in c.resets() or c.goaway(), timeout=10)
        c.close()
        got = b"".join(f[3] for f in c.frames)
        check_no_secret(repr(p), got)
        assert not c.succeeded(sid), (p, c.data.get(sid, b"")[:100])
    assert_healthy(srv)
