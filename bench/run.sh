#!/usr/bin/env bash
# Builds roster for speed in build-bench/ and runs every benchmark. Each
# prints its figures against a floor measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" >/dev/null
echo "== start-up: one lookup against a static no-op program"
bench/startup.sh build-bench
