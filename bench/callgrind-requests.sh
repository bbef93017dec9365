#!/usr/bin/env bash
# Instructions per request under callgrind: a number that stays put on a
# busy machine where req/s does not, so it catches per-request regressions.
#
#   bash bench/callgrind-requests.sh [build/lumbra] [N]
#
# Serves a small PAK and a deflated zip from a temporary folder on a free
# loopback port under `valgrind --tool=callgrind`. Every run sends W warm-up
# requests of each kind over one keep-alive connection; the measured runs
# then send N more of one kind on the same connection. Instructions per
# request = (run total - warm-up-only total) / N, so start-up, indexing and
# shutdown cancel out. Kinds: a PAK entry (plain), a zip member to a gzip
# client, an unknown name (404). CALLGRIND_KEEP=DIR keeps the callgrind
# outputs there for callgrind_annotate.
set -euo pipefail

BIN=${1:-build/lumbra}
N=${2:-${CALLGRIND_REQUESTS:-2000}}
W=${CALLGRIND_WARMUP:-50}
BIN=$(readlink -f "$BIN")
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
[ -x "$BIN" ] || { echo "no server binary at $BIN" >&2; exit 1; }

WORK=$(mktemp -d /tmp/lumbra-callgrind.XXXXXX)
KEEP=${CALLGRIND_KEEP:-}
trap 'if [ -n "$KEEP" ]; then mkdir -p "$KEEP" && cp "$WORK"/callgrind.*.out "$KEEP"/ 2>/dev/null; fi; rm -rf "$WORK"' EXIT

python3 - "$BIN" "$N" "$W" "$WORK" <<'PY'
import io, os, re, signal, socket, struct, subprocess, sys, time, zipfile

binary, n, warm, work = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]

# Content: 64 names of 1-8 KiB, like the benchmark's small files.
words = [b"alpha", b"bravo", b"charlie", b"delta", b"echo", b"foxtrot", b"golf"]
bodies = []
for i in range(64):
    size = 1024 + (i * 977) % 7168
    text = b" ".join(words[(i * j) % len(words)] for j in range(size // 5))[:size]
    bodies.append((f"s/{i:05d}-item.txt", text))

os.makedirs(f"{work}/pak")
os.makedirs(f"{work}/pkz")
data, directory, offset = b"", b"", 12
for name, body in bodies:
    directory += name.encode().ljust(56, b"\0") + struct.pack("<II", offset, len(body))
    data += body
    offset += len(body)
with open(f"{work}/pak/pak0.pak", "wb") as f:
    f.write(b"PACK" + struct.pack("<II", 12 + len(data), len(directory)) + data + directory)
with zipfile.ZipFile(f"{work}/pkz/content.pkz", "w") as z:
    for name, body in bodies:
        info = zipfile.ZipInfo(name, (2024, 1, 2, 3, 4, 6))
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, body)

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

KINDS = {
    "pak": lambda i: f"GET /pak/{bodies[i % 64][0]} HTTP/1.1\r\nHost: x\r\n\r\n",
    "pkz-gzip": lambda i: (f"GET /pkz/{bodies[i % 64][0]} HTTP/1.1\r\nHost: x\r\n"
                           "Accept-Encoding: gzip\r\n\r\n"),
    "404": lambda i: f"GET /pak/s/missing-{i % 64}.txt HTTP/1.1\r\nHost: x\r\n\r\n",
}

def read_response(sock, buf):
    """Reads one response with Content-Length framing; returns (status, rest)."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed")
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    m = re.search(rb"\r\ncontent-length:\s*(\d+)", head, re.I)
    length = int(m.group(1)) if m else 0
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed")
        rest += chunk
    return status, rest[length:]

def send_batch(sock, buf, requests, expect):
    # One request at a time: the same work per request in every run.
    for r in requests:
        sock.sendall(r.encode())
        status, buf = read_response(sock, buf)
        if status != expect:
            raise RuntimeError(f"status {status} for {r.splitlines()[0]}")
    return buf

def run(label, kind, count):
    port = free_port()
    cfg = f"{work}/lumbra-{label}.yaml"
    with open(cfg, "w") as f:
        f.write(f'Listen: "127.0.0.1:{port}"\nLogLevel: 0\nDirWhiteList: []\n'
                f"SearchPaths:\n  - Match: \"^/pak/\"\n    Search:\n      - '{work}/pak'\n"
                f"  - Match: \"^/pkz/\"\n    Search:\n      - '{work}/pkz'\n")
    out = f"{work}/callgrind.{label}.out"
    log = open(f"{work}/valgrind-{label}.log", "wb")
    proc = subprocess.Popen(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                             binary, cfg], stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    try:
        deadline = time.monotonic() + 120
        sock = None
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                sock = socket.create_connection(("127.0.0.1", port), timeout=60)
                break
            except OSError:
                time.sleep(0.1)
        if sock is None:
            raise RuntimeError(f"server did not start (see {work}/valgrind-{label}.log)")
        with sock:
            buf = b""
            for k, expect in (("pak", 200), ("pkz-gzip", 200), ("404", 404)):
                buf = send_batch(sock, buf, [KINDS[k](i) for i in range(warm)], expect)
            if kind:
                expect = 404 if kind == "404" else 200
                buf = send_batch(sock, buf, [KINDS[kind](i) for i in range(count)], expect)
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        log.close()
    with open(out) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise RuntimeError("no totals in " + out)

base = run("base", None, 0)
print(f"callgrind: {n} requests per kind over one keep-alive connection, "
      f"{warm} warm-up requests of each kind first")
print(f"{'kind':<10} {'instructions/request':>22}")
for kind in KINDS:
    total = run(kind, kind, n)
    print(f"{kind:<10} {(total - base) / n:>22,.0f}")
PY
