#!/usr/bin/env bash
# The Windows part of `make check`: the unit tests of the cross build and a
# part of the integration tests against lumbra.exe, all under Wine, with one
# wineserver kept for the whole run (starting one per program costs time).
#
#   scripts/check-windows.sh BUILD_DIR JOBS
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-windows/build}
jobs=${2:-2}
export WINEPREFIX=${WINEPREFIX:-$root/build-windows/wineprefix}
export WINEDEBUG=-all

bash "$root/scripts/wine-run.sh" --warm
# An already running server (another run on this prefix) is kept.
wineserver -p 2>/dev/null || true
trap 'wineserver -k 2>/dev/null || true' EXIT
# Wine's own services (services.exe, winedevice, ...) start with the first
# program and live as long as the server; started by a test, they would
# hold that test's output open and ctest would wait for it for ever. Start
# them here, on no terminal or pipe of anyone's.
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

(cd "$build" && ctest --output-on-failure -L unit -j "$jobs")

# The integration tests that run against lumbra.exe: one id per line.
mapfile -t ids < <(grep -v '^\s*\(#\|$\)' "$root/tests/integration/windows.txt")
cd "$root/tests/integration"
LUMBRA_BIN="$root/build-windows/lumbra.exe" /usr/bin/python3 -m pytest -q -p no:cacheprovider "${ids[@]}"
