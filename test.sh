#!/usr/bin/env bash
# Builds roster and runs every test: the g++ build in build/, the clang++
# AddressSanitizer and UndefinedBehaviorSanitizer build in build-sanitize/,
# and the fuzzer on the record decisions and log escaping for
# ROSTER_FUZZ_SECONDS (10). Warnings fail the build, and so does a missing
# test tool. Usage: ./test.sh [plain|sanitize|fuzz]...
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps test

jobs=$(nproc)
run() {  # run DIR CXX [cmake options...]
    local dir=$1 cxx=$2
    shift 2
    echo "== $dir: configure and build"
    cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" -DROSTER_WERROR=ON \
        -DROSTER_REQUIRE_TEST_TOOLS=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    echo "== $dir: tests"
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 900
}

fuzz() {
    local seconds=${ROSTER_FUZZ_SECONDS:-10} corpus
    echo "== build-fuzz: configure and build"
    cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DROSTER_WERROR=ON \
        -DROSTER_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
    cmake --build build-fuzz -j "$jobs" --target fuzz_record
    echo "== build-fuzz: fuzzing for $seconds s"
    corpus=$(mktemp -d)  # new inputs go here, the seeds stay as they are
    if ! build-fuzz/tests/fuzz/fuzz_record -max_total_time="$seconds" -timeout=10 \
        -artifact_prefix=build-fuzz/ "$corpus" tests/fuzz/corpus >build-fuzz/fuzz.log 2>&1; then
        cat build-fuzz/fuzz.log
        echo "fuzzing found a fault; the input is in build-fuzz/" >&2
        exit 1
    fi
    grep '^Done' build-fuzz/fuzz.log
    rm -rf "$corpus"
}

[ $# -gt 0 ] || set -- plain sanitize fuzz
for what in "$@"; do
    case $what in
    plain) run build g++ ;;
    sanitize) run build-sanitize clang++ -DROSTER_SANITIZE=ON ;;
    fuzz) fuzz ;;
    *) echo "usage: ./test.sh [plain|sanitize|fuzz]..." >&2; exit 1 ;;
    esac
done
