#!/usr/bin/env python3
"""Rejects #include lines that go against the module dependency arrows:
platform <- common (the operating system's end: files, sockets, names,
clocks, signals, memory; it includes nothing of ours, and every module may
use it, as it may use the standard library);
common <- net (transports, TLS, time limits, buffers; no HTTP);
common <- http (the protocol-neutral model);
http, net <- http1, http2, http3 (one folder per protocol);
http1, http2, http3 <- server (listeners, workers, protocol choice);
http <- delivery;  common <- archives;  common <- yaml;
delivery, server, archives, yaml <- core <- main.
The PAK reader folder depends on nothing of ours but the platform. Also keeps third-party
headers in their modules."""
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
ALLOWED = {
    "common": {"platform", "common"},
    "archives": {"platform", "archives", "common"},
    "yaml": {"platform", "yaml", "common"},
    "net": {"platform", "net", "common"},
    "http": {"platform", "http", "common"},
    "http1": {"platform", "http1", "http", "net", "common"},
    "http2": {"platform", "http2", "http", "net", "common"},
    "http3": {"platform", "http3", "http", "net", "common"},
    "server": {"platform", "server", "http1", "http2", "http3", "http", "net", "common"},
    "delivery": {"platform", "delivery", "http", "common"},
    "core": {"platform", "core", "delivery", "server", "http", "net", "archives", "yaml", "common"},
    "platform": {"platform"},
    "main": {"core", "delivery", "server", "http1", "http2", "http3", "http", "net", "archives", "yaml",
             "common", "platform"},
}
THIRD_PARTY = {
    "boost/": {"net", "http1", "http2", "http3", "server", "main"},
    "nghttp2/": {"http2", "server"},
    # QUIC and HTTP/3; GnuTLS (QUIC's handshake) only in net/quic_tls.cpp.
    "ngtcp2/ngtcp2_crypto_gnutls.h": {"net"},
    "ngtcp2/": {"net", "http3"},
    "nghttp3/": {"http3"},
    "gnutls/": {"net"},
    "openssl/": {"net", "server"},
    "re2/": {"core"},
    "yaml-cpp/": {"yaml"},
    "zlib.h": {"delivery"},
}
INC = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def module_of(rel):
    parts = rel.split(os.sep)
    return "main" if len(parts) == 1 else parts[0]


def main():
    bad = []
    for dirpath, _, files in os.walk(ROOT):
        for f in files:
            if not f.endswith((".hpp", ".cpp")):
                continue
            full = os.path.join(dirpath, f)
            rel = os.path.relpath(full, ROOT)
            mod = module_of(rel)
            in_reader = rel.startswith(os.path.join("archives", "pak999999"))
            with open(full, encoding="utf-8") as fh:
                for n, line in enumerate(fh, 1):
                    m = INC.match(line)
                    if not m:
                        continue
                    kind, name = m.groups()
                    if kind == '"':
                        target = name.split("/")[0]
                        if in_reader and not name.startswith(("archives/pak999999/", "platform/")):
                            bad.append(f"{rel}:{n}: the PAK reader includes {name}")
                        elif target not in ALLOWED.get(mod, set()):
                            bad.append(f"{rel}:{n}: {mod} may not include {name}")
                    else:
                        for prefix, mods in THIRD_PARTY.items():
                            if name.startswith(prefix) and mod not in mods:
                                bad.append(f"{rel}:{n}: {mod} may not include <{name}>")
    for b in bad:
        print(b)
    print("include check: %d problem(s)" % len(bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
