#!/usr/bin/env bash
# The server's wait for a reader that comes after the record: plain_order
# clients, which open their reply FIFO 0.3 ms after sending (read-write,
# as the protocol's plain client does, and read-only, an open that waits
# for the server's), against rosterd and against plain_server,
# whose blocking open meets the reader at once, in alternating rounds. One
# client: the median and 90th percentile of a lookup's latency; 8 clients
# at once: lookups per second. Prints the medians over the rounds and the
# ratios.
# Usage: bench/waits.sh BUILD_DIR [LOOKUPS_PER_CLIENT] [ROUNDS]
set -euo pipefail
# shellcheck source=bench/common.bash
source "$(dirname "$0")/common.bash"
bench_init "$1"
n=${2:-2000}
rounds=${3:-5}

# run SERVER CLIENTS MODE: "MEDIAN_US P90_US LOOKUPS_PER_S" of one round;
# MODE "rdwr" opens the reply FIFO read-write, as the protocol's plain
# client does, "" read-only, an open that waits for the server's.
run() {
    rm -f requests.fifo
    "$build/$1" >/dev/null &
    local pid=$! r
    for _ in $(seq 1000); do [ -p requests.fifo ] && break; sleep 0.01; done
    r=$(timeout 300 "$build/bench/plain_order" "$n" 300 "$2" ${3:+"$3"})
    wait "$pid"
    echo "$r"
}

column() { printf '%s\n' "${@:2}" | awk -v k="$1" '{print $k}' | median; }

for mode in rdwr ""; do
    plain1=() roster1=() plain8=() roster8=()
    for ((i = 0; i < rounds; i++)); do
        plain1+=("$(run bench/plain_server 1 "$mode")")
        roster1+=("$(run rosterd 1 "$mode")")
        plain8+=("$(run bench/plain_server 8 "$mode")")
        roster8+=("$(run rosterd 8 "$mode")")
    done
    echo "-- reply FIFO opened ${mode:-rdonly}"
    awk -v pm="$(column 1 "${plain1[@]}")" -v pp="$(column 2 "${plain1[@]}")" \
        -v rm="$(column 1 "${roster1[@]}")" -v rp="$(column 2 "${roster1[@]}")" \
        -v pt="$(column 3 "${plain8[@]}")" -v rt="$(column 3 "${roster8[@]}")" 'BEGIN {
        printf "plain loop, one client:  median %6d us, p90 %6d us\n", pm, pp
        printf "rosterd, one client:     median %6d us, p90 %6d us\n", rm, rp
        printf "median ratio:            %6.2f (goal: at most 1.10)\n", rm / pm
        printf "p90 ratio:               %6.2f (goal: at most 1.25)\n", rp / pp
        printf "plain loop, 8 clients:   %6d lookups/s\n", pt
        printf "rosterd, 8 clients:      %6d lookups/s\n", rt
        printf "throughput ratio:        %6.2f (goal: at least 0.90)\n", rt / pt
    }'
done
