"""A cache tier in front: varnishd, started by hand on loopback with
examples/varnish.vcl (only the backend's port changed) and a working folder
of its own (never the system's service), in front of one lumbra. A gzip
client and an identity client each get their own representation of a
deflated member, kept apart by Vary; an expired object is revalidated with
a 304 from lumbra (its access log shows it); an archive replaced by rename
reaches clients with a new ETag and its new bytes; ranges are answered
right from the cache. Varnish comes from scripts/install-deps.sh."""

import gzip
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from archive_builders import pak_bytes, zip_bytes
from harness import Server, curl, free_port, wait_listening

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "varnish.vcl")

MAP = os.urandom(5000)
MAP_NEW = os.urandom(6000)
TEXT = b"".join(b"wall %05d: stone, moss and a torch bracket\n" % i for i in range(600))
MAX_AGE = 2

CONFIG = """
Listen: "127.0.0.1:{port}"
LogLevel: 2
Validators: true
CacheControl: "public, max-age=%d"
ArchiveRanges: true
SearchPaths:
  - Match: "^/"
    Search: ['{root}/content']
""" % MAX_AGE


class Varnish:
    def __init__(self, backend_port):
        self.tmp = tempfile.TemporaryDirectory(prefix="lumbra-varnish-")
        self.port = free_port()
        text = open(EXAMPLE).read()
        assert '.port = "8080";' in text, "examples/varnish.vcl no longer has its backend port"
        vcl = os.path.join(self.tmp.name, "lumbra.vcl")
        with open(vcl, "w") as f:
            f.write(text.replace('.port = "8080";', '.port = "%d";' % backend_port))
        self.log_path = os.path.join(self.tmp.name, "varnishd.log")
        self._log = open(self.log_path, "wb")
        # -j none: no jail (it would switch to the varnish user, which cannot
        # enter this folder); -T none: no management port.
        self.proc = subprocess.Popen(
            ["varnishd", "-F", "-j", "none", "-n", os.path.join(self.tmp.name, "work"),
             "-a", "127.0.0.1:%d" % self.port, "-T", "none", "-f", vcl, "-s", "malloc,32m",
             "-p", "http_gzip_support=off"],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=self._log, cwd=self.tmp.name)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self._log.close()
        self.tmp.cleanup()


def origin(srv, path, status, encoding=None):
    """Requests for `path` with `status` in lumbra's access log (and with the
    given Content-Encoding field, when one is given)."""
    pattern = r'"GET %s HTTP/1\.1" %d \d+ "([^"]*)" ' % (re.escape(path), status)
    return [e for e in re.findall(pattern, srv.stderr()) if encoding is None or e == encoding]


def wait_until(cond, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def header(headers, name):
    return headers.get(name, [None])[0]


@pytest.fixture()
def tier():
    if not shutil.which("varnishd"):
        pytest.skip("varnishd is missing: run scripts/install-deps.sh")
    with tempfile.TemporaryDirectory(prefix="lumbra-content-") as root:
        os.makedirs(os.path.join(root, "content"))
        with open(os.path.join(root, "content", "pak0.pak"), "wb") as f:
            f.write(pak_bytes([("maps/harbour.map", MAP)]))
        with open(os.path.join(root, "content", "textures.pkz"), "wb") as f:
            f.write(zip_bytes([("textures/wall.txt", TEXT, True)]))
        with Server(CONFIG, root=root) as srv:
            cache = Varnish(srv.port)
            try:
                if not wait_listening(cache.port, proc=cache.proc, timeout=60):
                    pytest.fail("varnishd did not start:\n" + cache.log())
                yield srv, cache, root
            finally:
                cache.stop()


def test_codings_revalidation_renamed_archive_and_ranges_through_varnish(tier):
    srv, cache, root = tier
    wall = cache.url("/textures/wall.txt")

    # Each coding its own object: fetched once from lumbra, then kept.
    gz = [curl("-H", "Accept-Encoding: gzip", wall) for _ in range(2)]
    plain = [curl(wall) for _ in range(2)]
    deflate = curl("-H", "Accept-Encoding: br, deflate", wall)
    for status, headers, body in gz:
        assert status == 200 and header(headers, "content-encoding") == "gzip"
        assert gzip.decompress(body) == TEXT
        assert "accept-encoding" in header(headers, "vary").lower()
    for status, headers, body in plain:
        assert (status, body) == (200, TEXT)
        assert "content-encoding" not in headers
    assert header(deflate[1], "content-encoding") == "deflate"
    assert [header(h, "x-cache") for _, h, _ in gz + plain] == ["miss", "hit", "miss", "hit"]
    assert len({header(gz[0][1], "etag"), header(plain[0][1], "etag"),
                header(deflate[1], "etag")}) == 3
    assert wait_until(lambda: len(origin(srv, "/textures/wall.txt", 200)) == 3, 5), srv.stderr()
    assert origin(srv, "/textures/wall.txt", 200, "gzip") == ["gzip"], srv.stderr()
    assert origin(srv, "/textures/wall.txt", 200, "-") == ["-"]
    # A client that asks in other words (another case, a query) gets the same
    # object.
    status, headers, body = curl("-H", "Accept-Encoding: gzip, br", wall.replace(
        "wall.txt", "Wall.TXT") + "?v=2")
    assert (status, header(headers, "x-cache"), body) == (200, "hit", gz[0][2])

    # Ranges from the cache: a PAK entry, and the inflated representation
    # of a deflated member (which lumbra itself sends only whole).
    harbour = cache.url("/maps/harbour.map")
    status, headers, body = curl("-r", "1000-1999", harbour)
    assert (status, body) == (206, MAP[1000:2000])
    assert header(headers, "content-range") == "bytes 1000-1999/%d" % len(MAP)
    status, headers, body = curl("-r", "100-", wall)
    assert (status, body) == (206, TEXT[100:])
    first_tag = header(curl(harbour)[1], "etag")

    # Expired: revalidated with lumbra, which answers 304; clients go on
    # getting the kept bytes.
    time.sleep(MAX_AGE + 0.5)
    assert curl(harbour)[2] == MAP
    assert wait_until(lambda: origin(srv, "/maps/harbour.map", 304), 10), srv.stderr()
    assert curl(harbour)[2] == MAP
    assert len(origin(srv, "/maps/harbour.map", 200)) == 1

    # The archive replaced by rename: once the object expires, the new
    # bytes with a new ETag, from a 200 of lumbra.
    tmp = os.path.join(root, "content", ".pak0.pak.tmp")
    with open(tmp, "wb") as f:
        f.write(pak_bytes([("maps/harbour.map", MAP_NEW)]))
    os.rename(tmp, os.path.join(root, "content", "pak0.pak"))
    time.sleep(MAX_AGE + 0.5)
    assert wait_until(lambda: curl(harbour)[2] == MAP_NEW, 10), srv.stderr()
    status, headers, body = curl(harbour)
    assert (status, body) == (200, MAP_NEW)
    assert header(headers, "etag") not in (None, first_tag)
    assert len(origin(srv, "/maps/harbour.map", 200)) == 2
    status, headers, body = curl("-r", "5500-", harbour)
    assert (status, body) == (206, MAP_NEW[5500:])
