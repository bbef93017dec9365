# Shared by the small-file measurements (syscalls-per-request.sh,
# cpu-per-request.sh, callgrind-h2.sh); sourced, not run. Call
# `small_files_setup NAME TOOL...` first: it checks the tools, makes the
# work folder $WORK (removed on exit, with the server $PID stopped), a
# throw-away certificate and two free loopback ports $P1 (HTTP) and $P2
# (HTTPS). `small_files_content` then provides the benchmark's content in
# $C (BENCH_CONTENT reuses a folder made by make-content.py) and writes
# $WORK/lumbra.yaml and $WORK/h2o.conf serving its PAKs and files on them.

SHARED=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/shared/bench

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

small_files_cleanup() {
    [ -n "${PID:-}" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null
    [ -n "${SMALL_FILES_KEEP:-}" ] && "$SMALL_FILES_KEEP"
    rm -rf "$WORK"
}

small_files_setup() {
    local name=$1 t
    shift
    for t in openssl python3 "$@"; do
        command -v "$t" >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
    done
    WORK=$(mktemp -d "/tmp/lumbra-$name.XXXXXX")
    PID=
    trap small_files_cleanup EXIT
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout "$WORK/key.pem" -out "$WORK/cert.pem" -days 2 -subj /CN=localhost >/dev/null 2>&1
    P1=$(port)
    P2=$(port)
}

# small_files_content [h2o threads]
small_files_content() {
    [ -f "$SHARED/make-content.py" ] || { echo "needs the benchmark harness at $SHARED" >&2; exit 1; }
    C=${BENCH_CONTENT:-$WORK/content}
    [ -f "$C/manifest.tsv" ] || python3 "$SHARED/make-content.py" -q "$C"
    cat >"$WORK/lumbra.yaml" <<EOC
Listen: "127.0.0.1:$P1"
ListenTLS: "127.0.0.1:$P2"
CertFile: '$WORK/cert.pem'
KeyFile: '$WORK/key.pem'
LogLevel: 0
DirWhiteList: []
SearchPaths:
  - Match: "^/pak/"
    Search:
      - '$C/archives/pak'
EOC
    cat >"$WORK/h2o.conf" <<EOC
num-threads: ${1:-2}
user: $(id -un)
listen: {host: 127.0.0.1, port: $P1}
listen: {host: 127.0.0.1, port: $P2, ssl: {certificate-file: $WORK/cert.pem, key-file: $WORK/key.pem}}
file.mime.settypes: {}
file.mime.setdefaulttype: application/octet-stream
hosts: {default: {paths: {/pak: {file.dir: $C/files}}}}
EOC
}
