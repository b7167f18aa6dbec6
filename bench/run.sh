#!/usr/bin/env bash
# Builds roster for speed in build-bench/ and runs every benchmark. Each
# prints its figures against a floor measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps bench
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" --target rosterd rosterq bench_tools >/dev/null
echo "== start-up: one lookup against a static no-op program, 1000 a round"
bench/startup.sh build-bench
echo "== throughput: lookups in flight against the plain loop, 100,000 a round"
bench/throughput.sh build-bench
echo "== waits: clients that open their reply FIFO 0.3 ms after sending, against the plain loop"
bench/waits.sh build-bench
echo "== burst: 1000 lookups at once against 1000 static no-ops"
bench/burst.sh build-bench
echo "== memory: the server's resident set after 100 and 100,100 requests"
bench/memory.sh build-bench
