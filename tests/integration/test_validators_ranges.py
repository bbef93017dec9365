"""Validators (ETag, Last-Modified, Cache-Control, the If-* fields) and byte
ranges of archive entries, over HTTP/1.1, HTTPS/1.1 and HTTP/2, and
resumed downloads with curl -C - and wget -c."""

import calendar
import email.utils
import gzip
import hashlib
import io
import os
import random
import struct
import subprocess
import zipfile

import pytest

from archive_builders import pak_bytes
from harness import Server, curl
from reliability_tools import make_cert

BIG = random.Random(7).randbytes(20 * 1024 * 1024)  # 20 MiB, incompressible
SMALL = b"0123456789" * 100
# Text that deflate shrinks to about a third: words mixed with noise.
_rng = random.Random(11)
TEXT = b"".join(b"%08d %s %s\n" % (i, _rng.choice([b"wall", b"door", b"sky", b"floor"]),
                                   _rng.randbytes(12).hex().encode())
                for i in range(120000))
STORED = b"stored zip member " * 50
PLAIN = b"plain file in a whitelisted directory\n" * 20
ZIP_TIME = (2023, 5, 17, 8, 30, 10)
ARCHIVE_MTIME = 1600000000  # Sun, 13 Sep 2020 12:26:40 GMT


