"""The request handler over plain HTTP/1.x: refusals, resolution, directory
files through the static-content routine, the start-up listing."""

import os
import re

import pytest

from harness import Server, curl, parse_responses, run_once

SECRET = b"TOP-SECRET-BYTES"

BASE_FILES = {
    "files/hello.txt": b"hello world\n",
    "files/Upper/MixedCase.TXT": b"mixed case on disk\n",
    "files/nested/deep/file.bin": bytes(range(256)) * 40,
    "files/empty.txt": b"",
    "files/blocked.txt": b"blocked but whitelisted\n",
    "files/subdir/keep.txt": b"x",
    "secret.txt": SECRET,
    "filesecret.txt": SECRET,
}

CONFIG = """
Listen: "127.0.0.1:{port}"
LogLevel: 1
DirWhiteList: ['\\.txt$', '\\.bin$', 'subdir$']
PakBlackList: ['blocked']
SearchPaths:
  - Match: "^/files/"
    Search: ['{root}/files']
  - Match: "^/f"
    Search: ['{root}/files']
  - Match: "^/empty/"
    Search: []
"""


@pytest.fixture(scope="module")
def srv():
    with Server(CONFIG, files=BASE_FILES) as s:
        yield s


def get(srv, path, *args):
    return curl(*args, srv.url(path))


def test_serves_whitelisted_file_with_headers(srv):
    status, h, body = get(srv, "/files/hello.txt")
    assert status == 200
    assert body == b"hello world\n"
    assert h["content-type"] == ["application/octet-stream"]
    assert h["content-length"] == ["12"]
    assert h["accept-ranges"] == ["bytes"]
    assert "date" in h and "server" not in h
    assert "last-modified" not in h and "etag" not in h


def test_upper_case_names_on_disk_are_found(srv):
    for path in ("/files/upper/mixedcase.txt", "/files/UPPER/MixedCase.TXT", "/Files/Upper/mixedcase.txt"):
        status, _, body = get(srv, path)
        assert (status, body) == (200, b"mixed case on disk\n"), path


@pytest.mark.parametrize("path,status", [
    ("/files/missing.txt", 404),
    ("/files/", 404),                 # empty remainder
    ("/nowhere/hello.txt", 404),      # no search path matches
    ("/empty/hello.txt", 404),        # longest match has an empty list
    ("/files/nested/deep/file.dat", 404),  # not whitelisted
    ("/files/subdir", 404),           # a directory is never served or listed
])
def test_not_found(srv, path, status):
    st, h, body = get(srv, path)
    assert st == status
    assert body == b""
    assert "content-type" not in h
    assert h["content-length"] == ["0"]
    assert "connection" not in h


def test_match_end_inside_element(srv):
    # "^/f" matched "/files../x" would leave "iles../..." - and "^/files/" does
    # not match; a remainder whose first element is ".." is never looked up.
    for path in ("/f../secret.txt", "/f%2E%2E/secret.txt", "/files../secret.txt"):
        st, _, body = get(srv, path)
        assert st == 404, path
        assert SECRET not in body
    # the remainder is cut at a byte position: "^/f" leaves "hello.txt"
    st, _, body = get(srv, "/fhello.txt")
    assert (st, body) == (200, b"hello world\n")


def test_backslash_is_refused_and_closes(srv):
    out = srv.raw(b"GET /files/a%5Chello.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /files/hello.txt HTTP/1.1\r\nHost: x\r\n\r\n")
    resps = parse_responses(out)
    assert len(resps) == 1
    status, h, body = resps[0]
    assert status == 403 and h["connection"] == ["close"] and body == b""
    # HTTP/1.0 gets no Connection: close header from the handler
    out = srv.raw(b"GET /files/a%5Chello.txt HTTP/1.0\r\n\r\n")
    status, h, _ = parse_responses(out)[0]
    assert status == 403
    assert h.get("connection", ["close"]) != ["keep-alive"]


