#!/usr/bin/env bash
# System calls, as strace -c counts them: one rosterq lookup; rosterd a
# lookup when lookups come one at a time (11 of them, less a start and end
# without any); and rosterd a record when 400 come at once. A holder keeps
# requests.fifo open, so that one server serves each set.
# Usage: bench/syscalls.sh BUILD_DIR
set -euo pipefail
# shellcheck source=bench/common.bash
source "$(dirname "$0")/common.bash"
bench_init "$1"
command -v strace >/dev/null || { echo "strace is not installed" >&2; exit 1; }

calls() { awk '$NF == "total" { print $4 }' "$1"; }
# traced_server OUT: rosterd under strace -c into OUT, once it has made its FIFO.
traced_server() {
    rm -f server.log
    strace -f -c -o "$1" "$build/rosterd" >server.log &
    server=$!
    for _ in $(seq 1000); do grep -qs "created new" server.log && break; sleep 0.01; done
}

traced_server idle.txt
exec 3>requests.fifo
exec 3>&-
wait "$server"

traced_server one.txt
exec 3>requests.fifo
for _ in $(seq 10); do "$build/rosterq" "Ada Quill" >/dev/null; done
strace -c -o client.txt "$build/rosterq" "Ada Quill" >/dev/null
exec 3>&-
wait "$server"

traced_server many.txt
exec 3>requests.fifo
for _ in $(seq 400); do "$build/rosterq" "Ada Quill" >/dev/null & done
wait_for=$(jobs -p | grep -vx "$server")
# shellcheck disable=SC2086  # one pid a word
wait $wait_for
exec 3>&-
wait "$server"

awk -v c="$(calls client.txt)" -v i="$(calls idle.txt)" -v o="$(calls one.txt)" \
    -v m="$(calls many.txt)" 'BEGIN {
    printf "rosterq, one lookup:             %5d calls\n", c
    printf "rosterd, a lookup one at a time: %5.1f calls\n", (o - i) / 11
    printf "rosterd, a record of 400 at once: %4.1f calls\n", (m - i) / 400
}'
