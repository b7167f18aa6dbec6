#!/usr/bin/env bash
# One whole lookup, with a server running, against two floors started the
# same way from the same shell loop, in alternating rounds: a statically
# linked no-op program, and the plain client of the tests (the bare
# protocol: no checks, no locks, no marks), built the same way. Prints the
# median time of each and the ratios.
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

plain_client=${PLAIN_CLIENT:-$build/bench/plain_client}
"$build/rosterq" "Ada Quill" | grep -q "ada@example.com"  # it works at all
"$plain_client" "Ada Quill" | grep -q "ada@example.com"
noop=() plain=() lookup=()
for ((r = 0; r < rounds; r++)); do
    noop+=("$(loop_us ./noop)")
    plain+=("$(loop_us "$plain_client" "Ada Quill")")
    lookup+=("$(loop_us "$build/rosterq" "Ada Quill")")
done
noop_us=$(printf '%s\n' "${noop[@]}" | median)
plain_us=$(printf '%s\n' "${plain[@]}" | median)
lookup_us=$(printf '%s\n' "${lookup[@]}" | median)
awk -v n="$n" -v a="$noop_us" -v p="$plain_us" -v b="$lookup_us" 'BEGIN {
    printf "static no-op:     %7.1f us a run\n", a / n
    printf "plain client:     %7.1f us a run\n", p / n
    printf "rosterq lookup:   %7.1f us a run\n", b / n
    printf "start-up ratio:   %7.2f (goal: at most 1.25)\n", b / a
    printf "against the plain client: %.2f (goal: at most 1.05)\n", b / p
}'
