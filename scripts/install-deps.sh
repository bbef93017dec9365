#!/usr/bin/env bash
# Installs every Debian package that building, serving and testing need
# (with the argument `bench`, also what the benchmarks need; with `package`,
# lintian for the Debian package; with `windows`, the cross toolchain and
# Wine for the Windows build).
# Idempotent: runs apt-get update/install only when something is missing.
set -euo pipefail

packages=(
    build-essential g++ cmake ninja-build pkg-config
    libboost1.81-dev libnghttp2-dev libssl-dev libre2-dev libyaml-cpp-dev zlib1g-dev
    libgtest-dev clang-format-14  # make check also checks the formatting
    curl openssl nghttp2-client python3 python3-pytest zip unzip wrk
    python3-yaml  # the integration tests read their own configurations
    libarchive-tools p7zip-full
    goaccess haproxy
    chromium  # headless browser tests: types shown, cross-origin fetch()
    golang-go  # builds the HTTP/2 conformance suite (make conformance) from its sources
    # make image: the image's root file system from the .deb and Debian's
    # runtime libraries (mmdebstrap), turned into an image (podman import) and
    # written as an OCI archive (skopeo); the image test runs it with podman,
    # on runc where podman's default runtime cannot set resource limits.
    mmdebstrap podman skopeo runc
    iproute2  # tests that run a server in a network namespace of their own bring up its lo
    varnish  # the cache tier in front (test_deploy_varnish.py runs varnishd by hand)
    pebble lego  # ACME test server and client: certificates that renew themselves (test_deploy_acme.py)
    # HTTP/3: QUIC and its handshake (GnuTLS: OpenSSL 3.0 has no QUIC interface) and HTTP/3
    libngtcp2-dev libngtcp2-crypto-gnutls-dev libnghttp3-dev libgnutls28-dev
    ngtcp2-client  # gtlsclient, ngtcp2's own HTTP/3 client, in the HTTP/3 tests
    golang-github-lucas-clemente-quic-go-dev  # a second HTTP/3 client (tests, benchmark), built offline
)
# The Kubernetes manifests are validated with npm packages (their versions
# pinned in tests/integration/kubernetes/package-lock.json); Debian's node
# and npm unless a node with its own npm is installed already.
if ! command -v npm >/dev/null; then
    packages+=(nodejs npm)
fi
if [ "${LUMBRA_FUZZ_DEPS:-1}" = 1 ]; then
    packages+=(clang-14 libclang-rt-14-dev)
fi
# Only the benchmarks and the soak test need these (`install-deps.sh bench`).
if [ "${1:-}" = bench ]; then
    packages+=(libbenchmark-dev liburing-dev valgrind linux-perf wrk nghttp2-client)
    packages+=(caddy)  # the HTTP/3 benchmark's reference server
fi
# `make package` checks the package it builds (`install-deps.sh package`).
if [ "${1:-}" = package ]; then
    packages+=(lintian)
fi

# The Windows build (`install-deps.sh windows`, run by scripts/windows-deps.sh).
if [ "${1:-}" = windows ]; then
    packages+=(
        g++-mingw-w64-x86-64-posix  # posix threads: the win32 variant has no std::thread
        libz-mingw-w64-dev          # zlib, already built for mingw
        wine64 wine                 # runs the .exe files; `wine` is the launcher in /usr/bin
        dpkg-dev                    # dpkg-source unpacks the fetched source packages
        xz-utils bzip2              # the source tarballs are .xz, .gz or .bz2
        unicode-data                # RE2's Unicode tables are generated from it
    )
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

SUDO=""
if [ "$(id -u)" != 0 ]; then
    SUDO="sudo"
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
