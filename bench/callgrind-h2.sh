#!/usr/bin/env bash
# Instructions per request under callgrind for HTTP/2 over TLS (the path of
# the serving benchmark's S2), and how often each call that matters is made
# per request: a figure that stays put on a busy machine.
#
#   bash bench/callgrind-h2.sh [build/lumbra] [N]
#
# Serves 64 small names (1-8 KiB) from a PAK in a temporary folder on free
# loopback ports under `valgrind --tool=callgrind`; h2load (1 thread, 32
# connections, 10 streams each, as in S2) sends W warm-up requests, then on
# new connections W more in one server's life and W + N in another's.
# Instructions per request = (second total - first total) / N, so start-up,
# handshakes and shutdown cancel out; calls per request likewise, from
# callgrind's call counts. CALLGRIND_KEEP=DIR keeps the outputs.
set -euo pipefail

BIN=$(readlink -f "${1:-build/lumbra}")
N=${2:-${CALLGRIND_REQUESTS:-20000}}
W=${CALLGRIND_WARMUP:-2000}
[ -x "$BIN" ] || { echo "no server binary at $BIN" >&2; exit 1; }
KEEP=${CALLGRIND_KEEP:-}
keep() { mkdir -p "$KEEP" && cp "$WORK"/callgrind.*.out "$KEEP"/ 2>/dev/null; }
[ -n "$KEEP" ] && SMALL_FILES_KEEP=keep
. "$(dirname "${BASH_SOURCE[0]}")/small-files.sh"
small_files_setup callgrind-h2 valgrind h2load curl

python3 - "$WORK" <<'PY'
import os, struct, sys
work = sys.argv[1]
words = [b"alpha", b"bravo", b"charlie", b"delta", b"echo", b"foxtrot", b"golf"]
os.makedirs(f"{work}/pak")
data, directory, offset, names = b"", b"", 12, []
for i in range(64):
    size = 1024 + (i * 977) % 7168
    body = b" ".join(words[(i * j) % len(words)] for j in range(size // 5))[:size]
    name = f"s/{i:05d}-item.txt"
    names.append(name)
    directory += name.encode().ljust(56, b"\0") + struct.pack("<II", offset, len(body))
    data += body
    offset += len(body)
with open(f"{work}/pak/pak0.pak", "wb") as f:
    f.write(b"PACK" + struct.pack("<II", 12 + len(data), len(directory)) + data + directory)
with open(f"{work}/names", "w") as f:
    f.write("\n".join(names) + "\n")
PY
# run LABEL REQUESTS: the total instructions of one server life, and calls.
run() {
    local label=$1 count=$2 p1=$P1 p2=$P2
    [ "$label" = base ] || { p1=$(port); p2=$(port); }
    cat >"$WORK/$label.yaml" <<EOC
Listen: "127.0.0.1:$p1"
ListenTLS: "127.0.0.1:$p2"
CertFile: '$WORK/cert.pem'
KeyFile: '$WORK/key.pem'
LogLevel: 0
Workers: 1
DirWhiteList: []
SearchPaths:
  - Match: "^/pak/"
    Search:
      - '$WORK/pak'
EOC
    awk -v b="https://127.0.0.1:$p2/pak/" '{print b $1}' "$WORK/names" >"$WORK/uris"
    valgrind --tool=callgrind --callgrind-out-file="$WORK/callgrind.$label.out" \
        "$BIN" "$WORK/$label.yaml" >"$WORK/valgrind-$label.log" 2>&1 &
    PID=$!
    for _ in $(seq 600); do curl -so /dev/null "http://127.0.0.1:$p1/" && break; sleep 0.1; done
    h2load -t 1 -c 32 -m 10 -n "$W" -i "$WORK/uris" >"$WORK/h2load-$label-warm.txt" 2>&1
    h2load -t 1 -c 32 -m 10 -n "$count" -i "$WORK/uris" >"$WORK/h2load-$label.txt" 2>&1
    grep -q "$count succeeded" "$WORK/h2load-$label.txt" ||
        { echo "h2load failed:" >&2; cat "$WORK/h2load-$label.txt" >&2; exit 1; }
    kill -TERM "$PID"
    wait "$PID" 2>/dev/null || true
    PID=
}
run base "$W"
run h2 "$((W + N))"
python3 - "$WORK/callgrind.base.out" "$WORK/callgrind.h2.out" "$N" <<'PY'
import re, sys
base, run, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
WATCH = ["malloc", "free", "SSL_write", "SSL_read", "send", "recv", "open", "pread", "fstat",
         "epoll_wait", "epoll_ctl", "nghttp2_session_mem_recv", "nghttp2_session_send"]
def load(path):
    total, calls, names, fn = 0, {}, {}, None
    for line in open(path):
        if line.startswith(("summary:", "totals:")):
            total = int(line.split()[1])
        m = re.match(r"cfn=\((\d+)\)(?: (.*))?", line)
        if m:
            if m.group(2):
                names[m.group(1)] = m.group(2)
            fn = names.get(m.group(1))
            continue
        m = re.match(r"fn=\((\d+)\)(?: (.*))?", line)
        if m and m.group(2):
            names[m.group(1)] = m.group(2)
        m = re.match(r"calls=(\d+)", line)
        if m and fn is not None:
            calls[fn] = calls.get(fn, 0) + int(m.group(1))
    return total, calls
tb, cb = load(base)
tr, cr = load(run)
print(f"callgrind: {n} HTTP/2 requests over TLS (h2load -c32 -m10), warm-up cancelled out")
print(f"instructions/request {(tr - tb) / n:,.0f}")
out = []
for w in WATCH:
    keys = [k for k in cr if k == w or k.startswith(w + "'") or k in ("__libc_" + w, "__" + w)]
    c = sum(cr.get(k, 0) - cb.get(k, 0) for k in keys)
    out.append(f"{w} {c / n:.2f}")
print("calls/request: " + "  ".join(out))
PY