def test_404_keeps_the_connection(srv):
    out = srv.raw(b"GET /files/none.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /files/hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    resps = parse_responses(out)
    assert [r[0] for r in resps] == [404, 200]
    assert resps[1][2] == b"hello world\n"


def test_blacklist_and_whitelist(srv):
    # blocked.txt matches the blacklist and the whitelist: archives are
    # skipped, the directory serves it.
    st, _, body = get(srv, "/files/blocked.txt")
    assert (st, body) == (200, b"blocked but whitelisted\n")


def test_ranges_and_conditions(srv):
    data = BASE_FILES["files/nested/deep/file.bin"]
    st, h, body = get(srv, "/files/nested/deep/file.bin", "-H", "Range: bytes=10-19")
    assert st == 206 and body == data[10:20]
    assert h["content-range"] == ["bytes 10-19/%d" % len(data)]
    st, h, body = get(srv, "/files/nested/deep/file.bin", "-H", "Range: bytes=0-1,-2")
    assert st == 206
    assert h["content-type"][0].startswith("multipart/byteranges; boundary=")
    assert int(h["content-length"][0]) == len(body)
    assert data[:2] in body and data[-2:] in body
    st, h, _ = get(srv, "/files/nested/deep/file.bin", "-H", "Range: bytes=999999-")
    assert st == 416 and h["content-range"] == ["bytes */%d" % len(data)]
    st, _, _ = get(srv, "/files/nested/deep/file.bin", "-H", "Range: pages=1-2")
    assert st == 416
    st, _, body = get(srv, "/files/empty.txt", "-H", "Range: bytes=5-")
    assert (st, body) == (200, b"")
    st, _, body = get(srv, "/files/hello.txt", "-H", "Range: bytes=0-100,0-100")
    assert (st, body) == (200, b"hello world\n")  # ranges larger than the file: whole file
    st, h, body = get(srv, "/files/hello.txt", "-H", "If-None-Match: *")
    assert st == 304 and body == b"" and "content-type" not in h
    st, _, _ = get(srv, "/files/hello.txt", "-H", "If-Match: \"abc\"")
    assert st == 412
    st, _, body = get(srv, "/files/hello.txt", "-H", "If-Range: \"x\"", "-H", "Range: bytes=0-1")
    assert (st, body) == (200, b"hello world\n")


def test_head_and_post(srv):
    out = srv.raw(b"HEAD /files/hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    head, _, body = out.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 ") and b"\r\nContent-Length: 12" in head and body == b""
    st, _, body = get(srv, "/files/hello.txt", "-X", "POST", "--data", "ignored")
    assert (st, body) == (200, b"hello world\n")


def test_startup_listing(srv):
    err = srv.stderr()
    root = srv.root
    assert 'Search path for "^/files/":\n%s/files\n--------------------\n' % root in err
    assert 'Search path for "^/empty/":\n--------------------\n' in err


def test_referer_check():
    cfg = """
Listen: "127.0.0.1:{port}"
RefererCheck: "^$"
DirWhiteList: ['.']
SearchPaths:
  - Match: "^/"
    Search: ['{root}/files']
"""
    with Server(cfg, files={"files/a.txt": b"A"}) as s:
        assert curl(s.url("/a.txt"))[0] == 200
        assert curl("-H", "Referer;", s.url("/a.txt"))[0] == 200
        st, h, _ = curl("-H", "Referer: http://elsewhere/", s.url("/a.txt"))
        assert st == 403 and h["connection"] == ["close"]


def test_longest_match_and_ties():
    cfg = """
Listen: "127.0.0.1:{port}"
DirWhiteList: ['.']
SearchPaths:
  - Match: "^/a/"
    Search: ['{root}/one']
  - Match: "^/a/b/"
    Search: ['{root}/two']
  - Match: "^/A/"
    Search: ['{root}/two']
  - Match: "^/f|^/files"
    Search: ['{root}/one']
  - Match: "^/t/"
    Search: ['{root}/one']
  - Match: "^/t/"
    Search: ['{root}/two']
"""
    files = {"one/c": b"one-c", "one/x": b"one-x", "two/c": b"two-c",
             "one/iles/x": b"one-iles-x", "two/x": b"two-x"}
    with Server(cfg, files=files) as s:
        assert curl(s.url("/a/b/c"))[2] == b"two-c"
        assert curl(s.url("/a/x"))[2] == b"one-x"
        assert curl(s.url("/files/x"))[2] == b"one-iles-x"  # leftmost-first ends after /f
        assert curl(s.url("/t/x"))[2] == b"one-x"           # tie: earlier wins


def test_directory_without_whitelist_warns():
    cfg = """
Listen: "127.0.0.1:{port}"
LogLevel: 1
SearchPaths:
  - Match: "^/"
    Search: ['{root}/files', '{root}/files']
"""
    with Server(cfg, files={"files/a.txt": b"A"}) as s:
        assert curl(s.url("/a.txt"))[0] == 404
        err = s.stderr()
        # scanned once, warned once
        assert err.count('WARNING: directory "%s/files" ignored due to empty DirWhiteList' % s.root) == 1


def test_missing_directory_is_fatal(tmp_path):
    status, err = run_once("""
Listen: "127.0.0.1:0"
SearchPaths:
  - Match: "^/"
    Search: ['%s/nope']
""" % tmp_path)
    assert status == 1
    assert err == "open %s/nope: no such file or directory\n" % tmp_path
