#!/usr/bin/env bash
# The server's resident memory after 100 requests and after 100,000 more:
# it must not grow.
# Usage: bench/memory.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/roster-bench.XXXXXX")
trap 'exec 3>&-; rm -rf "$work"' EXIT
cd "$work"

"$build/rosterd" >/dev/null &
server=$!
for _ in $(seq 500); do [ -p requests.fifo ] && break; sleep 0.01; done
exec 3>requests.fifo  # the server lasts across the runs
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$server/status"; }
timeout 60 "$build/loadgen" 100 >/dev/null
early=$(rss)
timeout 120 "$build/loadgen" 100000 >/dev/null
late=$(rss)
exec 3>&-
wait "$server"
awk -v a="$early" -v b="$late" 'BEGIN {
    printf "RSS after 100:     %6d KiB\n", a
    printf "RSS after 100,100: %6d KiB\n", b
    printf "memory ratio:      %6.2f (goal: 1.00, no growth)\n", b / a
}'
