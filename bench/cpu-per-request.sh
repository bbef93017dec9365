#!/usr/bin/env bash
# Server CPU time (user + system) per request for the small-file scenarios
# of the serving benchmark, S1 (HTTP/1.1 keep-alive, wrk) and S2 (HTTPS +
# HTTP/2, h2load): a figure that moves less than req/s on a busy machine,
# since it does not depend on how much CPU the server was given.
#
#   bash bench/cpu-per-request.sh [build/lumbra ...] [-- seconds rounds]
#
# Each binary (and h2o, when installed and CPU_H2O=1) serves the benchmark's
# content in turn, ROUNDS times alternating; prints µs of server CPU per
# request and req/s per run. Pins the server to BENCH_SERVER_CPUS (default
# 0) and the client to BENCH_CLIENT_CPUS (default 1). Only 127.0.0.1 is used.
# CPU_PROFILE=1 also samples the server with `perf record -e cpu-clock` in a
# run of its own after each measured one and prints its time by group
# (kernel, TLS, nghttp2, libc, the server's own code, ...) in µs per request.
set -euo pipefail

BINS=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do BINS+=("$(readlink -f "$1")"); shift; done
[ $# -gt 0 ] && shift
SECS=${1:-4}
ROUNDS=${2:-3}
[ ${#BINS[@]} -gt 0 ] || BINS=("$(readlink -f build/lumbra)")
SCPU=${BENCH_SERVER_CPUS:-0}
CCPU=${BENCH_CLIENT_CPUS:-1}
SCENARIOS=${CPU_SCENARIOS:-S1 S2}
. "$(dirname "${BASH_SOURCE[0]}")/small-files.sh"
small_files_setup cpu wrk h2load taskset curl
NCPU=$(taskset -c "$SCPU" nproc)
small_files_content "$(( NCPU < 2 ? 2 : NCPU ))"
awk -v b="https://127.0.0.1:$P2" '{print b $1}' "$C/urls/s2-small-h2.txt" >"$WORK/uris"

cputicks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# run LABEL BINARY|h2o SCENARIO
run() {
    local label=$1 bin=$2 sc=$3 out=$WORK/client.txt
    if [ "$bin" = h2o ]; then
        taskset -c "$SCPU" h2o -c "$WORK/h2o.conf" >/dev/null 2>&1 &
    else
        taskset -c "$SCPU" "$bin" "$WORK/lumbra.yaml" >/dev/null 2>&1 &
    fi
    PID=$!
    for _ in $(seq 50); do curl -so /dev/null "http://127.0.0.1:$P1/" && break; sleep 0.1; done
    local client
    if [ "$sc" = S1 ]; then
        client=(taskset -c "$CCPU" wrk -t "$(taskset -c "$CCPU" nproc)" -c 64 -d "${SECS}s"
            -s "$SHARED/lib/urls.lua" "http://127.0.0.1:$P1" -- "$C/urls/s1-small-h1.txt")
    else
        client=(taskset -c "$CCPU" h2load -t "$(taskset -c "$CCPU" nproc)" -c 32 -m 10 -D "$SECS"
            -i "$WORK/uris")
    fi
    "${client[@]}" >/dev/null 2>&1 # warm-up
    local pids t0=0 t1=0 p
    pids=$(pgrep -P "$PID" -d ' ' || true)
    for p in $PID $pids; do t0=$((t0 + $(cputicks "$p"))); done
    "${client[@]}" >"$out" 2>&1
    for p in $PID $pids; do t1=$((t1 + $(cputicks "$p"))); done
    local usreq
    usreq=$(python3 - "$label" "$sc" "$out" "$((t1 - t0))" "$(getconf CLK_TCK)" "$SECS" <<'PY'
import re, sys
label, sc, client, ticks, hz, secs = sys.argv[1:]
text = open(client).read()
m = re.search(r"(\d+) requests in", text) or re.search(r"requests: (\d+) total", text)
n = int(m.group(1))
print(f"{sc} {label:24s} {int(ticks) / int(hz) * 1e6 / n:6.2f} us/request  {n / float(secs):9.0f} req/s")
PY
)
    echo "$usreq"
    if [ "${CPU_PROFILE:-0}" = 1 ]; then
        perf record -q -e cpu-clock -F 4999 -p "$PID" -o "$WORK/perf.data" -- sleep "$SECS" \
            >/dev/null 2>&1 &
        local perf=$!
        "${client[@]}" >/dev/null 2>&1
        wait "$perf" || true
        perf report -i "$WORK/perf.data" --stdio --sort dso 2>/dev/null |
            python3 -c '
import re, sys
us = float(sys.argv[1].split()[2])
groups = {}
for line in sys.stdin:
    m = re.match(r"\s*([\d.]+)%\s+(\S+)", line)
    if not m:
        continue
    pct, dso = float(m.group(1)), m.group(2)
    g = ("kernel" if "kernel" in dso else "TLS" if "libcrypto" in dso or "libssl" in dso
         else "nghttp2" if "nghttp2" in dso else "libc" if dso.startswith("libc") or "libm" in dso
         else "libstdc++" if "stdc++" in dso else "server" if dso in ("lumbra", "h2o") or
         dso.startswith("lumbra") else dso)
    groups[g] = groups.get(g, 0) + pct
print("    profile: " + "  ".join(f"{g} {p:.1f}% = {p * us / 100:.2f}" for g, p in
                              sorted(groups.items(), key=lambda kv: -kv[1]) if p >= 0.5))
' "$usreq"
    fi
    kill "$PID"
    wait "$PID" 2>/dev/null || true
    PID=
}

for sc in $SCENARIOS; do
    for r in $(seq "$ROUNDS"); do
        for b in "${BINS[@]}"; do
            run "$(basename "$b")" "$b" "$sc"
        done
        if [ "${CPU_H2O:-0}" = 1 ] && command -v h2o >/dev/null; then
            run h2o h2o "$sc"
        fi
    done
done
