#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/: a handful of small,
valid or nearly valid inputs per target, built here so that no opaque
binary needs explaining. Run it from anywhere; it rewrites only the files
it names (inputs the fuzzer found and we kept stay untouched)."""
import os
import struct
import io
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# --- PAK: "PACK", directory offset, directory length; 64-byte records.
def pak(entries, dirofs=None):
    body = b"".join(data for _, data in entries)
    offset = 12
    recs = b""
    for name, payload in entries:
        recs += name.encode("latin-1").ljust(56, b"\0")[:56] + struct.pack("<II", offset, len(payload))
        offset += len(payload)
    ofs = 12 + len(body) if dirofs is None else dirofs
    return b"PACK" + struct.pack("<II", ofs, len(recs)) + body + recs


def seeds_pak():
    put("pak_reader", "two_entries", pak([("maps/e1m1.bsp", b"abc"), ("Sound\\Door.WAV", b"xyz")]))
    put("pak_reader", "empty_directory", pak([]))
    put("pak_reader", "duplicate_keys", pak([("a/B.txt", b"1"), ("../A/b.txt", b"22"), ("./a//b.TXT", b"333")]))
    put("pak_reader", "full_name", pak([("x" * 56, b"data")]))
    put("pak_reader", "short_directory", pak([("a", b"1"), ("b", b"2")])[:-10])
    put("pak_reader", "bad_ident", b"PACX" + struct.pack("<II", 12, 0))


# --- Zip, written by Python's own zipfile module.
def zip_bytes(members, prefix=b"", comment=b""):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data, method in members:
            info = zipfile.ZipInfo(name, date_time=(2020, 5, 17, 12, 30, 44))
            info.compress_type = method
            z.writestr(info, data)
        z.comment = comment
    return prefix + buf.getvalue()


def seeds_zip():
    put("zip_index", "stored_and_deflated", zip_bytes([
        ("docs/readme.txt", b"hello", zipfile.ZIP_STORED),
        ("Maps/E1M1.bsp", b"abc" * 40, zipfile.ZIP_DEFLATED),
    ]))
    put("zip_index", "with_directory", zip_bytes([
        ("dir/", b"", zipfile.ZIP_STORED),
        ("dir/file", b"x", zipfile.ZIP_STORED),
    ]))
    put("zip_index", "self_extractor_prefix", zip_bytes([("a.txt", b"aaa", zipfile.ZIP_STORED)],
                                                        prefix=b"MZ" + b"\0" * 62))
    put("zip_index", "comment", zip_bytes([("c", b"c", zipfile.ZIP_STORED)], comment=b"PK\x05\x06 in a comment"))
    put("zip_index", "empty_archive", zip_bytes([]))
    # Extended timestamp, Unix and NTFS time extra fields on one member.
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        info = zipfile.ZipInfo("timed.txt", date_time=(1999, 12, 31, 23, 59, 58))
        ntfs = struct.pack("<IHH", 0, 1, 24) + struct.pack("<QQQ", 132000000000000000, 0, 0)
        info.extra = (struct.pack("<HHBI", 0x5455, 5, 1, 1600000000) +
                      struct.pack("<HHII", 0x000d, 8, 0, 1500000000) +
                      struct.pack("<HH", 0x000a, len(ntfs)) + ntfs)
        z.writestr(info, b"t")
    put("zip_index", "time_extras", buf.getvalue())


# --- YAML configuration.
def seeds_config():
    put("config", "full", """Listen: ":8080"
ListenTLS: ":8443"
CertFile: cert.pem
KeyFile: key.pem
ContentType: application/octet-stream
RefererCheck: "^https?://(www\\\\.)?example\\\\.com/"
PakBlackList: ["\\\\.cfg$", "^secret/"]
DirWhiteList:
  - "\\\\.(png|jpg)$"
SearchPaths:
  - Match: ^/data/
    Search: [/srv/data, /srv/extra]
  - Match: ""
    Search:
      - /srv/root
