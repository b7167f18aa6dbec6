#!/usr/bin/env bash
# One whole lookup, with a server running, against a statically linked no-op
# program started the same way from the same shell loop, in alternating
# rounds. Prints the median time of each and their ratio.
# Usage: bench/startup.sh BUILD_DIR [LOOKUPS_PER_ROUND] [ROUNDS]
set -euo pipefail
# shellcheck source=bench/common.bash
source "$(dirname "$0")/common.bash"
bench_init "$1"
n=${2:-1000}
rounds=${3:-7}
build_noop
start_held_server

loop_us() {  # loop_us COMMAND...: microseconds for n runs one after another
    local start=$EPOCHREALTIME
    for ((i = 0; i < n; i++)); do "$@" >/dev/null; done
    since_us "$start"
}

"$build/rosterq" "Ada Quill" | grep -q "ada@example.com"  # it works at all
noop=() lookup=()
for ((r = 0; r < rounds; r++)); do
    noop+=("$(loop_us ./noop)")
    lookup+=("$(loop_us "$build/rosterq" "Ada Quill")")
done
noop_us=$(printf '%s\n' "${noop[@]}" | median)
lookup_us=$(printf '%s\n' "${lookup[@]}" | median)
awk -v n="$n" -v a="$noop_us" -v b="$lookup_us" 'BEGIN {
    printf "static no-op:     %7.1f us a run\n", a / n
    printf "rosterq lookup:   %7.1f us a run\n", b / n
    printf "start-up ratio:   %7.2f (goal: at most 1.25)\n", b / a
}'
