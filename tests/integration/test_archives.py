"""Serving archive entries: priority order, shadowing across archives and over
directory files, stored and deflated members, HEAD, ranges ignored, archives
that change after start-up."""

import os
import zlib

import pytest

from archive_builders import pak_bytes, zip_bytes
from harness import Server, curl, parse_responses

TEXT = b"deflate me " * 500
RANDOM = os.urandom(3000)

FILES = {
    "c/pak0.pak": pak_bytes([("maps/e1m1.bsp", b"pak0-e1m1"), ("only0.txt", b"only in pak0"),
                             ("Sound\\Door.WAV", b"door-sound")]),
    "c/pak1.pak": pak_bytes([("maps/e1m1.bsp", b"pak1-e1m1"), ("dup.txt", b"first"),
                             ("DUP.txt", b"second")]),
    "c/pak10.pak": pak_bytes([("maps/e1m1.bsp", b"pak10-e1m1")]),
    "c/pak9.pak": pak_bytes([("maps/e1m1.bsp", b"pak9-e1m1"), ("nine.txt", b"nine")]),
    "c/zaero.pkz": zip_bytes([("nine.txt", b"zaero-nine", False),
                              ("text/big.txt", TEXT, True),
                              ("bin/random.bin", RANDOM, False)]),
    "c/bad.pak": b"NOPE" + b"\0" * 20,
    "c/plain.txt": b"plain directory file",
    "c/only0.txt": b"directory copy of only0",
    "c/sub/doomed.pak": b"not scanned: sub-directories are not descended",
}

CONFIG = """
Listen: "127.0.0.1:{port}"
LogLevel: 1
DirWhiteList: ['\\.txt$']
PakBlackList: ['^secret/']
SearchPaths:
  - Match: "^/"
    Search: ['{root}/c']
"""


@pytest.fixture(scope="module")
def srv():
    with Server(CONFIG, files=FILES) as s:
        yield s


def test_startup_listing_in_priority_order(srv):
    err = srv.stderr()
    root = srv.root + "/c"
    assert 'ERROR: scan "bad.pak": pak: bad ident\n' in err
    listing = err[err.index('Search path for "^/":'):].splitlines()
    assert listing[:8] == [
        'Search path for "^/":',
        root + "/zaero.pkz (3 files)",
        root + "/pak10.pak (1 files)",
        root + "/pak9.pak (2 files)",
        root + "/pak1.pak (2 files)",   # dup.txt and DUP.txt are one key
        root + "/pak0.pak (3 files)",
        root,
        "--------------------",
    ]


@pytest.mark.parametrize("path,body", [
    ("/maps/e1m1.bsp", b"pak10-e1m1"),          # numeric order: pak10 before pak9
    ("/nine.txt", b"zaero-nine"),               # non-pak archives come first
    ("/only0.txt", b"only in pak0"),            # archives shadow directory files
    ("/plain.txt", b"plain directory file"),
    ("/sound/door.wav", b"door-sound"),
    ("/SOUND/Door.Wav", b"door-sound"),
    ("/dup.txt", b"second"),                    # last duplicate in a directory wins
    ("/bin/random.bin", RANDOM),
])
def test_entries(srv, path, body):
    status, h, got = curl(srv.url(path))
    assert status == 200
    assert got == body
    assert h["content-length"] == [str(len(body))]
    assert h["content-type"] == ["application/octet-stream"]
    assert "content-encoding" not in h


def test_range_is_ignored_for_entries(srv):
    status, h, got = curl("-H", "Range: bytes=0-3", srv.url("/bin/random.bin"))
    assert status == 200 and got == RANDOM and "content-range" not in h


def test_head_of_entry(srv):
    out = srv.raw(b"HEAD /bin/random.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    head, _, body = out.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 ") and body == b""
    assert b"\r\nContent-Length: %d\r\n" % len(RANDOM) in head + b"\r\n"


def test_deflated_member_as_deflate(srv):
    status, h, got = curl("-H", "Accept-Encoding: deflate", srv.url("/text/big.txt"))
    assert status == 200
    assert h["content-encoding"] == ["deflate"]
    assert zlib.decompress(got, -15) == TEXT
    assert h["content-length"] == [str(len(got))]


def test_changed_archives_after_startup():
    files = {
        "c/pak0.pak": pak_bytes([("a.txt", b"A" * 100000), ("b.txt", b"from pak0")]),
        "c/pak1.pak": pak_bytes([("b.txt", b"from pak1")]),
    }
    cfg = CONFIG.replace("LogLevel: 1\n", "")
    with Server(cfg, files=files) as s:
        assert curl(s.url("/b.txt"))[2] == b"from pak1"
        os.remove(os.path.join(s.root, "c/pak1.pak"))
        # deleted archive: skipped, the next place serves
        assert curl(s.url("/b.txt"))[2] == b"from pak0"
        # truncated archive: no longer indexable, so skipped (and logged)
        with open(os.path.join(s.root, "c/pak0.pak"), "r+b") as f:
            f.truncate(5000)
        assert curl(s.url("/a.txt"))[0] == 404
        assert curl(s.url("/b.txt"))[0] == 404
        assert "c/pak0.pak\" changed on disk; skipped: " in s.stderr()
        # the server is still fine
        assert curl(s.url("/nothing"))[0] == 404
