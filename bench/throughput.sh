#!/usr/bin/env bash
# Server throughput: loadgen keeps 64 lookups in flight through requests.fifo
# against rosterd and against plain_server, the same system calls without
# rosterd's checks, in alternating rounds. Prints the medians and the ratio.
# Usage: bench/throughput.sh BUILD_DIR [LOOKUPS_PER_ROUND] [ROUNDS]
set -euo pipefail
# shellcheck source=bench/common.bash
source "$(dirname "$0")/common.bash"
bench_init "$1"
n=${2:-100000}
rounds=${3:-5}

rate() {  # rate SERVER [unmarked]: lookups per second through one run of SERVER
    # The FIFO of the round before removed first: loadgen must open the new
    # one, which is there once the server has made it.
    rm -f requests.fifo
    "$build/$1" >/dev/null &
    local pid=$! r
    for _ in $(seq 1000); do [ -p requests.fifo ] && break; sleep 0.01; done
    r=$(timeout 120 "$build/bench/loadgen" "$people" "$n" 64 ${2:+"$2"})
    wait "$pid"
    echo "$r"
}

# Records with their reply FIFO's identity, as rosterq sends them, and
# records without, which cost rosterd a try of the FIFO's lock as well.
plain=() roster=() unmarked=()
for ((i = 0; i < rounds; i++)); do
    plain+=("$(rate bench/plain_server)")
    roster+=("$(rate rosterd)")
    unmarked+=("$(rate rosterd unmarked)")
done
plain_rate=$(printf '%s\n' "${plain[@]}" | median)
roster_rate=$(printf '%s\n' "${roster[@]}" | median)
unmarked_rate=$(printf '%s\n' "${unmarked[@]}" | median)
awk -v a="$plain_rate" -v b="$roster_rate" -v c="$unmarked_rate" 'BEGIN {
    printf "plain loop:       %7d lookups/s\n", a
    printf "rosterd:          %7d lookups/s\n", b
    printf "throughput ratio: %7.2f (goal: at least 0.75)\n", b / a
    printf "rosterd, records without identity: %7d lookups/s, ratio %.2f\n", c, c / a
}'
