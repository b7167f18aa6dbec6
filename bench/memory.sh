#!/usr/bin/env bash
# The server's resident memory after 100 requests and after 100,000 more:
# it must not grow.
# Usage: bench/memory.sh BUILD_DIR
set -euo pipefail
# shellcheck source=bench/common.bash
source "$(dirname "$0")/common.bash"
bench_init "$1"
start_held_server

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$server/status"; }
timeout 60 "$build/bench/loadgen" "$people" 100 >/dev/null
early=$(rss)
timeout 120 "$build/bench/loadgen" "$people" 100000 >/dev/null
late=$(rss)
awk -v a="$early" -v b="$late" 'BEGIN {
    printf "RSS after 100:     %6d KiB\n", a
    printf "RSS after 100,100: %6d KiB\n", b
    printf "memory ratio:      %6.2f (goal: 1.00, no growth)\n", b / a
}'
