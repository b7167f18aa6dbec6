#!/usr/bin/env bash
# Builds roster and runs every test: the plain build with g++, then the
# AddressSanitizer and UndefinedBehaviorSanitizer build with clang++.
# Warnings fail the build. Usage: ./test.sh [plain|sanitize]...
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps

jobs=$(nproc)
run() {  # run NAME CXX [cmake options...]
    local dir=build-$1 cxx=$2
    shift 2
    echo "== $dir: configure and build"
    cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" -DROSTER_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    echo "== $dir: tests"
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600
}

[ $# -gt 0 ] || set -- plain sanitize
for what in "$@"; do
    case $what in
    plain) run plain g++ ;;
    sanitize) run sanitize clang++ -DROSTER_SANITIZE=ON ;;
    *) echo "usage: ./test.sh [plain|sanitize]..." >&2; exit 1 ;;
    esac
done
