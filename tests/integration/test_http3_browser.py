"""Headless Chromium loads a page over HTTP/3: QUIC forced on for the
test's origin, the self-signed certificate allowed by its key's hash, and
the access log shows the page and its script fetched as HTTP/3.0.
Loopback only; the browser run is bounded in time."""

import base64
import hashlib
import subprocess
import time

import pytest

import browser
from archive_builders import zip_bytes
from harness import Server
from reliability_tools import make_cert

pytestmark = pytest.mark.skipif(browser.EXECUTABLE is None, reason="chromium is not installed")

PAGE = b"""<!doctype html><html><body><p id="p">waiting</p>
<script src="/js/app.js"></script></body></html>"""
SCRIPT = b"document.getElementById('p').textContent = 'loaded over ' + 'h3';"

CONFIG = """
Listen: ""
ListenTLS: "127.0.0.1:{tls_port}"
ListenQUIC: "127.0.0.1:{tls_port}"
CertFile: "%s"
KeyFile: "%s"
LogLevel: 2
ContentTypes:
  html: "text/html; charset=utf-8"
  js: "text/javascript"
SearchPaths:
  - Match: "^/"
    Search: ['{root}/c']
"""


def spki_hash(cert):
    """base64 of the SHA-256 of the certificate's public key, as Chromium's
    allow-list takes it."""
    der = subprocess.run(["openssl", "x509", "-in", cert, "-pubkey", "-noout"],
                         capture_output=True, check=True, timeout=30).stdout
    key = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=der,
                         capture_output=True, check=True, timeout=30).stdout
    return base64.b64encode(hashlib.sha256(key).digest()).decode()


def test_chromium_loads_a_page_over_http3(tmp_path):
    cert, key = make_cert(str(tmp_path))
    files = {"c/site.pkz": zip_bytes([("index.html", PAGE, True), ("js/app.js", SCRIPT, True)])}
    with Server(CONFIG % (cert, key), files=files, tls=True) as s:
        origin = "127.0.0.1:%d" % s.tls_port
        dom = browser.run(["--origin-to-force-quic-on=" + origin,
                           "--ignore-certificate-errors-spki-list=" + spki_hash(cert),
                           "--virtual-time-budget=10000", "--dump-dom",
                           "https://%s/index.html" % origin], timeout=90)
        assert "loaded over h3" in dom
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            log = s.stderr()
            if '"GET /js/app.js HTTP/3.0" 200' in log:
                break
            time.sleep(0.05)
        assert '"GET /index.html HTTP/3.0" 200' in log
        assert '"GET /js/app.js HTTP/3.0" 200' in log
