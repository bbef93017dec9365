"""A real browser (headless Chromium, from scripts/install-deps.sh) against
the binary: a .txt entry is shown as text with ContentTypes, and a page on
another origin can fetch() a gzip-coded entry with AllowOrigin, with and
without a preflight, while a server without AllowOrigin refuses it.
Loopback only; every browser run is bounded in time."""

import hashlib
import os

import pytest

import browser
from archive_builders import zip_bytes
from harness import Server

pytestmark = pytest.mark.skipif(browser.EXECUTABLE is None, reason="chromium is not installed")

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

# The page comes from one server (the browser resolves no host name, so
# another port on 127.0.0.1 is the other origin); the entries are fetched
# from a second that allows that origin.
PAGES = CONFIG + """
ContentTypes: default
"""
WEB = PAGES + """
AllowOrigin: ["http://127.0.0.1:{page_port}"]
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
    """The page's DOM once its scripts have run."""
    return browser.run(["--virtual-time-budget=10000", "--dump-dom", url])


@pytest.fixture(scope="module")
def pages():
    with Server(PAGES, files=FILES) as s:
        yield s


@pytest.fixture(scope="module")
def web(pages):
    with Server(WEB.replace("{page_port}", str(pages.port)), files=FILES) as s:
        yield s


def test_text_is_shown_as_text(web):
    for path, text in (("/docs/notes.txt", NOTES), ("/readme.txt", b"plain readme\n")):
        dom = dump_dom(web.url(path))
        assert "<pre" in dom, dom[:500]
        assert text.decode() in dom, dom[:500]


def test_cross_origin_fetch_of_a_gzip_entry(pages, web):
    with Server(CONFIG, files=FILES) as other:
        page = PAGE % {"allowed": web.url("/docs/notes.txt"),
                       "other": other.url("/docs/notes.txt")}
        with open(os.path.join(pages.root, "c", "page.html"), "w") as f:
            f.write(page)
        dom = dump_dom(pages.url("/page.html"))
    out = dom.split('<pre id="out">', 1)[-1].split("</pre>", 1)[0]
    want = "200 gzip %d %s" % (len(NOTES), hashlib.sha256(NOTES).hexdigest())
    assert out.split("\n") == ["done", want, want, "refused"], dom[:2000]
