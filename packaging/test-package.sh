#!/usr/bin/env bash
# Tests the Debian package the way an administrator meets it, in a throw-away
# Debian bookworm made with debootstrap (minbase) under a temporary folder:
#
#  1. on the host: systemd-analyze verify and an offline security rating of
#     the unit (systemd itself cannot run in a chroot);
#  2. in the new root: apt-get install ./lumbra_*.deb, which must pull in
#     the runtime libraries from the Debian archive, and the installed files;
#  3. the unit's ExecStart line, run by hand as the service would run it: an
#     unprivileged user, only CAP_NET_BIND_SERVICE, a read-only file system,
#     its own network namespace (loopback only). First with the shipped
#     configuration and the empty content folder, then with two archives,
#     then on ports 80 and 443 with TLS; every run stops with SIGTERM and
#     must exit 0;
#  4. apt-get remove and purge.
#
# Usage (as root): packaging/test-package.sh [lumbra_VERSION_ARCH.deb]
# Without an argument the newest build/lumbra_*.deb is tested. Slow
# (a few minutes: debootstrap downloads a minimal system); not part of
# make check. The bootstrapped system is cached as
# build/pkgtest-bookworm.tar (delete it for a fresh download).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
deb=${1:-}
if [ -z "$deb" ]; then
    deb=$(ls -1t "$here"/build/lumbra_*.deb 2>/dev/null | head -1 || true)
fi
if [ -z "$deb" ] || [ ! -f "$deb" ]; then
    echo "test-package: no package; run 'make package' first or name the .deb" >&2
    exit 2
fi
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")
if [ "$(id -u)" != 0 ]; then
    echo "test-package: needs root (debootstrap, chroot, namespaces)" >&2
    exit 2
fi
for tool in debootstrap unshare chroot systemd-analyze curl openssl python3 ip; do
    if ! command -v "$tool" >/dev/null; then
        echo "test-package: $tool is missing (apt-get install debootstrap systemd" \
            "curl openssl python3 iproute2 util-linux)" >&2
        exit 2
    fi
done

cache=$here/build/pkgtest-bookworm.tar
mkdir -p "$(dirname "$cache")"
work=$(mktemp -d /tmp/lumbra-pkgtest.XXXXXX)
root=$work/root
unit=/lib/systemd/system/lumbra.service
test_uid=61234 # stands in for the user systemd makes for the service

