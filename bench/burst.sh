#!/usr/bin/env bash
# 1000 lookups started at once from one shell, against 1000 static no-op
# programs started the same way, in alternating rounds: wall time of each
# burst until the last has ended, medians and their ratio.
# Usage: bench/burst.sh BUILD_DIR [CLIENTS] [ROUNDS]
set -euo pipefail
build=$(realpath "$1")
n=${2:-1000}
rounds=${3:-5}
work=$(mktemp -d "${TMPDIR:-/tmp}/roster-bench.XXXXXX")
trap 'exec 3>&-; kill "${server:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
cc -O2 -static -o "$work/noop" "$(dirname "$0")/noop.c"
cd "$work"

"$build/rosterd" >/dev/null &
server=$!
for _ in $(seq 500); do [ -p requests.fifo ] && break; sleep 0.01; done
exec 3>requests.fifo  # the server lasts across the bursts

burst_us() {  # burst_us COMMAND...: microseconds until n of them started at once have ended
    local start=$EPOCHREALTIME
    for ((i = 0; i < n; i++)); do "$@" >/dev/null & done
    wait
    local end=$EPOCHREALTIME
    echo $((${end/./} - ${start/./}))
}
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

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
