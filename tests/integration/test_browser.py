"""A real browser (headless Chromium, from scripts/install-deps.sh) against
the binary: a .txt entry is shown as text with ContentTypes, and a page on
another origin can fetch() a gzip-coded entry with AllowOrigin, with and
without a preflight, while a server without AllowOrigin refuses it.
Loopback only; every browser run is bounded in time."""

import hashlib
import os
import shutil
import subprocess
import tempfile

import pytest

from archive_builders import zip_bytes
from harness import Server

CHROMIUM = shutil.which("chromium")
pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")

NOTES = b"Notes for the level designers: keep the exits lit.\n" * 400

FILES = {
    "c/web.pkz": zip_bytes([("docs/notes.txt", NOTES, True)]),
    "c/readme.txt": b"plain readme\n",
}

CONFIG = """
Listen: "127.0.0.1:{port}"
DirWhiteList: ['^readme\\.txt$', '^page\\.html$']
SearchPaths:
  - Match: "^/"
    Search: ['{root}/c']
"""

# The page's origin is http://localhost:PORT; the entries are fetched from
# http://127.0.0.1:PORT, another origin.
WEB = CONFIG + """
ContentTypes: default
AllowOrigin: ["http://localhost:{port}"]
"""

PAGE = """<!doctype html><title>fetch</title><pre id=out>pending</pre><script>
async function one(url, headers) {
  try {
    const r = await fetch(url, {headers});
    const buf = await r.arrayBuffer();
    const d = await crypto.subtle.digest("SHA-256", buf);
    const hex = [...new Uint8Array(d)].map(b => b.toString(16).padStart(2, "0")).join("");
    return [r.status, r.headers.get("content-encoding"), buf.byteLength, hex].join(" ");
  } catch (e) {
    return "refused";
  }
}
(async () => {
  const lines = [];
  // A simple request, one that needs a preflight, one to a server without AllowOrigin.
  lines.push(await one("%(allowed)s", {}));
  lines.push(await one("%(allowed)s", {"If-Modified-Since": "Sat, 01 Jan 2000 00:00:00 GMT"}));
  lines.push(await one("%(other)s", {}));
  document.getElementById("out").textContent = "done\\n" + lines.join("\\n");
})();
</script>
"""


def dump_dom(url):
    """The page's DOM once its scripts have run; the browser's home and
    profile are thrown away afterwards."""
    home = tempfile.mkdtemp(prefix="lumbra-chromium-")
    try:
        env = dict(os.environ, HOME=home)
        p = subprocess.run([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu",
                            "--disable-dev-shm-usage", "--no-first-run",
                            "--user-data-dir=" + os.path.join(home, "profile"),
                            "--virtual-time-budget=10000", "--dump-dom", url],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, env=env, timeout=90)
        return p.stdout.decode("utf-8", "replace")
    finally:
        shutil.rmtree(home, ignore_errors=True)


@pytest.fixture(scope="module")
def web():
    with Server(WEB, files=FILES) as s:
        yield s


def test_text_is_shown_as_text(web):
    for path, text in (("/docs/notes.txt", NOTES), ("/readme.txt", b"plain readme\n")):
        dom = dump_dom(web.url(path))
        assert "<pre" in dom, dom[:500]
        assert text.decode() in dom, dom[:500]


def test_cross_origin_fetch_of_a_gzip_entry(web):
    with Server(CONFIG, files=FILES) as other:
        page = PAGE % {"allowed": web.url("/docs/notes.txt"),
                       "other": other.url("/docs/notes.txt")}
        with open(os.path.join(web.root, "c", "page.html"), "w") as f:
            f.write(page)
        dom = dump_dom("http://localhost:%d/page.html" % web.port)
    out = dom.split('<pre id="out">', 1)[-1].split("</pre>", 1)[0]
    want = "200 gzip %d %s" % (len(NOTES), hashlib.sha256(NOTES).hexdigest())
    assert out.split("\n") == ["done", want, want, "refused"], dom[:2000]