def zip_with_time():
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, body, deflate in (("text/member.txt", TEXT, True), ("stored.txt", STORED, False)):
            info = zipfile.ZipInfo(name, ZIP_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED if deflate else zipfile.ZIP_STORED
            z.writestr(info, body)
    return buf.getvalue()


def stored_member(archive, name):
    """The stored bytes and the CRC of a member, read from the zip itself."""
    with zipfile.ZipFile(io.BytesIO(archive)) as z:
        info = z.getinfo(name)
    off = info.header_offset
    name_len, extra_len = struct.unpack("<HH", archive[off + 26:off + 30])
    start = off + 30 + name_len + extra_len
    return archive[start:start + info.compress_size], info.CRC


ZIP = zip_with_time()
DEFLATED, CRC = stored_member(ZIP, "text/member.txt")
# The zip's DOS time carries no zone; the server reads it as UTC.
MEMBER_SECONDS = calendar.timegm(ZIP_TIME + (0, 0, 0))
MEMBER_TIME = email.utils.formatdate(MEMBER_SECONDS, usegmt=True)
GZIP_MEMBER = (b"\x1f\x8b\x08\x00" + struct.pack("<I", MEMBER_SECONDS) + b"\x00\x03" + DEFLATED +
               struct.pack("<II", CRC, len(TEXT)))

FILES = {
    "c/game.pak": pak_bytes([("maps/big.bin", BIG), ("small.txt", SMALL)]),
    "c/assets.pkz": ZIP,
    "c/plain.txt": PLAIN,
}

CONFIG = """
Listen: "127.0.0.1:{port}"
ListenTLS: "127.0.0.1:{tls_port}"
CertFile: "%(cert)s"
KeyFile: "%(key)s"
DirWhiteList: ['^plain']
%(extra)s
SearchPaths:
  - Match: "^/"
    Search: ['{root}/c']
"""

ALL_ON = """
Validators: true
CacheControl: "public, max-age=3600"
ArchiveRanges: true
"""


def start(tmp_dir, extra):
    cert, key = make_cert(tmp_dir)
    s = Server(CONFIG % {"cert": cert, "key": key, "extra": extra}, files=FILES, tls=True)
    for rel in ("c/game.pak", "c/assets.pkz", "c/plain.txt"):
        os.utime(os.path.join(s.root, rel), (ARCHIVE_MTIME, ARCHIVE_MTIME))
    return s


@pytest.fixture(scope="module")
def srv(tmp_path_factory):
    with start(str(tmp_path_factory.mktemp("certs")), ALL_ON) as s:
        yield s


@pytest.fixture(scope="module")
def plain_srv(tmp_path_factory):
    with start(str(tmp_path_factory.mktemp("certs")), "") as s:
        yield s


# How each transport is reached: curl options and whether the URL is https.
TRANSPORTS = {
    "http1": ([], False),
    "https1": (["-k", "--http1.1"], True),
    "h2": (["-k", "--http2"], True),
}


def get(server, transport, path, *headers):
    """A request with header lines; a "-I" among them makes it a HEAD."""
    opts, tls = TRANSPORTS[transport]
    args = list(opts)
    for h in headers:
        args += ["-I"] if h == "-I" else ["-H", h]
    return curl(*args, server.url(path, tls=tls))


ARCHIVE_DATE = email.utils.formatdate(ARCHIVE_MTIME, usegmt=True)

# name, path, Accept-Encoding, the bytes of the representation, Content-Encoding,
# Last-Modified, whether ranges are honoured
REPRESENTATIONS = [
    ("pak entry", "/maps/big.bin", "gzip", BIG, None, ARCHIVE_DATE, True),
    ("gzip member", "/text/member.txt", "gzip, deflate", GZIP_MEMBER, "gzip", MEMBER_TIME, True),
    ("raw deflate", "/text/member.txt", "deflate", DEFLATED, "deflate", MEMBER_TIME, True),
    ("inflated", "/text/member.txt", "identity", TEXT, None, MEMBER_TIME, False),
    ("stored member", "/stored.txt", "gzip", STORED, None, MEMBER_TIME, True),
    ("plain file", "/plain.txt", "gzip", PLAIN, None, ARCHIVE_DATE, True),
]


@pytest.mark.parametrize("transport", sorted(TRANSPORTS))
@pytest.mark.parametrize("rep", REPRESENTATIONS, ids=[r[0] for r in REPRESENTATIONS])
def test_validators_and_ranges(srv, transport, rep):
    name, path, accept, data, coding, modified, ranged = rep
    ae = "Accept-Encoding: " + accept
    status, h, body = get(srv, transport, path, ae)
    assert status == 200 and body == data
    assert h.get("content-encoding") == ([coding] if coding else None)
    assert h.get("accept-ranges") == (["bytes"] if ranged else None)
    assert h["last-modified"] == [modified]
    assert h["cache-control"] == ["public, max-age=3600"]
    etag = h["etag"][0]
    assert etag.startswith('"') and etag.endswith('"') and len(h["etag"]) == 1
    if coding or name == "inflated":
        assert h["vary"] == ["Accept-Encoding"]

    # (headers, status, expected body or None for "don't look")
    cases = [
        (["If-None-Match: " + etag], 304, b""),
        (["If-None-Match: W/" + etag], 304, b""),
        (["If-None-Match: \"other\""], 200, data),
        (["If-Modified-Since: " + modified], 304, b""),
        (["If-Modified-Since: Thu, 01 Jan 2015 00:00:00 GMT"], 200, data),
        # If-None-Match decides; If-Modified-Since is not looked at.
        (["If-None-Match: \"other\"", "If-Modified-Since: " + modified], 200, data),
        (["If-Match: " + etag], 200, data),
        (["If-Match: \"other\""], 412, b""),
        (["If-Unmodified-Since: Thu, 01 Jan 2015 00:00:00 GMT"], 412, b""),
        (["If-Match: " + etag, "If-Unmodified-Since: Thu, 01 Jan 2015 00:00:00 GMT"], 200, data),
        (["If-Match: \"other\"", "If-None-Match: " + etag], 412, b""),
    ]
    if ranged:
        n = len(data)
        cases += [
            (["Range: bytes=0-0"], 206, data[:1]),
            (["Range: bytes=5-25"], 206, data[5:26]),
            (["Range: bytes=-30"], 206, data[-30:]),
            (["Range: bytes=%d-" % (n - 100)], 206, data[-100:]),
            (["Range: bytes=%d-" % n], 416, None),
            (["Range: bytes=x-y"], 416, None),
            (["Range: bytes=1-2", "If-Range: " + etag], 206, data[1:3]),
            (["Range: bytes=1-2", "If-Range: " + modified], 206, data[1:3]),
            (["Range: bytes=1-2", "If-Range: \"stale\""], 200, data),
            (["Range: bytes=1-2", "If-Range: Thu, 01 Jan 2015 00:00:00 GMT"], 200, data),
        ]
    else:
        cases += [
            (["Range: bytes=0-0"], 200, data),
            (["Range: bytes=x-y"], 200, data),
        ]
    for headers, want, want_body in cases:
        status, h, body = get(srv, transport, path, ae, *headers)
        assert status == want, headers
        if want_body is not None:
            assert body == want_body, headers
        if want in (200, 206, 304):
            assert h["etag"] == [etag], headers
            assert h["cache-control"] == ["public, max-age=3600"], headers
        else:
            assert "etag" not in h and "cache-control" not in h, headers
        if want == 304:
            assert "content-encoding" not in h and "last-modified" not in h, headers
            if coding or name == "inflated":
                assert h["vary"] == ["Accept-Encoding"], headers
        if want == 206:
            first = headers[0].split("=")[1].split("-")[0]
            assert h["content-range"][0].endswith("/%d" % len(data)), headers
            if first:
                assert h["content-range"][0].startswith("bytes %s-" % first), headers
            assert h.get("content-encoding") == ([coding] if coding else None), headers
        if want == 416 and headers[0].startswith("Range: bytes=%d" % len(data)):
            assert h["content-range"] == ["bytes */%d" % len(data)]

    # HEAD: the same status and length (curl -I prints the head as its output).
    status, h, _ = get(srv, transport, path, ae, "Range: bytes=2-6", "-I")
    if ranged:
        assert status == 206 and h["content-length"] == ["5"]
    else:
        assert status == 200 and h["content-length"] == [str(len(data))]
    status, h, _ = get(srv, transport, path, ae, "If-None-Match: " + etag, "-I")
    assert status == 304 and h["etag"] == [etag]


@pytest.mark.parametrize("transport", sorted(TRANSPORTS))
def test_multipart_ranges_of_the_gzip_member(srv, transport):
    status, h, body = get(srv, transport, "/text/member.txt", "Accept-Encoding: gzip",
                          "Range: bytes=0-9,-8")
    assert status == 206
    ctype = h["content-type"][0]
    assert ctype.startswith("multipart/byteranges; boundary=")
    boundary = ctype.split("=", 1)[1].encode()
    parts = body.split(b"--" + boundary)
    assert parts[0] == b"" and parts[-1] == b"--\r\n"
    n = len(GZIP_MEMBER)
    got = []
    for p in parts[1:-1]:
        head, _, data = p.partition(b"\r\n\r\n")
        assert b"Content-Range: bytes " in head
        got.append(data[:-2] if data.endswith(b"\r\n") else data)
    assert got == [GZIP_MEMBER[:10], GZIP_MEMBER[n - 8:]]
    assert h["content-encoding"] == ["gzip"]
    assert int(h["content-length"][0]) == len(body)


@pytest.mark.parametrize("transport", sorted(TRANSPORTS))
def test_more_than_200_ranges_get_the_whole_file(srv, transport):
    # count of one-byte ranges inside the file, ranges past its end, status
    cases = [(200, 0, 206), (201, 0, 200), (200, 5, 206)]
    for path, data in (("/plain.txt", PLAIN), ("/small.txt", SMALL)):
        for inside, past, want in cases:
            pieces = ["%d-%d" % (2 * i, 2 * i) for i in range(inside)]
            pieces += ["%d-" % (len(data) + i) for i in range(past)]
            status, h, body = get(srv, transport, path, "Range: bytes=" + ",".join(pieces))
            assert status == want, (path, inside, past)
            if want == 200:
                assert body == data and "content-range" not in h, (path, inside, past)
            else:
                assert h["content-type"][0].startswith("multipart/byteranges"), (path, inside)
                assert body.count(b"Content-Range: bytes ") == inside, (path, inside, past)


@pytest.mark.parametrize("transport", sorted(TRANSPORTS))
def test_every_coding_has_its_own_tag(srv, transport):
    tags = set()
    for accept in ("gzip", "deflate", "identity"):
        _, h, _ = get(srv, transport, "/text/member.txt", "Accept-Encoding: " + accept)
        tags.add(h["etag"][0])
    _, h, _ = get(srv, transport, "/stored.txt", "Accept-Encoding: gzip")
    tags.add(h["etag"][0])
    assert len(tags) == 4
    # A tag of one coding does not make another coding's answer a 304.
    _, gz, _ = get(srv, transport, "/text/member.txt", "Accept-Encoding: gzip")
    status, _, body = get(srv, transport, "/text/member.txt", "Accept-Encoding: deflate",
                          "If-None-Match: " + gz["etag"][0])
    assert status == 200 and body == DEFLATED


@pytest.mark.parametrize("transport", sorted(TRANSPORTS))
def test_without_the_keys_entries_answer_as_before(plain_srv, transport):
    for path, accept, data in (("/maps/big.bin", "gzip", BIG),
                               ("/text/member.txt", "gzip", GZIP_MEMBER),
                               ("/text/member.txt", "identity", TEXT)):
        status, h, body = get(plain_srv, transport, path, "Accept-Encoding: " + accept,
                              "Range: bytes=0-9", "If-None-Match: *", "If-Match: \"x\"")
        assert status == 200 and body == data
        for name in ("etag", "last-modified", "cache-control", "accept-ranges",
                     "content-range"):
            assert name not in h
    # Plain files keep their ranges, and still send no validators.
    status, h, body = get(plain_srv, transport, "/plain.txt", "Range: bytes=0-4")
    assert status == 206 and body == PLAIN[:5]
    assert "etag" not in h and "last-modified" not in h and "cache-control" not in h


def sha256(data):
    return hashlib.sha256(data).hexdigest()


# name, path, headers, the bytes the download must end as
DOWNLOADS = [
    ("pak entry", "/maps/big.bin", [], BIG),
    ("gzip member", "/text/member.txt", ["Accept-Encoding: gzip"], GZIP_MEMBER),
]


@pytest.mark.parametrize("transport", sorted(TRANSPORTS))
@pytest.mark.parametrize("dl", DOWNLOADS, ids=[d[0] for d in DOWNLOADS])
def test_curl_resumes(srv, tmp_path, transport, dl):
    _, path, headers, want = dl
    out = tmp_path / "download"
    # An earlier download that stopped a third of the way.
    out.write_bytes(want[:len(want) // 3])
    opts, tls = TRANSPORTS[transport]
    args = ["curl", "-sS", "-f", "-C", "-", "-o", str(out), *opts]
    for h in headers:
        args += ["-H", h]
    p = subprocess.run(args + [srv.url(path, tls=tls)], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=120)
    assert p.returncode == 0, p.stderr
    got = out.read_bytes()
    assert sha256(got) == sha256(want)
    if headers:
        assert gzip.decompress(got) == TEXT


@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
@pytest.mark.parametrize("dl", DOWNLOADS, ids=[d[0] for d in DOWNLOADS])
def test_wget_resumes(srv, tmp_path, tls, dl):
    _, path, headers, want = dl
    out = tmp_path / "download"
    out.write_bytes(want[:len(want) // 2 + 1])
    args = ["wget", "-S", "-c", "--compression=none", "-O", str(out)]
    if tls:
        args.append("--no-check-certificate")
    for h in headers:
        args += ["--header", h]
    p = subprocess.run(args + [srv.url(path, tls=tls)], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=120)
    assert p.returncode == 0, p.stderr
    # Resumed, not fetched again from the start.
    assert b"HTTP/1.1 206 Partial Content" in p.stderr
    assert b"HTTP/1.1 200" not in p.stderr
    assert sha256(out.read_bytes()) == sha256(want)


def test_a_replaced_archive_changes_the_tag(tmp_path):
    cert_dir = tmp_path / "certs"
    cert_dir.mkdir()
    with start(str(cert_dir), ALL_ON) as s:
        _, h, _ = get(s, "http1", "/small.txt")
        old = h["etag"][0]
        # The same bytes written anew: another modification time, maybe inode.
        pak = os.path.join(s.root, "c/game.pak")
        os.utime(pak, (ARCHIVE_MTIME + 5, ARCHIVE_MTIME + 5))
        status, h, body = get(s, "http1", "/small.txt", "If-None-Match: " + old)
        assert status == 200 and body == SMALL and h["etag"][0] != old
        status, _, body = get(s, "http1", "/small.txt", "Range: bytes=0-3", "If-Range: " + old)
        assert status == 200 and body == SMALL


def test_a_rewritten_zip_with_the_same_member_dates_is_not_answered_304(tmp_path):
    """An If-Modified-Since-only client of an archive rewritten with new bytes
    under the old member dates gets the new bytes, not a stale 304."""
    cert_dir = tmp_path / "certs"
    cert_dir.mkdir()
    with start(str(cert_dir), ALL_ON) as s:
        status, h, body = get(s, "http1", "/stored.txt")
        assert status == 200 and body == STORED and h["last-modified"] == [MEMBER_TIME]
        renewed = b"rewritten member, same dates " * 40
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w") as z:
            info = zipfile.ZipInfo("stored.txt", ZIP_TIME)
            z.writestr(info, renewed)
        path = os.path.join(s.root, "c/assets.pkz")
        with open(path + ".new", "wb") as f:
            f.write(buf.getvalue())
        os.replace(path + ".new", path)  # modification time: now
        for transport in TRANSPORTS:
            status, h, body = get(s, transport, "/stored.txt", "If-Modified-Since: " + MEMBER_TIME)
            assert (status, body) == (200, renewed), transport
            assert h["last-modified"] != [MEMBER_TIME]
            since = h["last-modified"][0]
            status, _, _ = get(s, transport, "/stored.txt", "If-Modified-Since: " + since)
            assert status == 304, transport
