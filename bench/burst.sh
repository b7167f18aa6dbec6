#!/usr/bin/env bash
# 1000 lookups started at once from one shell, against 1000 static no-op
# programs started the same way, in alternating rounds: wall time of each
# burst until the last has ended, medians and their ratio.
# Usage: bench/burst.sh BUILD_DIR [CLIENTS] [ROUNDS]
set -euo pipefail
# shellcheck source=bench/common.bash
source "$(dirname "$0")/common.bash"
bench_init "$1"
n=${2:-1000}
rounds=${3:-5}
build_noop
start_held_server

# Microseconds until n runs of COMMAND started at once have ended. Called in
# a subshell, whose wait covers the burst and not the server.
burst_us() {
    local start=$EPOCHREALTIME
    for ((i = 0; i < n; i++)); do "$@" >/dev/null & done
    wait
    since_us "$start"
}

noop=() lookup=()
for ((r = 0; r < rounds; r++)); do
    noop+=("$(burst_us ./noop)")
    lookup+=("$(burst_us "$build/rosterq" "Ada Quill")")
done
noop_us=$(printf '%s\n' "${noop[@]}" | median)
lookup_us=$(printf '%s\n' "${lookup[@]}" | median)
awk -v n="$n" -v a="$noop_us" -v b="$lookup_us" 'BEGIN {
    printf "%d static no-ops:  %7.1f ms\n", n, a / 1000
    printf "%d lookups:        %7.1f ms\n", n, b / 1000
    printf "burst ratio:         %7.2f\n", b / a
}'
