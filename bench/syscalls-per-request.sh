#!/usr/bin/env bash
# System calls per request, by call, for the small-file scenarios of the
# serving benchmark: S1 (HTTP/1.1 keep-alive, wrk) and S2 (HTTPS + HTTP/2,
# h2load), against lumbra and, when installed, h2o on the same content.
#
#   bash bench/syscalls-per-request.sh [build/lumbra] [seconds]
#
# Uses the content generator and the wrk script of ../shared/bench, pins the
# server to CPU 0 and the client to CPU 1 like the benchmark (or to
# BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS, one CPU each), and counts
# with `perf stat -e 'syscalls:sys_enter_*'` on the server process while the
# client runs (needs perf and root or perf_event_paranoid <= 1). Only
# 127.0.0.1 is used; every run is bounded by its seconds.
set -euo pipefail

BIN=$(readlink -f "${1:-build/lumbra}")
SECS=${2:-5}
SCPU=${BENCH_SERVER_CPUS:-0}
CCPU=${BENCH_CLIENT_CPUS:-1}
. "$(dirname "${BASH_SOURCE[0]}")/small-files.sh"
small_files_setup syscalls perf wrk h2load taskset curl
small_files_content

# run SERVER SCENARIO: prints one line of calls per request.
run() {
    local server=$1 sc=$2 out=$WORK/client.txt
    if [ "$server" = lumbra ]; then
        taskset -c "$SCPU" "$BIN" "$WORK/lumbra.yaml" >/dev/null 2>&1 &
    else
        taskset -c "$SCPU" h2o -c "$WORK/h2o.conf" >/dev/null 2>&1 &
    fi
    PID=$!
    for _ in $(seq 50); do curl -so /dev/null "http://127.0.0.1:$P1/" && break; sleep 0.1; done
    local client
    if [ "$sc" = S1 ]; then
        client=(taskset -c "$CCPU" wrk -t 2 -c 64 -d "${SECS}s" -s "$SHARED/lib/urls.lua"
            "http://127.0.0.1:$P1" -- "$C/urls/s1-small-h1.txt")
    else
        awk -v b="https://127.0.0.1:$P2" '{print b $1}' "$C/urls/s2-small-h2.txt" >"$WORK/uris"
        client=(taskset -c "$CCPU" h2load -t 1 -c 32 -m 10 -D "$SECS" -i "$WORK/uris")
    fi
    "${client[@]}" >/dev/null 2>&1 # warm-up
    perf stat -e 'syscalls:sys_enter_*' -p "$PID" -o "$WORK/perf.txt" -- sleep "$SECS" >/dev/null 2>&1 &
    local perf=$!
    "${client[@]}" >"$out" 2>&1
    wait "$perf"
    kill "$PID"
    wait "$PID" 2>/dev/null || true
    PID=
    python3 - "$server" "$sc" "$out" "$WORK/perf.txt" <<'PY'
import re, sys
server, sc, client, perf = sys.argv[1:]
text = open(client).read()
m = re.search(r"(\d+) requests in", text) or re.search(r"requests: (\d+) total", text)
requests = int(m.group(1))
calls = {}
for line in open(perf):
    p = re.match(r"\s*([\d,]+)\s+syscalls:sys_enter_(\w+)", line)
    if p and int(p.group(1).replace(",", "")) > 0:
        calls[p.group(2)] = int(p.group(1).replace(",", ""))
total = sum(calls.values()) / requests
top = sorted(calls.items(), key=lambda kv: -kv[1])
print(f"{sc} {server:7s} {total:5.2f}/request  " +
      "  ".join(f"{k} {v / requests:.2f}" for k, v in top if v / requests >= 0.005))
PY
}

servers=(lumbra)
command -v h2o >/dev/null && servers+=(h2o)
for sc in S1 S2; do
    for s in "${servers[@]}"; do
        run "$s" "$sc"
    done
done
