#!/usr/bin/env bash
# Runs a cross-built Windows program under Wine with the project's own Wine
# prefix (build-windows/wineprefix; WINEPREFIX overrides), after checking
# that it needs no DLL but Windows' own.
#
#   scripts/wine-run.sh --warm           create the prefix, if it is not there
#   scripts/wine-run.sh --check-dlls X.exe  only the DLL check
#   scripts/wine-run.sh PROGRAM.exe ARGS run it (warms the prefix first)
#
# A new prefix takes Wine about ten seconds (and 700 MB) to make: warm it
# once per run, not per test. Under Wine, SIGINT reaches the program as
# CTRL_C_EVENT; SIGTERM ends it at once, without its console handler.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$root/build-windows/wineprefix}
# 64-bit only (Debian's wine32 is not installed); no Mono or Gecko
# installers; no "fixme" chatter on stderr.
export WINEARCH=win64
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEDEBUG=${WINEDEBUG:--all}

log() { echo "wine-run: $*" >&2; }

warm() {
    [ -f "$WINEPREFIX/system.reg" ] && return
    # Wine cannot start in a prefix whose parent folder is missing.
    mkdir -p "$(dirname "$WINEPREFIX")"
    # Tests started side by side (ctest -j) make it once.
    exec 8>"$WINEPREFIX.lock"
    flock 8
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        local start end
        start=$(date +%s.%N)
        wineboot --init >"$WINEPREFIX.log" 2>&1
        # wineboot returns before the prefix's server has written it out.
        wineserver --wait
        end=$(date +%s.%N)
        log "Wine prefix $WINEPREFIX made in $(awk -v s="$start" -v e="$end" 'BEGIN {printf "%.1f", e - s}') s"
    fi
    exec 8>&-
}

# The DLLs a program imports must all come with Windows.
check_dlls() {
    local exe=$1 dll bad=()
    while read -r dll; do
        case "${dll,,}" in
        kernel32.dll | user32.dll | advapi32.dll | ws2_32.dll | mswsock.dll | crypt32.dll | \
            msvcrt.dll | ucrtbase.dll | api-ms-win-* | bcrypt.dll | gdi32.dll | shell32.dll | \
            ole32.dll | oleaut32.dll | secur32.dll | iphlpapi.dll | ntdll.dll | userenv.dll | \
            dbghelp.dll | shlwapi.dll | rpcrt4.dll | psapi.dll | winmm.dll | version.dll) ;;
        *) bad+=("$dll") ;;
        esac
    done < <(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print $3}')
    if [ ${#bad[@]} -gt 0 ]; then
        log "$exe needs DLLs that Windows does not have: ${bad[*]}"
        exit 1
    fi
}

if [ "${1:-}" = --warm ]; then
    warm
    exit 0
fi
if [ "${1:-}" = --check-dlls ]; then
    check_dlls "$2"
    exit 0
fi
[ $# -ge 1 ] || {
    echo "usage: $0 --warm | PROGRAM.exe [ARGS...]" >&2
    exit 2
}
check_dlls "$1"
warm
exec wine "$@"
