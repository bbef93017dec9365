#!/usr/bin/env bash
# Runs libFuzzer targets built in BUILD (see `make fuzz`), each for SECONDS.
#   fuzz/run.sh BUILD SECONDS [PARALLEL [TARGET...]]
# New inputs collect in BUILD/corpus/<target> (the committed seeds in
# fuzz/corpus and fuzz/regression are read, never written); crashes land in
# BUILD/artifacts/<target>/, logs in BUILD/logs/<target>.log. Prints the
# executions per target and fails when any target found a crash.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:?usage: run.sh BUILD SECONDS [PARALLEL [TARGET...]]}"
seconds="${2:?usage: run.sh BUILD SECONDS [PARALLEL [TARGET...]]}"
parallel="${3:-1}"
shift $(( $# < 3 ? $# : 3 ))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=(pak_reader zip_index config request_target range accept_encoding
             http1_parser http1_connection http2_frames inflate)
fi
build="$(cd "$build" && pwd)"

run_one() {
    local t="$1"
    local exe="$build/fuzz/fuzz_$t"
    local work="$build/corpus/$t"
    local log="$build/logs/$t.log"
    mkdir -p "$work" "$build/artifacts/$t" "$build/logs"
    if [ ! -x "$exe" ]; then
        echo "fuzz: $exe is missing" >"$log"
        return 1
    fi
    local dirs=("$work")
    for d in "$here/corpus/$t" "$here/regression/$t"; do
        [ -d "$d" ] && dirs+=("$d")
    done
    local opts=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560
                -print_final_stats=1 -artifact_prefix="$build/artifacts/$t/")
    [ -f "$here/dict/$t.dict" ] && opts+=(-dict="$here/dict/$t.dict")
    case "$t" in
        http1_connection | http1_parser | http2_frames | config) opts+=(-max_len=16384) ;;
    esac
    ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}" \
    UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
        "$exe" "${opts[@]}" "${dirs[@]}" >"$log" 2>&1
}
export -f run_one
export build seconds here

status=0
printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one "$@"' _ {} || status=1

printf '%-18s %12s %8s  %s\n' target executions exec/s result
for t in "${targets[@]}"; do
    log="$build/logs/$t.log"
    runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" 2>/dev/null | awk '{print $2}' | tail -1)"
    speed="$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" 2>/dev/null | awk '{print $2}' | tail -1)"
    result=ok
    if grep -qE '^==[0-9]+==ERROR|INVARIANT BROKEN|runtime error:|deadly signal|ERROR: libFuzzer' "$log" 2>/dev/null ||
        [ -z "$runs" ]; then
        result="FAILED (see $log)"
        status=1
    fi
    printf '%-18s %12s %8s  %s\n' "$t" "${runs:--}" "${speed:--}" "$result"
done
exit $status
