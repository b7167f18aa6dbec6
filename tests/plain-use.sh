#!/usr/bin/env bash
# Counts the lookups answered as people start them, with nothing that holds
# requests.fifo open: a server, then 6 lookups at once (20 rounds), 200 at
# once (3 rounds), and 4 one after another (5 rounds), each round in a
# scratch directory of its own. For comparing builds; tests/service.bats
# holds the same cases to every answer.
# Usage: tests/plain-use.sh BUILD_DIR
set -uo pipefail
bin=$(realpath "$1")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/roster-plain-use.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# rounds N ROUNDS at-once|in-a-row: prints how many of the lookups were answered.
rounds() {
    local n=$1 rounds=$2 how=$3 answered=0 r i dir
    for ((r = 0; r < rounds; r++)); do
        dir=$(mktemp -d "$scratch/round.XXXXXX")
        (
            cd "$dir" || exit 1
            "$bin/rosterd" >server.log 2>&1 &
            for ((i = 0; i < n; i++)); do
                if [ "$how" = at-once ]; then
                    timeout 60 "$bin/rosterq" "Ada Quill" >"out.$i" 2>&1 &
                else
                    timeout 60 "$bin/rosterq" "Ada Quill" >"out.$i" 2>&1
                fi
            done
            wait
        )
        answered=$((answered + $(grep -l "email 'ada@example.com'" "$dir"/out.* | wc -l)))
        rm -rf "$dir"
    done
    local words=${how//-/ }
    echo "$n lookups $words, $rounds rounds: $answered of $((n * rounds)) answered"
}
rounds 6 20 at-once
rounds 200 3 at-once
rounds 4 5 in-a-row
