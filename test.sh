#!/usr/bin/env bash
# Builds roster and runs every test: the g++ build in build/, the clang++
# AddressSanitizer and UndefinedBehaviorSanitizer build in build-sanitize/,
# the fuzzer on the record decisions and log escaping for
# ROSTER_FUZZ_SECONDS (10), and the check that every plant of
# tests/plant-faults.sh still applies. Warnings fail the build, and so
# does a missing test tool. The last line is the verdict of the whole run, "N passed, N
# failed" (the fuzzing counts as one), with what failed, and what was
# skipped, listed above it, and where each build's full output is
# (DIR/ctest.log) and what its failed tests left (DIR/test-failed/).
# Usage: ./test.sh [plain|sanitize|fuzz|plants]...
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps test

jobs=$(nproc)
passed=0 failed=0 failures=() skips=() logs=()

# junit_cases JUNIT: each test of a ctest JUnit report,
# "NAME<TAB>RESULT<TAB>WHY", with the name as ctest has it. RESULT is the
# report's status, or "skipped" for a test that said it skipped (a
# <skipped> message of SKIP_...), not for one that could not run; WHY is
# the reason a skipped test gave in its output (bats' "# skip REASON", or
# the line after GoogleTest's "Skipped"), or "no reason given".
junit_cases() {
    awk -v apos="'" '
        function text(s) {
            gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
            gsub(/&apos;/, apos, s); gsub(/&amp;/, "\\&", s)
            return s
        }
        function flush() {
            if (name != "") print name "\t" result "\t" (why != "" ? why : "no reason given")
            name = ""
        }
        /<testcase / {
            flush()
            name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
            result = $0; sub(/.* status="/, "", result); sub(/".*/, "", result)
            name = text(name); why = ""; after_skipped = 0
            next
        }
        result == "notrun" && /<skipped message="SKIP_/ { result = "skipped" }
        after_skipped { if (why == "") why = text($0); after_skipped = 0 }
        / # skip / && why == "" { why = $0; sub(/.* # skip /, "", why); why = text(why) }
        /: Skipped$/ { after_skipped = 1 }
        /<\/testcase>/ { flush() }
        END { flush() }
    ' "$1"
}

# tally DIR STATUS JUNIT: adds the tests of a ctest run to the counts, from
# its JUnit report, each failed or skipped test named with its build;
# STATUS is ctest's exit status, which a report without a failed test must
# not belie.
tally() {
    local dir=$1 status=$2 junit=$3 name result why bad=0
    if [ ! -s "$junit" ]; then
        failed=$((failed + 1)) failures+=("$dir: ctest did not run (status $status)")
        return
    fi
    while IFS=$'\t' read -r name result why; do
        case $result in
        run) passed=$((passed + 1)) ;;
        disabled) ;;
        skipped) skips+=("$dir: $name (why: $why)") ;;
        *) bad=$((bad + 1)) failures+=("$dir: $name ($result)") ;;
        esac
    done < <(junit_cases "$junit")
    if [ "$status" -ne 0 ] && [ "$bad" -eq 0 ]; then
        bad=1 failures+=("$dir: ctest ended with status $status, no test failed")
    fi
    failed=$((failed + bad))
}

run() {  # run DIR CXX [cmake options...]
    local dir=$1 cxx=$2
    shift 2
    echo "== $dir: configure and build"
    if ! { cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" -DROSTER_WERROR=ON \
        -DROSTER_REQUIRE_TEST_TOOLS=ON "$@" >/dev/null && cmake --build "$dir" -j "$jobs"; }; then
        failed=$((failed + 1)) failures+=("$dir: the build")
        return
    fi
    echo "== $dir: tests"
    local junit=$PWD/$dir/ctest-junit.xml status=0
    rm -f "$junit"
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 900 \
        --output-junit "$junit" | tee "$dir/ctest.log" || status=${PIPESTATUS[0]}
    logs+=("$dir")
    tally "$dir" "$status" "$junit"
}

fuzz() {
    local seconds=${ROSTER_FUZZ_SECONDS:-10} corpus
    echo "== build-fuzz: configure and build"
    if ! { cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DROSTER_WERROR=ON \
        -DROSTER_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null &&
        cmake --build build-fuzz -j "$jobs" --target fuzz_record; }; then
        failed=$((failed + 1)) failures+=("build-fuzz: the build")
        return
    fi
    echo "== build-fuzz: fuzzing for $seconds s"
    corpus=$(mktemp -d)  # new inputs go here, the seeds stay as they are
    if build-fuzz/tests/fuzz/fuzz_record -max_total_time="$seconds" -timeout=10 \
        -artifact_prefix=build-fuzz/ "$corpus" tests/fuzz/corpus >build-fuzz/fuzz.log 2>&1; then
        grep '^Done' build-fuzz/fuzz.log
        passed=$((passed + 1))
    else
        cat build-fuzz/fuzz.log
        echo "fuzzing found a fault; the input is in build-fuzz/" >&2
        failed=$((failed + 1)) failures+=("build-fuzz: fuzzing")
    fi
    rm -rf "$corpus"
}

# Each fault that tests/plant-faults.sh plants still changes the code it
# names: a change of the code must take its plants along. (Not a ctest test:
# the mutants of the code that the team samples would fail it.)
plants() {
    echo "== the plants of tests/plant-faults.sh"
    if tests/plant-faults.sh --check; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1)) failures+=("plants: some no longer change the code they name")
    fi
}

[ $# -gt 0 ] || set -- plain sanitize fuzz plants
for what in "$@"; do
    case $what in
    plain) run build g++ ;;
    sanitize) run build-sanitize clang++ -DROSTER_SANITIZE=ON ;;
    fuzz) fuzz ;;
    plants) plants ;;
    *) echo "usage: ./test.sh [plain|sanitize|fuzz|plants]..." >&2; exit 1 ;;
    esac
done

echo "=="
for skip in "${skips[@]}"; do echo "skipped: $skip"; done
for failure in "${failures[@]}"; do echo "failed: $failure"; done
for dir in "${logs[@]}"; do
    line="the full output of $dir's tests: $dir/ctest.log"
    [ ! -d "$dir/test-failed" ] || line+="; what its failed tests left: $dir/test-failed/"
    echo "$line"
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
