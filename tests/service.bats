#!/usr/bin/env bats
# The service as people start it: a server, then lookups at once or one
# after another, with nothing that holds requests.fifo open. Every lookup
# is answered, and the server ends by itself, no sooner than its grace
# after its last client and well within a margin of it. Every wait is
# bounded.

# shellcheck source=helpers.bash
source "$BATS_TEST_DIRNAME/helpers.bash"
bats_require_minimum_version 1.5.0

# The server's grace after its last client, in ms, as rosterd(1) says.
grace_ms=500

now_ms() { echo $((${EPOCHREALTIME/./} / 1000)); }

# rounds ROUNDS N at-once|in-a-row: in each round, in a directory of its
# own, a server started and N lookups started right after it, all at once
# or one after another; every answer checked, and the server's end.
rounds() {
    local rounds=$1 n=$2 how=$3 round i pids
    for round in $(seq "$rounds"); do
        mkdir "$round" && cd "$round" || return
        spawn server rosterd >server.log 2>server.err 3>&-
        pids=()
        for i in $(seq 0 $((n - 1))); do
            if [ "$how" = at-once ]; then
                start_job rosterq "${names[i % ${#names[@]}]}" >"out.$i" 2>&1 3>&-
                pids+=("$job")
            else
                timeout 30 rosterq "${names[i % ${#names[@]}]}" >"out.$i" 2>&1 3>&- ||
                    { echo "round $round, lookup $i: status $?" >&2; cat "out.$i" >&2; return 1; }
            fi
        done
        wait_all 120 "${pids[@]}"
        [ "$failures" -eq 0 ] || { echo "round $round: $failures of $n failed" >&2; grep -h rosterq: out.* >&2; return 1; }
        for i in $(seq 0 $((n - 1))); do answered "out.$i" $((i % ${#names[@]})) || { echo "round $round" >&2; return 1; }; done
        server_ends_after_grace
        [ "$(grep -c 'closing connection' server.log)" -eq "$n" ]
        cd ..
    done
}

# server_ends_after_grace [SINCE_MS]: the server ends with status 0 and its
# last line within 10 s; no sooner than its grace after SINCE_MS, a moment
# before its last client came, where that is given.
server_ends_after_grace() {
    local since=${1:-$(now_ms)} took
    wait_bounded "$server_job" 10
    took=$(($(now_ms) - since))
    [ "$status" -eq 0 ] || { echo "server status $status" >&2; cat server.err >&2; return 1; }
    [ "$(tail -n 1 server.log)" = "SERVER: read 0 bytes from requests.fifo; empty pipe, exiting" ]
    [ ! -s server.err ] || { cat server.err >&2; return 1; }
    if [ $# -gt 0 ]; then
        [ "$took" -ge "$grace_ms" ] || { echo "the server ended $took ms after its last client came" >&2; return 1; }
        echo "# the server ended $took ms after its last client came" >&3
    fi
}

@test "6 lookups started at once with their server, 20 rounds: each answered" {
    rounds 20 6 at-once
}

@test "200 lookups started at once with their server: each answered" {
    export ASAN_OPTIONS=detect_leaks=0  # 200 leak checks at once say nothing here
    rounds 1 200 at-once
}

@test "4 lookups one after another after their server, 5 rounds: each answered" {
    rounds 5 4 in-a-row
}

# A lookup that comes right after the last client left is within the
# grace, and the grace begins anew after it; one that comes once the
# server has ended finds none.
@test "a lookup within the grace is served; one after the server's end finds no server" {
    start_server
    exec 7>requests.fifo
    await_line server.log "listening for requests"
    exec 7>&-
    came=$(now_ms)
    check 0 "Ada Quill" "is email 'ada@example.com'"
    server_ends_after_grace "$came"
    check 2 "Ada Quill" "rosterq: no server is running in '$PWD': nobody reads 'requests.fifo'"
    no_reply_fifos
}

# A second server started while the first is serving waits for it; once
# the first has ended, within its grace, the second starts and serves.
@test "a second server started while the first ends waits for it, then serves" {
    start_server
    first=$server_job
    exec 7>requests.fifo
    await_line server.log "listening for requests"
    mv server.log first.log
    spawn server rosterd >server.log 2>server.err 3>&- 7>&-
    await_line server.log "starting up"
    exec 7>&-  # the first's grace begins
    wait_bounded "$first" 10
    [ "$status" -eq 0 ] || { echo "first server: status $status" >&2; return 1; }
    decided() { grep -qs "created new requests.fifo" server.log || job_ended "$server_job"; }
    await 20 "the second server neither made its FIFO nor ended" decided
    grep -q "created new requests.fifo" server.log || { cat server.log server.err >&2; return 1; }
    check 0 "Clara Voss" "is email 'cvoss@example.com'"
    server_ends_after_grace
    [ "$(grep -c 'received request' first.log)" -eq 0 ]
}

# Every wait of the server failing for a passing reason (here each poll
# after the first, with EINTR) is tried again: the grace still lasts its
# half second, and a lookup that comes within it is served. The first poll
# is the look at the standard descriptors at start, no wait.
@test "a failure that passes in the grace is tried again: a lookup within it is served" {
    need_strace
    spawn server strace -qq -o /dev/null -e trace=poll -e inject=poll:error=EINTR:when=2+ \
        rosterd >server.log 2>server.err 3>&-
    await_line server.log "created new requests.fifo"
    check 0 "Ada Quill" "is email 'ada@example.com'"
    came=$(now_ms)
    # The next lookup comes once the server is done with this one, in its
    # grace: not a fixed pause, which a loaded machine stretches past it.
    await_line server.log "closing connection to fifo '"
    check 0 "Clara Voss" "is email 'cvoss@example.com'"
    server_ends_after_grace "$came"
}