cleanup() {
    # Every mount was made inside a private mount namespace and is gone;
    # refuse to delete anything if that ever stops being true.
    if grep -q " $work" /proc/self/mounts; then
        echo "test-package: mounts left under $work; not removing it" >&2
        return
    fi
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# A command inside the new root, with /proc and /dev mounted privately.
in_root() {
    unshare --mount --fork -- /bin/sh -c '
        root=$1; shift
        mount -t proc proc "$root/proc"
        mount --rbind /dev "$root/dev"
        exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
            DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 "$@"' sh "$root" "$@"
}

# The Debian mirror that apt on this machine uses (deb822 or one-line form).
mirror() {
    local m=""
    if compgen -G "/etc/apt/sources.list.d/*.sources" >/dev/null; then
        m=$(awk '/^URIs:/ {print $2}' /etc/apt/sources.list.d/*.sources |
            grep -v -- '-security' | head -1 || true)
    fi
    if [ -z "$m" ] && [ -f /etc/apt/sources.list ]; then
        m=$(awk '$1 == "deb" && $3 ~ /^bookworm$/ {print $2; exit}' /etc/apt/sources.list)
    fi
    echo "${m:-http://deb.debian.org/debian}"
}

step "unit file: systemd-analyze on the host"
mkdir -p "$work/deb" "$work/unit"
dpkg-deb -x "$deb" "$work/deb"
# verify checks that ExecStart exists and that the man page named in
# Documentation= opens: point both at the unpacked package.
sed "s|^ExecStart=/usr/sbin/lumbra|ExecStart=$work/deb/usr/sbin/lumbra|" \
    "$work/deb$unit" >"$work/unit/lumbra.service"
out=$(MANPATH="$work/deb/usr/share/man" systemd-analyze verify "$work/unit/lumbra.service" 2>&1) ||
    fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify complains: $out"
rating=$(systemd-analyze security --offline=yes "$work/unit/lumbra.service" 2>/dev/null |
    sed -n 's/.*Overall exposure level for lumbra.service: \([0-9.]*\).*/\1/p')
echo "exposure level $rating (0 = most restricted, 10 = not at all)"
awk -v r="$rating" 'BEGIN { exit !(r != "" && r < 3.0) }' ||
    fail "the unit is less hardened than expected (exposure $rating)"

step "man page: formats without warnings"
warnings=$(MANWIDTH=80 man --warnings -l "$work/deb/usr/share/man/man8/lumbra.8.gz" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man page warnings: $warnings"

step "a minimal Debian bookworm"
mkdir -p "$root"
if [ -f "$cache" ]; then
    echo "from $cache"
    tar -C "$root" -xpf "$cache"
else
    m=$(mirror)
    echo "debootstrap from $m"
    # In a private mount namespace: whatever it mounts goes away with it.
    unshare --mount --fork -- debootstrap --variant=minbase bookworm "$root" "$m" \
        >"$work/debootstrap.log" 2>&1 || {
        tail -20 "$work/debootstrap.log" >&2
        fail "debootstrap"
    }
    tar -C "$root" -cpf "$cache.part" . && mv "$cache.part" "$cache"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"

step "apt-get install ./$(basename "$deb")"
cp "$deb" "$root/tmp/"
in_root apt-get update -qq
in_root apt-get install -y -q --no-install-recommends "/tmp/$(basename "$deb")" \
    >"$work/apt.log" 2>&1 || {
    tail -30 "$work/apt.log" >&2
    fail "apt-get install"
}
grep -E '^(Setting up|Unpacking) ' "$work/apt.log" | sed 's/^/  /'
[ "$(in_root dpkg-query -W -f='${Status}' lumbra)" = "install ok installed" ] ||
    fail "lumbra is not installed"
for lib in libnghttp2-14 libssl3 libre2-9 libyaml-cpp0.7 zlib1g; do
    in_root dpkg-query -W -f='${Status}\n' "$lib" | grep -q "install ok installed" ||
        fail "dependency $lib was not installed"
done
in_root ldd /usr/sbin/lumbra | grep -q "not found" && fail "unresolved libraries"
in_root dpkg-query -W -f='${Conffiles}\n' lumbra | grep -q "/etc/lumbra/lumbra.yaml" ||
    fail "/etc/lumbra/lumbra.yaml is not a conffile"
[ -d "$root/srv/lumbra" ] || fail "/srv/lumbra was not created"
[ -f "$root$unit" ] || fail "no systemd unit"
zcat "$root/usr/share/man/man8/lumbra.8.gz" | grep -q '^\.TH LUMBRA 8' || fail "no man page"
exec_start=$(sed -n 's/^ExecStart=//p' "$root$unit")
echo "ExecStart=$exec_start"

# Runs the service command in the new root as the unit would: its own user,
# CAP_NET_BIND_SERVICE only, no new privileges, the file system read-only,
# a network namespace of its own with only loopback. Then runs the checks
# in $2 (a shell snippet, with curl from the host) against it, stops it with
# SIGTERM and requires exit status 0. $1: the command line; $3: a URL that
# answers once the server is up; $4: "nocap" to withhold the capability (the
# start is then expected to fail with status 1).
run_service() {
    local cmd=$1 checks=$2 ready=$3 caps=${4:-cap}
    : >"$work/server.log"
    unshare --net --mount --pid --fork --kill-child -- /bin/bash -c '
        set -euo pipefail
        root=$1 work=$2 uid=$3 cmd=$4 checks=$5 ready=$6 caps=$7
        ip link set lo up
        mount --bind "$root" "$root"
        mount -o remount,bind,ro "$root"
        mount -t proc proc "$root/proc"
        mount --rbind /dev "$root/dev"
        capargs=(--inh-caps=-all,+net_bind_service --ambient-caps=+net_bind_service
                 --bounding-set=-all,+net_bind_service)
        if [ "$caps" = nocap ]; then
            capargs=(--inh-caps=-all --bounding-set=-all)
        fi
        # shellcheck disable=SC2086 # the unit line is split into words, as systemd does
        chroot "$root" setpriv --reuid="$uid" --regid="$uid" --clear-groups --no-new-privs \
            "${capargs[@]}" $cmd 2>"$work/server.log" &
        pid=$!
        if [ "$caps" = nocap ]; then
            status=0
            wait "$pid" || status=$?
            echo "exit status $status"
            [ "$status" = 1 ]
            exit
        fi
        up=0
        for _ in $(seq 100); do
            if curl -sk -o /dev/null "$ready" 2>/dev/null; then
                up=1
                break
            fi
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        [ "$up" = 1 ] || { echo "did not start"; exit 1; }
        eval "$checks"
        kill -TERM "$pid"
        status=0
        wait "$pid" || status=$?
        echo "stopped with SIGTERM: exit status $status"
        [ "$status" = 0 ]
    ' bash "$root" "$work" "$test_uid" "$cmd" "$checks" "$ready" "$caps" || {
        echo "--- server log" >&2
        cat "$work/server.log" >&2
        fail "service run"
    }
    sed 's/^/  log: /' "$work/server.log"
}

expect_body() { # url expected [curl options...]
    local url=$1 want=$2 got
    shift 2
    got=$(curl -sS "$@" "$url")
    [ "$got" = "$want" ] || { echo "$url: got '$got', want '$want'"; return 1; }
    echo "  $url -> $got"
}
expect_status() { # url status [curl options...]
    local url=$1 want=$2 got
    shift 2
    got=$(curl -s -o /dev/null -w '%{http_code}' "$@" "$url")
    [ "$got" = "$want" ] || { echo "$url: status $got, want $want"; return 1; }
    echo "  $url -> $got"
}
export -f expect_body expect_status

step "the shipped configuration, empty content folder"
run_service "$exec_start" '
    expect_status http://127.0.0.1:8080/maps/start.txt 404
    grep -q "^WARNING: directory \"/srv/lumbra\" ignored due to empty DirWhiteList$" "$work/server.log"
' http://127.0.0.1:8080/

step "two archives in /srv/lumbra: pak1.pak shadows pak0.pak"
python3 - "$root/srv/lumbra" <<'EOF'
import os, struct, sys
def pak(path, entries):
    data, directory, offset = b"", b"", 12
    for name, body in entries:
        directory += name.encode().ljust(56, b"\0") + struct.pack("<II", offset, len(body))
        data += body
        offset += len(body)
    with open(path, "wb") as f:
        f.write(b"PACK" + struct.pack("<II", 12 + len(data), len(directory)) + data + directory)
    os.chmod(path, 0o644)
pak(os.path.join(sys.argv[1], "pak0.pak"),
    [("maps/start.txt", b"from pak0"), ("sound/Door.WAV", b"door")])
pak(os.path.join(sys.argv[1], "pak1.pak"), [("maps/start.txt", b"from pak1")])
EOF
run_service "$exec_start" '
    expect_body http://127.0.0.1:8080/maps/start.txt "from pak1"
    expect_body http://127.0.0.1:8080/SOUND/door.wav "door"
    grep -q "^/srv/lumbra/pak1.pak (1 files)$" "$work/server.log"
    grep -q "^/srv/lumbra/pak0.pak (2 files)$" "$work/server.log"
' http://127.0.0.1:8080/

step "ports 80 and 443 (HTTPS, HTTP/2) as the unprivileged user"
mkdir -p "$root/etc/lumbra/tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj /CN=localhost -keyout "$root/etc/lumbra/tls/key.pem" \
    -out "$root/etc/lumbra/tls/cert.pem" 2>/dev/null
# Stands in for the copy systemd hands over with LoadCredential=.
chown "$test_uid:$test_uid" "$root/etc/lumbra/tls/key.pem"
chmod 0400 "$root/etc/lumbra/tls/key.pem"
cat >"$root/etc/lumbra/ports.yaml" <<'EOF'
Listen: ":80"
ListenTLS: ":443"
CertFile: /etc/lumbra/tls/cert.pem
KeyFile: /etc/lumbra/tls/key.pem
LogLevel: 2
SearchPaths:
  - Match: "^/"
    Search:
      - /srv/lumbra
EOF
ports_cmd="/usr/sbin/lumbra /etc/lumbra/ports.yaml"
run_service "$ports_cmd" '
    expect_body http://127.0.0.1/maps/start.txt "from pak1"
    expect_body https://127.0.0.1/maps/start.txt "from pak1" -k --http2
    [ "$(curl -sk --http2 -o /dev/null -w "%{http_version}" https://127.0.0.1/maps/start.txt)" = 2 ]
    grep -q "\"GET /maps/start.txt HTTP/2.0\" 200 9 " "$work/server.log"
' https://127.0.0.1/
echo "without the capability the same start fails:"
run_service "$ports_cmd" "" "" nocap
grep -q "^listen tcp :443: bind: permission denied$" "$work/server.log" ||
    fail "expected a permission error for port 443"

step "apt-get remove, then purge"
rm -f "$root/srv/lumbra/"*.pak "$root/etc/lumbra/ports.yaml"
rm -rf "$root/etc/lumbra/tls"
in_root apt-get remove -y -q lumbra >"$work/apt.log" 2>&1 || {
    cat "$work/apt.log" >&2
    fail "apt-get remove"
}
[ ! -e "$root/usr/sbin/lumbra" ] || fail "binary left after remove"
[ -f "$root/etc/lumbra/lumbra.yaml" ] || fail "remove must keep the configuration"
in_root apt-get purge -y -q lumbra >"$work/apt.log" 2>&1 || {
    cat "$work/apt.log" >&2
    fail "apt-get purge"
}
[ ! -e "$root/etc/lumbra" ] || fail "/etc/lumbra left after purge"
[ ! -e "$root/srv/lumbra" ] || fail "the empty /srv/lumbra left after purge"

printf '\nPASS: %s\n' "$(basename "$deb")"