LogLevel: 2
LogTimeStamps: yes
""")
    put("config", "nulls_and_quotes", "Listen: ''\nListenTLS: ~\nPakBlackList:\nSearchPaths:\n  - Match: null\n    Search: [~, a]\nLogLevel: 0x1_0\n")
    put("config", "anchors", "base: &b\n  Match: ^/x/\n  Search: [d]\nSearchPaths:\n  - *b\n  - <<: *b\n    Match: ^/y/\n")
    put("config", "errors", "Listen: [a, b]\nLogLevel: '3'\nLogTimeStamps: 1\nSearchPaths: text\nListen: again\n")
    put("config", "bad_pattern", "PakBlackList: ['a(', '[z-a]', '(?P<n>x)', '\\\\Q...\\\\E']\nSearchPaths: [{Match: '(?i)^/Data/', Search: [x]}]\n")
    put("config", "utf16", "\ufeffSearchPaths: [{Match: a, Search: [b]}]\n".encode("utf-16-le"))
    put("config", "flow_and_docs", "{SearchPaths: [{Match: '^/', Search: ['.']}], LogLevel: 1.5e0}\n---\nListen: ignored\n")


# --- Request targets: option byte (bit 0 = CONNECT), then the target.
def seeds_target():
    put("request_target", "origin", b"\x00/Data/Textures/Wall.PNG?x=1")
    put("request_target", "escapes", b"\x00/a%2Fb/%2e%2E/c%20d/%E2%82%AC/%C3%84%zz")
    put("request_target", "dots", b"\x00/./a/../../b//c/./")
    put("request_target", "absolute", b"\x00http://example.com:80/x/y?q")
    put("request_target", "connect", b"\x01example.com:443")
    put("request_target", "backslash_utf8", "\x00/Sound\\Door.WAV/\u0130\u212a/\xff".encode("utf-8", "surrogateescape"))


# --- Range: size selector, flags, Range line, further header lines.
def seeds_range():
    put("range", "single", b"\x05\x00bytes=0-9")
    put("range", "suffix_and_open", b"\x06\x04bytes=-5, 990-")
    put("range", "multipart", b"\x06\x04bytes=0-0, 10-19 ,-3")
    put("range", "unsatisfiable", b"\x04\x00bytes=20-30")
    put("range", "if_range_head", b"\x07\x01bytes=0-99\nIf-Range: \"x\"")
    put("range", "preconditions", b"\x05\x02bytes=0-1\nIf-Match: W/\"a\", *\nIf-None-Match: \"b\"")
    put("range", "coding", b"\x05\x08bytes=1-2,3-4")


def seeds_accept():
    put("accept_encoding", "common", b"gzip, deflate, br")
    put("accept_encoding", "qualities", b"Accept-Encoding: gzip;q=0.5\nAccept-Encoding: DEFLATE")
    put("accept_encoding", "unicode_space", "\u3000GZ\u0130P\u2009, \x85deflate\xa0".encode("utf-8"))
    put("accept_encoding", "other_fields", b"Accept: */*\naccept-encoding: identity, *\nX: gzip")


# --- HTTP/1 request streams.
REQS = [
    ("get", b"GET /data/file.txt HTTP/1.1\r\nHost: example.com\r\nAccept-Encoding: gzip\r\n\r\n"),
    ("pipelined", b"GET /a HTTP/1.1\r\nHost: h\r\n\r\nHEAD /b HTTP/1.1\r\nHost: h\r\n\r\n"
                  b"GET /nocontent HTTP/1.1\r\nHost: h\r\n\r\nGET /big HTTP/1.1\r\nHost: h\r\n\r\n"),
    ("bodies", b"POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhelloPOST /c HTTP/1.1\r\nHost: h\r\n"
               b"Transfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\nTrailer: x\r\n\r\nGET /after HTTP/1.1\r\nHost: h\r\n\r\n"),
    ("http10_keepalive", b"\r\nGET /x HTTP/1.0\r\nConnection: keep-alive\r\n\n"
                         b"GET /y%20z?q HTTP/1.0\n\nGET /never HTTP/1.1\r\nHost: h\r\n\r\n"),
    ("refusals", b"GET /a HTTP/1.1\r\nHost: h\r\nContent-Length: 1, 2\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n"),
    ("redirect_and_star", b"GET /a/../b/./c HTTP/1.1\r\nHost: h\r\n\r\nOPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n"
                          b"GET http://other.example/close HTTP/1.1\r\nHost: h\r\n\r\nGET /z HTTP/1.1\r\nHost: h\r\n\r\n"),
    ("expect", b"PUT /e HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc"),
]


def seeds_http1():
    for i, (name, req) in enumerate(REQS):
        put("http1_parser", name, bytes([i * 37 % 256]) + req)
        # Options: piece-size seed in bits 0-5, sendfile in bit 6.
        put("http1_connection", name, bytes([(i * 11) % 64 | (0x40 if i % 2 else 0)]) + req)


# --- HTTP/2 frames after the preface.
def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


def lit(name, value):
    # Literal header field without indexing, new name (lengths below 127).
    n, v = name.encode(), value.encode()
    return b"\x00" + bytes([len(n)]) + n + bytes([len(v)]) + v


def lit_indexed_name(index, value):
    v = value.encode()
    return bytes([index]) + bytes([len(v)]) + v


def request_block(method_byte, path, extra=b""):
    # 0x82 :method GET, 0x83 :method POST, 0x87 :scheme https; name 1 is
    # :authority, name 4 is :path.
    return method_byte + b"\x87" + lit_indexed_name(1, "example.test") + lit_indexed_name(4, path) + extra


def seeds_request_body():
    # mode (even: length, odd: chunked), two bytes of length or budget, piece seed, stream
    put("request_body", "length", b"\x00\x00\x05\x03hello" + b"GET / HTTP/1.1\r\n")
    put("request_body", "chunked", b"\x01\x10\x00\x02" + b"5;ext=1\r\nhello\r\n0\r\nX-T: 1\r\n\r\nnext")
    put("request_body", "chunked_bad_size", b"\x01\x10\x00\x01" + b"zz\r\n")
    put("request_body", "chunked_over_budget", b"\x01\x00\x08\x05" + b"10\r\n" + b"x" * 16 + b"\r\n0\r\n\r\n")


def seeds_http2():
    settings = frame(4, 0, 0, struct.pack(">HI", 4, 1 << 20))
    ack = frame(4, 1, 0)
    get = frame(1, 0x5, 1, request_block(b"\x82", "/data/a.txt", lit("accept-encoding", "gzip")))
    head = frame(1, 0x5, 3, request_block(lit_indexed_name(2, "HEAD"), "/x"))
    post = frame(1, 0x4, 5, request_block(b"\x83", "/upload")) + frame(0, 1, 5, b"body")
    big = frame(1, 0x5, 7, request_block(b"\x82", "/big"))
    window = frame(8, 0, 0, struct.pack(">I", 1 << 20)) + frame(8, 0, 7, struct.pack(">I", 1 << 20))
    put("http2_frames", "one_get", b"\x00" + settings + get)
    put("http2_frames", "several", b"\x03" + settings + ack + get + head + post + big + window)
    put("http2_frames", "ping_rst_goaway", b"\x05" + settings + frame(6, 0, 0, b"12345678") + get +
        frame(3, 0, 1, struct.pack(">I", 8)) + frame(7, 0, 0, struct.pack(">II", 0, 0)))
    cont = request_block(b"\x82", "/close")
    put("http2_frames", "continuation", b"\x07" + settings + frame(1, 0x1, 9, cont[:5]) + frame(9, 0x4, 9, cont[5:]))
    put("http2_frames", "redirect_nocontent", b"\x00" + settings + frame(1, 0x5, 1, request_block(b"\x82", "/a/../b")) +
        frame(1, 0x5, 3, request_block(b"\x82", "/nocontent")))
    # The request rules: no :authority and no host (served), a body that
    # keeps its Content-Length with trailers, one that overruns it, and a
    # pseudo-header field in trailers.
    bare = b"\x82\x87" + lit_indexed_name(4, "/data/a.txt")
    sized = request_block(b"\x83", "/upload", lit("content-length", "4"))
    put("http2_frames", "request_rules", b"\x02" + settings + frame(1, 0x5, 1, bare) +
        frame(1, 0x4, 3, sized) + frame(0, 0, 3, b"body") + frame(1, 0x5, 3, lit("x-sum", "1")) +
        frame(1, 0x4, 5, sized) + frame(0, 1, 5, b"bodybody") +
        frame(1, 0x4, 7, request_block(b"\x83", "/upload")) + frame(1, 0x5, 7, lit(":path", "/")))
    # A value over 64 KiB over three frames, then frames of an older and a
    # later stream; the same split at the value's length.
    def hpack_len(n):
        out, n = bytearray([0x7f]), n - 127
        while n >= 128:
            out.append((n & 0x7f) | 0x80)
            n >>= 7
        return bytes(out + bytes([n]))
    big = request_block(b"\x82", "/a") + b"\x00\x05x-big" + hpack_len(70000) + b"v" * 70000
    cut = settings + frame(1, 0x5, 1, request_block(b"\x82", "/first"))
    pieces = [big[i:i + 16384] for i in range(0, len(big), 16384)]
    cut += frame(1, 0x1, 3, pieces[0]) + b"".join(
        frame(9, 0x4 if i == len(pieces) - 1 else 0, 3, p) for i, p in enumerate(pieces[1:], 1))
    cut += frame(8, 0, 1, struct.pack(">I", 4096)) + frame(1, 0x5, 1, lit("x-t", "1"))
    cut += frame(1, 0x5, 5, request_block(b"\x82", "/later")) + frame(8, 0, 0, struct.pack(">I", 4096))
    put("http2_block_guard", "cut_value", b"\x03" + cut)
    rb = request_block(b"\x82", "/a")
    k = 16382 - len(rb) - 12 - 3  # the long length's first byte two bytes before the frame's end
    straddle = rb + b"\x00\x03x-p" + hpack_len(k) + b"p" * k + b"\x00\x05x-big" + hpack_len(70000) + b"v" * 70000
    assert straddle[16382] == 0x7f
    pieces = [straddle[i:i + 16384] for i in range(0, len(straddle), 16384)]
    put("http2_block_guard", "cut_straddling", b"\x00" + settings + frame(1, 0x1, 1, pieces[0]) + b"".join(
        frame(9, 0x4 if i == len(pieces) - 1 else 0, 1, p) for i, p in enumerate(pieces[1:], 1)))
    put("http2_block_guard", "ordinary", b"\x05" + settings + get + head + post + window)
    put("http2_frames", "field_over_64k", b"\x02" + cut)


# --- Inflate: flags, uncompressed length (LE16), raw deflate bytes.
def raw_deflate(data, level=6):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def seeds_inflate():
    text = b"The quick brown fox jumps over the lazy dog. " * 40
    d = raw_deflate(text)
    put("inflate", "whole", bytes([0x00]) + struct.pack("<H", len(text)) + d)
    put("inflate", "pieces", bytes([0x28]) + struct.pack("<H", len(text)) + d)
    put("inflate", "longer_than_announced", bytes([0x10]) + struct.pack("<H", 100) + d)
    put("inflate", "shorter_than_announced", bytes([0x18]) + struct.pack("<H", 5000) + d)
    put("inflate", "truncated", bytes([0x08]) + struct.pack("<H", len(text)) + d[: len(d) // 2])
    put("inflate", "stored_block", bytes([0x00]) + struct.pack("<H", 11) + raw_deflate(b"hello world", 0))
    put("inflate", "gzip_and_raw", bytes([0x03]) + struct.pack("<H", 11) + raw_deflate(b"hello world"))


def seeds_conditional():
    tag = b'"1f-2a-9c-g"'
    put("conditional", "match_and_dates", b"\x04" + tag + b"\nIf-Match: " + tag +
        b"\nIf-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT")
    put("conditional", "none_match_weak", b"\x05" + tag + b"\nIf-None-Match: \"x\", W/" + tag +
        b"\nIf-Modified-Since: Sunday, 06-Nov-94 08:49:37 GMT")
    put("conditional", "post_star", b"\x02" + tag + b"\nIf-None-Match: *\nIf-Match: garbage, *")
    put("conditional", "if_range", b"\x0c" + tag + b"\nRange: bytes=0-1\nIf-Range: Sun Nov  6 08:49:37 1994")


def main():
    seeds_pak()
    seeds_zip()
    seeds_config()
    seeds_target()
    seeds_range()
    seeds_accept()
    seeds_http1()
    seeds_request_body()
    seeds_http2()
    seeds_inflate()
    seeds_conditional()


if __name__ == "__main__":
    main()
